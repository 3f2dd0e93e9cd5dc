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

        // One thread per core but one: the audio needs a core too.
        if (threads.empty())
        {
            const auto count = std::max (1, (int) std::thread::hardware_concurrency() - 1);

            for (int i = 0; i < count; ++i)
                threads.push_back (std::make_unique<Worker> (*this, i == 0));

            for (auto& thread : threads)
                thread->startThread (juce::Thread::Priority::background);
        }
    }

    changed.notify_all();
}

void DesignerPool::remove (Designer& designer)
{
    std::unique_lock<std::mutex> lock (mutex);
    changed.wait (lock, [&] { return ! designer.inPass; });
    designers.erase (std::remove (designers.begin(), designers.end(), &designer), designers.end());
}

void DesignerPool::wake()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lastActivity = Clock::now();
    }

    changed.notify_all();
}

Designer* DesignerPool::nextDue (Clock::time_point now, Clock::time_point& wakeAt) noexcept
{
    // Round the designers, so that a busy one does not keep the others waiting.
    for (size_t i = 0; i < designers.size(); ++i)
    {
        auto* designer = designers[(nextToLook + i) % designers.size()];

        if (designer->inPass || ! designer->designRequested.load())
            continue;

        if (designer->notBefore <= now)
        {
            nextToLook = (nextToLook + i + 1) % designers.size();
            return designer;
        }

        wakeAt = std::min (wakeAt, designer->notBefore);
    }

    return nullptr;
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
        changed.notify_all();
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

            changed.notify_all();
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
            changed.wait (lock);
        else
            changed.wait_until (lock, wakeAt);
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

int DesignerPool::numWorkspaces() const
{
    const std::lock_guard<std::mutex> lock (workspaceMutex);
    return workspaces;
}
} // namespace qvn
