// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <utility>

namespace qvn
{
// One of the framework's parameter classes (juce::AudioParameterFloat, juce::AudioParameterBool)
// that holds only values it can take. The framework's own classes keep whatever a host hands them:
// a bool keeps 0.667 (and the value-tree state then skips restoring it as "unchanged"), and any of
// them keeps NaN. Here a value that is not finite is ignored, and every other value is clamped and
// snapped to the parameter's steps, so a bool is exactly 0 or 1. Names, text, steps and defaults are
// the base's; the base's own value store, which its get() reads, stays at the default and is unused.
template <typename Base>
class StrictParameter final : public Base
{
public:
    template <typename... Args>
    explicit StrictParameter (Args&&... args)
        : Base (std::forward<Args> (args)...)
    {
    }

private:
    float getValue() const override { return value.load(); }

    void setValue (float newValue) override
    {
        if (std::isfinite (newValue))
            value.store (this->convertTo0to1 (this->convertFrom0to1 (newValue)));
    }

    std::atomic<float> value { static_cast<const juce::AudioProcessorParameter&> (*this).getDefaultValue() };
};
} // namespace qvn
