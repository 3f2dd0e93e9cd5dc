// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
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

using namespace qvntest;

namespace
{
// A processor whose designer runs only when the test says so.
struct ManualDesigner
{
    ManualDesigner() { probe.stopDesigner(); }
    QVNProcessor processor;
    QVNProcessorProbe probe { processor };
};

void processSilence (QVNProcessor& p, int samples = 64, int channels = 2)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}
} // namespace

TEST (Designer, PublishesASetAndSnapshotWithinOnePass)
{
    ManualDesigner d;
    d.probe.designerPass();
    EXPECT_EQ (d.probe.pendingSet(), nullptr) << "default parameters need no design";
    EXPECT_EQ (d.probe.latestSnapshot(), nullptr);

    setParameter (d.processor, "phon", 10.0f);
    d.probe.designerPass();

    auto* set = d.probe.pendingSet();
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (set->lowPhon, 10.0f);
    EXPECT_EQ (set->highPhon, 10.0f);
    EXPECT_EQ (set->sampleRate, 48000.0);

    auto* snapshot = d.probe.latestSnapshot();
    ASSERT_NE (snapshot, nullptr);
    EXPECT_FLOAT_EQ (snapshot->bands[0].gainDb, 8.9036f);
    EXPECT_NEAR (snapshot->frequencies[0], 20.0f, 1e-3f);
    EXPECT_NEAR (snapshot->frequencies[255], 20000.0f, 0.01f);
}

TEST (Designer, DesignsOnlyWhenASideMovesMoreThanAHundredthOfAPhon)
{
    ManualDesigner d;
    auto& phon = d.probe.phonValue();
    const MagnitudeSnapshot* snapshotBefore = d.probe.latestSnapshot();

    struct Step { float phon; bool designs; };
    const Step steps[] { { 10.0f, true }, { 10.005f, false }, { 10.0099f, false }, { 10.02f, true },
                         { 10.025f, false }, { 9.9f, true } };

    for (const auto& step : steps)
    {
        phon.store (step.phon);
        d.probe.designerPass();
        const auto* snapshot = d.probe.latestSnapshot();
        EXPECT_EQ (snapshot != snapshotBefore, step.designs) << step.phon;
        snapshotBefore = snapshot;
    }
}

TEST (Designer, OutputGainMovesTheDesignOnlyWhileLinkedWithAutoMakeup)
{
    ManualDesigner d;
    setParameter (d.processor, "output_gain", -2.0f);
    d.probe.designerPass();
    ASSERT_NE (d.probe.pendingSet(), nullptr);
    EXPECT_EQ (d.probe.pendingSet()->lowPhon, 2.0f);

    setParameter (d.processor, "comp_link", 0.0f);
    d.probe.designerPass();   // the pair becomes (0, 0)
    auto* before = d.probe.latestSnapshot();
    setParameter (d.processor, "output_gain", 3.0f);
    d.probe.designerPass();
    EXPECT_EQ (d.probe.latestSnapshot(), before);
}

TEST (Designer, SplitPairDrivesTheTwoHalvesButTheBandListShowsTheLowSide)
{
    ManualDesigner d;
    setParameter (d.processor, "comp_link", 0.0f);
    setParameter (d.processor, "comp_lo", 20.0f);
    setParameter (d.processor, "comp_hi", -20.0f);
    d.probe.designerPass();

    auto* set = d.probe.pendingSet();
    ASSERT_NE (set, nullptr);

    for (size_t k = 0; k < 14; ++k)
    {
        // At 48 kHz the sections are exactly the framework's single-precision design, as they always were.
        const auto gain = ISO226::kBellGainsDb[k < 7 ? 60 : 20][k];
        const auto expected = juce::dsp::IIR::Coefficients<float>::makePeakFilter (
            48000.0, ISO226::kBellTopology[k].frequencyHz, ISO226::kBellTopology[k].q, std::pow (10.0f, gain / 20.0f));
        const auto* e = expected->getRawCoefficients();
        const auto& c = set->coefficients[k];
        EXPECT_EQ ((std::array<double, 5> { c.b0, c.b1, c.b2, c.a1, c.a2 }),
                   (std::array<double, 5> { e[0], e[1], e[2], e[3], e[4] })) << "band " << k;
        EXPECT_EQ (d.probe.latestSnapshot()->bands[k].gainDb, ISO226::kBellGainsDb[60][k]) << "band " << k;
    }
}

TEST (Designer, ASetTheAudioThreadNeverTookIsFreedAtTheNextPublication)
{
    ManualDesigner d;
    setParameter (d.processor, "phon", 5.0f);
    d.probe.designerPass();
    auto* first = d.probe.pendingSet();
    setParameter (d.processor, "phon", 6.0f);
    d.probe.designerPass();
    // The first set is gone (a leak check in the sanitizer build catches it if not); the audio
    // thread only ever sees the second.
    ASSERT_NE (d.probe.pendingSet(), first);
    EXPECT_EQ (d.probe.pendingSet()->lowPhon, 6.0f);
}

TEST (Designer, SetsReplacedTwiceBetweenPassesAreAllFreedByTheDesigner)
{
    ManualDesigner d;
    prepare (d.processor, 48000.0, 64);
    processSilence (d.processor);

    // Two hand-overs between designer passes: both replaced sets wait for the designer.
    d.probe.publishSet (new FilterCoefficientSet (1.0f, 1.0f, 48000.0));
    processSilence (d.processor);
    d.probe.publishSet (new FilterCoefficientSet (2.0f, 2.0f, 48000.0));
    processSilence (d.processor);

    EXPECT_EQ (d.probe.retiredSetCount(), 2);
    EXPECT_EQ (d.probe.activeSet()->lowPhon, 2.0f);

    d.probe.designerPass();
    EXPECT_EQ (d.probe.retiredSetCount(), 0);
}

