// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "PluginEditor_WebView.h"
#include "dsp/SampleGuard.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::StringArray listenedParameterIds { "phon", "output_gain", "out_auto_makeup", "mode",
                                               "comp_lo", "comp_hi", "comp_link" };

constexpr int kBackgroundStopTimeoutMs = 1000;
constexpr int kDesignerPeriodMs = 50;
constexpr float kDesignThresholdPhon = 0.01f;

bool isOn (const std::atomic<float>* value, bool whenMissing) noexcept
{
    return value != nullptr ? value->load() > 0.5f : whenMissing;
}

float valueOf (const std::atomic<float>* value) noexcept
{
    return value != nullptr ? value->load() : 0.0f;
}

float gainOf (const std::atomic<float>* decibels) noexcept
{
    return juce::Decibels::decibelsToGain (valueOf (decibels), -100.0f);
}

int latencyForMode (int mode) noexcept
{
    return mode == 1 ? QVNProcessor::kLinearPhaseLatency : 0;
}

template <typename Slot>
void deleteSlot (Slot& slot) noexcept
{
    delete slot.exchange (nullptr);
}
} // namespace

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout QVNProcessor::createParameterLayout()
{
    using Float = juce::AudioParameterFloat;
    using Bool = juce::AudioParameterBool;

    const auto level = [] (const char* id, const char* name, float lo, float hi)
    {
        return std::make_unique<Float> (juce::ParameterID { id, 1 }, name,
                                        juce::NormalisableRange<float> { lo, hi, 0.01f, 1.0f }, 0.0f);
    };
    const auto toggle = [] (const char* id, const char* name, bool byDefault)
    {
        return std::make_unique<Bool> (juce::ParameterID { id, 1 }, name, byDefault);
    };

    std::vector<std::unique_ptr<juce::RangedAudioParameter>> list;
    list.push_back (level ("phon", "Phon", -40.0f, 40.0f));
    list.push_back (toggle ("bypass", "Bypass", false));
    list.push_back (level ("output_gain", "Output", -4.0f, 4.0f));
    list.push_back (level ("input_trim", "Input", -24.0f, 24.0f));
    list.push_back (level ("comp_lo", "Comp Low", -40.0f, 40.0f));
    list.push_back (level ("comp_hi", "Comp High", -40.0f, 40.0f));
    list.push_back (toggle ("comp_link", "Comp Link", true));
    list.push_back (toggle ("out_auto_makeup", "Out Auto Makeup", true));
    list.push_back (toggle ("mode", "Linear Phase", false));
    return { list.begin(), list.end() };
}

QVNProcessor::QVNProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "Parameters", createParameterLayout())
{
    phonValue = parameters.getRawParameterValue ("phon");
    compLoValue = parameters.getRawParameterValue ("comp_lo");
    compHiValue = parameters.getRawParameterValue ("comp_hi");
    compLinkValue = parameters.getRawParameterValue ("comp_link");
    modeValue = parameters.getRawParameterValue ("mode");
    bypassValue = parameters.getRawParameterValue ("bypass");
    outputGainValue = parameters.getRawParameterValue ("output_gain");
    inputTrimValue = parameters.getRawParameterValue ("input_trim");
    autoMakeupValue = parameters.getRawParameterValue ("out_auto_makeup");

    backgroundThread.startThread (juce::Thread::Priority::background);
    backgroundThread.addTimeSliceClient (this, 0);

    for (const auto& id : listenedParameterIds)
        parameters.addParameterListener (id, this);

    latencyReporter.owner = this;

    const auto mode = (int) valueOf (modeValue);
    requestedMode = mode;
    activeMode = mode;
}

QVNProcessor::~QVNProcessor()
{
    for (const auto& id : listenedParameterIds)
        parameters.removeParameterListener (id, this);

    backgroundThread.removeTimeSliceClient (this);
    backgroundThread.stopThread (kBackgroundStopTimeoutMs);

    deleteSlot (pendingSet);
    freeRetired();
    delete std::exchange (activeSet, nullptr);
    deleteSlot (latestSnapshot);
    deleteSlot (retiredSnapshot);
}

