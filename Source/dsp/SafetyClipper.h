// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace qvn
{
// The largest gain reduction of the safety stage since its last reading: written by the audio
// thread, read (and started afresh) by one other thread. Neither waits.
class GainReductionMeter
{
public:
    void note (float reductionDb) noexcept;
    float read() noexcept;

private:
    std::atomic<float> largest { 0.0f };
    static_assert (std::atomic<float>::is_always_lock_free);
};

// An output ceiling without latency: a soft clip that leaves every sample up to 3 dB below the
// ceiling untouched and bends those above it towards the ceiling, which no sample then exceeds. The
// bend is the [3/2] Padé approximant of tanh, u (27 + u²) / (27 + 9 u²), which rises monotonically
// from the knee (with the straight part's slope and curvature, so a signal that grazes the knee
// gains no edge) to the ceiling, reached with zero slope at u = 3 (three knee widths above the
// knee), and costs a fraction of tanh. Sample peaks only: the peaks between samples of a clipped
// signal may overshoot the ceiling after reconstruction.
//
// Switching it on or off fades between the clipped and the unclipped signal, and a new ceiling is
// approached along a ramp, each over 20 ms, so that neither clicks.
class SafetyClipper
{
public:
    static constexpr float kKneeRatio = 0.70794578f;   // the knee, 3 dB below the ceiling

    // Jumps to the state, without fades. Call off the audio thread.
    void prepare (double sampleRate, bool on, float ceilingDb) noexcept;

    // Audio thread: clips the channels in place, and notes the block's largest reduction.
    void process (float* const* channels, int numChannels, int numSamples, bool on, float ceilingDb,
                  GainReductionMeter&) noexcept;

    // The clip of one sample at a ceiling (linear, > 0).
    static float clip (float x, float ceiling) noexcept
    {
        const auto a = std::abs (x);
        const auto knee = ceiling * kKneeRatio;

        if (! (a > knee))
            return x;

        const auto width = ceiling - knee;
        const auto u = std::min ((a - knee) / width, 3.0f);
        const auto bend = u * (27.0f + u * u) / (27.0f + 9.0f * u * u);
        return std::copysign (std::min (knee + width * bend, ceiling), x);
    }

private:
    float gainOf (float decibels) noexcept;

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> mix, ceiling;
    float lastDecibels = 0.0f;
    float lastGain = 1.0f;
};
} // namespace qvn
