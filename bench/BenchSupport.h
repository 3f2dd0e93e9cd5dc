// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"
#include "support/TestSignals.h"

#include <benchmark/benchmark.h>

namespace qvn::bench
{
constexpr double kRate = 48000.0;
constexpr float kPhon = 20.0f;
constexpr int kChannels = 2;
constexpr int kNumBands = ISO226::kNumBands;

// Time per processed sample of one channel, printed by the library with an SI prefix ("21.3n").
inline benchmark::Counter perSampleChannel (double samplesTimesChannels)
{
    return benchmark::Counter (samplesTimesChannels,
                               benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Times process (float* const* channels, int numSamples) on successive blocks of one second of
// noise, so that the input is never the same block twice, and reports the time per sample of one
// channel.
template <typename Process>
void runOverNoise (benchmark::State& state, int numChannels, int blockSize, Process&& process)
{
    const auto source = qvn::test::noise (numChannels, (int) kRate, 7, 0.25f);
    juce::AudioBuffer<float> block (numChannels, blockSize);
    int position = 0;
    const juce::ScopedNoDenormals noDenormals;

    for (auto _ : state)
    {
        for (int c = 0; c < numChannels; ++c)
            block.copyFrom (c, 0, source, c, position, blockSize);

        process (block.getArrayOfWritePointers(), blockSize);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * numChannels);
}
} // namespace qvn::bench
