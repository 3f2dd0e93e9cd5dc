// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SampleGuard.h"

#include <cmath>

bool zeroNonFinite (float* const* channels, int numChannels, int numSamples) noexcept
{
    bool found = false;

    for (int c = 0; c < numChannels; ++c)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            if (! std::isfinite (channels[c][i]))
            {
                channels[c][i] = 0.0f;
                found = true;
            }
        }
    }

    return found;
}
