// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <vector>

namespace qvn
{
// A fixed whole-sample delay per channel for the dry signal of the linear-phase mode: each sample
// written comes out the set number of samples later (at once for a delay of 0).
class DryDelayLine
{
public:
    // Allocates; call off the audio thread.
    void prepare (int numChannels, int maximumDelay);
    void setDelay (int samples) noexcept;
    void reset() noexcept;
    void process (int channel, float* samples, int numSamples) noexcept;

private:
    std::vector<std::vector<float>> rings;
    std::vector<size_t> writePositions;
    size_t mask = 0;
    size_t delay = 0;
};
} // namespace qvn