//==============================================================================
const juce::String QVNProcessor::getName() const { return "QVN-1"; }
double QVNProcessor::getTailLengthSeconds() const { return 0.0; }
bool QVNProcessor::acceptsMidi() const { return false; }
bool QVNProcessor::producesMidi() const { return false; }
bool QVNProcessor::hasEditor() const { return true; }
int QVNProcessor::getNumPrograms() { return 1; }
int QVNProcessor::getCurrentProgram() { return 0; }
void QVNProcessor::setCurrentProgram (int) {}
// Validators refuse a program without a name, so the one program is called "Default".
const juce::String QVNProcessor::getProgramName (int) { return "Default"; }
void QVNProcessor::changeProgramName (int, const juce::String&) {}
void QVNProcessor::releaseResources() {}

juce::AudioProcessorParameter* QVNProcessor::getBypassParameter() const
{
    return parameters.getParameter ("bypass");
}

juce::AudioProcessorEditor* QVNProcessor::createEditor()
{
    return new WebViewEditor (*this);
}

bool QVNProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();

    if (input != output)
        return false;

    const auto channels = input.size();
    return channels >= 1 && channels <= kMaxChannels;
}

void QVNProcessor::LatencyReporter::handleAsyncUpdate()
{
    if (owner == nullptr)
        return;

    const auto latency = owner->pendingLatency.exchange (-1);

    if (latency >= 0)
        owner->setLatencySamples (latency);
}

void QVNProcessor::reportLatencyLater (int samples) noexcept
{
    pendingLatency.store (samples);
    latencyReporter.triggerAsyncUpdate();
}

//==============================================================================
void QVNProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData.reset();

    if (const auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

std::unique_ptr<juce::XmlElement> QVNProcessor::readStateBlock (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;   // "VC2!"

    if (data == nullptr || sizeInBytes < 9 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (static_cast<const char*> (data) + 4);

    if (length <= 0)
        return {};

    // The text ends at the block's end, at the stated length or at a zero byte. It must be valid
    // UTF-8: the framework's parser reads past the end of a string that stops inside a character.
    const auto* text = static_cast<const char*> (data) + 8;
    const auto available = std::min (sizeInBytes - 8, length);
    const auto textLength = (int) (std::find (text, text + available, '\0') - text);

    if (textLength == 0 || ! juce::CharPointer_UTF8::isValidString (text, textLength))
        return {};

    auto xml = juce::parseXML (juce::String::fromUTF8 (text, textLength));

    if (xml == nullptr || ! xml->hasTagName ("Parameters"))
        return {};

    return xml;
}

void QVNProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateBlock (data, sizeInBytes);

    if (xml == nullptr)
        return;

    // A block that lists only some parameters leaves the others as they are. The framework would
    // reset an unlisted parameter to its default, so it is listed here with its current value.
    auto tree = juce::ValueTree::fromXml (*xml);

    for (auto* parameter : getParameters())
    {
        const auto& id = static_cast<juce::RangedAudioParameter*> (parameter)->getParameterID();

        if (! tree.getChildWithProperty ("id", id).isValid())
            tree.appendChild (juce::ValueTree ("PARAM", { { "id", id },
                                                          { "value", parameters.getRawParameterValue (id)->load() } }),
                              nullptr);
    }

    parameters.replaceState (tree);
}

//==============================================================================
std::pair<float, float> QVNProcessor::unclampedCompensation() const noexcept
{
    const auto linked = isOn (compLinkValue, true);
    auto low = valueOf (linked ? phonValue : compLoValue);
    auto high = valueOf (linked ? phonValue : compHiValue);

    // Auto make-up folds a quieter output into a stronger compensation, while linked only.
    if (linked && isOn (autoMakeupValue, true))
    {
        const auto outputDb = valueOf (outputGainValue);
        low -= outputDb;
        high -= outputDb;
    }

    return { low, high };
}

std::pair<float, float> QVNProcessor::effectiveCompensation() const noexcept
{
    const auto [low, high] = unclampedCompensation();
    return { std::clamp (low, -ISO226::kMaxLevel, ISO226::kMaxLevel),
             std::clamp (high, -ISO226::kMaxLevel, ISO226::kMaxLevel) };
}

float QVNProcessor::effectiveLowLevel() const noexcept
{
    return unclampedCompensation().first;
}

void QVNProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    designRequested = true;
    backgroundThread.moveToFrontOfQueue (this);

    if (parameterID == "mode")
    {
        requestedMode = (int) newValue;
        reportLatencyLater (latencyForMode (requestedMode));
    }
}

