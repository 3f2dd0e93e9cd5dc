// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/DesignedSets.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <mutex>
#include <sched.h>
#include <random>
#include <thread>

using namespace qvn;
using namespace qvn::test;

namespace
{
void processSilence (QVNProcessor& p, int samples = 64, int channels = 2)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

// A designer on its own, whose passes run only when the test calls them, designing for `wanted`.
struct ManualDesigner
{
    Designs designs;
    DesignRequest wanted;
    Designer designer { designs, [this] { return wanted; } };

    // The newest published snapshot's pair, or NaNs while nothing is published.
    CompensationPair shown()
    {
        const auto lease = designs.lease();
        return lease.get() != nullptr ? CompensationPair { lease->lowPhon, lease->highPhon }
                                      : CompensationPair { std::nanf (""), std::nanf ("") };
    }
};
} // namespace

TEST (Designer, ItsFirstPassDesignsAndEachPassPublishesASetWithItsSnapshot)
{
    ManualDesigner d;
    d.designer.pass();
    auto first = std::unique_ptr<FilterCoefficientSet> (d.designs.takeSet());
    ASSERT_NE (first, nullptr) << "the first pass designs, whatever is wanted";
    EXPECT_EQ (first->lowPhon, 0.0f);

    d.designer.pass();
    EXPECT_EQ (d.designs.takeSet(), nullptr) << "nothing new is wanted";

    d.wanted = { { 10.0f, -5.0f }, false, 96000.0 };
    d.designer.pass();
    const std::unique_ptr<FilterCoefficientSet> set (d.designs.takeSet());
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (set->lowPhon, 10.0f);
    EXPECT_EQ (set->highPhon, -5.0f);
    EXPECT_EQ (set->sampleRate, 96000.0);
    EXPECT_EQ (set->linearPhaseKernel, nullptr) << "linear phase was not asked for";

    const auto snapshot = d.designs.lease();
    ASSERT_NE (snapshot.get(), nullptr);
    EXPECT_EQ (snapshot->magnitudesDb, MagnitudeSnapshot (*set).magnitudesDb) << "the snapshot is the set's";
    EXPECT_EQ (snapshot->sampleRate, 96000.0);
}

TEST (Designer, DesignsOnlyWhenASideMovesMoreThanAHundredthOfAPhonOrTheModeChanges)
{
    ManualDesigner d;
    struct Step { float low, high; bool linearPhase; float shownLow; };
    const Step steps[] { { 10.0f, 0.0f, false, 10.0f }, { 10.005f, 0.0f, false, 10.0f }, { 10.0099f, 0.0f, false, 10.0f },
                         { 10.02f, 0.0f, false, 10.02f }, { 10.02f, 0.009f, false, 10.02f }, { 9.9f, 0.0f, false, 9.9f },
                         { 9.905f, 0.0f, true, 9.905f } };

    for (const auto& step : steps)
    {
        d.wanted = { { step.low, step.high }, step.linearPhase, 48000.0 };
        d.designer.pass();
        EXPECT_EQ (d.shown().low, step.shownLow) << step.low << " / " << step.high;
    }

    const std::unique_ptr<FilterCoefficientSet> set (d.designs.takeSet());
    ASSERT_NE (set, nullptr);
    EXPECT_NE (set->linearPhaseKernel, nullptr) << "designed with its linear-phase filter";
}

// The linear-phase mode's buffers are made by the designer, for the audio's channels, and travel
// with the first set with a filter after minimum phase (or after none); the audio side keeps them
// until it runs a set without one. A preparation's set goes to the audio side, which makes its own.
TEST (Designer, TheFirstLinearPhaseSetAfterMinimumPhaseBringsTheModesBuffers)
{
    ManualDesigner d;
    struct Step { float phon; bool linearPhase; int channels; bool brings; };
    const Step steps[] { { 0.0f, true, 3, true }, { 5.0f, true, 3, false }, { 5.0f, false, 3, false },
                         { 6.0f, false, 3, false }, { 6.0f, true, 1, true }, { 7.0f, true, 1, false } };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (testing::Message() << step.phon << " phon, " << (step.linearPhase ? "linear" : "minimum") << " phase");
        d.wanted = { { step.phon, step.phon }, step.linearPhase, 96000.0, step.channels };
        d.designer.pass();
        const std::unique_ptr<FilterCoefficientSet> set (d.designs.takeSet());
        ASSERT_NE (set, nullptr);
        ASSERT_EQ (set->linearPhaseStage != nullptr, step.brings);
        EXPECT_TRUE (! step.brings || set->linearPhaseStage->fits (step.channels, 96000.0));
    }

    d.wanted = { { 0.0f, 0.0f }, false, 96000.0, 2 };
    d.designer.pass();
    d.designs.dropPendingSet();
    d.wanted.linearPhase = true;
    EXPECT_EQ (d.designer.designForPreparation (d.wanted)->linearPhaseStage, nullptr);
    d.wanted.pair = { 3.0f, 3.0f };
    d.designer.pass();
    const std::unique_ptr<FilterCoefficientSet> afterPreparation (d.designs.takeSet());
    EXPECT_EQ (afterPreparation->linearPhaseStage, nullptr) << "the audio side has the preparation's";
}

