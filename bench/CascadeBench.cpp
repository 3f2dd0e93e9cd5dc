// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The minimum-phase cascade on its own, per instruction set, channel count and block size, and the
// plain-code cascades it is held against. Part of qvn_bench.

#include "BenchSupport.h"

#include "dsp/SectionCascade.h"
#include "support/TestSignals.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace
{
using namespace qvn;
using namespace qvn::bench;

// The product's cascade, for the split between filtering and the rest of processBlock. The
// instruction set is an index into the sets this machine runs, best first.
void BM_SectionCascade (benchmark::State& state)
{
    const auto channels = (int) state.range (0);
    const auto blockSize = (int) state.range (1);
    const auto sets = SectionCascade::availableInstructionSets();
    SectionCascade cascade (sets[(size_t) state.range (2)]);
    const FilterCoefficientSet coefficients (kPhon, kPhon, kRate);
    cascade.prepare (channels);
    cascade.setCoefficients (coefficients.coefficients);
    state.SetLabel (SectionCascade::nameOf (cascade.instructionSet()));

    runOverNoise (state, channels, blockSize, [&] (float* const* samples, int numSamples)
                  { cascade.process (samples, channels, numSamples); });
}
BENCHMARK (BM_SectionCascade)->ArgNames ({ "channels", "block", "set" })->Apply ([] (benchmark::internal::Benchmark* b)
{
    const auto sets = (int) SectionCascade::availableInstructionSets().size();

    for (int set = 0; set < sets; ++set)
        for (const int channels : { 1, 2, 16 })
            for (const int block : { 64, 512 })
                b->Args ({ channels, block, set });
});

//==============================================================================
// Lower bound for the minimum-phase path: the same fourteen sections in plain code.

template <typename T>
struct PlainSection
{
    T b0, b1, b2, a1, a2;
};

template <typename T>
std::array<PlainSection<T>, kNumBands> plainSections (const FilterCoefficientSet& set)
{
    std::array<PlainSection<T>, kNumBands> sections {};

    for (size_t k = 0; k < sections.size(); ++k)
    {
        const auto& c = set.coefficients[k];
        sections[k] = { (T) c.b0, (T) c.b1, (T) c.b2, (T) c.a1, (T) c.a2 };
    }

    return sections;
}

// One channel, sample after sample through all sections; state in T, coefficients and state kept
// in separate arrays, copied to locals for the block so the compiler may keep what fits in registers.
template <typename T>
void plainCascadeMono (const std::array<PlainSection<T>, kNumBands>& coefficients,
                       std::array<T, 2 * kNumBands>& memory, float* samples, int numSamples) noexcept
{
    const auto c = coefficients;
    auto s = memory;

    for (int i = 0; i < numSamples; ++i)
    {
        T x = (T) samples[i];

        for (size_t k = 0; k < (size_t) kNumBands; ++k)
        {
            const T y = c[k].b0 * x + s[2 * k];
            s[2 * k] = c[k].b1 * x - c[k].a1 * y + s[2 * k + 1];
            s[2 * k + 1] = c[k].b2 * x - c[k].a2 * y;
            x = y;
        }

        samples[i] = (float) x;
    }

    memory = s;
}

// Both channels in one pass: two independent recurrences side by side, so the processor can
// overlap them (and the compiler may pair them in one vector register). Same arithmetic per channel.
template <typename T>
void plainCascadeStereo (const std::array<PlainSection<T>, kNumBands>& coefficients,
                         std::array<T, 4 * kNumBands>& memory, float* left, float* right, int numSamples) noexcept
{
    const auto c = coefficients;
    auto s = memory;

    for (int i = 0; i < numSamples; ++i)
    {
        T x0 = (T) left[i], x1 = (T) right[i];

        for (size_t k = 0; k < (size_t) kNumBands; ++k)
        {
            auto* m = &s[4 * k];
            const T y0 = c[k].b0 * x0 + m[0];
            const T y1 = c[k].b0 * x1 + m[1];
            m[0] = c[k].b1 * x0 - c[k].a1 * y0 + m[2];
            m[1] = c[k].b1 * x1 - c[k].a1 * y1 + m[3];
            m[2] = c[k].b2 * x0 - c[k].a2 * y0;
            m[3] = c[k].b2 * x1 - c[k].a2 * y1;
            x0 = y0;
            x1 = y1;
        }

        left[i] = (float) x0;
        right[i] = (float) x1;
    }

    memory = s;
}

template <typename T, bool stereoPass>
void BM_PlainCascade (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const FilterCoefficientSet set (kPhon, kPhon, kRate);
    const auto coefficients = plainSections<T> (set);
    std::array<std::array<T, 2 * kNumBands>, kChannels> monoMemory {};
    std::array<T, 4 * kNumBands> stereoMemory {};

    const auto plain = [&] (float* const* samples, int numSamples)
    {
        if constexpr (stereoPass)
            plainCascadeStereo (coefficients, stereoMemory, samples[0], samples[1], numSamples);
        else
            for (int c = 0; c < kChannels; ++c)
                plainCascadeMono (coefficients, monoMemory[(size_t) c], samples[c], numSamples);
    };

    runOverNoise (state, kChannels, blockSize, plain);

    // Same arithmetic: the double variants differ from the product's cascade only by the rounding of
    // the multiply-adds it fuses where the processor can.
    SectionCascade product;
    product.prepare (kChannels);
    product.setCoefficients (set.coefficients);
    monoMemory = {};
    stereoMemory = {};
    auto block = qvn::test::noise (kChannels, 8 * blockSize, 7, 0.25f);
    auto expected = block;
    product.process (expected.getArrayOfWritePointers(), kChannels, expected.getNumSamples());
    plain (block.getArrayOfWritePointers(), block.getNumSamples());
    float difference = 0.0f;

    for (int c = 0; c < kChannels; ++c)
        for (int i = 0; i < block.getNumSamples(); ++i)
            difference = std::max (difference, std::abs (block.getSample (c, i) - expected.getSample (c, i)));

    state.counters["max_abs_diff"] = difference;
}
BENCHMARK_TEMPLATE (BM_PlainCascade, float, false)->Name ("BM_PlainCascade/float/per_channel");
BENCHMARK_TEMPLATE (BM_PlainCascade, double, false)->Name ("BM_PlainCascade/double/per_channel");
BENCHMARK_TEMPLATE (BM_PlainCascade, float, true)->Name ("BM_PlainCascade/float/stereo_pass");
BENCHMARK_TEMPLATE (BM_PlainCascade, double, true)->Name ("BM_PlainCascade/double/stereo_pass");
} // namespace
