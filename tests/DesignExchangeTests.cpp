// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "design/DesignExchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

using namespace qvn;

namespace
{
// Items that count how many of them are alive, so that a leak or a double free shows.
template <typename Tag>
struct Counted final : Retirable
{
    explicit Counted (int v) : value (v) { ++alive; }
    ~Counted() override { --alive; }

    // Something a set may carry for the audio side, taken over from a replaced set by one without.
    void inheritFrom (Counted& replaced) noexcept
    {
        if (carried == 0)
            carried = std::exchange (replaced.carried, 0);
    }

    int value;
    int carried = 0;
    static inline std::atomic<int> alive { 0 };
};

using Set = Counted<struct SetTag>;
using Snapshot = Counted<struct SnapshotTag>;
using Exchange = DesignExchange<Set, Snapshot>;

void publish (Exchange& exchange, int value)
{
    exchange.publish (std::make_unique<Set> (value), std::make_unique<Snapshot> (value));
}
} // namespace

TEST (DesignExchange, TheAudioSideTakesTheNewestSetAndOneNeverTakenIsFreed)
{
    Exchange exchange;
    EXPECT_EQ (exchange.takeSet(), nullptr);

    publish (exchange, 1);
    publish (exchange, 2);
    EXPECT_EQ (Set::alive, 1) << "the set nobody took is freed by the next publication";

    auto* taken = exchange.takeSet();
    ASSERT_NE (taken, nullptr);
    EXPECT_EQ (taken->value, 2);
    EXPECT_EQ (exchange.takeSet(), nullptr) << "each set is handed over once";

    exchange.retire (taken);
    EXPECT_EQ (exchange.freeRetired(), 1);
    EXPECT_EQ (Set::alive, 0);
}

// What a set carries for the audio side is not lost with a set the audio side never took: the set
// that replaces it takes it over before the audio side can see it.
TEST (DesignExchange, ASetReplacedUntakenPassesOnWhatItCarried)
{
    Exchange exchange;
    auto first = std::make_unique<Set> (1);
    first->carried = 7;
    exchange.publish (std::move (first), std::make_unique<Snapshot> (1));
    publish (exchange, 2);

    auto* taken = exchange.takeSet();
    ASSERT_NE (taken, nullptr);
    EXPECT_EQ (taken->value, 2);
    EXPECT_EQ (taken->carried, 7);
    EXPECT_EQ (Set::alive, 1) << "the replaced set is freed all the same";
    exchange.retire (taken);
    exchange.freeRetired();
}

// The audio side may retire several sets between two passes of the designer; every one of them
// reaches it, and only the designer frees them.
TEST (DesignExchange, EverySetRetiredBetweenTwoPassesIsFreedByTheDesigner)
{
    Exchange exchange;
    std::vector<Set*> running;

    for (int value = 1; value <= 3; ++value)
    {
        publish (exchange, value);
        running.push_back (exchange.takeSet());
    }

    for (auto* set : running)
        exchange.retire (set);

    EXPECT_EQ (Set::alive, 3) << "retired, not freed";
    EXPECT_EQ (exchange.freeRetired(), 3);
    EXPECT_EQ (exchange.freeRetired(), 0);
    EXPECT_EQ (Set::alive, 0);
}

TEST (DesignExchange, ALeaseKeepsItsSnapshotWhileNewerOnesArrive)
{
    Exchange exchange;
    EXPECT_EQ (exchange.lease().get(), nullptr) << "nothing published yet";
    publish (exchange, 1);

    {
        const auto lease = exchange.lease();
        ASSERT_NE (lease.get(), nullptr);
        EXPECT_EQ (exchange.lease().get(), nullptr) << "one reader at a time";

        for (int value = 2; value <= 4; ++value)
            publish (exchange, value);

        EXPECT_EQ (lease->value, 1) << "the leased snapshot stays alive and unchanged";
        EXPECT_EQ (Snapshot::alive, 2);
    }

    EXPECT_EQ (Snapshot::alive, 1) << "the stale one goes with its lease";
    EXPECT_EQ (exchange.lease()->value, 4) << "the newest one stays published";

    {
        const auto lease = exchange.lease();
        EXPECT_EQ (lease->value, 4);
    }

    EXPECT_EQ (exchange.lease()->value, 4) << "given back when nothing newer came";
}

TEST (DesignExchange, WhatItStillHoldsIsFreedWithIt)
{
    {
        Exchange exchange;
        publish (exchange, 1);
        auto* taken = exchange.takeSet();
        publish (exchange, 2);
        exchange.retire (taken);
    }

    EXPECT_EQ (Set::alive, 0);
    EXPECT_EQ (Snapshot::alive, 0);

    Exchange exchange;
    publish (exchange, 1);
    exchange.dropPendingSet();
    EXPECT_EQ (exchange.takeSet(), nullptr);
    EXPECT_EQ (Set::alive, 0) << "a preparation drops what the audio side never took";
    EXPECT_EQ (exchange.lease()->value, 1) << "and keeps the snapshot";
}

// The three sides at once, as a designer, an audio thread and an editor run them (ThreadSanitizer
// runs this test): the audio side sees the sets in the order they were published, the reader only
// whole snapshots, and nothing is lost or freed twice.
TEST (DesignExchangeConcurrency, DesignerAudioAndReaderMeetOnlyHere)
{
    {
        Exchange exchange;
        std::atomic<bool> running { true };
        std::atomic<int> outOfOrder { 0 }, taken { 0 }, read { 0 };

        std::thread designer ([&]
        {
            for (int value = 1; running; ++value)
            {
                publish (exchange, value);
                exchange.freeRetired();
            }
        });

        std::thread audio ([&]
        {
            Set* active = nullptr;

            while (running)
                if (auto* set = exchange.takeSet())
                {
                    outOfOrder += active != nullptr && set->value <= active->value ? 1 : 0;

                    if (active != nullptr)
                        exchange.retire (active);

                    active = set;
                    ++taken;
                }

            if (active != nullptr)
                exchange.retire (active);
        });

        std::thread reader ([&]
        {
            while (running)
                if (const auto lease = exchange.lease(); lease.get() != nullptr && lease->value > 0)
                    ++read;
        });

        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        running = false;
        designer.join();
        audio.join();
        reader.join();

        EXPECT_EQ (outOfOrder, 0);
        EXPECT_GT (taken, 10);
        EXPECT_GT (read, 10);
    }

    EXPECT_EQ (Set::alive, 0);
    EXPECT_EQ (Snapshot::alive, 0);
}
