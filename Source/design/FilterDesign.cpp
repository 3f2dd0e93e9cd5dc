// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "FilterDesign.h"

#include "dsp/LinearPhaseKernel.h"
#include "design/LinearPhaseStage.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace qvn
{
namespace
{
// A band passes only with finite gain, frequency and Q, positive frequency and Q, and a frequency
// strictly below half the rate; at 44.1 kHz a 22050 Hz band fails.
bool isDesignable (const ISO226::FilterSpec& spec, double sampleRate) noexcept
{
    // A band at or above half the sample rate has no stable peaking section; it stays flat.
    return std::isfinite (spec.gainDb) && std::isfinite (spec.frequencyHz) && std::isfinite (spec.q)
        && spec.frequencyHz > 0.0f && spec.q > 0.0f
        && (double) spec.frequencyHz < sampleRate * 0.5;
}

// The framework's peaking section, computed and normalised in T as its Coefficients<T> class does.
template <typename T>
SectionCoefficients peakSection (const ISO226::FilterSpec& spec, double sampleRate) noexcept
{
    // The gain goes in as a linear factor: 6 dB becomes 10^(6/20) ≈ 1.995.
    const auto c = juce::dsp::IIR::ArrayCoefficients<T>::makePeakFilter (
        sampleRate, (T) spec.frequencyHz, (T) spec.q, std::pow ((T) 10, (T) spec.gainDb / (T) 20));
    // The array holds b0, b1, b2, a0, a1, a2; dividing by a0 leaves a0 = 1, which the
    // squared-magnitude terms below rely on.
    const auto a0Inv = (T) 1 / c[3];
    return { c[0] * a0Inv, c[1] * a0Inv, c[2] * a0Inv, c[4] * a0Inv, c[5] * a0Inv };
}
} // namespace

FilterCoefficientSet::FilterCoefficientSet (float low, float high, double rate, ISO226::ContourSet set)
    : lowPhon (low), highPhon (high), sampleRate (rate), contours (set)
{
    // The bells come from the rate's design table, one spec per section, as the header's
    // static_assert keeps their counts equal.
    const auto& design = ISO226::designFor (rate, set);
    const auto specs = ISO226::interpolatedBells (low, high, design);

    // Double precision, except at the one rate whose table was fitted to single-precision sections
    // (48 kHz keeps sounding as it did); elsewhere single precision would move the low bells by
    // decibels at high rates.
    const auto singlePrecision = design.singlePrecisionSections;

    for (size_t k = 0; k < specs.size(); ++k)
    {
        auto& c = coefficients[k];

        // A band that fails keeps the coefficients already in c, and its squared-magnitude terms
        // are still taken from them.
        if (isDesignable (specs[k], sampleRate))
            c = singlePrecision ? peakSection<float> (specs[k], sampleRate) : peakSection<double> (specs[k], sampleRate);

        // |b0 + b1 z⁻¹ + b2 z⁻²|² = (b0 + b1 + b2)² − 4 (b0 b1 + b1 b2 + 4 b0 b2) φ + 16 b0 b2 φ², likewise for a.
        const auto bSum = c.b0 + c.b1 + c.b2;
        // a0 is 1 after normalisation, so the denominator uses the b formula with b0 = 1, b1 = a1,
        // b2 = a2.
        const auto aSum = 1.0 + c.a1 + c.a2;
        // At φ = 0 (DC) the ratio is (bSum / aSum)², the squared DC gain; at φ = 1 (half the rate)
        // the numerator's terms add up to (b0 − b1 + b2)².
        squaredMagnitudes[k] = { bSum * bSum, -4.0 * (c.b0 * c.b1 + c.b1 * c.b2 + 4.0 * c.b0 * c.b2), 16.0 * c.b0 * c.b2,
                                 aSum * aSum, -4.0 * (c.a1 + c.a1 * c.a2 + 4.0 * c.a2), 16.0 * c.a2 };
    }
}

FilterCoefficientSet::~FilterCoefficientSet() = default;

void FilterCoefficientSet::inheritFrom (FilterCoefficientSet& replaced) noexcept
{
    // Buffers pass on only to a set that has a kernel to run and no stage of its own; otherwise
    // the replaced set keeps them.
    if (linearPhaseKernel != nullptr && linearPhaseStage == nullptr)
        linearPhaseStage = std::move (replaced.linearPhaseStage);
}

double FilterCoefficientSet::magnitudeAtHalfAngleSine (double sine) const noexcept
{
    const auto phi = sine * sine;
    auto numerator = 1.0, denominator = 1.0;

    for (const auto& m : squaredMagnitudes)
    {
        // Each quadratic is evaluated in Horner form, and the sections' ratios multiply into one
        // cascade ratio.
        numerator *= m.n0 + phi * (m.n1 + phi * m.n2);
        denominator *= m.d0 + phi * (m.d1 + phi * m.d2);
    }

    // Clamping at zero keeps the square root defined when rounding pushes the product slightly
    // negative.
    return std::sqrt (std::max (numerator, 0.0) / denominator);
}

double FilterCoefficientSet::cascadeMagnitude (double frequencyHz) const noexcept
{
    // The sine of half the angular frequency: at half the rate it is 1, so φ = 1.
    return magnitudeAtHalfAngleSine (std::sin (juce::MathConstants<double>::pi * frequencyHz / sampleRate));
}

void FilterCoefficientSet::cascadeMagnitudes (double spacingHz, double* magnitudes, int count) const noexcept
{
    // Point k = 0 is DC, where the sine and φ are both zero.
    const auto halfRadiansPerStep = juce::MathConstants<double>::pi * spacingHz / sampleRate;

    for (int k = 0; k < count; ++k)
        magnitudes[k] = magnitudeAtHalfAngleSine (std::sin (halfRadiansPerStep * k));
}

float MagnitudeSnapshot::displayFrequency (int i) noexcept
{
    // 10^1.30103 is 20 Hz; point 255 reaches 10^4.30103, about 20 kHz: three decades in 255 steps.
    return std::pow (10.0f, (float) i * 3.0f / 255.0f + 1.30103f);
}

MagnitudeSnapshot::MagnitudeSnapshot (const FilterCoefficientSet& set)
    : lowPhon (set.lowPhon),
      highPhon (set.highPhon),
      sampleRate (set.sampleRate),
      contours (set.contours),
      linearPhaseLatency (LinearPhaseLayout::forRate (set.sampleRate).latency())
{
    const auto* kernel = set.linearPhaseKernel.get();
    const ISO226::TargetCurve lowTarget (lowPhon, contours), highTarget (highPhon, contours);

    for (int i = 0; i < kNumPoints; ++i)
    {
        const auto f = displayFrequency (i);
        frequencies[(size_t) i] = f;
        targetDb[(size_t) i] = (f < ISO226::kSplitFrequencyHz ? lowTarget : highTarget).gainDb (f);

        // The frequencies rise with i, so those below half the rate form a prefix whose length is
        // numBelowNyquist.
        if ((double) f >= set.sampleRate * 0.5)
        {
            magnitudesDb[(size_t) i] = 0.0f;
            continue;
        }

        numBelowNyquist = i + 1;
    }

    std::array<double, kNumPoints> magnitudes {};

    if (kernel != nullptr)
    {
        std::array<double, kNumPoints> at {};
        // The kernel is asked at double-precision frequencies, so the float frequencies are
        // widened first.
        std::copy (frequencies.begin(), frequencies.end(), at.begin());
        kernel->magnitudesAt (at.data(), magnitudes.data(), numBelowNyquist);
    }
    else
    {
        for (int i = 0; i < numBelowNyquist; ++i)
            magnitudes[(size_t) i] = set.cascadeMagnitude (frequencies[(size_t) i]);
    }

    for (int i = 0; i < numBelowNyquist; ++i)
    {
        const auto m = magnitudes[(size_t) i];
        // A zero magnitude is shown at −200 dB rather than as negative infinity.
        magnitudesDb[(size_t) i] = m > 0.0 ? (float) (20.0 * std::log10 (m)) : -200.0f;
    }

    // The bands come from the same table and pair as the set's own sections.
    bands = ISO226::interpolatedBells (lowPhon, highPhon, ISO226::designFor (set.sampleRate, contours));
}
} // namespace qvn
