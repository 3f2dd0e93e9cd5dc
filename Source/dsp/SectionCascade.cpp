// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SectionCascade.h"

#include <algorithm>

void SectionCascade::setCoefficients (const FilterCoefficientSet& set) noexcept
{
    for (size_t k = 0; k < sections.size(); ++k)
    {
        const auto& c = set.coefficients[k];
        auto& s = sections[k];
        s.b0 = c.b0;
        s.b1 = c.b1;
        s.b2 = c.b2;
        s.a1 = c.a1;
        s.a2 = c.a2;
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

void SectionCascade::processChannels (std::vector<SectionCascade>& cascades, float* const* channels,
                                      int numChannels, int numSamples) noexcept
{
    const auto count = std::min ((int) cascades.size(), numChannels);
    int c = 0;

    for (; c + 1 < count; c += 2)
        processPair (cascades[(size_t) c], cascades[(size_t) c + 1], channels[c], channels[c + 1], numSamples);

    if (c < count)
        cascades[(size_t) c].process (channels[c], numSamples);
}
