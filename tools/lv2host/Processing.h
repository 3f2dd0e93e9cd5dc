// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "AudioFiles.h"
#include "Lv2Host.h"

namespace qvn::lv2host
{
struct RunTimes
{
    double processCpuSeconds = 0.0;   // every thread of the process, so plug-ins' own worker threads count
    double threadCpuSeconds = 0.0;    // the processing thread alone
    double wallSeconds = 0.0;
};

// Runs all of input through the instance in blocks of at most blockLength samples (the last one may
// be shorter). Input channels feed the plug-in's audio inputs in turn (a mono signal feeds every
// input); output gets one channel per audio output. Blocks are copied into buffers of their own, so
// the plug-in never sees the signal's storage.
RunTimes runThrough (Instance& instance, const Audio& input, Audio& output, uint32_t blockLength);
} // namespace qvn::lv2host
