// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the host tests drive a built plug-in's audio: as a host that runs its audio callback on
// several threads in turn (block k on thread k % 2), with block lengths going up and down.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qvn::test
{
// Block lengths in turn, all within the largest a host announces (kLargestBlock): up, down, and the
// odd ones hosts send at loop points and in automation slices.
inline constexpr int kBlockLengths[] { 32, 64, 128, 256, 512, 1024, 2048, 1, 7, 333, 2048, 1024, 64, 7, 1, 333, 512 };
inline constexpr int kLargestBlock = 2048;

// Runs block (k) for k = 0 .. count - 1, each on the next of two threads, one block at a time.
inline void runOnAlternatingThreads (int count, const std::function<void (int)>& block)
{
    std::mutex lock;
    std::condition_variable turn;
    int next = 0;

    const auto worker = [&] (int parity)
    {
        for (;;)
        {
            std::unique_lock<std::mutex> hold (lock);
            turn.wait (hold, [&] { return next >= count || next % 2 == parity; });
            if (next >= count)
                return;
            hold.unlock();
            block (next);
            hold.lock();
            ++next;
            turn.notify_all();
        }
    };

    std::thread even (worker, 0), odd (worker, 1);
    even.join();
    odd.join();
}
} // namespace qvn::test
