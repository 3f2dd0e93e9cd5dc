// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "PluginEditor_WebView.h"
#include "StateReader.h"
#include "StrictParameter.h"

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

bool isNonFinite (float x) noexcept
{
    return ! std::isfinite (x);
}

// Replaces every infinite or NaN sample by 0; tells whether any was found.
bool zeroNonFinite (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    bool found = false;

    for (int c = 0; c < numChannels; ++c)
    {
        auto* data = buffer.getWritePointer (c);

        for (int i = 0; i < numSamples; ++i)
        {
            if (isNonFinite (data[i]))
            {
                data[i] = 0.0f;
                found = true;
            }
        }
    }

    return found;
}

// The processing mode a "mode" value stands for; anything but a clear "on" (NaN included) is 0.
int modeFor (float value) noexcept
{
    return value > 0.5f ? 1 : 0;
}

// A rate no host runs at (not a number, not positive, absurd) keeps the rate in use, rather than
// turning every length derived from it into nonsense or into an out-of-range integer.
double usableSampleRate (double requested, double inUse) noexcept
{
    return std::isfinite (requested) && requested >= 1000.0 && requested <= 10.0e6 ? requested : inUse;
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
    using Float = qvn::StrictParameter<juce::AudioParameterFloat>;
    using Bool = qvn::StrictParameter<juce::AudioParameterBool>;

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
    backgroundThread.addTimeSliceClient (&backgroundClient, 0);

    for (const auto& id : listenedParameterIds)
        parameters.addParameterListener (id, this);

    latencyReporter.owner = this;

    const auto mode = modeFor (valueOf (modeValue));
    requestedMode = mode;
    activeMode = mode;
}

QVNProcessor::~QVNProcessor()
{
    for (const auto& id : listenedParameterIds)
        parameters.removeParameterListener (id, this);

    backgroundThread.removeTimeSliceClient (&backgroundClient);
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

void QVNProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = qvn::readStateBlock (data, sizeInBytes);

    if (xml == nullptr)
        return;

    auto tree = juce::ValueTree::fromXml (*xml);

    for (auto* parameter : getParameters())
    {
        const auto& id = static_cast<juce::RangedAudioParameter*> (parameter)->getParameterID();
        auto child = tree.getChildWithProperty ("id", id);

        // A block that lists only some parameters leaves the others as they are. The framework would
        // reset an unlisted parameter to its default, so it is listed here with its current value.
        if (! child.isValid())
        {
            tree.appendChild (juce::ValueTree ("PARAM", { { "id", id },
                                                          { "value", parameters.getRawParameterValue (id)->load() } }),
                              nullptr);
            continue;
        }

        // Text that is not a finite number ("nan", "inf", "1e999") reads as 0, as other text does.
        if (const auto* value = child.getPropertyPointer ("value"); value != nullptr && ! std::isfinite ((double) *value))
            child.setProperty ("value", 0.0, nullptr);
    }

    parameters.replaceState (tree);

    // A host shows the value it last set or heard of. A parameter the restore left as it was (a bool
    // the host set to 0.667 and that was saved as 1, say) would go on showing the host's value.
    for (auto* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners (parameter->getValue());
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
    backgroundThread.moveToFrontOfQueue (&backgroundClient);

    if (parameterID == "mode")
    {
        requestedMode = modeFor (newValue);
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
    const auto fs = usableSampleRate (sampleRate, currentSampleRate.load());
    const auto maxSamples = std::max (1, maximumExpectedSamplesPerBlock);
    maxBlockSize = maxSamples;

    currentSampleRate = fs;
    resetRequested = true;

    const auto numChannels = std::clamp (getTotalNumInputChannels(), 1, kMaxChannels);
    const auto numOutputs = std::max (1, getTotalNumOutputChannels());

    channelFilters.resize ((size_t) numChannels);
    lpStates.resize ((size_t) numChannels);

    wetMix.reset ((int) std::floor (0.01 * fs));
    wetMix.setCurrentAndTargetValue (1.0f);
    bypassState = 0;

    if (dryBuffer.getNumChannels() != numOutputs || dryBuffer.getNumSamples() != maxSamples)
        dryBuffer.setSize (numOutputs, maxSamples);

    mixRamp.resize ((size_t) maxSamples);
    outputGain.reset ((int) std::floor (0.02 * fs));
    outputGain.setCurrentAndTargetValue (gainOf (outputGainValue));
    gainRamp.resize ((size_t) maxSamples);
    inputTrim.reset ((int) std::floor (0.02 * fs));
    inputTrim.setCurrentAndTargetValue (gainOf (inputTrimValue));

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

    fft = std::make_unique<juce::dsp::FFT> (FilterCoefficientSet::kFftOrder);

    constexpr auto frameSize = (size_t) FilterCoefficientSet::kFftSize;
    lpWindow.resize (frameSize);

    for (size_t k = 0; k < frameSize; ++k)
        lpWindow[k] = (float) std::sqrt (0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi
                                                                * (double) k / (double) (frameSize - 1)));

    lpMagnitudes.assign ((size_t) FilterCoefficientSet::kNumBins, 1.0f);
    lpMagnitudesStale = true;

    for (auto& state : lpStates)
    {
        state.inputFrame.assign (frameSize, 0.0f);
        state.outputAccumulator.assign (frameSize, 0.0f);
        state.fftBuffer.assign (2 * frameSize, 0.0f);
        state.hopPosition = 0;
    }

    modeFadeLength = std::max (1, (int) (0.01 * fs));
    modeFadeRamp.resize ((size_t) maxSamples);
    modeFadeState = 0;
    modeFadePosition = 0;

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

    for (auto& state : lpStates)
    {
        std::fill (state.inputFrame.begin(), state.inputFrame.end(), 0.0f);
        std::fill (state.outputAccumulator.begin(), state.outputAccumulator.end(), 0.0f);
        state.hopPosition = 0;
    }
}

void QVNProcessor::applyGain (SmoothedGain& gain, float target, juce::AudioBuffer<float>& buffer,
                              int numChannels, int numSamples)
{
    gain.setTargetValue (target);

    if (gain.isSmoothing())
    {
        for (int i = 0; i < numSamples; ++i)
            gainRamp[(size_t) i] = gain.getNextValue();

        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), gainRamp.data(), numSamples);
    }
    else if (std::abs (target - 1.0f) > 1.0e-6f)
    {
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), target, numSamples);
    }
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

    lpMagnitudesStale = true;
}

