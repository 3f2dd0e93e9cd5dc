// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "GainStage.h"

#include <algorithm>
#include <cmath>

namespace qvn
{
void GainStage::prepare (double sampleRate, int maximumBlockSize, float decibels)
{
    // The ramp length: 960 samples at 48 kHz.
    smoothed.reset ((int) std::floor (0.02 * sampleRate));
    // Jumps straight to the gain, so no ramp runs at start.
    smoothed.setCurrentAndTargetValue (gainOf (decibels));
    gainRamp.resize ((size_t) std::max (1, maximumBlockSize));
}

float GainStage::gainOf (float decibels) noexcept
{
    // The conversion is done only when the level moves. Levels at or below −100 dB give a gain of
    // 0.
    if (decibels != lastDecibels)
    {
        lastDecibels = decibels;
        lastGain = juce::Decibels::decibelsToGain (decibels, -100.0f);
    }

    return lastGain;
}

void GainStage::apply (float targetDecibels, float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto target = gainOf (targetDecibels);
    // A new target restarts the ramp from the current gain. Setting the same target again leaves a
    // running ramp alone.
    smoothed.setTargetValue (target);

    if (smoothed.isSmoothing())
    {
        // Each gain is taken once per sample and shared by every channel.
        for (int i = 0; i < numSamples; ++i)
            gainRamp[(size_t) i] = smoothed.getNextValue();

        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (channels[c], gainRamp.data(), numSamples);
    }
    else if (std::abs (target - 1.0f) > 1.0e-6f)
    {
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (channels[c], target, numSamples);
    }
}
} // namespace qvn