// A preparation designs for itself; a pass that follows it has nothing left to design, and the set
// the audio side never took is gone.
TEST (Designer, APreparationsDesignCountsAsTheLastOne)
{
    ManualDesigner d;
    d.wanted = { { 5.0f, 5.0f }, false, 48000.0 };
    d.designer.pass();

    d.wanted = { { 7.0f, 7.0f }, false, 44100.0 };
    const auto set = d.designer.designForPreparation (d.wanted);
    EXPECT_EQ (set->sampleRate, 44100.0);
    EXPECT_EQ (d.designs.takeSet(), nullptr) << "the set designed before the preparation is dropped";
    EXPECT_EQ (d.shown().low, 7.0f) << "its snapshot is published";

    d.designer.pass();
    EXPECT_EQ (d.designs.takeSet(), nullptr);
}

// Off real time nothing waits for the designer's thread: a switch into linear phase brings its own
// stage and filter, and the one back lets them go.
TEST (Designer, OfflineTheModeSwitchesWithoutTheDesignersThread)
{
    QVNProcessor p;
    QVNProcessorProbe probe (p);
    p.setNonRealtime (true);
    prepare (p, 48000, 64);
    probe.designer().stop();
    EXPECT_EQ (probe.engine().linearPhaseStage(), nullptr);

    for (const auto mode : { ProcessingMode::linearPhase, ProcessingMode::minimumPhase })
    {
        setParameter (p, "mode", mode == ProcessingMode::linearPhase ? 1.0f : 0.0f);
        for (int k = 0; k < 40; ++k)
            processSilence (p);
        EXPECT_EQ (probe.engine().activeMode(), mode);
        EXPECT_EQ (probe.engine().linearPhaseStage() != nullptr, mode == ProcessingMode::linearPhase);
    }
}

TEST (Designer, OfflineAPassingSetIsKept)
{
    ManualDesigner d;
    d.wanted = { { 12.0f, 12.0f }, true, 48000.0 };
    const FilterCoefficientSet same (12.005f, 12.0f, 48000.0), other (12.5f, 12.0f, 48000.0);

    auto replacement = d.designer.designUnlessServed (same);
    ASSERT_NE (replacement, nullptr) << "linear phase needs the set's filter";
    EXPECT_EQ (d.designer.designUnlessServed (*replacement), nullptr);
    EXPECT_NE (d.designer.designUnlessServed (other), nullptr);

    d.wanted.linearPhase = false;
    EXPECT_EQ (d.designer.designUnlessServed (same), nullptr);
}

TEST (Designer, BandsAtOrAboveHalfTheSampleRateStayStable)
{
    for (double rate : { 8000.0, 16000.0, 22050.0, 22155.0 })
    {
        QVNProcessor p;
        setParameter (p, "phon", 40.0f);
        prepare (p, rate, 256);

        const auto input = noise (2, (int) rate * 2, 7, 0.25f);
        const auto output = render (p, input, 256);
        const auto tail = output.getRMSLevel (0, output.getNumSamples() / 2, output.getNumSamples() / 2);

        EXPECT_GT (tail, 0.01f) << rate << " Hz: a blown-up filter is silenced by the output guard";
        EXPECT_LT (tail, 50.0f) << rate;
        EXPECT_TRUE (std::isfinite (output.getMagnitude (0, output.getNumSamples()))) << rate;
    }
}