void QVNProcessor::runBypassMachine (bool bypassOn)
{
    switch (bypassState)
    {
        case 0:
            if (bypassOn)
            {
                wetMix.setTargetValue (0.0f);
                bypassState = 1;
            }
            break;

        case 2:
            if (! bypassOn)
            {
                wetMix.setTargetValue (1.0f);
                bypassState = 1;
            }
            break;

        default:
        {
            const auto target = wetMix.getTargetValue();
            const auto ramping = wetMix.isSmoothing();

            if (target < 0.5f && ! ramping)
                bypassState = 2;
            else if (target > 0.5f && ! ramping)
                bypassState = 0;
            else if (! bypassOn && target < 0.5f)
                wetMix.setTargetValue (1.0f);
            break;
        }
    }
}

void QVNProcessor::processFrame (LPChannelState& state)
{
    constexpr auto size = FilterCoefficientSet::kFftSize;
    constexpr auto hop = kHopSize;
    auto* data = state.fftBuffer.data();

    juce::FloatVectorOperations::multiply (data, state.inputFrame.data(), lpWindow.data(), size);

    // Only bins 0 … size/2 are computed; the upper half is written from them below.
    fft->performRealOnlyForwardTransform (data, true);

    for (int k = 0; k <= size / 2; ++k)
    {
        data[2 * k] *= lpMagnitudes[(size_t) k];
        data[2 * k + 1] *= lpMagnitudes[(size_t) k];
    }

    for (int k = 1; k < size / 2; ++k)
    {
        data[2 * (size - k)] = data[2 * k];
        data[2 * (size - k) + 1] = -data[2 * k + 1];
    }

    fft->performRealOnlyInverseTransform (data);

    auto* accumulator = state.outputAccumulator.data();
    std::copy (accumulator + hop, accumulator + size, accumulator);
    std::fill (accumulator + hop, accumulator + size, 0.0f);
    juce::FloatVectorOperations::addWithMultiply (accumulator, data, lpWindow.data(), size);

    std::copy (state.inputFrame.begin() + hop, state.inputFrame.end(), state.inputFrame.begin());
}

