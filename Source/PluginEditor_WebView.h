// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"
#include "WebLayer/WebRelays.h"

#include <array>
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
        // The compensation pair the designer realises (clamped here if need be).
        float effectiveLowPhon = 0.0f;
        float effectiveHighPhon = 0.0f;
        int linearPhaseLatency = 0;      // samples, at the current sample rate
        double sampleRate = 48000.0;     // the bells are designed for it
    };

    // The "qvn/curves" payload when this tick should send one; a void var otherwise. Without a
    // snapshot (nothing designed yet) the payload holds the target alone.
    juce::var tick (const MagnitudeSnapshot* snapshot, const Readings&);

    // Whether the last tick found something changed (rather than sending, or not, by the clock).
    bool foundChange() const noexcept { return changed; }

    static constexpr int kPeriodicTicks = 30;

private:
    const MagnitudeSnapshot* lastSnapshot = nullptr;
    int lastPhonTenths = INT_MIN;
    int lastOutputTenths = INT_MIN;
    int lastLowTenths = INT_MIN;
    int lastHighTenths = INT_MIN;
    int unchangedTicks = 1073741823;
    bool lastBypass = false;
    bool lastAutoMakeup = false;
    bool changed = false;
};

// Decides on each reading of the level meters whether the page's meters need the new levels. Each
// send costs the page a script and a paint, so levels that only wander go at every third reading,
// with the highest peaks read since the last send; a clip or a peak that rises well above the last
// one sent goes at once, as a transient should show.
class MeterFeed
{
public:
    // Levels below this are shown as silence.
    static constexpr float kFloorDb = -100.0f;
    static constexpr int kReadingsPerSend = 3;
    static constexpr float kRiseDb = 3.0f;

    // The "qvn/meters" payload when it is time to send and the levels differ, at a tenth of a dB,
    // from the last ones sent, or either side clipped; a void var otherwise.
    juce::var tick (const LevelMeter::Reading& input, const LevelMeter::Reading& output);

private:
    std::array<int, 4> lastTenths { INT_MIN, INT_MIN, INT_MIN, INT_MIN };
    LevelMeter::Reading heldInput, heldOutput; // since the last send
    int heldReadings = 0;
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
    // The pace of the feeds: quick while the curves move (a control turned), at the meters' pace
    // while only the levels move (read 25 times a second, sent as MeterFeed decides), and slow once
    // nothing has moved for a second.
    static constexpr int kTimerPeriodMs = 16;
    static constexpr int kMeterPeriodMs = 40;
    static constexpr int kIdleTimerPeriodMs = 100;
    static constexpr juce::uint32 kMsBeforeSlowing = 1000;
    // The page's own size in CSS pixels when the editor opens.
    static constexpr int kPageWidth = 800, kPageHeight = 444;
    // How long a host has to answer a size the page asked for before the editor takes the size the
    // host kept instead.
    static constexpr int kHostAnswerMs = 500;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    class SinglePageBrowser : public qvnweb::WebBrowserComponent
    {
    public:
        using qvnweb::WebBrowserComponent::WebBrowserComponent;
        bool pageAboutToLoad (const juce::String& newURL) override;
        // Until the page shows: an outline of it, drawn natively, so that the editor is never empty.
        void paint (juce::Graphics&) override;

        // Component pixels per CSS pixel of the page.
        float pageToComponent = 1.0f;
    };

    SinglePageBrowser& getBrowser() noexcept { return web; }

    // Whether the timer that feeds the page runs: only while the page can be seen (a host may only
    // hide or unmap the editor's window when the user closes it). For tests and measurements.
    bool isFeedingThePage() const noexcept { return isTimerRunning(); }

    // The page asks for a size in its own (CSS) pixels; the editor takes it at the page's scale.
    void setPageSize (int width, int height);

private:
    void timerCallback() override;
    void pageVisibilityChanged();
    // The curves payload when the page needs one (see CurveFeed), a void var otherwise.
    juce::var nextCurves();
    bool sendCurves();
    bool sendMeters();
    void keepPace (juce::uint32 now);
    void fitToPageScale();
    void fillHostArea();
    void scaleStandaloneToDesktop();
    double devicePixelsPerUnit() const;
    void applyNativeBackground();
    qvnweb::WebBrowserComponent::Options makeBrowserOptions();

    std::atomic<float>* phonValue = nullptr;
    std::atomic<float>* bypassValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* autoMakeupValue = nullptr;
    qvn::CurveFeed feed;
    qvn::MeterFeed meterFeed;
    // When (juce::Time::getMillisecondCounter) the meters were last read, and the curves and the
    // levels last moved.
    juce::uint32 metersReadAt = 0, curvesMovedAt = 0, levelsMovedAt = 0;
    juce::Point<int> pageSize { kPageWidth, kPageHeight };
    // Editor pixels per CSS pixel: more than 1 when the page renders at a larger scale than the
    // host shows the editor (a desktop scaled with Xft.dpi or GDK_SCALE that the host ignores).
    double pageToEditor = 1.0;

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