TEST (DesignerConcurrency, AfterAPreparationTheAudioThreadRunsASetForThePreparedRate)
{
    QVNProcessor p;
    QVNProcessorProbe probe (p);
    std::atomic<bool> running { true };

    // The real designer thread keeps redesigning while preparations change the rate.
    std::thread mover ([&]
    {
        std::mt19937 rng (3);
        while (running)
            setParameter (p, "phon", (float) (rng() % 8000) / 100.0f - 40.0f);
    });

    const double rates[] { 44100.0, 48000.0, 96000.0, 22050.0 };

    for (int i = 0; i < 300; ++i)
    {
        const auto rate = rates[i % 4];
        prepare (p, rate, 64);

        for (int block = 0; block < 3; ++block)
        {
            processSilence (p);
            ASSERT_NE (probe.engine().activeSet(), nullptr);
            ASSERT_EQ (probe.engine().activeSet()->sampleRate, rate) << "iteration " << i;
        }
    }

    running = false;
    mover.join();
}

TEST (DesignerConcurrency, OfflineAPairSetBeforeABlockActsFromThatBlock)
{
    // Non-real-time (a bounce, LV2 free-wheeling, VST3 offline): every run gives the output a
    // real-time run would give if the designer's set arrived exactly at the block where the
    // parameter moved, whatever the designer thread does meanwhile. Changes before blocks 20, 45
    // and 46 (the last one too small to need a design), in both modes.
    struct Change { int block; float phon; };
    const Change changes[] { { 20, 12.0f }, { 45, -7.5f }, { 46, -7.505f } };
    const auto input = noise (2, 64 * 200, 41);

    for (bool linear : { false, true })
    {
        SCOPED_TRACE (linear ? "linear phase" : "minimum phase");
        const auto run = [&] (bool offline)
        {
            QVNProcessor p;
            QVNProcessorProbe probe (p);
            setParameter (p, "phon", 3.0f);
            setParameter (p, "mode", linear ? 1.0f : 0.0f);
            p.setNonRealtime (offline);
            prepare (p, 48000, 64);
            if (! offline)
                probe.designer().stop();

            juce::AudioBuffer<float> out (input);
            juce::MidiBuffer midi;
            for (int k = 0; k < 200; ++k)
            {
                for (const auto& change : changes)
                {
                    if (change.block != k)
                        continue;
                    setParameter (p, "phon", change.phon);
                    const auto [low, high] = p.effectiveCompensation();
                    if (! offline && std::abs (low - probe.engine().activeSet()->lowPhon) > 0.01f)
                        publish (p.designs(), designedSet (low, high, 48000.0, linear));
                }
                juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, k * 64, 64);
                p.processBlock (block, midi);
            }
            return out;
        };

        const auto reference = run (false);
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto offline = run (true);
            for (int i = 0; i < input.getNumSamples(); ++i)
                ASSERT_EQ (offline.getSample (1, i), reference.getSample (1, i)) << "run " << attempt << ", sample " << i;
        }
    }
}

TEST (DesignerConcurrency, EverySetTheAudioRunsIsOneDesignWhateverMovesMeanwhile)
{
    QVNProcessor p;
    QVNProcessorProbe probe (p);
    prepare (p, 48000.0, 128);
    std::atomic<bool> running { true };
    std::atomic<int> inconsistent { 0 }, setsChecked { 0 }, snapshotsRead { 0 };

    std::vector<std::thread> movers;
    for (unsigned seed = 1; seed <= 3; ++seed)
        movers.emplace_back ([&, seed]
        {
            std::mt19937 rng (seed);
            const char* ids[] { "phon", "comp_lo", "comp_hi", "output_gain", "comp_link", "out_auto_makeup", "mode" };
            while (running)
            {
                const auto* id = ids[rng() % 7];
                auto* param = p.parameters.getParameter (id);
                param->setValueNotifyingHost ((float) (rng() % 1000) / 999.0f);
            }
        });

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        const FilterCoefficientSet* checked = nullptr;

        while (running)
        {
            buffer.clear();
            p.processBlock (buffer, midi);
            const auto* set = probe.engine().activeSet();

            if (set != checked)
            {
                // Every section the audio thread runs must come from the one design the set names:
                // its impulse response equals that of a cascade built from a fresh design.
                const FilterCoefficientSet expected (set->lowPhon, set->highPhon, set->sampleRate);
                SectionCascade runningCopy = probe.engine().cascade(), reference;
                runningCopy.reset();
                reference.prepare (1);
                reference.setCoefficients (expected.coefficients);
                std::array<float, 64> a {}, b {};
                a[0] = b[0] = 1.0f;
                float* const first[] { a.data() };
                float* const second[] { b.data() };
                runningCopy.process (first, 1, 64);
                reference.process (second, 1, 64);
                if (a != b)
                    ++inconsistent;
                checked = set;
                ++setsChecked;
            }
        }
    });

    std::thread reader ([&]
    {
        while (running)
        {
            const auto lease = p.designs().lease();
            if (const auto* s = lease.get())
            {
                float sum = 0;
                for (auto v : s->magnitudesDb)
                    sum += v;
                if (std::isfinite (sum))
                    ++snapshotsRead;
            }
            std::this_thread::yield();
        }
    });

    // Three seconds, and longer until enough sets went by: a switch of mode has a linear-phase
    // filter designed, which takes a while in a sanitizer's build.
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while (elapsed() < std::chrono::seconds (3)
           || ((setsChecked <= 10 || snapshotsRead <= 10) && elapsed() < std::chrono::seconds (60)))
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    running = false;

    for (auto& t : movers)
        t.join();
    audio.join();
    reader.join();

    EXPECT_EQ (inconsistent.load(), 0);
    EXPECT_GT (setsChecked.load(), 10);
    EXPECT_GT (snapshotsRead.load(), 10);
}

