// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Renders a list of files on several threads with one overall progress bar, stopping at the first
// failure or, when asked to keep going, rendering the rest and listing the failures at the end.
#pragma once

#include "Render.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace qvn::render
{
struct BatchOptions
{
    int threads = 1;
    int blockSize = 512;
    bool keepGoing = false;
};

// Renders every job. `refusals` are the messages of files that failed their checks before (with
// keepGoing); they count as failures in the summary. Returns the exit code.
int renderAll (const std::vector<Job>& jobs, const juce::StringArray& refusals, const juce::MemoryBlock& state,
               const BatchOptions& options);
} // namespace qvn::render
