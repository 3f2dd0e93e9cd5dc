// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <utility>

namespace qvn
{
// A parameter's value as the audio path and the designer read it: denormalised (dB, phon, 0 or 1)
// and stored by the parameter itself whenever it takes a value. So it is current the moment a host
// sets it, before anyone listening to the parameter hears of it (the plug-in wrappers tell those
// later, off the audio thread: Source/wrappers/HostParameterChanges.h).
class PlainParameterValue
{
public:
    const std::atomic<float>& plainValue() const noexcept { return plain; }

protected:
    std::atomic<float> plain { 0.0f };
};

// One of the framework's parameter classes (juce::AudioParameterFloat, juce::AudioParameterBool)
// that holds only values it can take. The framework's own classes keep whatever a host hands them:
// a bool keeps 0.667 (and the value-tree state then skips restoring it as "unchanged"), and any of
// them keeps NaN. Here a value that is not finite is ignored, and every other value is clamped and
// snapped to the parameter's steps, so a bool is exactly 0 or 1. Names, text, steps and defaults are
// the base's; the base's own value store, which its get() reads, stays at the default and is unused.
// Setting a value stores two atomics and nothing else: a wrapper may do it on the audio thread.
template <typename Base>
class StrictParameter final : public Base, public PlainParameterValue
{
public:
    template <typename... Args>
    explicit StrictParameter (Args&&... args)
        : Base (std::forward<Args> (args)...)
    {
        plain.store (this->convertFrom0to1 (value.load()));
    }

private:
    float getValue() const override { return value.load(); }

    void setValue (float newValue) override
    {
        if (! std::isfinite (newValue))
            return;

        const auto normalised = this->convertTo0to1 (this->convertFrom0to1 (newValue));
        value.store (normalised);
        plain.store (this->convertFrom0to1 (normalised));   // what the value-tree state will hold
    }

    std::atomic<float> value { static_cast<const juce::AudioProcessorParameter&> (*this).getDefaultValue() };
};
} // namespace qvn
