// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "design/Designs.h"
#include "design/LinearPhaseStage.h"
#include "dsp/BypassCrossfade.h"
#include "dsp/CalibrationSignal.h"
#include "dsp/GainStage.h"
#include "dsp/Meters.h"
#include "dsp/ModeFade.h"
#include "dsp/SafetyClipper.h"
#include "dsp/SectionCascade.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>

namespace qvn
{
enum class ProcessingMode
{
    minimumPhase,
    linearPhase
};

// Off real time (a bounce, a free-wheeling host, qvn-render) each piece of a block runs a set made
// for it on the spot, so that the output does not depend on when the designer's thread got to run.
class OfflineDesigns
{
public:
    // The set to run instead of `running`, or null while `running` serves the parameters.
    virtual std::unique_ptr<FilterCoefficientSet> replacementFor (const FilterCoefficientSet& running) = 0;

protected:
    ~OfflineDesigns() = default;
};

// What a block needs besides its samples: the controls as they stand at its start.
struct BlockControls
{
    float inputTrimDb = 0.0f;
    float outputGainDb = 0.0f;
    float attenuationDb = 0.0f;             // the monitors turned down, after the output gain
    bool followProgram = false;             // measure the program's loudness for the compensation
    float listeningPhon = 0.0f;             // the compensation listening below the reference asks for
    int calibration = CalibrationSignal::off;   // the signal that replaces the output
    bool bypassed = false;                  // by the parameter or by the host
    ProcessingMode mode = ProcessingMode::minimumPhase;   // the mode asked for
    bool safety = false;                    // the output ceiling
    float ceilingDb = 0.0f;
    OfflineDesigns* offline = nullptr;      // off real time only
};

// The realtime chain, from the samples a host hands over to those it gets back: guards against
// samples that are not finite, input trim, the minimum-phase cascade or the linear-phase convolution
// with a fade across a switch between them, a click-free bypass against a latency-aligned dry signal,
// output gain and the listening attenuation, the safety stage's ceiling (after every gain, so that it holds
// whatever else is on), the calibration signal in place of all that while it is on, and the meters
// on either side (the input's also follows the program's loudness). It runs the sets the designer
// publishes (through the exchange) and knows nothing of parameters: each block gets its controls by
// value.
//
// The linear-phase convolution and the dry delay (a LinearPhaseStage, most of the memory) exist only
// while linear phase runs or is faded to or from: they arrive with a set and are retired once a
// set without a linear-phase filter runs in minimum phase.
//
// process() and the observers belong to the audio thread; prepare() and the destructor run with the
// audio stopped.
class AudioEngine
{
public:
    explicit AudioEngine (Designs&);
    // Frees the sets and the linear-phase stage it holds.
    ~AudioEngine();

    struct Setup
    {
        double sampleRate = 48000.0;
        int maximumBlockSize = 512;
        juce::AudioChannelSet inputLayout = juce::AudioChannelSet::stereo();
        juce::AudioChannelSet outputLayout = juce::AudioChannelSet::stereo();
        // Where the gains and the safety stage start, without a ramp.
        float inputTrimDb = 0.0f;
        float outputGainDb = 0.0f;
        bool safety = false;
        float ceilingDb = 0.0f;
    };

    // Sizes everything for the setup, clears all memory and runs `first` (designed for this rate)
    // from the next block on. The mode stays as it was. Allocates; call with the audio stopped.
    void prepare (const Setup&, std::unique_ptr<FilterCoefficientSet> first);

    // The channels the engine processes for a setup.
    static int numChannelsFor (const Setup&) noexcept;

    // Processes a block in place. Returns whether the mode switched in it (its latency changed).
    // In real time it neither allocates, locks nor calls the system; off real time it may design.
    bool process (juce::AudioBuffer<float>&, const BlockControls&);

    // The signal as it enters and as it leaves, for a reader on another thread.
    Meters meters;

    // Any thread: how loud the program plays against the calibration signal, in LU (0 until heard).
    float programDb() const noexcept { return meters.program.programDb(); }

