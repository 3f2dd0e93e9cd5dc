// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <memory>
#include <vector>

struct LinearPhaseKernel;

// One design of the fourteen peaking sections for a (low, high) compensation pair at one sample
// rate. Immutable once built; handed between threads only by atomic pointer exchange.
struct FilterCoefficientSet
{
    FilterCoefficientSet (float lowPhon, float highPhon, double sampleRate);
    ~FilterCoefficientSet();

    std::array<juce::ReferenceCountedObjectPtr<juce::dsp::IIR::Coefficients<float>>, ISO226::kNumBands> coefficients;
    float lowPhon;
    float highPhon;
    double sampleRate;

    // The linear-phase filter with the same magnitude, designed with the set when linear phase is
    // wanted (null otherwise); attached by the designer before the set is published.
    std::unique_ptr<LinearPhaseKernel> linearPhaseKernel;

    // Linear magnitude of the whole cascade at one frequency (double-precision product).
    double cascadeMagnitude (double frequencyHz) const noexcept;
    // The same at count frequencies k × spacingHz, k = 0 … count − 1.
    void cascadeMagnitudes (double spacingHz, double* magnitudes, int count) const noexcept;

    // Link of the retired-set list; owned by whoever holds the set in the retired slot.
    FilterCoefficientSet* nextRetired = nullptr;
};

// What the editor draws: the response of the filter the audio runs (the linear-phase filter when
// the set has one, else the cascade) on 256 display frequencies, and the band list. Only the first
// numBelowNyquist frequencies lie below half the sample rate; the rest carry no response.
struct MagnitudeSnapshot
{
    static constexpr int kNumPoints = 256;

    explicit MagnitudeSnapshot (const FilterCoefficientSet& set);

    // The display grid: kNumPoints frequencies spaced evenly in log frequency from 20 Hz to 20 kHz.
    static float frequencyAt (int index) noexcept;

    std::array<float, kNumPoints> frequencies;
    std::array<float, kNumPoints> magnitudesDb;
    int numBelowNyquist = 0;
    std::array<ISO226::FilterSpec, ISO226::kNumBands> bands;
};
