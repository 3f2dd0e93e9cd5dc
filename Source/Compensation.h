// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn
{
// The compensation levels in phon the bands realise: the low one below ISO226::kSplitFrequencyHz,
// the high one from it on.
struct CompensationPair
{
    float low = 0.0f;
    float high = 0.0f;
};

// What the pair is made of: the parameters' values.
struct CompensationSettings
{
    float phon = 0.0f;
    float compLo = 0.0f;
    float compHi = 0.0f;
    float outputGainDb = 0.0f;
    bool linked = true;
    bool autoMakeup = true;
};

// The pair, each level clamped to the model's range. Linked, "phon" drives both sides, and with
// auto make-up a quieter output raises it by as many phon as the output is lowered in dB; unlinked,
// each side has its own level and the output gain does not enter. Unlinking starts both sides from
// the level the linked settings realise, so that nothing jumps.
CompensationPair compensationFor (const CompensationSettings&) noexcept;
} // namespace qvn
