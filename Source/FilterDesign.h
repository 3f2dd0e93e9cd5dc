// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"

#include <array>
#include <memory>

namespace qvn
{
struct LinearPhaseKernel;

// One normalised second-order section: y[n] = b0 x[n] + b1 x[n−1] + b2 x[n−2] − a1 y[n−1] − a2 y[n−2].
struct SectionCoefficients
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// One design of the fourteen peaking sections for a (low, high) compensation pair at one sample
// rate. Immutable once built; handed between threads only by atomic pointer exchange.
struct FilterCoefficientSet
{
    FilterCoefficientSet (float lowPhon, float highPhon, double sampleRate);
    ~FilterCoefficientSet();

    std::array<SectionCoefficients, ISO226::kNumBands> coefficients;
    float lowPhon;
    float highPhon;
    double sampleRate;

    // The linear-phase filter with the same magnitude, designed with the set when linear phase is
    // wanted (null otherwise); attached by the designer before the set is published.
    std::unique_ptr<LinearPhaseKernel> linearPhaseKernel;

    // Linear magnitude of the whole cascade at one frequency, in closed form (double precision).
    double cascadeMagnitude (double frequencyHz) const noexcept;
    // The same at count frequencies k × spacingHz, k = 0 … count − 1.
    void cascadeMagnitudes (double spacingHz, double* magnitudes, int count) const noexcept;

    // Link of the retired-set list; owned by whoever holds the set in the retired slot.
    FilterCoefficientSet* nextRetired = nullptr;

private:
    // A section's squared magnitude as a ratio of two quadratics in φ = sin²(πf / rate),
    // (n0 + n1 φ + n2 φ²) / (d0 + d1 φ + d2 φ²). Unlike the form in cos ω it keeps its precision
    // near 0 Hz, where the low bells' poles sit close to z = 1.
    struct SquaredMagnitude
    {
        double n0, n1, n2, d0, d1, d2;
    };

    std::array<SquaredMagnitude, ISO226::kNumBands> squaredMagnitudes;

    double magnitudeAtHalfAngleSine (double sine) const noexcept;
};

// What the editor draws: the response of the filter the audio runs (the linear-phase filter when
// the set has one, else the cascade) on 256 display frequencies, and the band list. Only the first
// numBelowNyquist frequencies lie below half the sample rate; the rest carry no response.
struct MagnitudeSnapshot
{
    static constexpr int kNumPoints = 256;

    explicit MagnitudeSnapshot (const FilterCoefficientSet& set);

    // Display point i (0 to 255): 20 Hz to 20 kHz in 85 equal logarithmic steps per decade.
    static float displayFrequency (int i) noexcept;

    std::array<float, kNumPoints> frequencies;
    std::array<float, kNumPoints> magnitudesDb;
    int numBelowNyquist = 0;
    std::array<ISO226::FilterSpec, ISO226::kNumBands> bands;
};
} // namespace qvn
