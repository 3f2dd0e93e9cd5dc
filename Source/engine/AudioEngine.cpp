// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "AudioEngine.h"

#include "dsp/LinearPhaseKernel.h"
#include "dsp/MaxChannels.h"
#include "dsp/SampleGuard.h"

#include <algorithm>

namespace qvn
{
namespace
{
int latencyOf (ProcessingMode mode, double sampleRate) noexcept
{
    return mode == ProcessingMode::linearPhase ? LinearPhaseEngine::latencyFor (sampleRate) : 0;
}
} // namespace

AudioEngine::AudioEngine (Designs& d) : designs (d)
{
}

AudioEngine::~AudioEngine()
{
    deleteHeldSets();
    delete stage;
}

int AudioEngine::numChannelsFor (const Setup& setup) noexcept
{
    return std::clamp (setup.inputLayout.size(), 1, kMaxChannels);
}

void AudioEngine::prepare (const Setup& setup, std::unique_ptr<FilterCoefficientSet> first)
{
    const auto fs = setup.sampleRate;
    const auto maxSamples = std::max (1, setup.maximumBlockSize);
    const auto numChannels = numChannelsFor (setup);
    const auto numOutputs = std::max (1, setup.outputLayout.size());
    maxBlockSize = maxSamples;
    rate = fs;
    stageChannels = numChannels;
    resetRequested = true;

    sections.prepare (numChannels);
    sections.setCoefficients (first->coefficients);
    bypass.prepare (fs, maxSamples);

    if (dryBuffer.getNumChannels() != numOutputs || dryBuffer.getNumSamples() != maxSamples)
        dryBuffer.setSize (numOutputs, maxSamples);

    outputGain.prepare (fs, maxSamples, setup.outputGainDb);
    inputTrim.prepare (fs, maxSamples, setup.inputTrimDb);

    // Audio is stopped: the sets the audio side held are freed at once.
    deleteHeldSets();
    active = first.release();

    // The linear-phase stage is kept (sized anew) while linear phase runs or the first set has a
    // filter for it; otherwise it goes now.
    if (mode == ProcessingMode::linearPhase || active->linearPhaseKernel != nullptr)
    {
        if (stage == nullptr)
            stage = new LinearPhaseStage (numChannels, fs);
        else
            stage->prepare (numChannels, fs);

        stage->dryDelay.setDelay (latencyOf (mode, fs));
    }
    else
    {
        delete std::exchange (stage, nullptr);
    }

    if (active->linearPhaseKernel != nullptr)
    {
        linearPhaseRunning = active;
        stage->convolution.setKernel (active->linearPhaseKernel.get());
    }

    modeFade.prepare (fs, maxSamples);
    meters.input.prepare (fs, setup.inputLayout);
    meters.output.prepare (fs, setup.outputLayout);
    safety.prepare (fs, setup.safety, setup.ceilingDb);
    meters.program.prepare (meters.input.layoutWeight());
    following = false;
    calibration.prepare (fs);
}

bool AudioEngine::process (juce::AudioBuffer<float>& buffer, const BlockControls& controls)
{
    const juce::ScopedNoDenormals noDenormals;

    // Nothing is sized before the first preparation; wrappers never render then, but stay safe.
    if (maxBlockSize == 0)
        return false;

    const auto total = buffer.getNumSamples();
    const auto glide = kListeningPhonPerSecond * (float) (total / rate);
    const auto now = listening.load (std::memory_order_relaxed);
    listening.store (now + std::clamp (controls.listeningPhon - now, -glide, glide), std::memory_order_relaxed);

    // Following again, the follower starts from what it hears from now on.
    if (controls.followProgram && ! following)
        meters.program.restart();
    following = controls.followProgram;
    meters.input.process (buffer, following ? &meters.program : nullptr);

    // Some wrappers and validators pass blocks longer than announced; every scratch buffer is
    // sized for the announced maximum, so such a block is processed as consecutive pieces. A mode
    // switch also ends a piece. A block without samples still takes a new set and runs the mode
    // and bypass machines.
    int start = 0;
    bool switched = false;

    do
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(),
                                        start, std::min (maxBlockSize, total - start));
        start += processPiece (piece, controls, switched);
    }
    while (start < total);

    calibration.process (controls.calibration, buffer.getArrayOfWritePointers(), buffer.getNumChannels(), total);
    meters.output.process (buffer);
    return switched;
}

