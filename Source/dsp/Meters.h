// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LevelMeter.h"
#include "ProgramFollower.h"
#include "SafetyClipper.h"

namespace qvn
{
// What the audio thread measures for readers on other threads: the signal as it enters and as it
// leaves the plug-in, what the safety stage took off it, and how loud the program plays against the
// calibration signal (measured on the input while the compensation follows it).
struct Meters
{
    LevelMeter input, output;
    GainReductionMeter safety;
    ProgramFollower program;
};
} // namespace qvn
