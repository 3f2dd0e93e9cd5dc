// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qvn
{
// The signals the monitors are set to the reference level with, all at -20 dBFS RMS: pink noise over
// the audible band, pink noise from 500 Hz to 2 kHz (which a sound level meter reads the same
// whatever its weighting and the room's low end), and a 1 kHz sine (peaks at -17 dBFS). Each
// replaces the output on every channel, faded in and out with a raised cosine; a change from one to
// another fades out through the program and in again.
//
// The noises are loops of about a second, made in the frequency domain: every bin of the band at
// exactly the pink level, with random phases, so that a loop has the level and the slope exactly.
// They are the same for every instance at a rate, so the instances of a process share them.
class CalibrationSignal
{
public:
    // In the order of the "calibration" parameter's choices.
    enum Kind
    {
        off,
        pinkNoise,
        bandPinkNoise,
        sine,
        numKinds
    };

    static constexpr double kRmsDb = -20.0;
    static constexpr double kLowestHz = 20.0, kHighestHz = 20000.0;   // the full band
    static constexpr double kBandLowHz = 500.0, kBandHighHz = 2000.0;
    static constexpr double kSineHz = 1000.0;
    static constexpr double kFadeSeconds = 0.05;

    // Takes the loops for this rate (made by the first instance that needs them) and starts silent
    // (off). Allocates and locks; off the audio thread.
    void prepare (double sampleRate);

    // Audio thread: replaces the channels by `requested` (a Kind; anything else counts as off), or
    // fades between them. Costs nothing while off and not fading.
    void process (int requested, float* const* channels, int numChannels, int numSamples) noexcept;

    // Whether any of the signal is in the output.
    bool isSounding() const noexcept { return playing != off; }

private:
    float next() noexcept;

    struct Loops
    {
        std::vector<float> pink, bandPink;
    };
    static std::shared_ptr<const Loops> loopsFor (double sampleRate);

    std::shared_ptr<const Loops> loops;
    size_t position = 0;
    double phase = 0.0, phaseStep = 0.0;
    float sineAmplitude = 0.0f;

    int playing = off;
    int fadeLength = 1;
    int fadePosition = 0;   // 0: program only, fadeLength: signal only
};
} // namespace qvn
