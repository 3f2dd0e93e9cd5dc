// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SectionCascade.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

// The kernels below are compiled once per instruction set; the vector library includes this file
// again for each. Its vectors of variable length (SVE, RVV) are left out: the layouts here need the
// lane count at compile time.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/SectionCascade.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qvn::cascade
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using Vec = hn::Vec<D>;
using Coefficients = SectionCascade::Coefficients;

constexpr int kBands = kNumSections;
constexpr int kLanes = (int) hn::MaxLanes (D());
// Steps from a sample's entry into the first section to its exit from the last.
constexpr int kDepth = kBands - 1;
// Frames staged at a time.
constexpr int kChunk = 64;
// Vector registers the instruction set has: sixteen up to AVX2, 32 with AVX-512 and on arm64.
constexpr int kRegisters = HWY_ARCH_X86 && HWY_TARGET > HWY_AVX3 ? 16 : 32;

struct Outcome
{
    Vec output, s1, s2;
};

// One sample through one section, transposed direct form II with its numerator divided by b0 (the
// cascade's gain applies the product of the b0s once, on the way out); the one place where a
// section's arithmetic is written, so that every layout rounds alike. Without b0 the output is an
// addition, which runs beside the multiply-adds instead of queueing with them.
HWY_INLINE Outcome section (Vec x, Vec b1, Vec b2, Vec a1, Vec a2, Vec s1, Vec s2)
{
    const auto y = hn::Add (x, s1);
    return { y, hn::NegMulAdd (a1, y, hn::MulAdd (b1, x, s2)), hn::NegMulAdd (a2, y, hn::Mul (b2, x)) };
}

// Calls f with std::integral_constant<int, i> for i = 0 … count − 1 (or back from count − 1): the
// indices are constants from the start, so the compiler keeps the vectors they pick in registers.
template <int kCount, bool kBackwards = false, typename F, int... i>
HWY_INLINE void forEachIndex (F&& f, std::integer_sequence<int, i...>)
{
    (f (std::integral_constant<int, kBackwards ? kCount - 1 - i : i>()), ...);
}

template <int kCount, bool kBackwards = false, typename F>
HWY_INLINE void forEachIndex (F&& f)
{
    forEachIndex<kCount, kBackwards> (f, std::make_integer_sequence<int, kCount>());
}

//==============================================================================
// Frames: one sample of each of kChannels channels after the other, in double.

template <int kChannels>
HWY_INLINE void toFrames (float* const* channels, int start, int count, double* HWY_RESTRICT frames)
{
    int i = 0;

    if constexpr (kChannels == 1 || kChannels == 2 || kChannels == 4)
    {
        const D d;
        const hn::Rebind<float, D> df;
        const auto load = [&] (int c)
        {
            return channels[c] != nullptr ? hn::PromoteTo (d, hn::LoadU (df, channels[c] + start + i)) : hn::Zero (d);
        };

        for (; i + kLanes <= count; i += kLanes)
        {
            if constexpr (kChannels == 1)
                hn::StoreU (load (0), d, frames + i);
            else if constexpr (kChannels == 2)
                hn::StoreInterleaved2 (load (0), load (1), d, frames + i * kChannels);
            else
                hn::StoreInterleaved4 (load (0), load (1), load (2), load (3), d, frames + i * kChannels);
        }
    }

    for (; i < count; ++i)
        for (int c = 0; c < kChannels; ++c)
            frames[i * kChannels + c] = channels[c] != nullptr ? (double) channels[c][start + i] : 0.0;
}

