// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TestSignals.h"

#include <algorithm>
#include <cmath>
#include <vector>

// What the running processor really does to a signal, and how far that is from the target: an
// impulse through processBlock, its spectrum read at the display frequencies.
namespace qvn::test
{
// How far a response is from the target, measured as the bell table's accuracy rule measures it:
// the largest error up to 12.5 kHz, the largest above it, and the RMS over all judged frequencies.
struct FitError
{
    double maxLow = 0, maxHigh = 0, rms = 0;
};

// The bounds every rate meets at every level.
constexpr FitError kErrorBounds { 0.94, 1.56, 0.28 };

// The largest fraction of a bound that an error uses.
inline double boundUse (const FitError& e)
{
    return std::max ({ e.maxLow / kErrorBounds.maxLow, e.maxHigh / kErrorBounds.maxHigh, e.rms / kErrorBounds.rms });
}

// The display frequencies a rate is judged on: all 256 (20 Hz to 20 kHz) when 20 kHz lies below
// Nyquist, otherwise those up to 0.45 × the rate.
inline std::vector<float> judgedFrequencies (double sampleRate)
{
    std::vector<float> frequencies;

    for (int i = 0; i < MagnitudeSnapshot::kNumPoints; ++i)
    {
        const auto f = MagnitudeSnapshot::displayFrequency (i);

        if (sampleRate * 0.5 > 20000.0 || f <= 0.45 * sampleRate)
            frequencies.push_back (f);
    }

    return frequencies;
}

// The design's own response (the set's closed-form magnitude) in dB at each frequency.
inline std::vector<double> designResponseDb (const FilterCoefficientSet& set, const std::vector<float>& frequencies)
{
    std::vector<double> db;

    for (auto f : frequencies)
        db.push_back (20.0 * std::log10 (set.cascadeMagnitude (f)));

    return db;
}

// Impulse response length: a power of two of at least two seconds. The slowest mode is the real
// pole of the lowest bell at full cut (time constant about 120 ms), which must have decayed far
// below the precision asked of the spectrum.
inline int impulseLength (double sampleRate)
{
    return juce::nextPowerOfTwo ((int) std::ceil (2.0 * sampleRate));
}

// The response of channel 0 in dB at each frequency: the processor is prepared at the rate with
// "phon" at the level (stereo, minimum phase, every other parameter as it is), then one unit
// impulse on both channels goes through processBlock in blocks of blockSize.
inline std::vector<double> impulseResponseDb (QVNProcessor& processor, double sampleRate, float phon,
                                              const std::vector<float>& frequencies, int blockSize = 4096)
{
    setParameter (processor, "phon", phon);
    prepare (processor, sampleRate, blockSize);
    const auto response = render (processor, impulse (2, impulseLength (sampleRate)), blockSize);
    const auto* h = response.getReadPointer (0);
    const auto n = response.getNumSamples();

    // The exact transform at each frequency: a rotating phasor per frequency, recomputed from the
    // angle every 4096 samples so that rounding cannot accumulate over the long response.
    const auto numFrequencies = frequencies.size();
    std::vector<double> re (numFrequencies), im (numFrequencies), phaseRe (numFrequencies),
        phaseIm (numFrequencies), stepRe (numFrequencies), stepIm (numFrequencies);

    for (size_t k = 0; k < numFrequencies; ++k)
    {
        const auto w = juce::MathConstants<double>::twoPi * (double) frequencies[k] / sampleRate;
        stepRe[k] = std::cos (w);
        stepIm[k] = -std::sin (w);
    }

    constexpr int kReseed = 4096;

    for (int start = 0; start < n; start += kReseed)
    {
        for (size_t k = 0; k < numFrequencies; ++k)
        {
            const auto angle = -juce::MathConstants<double>::twoPi * (double) frequencies[k] / sampleRate * start;
            phaseRe[k] = std::cos (angle);
            phaseIm[k] = std::sin (angle);
        }

        for (int i = start; i < std::min (n, start + kReseed); ++i)
        {
            const auto x = (double) h[i];

            for (size_t k = 0; k < numFrequencies; ++k)
            {
                re[k] += x * phaseRe[k];
                im[k] += x * phaseIm[k];
                const auto nextRe = phaseRe[k] * stepRe[k] - phaseIm[k] * stepIm[k];
                phaseIm[k] = phaseRe[k] * stepIm[k] + phaseIm[k] * stepRe[k];
                phaseRe[k] = nextRe;
            }
        }
    }

    std::vector<double> db (numFrequencies);

    for (size_t k = 0; k < numFrequencies; ++k)
        db[k] = 10.0 * std::log10 (re[k] * re[k] + im[k] * im[k]);

    return db;
}


inline FitError errorAgainstTarget (const std::vector<float>& frequencies, const std::vector<double>& db, float phon,
                                    ISO226::ContourSet contours = ISO226::ContourSet::iso2023)
{
    FitError e;
    double sumSquares = 0;

    for (size_t k = 0; k < frequencies.size(); ++k)
    {
        const auto f = frequencies[k];
        const auto err = std::abs (db[k] - (double) ISO226::targetGainDb (f, phon, contours));
        auto& worst = f <= 12500.0f ? e.maxLow : e.maxHigh;
        worst = std::max (worst, err);
        sumSquares += err * err;
    }

    e.rms = std::sqrt (sumSquares / (double) frequencies.size());
    return e;
}
// The processor's response at a level against the target for the level it really runs (the
// parameter's value after the framework has snapped it to its interval).
inline FitError measuredError (QVNProcessor& processor, double sampleRate, float phon)
{
    const auto frequencies = judgedFrequencies (sampleRate);
    const auto db = impulseResponseDb (processor, sampleRate, phon, frequencies);
    return errorAgainstTarget (frequencies, db, processor.effectiveCompensation().low);
}
} // namespace qvn::test
