// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Compensation.h"
#include "Designs.h"
#include "DesignerPool.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qvn
{
// What a design is made for.
struct DesignRequest
{
    CompensationPair pair;
    // With the linear-phase filter, which costs far more than the sections: made only while linear
    // phase is asked for.
    bool linearPhase = false;
    double sampleRate = 48000.0;
    // The channels the audio runs: the first linear-phase set after minimum phase brings the
    // mode's buffers, sized for them.
    int numChannels = 2;
    ISO226::ContourSet contours = ISO226::ContourSet::iso2023;
};

// Makes the coefficient sets and their snapshots for what the parameters ask for, and publishes
// them through the exchange. Its passes run on the process's designer pool (DesignerPool.h) from
// start() to stop(), whenever a change asks for one; a preparation or an offline block may design
// on its own thread too. One design is made at a time, and a pass that began before a preparation
// never publishes after it.
class Designer
{
public:
    // `wanted` tells what the parameters ask for now; it is called on the pool's threads and on
    // whichever thread designs. `notice` runs off the audio thread before each pass and whenever the
    // pool collects what the audio side left (DesignerPool.h).
    Designer (Designs&, std::function<DesignRequest()> wanted, std::function<void()> notice = {});
    // Stops the passes; waits for one that runs.
    ~Designer();

    // Has the pool run passes (never in a constructor, so that no pass can call into an object
    // still being built); a first one at once.
    void start();
    // Stops the passes for good, waiting for one that runs; from then on passes run only when called.
    void stop();

    // Any thread: the parameters moved. Wakes the pool at once unless the calling thread may be
    // running audio (it has processed a block, and is not the message thread); the pool then sees
    // the request when it next looks.
    void requestDesign() noexcept;
    // Audio thread: a block is being processed (by this thread, which from now on never wakes the pool).
    void blockProcessed() noexcept;
    // Whether a change has asked for a pass that has not begun yet.
    bool isDesignRequested() const noexcept { return designRequested.load(); }

    // One pass: frees what was retired, designs if what is wanted differs from the last design, and
    // publishes. A linear-phase set that follows a minimum-phase one (or none) carries the mode's
    // buffers (LinearPhaseStage), made here rather than on the audio thread. Returns the
    // milliseconds before the next pass may begin (counted from its start): 0, or after a
    // linear-phase design the pause that paces them.
    int pass();

    // Designs for a preparation: the set for the request, which from now on counts as the last
    // design; any set not yet taken is dropped and the new set's snapshot published. The set is the
    // audio side's to run.
    std::unique_ptr<FilterCoefficientSet> designForPreparation (const DesignRequest&);

    // A set for the request made now on the calling thread, unless `running` serves it already;
    // null then. For offline blocks, which must not depend on when the pool got to run.
    std::unique_ptr<FilterCoefficientSet> designUnlessServed (const FilterCoefficientSet& running);

    // The pair of the design begun last.
    CompensationPair lastPair() const noexcept { return { lastLow.load(), lastHigh.load() }; }

    // While automation keeps moving, a linear-phase design begins at most every kLinearPhasePaceMs,
    // and less often where designs cost more than kLinearPhaseShare of a core at that pace; each
    // hand-over's fade carries the motion between them.
    static constexpr int kLinearPhasePaceMs = 40;
    static constexpr double kLinearPhaseShare = 0.12;

private:
    friend class DesignerPool;

    // The part of a pass that designs and publishes; returns the pause before the next.
    int designIfWanted();
    std::unique_ptr<FilterCoefficientSet> design (const DesignRequest&);
    void remember (const DesignRequest&) noexcept;
    // Off the audio thread, whenever the pool looks: frees what the audio side retired and runs
    // `notice`.
    void collect();

    Designs& designs;
    std::function<DesignRequest()> wanted;
    std::function<void()> notice;
    const std::shared_ptr<DesignerPool> pool;

    // One design at a time: guards what was designed last, and keeps a pass from publishing after
    // a preparation that began while it ran.
    std::mutex designMutex;
    std::optional<DesignRequest> lastDesign;

    std::atomic<float> lastLow { 0.0f }, lastHigh { 0.0f };

    std::atomic<bool> designRequested { false };
    std::atomic<bool> added { false };

    // The pool's, under its mutex: whether a pool thread runs a pass (or a collection) of this
    // designer, and when the next pass may begin.
    bool inPass = false;
    std::chrono::steady_clock::time_point notBefore {};
};
} // namespace qvn
