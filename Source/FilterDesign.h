// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"

#include <array>

// One normalised second-order section: y[n] = b0 x[n] + b1 x[n−1] + b2 x[n−2] − a1 y[n−1] − a2 y[n−2].
struct SectionCoefficients
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// One design of the fourteen peaking sections for a (low, high) compensation pair at one sample
// rate. Immutable once built; handed between threads only by atomic pointer exchange.
struct FilterCoefficientSet
{
    static constexpr int kFftOrder = 12;
    static constexpr int kFftSize = 1 << kFftOrder;
    static constexpr int kNumBins = kFftSize / 2 + 1;

    FilterCoefficientSet (float lowPhon, float highPhon, double sampleRate);

    std::array<SectionCoefficients, ISO226::kNumBands> coefficients;
    float lowPhon;
    float highPhon;
    double sampleRate;

    // The cascade's linear magnitude at every bin of the linear-phase engine's 4096-point frame
    // (bin 0 at 1 Hz, the last bin 1 Hz below half the sample rate). Computed here, off the audio
    // thread, so that a hand-over there costs a copy rather than 2049 × 14 section evaluations.
    std::array<float, kNumBins> binMagnitudes;

    // Linear magnitude of the whole cascade at one frequency, in closed form (double precision).
    double cascadeMagnitude (double frequencyHz) const noexcept;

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
};

// What the editor draws: the cascade's response on 256 display frequencies and the band list.
struct MagnitudeSnapshot
{
    static constexpr int kNumPoints = 256;

    explicit MagnitudeSnapshot (const FilterCoefficientSet& set);

    // Display point i (0 to 255): 20 Hz to 20 kHz in 85 equal logarithmic steps per decade.
    static float displayFrequency (int i) noexcept;

    std::array<float, kNumPoints> frequencies;
    std::array<float, kNumPoints> magnitudesDb;
    std::array<ISO226::FilterSpec, ISO226::kNumBands> bands;
};