void QVNProcessor::runLinearPhase (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    if (lpMagnitudesStale)
    {
        if (activeSet == nullptr)
            std::fill (lpMagnitudes.begin(), lpMagnitudes.end(), 1.0f);
        else
            std::copy (activeSet->binMagnitudes.begin(), activeSet->binMagnitudes.end(), lpMagnitudes.begin());

        lpMagnitudesStale = false;
    }

    const auto channels = std::min ((int) lpStates.size(), numChannels);

    for (int c = 0; c < channels; ++c)
    {
        auto& state = lpStates[(size_t) c];
        auto* data = buffer.getWritePointer (c);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto j = (size_t) state.hopPosition;
            state.inputFrame[(size_t) kHopSize + j] = data[i];
            data[i] = state.outputAccumulator[j];

            if (++state.hopPosition == kHopSize)
            {
                processFrame (state);
                state.hopPosition = 0;
            }
        }
    }
}

void QVNProcessor::runModeFade (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    const auto length = modeFadeLength < 2 ? 1 : modeFadeLength;

    for (int i = 0; i < numSamples; ++i)
    {
        const auto t = std::clamp ((double) modeFadePosition / (double) length, 0.0, 1.0);
        const auto g = 0.5 * (1.0 + std::cos (juce::MathConstants<double>::pi * t));
        modeFadeRamp[(size_t) i] = (float) (modeFadeState == 1 ? g : 1.0 - g);

        if (modeFadeState != 0 && ++modeFadePosition >= length)
        {
            if (modeFadeState == 2)
            {
                modeFadeState = 0;
            }
            else
            {
                activeMode = requestedMode.load (std::memory_order_relaxed);
                clearFilterMemory();
                dryDelay.reset();
                dryDelay.setDelay (latencyForMode (activeMode));
                reportLatencyLater (latencyForMode (activeMode));
                modeFadeState = 2;
                modeFadePosition = 0;
            }
        }
    }

    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), modeFadeRamp.data(), numSamples);
}

void QVNProcessor::processSubBlock (juce::AudioBuffer<float>& buffer)
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    if (resetRequested.exchange (false))
    {
        clearFilterMemory();
        dryDelay.reset();
    }

    zeroNonFinite (buffer, numChannels, numSamples);
    applyGain (inputTrim, gainOf (inputTrimValue), buffer, numChannels, numSamples);

    takeNewCoefficientSet();

    if (modeFadeState == 0 && requestedMode.load (std::memory_order_relaxed) != activeMode)
    {
        modeFadeState = 1;
        modeFadePosition = 0;
    }

    runBypassMachine (isOn (bypassValue, false));

    const auto dryChannels = std::min (numChannels, dryBuffer.getNumChannels());

    for (int c = 0; c < dryChannels; ++c)
    {
        dryBuffer.copyFrom (c, 0, buffer, c, 0, numSamples);

        if (activeMode == 1)
            dryDelay.process (c, dryBuffer.getWritePointer (c), numSamples);
    }

    if (activeMode == 0)
    {
        const auto channels = std::min ((int) channelFilters.size(), numChannels);
        int c = 0;

        for (; c + 1 < channels; c += 2)
            SectionCascade::processPair (channelFilters[(size_t) c], channelFilters[(size_t) c + 1],
                                         buffer.getWritePointer (c), buffer.getWritePointer (c + 1), numSamples);

        if (c < channels)
            channelFilters[(size_t) c].process (buffer.getWritePointer (c), numSamples);
    }
    else
    {
        runLinearPhase (buffer, numChannels, numSamples);
    }

    if (modeFadeState != 0)
        runModeFade (buffer, numChannels, numSamples);

    if (wetMix.isSmoothing())
    {
        for (int i = 0; i < numSamples; ++i)
            mixRamp[(size_t) i] = wetMix.getNextValue();

        for (int c = 0; c < dryChannels; ++c)
        {
            auto* wet = buffer.getWritePointer (c);
            const auto* dry = dryBuffer.getReadPointer (c);

            for (int i = 0; i < numSamples; ++i)
                wet[i] = mixRamp[(size_t) i] * wet[i] + (1.0f - mixRamp[(size_t) i]) * dry[i];
        }
    }
    else if (wetMix.getCurrentValue() < 0.5f)
    {
        for (int c = 0; c < dryChannels; ++c)
            buffer.copyFrom (c, 0, dryBuffer, c, 0, numSamples);
    }

    applyGain (outputGain, gainOf (outputGainValue), buffer, numChannels, numSamples);

    if (zeroNonFinite (buffer, numChannels, numSamples))
        clearFilterMemory();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QVNProcessor();
}
