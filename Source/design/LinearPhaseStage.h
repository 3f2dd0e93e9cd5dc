// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "design/Retirable.h"
#include "dsp/DryDelayLine.h"
#include "dsp/LinearPhaseEngine.h"

namespace qvn
{
// What the linear-phase mode needs besides its filter: the convolution and the delay that lines the
// dry signal up with it, the bulk of an instance's memory. It exists only while linear phase runs or
// is faded to or from: made off the audio thread, it reaches the audio side with the first
// linear-phase set after minimum phase and goes back through the exchange's retired list.
struct LinearPhaseStage final : Retirable
{
    // Allocates and plans for the channels and rate: a pure delay, dry delay 0, all memory clear.
    LinearPhaseStage (int numChannels, double sampleRate);

    // Sizes an existing stage anew (audio stopped), as the constructor does.
    void prepare (int numChannels, double sampleRate);
    bool fits (int numChannels, double sampleRate) const noexcept;

    LinearPhaseEngine convolution;
    DryDelayLine dryDelay;
};
} // namespace qvn
