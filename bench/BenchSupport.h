// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"
#include "support/TestSignals.h"

#include <benchmark/benchmark.h>

#include <cmath>

// What the processor's benchmarks see of its inside. bench/compare-base.sh builds QvnBench.cpp and
// this file against the product code of an earlier commit too, which may keep these things
// elsewhere; the second half reaches them there.
#if __has_include("engine/AudioEngine.h")
#include "design/LinearPhaseDesigner.h"
#include "support/ProcessorProbe.h"

namespace qvn::bench
{
// The set the audio thread runs.
inline const FilterCoefficientSet* runningSet (QVNProcessor& p) { return QVNProcessorProbe (p).engine().activeSet(); }
inline bool runsLinearPhase (QVNProcessor& p) { return QVNProcessorProbe (p).engine().activeMode() == ProcessingMode::linearPhase; }
inline bool bypassSettled (QVNProcessor& p) { return QVNProcessorProbe (p).engine().bypassState() == BypassCrossfade::bypassed; }
// The low level of the design the designer began last.
inline float designBegunLow (QVNProcessor& p) { return QVNProcessorProbe (p).designer().lastPair().low; }
// The newest published snapshot (its address only: it may be gone once this returns), and the gain
// of its first band (NaN while there is none).
inline const void* newestSnapshot (QVNProcessor& p) { return p.designs().lease().get(); }
inline float newestFirstBandGain (QVNProcessor& p)
{
    const auto lease = p.designs().lease();
    return lease.get() != nullptr ? lease->bands[0].gainDb : std::nanf ("");
}
} // namespace qvn::bench
#else
#include "dsp/LinearPhaseDesigner.h"
#include "support/ProcessorProbe.h"

namespace qvn
{
namespace test = ::qvntest;
}

namespace qvn::bench
{
inline const FilterCoefficientSet* runningSet (QVNProcessor& p) { return QVNProcessorProbe (p).activeSet(); }
inline bool runsLinearPhase (QVNProcessor& p) { return QVNProcessorProbe (p).activeMode() == 1; }
inline bool bypassSettled (QVNProcessor& p) { return QVNProcessorProbe (p).bypassState() == 2; }
inline float designBegunLow (QVNProcessor& p) { return QVNProcessorProbe (p).lastLowPhon(); }
inline const void* newestSnapshot (QVNProcessor& p) { return QVNProcessor::SnapshotLease (p).get(); }
inline float newestFirstBandGain (QVNProcessor& p)
{
    const QVNProcessor::SnapshotLease lease (p);
    return lease.get() != nullptr ? lease.get()->bands[0].gainDb : std::nanf ("");
}
} // namespace qvn::bench
#endif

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