TEST (Designer, ALeasedSnapshotOutlivesNewerDesigns)
{
    ManualDesigner d;
    setParameter (d.processor, "phon", 10.0f);
    d.probe.designerPass();

    {
        const QVNProcessor::SnapshotLease lease (d.processor);
        const auto* held = lease.get();
        ASSERT_NE (held, nullptr);
        const auto copy = *held;

        // Several passes publish, retire and free snapshots while the lease holds one.
        for (float phon : { 11.0f, 12.0f, 13.0f, 14.0f })
        {
            setParameter (d.processor, "phon", phon);
            d.probe.designerPass();
        }

        EXPECT_EQ (held->magnitudesDb, copy.magnitudesDb);
        EXPECT_EQ (held->bands[0].gainDb, copy.bands[0].gainDb);
    }

    // The stale snapshot went to the retired slot; the newest one is still published.
    ASSERT_NE (d.probe.latestSnapshot(), nullptr);
    EXPECT_FLOAT_EQ (d.probe.latestSnapshot()->bands[0].gainDb, ISO226::interpolatedBells (14.0f, ISO226::designFor (48000.0))[0].gainDb);
    EXPECT_NE (d.probe.retiredSnapshot(), nullptr);
    d.probe.designerPass();
    EXPECT_EQ (d.probe.retiredSnapshot(), nullptr);

    {
        const QVNProcessor::SnapshotLease lease (d.processor);
        EXPECT_EQ (d.probe.latestSnapshot(), nullptr) << "held by the lease";
    }
    EXPECT_NE (d.probe.latestSnapshot(), nullptr) << "given back unchanged";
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

TEST (Designer, AfterAPreparationTheAudioThreadRunsASetForThePreparedRate)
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
            ASSERT_NE (probe.activeSet(), nullptr);
            ASSERT_EQ (probe.activeSet()->sampleRate, rate) << "iteration " << i;
        }
    }

    running = false;
    mover.join();
}

TEST (Designer, OfflineAPairSetBeforeABlockActsFromThatBlock)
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
                probe.stopDesigner();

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
                    if (! offline && std::abs (low - probe.activeSet()->lowPhon) > 0.01f)
                        probe.publishSet (probe.design (low, high, 48000.0, linear));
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

TEST (Designer, ConcurrentStressKeepsEverySetConsistent)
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
            const char* ids[] { "phon", "comp_lo", "comp_hi", "output_gain", "comp_link", "out_auto_makeup" };
            while (running)
            {
                const auto* id = ids[rng() % 6];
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
            const auto* set = probe.activeSet();

            if (set != checked)
            {
                // Every section the audio thread runs must come from the one design the set names:
                // its impulse response equals that of a cascade built from a fresh design.
                const FilterCoefficientSet expected (set->lowPhon, set->highPhon, set->sampleRate);
                SectionCascade runningCopy = probe.cascade(), reference;
                runningCopy.reset();
                reference.prepare (1);
                reference.setCoefficients (expected);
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
            const QVNProcessor::SnapshotLease lease (p);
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

    std::this_thread::sleep_for (std::chrono::seconds (3));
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
TEST (Designer, RunsBesideASubclassBeingBuiltAndTornDown)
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
        QVNProcessorProbe probe (p);
        p.prepareToPlay (48000.0, 512);   // starts the designer
        setParameter (p, "phon", 10.0f + (float) i);
        EXPECT_EQ (p.changes.load(), 1);

        for (int wait = 0; wait < 2000 && probe.pendingSet() == nullptr; ++wait)
            juce::Thread::sleep (1);
        ASSERT_NE (probe.pendingSet(), nullptr) << "the designer never ran";
        EXPECT_EQ (probe.pendingSet()->lowPhon, 10.0f + (float) i);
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

// Gives this process's thread of that name the idle scheduling class, waiting (up to a second) for
// the thread to take the name: it then runs only while nothing else wants its processor (the
// background priority the framework asks for on other systems).
bool idleThreadNamed (const std::string& name)
{
    for (int attempt = 0; attempt < 1000; ++attempt, juce::Thread::sleep (1))
    {
        for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        {
            std::string comm;
            std::getline (std::ifstream (task.path() / "comm"), comm);
            const sched_param param {};

            if (comm == name && ::sched_setscheduler (std::stoi (task.path().filename().string()), SCHED_IDLE, &param) == 0)
                return true;
        }
    }

    return false;
}
} // namespace

// However long the machine keeps the designer from running, the processor's destruction waits for it
// to stop by itself: a thread killed by force would abort the host. Processors are made, prepared
// and destroyed in both modes; once the designer has begun a design, its processor is kept busy
// for longer than a second, so that a linear-phase design (some 35 ms of work at 192 kHz) cannot
// end before the destruction has waited a second.
TEST (Designer, StopsByItselfHoweverLongItIsKeptWaiting)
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
        for (int wait = 0; wait < 5000 && probe.lastLowPhon() != 20.0f; ++wait)
            juce::Thread::sleep (1);
        ASSERT_EQ (probe.lastLowPhon(), 20.0f) << "the designer never began the design";

        ASSERT_TRUE (idleThreadNamed ("QVN Background"));
        cpu.keepBusy (1, std::chrono::milliseconds (1200));

        const auto start = std::chrono::steady_clock::now();
        p.reset();
        longestWait = std::max (longestWait, std::chrono::steady_clock::now() - start);
    }

    EXPECT_GT (longestWait, std::chrono::seconds (1)) << "no designer was kept waiting";
    EXPECT_FALSE (log.all().joinIntoString ("\n").contains ("killing thread")) << log.all().joinIntoString ("\n");
}