void QVNProcessor::freeRetired() noexcept
{
    for (auto* set = retiredSet.exchange (nullptr); set != nullptr;)
        delete std::exchange (set, set->nextRetired);
}

void QVNProcessor::retireSet (FilterCoefficientSet* set) noexcept
{
    // Lock-free push: the only other party is the designer, which takes the whole list at once.
    set->nextRetired = retiredSet.load();

    while (! retiredSet.compare_exchange_weak (set->nextRetired, set))
    {
    }
}

int QVNProcessor::useTimeSlice()
{
    designRequested = false;
    freeRetired();
    deleteSlot (retiredSnapshot);

    const std::lock_guard<std::mutex> lock (designMutex);
    const auto [low, high] = effectiveCompensation();

    if (! (std::abs (low - lastLowPhon.load()) > kDesignThresholdPhon
           || std::abs (high - lastHighPhon.load()) > kDesignThresholdPhon))
        return nextPassDelay();

    lastLowPhon = low;
    lastHighPhon = high;

    auto* set = new FilterCoefficientSet (low, high, currentSampleRate.load());
    auto* snapshot = new MagnitudeSnapshot (*set);

    delete pendingSet.exchange (set);

    if (auto* previous = latestSnapshot.exchange (snapshot))
        delete retiredSnapshot.exchange (previous);

    return nextPassDelay();
}

int QVNProcessor::nextPassDelay() const noexcept
{
    return designRequested.load() ? 0 : kDesignerPeriodMs;
}

QVNProcessor::SnapshotLease::SnapshotLease (QVNProcessor& p) noexcept
    : owner (p), snapshot (p.latestSnapshot.exchange (nullptr))
{
}

QVNProcessor::SnapshotLease::~SnapshotLease()
{
    if (snapshot == nullptr)
        return;

    MagnitudeSnapshot* expected = nullptr;

    // A newer snapshot arrived during the lease: ours is stale and goes the way of every replaced one.
    if (! owner.latestSnapshot.compare_exchange_strong (expected, snapshot))
        delete owner.retiredSnapshot.exchange (snapshot);
}

//==============================================================================
void QVNProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const auto fs = sampleRate;
    const auto maxSamples = std::max (1, maximumExpectedSamplesPerBlock);
    maxBlockSize = maxSamples;

    currentSampleRate = fs;
    resetRequested = true;

    const auto numChannels = std::clamp (getTotalNumInputChannels(), 1, kMaxChannels);
    const auto numOutputs = std::max (1, getTotalNumOutputChannels());

    channelFilters.resize ((size_t) numChannels);

    bypass.prepare (fs, maxSamples);

    if (dryBuffer.getNumChannels() != numOutputs || dryBuffer.getNumSamples() != maxSamples)
        dryBuffer.setSize (numOutputs, maxSamples);

    outputGain.prepare (fs, maxSamples, gainOf (outputGainValue));
    inputTrim.prepare (fs, maxSamples, gainOf (inputTrimValue));

    {
        const std::lock_guard<std::mutex> lock (designMutex);
        const auto [low, high] = effectiveCompensation();
        lastLowPhon = low;
        lastHighPhon = high;

        auto* set = new FilterCoefficientSet (low, high, fs);

        for (auto& cascade : channelFilters)
            cascade.setCoefficients (*set);

        delete std::exchange (activeSet, set);
        deleteSlot (pendingSet);
        delete latestSnapshot.exchange (new MagnitudeSnapshot (*set));
    }

    for (auto& cascade : channelFilters)
        cascade.reset();

    linearPhase.prepare (numChannels);
    modeFade.prepare (fs, maxSamples);

    dryDelay.prepare (numOutputs, kMaxDryDelay);
    dryDelay.setDelay (latencyForMode (activeMode));
    dryDelay.reset();

    setLatencySamples (latencyForMode (requestedMode));
}

