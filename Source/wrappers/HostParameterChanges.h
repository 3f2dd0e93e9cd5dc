// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace qvn
{
// Parameter changes a host sends with the audio, as the plug-in wrappers (Source/wrappers) apply
// them. On the audio thread a change only stores the value, which the plug-in's parameters hold in
// an atomic (qvn::StrictParameter) and the processor reads from there in the same block. Whoever
// listens to the parameter (the value-tree state, the processor's parameterChanged, the editor, the
// wrapper itself) hears of it later, on the message thread or before a state call: the framework
// tells listeners under its listener locks, and they may allocate, post messages or wake threads.
class HostParameterChanges : private juce::Timer
{
public:
    explicit HostParameterChanges (juce::AudioProcessor&);
    ~HostParameterChanges() override;

    // Audio thread: stores a normalised value the host sent; a value that is not finite is ignored.
    // Returns whether the parameter's value changed.
    bool apply (juce::AudioProcessorParameter&, float normalisedValue) noexcept;

    // Tells the listeners of every parameter changed since the last time. Called on the message
    // thread (every kNotifyPeriodMs while changes come, less often when none have for a while) and
    // by the wrappers before a state is saved or restored, on whichever thread that happens.
    void notifyListeners();

    // Whether this thread is telling listeners of a host's changes: a wrapper must not report them
    // back to the host, nor an editor write them to it as edits.
    static bool isNotifying() noexcept;

    static constexpr int kNotifyPeriodMs = 30;
    static constexpr int kIdleNotifyPeriodMs = 200;
    static constexpr juce::uint32 kMsBeforeIdle = 1000;

private:
    void timerCallback() override;

    const juce::Array<juce::AudioProcessorParameter*>& parameters;
    std::unique_ptr<std::atomic<bool>[]> changed;
    std::atomic<juce::uint32> lastChangeMs { 0 };

    JUCE_DECLARE_NON_COPYABLE (HostParameterChanges)
};
} // namespace qvn