// Scaled by the cascade's gain on the way.
template <int kChannels>
HWY_INLINE void fromFrames (const double* HWY_RESTRICT frames, double gain, float* const* channels, int start, int count)
{
    int i = 0;

    if constexpr (kChannels == 1 || kChannels == 2 || kChannels == 4)
    {
        const D d;
        const hn::Rebind<float, D> df;
        const auto store = [&] (int c, Vec v)
        {
            if (channels[c] != nullptr)
                hn::StoreU (hn::DemoteTo (df, hn::Mul (v, hn::Set (d, gain))), df, channels[c] + start + i);
        };

        for (; i + kLanes <= count; i += kLanes)
        {
            Vec v[kChannels];

            if constexpr (kChannels == 1)
                v[0] = hn::LoadU (d, frames + i);
            else if constexpr (kChannels == 2)
                hn::LoadInterleaved2 (d, frames + i * kChannels, v[0], v[1]);
            else
                hn::LoadInterleaved4 (d, frames + i * kChannels, v[0], v[1], v[2], v[3]);

            for (int c = 0; c < kChannels; ++c)
                store (c, v[c]);
        }
    }

    for (; i < count; ++i)
        for (int c = 0; c < kChannels; ++c)
            if (channels[c] != nullptr)
                channels[c][start + i] = (float) (frames[i * kChannels + c] * gain);
}

//==============================================================================
// One or two channels with their sections spread over the lanes of kVectors vectors, in groups of
// kChannels lanes, one lane per channel (see SectionCascade::Spread). On each step every section
// takes what the section before it put out on the step before, so section k works on the sample k
// steps behind the newest. The last section sits in the lowest group, whence a sample leaves kDepth
// steps after it entered.
template <int kChannels>
class Pipeline
{
public:
    static constexpr SectionCascade::Spread kSpread { kLanes, kChannels };
    static constexpr int kVectors = kSpread.vectors();
    static constexpr int kExit = (kBands - 1) % kVectors;
    static constexpr int kEntryLane = kSpread.entryLane();
    static_assert (kVectors * kLanes <= SectionCascade::kSlots, "more slots than the layout has room for");

    HWY_INLINE Pipeline (const Coefficients& c, double* state) : memory (state)
    {
        forEachIndex<kVectors> ([&] (auto g)
        {
            const D d;
            b1[g] = hn::Load (d, c.b1.data() + g * kLanes);
            b2[g] = hn::Load (d, c.b2.data() + g * kLanes);
            a1[g] = hn::Load (d, c.a1.data() + g * kLanes);
            a2[g] = hn::Load (d, c.a2.data() + g * kLanes);
            sectionOf[g] = hn::Load (d, c.section.data() + g * kLanes);
            s1[g] = hn::Load (d, memory + g * kLanes);
            s2[g] = hn::Load (d, memory + (kVectors + g) * kLanes);
            y[g] = hn::Zero (d);
        });
    }

    HWY_INLINE ~Pipeline()
    {
        forEachIndex<kVectors> ([&] (auto g)
        {
            const D d;
            hn::Store (s1[g], d, memory + g * kLanes);
            hn::Store (s2[g], d, memory + (kVectors + g) * kLanes);
        });
    }

    // One step at step t of a block of n samples: the frame at `in` enters the first section, and
    // the frame that leaves the last goes to `out`, followed by lanes of no use that later steps
    // overwrite. Masked, only the sections whose sample (t − k) lies in the block change their
    // state; the others hold a sample of the block before or after.
    template <bool kMasked>
    HWY_INLINE void step (const double* in, double* out, double t = 0, double n = 0)
    {
        const D d;
        const auto entering = hn::IfThenElse (entryLanes(), hn::LoadU (d, in - kEntryLane),
                                              hn::TableLookupLanes (y[kVectors - 1], fromGroupAbove()));

        // Backwards, so that each vector still reads the output of the one before from the last step.
        forEachIndex<kVectors, true> ([&] (auto g)
        {
            Vec x;
            if constexpr (g == 0)
                x = entering;
            else
                x = y[g - 1];

            const auto r = section (x, b1[g], b2[g], a1[g], a2[g], s1[g], s2[g]);

            if constexpr (kMasked)
            {
                const auto sample = hn::Sub (hn::Set (d, t), sectionOf[g]);
                const auto inBlock = hn::And (hn::Ge (sample, hn::Zero (d)), hn::Lt (sample, hn::Set (d, n)));
                s1[g] = hn::IfThenElse (inBlock, r.s1, s1[g]);
                s2[g] = hn::IfThenElse (inBlock, r.s2, s2[g]);
            }
            else
            {
                s1[g] = r.s1;
                s2[g] = r.s2;
            }

            y[g] = r.output;
        });

        hn::StoreU (y[kExit], d, out);
    }

private:
    static HWY_INLINE hn::Mask<D> entryLanes()
    {
        const D d;
        return hn::AndNot (hn::FirstN (d, (size_t) kEntryLane), hn::FirstN (d, (size_t) (kEntryLane + kChannels)));
    }

