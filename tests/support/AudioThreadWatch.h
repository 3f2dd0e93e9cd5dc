// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the audio thread must never do, caught as it happens: the binary that links
// AudioThreadWatch.cpp replaces the whole malloc family, operator new and delete, the pthread lock,
// condition and semaphore functions and the C library's system-call wrappers (syscall() included)
// with versions that note every call made on a thread while a watch is armed there.

#include <functional>
#include <ostream>

namespace qvn::test
{
struct AudioThreadReport
{
    int allocations = 0;   // malloc, calloc, realloc, free, the aligned ones, new, delete
    int locks = 0;         // mutexes, read-write locks, spin locks, conditions, semaphores
    int systemCalls = 0;
    const char* first = nullptr;   // the first function called
    const void* caller = nullptr;  // and where it was called from

    bool clean() const noexcept { return allocations + locks + systemCalls == 0; }

    // Adds another report's counts; the first call noted stays the earlier report's.
    AudioThreadReport& operator+= (const AudioThreadReport& other) noexcept
    {
        allocations += other.allocations;
        locks += other.locks;
        systemCalls += other.systemCalls;
        if (first == nullptr)
        {
            first = other.first;
            caller = other.caller;
        }
        return *this;
    }
};

std::ostream& operator<< (std::ostream&, const AudioThreadReport&);

// Runs work on this thread with the watch armed and reports what it did.
AudioThreadReport watchAudioThread (const std::function<void()>& work);
} // namespace qvn::test