//==============================================================================
void QVNProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    // Nothing is sized before the first preparation; wrappers never render then, but stay safe.
    if (maxBlockSize == 0)
        return;

    const auto total = buffer.getNumSamples();
    const auto limit = maxBlockSize;

    if (total <= limit)
    {
        processSubBlock (buffer);
        return;
    }

    // Some wrappers and validators pass blocks longer than announced; every scratch buffer is
    // sized for the announced maximum, so such a block is processed as consecutive pieces.
    for (int start = 0; start < total; start += limit)
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(),
                                        start, std::min (limit, total - start));
        processSubBlock (piece);
    }
}

void QVNProcessor::clearFilterMemory()
{
    for (auto& cascade : channelFilters)
        cascade.reset();

    linearPhase.reset();
}

void QVNProcessor::takeNewCoefficientSet()
{
    auto* set = pendingSet.exchange (nullptr);

    if (set == nullptr)
        return;

    if (auto* old = std::exchange (activeSet, set))
        retireSet (old);

    for (auto& cascade : channelFilters)
        cascade.setCoefficients (*set);

    linearPhase.markStale();
}

void QVNProcessor::switchMode()
{
    activeMode = requestedMode.load (std::memory_order_relaxed);
    clearFilterMemory();
    dryDelay.reset();
    dryDelay.setDelay (latencyForMode (activeMode));
    reportLatencyLater (latencyForMode (activeMode));
}

void QVNProcessor::processSubBlock (juce::AudioBuffer<float>& buffer)
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();
    auto* const* channels = buffer.getArrayOfWritePointers();

    if (resetRequested.exchange (false))
    {
        clearFilterMemory();
        dryDelay.reset();
    }

    zeroNonFinite (channels, numChannels, numSamples);
    inputTrim.apply (gainOf (inputTrimValue), channels, numChannels, numSamples);

    takeNewCoefficientSet();

    if (requestedMode.load (std::memory_order_relaxed) != activeMode)
        modeFade.start();

    bypass.update (isOn (bypassValue, false));

    const auto dryChannels = std::min (numChannels, dryBuffer.getNumChannels());

    for (int c = 0; c < dryChannels; ++c)
    {
        dryBuffer.copyFrom (c, 0, buffer, c, 0, numSamples);

        if (activeMode == 1)
            dryDelay.process (c, dryBuffer.getWritePointer (c), numSamples);
    }

    if (activeMode == 0)
        SectionCascade::processChannels (channelFilters, channels, numChannels, numSamples);
    else
        linearPhase.process (activeSet, channels, numChannels, numSamples);

    if (modeFade.isRunning())
    {
        if (modeFade.advance (numSamples))
            switchMode();

        modeFade.apply (channels, numChannels, numSamples);
    }

    bypass.mix (channels, dryBuffer.getArrayOfReadPointers(), dryChannels, numSamples);
    outputGain.apply (gainOf (outputGainValue), channels, numChannels, numSamples);

    if (zeroNonFinite (channels, numChannels, numSamples))
        clearFilterMemory();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QVNProcessor();
}
