// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Compensation.h"
#include "Designs.h"
#include "LinearPhaseDesigner.h"

#include <juce_core/juce_core.h>

#include <atomic>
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
};

// Makes the coefficient sets and their snapshots for what the parameters ask for, and publishes
// them through the exchange. Its passes run on a thread of its own ("QVN Background"); only the
// message thread wakes it (waking a sleeping thread is a system call, which no thread that may be
// running audio can make), and otherwise it polls: every millisecond while parameters move, every
// few milliseconds while audio runs, and seldom when neither does.
//
// A preparation or an offline block may design on its own thread too; one design is made at a time,
// and a pass that began before a preparation never publishes after it.
class Designer
{
public:
    // `wanted` tells what the parameters ask for now; it is called on the designer's thread and on
    // whichever thread designs. `onEachPass` runs on the designer's thread before each pass.
    Designer (Designs&, std::function<DesignRequest()> wanted, std::function<void()> onEachPass = {});
    // Stops the thread, however long the machine keeps it waiting: a thread killed by force would
    // abort the host.
    ~Designer();

    // Starts the thread (once; never in a constructor, so that it cannot call into an object still
    // being built).
    void start();
    // Stops the thread for good; from then on passes run only when called.
    void stop();

    // Any thread: the parameters moved. Keeps the poll short, and wakes the thread at once when
    // called on the message thread.
    void requestDesign() noexcept;
    // Audio thread: a block is being processed (the designer polls more often while audio runs).
    void blockProcessed() noexcept;

    // One pass: frees what was retired, designs if what is wanted differs from the last design, and
    // publishes. Returns the milliseconds until the next.
    int pass();

    // Designs for a preparation: the set for the request, which from now on counts as the last
    // design; any set not yet taken is dropped and the new set's snapshot published. The set is the
    // audio side's to run.
    std::unique_ptr<FilterCoefficientSet> designForPreparation (const DesignRequest&);

    // A set for the request made now on the calling thread, unless `running` serves it already;
    // null then. For offline blocks, which must not depend on when this thread got to run.
    std::unique_ptr<FilterCoefficientSet> designUnlessServed (const FilterCoefficientSet& running);

    // The pair of the design begun last.
    CompensationPair lastPair() const noexcept { return { lastLow.load(), lastHigh.load() }; }

private:
    class Thread : public juce::Thread
    {
    public:
        explicit Thread (Designer& d) : juce::Thread ("QVN Background"), designer (d) {}
        void run() override;

    private:
        Designer& designer;
    };

    std::unique_ptr<FilterCoefficientSet> design (const DesignRequest&);
    void remember (const DesignRequest&) noexcept;
    int nextPassMs (juce::uint32 now) noexcept;

    Designs& designs;
    std::function<DesignRequest()> wanted;
    std::function<void()> onEachPass;

    // One design at a time: guards the linear-phase designer and what was designed last, and keeps
    // a pass from publishing after a preparation that began while it ran.
    std::mutex designMutex;
    LinearPhaseDesigner linearPhaseDesigner;
    std::optional<DesignRequest> lastDesign;

    std::atomic<float> lastLow { 0.0f }, lastHigh { 0.0f };

    // Pacing. Set by every request, on whatever thread.
    std::atomic<bool> designRequested { false };
    // Counted by the audio thread: whether blocks arrive.
    std::atomic<juce::uint32> blocksProcessed { 0 };
    juce::uint32 lastRequestMs = 0;     // designer thread only
    juce::uint32 blocksAtLastPass = 0;  // designer thread only

    std::atomic<bool> started { false };
    // Declared last: it stops before anything it reads goes.
    Thread thread { *this };
};
} // namespace qvn
