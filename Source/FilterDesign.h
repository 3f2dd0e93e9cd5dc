// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <vector>

// One design of the fourteen peaking sections for a (low, high) compensation pair at one sample
// rate. Immutable once built; handed between threads only by atomic pointer exchange.
struct FilterCoefficientSet
{
    static constexpr int kFftOrder = 12;
    static constexpr int kFftSize = 1 << kFftOrder;
    static constexpr int kNumBins = kFftSize / 2 + 1;

    FilterCoefficientSet (float lowPhon, float highPhon, double sampleRate);

    std::array<juce::ReferenceCountedObjectPtr<juce::dsp::IIR::Coefficients<float>>, ISO226::kNumBands> coefficients;
    float lowPhon;
    float highPhon;
    double sampleRate;

    // The cascade's linear magnitude at every bin of the linear-phase engine's 4096-point frame
    // (bin 0 at 1 Hz, the last bin 1 Hz below half the sample rate). Computed here, off the audio
    // thread, so that a hand-over there costs a copy rather than 2049 × 14 section evaluations.
    std::array<float, kNumBins> binMagnitudes;

    // Linear magnitude of the whole cascade at one frequency (double-precision product).
    double cascadeMagnitude (double frequencyHz) const noexcept;

    // Link of the retired-set list; owned by whoever holds the set in the retired slot.
    FilterCoefficientSet* nextRetired = nullptr;
};

// What the editor draws: the cascade's response on 256 display frequencies and the band list.
struct MagnitudeSnapshot
{
    static constexpr int kNumPoints = 256;

    explicit MagnitudeSnapshot (const FilterCoefficientSet& set);

    std::array<float, kNumPoints> frequencies;
    std::array<float, kNumPoints> magnitudesDb;
    std::array<ISO226::FilterSpec, ISO226::kNumBands> bands;
};
