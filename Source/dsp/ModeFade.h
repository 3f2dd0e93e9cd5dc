// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

// The fade across a change of processing mode: a raised-cosine fade-out of 10 ms, the switch, and a
// raised-cosine fade-in of 10 ms. The owner makes the switch when advance() reports it.
class ModeFade
{
public:
    // Allocates the per-block gains; abandons a fade in progress. Call off the audio thread.
    void prepare (double sampleRate, int maximumBlockSize);
    // Starts a fade-out; does nothing while a fade is running.
    void start() noexcept;
    bool isRunning() const noexcept { return phase != Phase::idle; }
    // Computes the gains of the next numSamples samples; true when the fade-out ended within them,
    // so that the mode must switch now (the samples after that point already fade in).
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
