// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SafetyClipper.h"

#include <algorithm>
#include <cmath>

namespace qvn
{
// Keeps the largest value noted; on failure compare_exchange_weak reloads seen, so the loop stops
// once another note has stored a value at least as large.
void GainReductionMeter::note (float reductionDb) noexcept
{
    auto seen = largest.load (std::memory_order_relaxed);

    while (reductionDb > seen && ! largest.compare_exchange_weak (seen, reductionDb, std::memory_order_relaxed))
    {
    }
}

float GainReductionMeter::read() noexcept
{
    // Returns the largest reduction and resets it to 0 in one atomic step, so a note that lands
    // between the two is not lost.
    return largest.exchange (0.0f, std::memory_order_relaxed);
}

void SafetyClipper::prepare (double sampleRate, bool on, float ceilingDb) noexcept
{
    // 20 ms of samples, e.g. 960 at 48 kHz; the floor of 1 keeps the ramps valid at very low
    // rates.
    const auto rampSamples = std::max (1, (int) std::floor (0.02 * sampleRate));
    mix.reset (rampSamples);
    ceiling.reset (rampSamples);
    mix.setCurrentAndTargetValue (on ? 1.0f : 0.0f);
    ceiling.setCurrentAndTargetValue (gainOf (ceilingDb));
}

float SafetyClipper::gainOf (float decibels) noexcept
{
    // Caches the last conversion, so decibelsToGain runs only when the ceiling changes.
    if (decibels != lastDecibels)
    {
        lastDecibels = decibels;
        lastGain = juce::Decibels::decibelsToGain (decibels);
    }

    return lastGain;
}

void SafetyClipper::process (float* const* channels, int numChannels, int numSamples, bool on, float ceilingDb,
                             GainReductionMeter& meter) noexcept
{
    mix.setTargetValue (on ? 1.0f : 0.0f);
    ceiling.setTargetValue (gainOf (ceilingDb));

    // Off with no fade running: the block passes untouched and nothing is noted.
    if (! mix.isSmoothing() && ! on)
        return;

    // The reduction grows with the level, so the block's largest is that of its largest sample.
    auto peak = 0.0f, peakCeiling = ceiling.getCurrentValue();

    // No ramp is running, so every sample is fully clipped at one fixed ceiling.
    if (! mix.isSmoothing() && ! ceiling.isSmoothing())
    {
        const auto c = ceiling.getTargetValue();

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* samples = channels[ch];

            for (int i = 0; i < numSamples; ++i)
            {
                peak = std::max (peak, std::abs (samples[i]));
                samples[i] = clip (samples[i], c);
            }
        }

        peakCeiling = c;
    }
    else
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const auto m = mix.getNextValue();
            const auto c = ceiling.getNextValue();

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const auto x = channels[ch][i];

                if (std::abs (x) > peak)
                {
                    peak = std::abs (x);
                    peakCeiling = c;
                }

                // Blends towards the clipped sample: x = 1.2, clip = 0.9 and m = 0.5 give 1.05.
                channels[ch][i] = x + m * (clip (x, c) - x);
            }
        }
    }

    // Below the knee clip returns the peak unchanged, so nothing is noted.
    if (peak > peakCeiling * kKneeRatio)
        meter.note (20.0f * std::log10 (peak / std::abs (clip (peak, peakCeiling))));
}
} // namespace qvn
