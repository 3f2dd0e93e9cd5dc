// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a design is: the coefficient set the audio thread runs and the snapshot the editor draws,
// both made for one (low, high) compensation pair at one sample rate and immutable once made. The
// designer (design/) makes them and hands them between threads.

#include "ISO226.h"
#include "design/Retirable.h"
#include "dsp/SectionCoefficients.h"

#include <array>
#include <memory>

namespace qvn
{
struct LinearPhaseKernel;
struct LinearPhaseStage;

static_assert (kNumSections == ISO226::kNumBands, "one section per bell");

// The fourteen peaking sections for a (low, high) compensation pair of a contour set at one sample
// rate.
struct FilterCoefficientSet final : Retirable
{
    FilterCoefficientSet (float lowPhon, float highPhon, double sampleRate,
                          ISO226::ContourSet = ISO226::ContourSet::iso2023);
    ~FilterCoefficientSet();

    CascadeCoefficients coefficients;
    float lowPhon;
    float highPhon;
    double sampleRate;
    ISO226::ContourSet contours;

    // The linear-phase filter with the same magnitude, designed with the set when linear phase is
    // wanted (null otherwise); attached by the designer before the set is published.
    std::unique_ptr<LinearPhaseKernel> linearPhaseKernel;
    // The linear-phase mode's buffers, for an audio side that has none: with the first set with a
    // filter after minimum phase. The audio side takes it out of the set.
    std::unique_ptr<LinearPhaseStage> linearPhaseStage;

    // Linear magnitude of the whole cascade at one frequency, in closed form (double precision).
    double cascadeMagnitude (double frequencyHz) const noexcept;
    // The same at count frequencies k × spacingHz, k = 0 … count − 1.
    void cascadeMagnitudes (double spacingHz, double* magnitudes, int count) const noexcept;

    // Published in place of a set the audio side never took: the buffers that one carried go on
    // with this one, if it has a filter to run with them.
    void inheritFrom (FilterCoefficientSet& replaced) noexcept;

private:
    // A section's squared magnitude as a ratio of two quadratics in φ = sin²(πf / rate),
    // (n0 + n1 φ + n2 φ²) / (d0 + d1 φ + d2 φ²). Unlike the form in cos ω it keeps its precision
    // near 0 Hz, where the low bells' poles sit close to z = 1.
    struct SquaredMagnitude
    {
        double n0, n1, n2, d0, d1, d2;
    };

    std::array<SquaredMagnitude, kNumSections> squaredMagnitudes;

    double magnitudeAtHalfAngleSine (double sine) const noexcept;
};

// Everything the editor's plot shows of one set, so that what it shows is always one design: the
// pair, the target each side aims for, the response of the filter the audio runs (the linear-phase
// filter when the set has one, else the cascade) and the bands, on 256 display frequencies. Only
// the first numBelowNyquist frequencies lie below half the sample rate; the rest carry nothing.
struct MagnitudeSnapshot
{
    static constexpr int kNumPoints = 256;

    explicit MagnitudeSnapshot (const FilterCoefficientSet& set);

    // Display point i (0 to 255): 20 Hz to 20 kHz in 85 equal logarithmic steps per decade.
    static float displayFrequency (int i) noexcept;

    float lowPhon, highPhon;
    double sampleRate;
    ISO226::ContourSet contours;
    // The latency of linear phase at this rate, in samples.
    int linearPhaseLatency;
    std::array<float, kNumPoints> frequencies;
    // The target below ISO226::kSplitFrequencyHz at the low level, from it on at the high level.
    std::array<float, kNumPoints> targetDb;
    std::array<float, kNumPoints> magnitudesDb;
    int numBelowNyquist = 0;
    // Each band at the level of its side.
    std::array<ISO226::FilterSpec, ISO226::kNumBands> bands;
};
} // namespace qvn
