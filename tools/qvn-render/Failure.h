// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace qvn::render
{
constexpr const char* kProgram = "qvn-render";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What ends a render (or the whole program): a message for the user and the exit code to go with it.
struct Failure
{
    juce::String message;
    int exitCode;
};

[[noreturn]] inline void fail (const juce::String& message, int exitCode = kExitFailure)
{
    throw Failure { message, exitCode };
}
} // namespace qvn::render
