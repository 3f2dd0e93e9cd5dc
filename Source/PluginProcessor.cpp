// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "PluginEditor_WebView.h"
#include "PluginMessageThread.h"
#include "StateReader.h"
#include "StrictParameter.h"
#include "dsp/SampleGuard.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::StringArray listenedParameterIds { "phon", "output_gain", "out_auto_makeup", "mode",
                                               "comp_lo", "comp_hi", "comp_link" };

// The type of the parameters' tree, and the tag of a saved state's root.
const juce::Identifier stateType { "Parameters" };

// The designer's poll: short while parameters move (a request within the last half second), longer
// while audio runs, and longest when no block has come since the last pass: then only changes made
// off the message thread, which do not wake it, wait for the poll. Each wake-up costs about 10 µs.
constexpr int kActivePollMs = 1;
constexpr int kRunningPollMs = 5;
constexpr int kStoppedPollMs = 50;
constexpr juce::uint32 kActiveWindowMs = 500;
constexpr float kDesignThresholdPhon = 0.01f;

bool isOn (const std::atomic<float>* value, bool whenMissing) noexcept
{
    return value != nullptr ? value->load() > 0.5f : whenMissing;
}

float valueOf (const std::atomic<float>* value) noexcept
{
    return value != nullptr ? value->load() : 0.0f;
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

// Whether a design for one pair is a design for the other: a side that moved by more than the
// threshold needs a new one.
bool needsNewDesign (std::pair<float, float> designed, std::pair<float, float> wanted) noexcept
{
    return std::abs (wanted.first - designed.first) > kDesignThresholdPhon
        || std::abs (wanted.second - designed.second) > kDesignThresholdPhon;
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
      parameters (*this, nullptr, stateType, createParameterLayout())
{
    const auto plainValueOf = [this] (const char* id)
    {
        return &dynamic_cast<const qvn::PlainParameterValue&> (*parameters.getParameter (id)).plainValue();
    };
    phonValue = plainValueOf ("phon");
    compLoValue = plainValueOf ("comp_lo");
    compHiValue = plainValueOf ("comp_hi");
    compLinkValue = plainValueOf ("comp_link");
    modeValue = plainValueOf ("mode");
    bypassValue = plainValueOf ("bypass");
    outputGainValue = plainValueOf ("output_gain");
    inputTrimValue = plainValueOf ("input_trim");
    autoMakeupValue = plainValueOf ("out_auto_makeup");

    for (const auto& id : listenedParameterIds)
        parameters.addParameterListener (id, this);

    latencyReporter.owner = this;
    qvn::relaxPluginMessageThread();

    activeMode = requestedMode();
}

QVNProcessor::~QVNProcessor()
{
    for (const auto& id : listenedParameterIds)
        parameters.removeParameterListener (id, this);

    // However long the machine keeps the designer waiting: a thread killed by force would leave it
    // unwinding through our code, or running on in a destroyed object, and abort the host.
    designer.stopThread (-1);

    deleteSlot (pendingSet);
    freeRetired();
    deleteHeldSets();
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
    // The LV2 wrapper would overwrite the host's bypass parameter from its lv2:enabled port on every
    // block, so the page and patch:Set could never bypass. Without one, the wrapper reports the port
    // through processBlockBypassed, and the parameter stays the plug-in's own.
    return wrapperType == wrapperType_LV2 ? nullptr : parameters.getParameter ("bypass");
}

juce::AudioProcessorEditor* QVNProcessor::createEditor()
{
    startDesigner();   // the editor draws the designer's snapshots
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

    const std::unique_lock<std::recursive_mutex> lock (owner->latencyMutex, std::try_to_lock);

    // A preparation is telling the host its latency: this delivery follows it.
    if (! lock.owns_lock())
        return triggerAsyncUpdate();

    const auto latency = owner->pendingLatency.exchange (-1);

    if (latency >= 0)
        owner->setLatencySamples (latency);
}

void QVNProcessor::reportLatencyOnPreparation (int latency)
{
    const std::unique_lock<std::recursive_mutex> lock (latencyMutex, std::try_to_lock);

    if (lock.owns_lock())
        return setLatencySamples (latency);

    // The reporter is delivering an earlier value on the message thread; it delivers this one next.
    pendingLatency = latency;
    latencyReporter.triggerAsyncUpdate();
}

//==============================================================================
void QVNProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Each parameter's own value, in the tree's order: the tree may still hold text a restore gave
    // it for a parameter that did not change ("5.0" for a bypass that was already on).
    const auto tree = parameters.copyState();
    juce::XmlElement xml (stateType);

    for (const auto& child : tree)
    {
        if (const auto* parameter = parameters.getParameter (child.getProperty ("id").toString()))
        {
            auto* element = xml.createNewChildElement ("PARAM");
            element->setAttribute ("id", parameter->paramID);
            element->setAttribute ("value", (double) parameter->convertFrom0to1 (parameter->getValue()));
        }
    }

    destData.reset();
    copyXmlToBinary (xml, destData);
}

void QVNProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto saved = qvn::readStateBlock (data, sizeInBytes);

    if (! saved.has_value())
        return;

    // The tree is built anew from what the block says of the parameters, in its order (the first
    // entry of an ID counts), each value as the parameter will hold it; anything else in the block
    // is left out, so no later save carries it along. A parameter the block leaves out keeps its
    // value; the framework would reset it to its default.
    juce::ValueTree tree (stateType);
    const auto add = [&tree] (const juce::RangedAudioParameter& parameter, float value)
    {
        tree.appendChild (juce::ValueTree ("PARAM", { { "id", parameter.paramID }, { "value", (double) value } }), nullptr);
    };

    for (const auto& entry : *saved)
    {
        const auto* parameter = parameters.getParameter (entry.id);

        if (parameter == nullptr || tree.getChildWithProperty ("id", entry.id).isValid())
            continue;

        // Clamped while still a double: a float cannot hold every double a state may give.
        const auto& range = parameter->getNormalisableRange();
        const auto value = entry.value.value_or ((double) parameter->convertFrom0to1 (parameter->getDefaultValue()));
        const auto clamped = (float) std::clamp (value, (double) range.start, (double) range.end);
        add (*parameter, parameter->convertFrom0to1 (parameter->convertTo0to1 (clamped)));
    }

    for (auto* parameter : getParameters())
    {
        const auto& ranged = *static_cast<juce::RangedAudioParameter*> (parameter);

        if (! tree.getChildWithProperty ("id", ranged.paramID).isValid())
            add (ranged, ranged.convertFrom0to1 (ranged.getValue()));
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

int QVNProcessor::linearPhaseLatency() const noexcept
{
    return LinearPhaseEngine::latencyFor (currentSampleRate.load());
}

int QVNProcessor::latencyForMode (int mode) const noexcept
{
    return mode == 1 ? linearPhaseLatency() : 0;
}

int QVNProcessor::requestedMode() const noexcept
{
    return modeFor (valueOf (modeValue));
}

void QVNProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // May run on any thread, an audio thread among them (hosts run audio on threads of their
    // choosing, some on several in turn): atomic stores only. The message thread, which is never an
    // audio thread, wakes the designer at once; otherwise it sees the change at its next poll.
    designRequested = true;

    if (juce::MessageManager::existsAndIsCurrentThread())
        designer.notify();

    if (parameterID == "mode")
        pendingLatency = latencyForMode (modeFor (newValue));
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

FilterCoefficientSet* QVNProcessor::designSet (float low, float high, double sampleRate, bool withLinearPhaseFilter)
{
    // The linear-phase filter costs far more than the sections, so it is designed only while
    // linear phase is requested; the audio thread waits for a set with one before it switches.
    auto* set = new FilterCoefficientSet (low, high, sampleRate);

    if (withLinearPhaseFilter)
    {
        linearPhaseDesigner.prepare (sampleRate);
        set->linearPhaseKernel = linearPhaseDesigner.design (*set);
    }

    return set;
}

void QVNProcessor::startDesigner()
{
    if (! designerStarted.exchange (true))
        designer.startThread (juce::Thread::Priority::background);
}

void QVNProcessor::DesignerThread::run()
{
    while (! threadShouldExit())
        wait (owner.designerPass());
}

int QVNProcessor::designerPass()
{
    freeRetired();
    deleteSlot (retiredSnapshot);

    if (pendingLatency.load() >= 0)
        latencyReporter.triggerAsyncUpdate();

    const auto now = juce::Time::getMillisecondCounter();

    if (designRequested.exchange (false))
        lastRequestMs = now;

    const auto blocks = blocksProcessed.load (std::memory_order_relaxed);
    const auto audioRuns = std::exchange (blocksAtLastPass, blocks) != blocks;
    const auto nextPassMs = now - lastRequestMs < kActiveWindowMs ? kActivePollMs
                          : audioRuns                          ? kRunningPollMs
                                                               : kStoppedPollMs;

    // A preparation or an offline block holding the lock designs for itself; the pass comes back
    // soon rather than wait for it, so that every wait of the designer ends when it is told to stop.
    const std::unique_lock<std::mutex> lock (designMutex, std::try_to_lock);

    if (! lock.owns_lock())
        return kActivePollMs;

    const auto pair = effectiveCompensation();
    const auto withLinearPhaseFilter = requestedMode() == 1;

    if (! needsNewDesign ({ lastLowPhon.load(), lastHighPhon.load() }, pair) && lastDesignLinear == withLinearPhaseFilter)
        return nextPassMs;

    lastLowPhon = pair.first;
    lastHighPhon = pair.second;
    lastDesignLinear = withLinearPhaseFilter;

    auto* set = designSet (pair.first, pair.second, currentSampleRate.load(), withLinearPhaseFilter);
    auto* snapshot = new MagnitudeSnapshot (*set);

    delete pendingSet.exchange (set);

    if (auto* previous = latestSnapshot.exchange (snapshot))
        delete retiredSnapshot.exchange (previous);

    return nextPassMs;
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

    cascade.prepare (numChannels);

    bypass.prepare (fs, maxSamples);

    if (dryBuffer.getNumChannels() != numOutputs || dryBuffer.getNumSamples() != maxSamples)
        dryBuffer.setSize (numOutputs, maxSamples);

    outputGain.prepare (fs, maxSamples, valueOf (outputGainValue));
    inputTrim.prepare (fs, maxSamples, valueOf (inputTrimValue));

    {
        const std::lock_guard<std::mutex> lock (designMutex);
        const auto [low, high] = effectiveCompensation();
        lastLowPhon = low;
        lastHighPhon = high;

        lastDesignLinear = requestedMode() == 1;
        auto* set = designSet (low, high, fs, lastDesignLinear);

        cascade.setCoefficients (*set);

        // Audio is stopped: the sets the audio thread held are freed at once.
        deleteHeldSets();
        activeSet = set;
        deleteSlot (pendingSet);
        delete latestSnapshot.exchange (new MagnitudeSnapshot (*set));

        linearPhase.prepare (numChannels, fs);

        if (set->linearPhaseKernel != nullptr)
        {
            linearPhaseSet = set;
            linearPhase.setKernel (set->linearPhaseKernel.get());
        }
    }

    modeFade.prepare (fs, maxSamples);

    inputMeter.prepare (fs, getChannelLayoutOfBus (true, 0));
    outputMeter.prepare (fs, getChannelLayoutOfBus (false, 0));

    dryDelay.prepare (numOutputs, linearPhaseLatency());
    dryDelay.setDelay (latencyForMode (activeMode));
    dryDelay.reset();

    reportLatencyOnPreparation (latencyForMode (requestedMode()));
    startDesigner();
}

//==============================================================================
void QVNProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void QVNProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

void QVNProcessor::process (juce::AudioBuffer<float>& buffer, bool bypassedByHost)
{
    const juce::ScopedNoDenormals noDenormals;

    blocksProcessed.fetch_add (1, std::memory_order_relaxed);

    // Nothing is sized before the first preparation; wrappers never render then, but stay safe.
    if (maxBlockSize == 0)
        return;

    const auto total = buffer.getNumSamples();
    const auto limit = maxBlockSize;
    inputMeter.process (buffer);

    // Some wrappers and validators pass blocks longer than announced; every scratch buffer is
    // sized for the announced maximum, so such a block is processed as consecutive pieces. A mode
    // switch also ends a piece.
    // A block without samples still takes a new set and runs the mode and bypass machines.
    int start = 0;

    do
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(),
                                        start, std::min (limit, total - start));
        start += processSubBlock (piece, bypassedByHost);
    }
    while (start < total);

    outputMeter.process (buffer);
}

