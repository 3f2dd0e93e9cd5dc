// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "DesignerPool.h"

#include "Designer.h"

#include <algorithm>
#include <thread>

namespace qvn
{
std::shared_ptr<DesignerPool> DesignerPool::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<DesignerPool> current;

    const std::lock_guard<std::mutex> lock (mutex);
    auto pool = current.lock();

    if (pool == nullptr)
    {
        pool.reset (new DesignerPool());
        current = pool;
    }

    return pool;
}

DesignerPool::DesignerPool() = default;

DesignerPool::~DesignerPool()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }

    changed.notify_all();

    // However long the machine keeps a thread from running, it is waited for: a thread killed by
    // force would abort the host.
    for (auto& thread : threads)
        thread->stopThread (-1);
}

void DesignerPool::add (Designer& designer)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        designers.push_back (&designer);
        lastActivity = Clock::now();

        if (threads.empty())
            addThread();
    }

    changed.notify_all();
}

void DesignerPool::remove (Designer& designer)
{
    std::unique_lock<std::mutex> lock (mutex);
    ++removing;
    changed.wait (lock, [&] { return ! designer.inPass; });
    --removing;
    designers.erase (std::remove (designers.begin(), designers.end(), &designer), designers.end());
}

void DesignerPool::wake()
{
    bool everyone = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        lastActivity = Clock::now();
        everyone = watcherAsleep;

        // Every thread busy: one more, up to one per core but one (the audio needs a core too).
        if (idle == 0 && ! stopping)
            addThread();
    }

    // One thread is enough for one request; the watcher too, if it has stopped looking.
    if (everyone)
        changed.notify_all();
    else
        changed.notify_one();
}

void DesignerPool::addThread()
{
    if ((int) threads.size() >= std::max (1, (int) std::thread::hardware_concurrency() - 1))
        return;

    threads.push_back (std::make_unique<Worker> (*this, threads.empty()));
    threads.back()->startThread (juce::Thread::Priority::background);
}

void DesignerPool::passEnded()
{
    if (removing > 0 || watcherAsleep)
        changed.notify_all();
}

Designer* DesignerPool::nextDue (Clock::time_point now, Clock::time_point& wakeAt) noexcept
{
    Designer* found = nullptr;

    // Round the designers, so that a busy one does not keep the others waiting.
    for (size_t i = 0; i < designers.size(); ++i)
    {
        auto* designer = designers[(nextToLook + i) % designers.size()];

        if (designer->inPass || ! designer->designRequested.load())
            continue;

        if (designer->notBefore > now)
        {
            wakeAt = std::min (wakeAt, designer->notBefore);
        }
        else if (found == nullptr)
        {
            found = designer;
            nextToLook = (nextToLook + i + 1) % designers.size();
        }
        else
        {
            // More is due: another thread may take it.
            changed.notify_one();
            break;
        }
    }

    return found;
}

void DesignerPool::noticeAll (std::unique_lock<std::mutex>& lock)
{
    for (size_t i = 0; i < designers.size(); ++i)
    {
        auto* designer = designers[i];

        if (designer->inPass)
            continue;

        designer->inPass = true;
        lock.unlock();
        designer->collect();
        lock.lock();
        designer->inPass = false;
        passEnded();
    }
}

void DesignerPool::work (bool watcher)
{
    std::unique_lock<std::mutex> lock (mutex);

    while (! stopping)
    {
        auto now = Clock::now();
        auto wakeAt = Clock::time_point::max();

        if (auto* designer = nextDue (now, wakeAt))
        {
            designer->inPass = true;
            lock.unlock();
            const auto pause = std::chrono::milliseconds (designer->pass());
            lock.lock();
            designer->inPass = false;
            designer->notBefore = now + pause;
            lastActivity = Clock::now();
            passEnded();
            continue;
        }

        // One thread looks for what the audio side left, for a while after the last activity.
        if (watcher && now - lastActivity < std::chrono::milliseconds (kNoticeWindowMs))
        {
            const auto due = lastNotice + std::chrono::milliseconds (kNoticeMs);

            if (now >= due)
            {
                lastNotice = now;
                noticeAll (lock);
                continue;
            }

            wakeAt = std::min (wakeAt, due);
        }

        // The others sleep until something changes; the watcher wakes them for paced passes.
        if (wakeAt == Clock::time_point::max() || ! watcher)
        {
            watcherAsleep = watcherAsleep || watcher;
            ++idle;
            changed.wait (lock);
            --idle;

            if (watcher)
                watcherAsleep = false;
        }
        else
        {
            ++idle;
            changed.wait_until (lock, wakeAt);
            --idle;
        }
    }
}

DesignerPool::Workspace::Workspace (DesignerPool& p, double sampleRate) : pool (p)
{
    {
        const std::lock_guard<std::mutex> lock (pool.workspaceMutex);
        auto& free = pool.freeWorkspaces;

        // One prepared for this rate if there is one (preparing anew plans the transforms again).
        auto found = std::find_if (free.begin(), free.end(), [&] (const auto& d) { return d->sampleRate() == sampleRate; });

        if (found == free.end() && ! free.empty())
            found = free.end() - 1;

        if (found != free.end())
        {
            designer = std::move (*found);
            free.erase (found);
        }
        else
        {
            ++pool.workspaces;
        }
    }

    if (designer == nullptr)
        designer = std::make_unique<LinearPhaseDesigner>();

    designer->prepare (sampleRate);
}

DesignerPool::Workspace::~Workspace()
{
    const std::lock_guard<std::mutex> lock (pool.workspaceMutex);
    pool.freeWorkspaces.push_back (std::move (designer));
}

int DesignerPool::numThreads()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return (int) threads.size();
}

int DesignerPool::numWorkspaces() const
{
    const std::lock_guard<std::mutex> lock (workspaceMutex);
    return workspaces;
}
} // namespace qvn
