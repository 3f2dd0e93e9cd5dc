// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"
#include "WebLayer/WebRelays.h"

#include <climits>
#include <optional>

namespace qvn
{
// Serving the page's files from the bundle's "Contents/Resources/web" folder.
namespace assets
{
using Resource = qvnweb::WebBrowserComponent::Resource;

constexpr const char* kStartPage = "landscape.html";

juce::File webAssetRoot();
// The file that answers a request path under root: the named file if it is a file inside the
// root (after resolving links), else the start page.
juce::File resolveAsset (const juce::String& path, const juce::File& root);
const char* mimeForExtension (const juce::String& extension);
std::optional<Resource> serveFrom (const juce::String& path, const juce::File& root);
} // namespace assets

// The size the page asks for with "qvn/setEditorSize", if the request is usable, brought into the
// range below: a page must not be able to make the host allocate a window it cannot hold.
std::optional<std::pair<int, int>> requestedEditorSize (const juce::var& payload);

constexpr int kMinEditorWidth = 400, kMinEditorHeight = 222;
constexpr int kMaxEditorWidth = 4096, kMaxEditorHeight = 4096;

// Decides on each editor tick whether the page needs new curves, and builds them.
class CurveFeed
{
public:
    struct Readings
    {
        float phon = 0.0f;
        float outputGainDb = 0.0f;
        bool bypass = false;
        bool autoMakeup = false;
        float effectiveLowPhon = 0.0f;   // before clamping
        int linearPhaseLatency = 0;      // samples, at the current sample rate
    };

    // The "qvn/curves" payload when this tick should send one; a void var otherwise.
    juce::var tick (const MagnitudeSnapshot* snapshot, const Readings&);

    static constexpr int kPeriodicTicks = 30;

private:
    const MagnitudeSnapshot* lastSnapshot = nullptr;
    int lastPhonTenths = INT_MIN;
    int lastOutputTenths = INT_MIN;
    int unchangedTicks = 1073741823;
    bool lastBypass = false;
    bool lastAutoMakeup = false;
};
} // namespace qvn

class WebViewEditor : public juce::AudioProcessorEditor,
                      private juce::Timer
{
public:
    explicit WebViewEditor (QVNProcessor&);
    // For tests: the page channel is given instead of starting the helper process.
    WebViewEditor (QVNProcessor&, std::unique_ptr<qvnweb::WebBrowserComponent::Transport>);
    ~WebViewEditor() override;

    static constexpr juce::uint32 kBackground = 0xff1b1b1b;
    static constexpr int kTimerPeriodMs = 16;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    class SinglePageBrowser : public qvnweb::WebBrowserComponent
    {
    public:
        using qvnweb::WebBrowserComponent::WebBrowserComponent;
        bool pageAboutToLoad (const juce::String& newURL) override;
    };

    SinglePageBrowser& getBrowser() noexcept { return web; }

private:
    void timerCallback() override;
    void applyNativeBackground();
    qvnweb::WebBrowserComponent::Options makeBrowserOptions();

    std::atomic<float>* phonValue = nullptr;
    std::atomic<float>* bypassValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* autoMakeupValue = nullptr;
    qvn::CurveFeed feed;

    QVNProcessor& processorRef;

    qvnweb::WebSliderRelay phonRelay { "phon" };
    qvnweb::WebSliderRelay outputGainRelay { "output_gain" };
    qvnweb::WebToggleButtonRelay bypassRelay { "bypass" };
    qvnweb::WebToggleButtonRelay autoMakeupRelay { "out_auto_makeup" };
    qvnweb::WebToggleButtonRelay modeRelay { "mode" };
    qvnweb::WebSliderRelay inputTrimRelay { "input_trim" };
    qvnweb::WebSliderRelay compLoRelay { "comp_lo" };
    qvnweb::WebSliderRelay compHiRelay { "comp_hi" };
    qvnweb::WebToggleButtonRelay compLinkRelay { "comp_link" };

    qvnweb::WebSliderParameterAttachment phonAttachment;
    qvnweb::WebSliderParameterAttachment outputGainAttachment;
    qvnweb::WebToggleButtonParameterAttachment bypassAttachment;
    qvnweb::WebToggleButtonParameterAttachment autoMakeupAttachment;
    qvnweb::WebToggleButtonParameterAttachment modeAttachment;
    qvnweb::WebSliderParameterAttachment inputTrimAttachment;
    qvnweb::WebSliderParameterAttachment compLoAttachment;
    qvnweb::WebSliderParameterAttachment compHiAttachment;
    qvnweb::WebToggleButtonParameterAttachment compLinkAttachment;

    SinglePageBrowser web;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewEditor)
};
