// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "FilterDesign.h"

#include "dsp/LinearPhaseKernel.h"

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
    const auto specs = ISO226::interpolatedBells (low, high);

    using Coefficients = juce::dsp::IIR::Coefficients<float>;

    for (size_t k = 0; k < specs.size(); ++k)
    {
        const auto& spec = specs[k];
        coefficients[k] = isDesignable (spec, sampleRate)
                            ? Coefficients::makePeakFilter (sampleRate, spec.frequencyHz, spec.q,
                                                            std::pow (10.0f, spec.gainDb / 20.0f))
                            : Coefficients::makePeakFilter (sampleRate, 1000.0f, 0.707f, 1.0f);
    }
}

FilterCoefficientSet::~FilterCoefficientSet() = default;

double FilterCoefficientSet::cascadeMagnitude (double frequencyHz) const noexcept
{
    auto m = 1.0;

    for (const auto& section : coefficients)
        if (section != nullptr)
            m *= section->getMagnitudeForFrequency (frequencyHz, sampleRate);

    return m;
}

void FilterCoefficientSet::cascadeMagnitudes (double spacingHz, double* magnitudes, int count) const noexcept
{
    // |b0 + b1 z + b2 z²|² = (b0 + b1 + b2)² − (b0 b1 + 4 b0 b2 + b1 b2) φ + b0 b2 φ², φ = 4 sin²(w/2),
    // likewise for the denominator: one sine per frequency instead of fourteen complex evaluations,
    // and no cancellation at low frequencies, where the sums are tiny.
    struct Terms { double n0, n1, n2, d0, d1, d2; };
    std::array<Terms, ISO226::kNumBands> terms {};
    size_t numTerms = 0;

    for (const auto& section : coefficients)
    {
        if (section == nullptr)
            continue;

        const auto* c = section->getRawCoefficients();
        const double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
        const auto bSum = b0 + b1 + b2;
        const auto aSum = 1.0 + a1 + a2;
        terms[numTerms++] = { bSum * bSum, -(b0 * b1 + 4.0 * b0 * b2 + b1 * b2), b0 * b2,
                              aSum * aSum, -(a1 + 4.0 * a2 + a1 * a2), a2 };
    }

    const auto halfRadiansPerStep = M_PI * spacingHz / sampleRate;

    for (int k = 0; k < count; ++k)
    {
        const auto s = std::sin (halfRadiansPerStep * k);
        const auto phi = 4.0 * s * s;
        double num = 1.0, den = 1.0;

        for (size_t t = 0; t < numTerms; ++t)
        {
            num *= terms[t].n0 + phi * (terms[t].n1 + phi * terms[t].n2);
            den *= terms[t].d0 + phi * (terms[t].d1 + phi * terms[t].d2);
        }

        magnitudes[k] = std::sqrt (std::max (num, 0.0) / den);
    }
}

MagnitudeSnapshot::MagnitudeSnapshot (const FilterCoefficientSet& set)
{
    const auto* kernel = set.linearPhaseKernel.get();

    for (int i = 0; i < kNumPoints; ++i)
    {
        const auto f = frequencyAt (i);
        frequencies[(size_t) i] = f;

        if ((double) f >= set.sampleRate * 0.5)
        {
            magnitudesDb[(size_t) i] = 0.0f;
            continue;
        }

        numBelowNyquist = i + 1;
        const auto m = kernel != nullptr ? kernel->magnitudeAt (f) : set.cascadeMagnitude (f);
        magnitudesDb[(size_t) i] = m > 0.0 ? (float) (20.0 * std::log10 (m)) : -200.0f;
    }

    bands = ISO226::interpolatedBells (set.lowPhon);
}

float MagnitudeSnapshot::frequencyAt (int index) noexcept
{
    return std::pow (10.0f, (float) index * 3.0f / 255.0f + 1.30103f);
}
