// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "FilterDesign.h"

#include <algorithm>
#include <cmath>

namespace
{
bool isDesignable (const ISO226::FilterSpec& spec, double sampleRate) noexcept
{
    // A band at or above half the sample rate has no stable peaking section; it stays flat.
    return std::isfinite (spec.gainDb) && std::isfinite (spec.frequencyHz) && std::isfinite (spec.q)
        && spec.frequencyHz > 0.0f && spec.q > 0.0f
        && (double) spec.frequencyHz < sampleRate * 0.5;
}
} // namespace

FilterCoefficientSet::FilterCoefficientSet (float low, float high, double rate)
    : lowPhon (low), highPhon (high), sampleRate (rate)
{
    // Starts from the low level's bands and swaps in the high level's for those at or above 1 kHz,
    // so both arrays must list the same bands in the same order.
    auto specs = ISO226::interpolatedBells (low);
    const auto highSpecs = ISO226::interpolatedBells (high);

    for (size_t k = 0; k < specs.size(); ++k)
        if (specs[k].frequencyHz >= 1000.0f)
            specs[k] = highSpecs[k];

    using Coefficients = juce::dsp::IIR::Coefficients<float>;

    for (size_t k = 0; k < specs.size(); ++k)
    {
        const auto& spec = specs[k];
        // A gain in dB becomes a linear amplitude, so 6 dB is about 1.995. A band that fails
        // isDesignable gets a unity-gain section, which leaves the signal unchanged.
        coefficients[k] = isDesignable (spec, sampleRate)
                            ? Coefficients::makePeakFilter (sampleRate, spec.frequencyHz, spec.q,
                                                            std::pow (10.0f, spec.gainDb / 20.0f))
                            : Coefficients::makePeakFilter (sampleRate, 1000.0f, 0.707f, 1.0f);
    }

    for (size_t bin = 0; bin < binMagnitudes.size(); ++bin)
    {
        // A bin's frequency is bin × rate / kFftSize, kept between 1 Hz and just under half the
        // rate. Bin 0 and the top bin are therefore read just inside that span.
        const auto f = std::clamp ((double) bin * sampleRate / kFftSize, 1.0, sampleRate / 2.0 - 1.0);
        binMagnitudes[bin] = (float) cascadeMagnitude (f);
    }
}

double FilterCoefficientSet::cascadeMagnitude (double frequencyHz) const noexcept
{
    auto m = 1.0;

    // Null sections are skipped, and with none the product stays 1, a flat response.
    for (const auto& section : coefficients)
        if (section != nullptr)
            m *= section->getMagnitudeForFrequency (frequencyHz, sampleRate);

    return m;
}

MagnitudeSnapshot::MagnitudeSnapshot (const FilterCoefficientSet& set)
{
    for (int i = 0; i < kNumPoints; ++i)
    {
        // i = 0 gives 10^1.30103 = 20 Hz, and i = 255 gives 10^4.30103 = 20 kHz.
        const auto f = std::pow (10.0f, (float) i * 3.0f / 255.0f + 1.30103f);
        frequencies[(size_t) i] = f;

        const auto m = set.cascadeMagnitude (f);
        // A zero magnitude has no logarithm, so it is drawn at −200 dB.
        magnitudesDb[(size_t) i] = m > 0.0 ? (float) (20.0 * std::log10 (m)) : -200.0f;
    }

    // The band list carries the low level's gains on every band.
    bands = ISO226::interpolatedBells (set.lowPhon);
}
