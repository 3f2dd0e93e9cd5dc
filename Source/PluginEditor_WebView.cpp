// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor_WebView.h"

#include "BundleLocation.h"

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
    return qvn::bundleFolder().getChildFile ("Contents/Resources/web");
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
    const auto dimension = [&] (const char* name, double fallback)
    {
        return payload.hasProperty (name) ? (double) payload[name] : fallback;
    };

    const auto width = dimension ("width", 820.0);
    const auto height = dimension ("height", 660.0);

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

juce::var curvesPayload (const MagnitudeSnapshot& snapshot, const CurveFeed::Readings& r)
{
    const auto effectivePhon = std::clamp (r.effectiveLowPhon, -ISO226::kMaxLevel, ISO226::kMaxLevel);
    const ISO226::TargetCurve target (effectivePhon);

    juce::Array<juce::var> freqs, targetDb, achievedDb, bands;

    // Nothing at or above half the sample rate: the filters have no response there.
    for (size_t i = 0; i < (size_t) snapshot.numBelowNyquist; ++i)
    {
        freqs.add ((double) snapshot.frequencies[i]);
        targetDb.add ((double) target.gainDb (snapshot.frequencies[i]));
        achievedDb.add ((double) snapshot.magnitudesDb[i]);
    }

    for (const auto& band : snapshot.bands)
    {
        if (! (band.frequencyHz > 0.0f && band.q > 0.0f))
            continue;

        auto* entry = new juce::DynamicObject();
        entry->setProperty ("fc", (double) band.frequencyHz);
        entry->setProperty ("gain", (double) band.gainDb);
        entry->setProperty ("Q", (double) band.q);
        bands.add (juce::var (entry));
    }

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("freqs", freqs);
    payload->setProperty ("targetDb", targetDb);
    payload->setProperty ("achievedDb", achievedDb);
    payload->setProperty ("bands", bands);
    payload->setProperty ("phon", (double) r.phon);
    payload->setProperty ("effectivePhon", (double) effectivePhon);
    payload->setProperty ("outDb", (double) r.outputGainDb);
    payload->setProperty ("autoMakeup", r.autoMakeup);
    payload->setProperty ("bypass", r.bypass);
    payload->setProperty ("latencySamples", r.linearPhaseLatency);
    return juce::var (payload);
}
} // namespace

juce::var CurveFeed::tick (const MagnitudeSnapshot* snapshot, const Readings& r)
{
    if (snapshot == nullptr)
        return {};

    const auto phonTenths = tenths (r.phon);
    const auto outputTenths = tenths (r.outputGainDb);

    if (snapshot == lastSnapshot && phonTenths == lastPhonTenths && outputTenths == lastOutputTenths
        && r.bypass == lastBypass && r.autoMakeup == lastAutoMakeup)
    {
        if (unchangedTicks++ < kPeriodicTicks - 1)
            return {};
    }

    unchangedTicks = 0;
    lastSnapshot = snapshot;
    lastPhonTenths = phonTenths;
    lastOutputTenths = outputTenths;
    lastBypass = r.bypass;
    lastAutoMakeup = r.autoMakeup;

    return curvesPayload (*snapshot, r);
}
} // namespace qvn

//==============================================================================
namespace
{
float readValue (const std::atomic<float>* value) noexcept
{
    return value != nullptr ? value->load() : 0.0f;
}

juce::RangedAudioParameter& parameterOf (QVNProcessor& p, const char* id)
{
    return *p.parameters.getParameter (id);
}
} // namespace

WebViewEditor::WebViewEditor (QVNProcessor& p)
    : WebViewEditor (p, qvnweb::makeHelperTransport (qvnweb::WebBrowserComponent::getHelperExecutable()))
{
}

