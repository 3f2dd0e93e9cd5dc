// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
// The audio thread must never allocate: this binary replaces the global allocation functions and
// counts the calls made on the calling thread while it is armed around processBlock.
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace
{
// Thread-local, so only allocations made on the thread that armed the counter are counted; work on
// any other thread while it is armed does not show up.
thread_local bool armed = false;
thread_local int allocations = 0;

void* allocate (std::size_t size)
{
    if (armed)
        ++allocations;

    // A request for zero bytes still asks malloc for one, so the result is non-null as operator
    // new requires; when malloc fails, bad_alloc is thrown.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (armed)
        ++allocations;

    // aligned_alloc needs a size that is a whole multiple of the alignment, so the size is rounded
    // up: 100 bytes at alignment 64 gives (100 + 63) / 64 × 64 = 128.
    const auto a = (std::size_t) alignment;
    if (auto* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;

    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
// The nothrow forms go through the same counter but turn the bad_alloc into a null result.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
// Every delete form releases with free, which matches both malloc and aligned_alloc; releases are
// not counted.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

using namespace qvntest;

namespace
{
// Processes blocks of noise and returns how many allocations the processing made.
int allocationsWhileProcessing (QVNProcessor& p, int blocks, int blockSize = 64)
{
    // The noise buffer and MIDI buffer are made before arming, so their own allocations never
    // enter the count.
    auto buffer = noise (2, blockSize, 99);
    juce::MidiBuffer midi;
    int total = 0;

    for (int i = 0; i < blocks; ++i)
    {
        // Armed around processBlock alone; pumpMessages runs after disarming, so message handling
        // done on this thread is not charged to the audio path.
        allocations = 0;
        armed = true;
        p.processBlock (buffer, midi);
        armed = false;
        total += allocations;
        pumpMessages();
    }

    return total;
}
} // namespace

TEST (Realtime, TheCounterSeesAllocationsOnThisThread)
{
    allocations = 0;
    armed = true;
    // Two allocations are expected: the vector object and its storage for 16 floats; the delete
    // comes after disarming.
    auto* heap = new std::vector<float> (16);
    armed = false;
    delete heap;
    EXPECT_EQ (allocations, 2);
}

TEST (Realtime, ProcessBlockNeverAllocates)
{
    for (bool linear : { false, true })
    {
        SCOPED_TRACE (linear ? "linear phase" : "minimum phase");
        QVNProcessor p;
        QVNProcessorProbe probe (p);
        probe.stopDesigner();
        setParameter (p, "mode", linear ? 1.0f : 0.0f);
        prepare (p, 48000, 64);
        render (p, juce::AudioBuffer<float> (2, 4800), 64);   // settles into the requested mode
        prepare (p, 48000, 64);

        EXPECT_EQ (allocationsWhileProcessing (p, 200), 0) << "steady";

        for (const char* id : { "input_trim", "output_gain" })
        {
            setParameter (p, id, 3.0f);
            EXPECT_EQ (allocationsWhileProcessing (p, 40), 0) << id;
        }

        // A coefficient hand-over, then bypass on and off.
        setParameter (p, "phon", 25.0f);
        // The designer was stopped, so a pass is run by hand to leave a pending coefficient set;
        // the four blocks must take it over, which empties pendingSet.
        probe.designerPass();
        ASSERT_NE (probe.pendingSet(), nullptr);
        EXPECT_EQ (allocationsWhileProcessing (p, 4), 0) << "hand-over";
        EXPECT_EQ (probe.pendingSet(), nullptr);

        setParameter (p, "bypass", 1.0f);
        EXPECT_EQ (allocationsWhileProcessing (p, 40), 0) << "bypass on";
        setParameter (p, "bypass", 0.0f);
        EXPECT_EQ (allocationsWhileProcessing (p, 40), 0) << "bypass off";
    }
}

TEST (Realtime, ModeSwitchAllocatesNothingOfItsOwn)
{
    QVNProcessor p;
    prepare (p, 48000, 64);
    render (p, noise (2, 4096), 64);
    // Warm the framework's message queue so that a post does not have to grow it.
    pumpMessages();

    setParameter (p, "mode", 1.0f);
    // Forty blocks are given to cover the fade out, the switch and the fade in; activeMode then
    // confirms the processor reached linear phase.
    EXPECT_EQ (allocationsWhileProcessing (p, 40), 0) << "fade out, switch, fade in";
    EXPECT_EQ (QVNProcessorProbe (p).activeMode(), 1);

    setParameter (p, "mode", 0.0f);
    EXPECT_EQ (allocationsWhileProcessing (p, 40), 0) << "and back";
}
