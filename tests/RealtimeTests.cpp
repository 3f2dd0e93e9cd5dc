// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
// The audio thread must never allocate, lock or call the system: everything the processor does
// there runs under a watch that notes any such call (support/AudioThreadWatch).
#include "support/AudioThreadWatch.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <malloc.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace qvn;
using namespace qvn::test;

namespace
{
void* volatile escaped = nullptr;   // keeps the compiler from removing an allocation
} // namespace

TEST (Realtime, TheWatchSeesEachKindOfCall)
{
    using Counter = int AudioThreadReport::*;
    constexpr Counter allocation = &AudioThreadReport::allocations;
    constexpr Counter lock = &AudioThreadReport::locks;
    constexpr Counter systemCall = &AudioThreadReport::systemCalls;

    std::mutex mutex;
    std::shared_mutex sharedMutex;
    std::condition_variable condition;
    sem_t semaphore;
    sem_init (&semaphore, 0, 0);
    int pipeEnds[2] {};
    ASSERT_EQ (pipe (pipeEnds), 0);
    void* block = nullptr;

    struct Case
    {
        const char* name;
        std::function<void()> call;
        Counter counter;
    };
    const Case cases[] {
        { "malloc", [] { escaped = malloc (24); }, allocation },
        { "calloc", [] { escaped = calloc (3, 8); }, allocation },
        { "realloc", [] { escaped = realloc (nullptr, 24); }, allocation },
        { "free", [&] { free (block); }, allocation },
        { "posix_memalign", [] { void* p = nullptr; (void) posix_memalign (&p, 64, 256); escaped = p; }, allocation },
        { "aligned_alloc", [] { escaped = aligned_alloc (64, 256); }, allocation },
        { "memalign", [] { escaped = memalign (64, 256); }, allocation },
        { "valloc", [] { escaped = valloc (256); }, allocation },
        { "operator new", [] { escaped = new int (3); }, allocation },
        { "operator delete", [&] { delete static_cast<int*> (block); }, allocation },
        { "std::mutex", [&] { const std::lock_guard<std::mutex> hold (mutex); }, lock },
        { "std::shared_mutex", [&] { const std::shared_lock<std::shared_mutex> hold (sharedMutex); }, lock },
        { "condition variable", [&] { condition.notify_one(); }, lock },
        { "semaphore", [&] { sem_post (&semaphore); }, lock },
        { "write", [&] { (void) write (pipeEnds[1], "x", 1); }, systemCall },
        { "syscall", [] { (void) syscall (SYS_gettid); }, systemCall },
        { "sleep", [] { usleep (1); }, systemCall },
        { "sched_yield", [] { sched_yield(); }, systemCall },
        { "open", [] { close (open ("/dev/null", O_RDONLY)); }, systemCall },
    };

    for (const auto& c : cases)
    {
        block = std::strcmp (c.name, "operator delete") == 0 ? new int (1) : malloc (16);
        const auto report = watchAudioThread (c.call);
        EXPECT_GT (report.*c.counter, 0) << c.name << ": " << report;
        EXPECT_NE (report.first, nullptr) << c.name;
        if (std::strcmp (c.name, "free") != 0 && std::strcmp (c.name, "operator delete") != 0)
            free (block);
        free (escaped);
        escaped = nullptr;
    }

    EXPECT_TRUE (watchAudioThread ([&] { escaped = &block; }).clean()) << "plain code is clean";
    close (pipeEnds[0]);
    close (pipeEnds[1]);
    sem_destroy (&semaphore);
}

