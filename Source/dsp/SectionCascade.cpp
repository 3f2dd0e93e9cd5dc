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
namespace qvn_cascade
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using Vec = hn::Vec<D>;

constexpr int kBands = ISO226::kNumBands;
constexpr int kSlots = SectionCascade::kSlots;
constexpr int kLanes = (int) hn::MaxLanes (D());
static_assert (kLanes <= kSlots, "a vector wider than the slots");

struct Outcome
{
    Vec output, s1, s2;
};

// One sample through one section, transposed direct form II; the one place where a section's
// arithmetic is written, so that both layouts round alike.
HWY_INLINE Outcome section (Vec x, Vec b0, Vec b1, Vec b2, Vec a1, Vec a2, Vec s1, Vec s2)
{
    const auto y = hn::MulAdd (b0, x, s1);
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

// One channel with its sections spread over the slots of kVectors vectors: section k sits in vector
// k mod kVectors, lane (kLanesUsed - 1 - k / kVectors). On each step every section takes what the
// section before it put out on the step before, so section k works on the sample k steps behind
// the newest; the last section sits in lane 0, whence a sample leaves kBands - 1 steps after it
// entered.
class Pipeline
{
public:
    static constexpr int kVectors = (kBands + kLanes - 1) / kLanes;
    static constexpr int kLanesUsed = (kBands + kVectors - 1) / kVectors;
    static constexpr int kExit = (kBands - 1) % kVectors;
    static constexpr int kDepth = kBands - 1;

    HWY_INLINE Pipeline (const SectionCascade::Coefficients& c, const double* state)
    {
        forEachIndex<kVectors> ([&] (auto g)
        {
            const D d;
            b0[g] = hn::Load (d, c.b0.data() + g * kLanes);
            b1[g] = hn::Load (d, c.b1.data() + g * kLanes);
            b2[g] = hn::Load (d, c.b2.data() + g * kLanes);
            a1[g] = hn::Load (d, c.a1.data() + g * kLanes);
            a2[g] = hn::Load (d, c.a2.data() + g * kLanes);
            sectionOf[g] = hn::Load (d, c.section.data() + g * kLanes);
            s1[g] = hn::Load (d, state + g * kLanes);
            s2[g] = hn::Load (d, state + kSlots + g * kLanes);
            y[g] = hn::Zero (d);
        });
    }

    HWY_INLINE void store (double* state) const
    {
        forEachIndex<kVectors> ([&] (auto g)
        {
            const D d;
            hn::Store (s1[g], d, state + g * kLanes);
            hn::Store (s2[g], d, state + kSlots + g * kLanes);
        });
    }

    // One step with `input` entering section 0, at step t of a block of n samples: section k works
    // on sample t − k. Masked, only the sections whose sample lies in the block change their state;
    // the others hold a sample of the block before or after.
    template <bool kMasked>
    HWY_INLINE void step (double input, double t = 0, double n = 0)
    {
        const D d;
        const auto entering = hn::IfThenElse (entryLane(), hn::Set (d, input),
                                              hn::TableLookupLanes (y[kVectors - 1], fromLaneAbove()));

        // Backwards, so that each vector still reads the output of the one before from the last step.
        forEachIndex<kVectors, true> ([&] (auto g)
        {
            Vec x;
            if constexpr (g == 0)
                x = entering;
            else
                x = y[g - 1];

            const auto r = section (x, b0[g], b1[g], b2[g], a1[g], a2[g], s1[g], s2[g]);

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
    }

    // What the last section put out on the last step.
    HWY_INLINE double leaving() const { return hn::GetLane (y[kExit]); }

private:
    static HWY_INLINE hn::Mask<D> entryLane()
    {
        const D d;
        return hn::AndNot (hn::FirstN (d, kLanesUsed - 1), hn::FirstN (d, kLanesUsed));
    }

    // Lane j takes lane j + 1: the last section of a lane feeds the first section of the lane below.
    static HWY_INLINE auto fromLaneAbove()
    {
        const D d;
        alignas (64) int64_t index[kLanes];

        for (int j = 0; j < kLanes; ++j)
            index[j] = std::min (j + 1, kLanes - 1);

        return hn::SetTableIndices (d, index);
    }

    Vec b0[kVectors], b1[kVectors], b2[kVectors], a1[kVectors], a2[kVectors], sectionOf[kVectors];
    Vec s1[kVectors], s2[kVectors], y[kVectors];
};

void runAlone (const SectionCascade::Coefficients& c, double* HWY_RESTRICT state, float* HWY_RESTRICT samples,
               int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    Pipeline pipe (c, state);
    constexpr auto depth = Pipeline::kDepth;
    const auto n = (double) numSamples;
    int t = 0;

    // Filling: the later sections still hold the previous block's samples, already out.
    for (; t < depth && t < numSamples; ++t)
        pipe.step<true> (samples[t], t, n);

    for (; t < numSamples; ++t)
    {
        pipe.step<false> (samples[t]);
        samples[t - depth] = (float) pipe.leaving();
    }

    // Emptying: the block's last samples run through the later sections.
    for (; t < numSamples + depth; ++t)
    {
        pipe.step<true> (0.0, t, n);

        if (t >= depth)
            samples[t - depth] = (float) pipe.leaving();
    }

    pipe.store (state);
}

// Sections first … first + kCount − 1 for kLanes channels side by side, one vector per section. On
// each step every section takes what the one before it put out on the step before, so section j of
// the run works on frame t − j and no section waits for another within a step.
template <int kCount>
class SectionRun
{
public:
    HWY_INLINE SectionRun (const SectionCascade::Coefficients& c, int firstSection, double* state)
        : first (firstSection), memory (state)
    {
        forEachIndex<kCount> ([&] (auto j)
        {
            const D d;
            const auto k = (size_t) (first + j);
            b0[j] = hn::Set (d, c.b0[k]);
            b1[j] = hn::Set (d, c.b1[k]);
            b2[j] = hn::Set (d, c.b2[k]);
            a1[j] = hn::Set (d, c.a1[k]);
            a2[j] = hn::Set (d, c.a2[k]);
            s1[j] = hn::Load (d, memory + (first + j) * kLanes);
            s2[j] = hn::Load (d, memory + (kSlots + first + j) * kLanes);
            y[j] = hn::Zero (d);
        });
    }

    HWY_INLINE ~SectionRun()
    {
        forEachIndex<kCount> ([&] (auto j)
        {
            const D d;
            hn::Store (s1[j], d, memory + (first + j) * kLanes);
            hn::Store (s2[j], d, memory + (kSlots + first + j) * kLanes);
        });
    }

    // The frames in place; at the edges only the sections with a frame of the chunk take a step.
    HWY_INLINE void run (double* HWY_RESTRICT frames, int count)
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
    template <bool kEdge>
    HWY_INLINE void step (double* HWY_RESTRICT frames, int t, int count)
    {
        const D d;

        forEachIndex<kCount, true> ([&] (auto j)
        {
            if (kEdge && (t - j < 0 || t - j >= count))
                return;

            Vec x;
            if constexpr (j == 0)
                x = hn::Load (d, frames + t * kLanes);
            else
                x = y[j - 1];

            const auto r = section (x, b0[j], b1[j], b2[j], a1[j], a2[j], s1[j], s2[j]);
            s1[j] = r.s1;
            s2[j] = r.s2;
            y[j] = r.output;
        });

        if (const auto done = t - (kCount - 1); done >= 0 && done < count)
            hn::Store (y[kCount - 1], d, frames + done * kLanes);
    }

    const int first;
    double* const memory;
    Vec b0[kCount], b1[kCount], b2[kCount], a1[kCount], a2[kCount], s1[kCount], s2[kCount], y[kCount];
};

// Frames of one sample of every channel (kLanes doubles each) from the channels, and back; a null
// channel reads as silence and is not written.
HWY_INLINE void toFrames (float* const* channels, int start, int count, double* HWY_RESTRICT frames)
{
    int i = 0;

    if constexpr (kLanes == 2 || kLanes == 4)
    {
        const D d;
        const hn::Rebind<float, D> df;
        const auto load = [&] (int lane)
        {
            return channels[lane] != nullptr ? hn::PromoteTo (d, hn::LoadU (df, channels[lane] + start + i)) : hn::Zero (d);
        };

        for (; i + kLanes <= count; i += kLanes)
        {
            if constexpr (kLanes == 2)
                hn::StoreInterleaved2 (load (0), load (1), d, frames + i * kLanes);
            else
                hn::StoreInterleaved4 (load (0), load (1), load (2), load (3), d, frames + i * kLanes);
        }
    }

    for (; i < count; ++i)
        for (int lane = 0; lane < kLanes; ++lane)
            frames[i * kLanes + lane] = channels[lane] != nullptr ? (double) channels[lane][start + i] : 0.0;
}

HWY_INLINE void fromFrames (const double* HWY_RESTRICT frames, float* const* channels, int start, int count)
{
    int i = 0;

    if constexpr (kLanes == 2 || kLanes == 4)
    {
        const D d;
        const hn::Rebind<float, D> df;
        const auto store = [&] (int lane, Vec v)
        {
            if (channels[lane] != nullptr)
                hn::StoreU (hn::DemoteTo (df, v), df, channels[lane] + start + i);
        };

        for (; i + kLanes <= count; i += kLanes)
        {
            Vec v[4];

            if constexpr (kLanes == 2)
                hn::LoadInterleaved2 (d, frames + i * kLanes, v[0], v[1]);
            else
                hn::LoadInterleaved4 (d, frames + i * kLanes, v[0], v[1], v[2], v[3]);

            for (int lane = 0; lane < kLanes; ++lane)
                store (lane, v[lane]);
        }
    }

    for (; i < count; ++i)
        for (int lane = 0; lane < kLanes; ++lane)
            if (channels[lane] != nullptr)
                channels[lane][start + i] = (float) frames[i * kLanes + lane];
}

// kLanes channels, one per lane, through the fourteen sections in four runs of a few sections.
void runSideBySide (const SectionCascade::Coefficients& c, double* HWY_RESTRICT state, float* const* channels,
                    int numSamples) noexcept
{
    constexpr int kChunk = 64;
    alignas (64) double frames[kChunk * kLanes];
    static_assert (kBands == 14, "the runs below cover fourteen sections");

    for (int start = 0; start < numSamples; start += kChunk)
    {
        const auto count = std::min (kChunk, numSamples - start);
        toFrames (channels, start, count, frames);
        SectionRun<4> (c, 0, state).run (frames, count);
        SectionRun<4> (c, 4, state).run (frames, count);
        SectionRun<3> (c, 8, state).run (frames, count);
        SectionRun<3> (c, 11, state).run (frames, count);
        fromFrames (frames, channels, start, count);
    }
}

SectionCascade::Kernels kernels()
{
    return { HWY_TARGET, kLanes, &runAlone, &runSideBySide };
}
} // namespace HWY_NAMESPACE
} // namespace qvn_cascade
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvn_cascade
{
HWY_EXPORT (kernels);

SectionCascade::Kernels kernelsFor (SectionCascade::InstructionSet set) noexcept
{
    // A chooser of our own, so that asking for one set leaves the library's global choice alone.
    hwy::ChosenTarget chosen;
    chosen.Update (set);
    return HWY_DISPATCH_TABLE (kernels)[chosen.GetIndex()]();
}

constexpr int kBands = ISO226::kNumBands;
constexpr double kNoSection = 1.0e9;

// The slot of section k when the sections are spread over vectors of `lanes` lanes (see Pipeline).
int slotOf (int k, int lanes) noexcept
{
    const auto vectors = (kBands + lanes - 1) / lanes;
    const auto lanesUsed = (kBands + vectors - 1) / vectors;
    return (k % vectors) * lanes + lanesUsed - 1 - k / vectors;
}

void setSection (SectionCascade::Coefficients& c, int index, const double (&v)[5], double sectionNumber) noexcept
{
    const auto i = (size_t) index;
    c.b0[i] = v[0];
    c.b1[i] = v[1];
    c.b2[i] = v[2];
    c.a1[i] = v[3];
    c.a2[i] = v[4];
    c.section[i] = sectionNumber;
}
} // namespace qvn_cascade

SectionCascade::SectionCascade() noexcept : SectionCascade (hwy::SupportedTargets())
{
}

SectionCascade::SectionCascade (InstructionSet set) noexcept : kernels (qvn_cascade::kernelsFor (set))
{
    constexpr double passThrough[5] { 1.0, 0.0, 0.0, 0.0, 0.0 };

    for (int i = 0; i < kSlots; ++i)
    {
        qvn_cascade::setSection (bySection, i, passThrough, i);
        qvn_cascade::setSection (bySlot, i, passThrough, qvn_cascade::kNoSection);
    }

    for (int k = 0; k < qvn_cascade::kBands; ++k)
        bySlot.section[(size_t) qvn_cascade::slotOf (k, kernels.lanes)] = k;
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
    reset();
}

void SectionCascade::setCoefficients (const FilterCoefficientSet& set) noexcept
{
    for (int k = 0; k < qvn_cascade::kBands; ++k)
    {
        if (set.coefficients[(size_t) k] == nullptr)
            continue;

        // Normalised second-order section: b0, b1, b2, a1, a2.
        const auto* c = set.coefficients[(size_t) k]->getRawCoefficients();
        const double values[5] { c[0], c[1], c[2], c[3], c[4] };
        qvn_cascade::setSection (bySection, k, values, k);
        qvn_cascade::setSection (bySlot, qvn_cascade::slotOf (k, kernels.lanes), values, k);
    }
}

void SectionCascade::reset() noexcept
{
    state.fill (0.0);
}

void SectionCascade::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto count = std::min (numChannels, channelCount);
    const auto lanes = kernels.lanes;

    for (int first = 0; first < channelsSideBySide && first < count; first += lanes)
    {
        std::array<float*, kSlots> group {};

        for (int lane = 0; lane < lanes; ++lane)
            group[(size_t) lane] = first + lane < count ? channels[first + lane] : nullptr;

        kernels.runSideBySide (bySection, state.data() + first * kStatePerChannel, group.data(), numSamples);
    }

    for (int c = channelsSideBySide; c < count; ++c)
        kernels.runAlone (bySlot, state.data() + c * kStatePerChannel, channels[c], numSamples);
}
#endif // HWY_ONCE