// The designer runs from the end of the processor's constructor on, also while a subclass is still
// being built or already being torn down, which rewrites the object's vtable pointers. The thread
// must not depend on them (ThreadSanitizer runs this test), and keeps designing for the subclass.
TEST (DesignerConcurrency, RunsBesideASubclassBeingBuiltAndTornDown)
{
    struct Subclass : QVNProcessor
    {
        void parameterChanged (const juce::String& id, float value) override
        {
            ++changes;
            QVNProcessor::parameterChanged (id, value);
        }
        std::atomic<int> changes { 0 };
    };

    for (int i = 0; i < 20; ++i)
    {
        Subclass p;
        p.prepareToPlay (48000.0, 512);   // starts the designer
        const auto phon = 10.0f + (float) i;
        setParameter (p, "phon", phon);
        EXPECT_EQ (p.changes.load(), 1);

        const auto designed = [&] { const auto lease = p.designs().lease(); return lease.get() != nullptr && lease->lowPhon == phon; };
        for (int wait = 0; wait < 2000 && ! designed(); ++wait)
            juce::Thread::sleep (1);
        ASSERT_TRUE (designed()) << "the designer never ran";
    }
}

namespace
{
// Collects what the framework logs, such as a thread it had to kill.
struct LogCollector : juce::Logger
{
    LogCollector() { juce::Logger::setCurrentLogger (this); }
    ~LogCollector() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        messages.add (message);
    }
    juce::StringArray all()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return messages;
    }

    std::mutex mutex;
    juce::StringArray messages;
};

// Keeps the calling thread, and every thread it starts from now on, on one processor; and that
// processor busy with as many spinning threads as asked, for the given time.
class OneBusyProcessor
{
public:
    OneBusyProcessor()
    {
        ::sched_getaffinity (0, sizeof (original), &original);
        cpu_set_t one;
        CPU_ZERO (&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET (c, &original))
            {
                CPU_SET (c, &one);
                break;
            }
        ::sched_setaffinity (0, sizeof (one), &one);
    }

    ~OneBusyProcessor()
    {
        for (auto& t : spinners)
            t.join();
        ::sched_setaffinity (0, sizeof (original), &original);
    }

    void keepBusy (int threads, std::chrono::milliseconds duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        for (int i = 0; i < threads; ++i)
            spinners.emplace_back ([end] { while (std::chrono::steady_clock::now() < end) {} });
    }

private:
    cpu_set_t original;
    std::vector<std::thread> spinners;
};

// Gives every thread of this process of that name the idle scheduling class, waiting (up to a
// second) for one to take the name: they then run only while nothing else wants their processor
// (the background priority the framework asks for on other systems).
bool idleThreadsNamed (const std::string& name)
{
    for (int attempt = 0; attempt < 1000; ++attempt, juce::Thread::sleep (1))
    {
        bool any = false;

        for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        {
            std::string comm;
            std::getline (std::ifstream (task.path() / "comm"), comm);
            const sched_param param {};

            if (comm == name && ::sched_setscheduler (std::stoi (task.path().filename().string()), SCHED_IDLE, &param) == 0)
                any = true;
        }

        if (any)
            return true;
    }

    return false;
}
} // namespace

