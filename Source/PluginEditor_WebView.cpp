// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor_WebView.h"

#include "BundleLocation.h"
#include "Compensation.h"
#include "PluginMessageThread.h"
#include "WebLayer/DesktopScale.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>

namespace qvn
{
namespace assets
{
namespace
{
// The canonical path of an existing file or folder, links resolved; empty if it has none.
juce::String canonicalPath (const juce::File& f)
{
    std::unique_ptr<char, decltype (&std::free)> resolved (realpath (f.getFullPathName().toRawUTF8(), nullptr), &std::free);
    return resolved != nullptr ? juce::String::fromUTF8 (resolved.get()) : juce::String();
}
} // namespace

juce::File webAssetRoot()
{
    return bundleFolder().getChildFile ("Contents/Resources/web");
}

juce::File resolveAsset (const juce::String& path, const juce::File& root)
{
    auto relative = path.startsWithChar ('/') ? path.substring (1) : path;

    if (relative.isEmpty())
        relative = kStartPage;

    const auto candidate = root.getChildFile (relative);

    if (candidate.existsAsFile() && candidate.isAChildOf (root))
    {
        // A link inside the folder must not lead the page to a file outside it.
        const auto rootPath = canonicalPath (root);
        const auto filePath = canonicalPath (candidate);

        if (rootPath.isNotEmpty() && filePath.startsWith (rootPath + "/"))
            return candidate;
    }

    return root.getChildFile (kStartPage);
}

const char* mimeForExtension (const juce::String& extension)
{
    static const std::map<juce::String, const char*> types {
        { "html", "text/html" },          { "htm", "text/html" },          { "js", "text/javascript" },
        { "mjs", "text/javascript" },     { "css", "text/css" },           { "json", "application/json" },
        { "map", "application/json" },    { "svg", "image/svg+xml" },      { "png", "image/png" },
        { "jpg", "image/jpeg" },          { "jpeg", "image/jpeg" },        { "ico", "image/vnd.microsoft.icon" },
        { "woff", "font/woff" },          { "woff2", "font/woff2" },       { "ttf", "font/ttf" },
        { "txt", "text/plain" },
    };

    const auto found = types.find (extension.toLowerCase());
    return found != types.end() ? found->second : "application/octet-stream";
}

std::optional<Resource> serveFrom (const juce::String& path, const juce::File& root)
{
    if (! root.isDirectory())
        return std::nullopt;

    const auto file = resolveAsset (path, root);

    if (! file.existsAsFile())
        return std::nullopt;

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return std::nullopt;

    juce::MemoryBlock bytes;
    const auto size = file.getSize();

    if (stream.readIntoMemoryBlock (bytes) != (size_t) size || (juce::int64) bytes.getSize() != size)
        return std::nullopt;

    Resource resource;
    resource.data.resize (bytes.getSize());
    std::memcpy (resource.data.data(), bytes.getData(), bytes.getSize());
    resource.mimeType = mimeForExtension (file.getFileExtension().fromLastOccurrenceOf (".", false, false));
    return resource;
}
} // namespace assets

std::optional<std::pair<int, int>> requestedEditorSize (const juce::var& payload)
{
    if (! payload.isObject())
        return std::nullopt;

    // Read as numbers first: only a finite number in range may become an int.
    const auto dimension = [&] (const char* name, int fallback)
    {
        return payload.hasProperty (name) ? (double) payload[name] : (double) fallback;
    };

    const auto width = dimension ("width", kPageSizes[0].width);
    const auto height = dimension ("height", kPageSizes[0].height);

    // Below 1 (0 once truncated), negative or not a number: no resize.
    if (! (width >= 1.0 && height >= 1.0))
        return std::nullopt;

    return std::make_pair ((int) std::clamp (width, (double) kMinEditorWidth, (double) kMaxEditorWidth),
                           (int) std::clamp (height, (double) kMinEditorHeight, (double) kMaxEditorHeight));
}

namespace
{
int tenths (float value) noexcept
{
    return (int) std::lround (value * 10.0f);
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return juce::var (o);
}

// The snapshot's curves and bands, and the settings beside them.
juce::var curvesPayload (const MagnitudeSnapshot& snapshot, const CurveFeed::Readings& r)
{
    juce::Array<juce::var> freqs, targetDb, achievedDb, bands;

    // Nothing at or above half the sample rate: the filters have no response there.
    for (size_t i = 0; i < (size_t) snapshot.numBelowNyquist; ++i)
    {
        freqs.add ((double) snapshot.frequencies[i]);
        targetDb.add ((double) snapshot.targetDb[i]);
        achievedDb.add ((double) snapshot.magnitudesDb[i]);
    }

    for (const auto& band : snapshot.bands)
        if (band.frequencyHz > 0.0f && band.q > 0.0f)
            bands.add (object ({ { "fc", (double) band.frequencyHz }, { "gain", (double) band.gainDb }, { "Q", (double) band.q } }));

    return object ({
        { "freqs", freqs },
        { "targetDb", targetDb },
        { "achievedDb", achievedDb },
        { "bands", bands },
        { "phon", (double) r.phon },
        { "effectivePhon", (double) snapshot.lowPhon },
        { "effectiveHighPhon", (double) snapshot.highPhon },
        { "outDb", (double) r.outputGainDb },
        { "attenuationDb", (double) r.attenuationDb },
        { "autoMakeup", r.autoMakeup },
        { "bypass", r.bypass },
        { "latencySamples", snapshot.linearPhaseLatency },
        { "contours", juce::StringArray::fromTokens (kParameters[param::contours].choices, "|", "")[(int) snapshot.contours] },
    });
}
} // namespace

juce::var pageConstants()
{
    auto* parameters = new juce::DynamicObject();

    for (const auto& spec : kParameters)
    {
        const auto kind = spec.kind == ParameterKind::level ? "level" : spec.kind == ParameterKind::toggle ? "toggle" : "choice";
        auto constants = object ({ { "kind", kind },
                                   { "minimum", (double) spec.minimum },
                                   { "maximum", (double) spec.maximum },
                                   { "defaultValue", (double) spec.defaultValue },
                                   { "unit", spec.unit } });

        if (spec.choices != nullptr)
        {
            juce::Array<juce::var> names;
            for (const auto& name : juce::StringArray::fromTokens (spec.choices, "|", ""))
                names.add (name);
            constants.getDynamicObject()->setProperty ("choices", names);
        }

        parameters->setProperty (spec.id, constants);
    }

    juce::Array<juce::var> sizes;

    for (const auto& size : kPageSizes)
        sizes.add (object ({ { "width", size.width }, { "height", size.height } }));

    return object ({ { "parameters", juce::var (parameters) },
                     { "splitHz", (double) ISO226::kSplitFrequencyHz },
                     { "sizes", sizes } });
}

juce::var CurveFeed::tick (const MagnitudeSnapshot* snapshot, const Readings& r)
{
    changed = false;

    if (snapshot == nullptr)
        return {};

    const auto phonTenths = tenths (r.phon);
    const auto outputTenths = tenths (r.outputGainDb);
    const auto attenuationTenths = tenths (r.attenuationDb);

    changed = ! (snapshot == lastSnapshot && phonTenths == lastPhonTenths && outputTenths == lastOutputTenths
                 && attenuationTenths == lastAttenuationTenths && r.bypass == lastBypass && r.autoMakeup == lastAutoMakeup);

    if (! changed && unchangedTicks++ < kPeriodicTicks - 1)
        return {};

    unchangedTicks = 0;
    lastSnapshot = snapshot;
    lastPhonTenths = phonTenths;
    lastOutputTenths = outputTenths;
    lastAttenuationTenths = attenuationTenths;
    lastBypass = r.bypass;
    lastAutoMakeup = r.autoMakeup;

    return curvesPayload (*snapshot, r);
}

juce::var MeterFeed::tick (const LevelMeter::Reading& input, const LevelMeter::Reading& output, float safetyReductionDb)
{
    for (auto [held, reading] : { std::pair { &heldInput, &input }, std::pair { &heldOutput, &output } })
    {
        held->peak = std::max (held->peak, reading->peak);
        held->clipped = held->clipped || reading->clipped;
        held->shortTermLufs = reading->shortTermLufs;
    }
    ++heldReadings;

    const auto peakDb = [] (float peak) { return peak > 0.0f ? std::max (kFloorDb, 20.0f * std::log10 (peak)) : kFloorDb; };
    const std::array<int, 5> levels { tenths (peakDb (heldInput.peak)), tenths (std::max (kFloorDb, heldInput.shortTermLufs)),
                                      tenths (peakDb (heldOutput.peak)), tenths (std::max (kFloorDb, heldOutput.shortTermLufs)),
                                      tenths (safetyReductionDb) };
    const auto rise = tenths (kRiseDb);
    const auto rose = levels[0] - rise >= lastTenths[0] || levels[2] - rise >= lastTenths[2];
    // Any reduction by the safety stage counts as a clip of the output: the ceiling was reached.
    const auto clips = std::pair { heldInput.clipped, heldOutput.clipped || safetyReductionDb > 0.0f };

    if (! rose && ! clips.first && ! clips.second && heldReadings < kReadingsPerSend)
        return {};

    heldInput = heldOutput = {};
    heldReadings = 0;

    if (levels == lastTenths && ! clips.first && ! clips.second)
        return {};

    lastTenths = levels;
    const auto side = [&] (size_t first, bool clipped)
    {
        return object ({ { "peakDb", levels[first] / 10.0 }, { "shortTermLufs", levels[first + 1] / 10.0 }, { "clipped", clipped } });
    };
    auto out = side (2, clips.second);
    out.getDynamicObject()->setProperty ("reductionDb", levels[4] / 10.0);
    return object ({ { "input", side (0, clips.first) }, { "output", out } });
}

//==============================================================================
WebViewEditor::WebViewEditor (juce::AudioProcessor& p, Designs& d, Meters& m)
    : WebViewEditor (p, d, m, web::makeHelperTransport (web::WebBrowserComponent::getHelperExecutable()))
{
}

WebViewEditor::WebViewEditor (juce::AudioProcessor& p, Designs& d, Meters& m,
                              std::unique_ptr<web::WebBrowserComponent::Transport> transport)
    : juce::AudioProcessorEditor (p),
      designs (d),
      meters (m),
      web (makeBrowserOptions(), std::move (transport))
{
    if (p.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        scaleStandaloneToDesktop();
    addAndMakeVisible (web);
    web.goToURL (web::WebBrowserComponent::getResourceProviderRoot());
    setResizable (false, false);
    setSize (pageSize.x, pageSize.y);

    // The timer and the meters run while the page can be seen; the editor is not visible yet.
    web.onPageVisibilityChange = [this] { pageVisibilityChanged(); };
    web.onHostAreaChange = [this] { fillHostArea(); };
    pageVisibilityChanged();
}

WebViewEditor::~WebViewEditor()
{
    stopTimer();

    for (auto* meter : { &meters.input, &meters.output })
        meter->setActive (false);

    relaxPluginMessageThread();   // the wrapper's own message thread takes over again
}

juce::RangedAudioParameter& WebViewEditor::parameter (param::Index index) const
{
    return *static_cast<juce::RangedAudioParameter*> (processor.getParameters()[(int) index]);
}

float WebViewEditor::valueOf (param::Index index) const
{
    const auto& p = parameter (index);
    return p.convertFrom0to1 (p.getValue());
}

// Unlinked from the page, both sides start from the level the linked settings realise, each side a
// gesture of its own, before the link goes: nothing jumps.
void WebViewEditor::unlinkFromTheLinkedLevel()
{
    const auto level = compensationFor ({ valueOf (param::phon), 0.0f, 0.0f, valueOf (param::outputGain), true,
                                          valueOf (param::autoMakeup) > 0.5f }).low;

    for (const auto index : { param::compLo, param::compHi })
    {
        auto& side = parameter (index);
        const auto normalised = side.convertTo0to1 (level);

        if (side.getValue() == normalised)
            continue;

        side.beginChangeGesture();
        side.setValueNotifyingHost (normalised);
        side.endChangeGesture();
    }
}

web::WebBrowserComponent::Options WebViewEditor::makeBrowserOptions()
{
    using Options = web::WebBrowserComponent::Options;

    auto options = Options {}
                       .withBackend (Options::Backend::defaultBackend)
                       .withNativeIntegrationEnabled()
                       .withInitialisationData ("qvn", pageConstants());

    for (size_t i = 0; i < kParameters.size(); ++i)
    {
        auto& p = parameter ((param::Index) i);

        // A choice is a slider over its indices; the page shows their names.
        if (kParameters[i].kind != ParameterKind::toggle)
            options = options.withOptionsFrom (sliders.emplace_back (std::make_unique<Slider> (p))->relay);
        else
            options = options.withOptionsFrom (toggles.emplace_back (std::make_unique<Toggle> (p))->relay);

        if (i == param::compLink)
            toggles.back()->attachment.beforePageChange = [this] (bool on)
            {
                if (! on && valueOf (param::compLink) > 0.5f)
                    unlinkFromTheLinkedLevel();
            };
    }

    return options
        .withEventListener ("qvn/setEditorSize", [this] (const juce::var& payload)
                            {
                                if (const auto size = requestedEditorSize (payload))
                                    setPageSize (size->first, size->second);
                            })
        .withResourceProvider ([] (const juce::String& path)
                               { return assets::serveFrom (path, assets::webAssetRoot()); })
        .withPageBackgroundColour (juce::Colour (kBackground))
        // The page draws its first curves as it appears, not a timer tick and a script later.
        .withInitialisationData ("qvnCurves", nextCurves());
}

bool WebViewEditor::SinglePageBrowser::pageAboutToLoad (const juce::String& newURL)
{
    return newURL.startsWith (getResourceProviderRoot());
}

void WebViewEditor::SinglePageBrowser::paint (juce::Graphics& g)
{
    web::WebBrowserComponent::paint (g);

    if (isPageShown() || ! isHelperRunning())
        return;

    // The page's frame in its own pixels (Resources/web/style.css): a header bar, the plot card and
    // the control panel.
    const auto scale = pageToComponent > 0.0f ? pageToComponent : 1.0f;
    const auto page = getLocalBounds().toFloat() / scale;
    const juce::Colour card (0xff212121), edge (0xff2c2c2c), text (0xffd6d6d6), muted (0xff8c8c8c);
    g.addTransform (juce::AffineTransform::scale (scale));

    g.setColour (edge);
    g.fillRect (0.0f, 40.0f, page.getWidth(), 1.0f);
    g.setColour (text);
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawText ("QVN-1", juce::Rectangle<float> (12.0f, 0.0f, 70.0f, 40.0f), juce::Justification::centredLeft);
    g.setColour (muted);
    g.setFont (juce::Font (12.0f));
    g.drawText ("Loudness compensation", juce::Rectangle<float> (72.0f, 0.0f, 200.0f, 40.0f), juce::Justification::centredLeft);

    const auto main = page.withTrimmedTop (41.0f).reduced (10.0f);
    const auto panelWidth = juce::jlimit (200.0f, 300.0f, 0.28f * page.getWidth());
    const auto plot = main.withTrimmedRight (panelWidth + 10.0f);
    const auto panel = main.withTrimmedLeft (main.getWidth() - panelWidth);

    for (const auto& box : { plot, panel })
    {
        g.setColour (card);
        g.fillRoundedRectangle (box, 6.0f);
        g.setColour (edge);
        g.drawRoundedRectangle (box.reduced (0.5f), 6.0f, 1.0f);
    }

    g.setColour (muted);
    g.drawText ("Starting the editor...", plot, juce::Justification::centred);
}

void WebViewEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (kBackground));
}

