// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LinearPhaseDesigner.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace qvn
{
class Designer;

// The threads that design for every instance of the plug-in in the process ("QVN Background"): one
// when the first instance starts designing, one more whenever a request finds them all busy, up to
// one per core but one; all stop when the last instance goes. They sleep until an instance asks for
// a design; nothing polls while nothing moves.
//
// An instance's passes never run on two threads at once, so its designs are published in the order
// they were made, and each pass designs for what the parameters ask for when it begins: the newest
// wins. Linear-phase designs are paced (Designer::pass() says how soon the next may begin), so that
// continuous automation costs a fixed share of a core, the last value always designed.
//
// Waking a sleeping thread is a system call, which a thread that may be running audio must not make.
// Such a thread only leaves its request (Designer::requestDesign() tells which threads may wake);
// the hosts' wrappers tell the parameters' listeners of the changes they apply on the audio thread
// later on the message thread, which wakes the pool. What the audio side leaves behind on its own
// (sets it retired, a latency after a mode switch, a request made on an audio thread) is collected
// by one thread that looks every kNoticeMs for a second after the last design or wake-up, and sleeps
// when that second has passed without one.
//
// The linear-phase designer's work buffers (some megabytes) are the pool's too: lent to whoever
// designs, instead of one set per instance.
class DesignerPool
{
public:
    // The pool of this process; made by the first caller, gone with the last holder.
    static std::shared_ptr<DesignerPool> shared();

    ~DesignerPool();

    // Starts running passes for the designer (a first one at once), until remove().
    void add (Designer&);
    // Stops running passes for it; waits for one running now to end.
    void remove (Designer&);
    // Not on a thread that may be running audio: a designer added here wants a pass.
    void wake();

    // Work buffers for one linear-phase design, prepared for a rate; back to the pool when the lease
    // ends.
    class Workspace
    {
    public:
        Workspace (DesignerPool&, double sampleRate);
        ~Workspace();
        LinearPhaseDesigner& operator*() noexcept { return *designer; }
        LinearPhaseDesigner* operator->() noexcept { return designer.get(); }

        Workspace (const Workspace&) = delete;
        Workspace& operator= (const Workspace&) = delete;

    private:
        DesignerPool& pool;
        std::unique_ptr<LinearPhaseDesigner> designer;
    };

    int numThreads();
    // How many work buffers exist (lent or free).
    int numWorkspaces() const;

    static constexpr int kNoticeMs = 10;
    static constexpr int kNoticeWindowMs = 1000;

    DesignerPool (const DesignerPool&) = delete;
    DesignerPool& operator= (const DesignerPool&) = delete;

private:
    using Clock = std::chrono::steady_clock;

    DesignerPool();

    class Worker : public juce::Thread
    {
    public:
        Worker (DesignerPool& p, bool watches) : juce::Thread ("QVN Background"), pool (p), watcher (watches) {}
        void run() override { pool.work (watcher); }

    private:
        DesignerPool& pool;
        const bool watcher;
    };

    void work (bool watcher);
    Designer* nextDue (Clock::time_point now, Clock::time_point& wakeAt) noexcept;
    void noticeAll (std::unique_lock<std::mutex>&);
    // Under mutex: wakes whoever waits for a pass to end (a removal, the watcher asleep).
    void passEnded();
    // Under mutex: starts one more thread, unless there are as many as there may be.
    void addThread();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Designer*> designers;   // under mutex
    size_t nextToLook = 0;              // under mutex: where the next look for due work begins
    Clock::time_point lastActivity;     // under mutex
    Clock::time_point lastNotice;       // under mutex
    bool stopping = false;              // under mutex
    bool watcherAsleep = false;         // under mutex: the watcher waits with no time set
    int removing = 0;                   // under mutex: remove() calls waiting
    int idle = 0;                       // under mutex: threads waiting for work
    std::vector<std::unique_ptr<Worker>> threads;

    mutable std::mutex workspaceMutex;
    std::vector<std::unique_ptr<LinearPhaseDesigner>> freeWorkspaces;
    int workspaces = 0;
};
} // namespace qvn
