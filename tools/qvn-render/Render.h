// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// One file through the plug-in's processor, with the same preparation and block processing a host
// gives it, so a rendered file is what the plug-in would have played.
#pragma once

#include "AudioFile.h"
#include "SafeFiles.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qvn::render
{
// An input and its output, checked and ready to render.
struct Job
{
    juce::File input;
    juce::File output;
    juce::String inputName;    // as messages call them: "INPUT 'a.wav'"
    juce::String outputName;
    Encoding encoding;
    juce::int64 declaredFrames = -1;   // -1: unknown
    int sampleRate = 0;
};

struct RenderResult
{
    double seconds = 0.0;
    double wallSeconds = 0.0;
    int channels = 0;
    float peakIn = 0.0f;
    float peakOut = 0.0f;
    juce::int64 clipped = 0;
    juce::StringArray warnings;
    // The complete output, not yet committed: it replaces the target only once committed.
    std::unique_ptr<Replacement> output;
};

// Thrown when a render stops because `stop` was set; its output is left as it was.
struct Cancelled
{
};

// Renders `job` with the parameters of `state` (a processor state block) in blocks of `blockSize`,
// calling `advanced` with the input frames each block consumed. Returns the complete output for the
// caller to commit; fails (Failure) or stops (Cancelled) leaving the target untouched.
RenderResult renderFile (const Job& job, const juce::MemoryBlock& state, int blockSize, const std::atomic<bool>& stop,
                         const std::function<void (juce::int64)>& advanced);
} // namespace qvn::render
