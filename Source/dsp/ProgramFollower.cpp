// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgramFollower.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qvn
{
namespace
{
double lufsOf (double meanSquare) noexcept
{
    return -0.691 + 10.0 * std::log10 (meanSquare);
}

const double gateMeanSquare = std::pow (10.0, (ProgramFollower::kGateLufs + 0.691) / 10.0);
} // namespace

void ProgramFollower::prepare (double layoutWeight) noexcept
{
    referenceLufs = kReferenceLufsPerChannel + 10.0 * std::log10 (std::max (layoutWeight, 1.0e-3));
    attack = 1.0 - std::exp (-kSliceSeconds / kAttackSeconds);
    release = 1.0 - std::exp (-kSliceSeconds / kReleaseSeconds);
    restart();
    published.store (0.0f, std::memory_order_relaxed);
}

void ProgramFollower::restart() noexcept
{
    gated = {};
    recent = {};
    slot = recentSlot = heard = 0;
    started = false;
}

void ProgramFollower::sliceMeasured (double meanSquare) noexcept
{
    gated[(size_t) slot] = meanSquare >= gateMeanSquare ? meanSquare : 0.0;
    slot = (slot + 1) % (int) gated.size();
    recent[(size_t) recentSlot] = meanSquare;
    recentSlot = (recentSlot + 1) % kHoldSlices;
    heard = std::min (heard + 1, kHoldSlices);

    // Summed afresh each time: no rounding piles up, whatever the length of the program.
    auto recentSum = 0.0;
    for (const auto m : recent)
        recentSum += m;

    if (heard < kHoldSlices || recentSum / kHoldSlices < gateMeanSquare)
        return;

    auto sum = 0.0;
    auto count = 0;
    for (const auto m : gated)
    {
        sum += m;
        count += m > 0.0 ? 1 : 0;
    }

    const auto lufs = lufsOf (sum / count);

    // The first level heard is taken as it is; from then on it is followed smoothly.
    if (! std::exchange (started, true))
        smoothedLufs = lufs;
    else
        smoothedLufs += (lufs > smoothedLufs ? attack : release) * (lufs - smoothedLufs);

    published.store ((float) (smoothedLufs - referenceLufs), std::memory_order_relaxed);
}
} // namespace qvn