// Every path the audio thread takes, in both modes: steady blocks, gain ramps, automation of each
// parameter delivered on this thread as the wrappers deliver it (the listening attenuation and its
// glide, the program follower, each calibration signal with its fades), set hand-overs, the contour
// sets, the safety stage, bypass by the parameter and by the host, and mode switches both ways. The
// designer's passes run between blocks, off the watch, as its own thread would run them. Stereo, and
// three channels for the paths of a channel without a pair.
TEST (Realtime, TheAudioThreadNeitherAllocatesNorLocksNorCallsTheSystem)
{
    for (bool linear : { false, true })
    for (int channels : { 2, 3 })
    {
        SCOPED_TRACE (testing::Message() << (linear ? "linear phase, " : "minimum phase, ") << channels << " channels");
        QVNProcessor p;
        QVNProcessorProbe probe (p);
        probe.designer().stop();
        setParameter (p, "mode", linear ? 1.0f : 0.0f);
        prepare (p, 48000, 64, channels);
        render (p, juce::AudioBuffer<float> (channels, 4800), 64);   // settles into the requested mode
        prepare (p, 48000, 64, channels);
        // As while an editor is open: the level meters measure.
        p.meters().input.setActive (true);
        p.meters().output.setActive (true);

        auto buffer = noise (channels, 64, 99);
        juce::MidiBuffer midi;

        // A change as the wrappers deliver it on the audio thread: the parameter stores the value;
        // its listeners hear of it later, off the audio thread (wrappers/HostParameterChanges.h).
        const auto automate = [&] (const char* name)
        {
            auto* parameter = p.parameters.getParameter (name);
            return [parameter] (float newValue) { parameter->setValue (parameter->convertTo0to1 (newValue)); };
        };

        const auto runBlocks = [&] (const std::string& what, int count, const std::function<void (int)>& automation,
                                    bool bypassedByHost = false)
        {
            for (int k = 0; k < count; ++k)
            {
                const auto report = watchAudioThread ([&]
                {
                    if (automation)
                        automation (k);
                    if (bypassedByHost)
                        p.processBlockBypassed (buffer, midi);
                    else
                        p.processBlock (buffer, midi);
                });
                ASSERT_TRUE (report.clean()) << what << ", block " << k << ": " << report;
                probe.designer().pass();
            }
        };

        runBlocks ("steady", 200, {});
        // The meters ran inside the watched calls: they measured the noise.
        EXPECT_GT (p.meters().input.read().peak, 0.0f);
        EXPECT_GT (p.meters().output.read().shortTermLufs, LevelMeter::kSilenceLufs);

        // In this order: the pair moves with phon and output_gain while linked, with comp_lo and
        // comp_hi once comp_link is off; each of those hands over new sets.
        struct Automation { const char* id; float from, step; bool movesPair; };
        const Automation automations[] { { "phon", 10.0f, 0.37f, true }, { "output_gain", -3.0f, 0.11f, true },
                                         { "input_trim", 2.0f, 0.5f, false }, { "comp_link", 0.0f, 0.0f, false },
                                         { "comp_lo", -12.0f, 1.1f, true }, { "comp_hi", 8.0f, -0.9f, true },
                                         { "out_auto_makeup", 0.0f, 0.0f, false }, { "listen", 1.0f, 0.0f, false },
                                         { "listen_atten", -10.0f, -0.7f, true }, { "follow", 1.0f, 0.0f, false },
                                         { "follow_max", 30.0f, -0.5f, false }, { "calibration", 1.0f, 0.06f, false },
                                         { "calibration", 0.0f, 0.0f, false } };
        for (const auto& a : automations)
        {
            const auto set = automate (a.id);
            const auto designedFor = [&] { return std::make_pair (probe.engine().activeSet()->lowPhon, probe.engine().activeSet()->highPhon); };
            const auto before = designedFor();
            runBlocks (std::string ("automating ") + a.id, 40, [&] (int k) { set (a.from + a.step * (float) k); });
            if (a.movesPair)
            {
                EXPECT_NE (designedFor(), before) << "no set handed over while automating " << a.id;
            }
        }

        // The other contour set hands over new sets; the safety stage clips loud noise while the
        // ceiling moves, and fades out.
        const auto contours = automate ("contours");
        runBlocks ("switching the contour set", 40, [&] (int k) { if (k == 0) contours (1.0f); });
        EXPECT_EQ (probe.engine().activeSet()->contours, ISO226::ContourSet::iso2003);
        const auto safety = automate ("safety");
        const auto ceiling = automate ("ceiling");
        const auto loud = noise (channels, 64, 5, 4.0f);
        runBlocks ("safety on, its ceiling moving", 40, [&] (int k)
        {
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::copy (buffer.getWritePointer (c), loud.getReadPointer (c), 64);
            if (k == 0)
                safety (1.0f);
            ceiling (-12.0f + 0.3f * (float) k);
        });
        EXPECT_GT (p.meters().safety.read(), 0.0f) << "the safety stage clipped";
        runBlocks ("safety steady", 40, {});
        runBlocks ("safety off", 40, [&] (int k) { if (k == 0) safety (0.0f); });

        const auto bypass = automate ("bypass");
        runBlocks ("bypass on", 40, [&] (int k) { if (k == 0) bypass (1.0f); });
        runBlocks ("bypass off", 40, [&] (int k) { if (k == 0) bypass (0.0f); });
        runBlocks ("bypassed by the host", 40, {}, true);
        runBlocks ("back from the host's bypass", 40, {});

        const auto mode = automate ("mode");
        const auto other = linear ? 0.0f : 1.0f;
        // The linear-phase stage came with a set, or went back, inside the watched blocks.
        runBlocks ("mode switch", 40, [&] (int k) { if (k == 0) mode (other); });
        EXPECT_EQ (probe.engine().activeMode() == ProcessingMode::linearPhase, other > 0.5f);
        EXPECT_EQ (probe.engine().linearPhaseStage() != nullptr, other > 0.5f);
        runBlocks ("mode switch back", 40, [&] (int k) { if (k == 0) mode (1.0f - other); });
        EXPECT_EQ (probe.engine().activeMode() == ProcessingMode::linearPhase, linear);
        EXPECT_EQ (probe.engine().linearPhaseStage() != nullptr, linear);
    }
}