void WebViewEditor::resized()
{
    web.setBounds (getLocalBounds());
    // The host may have set the size: the page's size is what it now has.
    pageSize = { juce::roundToInt (getWidth() / pageToEditor), juce::roundToInt (getHeight() / pageToEditor) };
    applyNativeBackground();
}

void WebViewEditor::visibilityChanged()
{
    applyNativeBackground();
}

void WebViewEditor::parentHierarchyChanged()
{
    applyNativeBackground();
    fitToPageScale();
}

// On Linux the web view lives in a helper process: what shows before the page paints is the
// helper's own view background, which is given the editor's colour here.
void WebViewEditor::applyNativeBackground()
{
    web.setPageBackgroundColour (juce::Colour (kBackground));
}

void WebViewEditor::setPageSize (int width, int height)
{
    pageSize = { width, height };
    web.pageToComponent = (float) pageToEditor;
    setSize (std::min (kMaxEditorWidth, juce::roundToInt (width * pageToEditor)),
             std::min (kMaxEditorHeight, juce::roundToInt (height * pageToEditor)));
    juce::Timer::callAfterDelay (kHostAnswerMs, [safeThis = juce::Component::SafePointer<WebViewEditor> (this)]
    {
        if (safeThis != nullptr)
            safeThis->fillHostArea();
    });
}

