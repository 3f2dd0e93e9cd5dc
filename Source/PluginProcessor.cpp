// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "PluginEditor_WebView.h"
#include "PluginMessageThread.h"
#include "StateReader.h"
#include "StrictParameter.h"
#include "dsp/MaxChannels.h"

#include <algorithm>
#include <cmath>

namespace qvn
{
namespace
{
// The type of the parameters' tree, and the tag of a saved state's root.
const juce::Identifier stateType { "Parameters" };

// The processing mode a "mode" value stands for; anything but a clear "on" (NaN included) is
// minimum phase.
ProcessingMode modeFor (float value) noexcept
{
    return value > 0.5f ? ProcessingMode::linearPhase : ProcessingMode::minimumPhase;
}

// A rate no host runs at (not a number, not positive, absurd) keeps the rate in use, rather than
// turning every length derived from it into nonsense or into an out-of-range integer.
double usableSampleRate (double requested, double inUse) noexcept
{
    return std::isfinite (requested) && requested >= 1000.0 && requested <= 10.0e6 ? requested : inUse;
}
} // namespace

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout QVNProcessor::createParameterLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> list;

    for (const auto& spec : kParameters)
    {
        const juce::ParameterID id { spec.id, 1 };

        if (spec.kind == ParameterKind::toggle)
            list.push_back (std::make_unique<StrictParameter<juce::AudioParameterBool>> (id, spec.name, spec.defaultValue > 0.5f));
        else if (spec.kind == ParameterKind::choice)
            list.push_back (std::make_unique<StrictParameter<juce::AudioParameterChoice>> (
                id, spec.name, juce::StringArray::fromTokens (spec.choices, "|", ""), (int) spec.defaultValue));
        else
            list.push_back (std::make_unique<StrictParameter<juce::AudioParameterFloat>> (
                id, spec.name, juce::NormalisableRange<float> { spec.minimum, spec.maximum, 0.01f, 1.0f }, spec.defaultValue));
    }

    return { list.begin(), list.end() };
}

QVNProcessor::QVNProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, stateType, createParameterLayout()),
      designer (exchange, [this] { return designRequest(); }, [this] { latency.handOn(); })
{
    for (size_t i = 0; i < kParameters.size(); ++i)
    {
        const auto* id = kParameters[i].id;
        plainValues[i] = &dynamic_cast<const PlainParameterValue&> (*parameters.getParameter (id)).plainValue();
        parameters.addParameterListener (id, this);
    }

    relaxPluginMessageThread();
}

QVNProcessor::~QVNProcessor()
{
    for (const auto& spec : kParameters)
        parameters.removeParameterListener (spec.id, this);

    designer.stop();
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
    return wrapperType == wrapperType_LV2 ? nullptr : parameters.getParameter (kParameters[param::bypass].id);
}

juce::AudioProcessorEditor* QVNProcessor::createEditor()
{
    designer.start();   // the editor draws the designer's snapshots
    return new WebViewEditor (*this, exchange, engine.meters);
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
            element->setAttribute ("value", (double) parameter->convertFrom0to1 (parameter == calibrationParameter() ? parameter->getDefaultValue()
                                                                                                                  : parameter->getValue()));
        }
    }

    destData.reset();
    copyXmlToBinary (xml, destData);
}

void QVNProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto saved = readStateBlock (data, sizeInBytes);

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

        // Clamped while still a double: a float cannot hold every double a state may give. A
        // calibration signal never comes back with a state: it is for the moment it is turned on.
        const auto& range = parameter->getNormalisableRange();
        const auto value = parameter == calibrationParameter() ? (double) range.start
                                                                : entry.value.value_or ((double) parameter->convertFrom0to1 (parameter->getDefaultValue()));
        const auto clamped = (float) std::clamp (value, (double) range.start, (double) range.end);
        add (*parameter, parameter->convertFrom0to1 (parameter->convertTo0to1 (clamped)));
    }

    for (auto* parameter : getParameters())
    {
        const auto& ranged = *static_cast<juce::RangedAudioParameter*> (parameter);

        if (! tree.getChildWithProperty ("id", ranged.paramID).isValid())
            add (ranged, ranged.convertFrom0to1 (&ranged == calibrationParameter() ? ranged.getDefaultValue() : ranged.getValue()));
    }

    parameters.replaceState (tree);

    // A host shows the value it last set or heard of. A parameter the restore left as it was (a bool
    // the host set to 0.667 and that was saved as 1, say) would go on showing the host's value.
    for (auto* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners (parameter->getValue());
}

