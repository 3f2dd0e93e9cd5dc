// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A minimal processor with one slider-like and one toggle parameter, for exercising the relays and
// attachments against a real value-tree state, plus a listener that counts the host's gestures.

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>

namespace qvn::web::test
{
// The three parameters live in a value-tree state built from createLayout; all audio, program and
// state overrides do nothing.
class TestProcessor : public juce::AudioProcessor
{
public:
    // The null argument is the value-tree state's undo manager, so no edit is recorded for undo.
    TestProcessor()
        : parameters (*this, nullptr, "Test", createLayout())
    {
    }

    // The order of add fixes the parameter indices the tests check: gain 0, freq 1, flag 2.
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        // Real range -40 to 40 in steps of 0.5, default 0, which normalises to 0.5.
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain",
                                                                 juce::NormalisableRange<float> (-40.0f, 40.0f, 0.5f), 0.0f,
                                                                 juce::AudioParameterFloatAttributes().withLabel ("phon")));
        // Interval 0 leaves the range continuous; skew 0.25 gives more of the normalised range to
        // low frequencies.
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "freq", 1 }, "Frequency",
                                                                 juce::NormalisableRange<float> (20.0f, 20000.0f, 0.0f, 0.25f), 1000.0f,
                                                                 juce::AudioParameterFloatAttributes().withLabel ("Hz")));
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "flag", 1 }, "Flag", false));
        return layout;
    }

    // id must be one of the three layout ids; the pointer from getParameter is dereferenced
    // unchecked.
    juce::RangedAudioParameter& param (const juce::String& id) { return *parameters.getParameter (id); }
    // Converts the normalised value back to real units, e.g. gain at 0.5 gives 0.0.
    float valueOf (const juce::String& id) { return param (id).convertFrom0to1 (param (id).getValue()); }
    // Stands for a host automation write: no gesture is opened, listeners are still notified.
    void setFromHost (const juce::String& id, float denormalised)
    {
        auto& p = param (id);
        // Normalises first, e.g. gain -20 becomes (-20 + 40) / 80 = 0.25.
        p.setValueNotifyingHost (p.convertTo0to1 (denormalised));
    }

    const juce::String getName() const override { return "Test"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    // Declared last and built in the constructor's initialiser list from *this and createLayout.
    juce::AudioProcessorValueTreeState parameters;
};

// What the host would see: gesture begins and ends, and value changes, per parameter index; and, in
// order, all of them in the log ("begin0 set0 end0 "), where changes of one parameter in a row show
// as one "set".
struct HostRecorder : juce::AudioProcessorListener
{
    // Registers on construction and unregisters on destruction, so the processor must outlive the
    // recorder.
    explicit HostRecorder (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostRecorder() override { processor.removeListener (this); }

    // Every change is counted in changes, but only the first of a run for one index is logged:
    // set0 set0 logs "set0 ", while set0 set2 set0 logs all three.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override
    {
        ++changes[index];
        const auto entry = "set" + juce::String (index) + " ";
        if (! log.endsWith (entry))
            log += entry;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    // Begins and ends are always logged, so an unclosed gesture shows as a begin with no matching
    // end.
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        ++begins[index];
        log += "begin" + juce::String (index) + " ";
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        ++ends[index];
        log += "end" + juce::String (index) + " ";
    }

    juce::AudioProcessor& processor;
    // Keyed by parameter index; an entry exists only once an event for that index happened, which
    // the tests' empty() and size() checks rely on.
    std::map<int, int> begins, ends, changes;
    juce::String log;
};
} // namespace qvn::web::test
