// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Processing.h"

#include <algorithm>
#include <ctime>

namespace qvn::lv2host
{
namespace
{
// Reads the given clock as seconds; for example 3 s and 500000000 ns give 3.5.
double clockSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}
} // namespace

RunTimes runThrough (const std::vector<Instance*>& instances, const Audio& input, Audio& output, uint32_t blockLength,
                     bool paced)
{
    auto& instance = *instances.front();
    const auto& desc = instance.description();
    const auto numIn = (size_t) desc.numAudioInputs;
    const auto numOut = (size_t) desc.numAudioOutputs;
    const size_t frames = input.numSamples();
    // Keeps the block length between 1 and the instance's maximum: 0 becomes 1, and 1024 with a
    // maximum of 512 becomes 512. All instances are assumed to share the first instance's
    // description and maximum.
    blockLength = std::max (1u, std::min (blockLength, instance.maxBlockLength()));

    output.sampleRate = input.sampleRate;
    output.channels.assign (numOut, std::vector<float> (frames));

    std::vector<std::vector<float>> inBuffers (numIn, std::vector<float> (blockLength));
    std::vector<std::vector<float>> outBuffers (numOut, std::vector<float> (blockLength));
    std::vector<const float*> inPointers;
    std::vector<float*> outPointers;
    for (auto& b : inBuffers)
        inPointers.push_back (b.data());
    for (auto& b : outBuffers)
        outPointers.push_back (b.data());

    RunTimes times;
    const double process0 = clockSeconds (CLOCK_PROCESS_CPUTIME_ID);
    const double thread0 = clockSeconds (CLOCK_THREAD_CPUTIME_ID);
    const double wall0 = clockSeconds (CLOCK_MONOTONIC);

    // With 1000 frames and blocks of 512, the loop processes 512 frames and then 488. Empty input
    // produces no blocks and leaves the output channels empty.
    for (size_t start = 0; start < frames; start += blockLength)
    {
        if (paced)
        {
            // The deadline is absolute: with 48000 Hz input, the block at sample 48000 is due 1 s
            // after wall0. A late block starts at once, so delays do not add up.
            const auto due = wall0 + (double) start / input.sampleRate;
            timespec t {};
            t.tv_sec = (time_t) due;
            t.tv_nsec = (long) ((due - (double) t.tv_sec) * 1.0e9);
            clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        }

        const auto n = (uint32_t) std::min<size_t> (blockLength, frames - start);

        // Instances run last to first, so that outBuffers holds the first instance's output when
        // the block is copied out.
        for (auto it = instances.rbegin(); it != instances.rend(); ++it)
        {
            // The input is copied again before each instance, so every instance gets the block as
            // it is in input, whatever the previous one left in the buffers. Channel c takes input
            // channel c modulo the input's channel count.
            for (size_t c = 0; c < numIn; ++c)
            {
                const auto& source = input.channels[c % input.channels.size()];
                std::copy_n (source.begin() + (std::ptrdiff_t) start, n, inBuffers[c].begin());
            }
            (*it)->process (inPointers.data(), outPointers.data(), n);
        }

        for (size_t c = 0; c < numOut; ++c)
            std::copy_n (outBuffers[c].begin(), n, output.channels[c].begin() + (std::ptrdiff_t) start);
    }

    times.processCpuSeconds = clockSeconds (CLOCK_PROCESS_CPUTIME_ID) - process0;
    times.threadCpuSeconds = clockSeconds (CLOCK_THREAD_CPUTIME_ID) - thread0;
    times.wallSeconds = clockSeconds (CLOCK_MONOTONIC) - wall0;
    return times;
}
} // namespace qvn::lv2host
