// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Designer.h"

#include "design/LinearPhaseStage.h"

#include <juce_events/juce_events.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace qvn
{
namespace
{
// A side that moved by more than this needs a new design.
constexpr float kDesignThresholdPhon = 0.01f;

bool pairMoved (CompensationPair designed, CompensationPair wanted) noexcept
{
    return std::abs (wanted.low - designed.low) > kDesignThresholdPhon
        || std::abs (wanted.high - designed.high) > kDesignThresholdPhon;
}

// The threads that have processed audio in this process, so that none of them ever wakes the pool:
// a fixed table, filled without locks (pthread_self() reads a register; no system call). Once it is
// full, every thread but the message thread counts as one.
class AudioThreads
{
public:
    void note() noexcept
    {
        const auto self = (unsigned long) pthread_self();

        for (auto& slot : slots)
        {
            auto seen = slot.load (std::memory_order_relaxed);

            if (seen == self)
                return;

            if (seen == 0 && slot.compare_exchange_strong (seen, self))
                return;

            if (seen == self)
                return;
        }

        full = true;
    }

    bool includesThisThread() const noexcept
    {
        const auto self = (unsigned long) pthread_self();

        for (const auto& slot : slots)
        {
            const auto seen = slot.load (std::memory_order_relaxed);

            if (seen == self)
                return true;

            if (seen == 0)
                return false;
        }

        return full.load();
    }

private:
    std::array<std::atomic<unsigned long>, 64> slots {};
    std::atomic<bool> full { false };
};

AudioThreads audioThreads;

// The calling thread's time on a core so far.
double threadCpuMs() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return 1.0e3 * (double) t.tv_sec + 1.0e-6 * (double) t.tv_nsec;
}
} // namespace

Designer::Designer (Designs& d, std::function<DesignRequest()> w, std::function<void()> n)
    : designs (d), wanted (std::move (w)), notice (std::move (n)), pool (DesignerPool::shared())
{
}

Designer::~Designer()
{
    stop();
}

void Designer::start()
{
    if (! added.exchange (true))
    {
        designRequested = true;
        pool->add (*this);
    }
}

void Designer::stop()
{
    if (added.exchange (true))
        pool->remove (*this);
}

void Designer::requestDesign() noexcept
{
    designRequested = true;

    if (juce::MessageManager::existsAndIsCurrentThread() || ! audioThreads.includesThisThread())
        pool->wake();
}

void Designer::blockProcessed() noexcept
{
    audioThreads.note();
}

void Designer::collect()
{
    designs.freeRetired();

    if (notice)
        notice();
}

int Designer::pass()
{
    designRequested = false;
    const auto pause = designIfWanted();

    // After the design: a latency left for a mode change reaches the host once the new mode's
    // design is on its way to the audio side.
    collect();
    return pause;
}

int Designer::designIfWanted()
{
    // A preparation or an offline block holding the lock designs for itself; the pass comes back
    // soon rather than wait for it.
    const std::unique_lock<std::mutex> lock (designMutex, std::try_to_lock);

    if (! lock.owns_lock())
    {
        designRequested = true;
        return 1;
    }

    const auto request = wanted();

    if (lastDesign.has_value() && ! pairMoved (lastDesign->pair, request.pair) && lastDesign->linearPhase == request.linearPhase
        && lastDesign->contours == request.contours)
        return 0;

    // The audio side lets go of the linear-phase buffers only once it runs a set without a filter;
    // until the next set without one, a set that carried them (or inherited them) reaches it first.
    const auto startsLinearPhase = request.linearPhase && ! (lastDesign.has_value() && lastDesign->linearPhase);
    remember (request);
    const auto cpuBefore = threadCpuMs();
    auto set = design (request);

    if (startsLinearPhase)
        set->linearPhaseStage = std::make_unique<LinearPhaseStage> (request.numChannels, request.sampleRate);

    auto snapshot = std::make_unique<MagnitudeSnapshot> (*set);
    designs.publish (std::move (set), std::move (snapshot));

    if (! request.linearPhase)
        return 0;

    // The next linear-phase design waits long enough to keep this instance's share of a core at
    // kLinearPhaseShare, however costly designs are at this rate.
    return std::max (kLinearPhasePaceMs, (int) std::ceil ((threadCpuMs() - cpuBefore) / kLinearPhaseShare));
}

std::unique_ptr<FilterCoefficientSet> Designer::designForPreparation (const DesignRequest& request)
{
    const std::lock_guard<std::mutex> lock (designMutex);
    remember (request);
    auto set = design (request);
    designs.dropPendingSet();
    designs.publishSnapshot (std::make_unique<MagnitudeSnapshot> (*set));
    return set;
}

std::unique_ptr<FilterCoefficientSet> Designer::designUnlessServed (const FilterCoefficientSet& running)
{
    const auto request = wanted();

    if (! pairMoved ({ running.lowPhon, running.highPhon }, request.pair) && running.contours == request.contours
        && (! request.linearPhase || running.linearPhaseKernel != nullptr))
        return nullptr;

    const std::lock_guard<std::mutex> lock (designMutex);
    return design (request);
}

void Designer::remember (const DesignRequest& request) noexcept
{
    lastDesign = request;
    lastLow = request.pair.low;
    lastHigh = request.pair.high;
}

std::unique_ptr<FilterCoefficientSet> Designer::design (const DesignRequest& request)
{
    auto set = std::make_unique<FilterCoefficientSet> (request.pair.low, request.pair.high, request.sampleRate,
                                                      request.contours);

    if (request.linearPhase)
    {
        DesignerPool::Workspace workspace (*pool, request.sampleRate);
        set->linearPhaseKernel = workspace->design (*set);
    }

    return set;
}
} // namespace qvn