    // Each group takes the group above it: the last section of a group feeds the first section of
    // the group below.
    static HWY_INLINE auto fromGroupAbove()
    {
        const D d;
        alignas (64) int64_t index[kLanes];

        for (int j = 0; j < kLanes; ++j)
            index[j] = std::min (j + kChannels, kLanes - 1);

        return hn::SetTableIndices (d, index);
    }

    double* const memory;
    Vec b1[kVectors], b2[kVectors], a1[kVectors], a2[kVectors], sectionOf[kVectors];
    Vec s1[kVectors], s2[kVectors], y[kVectors];
};

// Flattened, as is runSideBySide: every call inside is inlined, so the vectors stay in registers.
template <int kChannels>
HWY_FLATTEN void runPipeline (const Coefficients& c, double* HWY_RESTRICT state, float* const* channels, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // The outputs of the kDepth samples before the chunk, then the chunk's inputs; a whole vector
    // may be read around an input and written after an output. What is read around an input never
    // leaves the entry's blend, so nothing here needs clearing.
    alignas (64) double frames[(kChunk + 2 * kDepth) * kChannels + kLanes];
    const auto inputs = frames + kDepth * kChannels;
    const auto n = (double) numSamples;
    Pipeline<kChannels> pipe (c, state);
    int t = 0, start = 0, written = 0;

    // Outputs of samples [written, end) to the channels.
    const auto writeOut = [&] (int end)
    {
        fromFrames<kChannels> (frames + (written + kDepth - start) * kChannels, c.gain, channels, written, end - written);
        written = end;
    };

    for (; start < numSamples; start += kChunk)
    {
        const auto count = std::min (kChunk, numSamples - start);
        toFrames<kChannels> (channels, start, count, inputs);

        // Filling: the later sections still hold samples of the previous block, already out.
        for (; t < kDepth && t < start + count; ++t)
            pipe.template step<true> (inputs + (t - start) * kChannels, frames + (t - start) * kChannels, t, n);

        for (; t < start + count; ++t)
            pipe.template step<false> (inputs + (t - start) * kChannels, frames + (t - start) * kChannels);

        if (start + count < numSamples)
            writeOut (std::max (0, start + count - kDepth));
    }

    // Emptying: the last samples run through the later sections; the first has nothing to take.
    for (start -= kChunk; t < numSamples + kDepth; ++t)
        pipe.template step<true> (inputs, frames + (t - start) * kChannels, t, n);

    writeOut (numSamples);
}

//==============================================================================
// Sections first … first + kCount − 1 for kGroups groups of kLanes channels side by side, one vector
// per section and group. On each step every section takes what the one before it put out on the
// step before, so section j of the run works on frame t − j and no section waits for another within
// a step. Two groups share each coefficient loaded.
template <int kCount, int kGroups>
class SectionRun
{
public:
    // Group g's state follows that of group g − 1 (kLanes channels further on).
    HWY_INLINE SectionRun (const Coefficients& c, int firstSection, double* state)
        : first (firstSection), memory (state)
    {
        forEachIndex<kCount> ([&] (auto j)
        {
            const D d;
            const auto k = (size_t) (first + j);
            b1[j] = hn::Set (d, c.b1[k]);
            b2[j] = hn::Set (d, c.b2[k]);
            a1[j] = hn::Set (d, c.a1[k]);
            a2[j] = hn::Set (d, c.a2[k]);

            forEachIndex<kGroups> ([&] (auto g)
            {
                s1[g * kCount + j] = hn::Load (d, s1Of (g, j));
                s2[g * kCount + j] = hn::Load (d, s2Of (g, j));
                y[g * kCount + j] = hn::Zero (d);
            });
        });
    }

