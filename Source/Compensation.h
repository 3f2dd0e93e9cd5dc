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
    // How many phon listening below the reference level adds to both sides (listeningPhon).
    float listeningPhon = 0.0f;
};

// The pair, each level clamped to the model's range. Linked, "phon" drives both sides, and with
// auto make-up a quieter output raises it by as many phon as the output is lowered in dB; unlinked,
// each side has its own level and the output gain does not enter. Listening below the reference
// raises both sides by listeningPhon, before the clamp. Unlinking starts both sides from
// the level the linked settings realise, so that nothing jumps.
CompensationPair compensationFor (const CompensationSettings&) noexcept;

// Listening below the reference level: the monitors turned down by an attenuation, and, while the
// compensation follows the program, the program's measured loudness against the calibrated
// reference.
struct ListeningSettings
{
    bool listen = false;
    float attenuationDb = 0.0f;         // 0 down to -60
    bool follow = false;
    float followMinPhon = 0.0f, followMaxPhon = 40.0f;
    // How far above (+) or below (-) the calibration signal the program measures, in LU: what makes
    // it play louder or quieter than the reference level.
    float programDb = 0.0f;
};

// How far below the reference level the monitors play, in dB (0 or less while nothing turns
// them down).
float listeningLevelDb (const ListeningSettings&) noexcept;

// The phon listening below the reference level asks for: as many as the level is below it,
// within the follow range while following the program.
float listeningPhon (const ListeningSettings&) noexcept;
} // namespace qvn
