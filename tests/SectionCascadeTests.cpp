// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
// The minimum-phase cascade on every instruction set this machine runs, against a plain
// double-precision cascade.
#include "support/TestSignals.h"

#include "dsp/SectionCascade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

using namespace qvn;
using namespace qvn::test;

namespace
{
// Transposed direct form II, one sample after the other, section after section.
class ReferenceCascade
{
public:
    void setCoefficients (const FilterCoefficientSet& set)
    {
        for (size_t k = 0; k < sections.size(); ++k)
        {
            const auto& c = set.coefficients[k];
            auto& s = sections[k];
            s.b0 = c.b0;
            s.b1 = c.b1;
            s.b2 = c.b2;
            s.a1 = c.a1;
            s.a2 = c.a2;
        }
    }

    double process (double x)
    {
        for (auto& s : sections)
        {
            const auto y = s.b0 * x + s.s1;
            s.s1 = s.b1 * x - s.a1 * y + s.s2;
            s.s2 = s.b2 * x - s.a2 * y;
            x = y;
        }
        return x;
    }

private:
    struct Section
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    };
    std::array<Section, ISO226::kNumBands> sections;
};

constexpr int kLength = 6000;
constexpr int kSwitchAt = 2000;   // where the second set takes over, at a block boundary

// Runs the channels through a cascade in blocks of the given sizes (repeated), the first set up to
// kSwitchAt and the second after it.
juce::AudioBuffer<float> run (SectionCascade& cascade, const juce::AudioBuffer<float>& input, const std::vector<int>& blocks,
                              const FilterCoefficientSet& first, const FilterCoefficientSet& second)
{
    auto buffer = input;
    cascade.prepare (buffer.getNumChannels());
    cascade.setCoefficients (first.coefficients);

    for (int start = 0, b = 0; start < kLength; ++b)
    {
        const auto end = start < kSwitchAt ? kSwitchAt : kLength;
        const auto n = std::min (blocks[(size_t) b % blocks.size()], end - start);
        std::vector<float*> channels;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            channels.push_back (buffer.getWritePointer (c, start));
        cascade.process (channels.data(), (int) channels.size(), n);
        start += n;
        if (start == kSwitchAt)
            cascade.setCoefficients (second.coefficients);
    }

    return buffer;
}
} // namespace

// Every instruction set, every layout (channels alone, side by side, both in one call) and block
// sizes around the pipeline's depth: within 1e-6 of the reference's peak, and the same samples
// whatever the blocks and whatever the other channels.
TEST (SectionCascade, EveryInstructionSetMatchesTheReferenceInEveryLayout)
{
    const FilterCoefficientSet first (-25.0f, 30.0f, 44100.0), second (40.0f, -40.0f, 44100.0);
    constexpr int kWidest = kMaxChannels;
    const auto input = noise (kWidest, kLength, 41);

    std::vector<std::vector<double>> expected ((size_t) kWidest);
    for (int c = 0; c < kWidest; ++c)
    {
        ReferenceCascade reference;
        reference.setCoefficients (first);
        for (int i = 0; i < kLength; ++i)
        {
            if (i == kSwitchAt)
                reference.setCoefficients (second);
            expected[(size_t) c].push_back (reference.process (input.getSample (c, i)));
        }
    }

    const std::vector<std::vector<int>> blockPatterns { { 512 }, { 1 }, { 13, 14, 12, 64, 3 }, { 4096 } };
    const auto sets = SectionCascade::availableInstructionSets();
    ASSERT_FALSE (sets.empty());

    for (const auto set : sets)
    {
        SectionCascade cascade (set);
        ASSERT_EQ (cascade.instructionSet(), set) << SectionCascade::nameOf (set);

        for (int channels : { 1, 2, 3, 5, kWidest })
        {
            juce::AudioBuffer<float> someChannels (channels, kLength);
            for (int c = 0; c < channels; ++c)
                someChannels.copyFrom (c, 0, input, c, 0, kLength);

            const auto firstRun = run (cascade, someChannels, blockPatterns.front(), first, second);

            for (int c = 0; c < channels; ++c)
            {
                const auto& e = expected[(size_t) c];
                const auto peak = std::abs (*std::max_element (e.begin(), e.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); }));
                for (int i = 0; i < kLength; ++i)
                    ASSERT_NEAR (firstRun.getSample (c, i), e[(size_t) i], 1.0e-6 * peak)
                        << SectionCascade::nameOf (set) << ", " << channels << " channels, channel " << c << ", sample " << i;
            }

            for (const auto& blocks : blockPatterns)
            {
                const auto again = run (cascade, someChannels, blocks, first, second);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < kLength; ++i)
                        ASSERT_EQ (again.getSample (c, i), firstRun.getSample (c, i))
                            << SectionCascade::nameOf (set) << ", " << channels << " channels, blocks of " << blocks.front()
                            << ", channel " << c << ", sample " << i;
            }

            if (channels == 1)
                continue;

            // The same channel alone: the layout does not change its samples.
            juce::AudioBuffer<float> last (1, kLength);
            last.copyFrom (0, 0, input, channels - 1, 0, kLength);
            const auto alone = run (cascade, last, blockPatterns.front(), first, second);
            for (int i = 0; i < kLength; ++i)
                ASSERT_EQ (alone.getSample (0, i), firstRun.getSample (channels - 1, i))
                    << SectionCascade::nameOf (set) << ", channel " << channels - 1 << " of " << channels << ", sample " << i;
        }
    }
}

// At 0 phon every bell is flat, and the processor must then return its input bit for bit: on every
// instruction set, fused multiply-adds included, in every layout.
TEST (SectionCascade, AFlatSetPassesItsInputExactly)
{
    const FilterCoefficientSet flat (0.0f, 0.0f, 96000.0);
    const auto input = noise (kMaxChannels, kLength, 43);

    for (const auto set : SectionCascade::availableInstructionSets())
    {
        SectionCascade cascade (set);

        for (int channels : { 1, 2, 3, kMaxChannels })
        {
            juce::AudioBuffer<float> buffer (channels, input.getNumSamples());
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, input, c, 0, input.getNumSamples());

            const auto output = run (cascade, buffer, { 100 }, flat, flat);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < input.getNumSamples(); ++i)
                    ASSERT_EQ (output.getSample (c, i), input.getSample (c, i))
                        << SectionCascade::nameOf (set) << ", " << channels << " channels, channel " << c << ", sample " << i;
        }
    }
}
