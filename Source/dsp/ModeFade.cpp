// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "ModeFade.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qvn
{
// The fade lasts 10 ms and at least one sample; at 48 kHz that is 480 samples. The ramp holds one
// gain per sample of a block, so advance() and apply() must not be given more than
// maximumBlockSize samples.
void ModeFade::prepare (double sampleRate, int maximumBlockSize)
{
    fadeLength = std::max (1, (int) (0.01 * sampleRate));
    ramp.resize ((size_t) std::max (1, maximumBlockSize));
    phase = Phase::idle;
    position = 0;
}

void ModeFade::start() noexcept
{
    // A request made while a fade runs is ignored; it does not restart the fade.
    if (phase != Phase::idle)
        return;

    phase = Phase::fadingOut;
    position = 0;
}

int ModeFade::samplesBeforeSwitch() const noexcept
{
    // When no fade-out is running, the largest int is returned, so a caller taking the minimum
    // with its block length is not held back.
    return phase == Phase::fadingOut ? fadeLength - position : std::numeric_limits<int>::max();
}

bool ModeFade::advance (int numSamples) noexcept
{
    bool switched = false;

    for (int i = 0; i < numSamples; ++i)
    {
        if (phase == Phase::idle)
        {
            ramp[(size_t) i] = 1.0f;
            continue;
        }

        // Raised cosine: at position 240 of 480, t = 0.5 and g = 0.5. Fading out follows g from 1
        // down towards 0; fading in follows 1 − g back up.
        const auto t = (double) position / (double) fadeLength;
        const auto g = 0.5 * (1.0 + std::cos (juce::MathConstants<double>::pi * t));
        ramp[(size_t) i] = (float) (phase == Phase::fadingOut ? g : 1.0 - g);

        if (++position >= fadeLength)
        {
            // Reports that the fade-out ended within this call, so the caller switches modes
            // there; the fade-in then starts from the next sample.
            switched = switched || phase == Phase::fadingOut;
            phase = phase == Phase::fadingOut ? Phase::fadingIn : Phase::idle;
            position = 0;
        }
    }

    return switched;
}

void ModeFade::apply (float* const* channels, int numChannels, int numSamples) const noexcept
{
    // Uses the gains from the last advance(), so numSamples must not exceed the count given to it.
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::multiply (channels[c], ramp.data(), numSamples);
}
} // namespace qvn
