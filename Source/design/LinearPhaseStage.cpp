// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseStage.h"

namespace qvn
{
// Sizes the stage through prepare, so a new stage and a re-prepared one end up in the same state.
LinearPhaseStage::LinearPhaseStage (int numChannels, double sampleRate)
{
    prepare (numChannels, sampleRate);
}

void LinearPhaseStage::prepare (int numChannels, double sampleRate)
{
    convolution.prepare (numChannels, sampleRate);
    // The ring is sized from the engine's latency at this rate, so any later setDelay up to that
    // latency fits without clamping.
    dryDelay.prepare (numChannels, LinearPhaseEngine::latencyFor (sampleRate));
    // Delay 0 and cleared rings: the dry signal passes straight through until a delay is set.
    dryDelay.setDelay (0);
    dryDelay.reset();
}

bool LinearPhaseStage::fits (int numChannels, double sampleRate) const noexcept
{
    // Rates are compared exactly, so any change of rate or channel count means the stage must be
    // prepared again.
    return convolution.numChannels() == numChannels && convolution.sampleRate() == sampleRate;
}
} // namespace qvn