// A host may keep its window larger than the editor asked for (jalv never shrinks a window), which
// would leave a margin of the host's around the editor: the editor grows to the host's area instead,
// and the page lays itself out for it.
void WebViewEditor::fillHostArea()
{
    const auto area = web.getHostArea().toDouble() / devicePixelsPerUnit();
    const auto width = std::min (kMaxEditorWidth, juce::roundToInt (area.x));
    const auto height = std::min (kMaxEditorHeight, juce::roundToInt (area.y));
    if (width > getWidth() || height > getHeight())
        setSize (std::max (width, getWidth()), std::max (height, getHeight()));
}

// The screen's pixels for one of the editor's: its own scale (a host's, a transform), the framework's
// global scale (the Standalone's) and its window's (a desktop's window scale).
double WebViewEditor::devicePixelsPerUnit() const
{
    auto scale = (double) juce::Component::getApproximateScaleFactorForComponent (this) * juce::Desktop::getInstance().getGlobalScaleFactor();
    if (auto* peer = getPeer())
        scale *= peer->getPlatformScaleFactor();
    return scale;
}

// WebKitGTK renders the page at the desktop's scale (GDK_SCALE, Xft.dpi); a host that shows the
// editor at a smaller scale would leave the page too little room (a 2x desktop in a host at 1x
// lays the page out in half its width). The editor then grows by the difference, so that the page
// keeps its CSS size and looks the same at every scale.
void WebViewEditor::fitToPageScale()
{
    const auto wanted = std::max (1.0, web.getPageScale() / std::max (devicePixelsPerUnit(), 0.1));

    if (std::abs (wanted - pageToEditor) > 0.01)
    {
        pageToEditor = wanted;
        setPageSize (pageSize.x, pageSize.y);
    }
}

