// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SampleGuard.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
// Whether any sample has all exponent bits set; written so that the compiler checks a vector of
// samples at a time.
bool anyNonFinite (const float* samples, int numSamples) noexcept
{
    constexpr std::uint32_t exponent = 0x7f800000u;
    std::uint32_t found = 0;

    for (int i = 0; i < numSamples; ++i)
    {
        std::uint32_t bits;
        std::memcpy (&bits, samples + i, sizeof bits);
        found |= (bits & exponent) == exponent;
    }

    return found != 0;
}
} // namespace

bool zeroNonFinite (float* const* channels, int numChannels, int numSamples) noexcept
{
    bool found = false;

    for (int c = 0; c < numChannels; ++c)
    {
        if (! anyNonFinite (channels[c], numSamples))
            continue;

        found = true;

        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (channels[c][i]))
                channels[c][i] = 0.0f;
    }

    return found;
}