WebViewEditor::WebViewEditor (QVNProcessor& p, std::unique_ptr<qvnweb::WebBrowserComponent::Transport> transport)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      phonAttachment (parameterOf (p, "phon"), phonRelay, nullptr),
      outputGainAttachment (parameterOf (p, "output_gain"), outputGainRelay, nullptr),
      bypassAttachment (parameterOf (p, "bypass"), bypassRelay, nullptr),
      autoMakeupAttachment (parameterOf (p, "out_auto_makeup"), autoMakeupRelay, nullptr),
      modeAttachment (parameterOf (p, "mode"), modeRelay, nullptr),
      inputTrimAttachment (parameterOf (p, "input_trim"), inputTrimRelay, nullptr),
      compLoAttachment (parameterOf (p, "comp_lo"), compLoRelay, nullptr),
      compHiAttachment (parameterOf (p, "comp_hi"), compHiRelay, nullptr),
      compLinkAttachment (parameterOf (p, "comp_link"), compLinkRelay, nullptr),
      web (makeBrowserOptions(), std::move (transport))
{
    addAndMakeVisible (web);
    web.goToURL (qvnweb::WebBrowserComponent::getResourceProviderRoot());
    setResizable (false, false);
    setSize (800, 444);

    phonValue = p.parameters.getRawParameterValue ("phon");
    bypassValue = p.parameters.getRawParameterValue ("bypass");
    outputGainValue = p.parameters.getRawParameterValue ("output_gain");
    autoMakeupValue = p.parameters.getRawParameterValue ("out_auto_makeup");

    startTimer (kTimerPeriodMs);
}

WebViewEditor::~WebViewEditor()
{
    stopTimer();
}

qvnweb::WebBrowserComponent::Options WebViewEditor::makeBrowserOptions()
{
    using Options = qvnweb::WebBrowserComponent::Options;

    return Options {}
        .withBackend (Options::Backend::defaultBackend)
        .withNativeIntegrationEnabled()
        .withOptionsFrom (phonRelay)
        .withOptionsFrom (outputGainRelay)
        .withOptionsFrom (bypassRelay)
        .withOptionsFrom (autoMakeupRelay)
        .withOptionsFrom (modeRelay)
        .withOptionsFrom (inputTrimRelay)
        .withOptionsFrom (compLoRelay)
        .withOptionsFrom (compHiRelay)
        .withOptionsFrom (compLinkRelay)
        .withEventListener ("qvn/setEditorSize", [this] (const juce::var& payload)
                            {
                                if (const auto size = qvn::requestedEditorSize (payload))
                                    setSize (size->first, size->second);
                            })
        .withResourceProvider ([] (const juce::String& path)
                               { return qvn::assets::serveFrom (path, qvn::assets::webAssetRoot()); })
        .withPageBackgroundColour (juce::Colour (kBackground));
}

bool WebViewEditor::SinglePageBrowser::pageAboutToLoad (const juce::String& newURL)
{
    return newURL.startsWith (getResourceProviderRoot());
}

void WebViewEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (kBackground));
}

void WebViewEditor::resized()
{
    web.setBounds (getLocalBounds());
    applyNativeBackground();
}

void WebViewEditor::visibilityChanged()
{
    applyNativeBackground();
}

void WebViewEditor::parentHierarchyChanged()
{
    applyNativeBackground();
}

// On Linux the web view lives in a helper process: what shows before the page paints is the
// helper's own view background, which is given the editor's colour here.
void WebViewEditor::applyNativeBackground()
{
    web.setPageBackgroundColour (juce::Colour (kBackground));
}

void WebViewEditor::timerCallback()
{
    const QVNProcessor::SnapshotLease lease (processorRef);

    qvn::CurveFeed::Readings readings;
    readings.phon = readValue (phonValue);
    readings.outputGainDb = readValue (outputGainValue);
    readings.bypass = readValue (bypassValue) > 0.5f;
    readings.autoMakeup = readValue (autoMakeupValue) > 0.5f;
    readings.effectiveLowPhon = processorRef.effectiveLowLevel();
    readings.linearPhaseLatency = processorRef.linearPhaseLatency();

    const auto payload = feed.tick (lease.get(), readings);

    if (! payload.isVoid())
        web.emitEventIfBrowserIsVisible ("qvn/curves", payload);
}
