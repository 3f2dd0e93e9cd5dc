// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ISO226.h"

#include <benchmark/benchmark.h>

namespace qvnbench
{
constexpr double kRate = 48000.0;
constexpr float kPhon = 20.0f;
constexpr int kChannels = 2;
constexpr int kNumBands = ISO226::kNumBands;

// Time per processed sample of one channel, printed by the library with an SI prefix ("21.3n").
inline benchmark::Counter perSampleChannel (double samplesTimesChannels)
{
    return benchmark::Counter (samplesTimesChannels,
                               benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace qvnbench
