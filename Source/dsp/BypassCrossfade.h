// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace qvn
{
// Click-free bypass: a 10 ms linear crossfade between the processed signal and the dry signal.
// A fade towards bypass is turned back from where it is when bypass goes off again; a fade back to
// processing runs to its end before a new fade towards bypass starts.
class BypassCrossfade
{
public:
    enum State { active = 0, crossfading = 1, bypassed = 2 };

    // Allocates the per-block weights and starts active; call off the audio thread.
    void prepare (double sampleRate, int maximumBlockSize);
    // One step of the state machine, at the start of a block.
    void update (bool bypassOn) noexcept;
    // Mixes the dry signal into the processed one, in place, by the state of the crossfade.
    void mix (float* const* wet, const float* const* dry, int numChannels, int numSamples) noexcept;
    State state() const noexcept { return current; }

private:
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> wetMix;
    State current = active;
    std::vector<float> mixRamp;
};
} // namespace qvn