// However long the machine keeps the designer from running, the processor's destruction waits for it
// to stop by itself: a thread killed by force would abort the host. Processors are made, prepared
// and destroyed in both modes; once the designer has begun a design, its processor is kept busy
// for longer than a second, so that a linear-phase design (some 35 ms of work at 192 kHz) cannot
// end before the destruction has waited a second.
TEST (DesignerConcurrency, StopsByItselfHoweverLongItIsKeptWaiting)
{
    LogCollector log;
    OneBusyProcessor cpu;
    auto longestWait = std::chrono::steady_clock::duration::zero();

    for (int cycle = 0; cycle < 8; ++cycle)
    {
        auto p = std::make_unique<QVNProcessor>();
        QVNProcessorProbe probe (*p);
        setParameter (*p, "mode", (float) (cycle % 2));
        prepare (*p, 192000, 512);   // starts the designer

        setParameter (*p, "phon", 20.0f);
        for (int wait = 0; wait < 5000 && probe.designer().lastPair().low != 20.0f; ++wait)
            juce::Thread::sleep (1);
        ASSERT_EQ (probe.designer().lastPair().low, 20.0f) << "the designer never began the design";

        ASSERT_TRUE (idleThreadsNamed ("QVN Background"));
        cpu.keepBusy (1, std::chrono::milliseconds (1200));

        const auto start = std::chrono::steady_clock::now();
        p.reset();
        longestWait = std::max (longestWait, std::chrono::steady_clock::now() - start);
    }

    EXPECT_GT (longestWait, std::chrono::seconds (1)) << "no designer was kept waiting";
    EXPECT_FALSE (log.all().joinIntoString ("\n").contains ("killing thread")) << log.all().joinIntoString ("\n");
}

namespace
{
// Designers on the process's pool, each designing for a level that a test moves.
struct PooledDesigner
{
    explicit PooledDesigner (bool linearPhase = false, double rate = 48000.0) : linear (linearPhase), sampleRate (rate) {}

    ~PooledDesigner()
    {
        designer.reset();
        alive = false;
    }

    void moveTo (float level)
    {
        wanted = level;
        designer->requestDesign();
    }

    const bool linear;
    const double sampleRate;
    std::atomic<float> wanted { 0.0f };
    std::atomic<bool> alive { true };
    std::atomic<int> asked { 0 };
    std::atomic<int> askedWhileGone { 0 };
    Designs designs;
    std::unique_ptr<Designer> designer = std::make_unique<Designer> (designs, [this]
    {
        ++asked;
        if (! alive)
            ++askedWhileGone;
        return DesignRequest { { wanted.load(), wanted.load() }, linear, sampleRate };
    });
};

// The threads of this process of that name: their count and voluntary context switches (wake-ups).
std::pair<int, long> threadsNamed (const std::string& name)
{
    int count = 0;
    long switches = 0;

    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::string comm;
        std::getline (std::ifstream (task.path() / "comm"), comm);

        if (comm != name)
            continue;

        ++count;
        std::ifstream status (task.path() / "status");

        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                switches += std::stol (line.substr (24));
    }

    return { count, switches };
}

template <typename Condition>
bool waitFor (Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds (10))
{
    const auto end = std::chrono::steady_clock::now() + limit;

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}
} // namespace

