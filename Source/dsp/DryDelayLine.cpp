// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "DryDelayLine.h"

#include <algorithm>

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
