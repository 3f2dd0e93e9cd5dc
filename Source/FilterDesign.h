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

// The fourteen sections of one channel, run in series on each sample. State and arithmetic are in
// double precision: the low bands have poles so close to z = 1 that a single-precision state
// drifts from the designed response by up to 0.4 dB near 20 Hz.
class SectionCascade
{
public:
    // Takes the set's section values; never allocates, so it may run on the audio thread.
    void setCoefficients (const FilterCoefficientSet&) noexcept;
    void reset() noexcept;
    void process (float* samples, int numSamples) noexcept;

    // Two channels at once, with the same result as processing each alone; both cascades must hold
    // the same set. Running the two chains side by side keeps the processor's pipelines full.
    static void processPair (SectionCascade& first, SectionCascade& second,
                             float* firstSamples, float* secondSamples, int numSamples) noexcept;

private:
    struct Section
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double s1 = 0, s2 = 0;
    };

    std::array<Section, ISO226::kNumBands> sections;
};

// A fixed whole-sample delay per channel for the dry signal of the linear-phase mode: each sample
// written comes out the set number of samples later (at once for a delay of 0).
class DryDelayLine
{
public:
    // Allocates; call off the audio thread.
    void prepare (int numChannels, int maximumDelay);
    void setDelay (int samples) noexcept;
    void reset() noexcept;
    void process (int channel, float* samples, int numSamples) noexcept;

private:
    std::vector<std::vector<float>> rings;
    std::vector<size_t> writePositions;
    size_t mask = 0;
    size_t delay = 0;
};

// What the editor draws: the cascade's response on 256 display frequencies and the band list.
struct MagnitudeSnapshot
{
    static constexpr int kNumPoints = 256;

    explicit MagnitudeSnapshot (const FilterCoefficientSet& set);

    // The display grid: kNumPoints frequencies spaced evenly in log frequency from 20 Hz to 20 kHz.
    static float frequencyAt (int index) noexcept;

    std::array<float, kNumPoints> frequencies;
    std::array<float, kNumPoints> magnitudesDb;
    std::array<ISO226::FilterSpec, ISO226::kNumBands> bands;
};
