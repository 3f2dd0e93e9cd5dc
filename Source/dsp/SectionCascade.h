// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MaxChannels.h"
#include "SectionCoefficients.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qvn
{
// The fourteen sections of every channel, run in series on each sample. State and arithmetic are in
// double precision: the low bands have poles so close to z = 1 that a single-precision state
// drifts from the designed response by up to 0.4 dB near 20 Hz.
//
// The work runs in the widest vectors the processor has, chosen when the cascade is made. Groups of
// as many channels as a vector has lanes run side by side, one channel per lane. The channels left
// over (all of them in mono and stereo) go in pairs or alone and fill the lanes with their sections
// instead: each group of lanes runs one section one sample behind the group before it, so every
// lane has work on every step. Each section does the same arithmetic in every layout, so a
// channel's output depends neither on the layout nor on the block size.
class SectionCascade
{
public:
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

    // Takes new section values; never allocates, so it may run on the audio thread.
    void setCoefficients (const CascadeCoefficients&) noexcept;
    void reset() noexcept;

    // Every channel below the smaller of numChannels and the prepared count, in place.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    //==========================================================================
    // What the kernels of each instruction set work on.

    // Room for the fourteen sections of one or two channels in any vector layout; a room that
    // holds no section passes its input through.
    static constexpr int kSlots = 32;

    // Each section's numerator is divided by its b0; the product of the b0s scales the output.
    struct Coefficients
    {
        alignas (64) std::array<double, kSlots> b1, b2, a1, a2;
        // Which section each slot holds (a large number for a room that holds none).
        alignas (64) std::array<double, kSlots> section;
        double gain = 1.0;
    };

    // How one or two channels spread their sections over vectors of `lanes` lanes: in groups of
    // `channels` lanes, section k in vector k mod vectors(), group groupsUsed() − 1 − k / vectors().
    struct Spread
    {
        int lanes, channels;

        constexpr int groups() const { return lanes / channels; }
        constexpr int vectors() const { return (kNumSections + groups() - 1) / groups(); }
        constexpr int groupsUsed() const { return (kNumSections + vectors() - 1) / vectors(); }
        // The first lane of the group of section 0.
        constexpr int entryLane() const { return (groupsUsed() - 1) * channels; }
        constexpr int slotOf (int k, int c) const { return (k % vectors()) * lanes + entryLane() - k / vectors() * channels + c; }
    };

    // s1 and s2 of every slot, for each channel of a group.
    static constexpr int kStatePerChannel = kSlots;

    // Each runs a group of channels in place; a null channel of a group reads silence and is not
    // written.
    using Kernel = void (*) (const Coefficients&, double* state, float* const* channels, int numSamples) noexcept;

    struct Kernels
    {
        InstructionSet instructionSet;
        int lanes;
        Kernel alone;        // one channel, its sections spread over the lanes
        Kernel pair;         // two channels, likewise (null where a vector holds only two lanes, or
                             // where the pair's pipeline outgrows the registers: then each runs alone)
        Kernel sideBySide;   // `lanes` channels, one per lane, section after section
        Kernel twoGroupsSideBySide;   // twice `lanes` channels, likewise (null where slower)
    };

private:
    // Where the s1 and the s2 of a section of a channel are in `state`, in the prepared layout.
    std::pair<size_t, size_t> stateOf (int channel, int section) const noexcept;

    Kernels kernels;
    int channelCount = 0;
    int channelsSideBySide = 0;
    int channelsInPairs = 0;
    Coefficients bySection, alone, pair;
    // The product of the b0s of the sections up to each: the unit of its output and its state.
    std::array<double, kNumSections> outputUnit;
    alignas (64) std::array<double, kMaxChannels * kStatePerChannel> state {};
};
} // namespace qvn
