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

    for (size_t bin = 0; bin < binMagnitudes.size(); ++bin)
    {
        const auto f = std::clamp ((double) bin * sampleRate / kFftSize, 1.0, sampleRate / 2.0 - 1.0);
        binMagnitudes[bin] = (float) cascadeMagnitude (f);
    }
}

double FilterCoefficientSet::cascadeMagnitude (double frequencyHz) const noexcept
{
    auto m = 1.0;

    for (const auto& section : coefficients)
        if (section != nullptr)
            m *= section->getMagnitudeForFrequency (frequencyHz, sampleRate);

    return m;
}

MagnitudeSnapshot::MagnitudeSnapshot (const FilterCoefficientSet& set)
{
    for (int i = 0; i < kNumPoints; ++i)
    {
        const auto f = frequencyAt (i);
        frequencies[(size_t) i] = f;

        const auto m = set.cascadeMagnitude (f);
        magnitudesDb[(size_t) i] = m > 0.0 ? (float) (20.0 * std::log10 (m)) : -200.0f;
    }

    bands = ISO226::interpolatedBells (set.lowPhon);
}

float MagnitudeSnapshot::frequencyAt (int index) noexcept
{
    return std::pow (10.0f, (float) index * 3.0f / 255.0f + 1.30103f);
}

void SectionCascade::setCoefficients (const FilterCoefficientSet& set) noexcept
{
    for (size_t k = 0; k < sections.size(); ++k)
    {
        if (set.coefficients[k] == nullptr)
            continue;

        // Normalised second-order section: b0, b1, b2, a1, a2.
        const auto* c = set.coefficients[k]->getRawCoefficients();
        auto& s = sections[k];
        s.b0 = c[0];
        s.b1 = c[1];
        s.b2 = c[2];
        s.a1 = c[3];
        s.a2 = c[4];
    }
}

void SectionCascade::reset() noexcept
{
    for (auto& s : sections)
        s.s1 = s.s2 = 0.0;
}

void SectionCascade::process (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        double x = samples[i];

        // Transposed direct form II, section after section.
        for (auto& s : sections)
        {
            const auto y = s.b0 * x + s.s1;
            s.s1 = s.b1 * x - s.a1 * y + s.s2;
            s.s2 = s.b2 * x - s.a2 * y;
            x = y;
        }

        samples[i] = (float) x;
    }
}

void SectionCascade::processPair (SectionCascade& first, SectionCascade& second,
                                  float* firstSamples, float* secondSamples, int numSamples) noexcept
{
    // Both channels share one register: lane 0 is the first channel, lane 1 the second. Each lane
    // does exactly the scalar arithmetic of process().
    using Pair = double __attribute__ ((vector_size (16)));
    constexpr auto n = (size_t) ISO226::kNumBands;
    Pair b0[n], b1[n], b2[n], a1[n], a2[n], s1[n], s2[n];

    for (size_t k = 0; k < n; ++k)
    {
        const auto& c = first.sections[k];
        b0[k] = Pair { c.b0, c.b0 };
        b1[k] = Pair { c.b1, c.b1 };
        b2[k] = Pair { c.b2, c.b2 };
        a1[k] = Pair { c.a1, c.a1 };
        a2[k] = Pair { c.a2, c.a2 };
        s1[k] = Pair { first.sections[k].s1, second.sections[k].s1 };
        s2[k] = Pair { first.sections[k].s2, second.sections[k].s2 };
    }

    for (int i = 0; i < numSamples; ++i)
    {
        Pair x { firstSamples[i], secondSamples[i] };

        for (size_t k = 0; k < n; ++k)
        {
            const auto y = b0[k] * x + s1[k];
            s1[k] = b1[k] * x - a1[k] * y + s2[k];
            s2[k] = b2[k] * x - a2[k] * y;
            x = y;
        }

        firstSamples[i] = (float) x[0];
        secondSamples[i] = (float) x[1];
    }

    for (size_t k = 0; k < n; ++k)
    {
        first.sections[k].s1 = s1[k][0];
        second.sections[k].s1 = s1[k][1];
        first.sections[k].s2 = s2[k][0];
        second.sections[k].s2 = s2[k][1];
    }
}

void DryDelayLine::prepare (int numChannels, int maximumDelay)
{
    size_t size = 1;
    while (size <= (size_t) maximumDelay)
        size <<= 1;

    mask = size - 1;
    rings.assign ((size_t) std::max (1, numChannels), std::vector<float> (size, 0.0f));
    writePositions.assign (rings.size(), 0);
    delay = std::min (delay, mask);
}

void DryDelayLine::setDelay (int samples) noexcept
{
    delay = std::min ((size_t) std::max (0, samples), mask);
}

void DryDelayLine::reset() noexcept
{
    for (auto& ring : rings)
        std::fill (ring.begin(), ring.end(), 0.0f);

    std::fill (writePositions.begin(), writePositions.end(), (size_t) 0);
}

void DryDelayLine::process (int channel, float* samples, int numSamples) noexcept
{
    if ((size_t) channel >= rings.size())
        return;

    auto* ring = rings[(size_t) channel].data();
    auto w = writePositions[(size_t) channel];

    for (int i = 0; i < numSamples; ++i, ++w)
    {
        ring[w & mask] = samples[i];
        samples[i] = ring[(w - delay) & mask];
    }

    writePositions[(size_t) channel] = w & mask;
}
