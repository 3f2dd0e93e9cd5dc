// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Designer.h"

#include <juce_events/juce_events.h>

#include <cmath>

namespace qvn
{
namespace
{
// The poll: short while parameters move (a request within the last half second), longer while
// audio runs, and longest when no block has come since the last pass: then only changes made off
// the message thread, which do not wake the thread, wait for the poll. Each wake-up costs about 10 µs.
constexpr int kActivePollMs = 1;
constexpr int kRunningPollMs = 5;
constexpr int kStoppedPollMs = 50;
constexpr juce::uint32 kActiveWindowMs = 500;

// A side that moved by more than this needs a new design.
constexpr float kDesignThresholdPhon = 0.01f;

bool pairMoved (CompensationPair designed, CompensationPair wanted) noexcept
{
    return std::abs (wanted.low - designed.low) > kDesignThresholdPhon
        || std::abs (wanted.high - designed.high) > kDesignThresholdPhon;
}
} // namespace

Designer::Designer (Designs& d, std::function<DesignRequest()> w, std::function<void()> each)
    : designs (d), wanted (std::move (w)), onEachPass (std::move (each))
{
}

Designer::~Designer()
{
    stop();
}

void Designer::start()
{
    if (! started.exchange (true))
        thread.startThread (juce::Thread::Priority::background);
}

void Designer::stop()
{
    started = true;
    thread.stopThread (-1);
}

void Designer::Thread::run()
{
    while (! threadShouldExit())
        wait (designer.pass());
}

void Designer::requestDesign() noexcept
{
    designRequested = true;

    if (juce::MessageManager::existsAndIsCurrentThread())
        thread.notify();
}

void Designer::blockProcessed() noexcept
{
    blocksProcessed.fetch_add (1, std::memory_order_relaxed);
}

int Designer::nextPassMs (juce::uint32 now) noexcept
{
    if (designRequested.exchange (false))
        lastRequestMs = now;

    const auto blocks = blocksProcessed.load (std::memory_order_relaxed);
    const auto audioRuns = std::exchange (blocksAtLastPass, blocks) != blocks;

    return now - lastRequestMs < kActiveWindowMs ? kActivePollMs
         : audioRuns                          ? kRunningPollMs
                                              : kStoppedPollMs;
}

int Designer::pass()
{
    designs.freeRetired();

    if (onEachPass)
        onEachPass();

    const auto nextMs = nextPassMs (juce::Time::getMillisecondCounter());

    // A preparation or an offline block holding the lock designs for itself; the pass comes back
    // soon rather than wait for it, so that every wait of the thread ends when it is told to stop.
    const std::unique_lock<std::mutex> lock (designMutex, std::try_to_lock);

    if (! lock.owns_lock())
        return kActivePollMs;

    const auto request = wanted();

    if (lastDesign.has_value() && ! pairMoved (lastDesign->pair, request.pair) && lastDesign->linearPhase == request.linearPhase)
        return nextMs;

    remember (request);
    auto set = design (request);
    auto snapshot = std::make_unique<MagnitudeSnapshot> (*set);
    designs.publish (std::move (set), std::move (snapshot));
    return nextMs;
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

    if (! pairMoved ({ running.lowPhon, running.highPhon }, request.pair)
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
    auto set = std::make_unique<FilterCoefficientSet> (request.pair.low, request.pair.high, request.sampleRate);

    if (request.linearPhase)
    {
        linearPhaseDesigner.prepare (request.sampleRate);
        set->linearPhaseKernel = linearPhaseDesigner.design (*set);
    }

    return set;
}
} // namespace qvn
