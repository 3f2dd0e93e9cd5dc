// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LatencyReporter.h"

namespace qvn
{
LatencyReporter::LatencyReporter (juce::AudioProcessor& p) : processor (p)
{
}

void LatencyReporter::leave (int samples) noexcept
{
    pending = samples;
}

void LatencyReporter::handOn()
{
    if (pending.load() >= 0)
        triggerAsyncUpdate();
}

void LatencyReporter::tellOnPreparation (int samples)
{
    const std::unique_lock<std::recursive_mutex> lock (telling, std::try_to_lock);

    if (lock.owns_lock())
        return processor.setLatencySamples (samples);

    // A delivery is telling the host an earlier value on the message thread; it tells this one next.
    pending = samples;
    triggerAsyncUpdate();
}

void LatencyReporter::handleAsyncUpdate()
{
    const std::unique_lock<std::recursive_mutex> lock (telling, std::try_to_lock);

    // A preparation is telling the host its latency: this delivery follows it.
    if (! lock.owns_lock())
        return triggerAsyncUpdate();

    const auto latency = pending.exchange (-1);

    if (latency >= 0)
        processor.setLatencySamples (latency);
}
} // namespace qvn
