// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "../FilterDesign.h"

#include <array>
#include <cstdint>
#include <vector>

// The fourteen sections of every channel, run in series on each sample. State and arithmetic are in
// double precision: the low bands have poles so close to z = 1 that a single-precision state
// drifts from the designed response by up to 0.4 dB near 20 Hz.
//
// The work runs in the widest vectors the processor has, chosen when the cascade is made. Groups of
// as many channels as a vector has lanes run side by side, one channel per lane. A channel left over
// fills the lanes with its own sections instead: each lane runs one section one sample behind the
// lane before it, so every lane has work on every step. Each section does the same arithmetic in
// both layouts, so a channel's output depends neither on the layout nor on the block size.
class SectionCascade
{
public:
    static constexpr int kMaxChannels = 16;

    // An instruction set as the vector library names it (one bit of its target mask).
    using InstructionSet = std::int64_t;

    // With the best instruction set this processor runs.
    SectionCascade() noexcept;
    explicit SectionCascade (InstructionSet) noexcept;

    // The instruction sets this build has and this processor runs, best first.
    static std::vector<InstructionSet> availableInstructionSets();
    static const char* nameOf (InstructionSet) noexcept;
    InstructionSet instructionSet() const noexcept { return kernels.instructionSet; }

    // Lays out the state for this many channels (at most kMaxChannels) and clears it; never
    // allocates.
    void prepare (int numChannels) noexcept;
    int numChannels() const noexcept { return channelCount; }

    // Takes the set's section values; never allocates, so it may run on the audio thread.
    void setCoefficients (const FilterCoefficientSet&) noexcept;
    void reset() noexcept;

    // Every channel below the smaller of numChannels and the prepared count, in place.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    //==========================================================================
    // What the kernels of each instruction set work on.

    // Room for the fourteen sections in any vector layout; the rooms past the last section hold
    // sections that pass their input through.
    static constexpr int kSlots = 16;

    struct Coefficients
    {
        alignas (64) std::array<double, kSlots> b0, b1, b2, a1, a2;
        // Which section each slot holds (kSlots for a room that holds none).
        alignas (64) std::array<double, kSlots> section;
    };

    // Per channel: s1 then s2 of every slot.
    static constexpr int kStatePerChannel = 2 * kSlots;

    struct Kernels
    {
        InstructionSet instructionSet;
        int lanes;
        // One channel, its sections spread over the lanes (coefficients in slot order).
        void (*runAlone) (const Coefficients&, double* state, float* samples, int numSamples) noexcept;
        // `lanes` channels side by side (coefficients in section order); a null channel reads
        // silence and is not written. The state of the group is interleaved, section by section.
        void (*runSideBySide) (const Coefficients&, double* state, float* const* channels, int numSamples) noexcept;
    };

private:
    Kernels kernels;
    int channelCount = 0;
    int channelsSideBySide = 0;
    Coefficients bySection, bySlot;
    alignas (64) std::array<double, kMaxChannels * kStatePerChannel> state {};
};