    HWY_INLINE ~SectionRun()
    {
        forEachIndex<kCount> ([&] (auto j)
        {
            forEachIndex<kGroups> ([&] (auto g)
            {
                const D d;
                hn::Store (s1[g * kCount + j], d, s1Of (g, j));
                hn::Store (s2[g * kCount + j], d, s2Of (g, j));
            });
        });
    }

    // Each group's frames in place; at the edges only the sections with a frame of the chunk take
    // a step.
    HWY_INLINE void run (double* const* frames, int count)
    {
        int t = 0;

        for (; t < kCount - 1 && t < count; ++t)
            step<true> (frames, t, count);

        for (; t < count; ++t)
            step<false> (frames, t, count);

        for (; t < count + kCount - 1; ++t)
            step<true> (frames, t, count);
    }

private:
    HWY_INLINE double* s1Of (int g, int j) const { return memory + g * kLanes * SectionCascade::kStatePerChannel + (first + j) * kLanes; }
    HWY_INLINE double* s2Of (int g, int j) const { return s1Of (g, j) + kBands * kLanes; }

    template <bool kEdge>
    HWY_INLINE void step (double* const* frames, int t, int count)
    {
        const D d;

        forEachIndex<kCount, true> ([&] (auto j)
        {
            if (kEdge && (t - j < 0 || t - j >= count))
                return;

            forEachIndex<kGroups> ([&] (auto g)
            {
                Vec x;
                if constexpr (j == 0)
                    x = hn::Load (d, frames[g] + t * kLanes);
                else
                    x = y[g * kCount + j - 1];

                const auto r = section (x, b1[j], b2[j], a1[j], a2[j], s1[g * kCount + j], s2[g * kCount + j]);
                s1[g * kCount + j] = r.s1;
                s2[g * kCount + j] = r.s2;
                y[g * kCount + j] = r.output;
            });
        });

        if (const auto done = t - (kCount - 1); done >= 0 && done < count)
            forEachIndex<kGroups> ([&] (auto g) { hn::Store (y[g * kCount + kCount - 1], d, frames[g] + done * kLanes); });
    }

    const int first;
    double* const memory;
    Vec b1[kCount], b2[kCount], a1[kCount], a2[kCount];
    Vec s1[kGroups * kCount], s2[kGroups * kCount], y[kGroups * kCount];   // group after group
};

// kGroups × kLanes channels, one per lane, through the fourteen sections in runs of a few sections:
// as many as keep their state in registers.
template <int kGroups>
HWY_FLATTEN void runSideBySide (const Coefficients& c, double* HWY_RESTRICT state, float* const* channels, int numSamples) noexcept
{
    alignas (64) double frames[kGroups][kChunk * kLanes];
    double* framesOf[kGroups];

    for (int g = 0; g < kGroups; ++g)
        framesOf[g] = frames[g];

    static_assert (kBands == 14 && kGroups <= 2, "the runs below cover fourteen sections of one or two groups");

    for (int start = 0; start < numSamples; start += kChunk)
    {
        const auto count = std::min (kChunk, numSamples - start);

        for (int g = 0; g < kGroups; ++g)
            toFrames<kLanes> (channels + g * kLanes, start, count, frames[g]);

        if constexpr (kGroups == 1)
        {
            SectionRun<4, 1> (c, 0, state).run (framesOf, count);
            SectionRun<4, 1> (c, 4, state).run (framesOf, count);
            SectionRun<3, 1> (c, 8, state).run (framesOf, count);
            SectionRun<3, 1> (c, 11, state).run (framesOf, count);
        }
        else
        {
            for (int k = 0; k < kBands; k += 2)
                SectionRun<2, 2> (c, k, state).run (framesOf, count);
        }

        for (int g = 0; g < kGroups; ++g)
            fromFrames<kLanes> (frames[g], c.gain, channels + g * kLanes, start, count);
    }
}

