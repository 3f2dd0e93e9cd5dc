// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SampleGuard.h"
#include "VectorTarget.h"

#include <cmath>
#include <cstdint>

// Looking for a non-finite sample a vector at a time, compiled for each instruction set (as the
// cascade is) and picked when the library is loaded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/SampleGuard.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qvn::guard
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Whether any sample has all exponent bits set.
bool anyNonFinite (const float* samples, int numSamples)
{
    const hn::ScalableTag<float> df;
    const hn::RebindToUnsigned<decltype (df)> d;
    const auto exponent = hn::Set (d, 0x7f800000u);
    const auto lanes = (int) hn::Lanes (d);
    auto found = hn::Zero (d);
    int i = 0;

    for (; i + lanes <= numSamples; i += lanes)
    {
        const auto bits = hn::BitCast (d, hn::LoadU (df, samples + i));
        found = hn::Or (found, hn::VecFromMask (d, hn::Eq (hn::And (bits, exponent), exponent)));
    }

    bool any = ! hn::AllFalse (d, hn::Ne (found, hn::Zero (d)));

    for (; i < numSamples; ++i)
        any = any || ! std::isfinite (samples[i]);

    return any;
}
} // namespace HWY_NAMESPACE
} // namespace qvn::guard
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvn
{
namespace guard
{
HWY_EXPORT (anyNonFinite);

const auto anyNonFiniteHere = HWY_DISPATCH_TABLE (anyNonFinite)[bestVectorTarget()];
} // namespace guard

bool zeroNonFinite (float* const* channels, int numChannels, int numSamples) noexcept
{
    bool found = false;

    for (int c = 0; c < numChannels; ++c)
    {
        if (! guard::anyNonFiniteHere (channels[c], numSamples))
            continue;

        found = true;

        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (channels[c][i]))
                channels[c][i] = 0.0f;
    }

    return found;
}
} // namespace qvn
#endif // HWY_ONCE