// Many instances moved at once from several threads: each instance's audio side only ever takes
// sets newer than the one it runs (levels only rise here), and once the moves stop, every instance
// runs a set for its last level. In both modes (linear phase paces its designs).
TEST (DesignerPoolConcurrency, EachInstancesDesignsArriveInOrderAndTheLastIsAlwaysDesigned)
{
    for (const bool linear : { false, true })
    {
        SCOPED_TRACE (linear ? "linear phase" : "minimum phase");
        const int instances = linear ? 6 : 24;
        const int steps = linear ? 40 : 400;
        std::vector<std::unique_ptr<PooledDesigner>> all;

        const auto first = -30.0f, last = first + 0.02f * (float) steps;

        for (int i = 0; i < instances; ++i)
        {
            all.push_back (std::make_unique<PooledDesigner> (linear, 22050.0));
            all.back()->wanted = first;
            all.back()->designer->start();
        }

        std::atomic<bool> moving { true };
        std::atomic<int> outOfOrder { 0 };
        std::vector<float> running ((size_t) instances, -100.0f);
        bool allLast = false;

        // The audio side of every instance; it stops once the moves are over and every instance
        // runs its last level, or after ten seconds.
        std::thread audio ([&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

            while (! allLast && std::chrono::steady_clock::now() < deadline)
            {
                const auto moved = ! moving;
                allLast = true;

                for (size_t i = 0; i < all.size(); ++i)
                {
                    if (auto* set = all[i]->designs.takeSet())
                    {
                        if (set->lowPhon <= running[i])
                            ++outOfOrder;
                        running[i] = set->lowPhon;
                        all[i]->designs.retire (set);
                    }

                    allLast = allLast && moved && running[i] == last;
                }

                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
        });

        // Two threads move the instances, each half of them, in steps of 0.02 phon.
        std::vector<std::thread> movers;
        for (int half = 0; half < 2; ++half)
            movers.emplace_back ([&, half]
            {
                for (int step = 1; step <= steps; ++step)
                {
                    for (int i = half; i < instances; i += 2)
                        all[(size_t) i]->moveTo (first + 0.02f * (float) step);
                    std::this_thread::sleep_for (std::chrono::microseconds (linear ? 2000 : 200));
                }
            });

        for (auto& m : movers)
            m.join();

        moving = false;
        audio.join();

        EXPECT_EQ (outOfOrder.load(), 0);
        EXPECT_TRUE (allLast) << "a last level never reached the audio side";
        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ (running[i], last) << "instance " << i;
    }
}

// Fifty instances share the threads of one pool, no more than the machine has cores; every one's
// change is designed; and once nothing moves, the pool's threads sleep: not one wakes up while the
// instances sit still.
TEST (DesignerPoolConcurrency, FiftyInstancesShareOnePoolThatSleepsWhileNothingMoves)
{
    std::vector<std::unique_ptr<PooledDesigner>> all;

    for (int i = 0; i < 50; ++i)
    {
        all.push_back (std::make_unique<PooledDesigner>());
        all.back()->designer->start();
    }

    for (size_t i = 0; i < all.size(); ++i)
        all[i]->moveTo (0.5f * (float) i - 12.0f);

    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_TRUE (waitFor ([&]
        {
            const auto lease = all[i]->designs.lease();
            return lease.get() != nullptr && lease->lowPhon == 0.5f * (float) i - 12.0f;
        })) << "instance " << i;

    const auto [threads, _] = threadsNamed ("QVN Background");
    EXPECT_GE (threads, 1);
    EXPECT_LE (threads, (int) std::max (1u, std::thread::hardware_concurrency()));

    // What the audio side leaves is collected for a second after the last design; then all sleep.
    std::this_thread::sleep_for (std::chrono::milliseconds (DesignerPool::kNoticeWindowMs + 500));
    int askedBefore = 0;
    for (const auto& d : all)
        askedBefore += d->asked;
    const auto before = threadsNamed ("QVN Background").second;

    std::this_thread::sleep_for (std::chrono::milliseconds (500));

    int askedAfter = 0;
    for (const auto& d : all)
        askedAfter += d->asked;
    EXPECT_EQ (threadsNamed ("QVN Background").second, before) << "a pool thread woke while nothing moved";
    EXPECT_EQ (askedAfter, askedBefore) << "a pass ran while nothing moved";
}

// Instances destroyed while the pool designs for them (linear phase at 192 kHz: long designs) and
// while the others go on being moved: a destroyed instance is never asked again, the others'
// last levels are designed, and the work buffers stay the pool's, not one set per instance.
TEST (DesignerPoolConcurrency, DestroyedWhileBusyAndTheOthersCarryOn)
{
    std::vector<std::unique_ptr<PooledDesigner>> all;

    for (int i = 0; i < 12; ++i)
    {
        all.push_back (std::make_unique<PooledDesigner> (true, 192000.0));
        all.back()->designer->start();
    }

    std::mt19937 random (17);
    std::vector<std::unique_ptr<PooledDesigner>> gone;

    for (int round = 0; round < 6; ++round)
    {
        for (auto& d : all)
            d->moveTo (1.0f + (float) round);

        // Wait until some design has begun, then destroy one instance at random.
        waitFor ([&] { for (auto& d : all) if (d->designer->lastPair().low == 1.0f + (float) round) return true; return false; });
        auto victim = all.begin() + (long) (random() % all.size());
        (*victim)->designer.reset();
        gone.push_back (std::move (*victim));
        all.erase (victim);
    }

    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_TRUE (waitFor ([&] { return all[i]->designer->lastPair().low == 6.0f && ! all[i]->designer->isDesignRequested(); }))
            << "instance " << i;

    for (const auto& d : gone)
        EXPECT_EQ (d->askedWhileGone.load(), 0);

    const auto pool = DesignerPool::shared();
    EXPECT_LE (pool->numWorkspaces(), pool->numThreads()) << "work buffers per instance";
    EXPECT_GE (pool->numWorkspaces(), 1);
}
