// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Compensation.h"
#include "LatencyReporter.h"
#include "Parameters.h"
#include "design/Designer.h"
#include "engine/AudioEngine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

namespace qvn
{
// The processor the host talks to: the parameters and their state, the bus layouts, the latency and
// the fixed answers. The sound is the audio engine's; the designs are the designer's, handed over
// by the exchange.
class QVNProcessor : public juce::AudioProcessor,
                     public juce::AudioProcessorValueTreeState::Listener
{
public:
    QVNProcessor();
    ~QVNProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    // What a wrapper calls while the host has switched the plug-in off (LV2's lv2:enabled port):
    // the same processing, faded into the latency-aligned dry signal.
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // May run on any thread, an audio thread among them.
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    // The (low, high) compensation pair the parameters (and, while following, the program) ask for.
    CompensationPair effectiveCompensation() const noexcept;
    // Where the monitors play against the reference level, and the program against the calibration.
    ListeningSettings listening() const noexcept;

    // Latency in samples of the linear-phase mode at the current sample rate, and of either mode.
    int linearPhaseLatency() const noexcept;
    int latencyForMode (ProcessingMode) const noexcept;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // What an editor reads: the designs (their snapshots) and the meters.
    Designs& designs() noexcept { return exchange; }
    Meters& meters() noexcept { return engine.meters; }

    juce::AudioProcessorValueTreeState parameters;

private:
    friend class QVNProcessorProbe;   // the designer and the engine, for tests and benchmarks

    class Offline final : public OfflineDesigns
    {
    public:
        explicit Offline (Designer& d) : designer (d) {}
        std::unique_ptr<FilterCoefficientSet> replacementFor (const FilterCoefficientSet& running) override;

    private:
        Designer& designer;
    };

    float valueOf (param::Index) const noexcept;
    const juce::RangedAudioParameter* calibrationParameter() const;
    float attenuationDb() const noexcept;
    bool isOn (param::Index) const noexcept;
    ProcessingMode requestedMode() const noexcept;
    DesignRequest designRequest() const noexcept;
    void process (juce::AudioBuffer<float>&, bool bypassedByHost);

    // The parameters' own values (qvn::PlainParameterValue): current as soon as a host sets them,
    // before the value-tree state hears of it. In the order of kParameters.
    std::array<const std::atomic<float>*, kParameters.size()> plainValues {};

    std::atomic<double> currentSampleRate { 48000.0 };
    std::atomic<int> preparedChannels { 2 };   // the channels the engine processes
    LatencyReporter latency { *this };

    Designs exchange;
    AudioEngine engine { exchange };
    Offline offline { designer };
    // Declared last, so that its passes stop before anything they read goes. Started by the first
    // preparation or editor: an instance a host only scans never has passes run.
    Designer designer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QVNProcessor)
};
} // namespace qvn
