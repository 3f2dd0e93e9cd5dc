// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Retirable.h"

#include <atomic>
#include <memory>
#include <utility>

namespace qvn
{
// The one place where the plug-in's threads meet (besides the parameters' atomic values): designs
// go from the designer to the audio thread, what the audio thread is done with goes back to be
// freed, and snapshots of the designs go to a reader such as the editor. No mutex: every hand-over is one
// atomic exchange, so the audio thread never waits, allocates or frees here.
//
// Each call belongs to one side, and each side is one thread at a time:
//   designer  publish(), freeRetired(), dropPendingSet(). The designer's thread, or whoever holds
//             off its passes (a preparation, an offline block).
//   audio     takeSet(), retire(). The thread that runs the sets.
//   reader    lease(). Any thread but the audio thread, one at a time (the editor's timer).
// A set belongs to the exchange from publish() until takeSet() hands it to the audio side, which
// owns it until it retires it; the designer frees it at its next freeRetired(). A snapshot belongs to
// the exchange while published and to a lease while leased. Nothing is freed by a thread while
// another may still use it, and nothing is freed on the audio side.
//
// Set must be Retirable, and have `void inheritFrom (Set& replaced) noexcept`: a set that replaces one
// the audio side never took takes over what that one carried for the audio side and it lacks.
template <typename Set, typename Snapshot>
class DesignExchange
{
public:
    DesignExchange() = default;

    // Frees everything still held: no other thread may use the exchange any more.
    ~DesignExchange()
    {
        dropPendingSet();
        freeRetired();
        delete latestSnapshot.exchange (nullptr);
    }

    //==========================================================================
    // Designer

    // Hands a new set to the audio side and its snapshot to readers. A set the audio side never
    // took, and a snapshot nobody leased, are replaced and freed; the new set inherits from the
    // replaced one before the audio side can see it.
    void publish (std::unique_ptr<Set> set, std::unique_ptr<Snapshot> snapshot) noexcept
    {
        if (const std::unique_ptr<Set> replaced { pendingSet.exchange (nullptr) })
            set->inheritFrom (*replaced);

        pendingSet.store (set.release());
        publishSnapshot (std::move (snapshot));
    }

    // A snapshot alone: after a preparation, whose set goes to the audio side directly.
    void publishSnapshot (std::unique_ptr<Snapshot> snapshot) noexcept
    {
        delete latestSnapshot.exchange (snapshot.release());
    }

    // Frees what the audio side has retired since the last call; returns how many.
    int freeRetired() noexcept
    {
        int freed = 0;

        for (auto* item = retired.exchange (nullptr); item != nullptr; ++freed)
            delete std::exchange (item, item->nextRetired);

        return freed;
    }

    // Frees a set the audio side has not taken (a preparation, with audio stopped, makes its own).
    void dropPendingSet() noexcept
    {
        delete pendingSet.exchange (nullptr);
    }

    //==========================================================================
    // Audio

    // The newest set if one was published since the last call, else null; the audio side owns it
    // from now on, until it retires it.
    Set* takeSet() noexcept
    {
        return pendingSet.exchange (nullptr);
    }

    // Gives back a set, or anything else it took from one, that the audio side no longer uses.
    // Lock-free: the only other party, the designer, takes the whole list at once.
    void retire (Retirable* item) noexcept
    {
        item->nextRetired = retired.load();

        while (! retired.compare_exchange_weak (item->nextRetired, item))
        {
        }
    }

    //==========================================================================
    // Reader

    // Holds the newest snapshot, taken out of its slot, and keeps it alive for as long as the
    // lease lasts; then puts it back, unless a newer one was published meanwhile, in which case
    // the stale one is freed. Null while nothing is published (or another lease holds it).
    class Lease
    {
    public:
        explicit Lease (DesignExchange& e) noexcept : exchange (e), snapshot (e.latestSnapshot.exchange (nullptr)) {}

        ~Lease()
        {
            Snapshot* expected = nullptr;

            if (snapshot != nullptr && ! exchange.latestSnapshot.compare_exchange_strong (expected, snapshot))
                delete snapshot;
        }

        const Snapshot* get() const noexcept { return snapshot; }
        const Snapshot* operator->() const noexcept { return snapshot; }

        Lease (const Lease&) = delete;
        Lease& operator= (const Lease&) = delete;

    private:
        DesignExchange& exchange;
        Snapshot* snapshot;
    };

    Lease lease() noexcept { return Lease (*this); }

    DesignExchange (const DesignExchange&) = delete;
    DesignExchange& operator= (const DesignExchange&) = delete;

private:
    std::atomic<Set*> pendingSet { nullptr };      // designer → audio
    std::atomic<Retirable*> retired { nullptr };   // audio → designer: a list linked through nextRetired
    std::atomic<Snapshot*> latestSnapshot { nullptr };   // designer → reader
};
} // namespace qvn
