// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace qvn
{
// A gain in decibels that follows its parameter with a 20 ms linear ramp of the linear gain,
// restarted from where it is whenever the target moves. A gain of 1 that is not ramping leaves the
// samples untouched.
class GainStage
{
public:
    // Allocates the per-block gains and jumps to the gain; call off the audio thread.
    void prepare (double sampleRate, int maximumBlockSize, float decibels);
    void apply (float targetDecibels, float* const* channels, int numChannels, int numSamples) noexcept;

private:
    // The linear gain of a level, worked out again only when the level moves.
    float gainOf (float decibels) noexcept;

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoothed;
    std::vector<float> gainRamp;
    float lastDecibels = 0.0f;
    float lastGain = 1.0f;
};
} // namespace qvn
