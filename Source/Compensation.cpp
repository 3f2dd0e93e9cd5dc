// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Compensation.h"

#include "ISO226.h"

#include <algorithm>

namespace qvn
{
CompensationPair compensationFor (const CompensationSettings& s) noexcept
{
    const auto clamped = [] (float level) { return std::clamp (level, -ISO226::kMaxLevel, ISO226::kMaxLevel); };

    if (! s.linked)
        return { clamped (s.compLo), clamped (s.compHi) };

    const auto level = clamped (s.autoMakeup ? s.phon - s.outputGainDb : s.phon);
    return { level, level };
}
} // namespace qvn
