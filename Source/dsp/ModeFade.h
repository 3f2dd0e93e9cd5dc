// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

namespace qvn
{
// The fade across a change of processing mode: a raised-cosine fade-out of 10 ms of the old mode's
// output, the switch, and a raised-cosine fade-in of 10 ms of the new mode's input. The new mode
// starts from cleared memory, so fading in its input (not its output) is what keeps it from
// starting abruptly, whatever its latency. The owner makes the switch exactly where the fade-out
// ends: it processes no further than samplesBeforeSwitch() at a time while fading out.
class ModeFade
{
public:
    // Allocates the per-block gains; abandons a fade in progress. Call off the audio thread.
    void prepare (double sampleRate, int maximumBlockSize);
    // Starts a fade-out; does nothing while a fade is running.
    void start() noexcept;
    bool isFadingOut() const noexcept { return phase == Phase::fadingOut; }
    bool isFadingIn() const noexcept { return phase == Phase::fadingIn; }
    // Samples until the fade-out ends (a large number when not fading out).
    int samplesBeforeSwitch() const noexcept;
    // Computes the gains of the next numSamples samples (no further than the end of the fade-out);
    // true when the fade-out ended with them, so that the mode must switch now. After the fade-in
    // the gain is exactly 1.
    bool advance (int numSamples) noexcept;
    // Multiplies every channel by the gains computed by the last advance().
    void apply (float* const* channels, int numChannels, int numSamples) const noexcept;
    // Samples per fade half.
    int length() const noexcept { return fadeLength; }

private:
    enum class Phase { idle, fadingOut, fadingIn };

    Phase phase = Phase::idle;
    int position = 0;
    int fadeLength = 1;
    std::vector<float> ramp;
};
} // namespace qvn
