// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "BypassCrossfade.h"

#include <algorithm>
#include <cmath>

namespace qvn
{
void BypassCrossfade::prepare (double sampleRate, int maximumBlockSize)
{
    // The ramp length in samples: at 48 kHz, floor(480.0) gives a 480-sample fade.
    wetMix.reset ((int) std::floor (0.01 * sampleRate));
    wetMix.setCurrentAndTargetValue (1.0f);
    current = active;
    // One weight per sample of a block; mix must never be given more samples than
    // maximumBlockSize. The size is at least 1, so the vector is never empty.
    mixRamp.resize ((size_t) std::max (1, maximumBlockSize));
}

void BypassCrossfade::update (bool bypassOn) noexcept
{
    switch (current)
    {
        case active:
            if (bypassOn)
            {
                wetMix.setTargetValue (0.0f);
                current = crossfading;
            }
            break;

        case bypassed:
            if (! bypassOn)
            {
                wetMix.setTargetValue (1.0f);
                current = crossfading;
            }
            break;

        // The state leaves crossfading only once the ramp has finished, and the target tells which
        // end was reached. Only a fade towards bypass (target 0) is turned back here. A fade
        // towards processing runs on, and a later bypass starts from active.
        case crossfading:
        {
            const auto target = wetMix.getTargetValue();
            const auto ramping = wetMix.isSmoothing();

            if (target < 0.5f && ! ramping)
                current = bypassed;
            else if (target > 0.5f && ! ramping)
                current = active;
            else if (! bypassOn && target < 0.5f)
                wetMix.setTargetValue (1.0f);
            break;
        }
    }
}

void BypassCrossfade::mix (float* const* wet, const float* const* dry, int numChannels, int numSamples) noexcept
{
    // Each weight is taken from the smoother once per sample and used on every channel, so all
    // channels follow the same ramp: wet = m·wet + (1 − m)·dry.
    if (wetMix.isSmoothing())
    {
        for (int i = 0; i < numSamples; ++i)
            mixRamp[(size_t) i] = wetMix.getNextValue();

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                wet[c][i] = mixRamp[(size_t) i] * wet[c][i] + (1.0f - mixRamp[(size_t) i]) * dry[c][i];
    }
    else if (wetMix.getCurrentValue() < 0.5f)
    {
        for (int c = 0; c < numChannels; ++c)
            std::copy (dry[c], dry[c] + numSamples, wet[c]);
    }
}
} // namespace qvn