    // Any thread: the compensation for listening below the reference, as it glides towards what the
    // controls ask (kListeningPhonPerSecond at most), so that designs come in small steps however
    // fast the attenuation moves. Moved at the start of each block: offline, at the same points of
    // the audio on every run.
    float listeningPhon() const noexcept { return listening.load (std::memory_order_relaxed); }
    // Where it starts, without a glide; with the audio stopped (before a preparation designs).
    void startListeningAt (float phon) noexcept { listening.store (phon, std::memory_order_relaxed); }
    static constexpr float kListeningPhonPerSecond = 100.0f;

    //==========================================================================
    // What the audio thread runs now, for tests and measurements between blocks.
    ProcessingMode activeMode() const noexcept { return mode; }
    const FilterCoefficientSet* activeSet() const noexcept { return active; }
    // The set whose linear-phase filter the convolution runs, and the one fading out.
    const FilterCoefficientSet* linearPhaseSet() const noexcept { return linearPhaseRunning; }
    const FilterCoefficientSet* fadingSet() const noexcept { return fading; }
    bool isHandingOver() const noexcept { return stage != nullptr && stage->convolution.isHandingOver(); }
    // The linear-phase mode's buffers; null while they are not needed.
    const LinearPhaseStage* linearPhaseStage() const noexcept { return stage; }
    BypassCrossfade::State bypassState() const noexcept { return bypass.state(); }
    const SectionCascade& cascade() const noexcept { return sections; }
    int numChannels() const noexcept { return sections.numChannels(); }

private:
    // Processes the buffer from its start, no further than the end of a mode fade-out (where the
    // mode switches); returns the samples processed.
    int processPiece (juce::AudioBuffer<float>&, const BlockControls&, bool& switched);
    // Brings in the set this piece runs.
    void updateSet (const BlockControls&);
    void install (FilterCoefficientSet*) noexcept;
    void switchMode (ProcessingMode requested) noexcept;
    void clearFilterMemory() noexcept;
    // The filters' memory and the dry delay's.
    void clearAllMemory() noexcept;
    void retireUnlessInUse (FilterCoefficientSet*) noexcept;
    void settleHandOver() noexcept;
    bool linearPhaseReady() const noexcept;
    void takeStage (LinearPhaseStage*) noexcept;
    // Takes the stage a set brings, if it has none that fits; gives back any other.
    void adoptStage (FilterCoefficientSet&) noexcept;
    // Gives the stage back, with the filter it ran, once minimum phase runs for good.
    void releaseStageUnlessNeeded (const BlockControls&) noexcept;
    // Frees the sets held (each once; they may be the same set). Audio stopped only.
    void deleteHeldSets() noexcept;

    Designs& designs;

    // Owned by the audio side from the exchange's takeSet() until retired: the set running; the
    // one whose linear-phase filter the convolution runs (it may be older than `active`, which may
    // carry none); and the one whose filter fades out during a hand-over. None is retired while in
    // use.
    FilterCoefficientSet* active = nullptr;
    FilterCoefficientSet* linearPhaseRunning = nullptr;
    FilterCoefficientSet* fading = nullptr;
    // Owned like the sets; freed directly only with the audio stopped.
    LinearPhaseStage* stage = nullptr;

    ProcessingMode mode = ProcessingMode::minimumPhase;
    // Set by a preparation, whatever thread it runs on: the next block starts from cleared memory.
    std::atomic<bool> resetRequested { false };
    int maxBlockSize = 0;
    double rate = 48000.0;
    int stageChannels = 0;   // the channels a linear-phase stage is made for

    SectionCascade sections;
    GainStage inputTrim, outputGain;
    SafetyClipper safety;
    BypassCrossfade bypass;
    juce::AudioBuffer<float> dryBuffer;
    ModeFade modeFade;
    bool following = false;
    std::atomic<float> listening { 0.0f };
    CalibrationSignal calibration;
};
} // namespace qvn
