// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <mutex>

namespace qvn
{
// The one path by which latency changes reach the host: on the message thread, where hosts expect
// them. A change found on the audio thread (a mode switch) is only left here, since posting a
// message is a system call; a thread that may post hands it on (the designer's, on each pass).
class LatencyReporter : private juce::AsyncUpdater
{
public:
    explicit LatencyReporter (juce::AudioProcessor&);

    // Any thread, the audio thread included: the latency to tell the host next. A later call
    // replaces an earlier one not yet told.
    void leave (int samples) noexcept;
    // Not the audio thread: has a latency left tell the host soon.
    void handOn();
    // A preparation, on whatever thread the host prepares on: tells the host at once, unless a
    // delivery on the message thread is telling it one; that delivery then tells this one next.
    void tellOnPreparation (int samples);

private:
    void handleAsyncUpdate() override;

    juce::AudioProcessor& processor;
    std::atomic<int> pending { -1 };
    // Held by whichever of a delivery and a preparation is telling the host a latency. Neither waits
    // for the other, because the host's answer may come back through the other one: each only tries
    // the lock and otherwise leaves its value to the delivery. Recursive, because that answer may
    // also come back on the same thread.
    std::recursive_mutex telling;
};
} // namespace qvn
