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
        return { clamped (s.compLo + s.listeningPhon), clamped (s.compHi + s.listeningPhon) };

    // Example: phon 10, output −2 dB, auto make-up on, listening 5 gives 10 + 2 + 5 = 17 phon on
    // both sides.
    const auto level = clamped ((s.autoMakeup ? s.phon - s.outputGainDb : s.phon) + s.listeningPhon);
    return { level, level };
}

float listeningLevelDb (const ListeningSettings& s) noexcept
{
    // Example: listening at −20 dB while following a program measured at −6 LU gives −26 dB.
    return (s.listen ? s.attenuationDb : 0.0f) + (s.follow ? s.programDb : 0.0f);
}

float listeningPhon (const ListeningSettings& s) noexcept
{
    const auto phon = -listeningLevelDb (s);

    if (! s.follow)
        return phon;

    // Ordering the bounds keeps a minimum set above the maximum usable: 26 phon with bounds 40 and
    // 0 still clamps within [0, 40].
    return std::clamp (phon, std::min (s.followMinPhon, s.followMaxPhon), std::max (s.followMinPhon, s.followMaxPhon));
}
} // namespace qvn
