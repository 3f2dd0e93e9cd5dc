// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of listening below the reference level on the audio thread: the attenuation (on the
// output gain's stage), the calibration signals, and the program follower on the input's meter;
// then the whole block with all of them against the block without.
#include "BenchSupport.h"

#include "dsp/CalibrationSignal.h"
#include "dsp/GainStage.h"
#include "dsp/LevelMeter.h"
#include "dsp/ProgramFollower.h"

namespace
{
using namespace qvn::bench;

// The output gain stage with the attenuation on it: held (every sample scaled), and moved every
// block (the ramp restarts).
void BM_Listening_Attenuation (benchmark::State& state)
{
    const auto moving = state.range (0) != 0;
    constexpr int blockSize = 512;
    qvn::GainStage stage;
    stage.prepare (kRate, blockSize, -20.0f);
    int blocks = 0;

    runOverNoise (state, kChannels, blockSize, [&] (float* const* samples, int numSamples)
    {
        stage.apply (moving && ++blocks % 2 == 0 ? -40.0f : -20.0f, samples, kChannels, numSamples);
    });
}
BENCHMARK (BM_Listening_Attenuation)->ArgName ("moving")->Arg (0)->Arg (1);

// Each signal replacing a stereo output, at full level; and a fade that never ends (switched on and
// off in turn every block).
void BM_CalibrationSignal (benchmark::State& state)
{
    const auto kind = (int) state.range (0);
    const auto fading = state.range (1) != 0;
    constexpr int blockSize = 512;
    qvn::CalibrationSignal signal;
    signal.prepare (kRate);
    int blocks = 0;

    runOverNoise (state, kChannels, blockSize, [&] (float* const* samples, int numSamples)
    {
        signal.process (fading && ++blocks % 8 >= 4 ? qvn::CalibrationSignal::off : kind, samples, kChannels, numSamples);
    });
}
BENCHMARK (BM_CalibrationSignal)->ArgNames ({ "signal", "fading" })
    ->Args ({ qvn::CalibrationSignal::pinkNoise, 0 })->Args ({ qvn::CalibrationSignal::bandPinkNoise, 0 })
    ->Args ({ qvn::CalibrationSignal::sine, 0 })->Args ({ qvn::CalibrationSignal::pinkNoise, 1 });

// The input's meter measuring for the follower (as while following with the editor closed); with
// `listening` 0 it measures for a reader only, as BM_LevelMeter does.
void BM_ProgramFollower (benchmark::State& state)
{
    const auto listening = state.range (0) != 0;
    constexpr int blockSize = 512;
    qvn::LevelMeter meter;
    qvn::ProgramFollower follower;
    meter.prepare (kRate, juce::AudioChannelSet::canonicalChannelSet (kChannels));
    follower.prepare (meter.layoutWeight());
    meter.setActive (! listening);

    runOverNoise (state, kChannels, blockSize, [&] (float* const* samples, int numSamples)
    {
        meter.process (juce::AudioBuffer<float> (samples, kChannels, numSamples), listening ? &follower : nullptr);
    });
    benchmark::DoNotOptimize (follower.programDb());
}
BENCHMARK (BM_ProgramFollower)->ArgName ("listening")->Arg (0)->Arg (1);

// A whole stereo block in minimum phase with the editor closed: as by default, and with the
// monitors 20 dB down and the compensation following the program.
void BM_ProcessBlock_Listening (benchmark::State& state)
{
    const auto listening = state.range (0) != 0;
    constexpr int blockSize = 512;
    qvn::QVNProcessor processor;
    qvn::QVNProcessorProbe (processor).designer().stop();
    qvn::test::setParameter (processor, "listen", listening ? 1.0f : 0.0f);
    qvn::test::setParameter (processor, "listen_atten", -20.0f);
    qvn::test::setParameter (processor, "follow", listening ? 1.0f : 0.0f);
    qvn::test::setParameter (processor, "phon", listening ? 0.0f : 20.0f);
    qvn::test::prepare (processor, kRate, blockSize, kChannels);
    juce::MidiBuffer midi;

    runOverNoise (state, kChannels, blockSize, [&] (float* const* samples, int numSamples)
    {
        juce::AudioBuffer<float> block (samples, kChannels, numSamples);
        processor.processBlock (block, midi);
    });
}
BENCHMARK (BM_ProcessBlock_Listening)->ArgName ("listening")->Arg (0)->Arg (1);
} // namespace
