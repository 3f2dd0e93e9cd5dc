// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "design/Designs.h"
#include "Parameters.h"
#include "WebLayer/WebRelays.h"
#include "dsp/Meters.h"

#include <array>
#include <climits>
#include <optional>

namespace qvn
{
// Serving the page's files from the bundle's "Contents/Resources/web" folder.
namespace assets
{
using Resource = web::WebBrowserComponent::Resource;

constexpr const char* kStartPage = "landscape.html";

juce::File webAssetRoot();
// The file that answers a request path under root: the named file if it is a file inside the
// root (after resolving links), else the start page.
juce::File resolveAsset (const juce::String& path, const juce::File& root);
const char* mimeForExtension (const juce::String& extension);
std::optional<Resource> serveFrom (const juce::String& path, const juce::File& root);
} // namespace assets

// The page's sizes in its own (CSS) pixels: the editor opens at the first, and the page's size
// button switches between them.
struct PageSize
{
    int width, height;
};

inline constexpr std::array<PageSize, 2> kPageSizes { { { 800, 444 }, { 1000, 555 } } };

// The size the page asks for with "qvn/setEditorSize", if the request is usable, brought into the
// range below: a page must not be able to make the host allocate a window it cannot hold. A size
// it leaves out is the page's first.
std::optional<std::pair<int, int>> requestedEditorSize (const juce::var& payload);

constexpr int kMinEditorWidth = 400, kMinEditorHeight = 222;
constexpr int kMaxEditorWidth = 4096, kMaxEditorHeight = 4096;

// What the page takes from the plug-in instead of knowing it itself, sent with its initialisation
// data as "qvn": each parameter's kind, range, default and unit, the frequency where the two
// compensation sides meet, and the page's sizes.
juce::var pageConstants();

// Decides on each editor tick whether the page needs new curves, and builds them from the newest
// design's snapshot.
class CurveFeed
{
public:
    // The settings the page shows beside the curves.
    struct Readings
    {
        float phon = 0.0f;
        float outputGainDb = 0.0f;
        float attenuationDb = 0.0f;   // the listening level's, while on
        bool bypass = false;
        bool autoMakeup = false;
    };

    // The "qvn/curves" payload when this tick should send one; a void var otherwise, and always
    // while nothing is designed yet.
    juce::var tick (const MagnitudeSnapshot*, const Readings&);

    // Whether the last tick found something changed (rather than sending, or not, by the clock).
    bool foundChange() const noexcept { return changed; }

    static constexpr int kPeriodicTicks = 30;

private:
    const MagnitudeSnapshot* lastSnapshot = nullptr;
    int lastPhonTenths = INT_MIN;
    int lastOutputTenths = INT_MIN;
    int lastAttenuationTenths = INT_MIN;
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
    // from the last ones sent, or either side clipped; a void var otherwise. The safety stage's gain
    // reduction goes with the output, and any reduction counts as a clip there: the ceiling was
    // reached.
    juce::var tick (const LevelMeter::Reading& input, const LevelMeter::Reading& output, float safetyReductionDb = 0.0f);

private:
    std::array<int, 5> lastTenths { INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN };
    LevelMeter::Reading heldInput, heldOutput; // since the last send
    int heldReadings = 0;
};

// The plug-in's window: the page in a web view, its controls bound to the parameters, and the
// curves and meters fed to it. It reads of the plug-in only its parameters, the newest design's
// snapshot and the meters.
class WebViewEditor : public juce::AudioProcessorEditor,
                      private juce::Timer
{
public:
    WebViewEditor (juce::AudioProcessor&, Designs&, Meters&);
    // For tests: the page channel is given instead of starting the helper process.
    WebViewEditor (juce::AudioProcessor&, Designs&, Meters&, std::unique_ptr<web::WebBrowserComponent::Transport>);
    ~WebViewEditor() override;

    static constexpr juce::uint32 kBackground = 0xff1b1b1b;
    // The pace of the feeds: quick while the curves move (a control turned), at the meters' pace
    // while only the levels move (read 25 times a second, sent as MeterFeed decides), and slow once
    // nothing has moved for a second.
    static constexpr int kTimerPeriodMs = 16;
    static constexpr int kMeterPeriodMs = 40;
    static constexpr int kIdleTimerPeriodMs = 100;
    static constexpr juce::uint32 kMsBeforeSlowing = 1000;
    // How long a host has to answer a size the page asked for before the editor takes the size the
    // host kept instead.
    static constexpr int kHostAnswerMs = 500;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    class SinglePageBrowser : public web::WebBrowserComponent
    {
    public:
        using web::WebBrowserComponent::WebBrowserComponent;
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
    // A relay for each parameter, bound to it by an attachment.
    struct Slider
    {
        Slider (juce::RangedAudioParameter& p) : relay (p.paramID), attachment (p, relay, nullptr) {}
        web::WebSliderRelay relay;
        web::WebSliderParameterAttachment attachment;
    };

    struct Toggle
    {
        Toggle (juce::RangedAudioParameter& p) : relay (p.paramID), attachment (p, relay, nullptr) {}
        web::WebToggleButtonRelay relay;
        web::WebToggleButtonParameterAttachment attachment;
    };

    juce::RangedAudioParameter& parameter (param::Index) const;
    float valueOf (param::Index) const;
    void unlinkFromTheLinkedLevel();
    void timerCallback() override;
    void pageVisibilityChanged();
    // The curves payload when the page needs one (see CurveFeed), a void var otherwise.
    juce::var nextCurves();
    void deliverParameterChanges();
    bool sendCurves();
    bool sendMeters();
    bool sendProgramLevel();
    void keepPace (juce::uint32 now);
    void fitToPageScale();
    void fillHostArea();
    void scaleStandaloneToDesktop();
    double devicePixelsPerUnit() const;
    void applyNativeBackground();
    web::WebBrowserComponent::Options makeBrowserOptions();

    Designs& designs;
    Meters& meters;
    CurveFeed feed;
    MeterFeed meterFeed;
    // The program's level against the calibration signal last sent, in tenths of a dB.
    int lastProgramTenths = INT_MIN;
    // When (juce::Time::getMillisecondCounter) the meters were last read, and the curves and the
    // levels last moved.
    juce::uint32 metersReadAt = 0, curvesMovedAt = 0, levelsMovedAt = 0;
    juce::Point<int> pageSize { kPageSizes[0].width, kPageSizes[0].height };
    // Editor pixels per CSS pixel: more than 1 when the page renders at a larger scale than the
    // host shows the editor (a desktop scaled with Xft.dpi or GDK_SCALE that the host ignores).
    double pageToEditor = 1.0;

    // In the order of kParameters, each parameter in one of the two lists.
    std::vector<std::unique_ptr<Slider>> sliders;
    std::vector<std::unique_ptr<Toggle>> toggles;

    SinglePageBrowser web;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewEditor)
};
} // namespace qvn
