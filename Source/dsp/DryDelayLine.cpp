// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "DryDelayLine.h"

#include <algorithm>

namespace qvn
{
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

    // In pieces that wrap neither the write nor the read position around the ring: each piece is
    // written in, then the piece `delay` samples older is read out (the same samples for delay 0).
    auto* ring = rings[(size_t) channel].data();
    const auto size = mask + 1;
    auto w = writePositions[(size_t) channel];

    for (int done = 0; done < numSamples;)
    {
        const auto r = (w + size - delay) & mask;
        const auto piece = std::min ({ (size_t) (numSamples - done), size - w, size - r, std::max<size_t> (delay, 1) });
        std::copy (samples + done, samples + done + (int) piece, ring + w);
        std::copy (ring + r, ring + r + piece, samples + done);
        done += (int) piece;
        w = (w + piece) & mask;
    }

    writePositions[(size_t) channel] = w;
}
} // namespace qvn