SectionCascade::Kernels kernels()
{
    // With two lanes a pair is a group side by side; and without fused multiply-adds, runs of two
    // sections wait on their own results, so one group at a time is the faster there. A pair's
    // pipeline keeps three vectors per vector of sections (two states and an output) from step to
    // step; where they outnumber the registers (AVX2: 21 for 16) every step waits on its own spills
    // and the pair runs slower per channel than a channel alone, so its channels run alone.
    SectionCascade::Kernel pair = nullptr, twoGroups = nullptr;

    if constexpr (kLanes > 2)
    {
        if constexpr (3 * SectionCascade::Spread { std::max (kLanes, 4), 2 }.vectors() <= kRegisters)
            pair = &runPipeline<2>;

        twoGroups = &runSideBySide<2>;
    }

    return { HWY_TARGET, kLanes, &runPipeline<1>, pair, &runSideBySide<1>, twoGroups };
}
} // namespace HWY_NAMESPACE
} // namespace qvn::cascade
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvn
{
namespace cascade
{
HWY_EXPORT (kernels);

SectionCascade::Kernels kernelsFor (SectionCascade::InstructionSet set) noexcept
{
    // A chooser of our own, so that asking for one set leaves the library's global choice alone.
    hwy::ChosenTarget chosen;
    chosen.Update (set);
    return HWY_DISPATCH_TABLE (kernels)[chosen.GetIndex()]();
}

constexpr int kBands = kNumSections;
constexpr double kNoSection = 1.0e9;

// b1, b2, a1, a2 of a section whose numerator is divided by b0.
void setSection (SectionCascade::Coefficients& c, int slot, const double (&v)[4], double sectionNumber) noexcept
{
    const auto i = (size_t) slot;
    c.b1[i] = v[0];
    c.b2[i] = v[1];
    c.a1[i] = v[2];
    c.a2[i] = v[3];
    c.section[i] = sectionNumber;
}
} // namespace cascade

SectionCascade::SectionCascade() noexcept : SectionCascade (hwy::SupportedTargets())
{
}

SectionCascade::SectionCascade (InstructionSet set) noexcept : kernels (cascade::kernelsFor (set))
{
    constexpr double passThrough[4] { 0.0, 0.0, 0.0, 0.0 };
    outputUnit.fill (1.0);

    for (int i = 0; i < kSlots; ++i)
        for (auto* c : { &bySection, &alone, &pair })
            cascade::setSection (*c, i, passThrough, cascade::kNoSection);

    // Section numbers tell the pipelines which slots to hold still at a block's edges.
    for (int k = 0; k < cascade::kBands; ++k)
    {
        alone.section[(size_t) Spread { kernels.lanes, 1 }.slotOf (k, 0)] = k;

        if (kernels.pair != nullptr)
            for (int c = 0; c < 2; ++c)
                pair.section[(size_t) Spread { kernels.lanes, 2 }.slotOf (k, c)] = k;
    }
}

std::vector<SectionCascade::InstructionSet> SectionCascade::availableInstructionSets()
{
    return hwy::SupportedAndGeneratedTargets();
}

const char* SectionCascade::nameOf (InstructionSet set) noexcept
{
    return hwy::TargetName (set);
}

void SectionCascade::prepare (int numChannels) noexcept
{
    channelCount = std::clamp (numChannels, 0, kMaxChannels);
    channelsSideBySide = channelCount / kernels.lanes * kernels.lanes;
    channelsInPairs = kernels.pair != nullptr ? (channelCount - channelsSideBySide) / 2 * 2 : 0;
    reset();
}

void SectionCascade::setCoefficients (const CascadeCoefficients& coefficients) noexcept
{
    // Divided by b0, section k puts out its true output over the product of the b0s up to k, and
    // its state is in that unit too. The state carries over to the new sections as it is in the
    // true unit, so it takes the new unit here.
    std::array<double, kNumSections> unitChange {};
    double gain = 1.0;

    for (int k = 0; k < cascade::kBands; ++k)
    {
        // A section whose numerator is its denominator (a bell at 0 dB) passes its input on
        // unchanged; held as a plain pass-through it does so exactly, fused multiply-adds or not,
        // and leaves the gain at exactly 1.
        const auto& c = coefficients[(size_t) k];
        const auto passes = c.b0 == 1.0 && c.b1 == c.a1 && c.b2 == c.a2;
        const double values[4] { passes ? 0.0 : c.b1 / c.b0, passes ? 0.0 : c.b2 / c.b0, passes ? 0.0 : c.a1, passes ? 0.0 : c.a2 };
        gain *= c.b0;
        unitChange[(size_t) k] = outputUnit[(size_t) k] / gain;
        outputUnit[(size_t) k] = gain;
        cascade::setSection (bySection, k, values, k);
        cascade::setSection (alone, Spread { kernels.lanes, 1 }.slotOf (k, 0), values, k);

        if (kernels.pair != nullptr)
            for (int channel = 0; channel < 2; ++channel)
                cascade::setSection (pair, Spread { kernels.lanes, 2 }.slotOf (k, channel), values, k);
    }

    bySection.gain = alone.gain = pair.gain = gain;

    for (int channel = 0; channel < channelCount; ++channel)
        for (int k = 0; k < cascade::kBands; ++k)
        {
            const auto [s1, s2] = stateOf (channel, k);
            state[s1] *= unitChange[(size_t) k];
            state[s2] *= unitChange[(size_t) k];
        }
}

std::pair<size_t, size_t> SectionCascade::stateOf (int channel, int section) const noexcept
{
    const auto lanes = kernels.lanes;

    if (channel < channelsSideBySide)
    {
        const auto s1 = channel / lanes * lanes * kStatePerChannel + section * lanes + channel % lanes;
        return { (size_t) s1, (size_t) (s1 + kNumSections * lanes) };
    }

    const auto inPair = channel < channelsSideBySide + channelsInPairs;
    const auto first = inPair ? channel - (channel - channelsSideBySide) % 2 : channel;
    const Spread spread { lanes, inPair ? 2 : 1 };
    const auto s1 = first * kStatePerChannel + spread.slotOf (section, channel - first);
    return { (size_t) s1, (size_t) (s1 + spread.vectors() * lanes) };
}

void SectionCascade::reset() noexcept
{
    state.fill (0.0);
}

void SectionCascade::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto count = std::min (numChannels, channelCount);

    // Runs the group of `size` channels from `first` through a kernel; channels past the count the
    // caller gave are left out.
    const auto run = [&] (Kernel kernel, const Coefficients& coefficients, int first, int size)
    {
        std::array<float*, kMaxChannels> group {};

        for (int c = 0; c < size; ++c)
            group[(size_t) c] = first + c < count ? channels[first + c] : nullptr;

        kernel (coefficients, state.data() + first * kStatePerChannel, group.data(), numSamples);
    };

    int first = 0;

    if (kernels.twoGroupsSideBySide != nullptr)
        for (; first + 2 * kernels.lanes <= channelsSideBySide && first < count; first += 2 * kernels.lanes)
            run (kernels.twoGroupsSideBySide, bySection, first, 2 * kernels.lanes);

    for (; first < channelsSideBySide && first < count; first += kernels.lanes)
        run (kernels.sideBySide, bySection, first, kernels.lanes);

    for (; first < channelsSideBySide + channelsInPairs && first < count; first += 2)
        run (kernels.pair, pair, first, 2);

    for (; first < count; ++first)
        run (kernels.alone, alone, first, 1);
}
} // namespace qvn
#endif // HWY_ONCE