void AudioEngine::clearFilterMemory() noexcept
{
    sections.reset();

    if (stage != nullptr)
        stage->convolution.reset();
}

void AudioEngine::clearAllMemory() noexcept
{
    clearFilterMemory();

    if (stage != nullptr)
        stage->dryDelay.reset();
}

void AudioEngine::deleteHeldSets() noexcept
{
    auto* running = std::exchange (active, nullptr);

    for (auto* set : { std::exchange (fading, nullptr), std::exchange (linearPhaseRunning, nullptr) })
        if (set != running)
            delete set;

    delete running;
}

void AudioEngine::retireUnlessInUse (FilterCoefficientSet* set) noexcept
{
    if (set != nullptr && set != active && set != linearPhaseRunning && set != fading)
        designs.retire (set);
}

void AudioEngine::updateSet (const BlockControls& controls)
{
    // While the linear-phase filters cross-fade, the next set waits in its slot (one engine block
    // at most), so that no more than two filters are ever in use.
    if (isHandingOver())
        return;

    auto* set = designs.takeSet();

    if (controls.offline != nullptr)
    {
        // Off real time the designer's sets are passed over; the block may wait for its own.
        if (set != nullptr)
            designs.retire (set);

        set = controls.offline->replacementFor (*active).release();

        // Nor does it wait for the designer's thread to bring the linear-phase stage.
        if (controls.mode == ProcessingMode::linearPhase && stage == nullptr)
            takeStage (new LinearPhaseStage (stageChannels, rate));
    }

    if (set != nullptr)
        install (set);
}

void AudioEngine::takeStage (LinearPhaseStage* arriving) noexcept
{
    stage = arriving;

    if (linearPhaseRunning != nullptr)
        stage->convolution.setKernel (linearPhaseRunning->linearPhaseKernel.get());
}

void AudioEngine::adoptStage (FilterCoefficientSet& set) noexcept
{
    if (set.linearPhaseStage == nullptr)
        return;

    auto* arriving = set.linearPhaseStage.release();

    if (stage == nullptr && arriving->fits (stageChannels, rate))
        takeStage (arriving);
    else
        designs.retire (arriving);
}

// Minimum phase runs and is asked for. In real time the set must also have no linear-phase filter:
// the designer sends a new stage with the next set that has one. Off real time a block makes its
// own when it needs one.
void AudioEngine::releaseStageUnlessNeeded (const BlockControls& controls) noexcept
{
    if (stage == nullptr || mode != ProcessingMode::minimumPhase || controls.mode != ProcessingMode::minimumPhase
        || modeFade.isFadingOut() || modeFade.isFadingIn()
        || (controls.offline == nullptr && active->linearPhaseKernel != nullptr))
        return;

    designs.retire (std::exchange (stage, nullptr));

    if (linearPhaseRunning != active)
        retireUnlessInUse (std::exchange (linearPhaseRunning, nullptr));
}

void AudioEngine::install (FilterCoefficientSet* set) noexcept
{
    auto* old = std::exchange (active, set);

    adoptStage (*set);
    sections.setCoefficients (set->coefficients);

    if (set->linearPhaseKernel != nullptr)
    {
        auto* previous = std::exchange (linearPhaseRunning, set);

        // Linear phase never runs without a stage.
        if (mode == ProcessingMode::linearPhase)
        {
            fading = previous;
            stage->convolution.handOver (set->linearPhaseKernel.get());
        }
        else if (stage != nullptr)
        {
            stage->convolution.setKernel (set->linearPhaseKernel.get());
        }

        if (previous != old)
            retireUnlessInUse (previous);
    }

    retireUnlessInUse (old);
}

