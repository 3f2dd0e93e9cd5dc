// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "../FilterDesign.h"

#include <array>
#include <vector>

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

    // Every channel below the smaller of the two counts through its own cascade, in place.
    static void processChannels (std::vector<SectionCascade>& cascades, float* const* channels,
                                 int numChannels, int numSamples) noexcept;

private:
    struct Section
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double s1 = 0, s2 = 0;
    };

    std::array<Section, ISO226::kNumBands> sections;
};
