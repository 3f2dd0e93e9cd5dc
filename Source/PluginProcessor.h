// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FilterDesign.h"
#include "ISO226.h"
#include "dsp/BypassCrossfade.h"
#include "dsp/DryDelayLine.h"
#include "dsp/GainStage.h"
#include "dsp/LevelMeter.h"
#include "dsp/LinearPhaseDesigner.h"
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
                     public juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr int kMaxChannels = 16;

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

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    // The (low, high) compensation pair in phon that the designer realises.
    std::pair<float, float> effectiveCompensation() const noexcept;

    // Latency in samples of the linear-phase mode at the current sample rate, and of either mode.
    int linearPhaseLatency() const noexcept;
    int latencyForMode (int mode) const noexcept;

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

    // The signal as it enters and as it leaves, measured on the audio thread for the editor's meters.
    qvn::LevelMeter inputMeter, outputMeter;

private:
    friend class QVNProcessorProbe;   // white-box access for the test suite and the benchmarks

    class LatencyReporter : public juce::AsyncUpdater
    {
    public:
        void handleAsyncUpdate() override;
        QVNProcessor* owner = nullptr;
    };

    // "QVN Background": runs designer passes until the processor goes. Only the message thread wakes
    // it: waking a sleeping thread is a system call, which no thread that may be running audio can
    // make. It polls as well, every millisecond while parameters are moving and every few
    // milliseconds otherwise.
    class DesignerThread : public juce::Thread
    {
    public:
        explicit DesignerThread (QVNProcessor& p) : juce::Thread ("QVN Background"), owner (p) {}
        void run() override;

    private:
        QVNProcessor& owner;
    };

    std::pair<float, float> unclampedCompensation() const noexcept;
    void process (juce::AudioBuffer<float>&, bool bypassedByHost);
    // Processes the buffer from its start, no further than the end of a mode fade-out (where the
    // mode switches); returns the number of samples processed.
    int processSubBlock (juce::AudioBuffer<float>&, bool bypassedByHost);
    // Brings in the set this block runs: the designer's newest in real time, offline one designed
    // here for the parameters as they stand.
    void updateCoefficients();
    // Offline: a new set if the parameters or the mode need one, else null.
    FilterCoefficientSet* designForThisBlock();
    void installSet (FilterCoefficientSet*) noexcept;
    void switchMode();
    void clearFilterMemory();
    void retireSet (FilterCoefficientSet*) noexcept;
    void retireUnlessInUse (FilterCoefficientSet*) noexcept;
    void deleteHeldSets() noexcept;
    void settleLinearPhaseHandOver() noexcept;
    bool linearPhaseReady() const noexcept;
    FilterCoefficientSet* designSet (float low, float high, double sampleRate, bool withLinearPhaseFilter);
    void freeRetired() noexcept;
    // One pass of the designer; returns the milliseconds until the next.
    int designerPass();
    void startDesigner();
    // Tells the host the latency a preparation sets up, at once unless the reporter is telling it one.
    void reportLatencyOnPreparation (int latency);

    SectionCascade cascade;

    // The parameters' own values (qvn::PlainParameterValue): current as soon as a host sets them,
    // before the value-tree state hears of it.
    const std::atomic<float>* phonValue = nullptr;
    const std::atomic<float>* compLoValue = nullptr;
    const std::atomic<float>* compHiValue = nullptr;
    const std::atomic<float>* compLinkValue = nullptr;
    const std::atomic<float>* modeValue = nullptr;
    const std::atomic<float>* bypassValue = nullptr;
    const std::atomic<float>* outputGainValue = nullptr;
    const std::atomic<float>* inputTrimValue = nullptr;
    const std::atomic<float>* autoMakeupValue = nullptr;

    // Set by every listened parameter change, on whatever thread: keeps the designer polling at its
    // short period while parameters move.
    std::atomic<bool> designRequested { false };
    juce::uint32 lastRequestMs = 0;   // designer thread only
    // What the designer knows of the audio thread: whether blocks arrive.
    std::atomic<juce::uint32> blocksProcessed { 0 };
    juce::uint32 blocksAtLastPass = 0;   // designer thread only
    std::atomic<float> lastLowPhon { 0.0f };
    std::atomic<float> lastHighPhon { 0.0f };
    // Whether the designer's last design carried a linear-phase filter (designed only while linear
    // phase is requested); guarded by designMutex.
    bool lastDesignLinear = false;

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
    // The set whose linear-phase filter the engine runs (it may be older than activeSet, which may
    // carry none), and the one whose filter is fading out during a hand-over. Neither is retired
    // while the engine uses it. Audio thread and preparation only.
    FilterCoefficientSet* linearPhaseSet = nullptr;
    FilterCoefficientSet* fadingSet = nullptr;
    LinearPhaseDesigner linearPhaseDesigner;   // under designMutex

    GainStage inputTrim;
    GainStage outputGain;
    BypassCrossfade bypass;
    juce::AudioBuffer<float> dryBuffer;
    DryDelayLine dryDelay;
    LinearPhaseEngine linearPhase;
    ModeFade modeFade;
    int maxBlockSize = 0;

    // The mode the "mode" parameter asks for, read where it is needed: a block runs with the value
    // the host set before it (an offline render must not depend on when listeners hear of it).
    int requestedMode() const noexcept;
    int activeMode = 0;
    // Written by the "mode" listener and the mode switch; the designer thread hands it to the
    // latency reporter, so that neither of them posts a message (the audio thread may be either).
    std::atomic<int> pendingLatency { -1 };
    LatencyReporter latencyReporter;
    // Held by whichever of the reporter (message thread) and a preparation (any thread) is telling
    // the host a latency. Neither waits for the other, because the host's answer may come back
    // through the other one: each only tries the lock and otherwise leaves its value to the reporter.
    // Recursive, because that answer may also come back on the same thread.
    std::recursive_mutex latencyMutex;

    // Started by the first preparation or editor, never in the constructor: the thread then cannot
    // call into an object that is still being built (a subclass's constructor runs after ours), and
    // an instance a host only scans never starts it. Declared last, so it stops before any member
    // it reads is destroyed.
    std::atomic<bool> designerStarted { false };
    DesignerThread designer { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QVNProcessor)
};