void QVNProcessor::clearFilterMemory()
{
    cascade.reset();
    linearPhase.reset();
}

// Frees the sets the audio thread holds (each once; they may be the same set). Audio stopped only.
void QVNProcessor::deleteHeldSets() noexcept
{
    auto* active = std::exchange (activeSet, nullptr);

    for (auto* set : { std::exchange (fadingSet, nullptr), std::exchange (linearPhaseSet, nullptr) })
        if (set != active)
            delete set;

    delete active;
}

void QVNProcessor::retireUnlessInUse (FilterCoefficientSet* set) noexcept
{
    if (set != nullptr && set != activeSet && set != linearPhaseSet && set != fadingSet)
        retireSet (set);
}

void QVNProcessor::updateCoefficients()
{
    // While the linear-phase filters cross-fade, the next set waits in its slot (one engine block
    // at most), so that no more than two filters are ever in use.
    if (linearPhase.isHandingOver())
        return;

    auto* set = pendingSet.exchange (nullptr);

    if (isNonRealtime())
    {
        // An offline render must not depend on when the designer thread got to run: the block gets
        // a design of the pair as it stands now, made here (off real time a block may wait for it),
        // and the designer's sets are passed over.
        if (set != nullptr)
            retireSet (set);

        set = designForThisBlock();
    }

    if (set != nullptr)
        installSet (set);
}

