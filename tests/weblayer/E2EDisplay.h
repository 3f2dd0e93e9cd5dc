// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace qvnweb::test
{
struct XDisplay
{
    enum class State
    {
        notStarted, // Xvfb is installed but did not come up: a failure, not a reason to skip
        absent,     // no Xvfb on this machine
        running
    };
    State state = State::notStarted;
    juce::String name; // ":N"
};

extern XDisplay xDisplay;
} // namespace qvnweb::test
