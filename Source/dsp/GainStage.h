// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

// A gain that follows its parameter with a 20 ms linear ramp, restarted from where it is whenever
// the target moves. A gain of 1 that is not ramping leaves the samples untouched.
class GainStage
{
public:
    // Allocates the per-block gains and jumps to the gain; call off the audio thread.
    void prepare (double sampleRate, int maximumBlockSize, float gain);
    void apply (float targetGain, float* const* channels, int numChannels, int numSamples) noexcept;

private:
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoothed;
    std::vector<float> gainRamp;
};