FilterCoefficientSet* QVNProcessor::designForThisBlock()
{
    const auto pair = effectiveCompensation();
    const auto withLinearPhaseFilter = requestedMode() == 1;

    if (! needsNewDesign ({ activeSet->lowPhon, activeSet->highPhon }, pair)
        && (! withLinearPhaseFilter || activeSet->linearPhaseKernel != nullptr))
        return nullptr;

    // The linear-phase designer is shared with the designer thread.
    const std::lock_guard<std::mutex> lock (designMutex);
    return designSet (pair.first, pair.second, currentSampleRate.load(), withLinearPhaseFilter);
}

void QVNProcessor::installSet (FilterCoefficientSet* set) noexcept
{
    auto* old = std::exchange (activeSet, set);

    cascade.setCoefficients (*set);

    if (set->linearPhaseKernel != nullptr)
    {
        auto* previous = std::exchange (linearPhaseSet, set);

        if (activeMode == 1)
        {
            fadingSet = previous;
            linearPhase.handOver (set->linearPhaseKernel.get());
        }
        else
        {
            linearPhase.setKernel (set->linearPhaseKernel.get());
        }

        if (previous != old)
            retireUnlessInUse (previous);
    }

    retireUnlessInUse (old);
}

// Once the engine's cross-fade is over, the filter that faded out is no longer in use.
void QVNProcessor::settleLinearPhaseHandOver() noexcept
{
    if (fadingSet != nullptr && ! linearPhase.isHandingOver())
        retireUnlessInUse (std::exchange (fadingSet, nullptr));
}

