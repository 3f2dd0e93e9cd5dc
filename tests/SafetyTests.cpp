// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "dsp/SafetyClipper.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

using namespace qvn;
using namespace qvn::test;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 64;

float largestMagnitude (const juce::AudioBuffer<float>& b)
{
    return b.getMagnitude (0, b.getNumSamples());
}

float largestStep (const juce::AudioBuffer<float>& b)
{
    auto largest = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 1; i < b.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (b.getSample (c, i) - b.getSample (c, i - 1)));
    return largest;
}

// Runs the buffer through the stage in blocks; `controls` gives (on, ceiling dB) for each block.
void clipInBlocks (SafetyClipper& stage, juce::AudioBuffer<float>& b, GainReductionMeter& meter,
                   const std::function<std::pair<bool, float> (int)>& controls)
{
    for (int start = 0, k = 0; start < b.getNumSamples(); start += kBlock, ++k)
    {
        const auto n = std::min (kBlock, b.getNumSamples() - start);
        juce::AudioBuffer<float> piece (b.getArrayOfWritePointers(), b.getNumChannels(), start, n);
        const auto [on, ceilingDb] = controls (k);
        stage.process (piece.getArrayOfWritePointers(), piece.getNumChannels(), n, on, ceilingDb, meter);
    }
}
} // namespace

// Whatever arrives, no sample leaves above the ceiling; what stays 3 dB below it passes untouched.
TEST (SafetyClipper, NoSampleLeavesAboveTheCeiling)
{
    struct Case { const char* name; std::function<float (int, int)> sample; };
    const Case inputs[] {
        { "full-scale sine", [] (int, int i) { return (float) std::sin (0.13 * i); } },
        { "sine 24 dB over full scale", [] (int, int i) { return 15.85f * (float) std::sin (0.013 * i); } },
        { "square at 8", [] (int c, int i) { return ((i / 37 + c) % 2 == 0) ? 8.0f : -8.0f; } },
        { "impulses of a million", [] (int, int i) { return i % 101 == 0 ? 1.0e6f : 0.0f; } },
        { "largest floats, alternating", [] (int, int i) { return i % 2 == 0 ? FLT_MAX : -FLT_MAX; } },
        { "DC at 2", [] (int, int) { return 2.0f; } },
        { "noise 30 dB over full scale", [] (int c, int i) { return 31.6f * (float) std::sin (1.0e3 * std::sin (0.7 * i + c)); } },
        { "exactly at each ceiling", [] (int, int i) { return juce::Decibels::decibelsToGain (-(float) (i % 13)); } },
    };

    for (const float ceilingDb : { 0.0f, -1.0f, -6.0f, -12.0f })
    for (const auto& input : inputs)
    {
        SCOPED_TRACE (testing::Message() << input.name << ", ceiling " << ceilingDb << " dBFS");
        auto b = makeSignal (2, 4096, input.sample);
        SafetyClipper stage;
        GainReductionMeter meter;
        stage.prepare (kRate, true, ceilingDb);
        clipInBlocks (stage, b, meter, [&] (int) { return std::make_pair (true, ceilingDb); });
        EXPECT_LE (largestMagnitude (b), juce::Decibels::decibelsToGain (ceilingDb));
        EXPECT_GT (meter.read(), 0.0f) << "the reduction is reported";
    }

    // Below the knee the signal is the input, bit for bit, and nothing is reported.
    const auto quiet = sine (2, 4096, 997.0, kRate, 0.7f * juce::Decibels::decibelsToGain (-6.0f));
    auto b = quiet;
    SafetyClipper stage;
    GainReductionMeter meter;
    stage.prepare (kRate, true, -6.0f);
    clipInBlocks (stage, b, meter, [] (int) { return std::make_pair (true, -6.0f); });
    for (int i = 0; i < b.getNumSamples(); ++i)
        ASSERT_EQ (b.getSample (0, i), quiet.getSample (0, i)) << i;
    EXPECT_EQ (meter.read(), 0.0f);
}

// The stage fades in and out and moves its ceiling along a ramp: the output of a sine twice the
// ceiling never steps by more than the sine itself does (plus what the 20 ms fades add), where
// switching at once would jump by about a ceiling's worth.
TEST (SafetyClipper, ClickFreeWhenSwitchedOrItsCeilingMoves)
{
    struct Case { const char* name; std::function<std::pair<bool, float> (int)> controls; bool startsOn; };
    const Case cases[] {
        { "switched on", [] (int k) { return std::make_pair (k >= 20, -1.0f); }, false },
        { "switched off", [] (int k) { return std::make_pair (k < 20, -1.0f); }, true },
        { "ceiling from -1 to -12 dBFS", [] (int k) { return std::make_pair (true, k < 20 ? -1.0f : -12.0f); }, true },
        { "ceiling from -12 to 0 dBFS", [] (int k) { return std::make_pair (true, k < 20 ? -12.0f : 0.0f); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = sine (2, 48000 / 4, 50.0, kRate, 2.0f * juce::Decibels::decibelsToGain (-1.0f));
        auto b = input;
        SafetyClipper stage;
        GainReductionMeter meter;
        stage.prepare (kRate, c.startsOn, c.controls (0).second);
        clipInBlocks (stage, b, meter, c.controls);
        EXPECT_LE (largestStep (b), largestStep (input) + 0.01f);
    }
}

// The reduction reported is that of the block's loudest sample.
TEST (SafetyClipper, ReportsTheLargestReduction)
{
    const auto ceiling = juce::Decibels::decibelsToGain (-6.0f);
    auto b = sine (1, 4800, 100.0, kRate, 2.0f * ceiling);
    SafetyClipper stage;
    GainReductionMeter meter;
    stage.prepare (kRate, true, -6.0f);
    clipInBlocks (stage, b, meter, [] (int) { return std::make_pair (true, -6.0f); });

    const auto peak = 2.0f * ceiling;
    EXPECT_NEAR (meter.read(), 20.0f * std::log10 (peak / SafetyClipper::clip (peak, ceiling)), 0.05f);
    EXPECT_EQ (meter.read(), 0.0f) << "a reading starts afresh";
}