// The Standalone's windows are all this program's. The framework draws them at the scale it finds
// (a desktop's window scale), not at a desktop's font resolution, at which WebKit shows the page: its
// title bar, menus and dialogs would stay small beside the page. Its scale is brought up to the
// desktop's.
void WebViewEditor::scaleStandaloneToDesktop()
{
    auto& desktop = juce::Desktop::getInstance();
    const auto* display = desktop.getDisplays().getPrimaryDisplay();
    const auto frameworkScale = display != nullptr ? display->scale / (double) desktop.getGlobalScaleFactor() : 1.0;
    const auto wanted = web::desktopFontScale();
    if (wanted > frameworkScale * 1.01)
        desktop.setGlobalScaleFactor ((float) (wanted / frameworkScale));
}

// Nobody sees the page: no feeding, no painting, no metering, as with the editor closed. Seen again,
// the meters start afresh and the first tick comes at once with what changed meanwhile (the feeds
// compare with what the page last got).
void WebViewEditor::pageVisibilityChanged()
{
    const auto visible = web.isPageVisible();

    for (auto* meter : { &meters.input, &meters.output })
        meter->setActive (visible);

    if (visible)
        startTimer (1);
    else
        stopTimer();
}

void WebViewEditor::timerCallback()
{
    const auto now = juce::Time::getMillisecondCounter();
    fitToPageScale();
    // All this tick has for the page goes in one script.
    const web::WebBrowserComponent::EventBatch batch (web);

    deliverParameterChanges();

    if (sendCurves())
        curvesMovedAt = now;

    // At the quick pace every other tick (which may come a little early), else every tick.
    if (now - metersReadAt >= (juce::uint32) (kMeterPeriodMs - kTimerPeriodMs))
    {
        metersReadAt = now;
        // Both are sent whatever the other did.
        const auto metersMoved = sendMeters();
        const auto programMoved = sendProgramLevel();
        if (metersMoved || programMoved)
            levelsMovedAt = now;
    }

    keepPace (now);
}