// Linear phase may start only with a filter designed for the set the audio runs.
bool QVNProcessor::linearPhaseReady() const noexcept
{
    return activeSet != nullptr && linearPhaseSet == activeSet;
}

void QVNProcessor::switchMode()
{
    const auto requested = requestedMode();
    activeMode = requested == 1 && ! linearPhaseReady() ? 0 : requested;

    // A fade between filters that was still due is dropped with the cleared memory.
    if (linearPhaseSet != nullptr)
        linearPhase.setKernel (linearPhaseSet->linearPhaseKernel.get());

    settleLinearPhaseHandOver();
    clearFilterMemory();
    dryDelay.reset();
    dryDelay.setDelay (latencyForMode (activeMode));
    pendingLatency = latencyForMode (activeMode);
}

int QVNProcessor::processSubBlock (juce::AudioBuffer<float>& buffer, bool bypassedByHost)
{
    const auto numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    if (resetRequested.exchange (false))
    {
        clearFilterMemory();
        dryDelay.reset();
    }

    updateCoefficients();

    if (const auto requested = requestedMode();
        requested != activeMode && (requested != 1 || linearPhaseReady()))
        modeFade.start();

    // The new mode takes over exactly where the fade-out ends.
    const auto numSamples = std::min (buffer.getNumSamples(), modeFade.samplesBeforeSwitch());

    zeroNonFinite (channels, numChannels, numSamples);
    inputTrim.apply (valueOf (inputTrimValue), channels, numChannels, numSamples);

    bypass.update (bypassedByHost || isOn (bypassValue, false));

    const auto dryChannels = std::min (numChannels, dryBuffer.getNumChannels());

    // The dry signal is mixed in only while the bypass fades or holds; in linear phase its delay
    // line must hear every block.
    if (activeMode == 1 || bypass.state() != BypassCrossfade::active)
    {
        for (int c = 0; c < dryChannels; ++c)
        {
            dryBuffer.copyFrom (c, 0, buffer, c, 0, numSamples);

            if (activeMode == 1)
                dryDelay.process (c, dryBuffer.getWritePointer (c), numSamples);
        }
    }

    if (modeFade.isFadingIn())
    {
        modeFade.advance (numSamples);
        modeFade.apply (channels, numChannels, numSamples);
    }

    if (activeMode == 0)
        cascade.process (channels, numChannels, numSamples);
    else
    {
        linearPhase.process (channels, numChannels, numSamples);
        settleLinearPhaseHandOver();
    }

    if (modeFade.isFadingOut())
    {
        const auto switched = modeFade.advance (numSamples);
        modeFade.apply (channels, numChannels, numSamples);

        if (switched)
            switchMode();
    }

    bypass.mix (channels, dryBuffer.getArrayOfReadPointers(), dryChannels, numSamples);
    outputGain.apply (valueOf (outputGainValue), channels, numChannels, numSamples);

    if (zeroNonFinite (channels, numChannels, numSamples))
        clearFilterMemory();

    return numSamples;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QVNProcessor();
}
