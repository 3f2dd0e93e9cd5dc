// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FilterDesign.h"
#include "ISO226.h"
#include "dsp/BypassCrossfade.h"
#include "dsp/DryDelayLine.h"
#include "dsp/GainStage.h"
#include "dsp/LinearPhaseEngine.h"
#include "dsp/ModeFade.h"
#include "dsp/SectionCascade.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QVNProcessor : public juce::AudioProcessor,
                     public juce::TimeSliceClient,
                     public juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr int kMaxChannels = 16;
    static constexpr int kLinearPhaseLatency = LinearPhaseEngine::kLatency;
    static constexpr int kMaxDryDelay = 4112;

    QVNProcessor();
    ~QVNProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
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

    // The XML of a state block the processor would apply, or null for an unusable block.
    static std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, int sizeInBytes);
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;
    int useTimeSlice() override;

    // The (low, high) compensation pair in phon that the designer realises.
    std::pair<float, float> effectiveCompensation() const noexcept;
    // The low side of that pair before it is clamped to the table's range.
    float effectiveLowLevel() const noexcept;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // Holds the newest magnitude snapshot for a reader on a non-audio thread (the editor's timer)
    // and guarantees it stays alive until the lease ends. The snapshot is taken out of its slot for
    // the lease and put back afterwards; if a newer one was published meanwhile, the leased one is
    // retired and freed by the designer like any replaced snapshot.
    class SnapshotLease
    {
    public:
        explicit SnapshotLease (QVNProcessor&) noexcept;
        ~SnapshotLease();
        const MagnitudeSnapshot* get() const noexcept { return snapshot; }

        SnapshotLease (const SnapshotLease&) = delete;
        SnapshotLease& operator= (const SnapshotLease&) = delete;

    private:
        QVNProcessor& owner;
        MagnitudeSnapshot* snapshot;
    };

    juce::AudioProcessorValueTreeState parameters;

private:
    friend class QVNProcessorProbe;   // white-box access for the test suite and the benchmarks

    class LatencyReporter : public juce::AsyncUpdater
    {
    public:
        void handleAsyncUpdate() override;
        QVNProcessor* owner = nullptr;
    };

    std::pair<float, float> unclampedCompensation() const noexcept;
    void processSubBlock (juce::AudioBuffer<float>&);
    void takeNewCoefficientSet();
    void switchMode();
    void clearFilterMemory();
    void retireSet (FilterCoefficientSet*) noexcept;
    void freeRetired() noexcept;
    int nextPassDelay() const noexcept;
    void reportLatencyLater (int samples) noexcept;

    std::vector<SectionCascade> channelFilters;

    std::atomic<float>* phonValue = nullptr;
    std::atomic<float>* compLoValue = nullptr;
    std::atomic<float>* compHiValue = nullptr;
    std::atomic<float>* compLinkValue = nullptr;
    std::atomic<float>* modeValue = nullptr;
    std::atomic<float>* bypassValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* inputTrimValue = nullptr;
    std::atomic<float>* autoMakeupValue = nullptr;

    // Set by every listened parameter change: a change that lands while a pass runs would otherwise
    // wait for the next regular pass, because the thread reschedules the client after the call.
    std::atomic<bool> designRequested { false };
    std::atomic<float> lastLowPhon { 0.0f };
    std::atomic<float> lastHighPhon { 0.0f };

    juce::TimeSliceThread backgroundThread { "QVN Background" };

    // Keeps a designer pass and a preparation from interleaving, so that a pass that started before
    // a sample-rate change can never publish a set or snapshot for the old rate after it.
    std::mutex designMutex;

    std::atomic<bool> resetRequested { false };
    std::atomic<double> currentSampleRate { 48000.0 };

    std::atomic<FilterCoefficientSet*> pendingSet { nullptr };
    FilterCoefficientSet* activeSet = nullptr;
    // Head of a list linked through nextRetired: the audio thread may replace several sets between
    // two designer passes, and every one of them must reach the designer to be freed.
    std::atomic<FilterCoefficientSet*> retiredSet { nullptr };
    std::atomic<MagnitudeSnapshot*> latestSnapshot { nullptr };
    std::atomic<MagnitudeSnapshot*> retiredSnapshot { nullptr };

    GainStage inputTrim;
    GainStage outputGain;
    BypassCrossfade bypass;
    juce::AudioBuffer<float> dryBuffer;
    DryDelayLine dryDelay;
    LinearPhaseEngine linearPhase;
    ModeFade modeFade;
    int maxBlockSize = 0;

    std::atomic<int> requestedMode { 0 };
    int activeMode = 0;
    std::atomic<int> pendingLatency { -1 };
    LatencyReporter latencyReporter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QVNProcessor)
};