// Parameter changes made on threads other than this one (a state restored by the host, say) reach
// the relays here.
void WebViewEditor::deliverParameterChanges()
{
    for (auto& slider : sliders)
        slider->attachment.deliverPendingChange();

    for (auto& toggle : toggles)
        toggle->attachment.deliverPendingChange();
}

juce::var WebViewEditor::nextCurves()
{
    const auto lease = designs.lease();

    CurveFeed::Readings readings;
    readings.phon = valueOf (param::phon);
    readings.outputGainDb = valueOf (param::outputGain);
    readings.attenuationDb = valueOf (param::listen) > 0.5f ? valueOf (param::listenAttenuation) : 0.0f;
    readings.bypass = valueOf (param::bypass) > 0.5f;
    readings.autoMakeup = valueOf (param::autoMakeup) > 0.5f;

    return feed.tick (lease.get(), readings);
}

bool WebViewEditor::sendCurves()
{
    const auto payload = nextCurves();

    if (! payload.isVoid())
        web.emitEventIfBrowserIsVisible ("qvn/curves", payload);

    return feed.foundChange();
}

bool WebViewEditor::sendMeters()
{
    const auto payload = meterFeed.tick (meters.input.read(), meters.output.read(), meters.safety.read());

    if (payload.isVoid())
        return false;

    web.emitEventIfBrowserIsVisible ("qvn/meters", payload);
    return true;
}

// While the compensation follows the program, the page shows where the monitors play: it needs the
// program's level against the calibration signal ("qvn/listening").
bool WebViewEditor::sendProgramLevel()
{
    if (valueOf (param::follow) <= 0.5f)
    {
        lastProgramTenths = INT_MIN;   // sent again as soon as it counts
        return false;
    }

    const auto levelTenths = tenths (meters.program.programDb());

    if (levelTenths == lastProgramTenths)
        return false;

    lastProgramTenths = levelTenths;
    web.emitEventIfBrowserIsVisible ("qvn/listening", object ({ { "programDb", levelTenths / 10.0 } }));
    return true;
}

// Ticks come quickly while the curves move, at the meters' pace while only the levels do, and slowly
// once nothing has for a while: an idle editor costs next to nothing, and the first tick after a
// change brings the quicker pace back.
void WebViewEditor::keepPace (juce::uint32 now)
{
    const auto period = now - curvesMovedAt < kMsBeforeSlowing ? kTimerPeriodMs
                        : now - levelsMovedAt < kMsBeforeSlowing ? kMeterPeriodMs
                                                                 : kIdleTimerPeriodMs;

    if (getTimerInterval() != period)
        startTimer (period);
}
} // namespace qvn
