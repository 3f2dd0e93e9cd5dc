// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "AudioFiles.h"
#include "Lv2Host.h"

#include <vector>

namespace qvn::lv2host
{
struct RunTimes
{
    double processCpuSeconds = 0.0;   // every thread of the process, so plug-ins' own worker threads count
    double threadCpuSeconds = 0.0;    // the processing thread alone
    double wallSeconds = 0.0;
};

// Runs all of input through the instances side by side in blocks of at most blockLength samples
// (the last one may be shorter): each block goes through every instance in turn, and output gets
// the first instance's. Input channels feed the plug-ins' audio inputs in turn (a mono signal feeds
// every input); output gets one channel per audio output. Blocks are copied into buffers of their
// own, so no plug-in sees the signal's storage. Paced, each block starts when it would in real
// time, so that what runs between blocks (threads that poll) counts as in a live session.
RunTimes runThrough (const std::vector<Instance*>& instances, const Audio& input, Audio& output, uint32_t blockLength,
                     bool paced = false);

// One instance, as fast as it goes.
inline RunTimes runThrough (Instance& instance, const Audio& input, Audio& output, uint32_t blockLength)
{
    return runThrough (std::vector<Instance*> { &instance }, input, output, blockLength);
}
} // namespace qvn::lv2host