// Once the convolution's cross-fade is over, the filter that faded out is no longer in use.
void AudioEngine::settleHandOver() noexcept
{
    if (fading != nullptr && ! isHandingOver())
        retireUnlessInUse (std::exchange (fading, nullptr));
}

// Linear phase may start only with a filter designed for the set the audio runs, and its stage.
bool AudioEngine::linearPhaseReady() const noexcept
{
    return stage != nullptr && active != nullptr && linearPhaseRunning == active;
}

void AudioEngine::switchMode (ProcessingMode requested) noexcept
{
    mode = requested == ProcessingMode::linearPhase && ! linearPhaseReady() ? ProcessingMode::minimumPhase : requested;

    // A fade between filters that was still due is dropped with the cleared memory.
    if (stage != nullptr && linearPhaseRunning != nullptr)
        stage->convolution.setKernel (linearPhaseRunning->linearPhaseKernel.get());

    settleHandOver();
    clearAllMemory();

    if (stage != nullptr)
        stage->dryDelay.setDelay (latencyOf (mode, rate));
}

int AudioEngine::processPiece (juce::AudioBuffer<float>& buffer, const BlockControls& controls, bool& switched)
{
    const auto numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    if (resetRequested.exchange (false))
        clearAllMemory();

    updateSet (controls);
    releaseStageUnlessNeeded (controls);

    if (controls.mode != mode && (controls.mode != ProcessingMode::linearPhase || linearPhaseReady()))
        modeFade.start();

    // The new mode takes over exactly where the fade-out ends.
    const auto numSamples = std::min (buffer.getNumSamples(), modeFade.samplesBeforeSwitch());

    zeroNonFinite (channels, numChannels, numSamples);
    inputTrim.apply (controls.inputTrimDb, channels, numChannels, numSamples);

    bypass.update (controls.bypassed);

    const auto dryChannels = std::min (numChannels, dryBuffer.getNumChannels());

    // The dry signal is mixed in only while the bypass fades or holds; in linear phase its delay
    // line must hear every block.
    if (mode == ProcessingMode::linearPhase || bypass.state() != BypassCrossfade::active)
    {
        for (int c = 0; c < dryChannels; ++c)
        {
            dryBuffer.copyFrom (c, 0, buffer, c, 0, numSamples);

            if (mode == ProcessingMode::linearPhase)
                stage->dryDelay.process (c, dryBuffer.getWritePointer (c), numSamples);
        }
    }

    if (modeFade.isFadingIn())
    {
        modeFade.advance (numSamples);
        modeFade.apply (channels, numChannels, numSamples);
    }

    if (mode == ProcessingMode::minimumPhase)
        sections.process (channels, numChannels, numSamples);
    else
    {
        stage->convolution.process (channels, numChannels, numSamples);
        settleHandOver();
    }

    if (modeFade.isFadingOut())
    {
        const auto ended = modeFade.advance (numSamples);
        modeFade.apply (channels, numChannels, numSamples);

        if (ended)
        {
            switchMode (controls.mode);
            switched = true;
        }
    }

    bypass.mix (channels, dryBuffer.getArrayOfReadPointers(), dryChannels, numSamples);
    // The attenuation rides on the output gain's ramp: one smooth gain, however fast either moves.
    outputGain.apply (controls.outputGainDb + controls.attenuationDb, channels, numChannels, numSamples);

    if (zeroNonFinite (channels, numChannels, numSamples))
        clearFilterMemory();

    safety.process (channels, numChannels, numSamples, controls.safety, controls.ceilingDb, meters.safety);
    return numSamples;
}
} // namespace qvn