//==============================================================================
float QVNProcessor::valueOf (param::Index index) const noexcept
{
    return plainValues[index]->load();
}

bool QVNProcessor::isOn (param::Index index) const noexcept
{
    return valueOf (index) > 0.5f;
}

// A block runs with the value the host set before it: an offline render must not depend on when
// listeners hear of it.
ProcessingMode QVNProcessor::requestedMode() const noexcept
{
    return modeFor (valueOf (param::mode));
}

ListeningSettings QVNProcessor::listening() const noexcept
{
    return { isOn (param::listen), valueOf (param::listenAttenuation), isOn (param::follow),
             valueOf (param::followMin), valueOf (param::followMax), engine.programDb() };
}

CompensationPair QVNProcessor::effectiveCompensation() const noexcept
{
    return compensationFor ({ valueOf (param::phon), valueOf (param::compLo), valueOf (param::compHi),
                              valueOf (param::outputGain), isOn (param::compLink), isOn (param::autoMakeup),
                              engine.listeningPhon() });
}

float QVNProcessor::attenuationDb() const noexcept
{
    return isOn (param::listen) ? valueOf (param::listenAttenuation) : 0.0f;
}

const juce::RangedAudioParameter* QVNProcessor::calibrationParameter() const
{
    return parameters.getParameter (kParameters[param::calibration].id);
}

DesignRequest QVNProcessor::designRequest() const noexcept
{
    return { effectiveCompensation(), requestedMode() == ProcessingMode::linearPhase, currentSampleRate.load(),
             preparedChannels.load(), static_cast<ISO226::ContourSet> ((int) valueOf (param::contours)) };
}

int QVNProcessor::linearPhaseLatency() const noexcept
{
    return LinearPhaseEngine::latencyFor (currentSampleRate.load());
}

int QVNProcessor::latencyForMode (ProcessingMode mode) const noexcept
{
    return mode == ProcessingMode::linearPhase ? linearPhaseLatency() : 0;
}

void QVNProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // Whatever the thread (hosts run audio on threads of their choosing, some on several in turn),
    // an audio thread among them: the designer wakes its pool only from a thread that may.
    designer.requestDesign();

    if (parameterID == kParameters[param::mode].id)
        latency.leave (latencyForMode (modeFor (newValue)));
}

std::unique_ptr<FilterCoefficientSet> QVNProcessor::Offline::replacementFor (const FilterCoefficientSet& running)
{
    return designer.designUnlessServed (running);
}

//==============================================================================
void QVNProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const auto fs = usableSampleRate (sampleRate, currentSampleRate.load());
    currentSampleRate = fs;

    AudioEngine::Setup setup;
    setup.sampleRate = fs;
    setup.maximumBlockSize = maximumExpectedSamplesPerBlock;
    setup.inputLayout = getChannelLayoutOfBus (true, 0);
    setup.outputLayout = getChannelLayoutOfBus (false, 0);
    setup.inputTrimDb = valueOf (param::inputTrim);
    setup.outputGainDb = valueOf (param::outputGain) + attenuationDb();
    setup.safety = isOn (param::safety);
    setup.ceilingDb = valueOf (param::ceiling);
    preparedChannels = AudioEngine::numChannelsFor (setup);
    // The follower starts afresh with the preparation: nothing heard yet.
    auto now = listening();
    now.programDb = 0.0f;
    engine.startListeningAt (listeningPhon (now));
    engine.prepare (setup, designer.designForPreparation (designRequest()));

    latency.tellOnPreparation (latencyForMode (requestedMode()));
    designer.start();
}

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
    designer.blockProcessed();

    BlockControls controls;
    controls.inputTrimDb = valueOf (param::inputTrim);
    controls.outputGainDb = valueOf (param::outputGain);
    controls.attenuationDb = attenuationDb();
    controls.followProgram = isOn (param::follow);
    controls.listeningPhon = listeningPhon (listening());
    controls.calibration = (int) valueOf (param::calibration);
    controls.bypassed = bypassedByHost || isOn (param::bypass);
    controls.mode = requestedMode();
    controls.safety = isOn (param::safety);
    controls.ceilingDb = valueOf (param::ceiling);
    controls.offline = isNonRealtime() ? &offline : nullptr;

    if (engine.process (buffer, controls))
        latency.leave (latencyForMode (engine.activeMode()));
}
} // namespace qvn

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new qvn::QVNProcessor();
}
