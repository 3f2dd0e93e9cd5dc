// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseEngine.h"
#include "VectorTarget.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

// The vector loops below are compiled once per instruction set; the vector library includes this
// file again for each. Spectra are held split (real parts, then imaginary parts) so that the
// products over the partitions, where the time goes, run on whole vectors without shuffles.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/LinearPhaseEngine.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qvn::convolver
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;
using Vec = hn::Vec<D>;

// Bins 0 … p of the spectra of x1 and x2 from the interleaved spectrum z of x1 + i·x2 (n = 2p bins,
// with bin n, a copy of bin 0, after them): X1[k] = (Z[k] + conj Z[n−k]) / 2 and
// X2[k] = (Z[k] − conj Z[n−k]) / 2i. Z[n−k] is read backwards a vector at a time; whole vectors are
// written past bin p, into the padding. FFTW aligns less than the widest vectors, hence the
// unaligned loads and stores throughout.
void splitPair (const float* HWY_RESTRICT z, int p, float* HWY_RESTRICT re1, float* HWY_RESTRICT im1,
                float* HWY_RESTRICT re2, float* HWY_RESTRICT im2)
{
    const D d;
    const auto lanes = (int) hn::Lanes (d);
    const auto n = 2 * p;
    const auto half = hn::Set (d, 0.5f);

    for (int k = 0; k <= p; k += lanes)
    {
        Vec ar, ai, cr, ci;
        hn::LoadInterleaved2 (d, z + 2 * k, ar, ai);
        hn::LoadInterleaved2 (d, z + 2 * (n - k - lanes + 1), cr, ci);
        cr = hn::Reverse (d, cr);
        ci = hn::Reverse (d, ci);
        hn::StoreU (hn::Mul (half, hn::Add (ar, cr)), d, re1 + k);
        hn::StoreU (hn::Mul (half, hn::Sub (ai, ci)), d, im1 + k);
        hn::StoreU (hn::Mul (half, hn::Add (ai, ci)), d, re2 + k);
        hn::StoreU (hn::Mul (half, hn::Sub (cr, ar)), d, im2 + k);
    }
}

// Bins 0 … bins − 1 of an interleaved spectrum, split (whole vectors, into the padding).
void deinterleave (const float* HWY_RESTRICT z, int bins, float* HWY_RESTRICT re, float* HWY_RESTRICT im)
{
    const D d;
    const auto lanes = (int) hn::Lanes (d);

    for (int k = 0; k < bins; k += lanes)
    {
        Vec r, i;
        hn::LoadInterleaved2 (d, z + 2 * k, r, i);
        hn::StoreU (r, d, re + k);
        hn::StoreU (i, d, im + k);
    }
}

// Y_c = Σ_q X_c,q · H_q for each of kChannels channels at one vector of bins from k: x[q] is the
// ring slot of the spectra that meet partition q (each channel's real parts, then its imaginary
// parts, `stride` floats each), h[q] that partition's filter spectrum. Each product term has a sum
// of its own, so that no multiply-add waits for the one before it.
template <int kChannels>
HWY_INLINE void sumOverPartitions (const float* const* x, const float* const* h, int partitions, size_t stride,
                                   int k, Vec (&yr)[kChannels], Vec (&yi)[kChannels])
{
    const D d;
    Vec rr[kChannels], ii[kChannels], ri[kChannels], ir[kChannels];

    for (int c = 0; c < kChannels; ++c)
        rr[c] = ii[c] = ri[c] = ir[c] = hn::Zero (d);

    for (int q = 0; q < partitions; ++q)
    {
        const auto hr = hn::LoadU (d, h[q] + k), hi = hn::LoadU (d, h[q] + stride + k);

        for (int c = 0; c < kChannels; ++c)
        {
            const auto* s = x[q] + 2 * (size_t) c * stride + k;
            const auto xr = hn::LoadU (d, s), xi = hn::LoadU (d, s + stride);
            rr[c] = hn::MulAdd (xr, hr, rr[c]);
            ii[c] = hn::MulAdd (xi, hi, ii[c]);
            ri[c] = hn::MulAdd (xr, hi, ri[c]);
            ir[c] = hn::MulAdd (xi, hr, ir[c]);
        }
    }

    for (int c = 0; c < kChannels; ++c)
    {
        yr[c] = hn::Sub (rr[c], ii[c]);
        yi[c] = hn::Add (ri[c], ir[c]);
    }
}

// Two channels through one filter: the spectrum w of y1 + i·y2, interleaved, all n = 2p bins:
// W[k] = Y1[k] + i·Y2[k] and, by the symmetry of real signals, W[n−k] = conj Y1[k] + i·conj Y2[k].
// The vector holding bin p goes first: the stores of the others overwrite what it writes beyond
// bin p, and the one holding bin 0 writes bin n.
void convolvePair (const float* const* x, const float* const* h, int partitions, size_t stride, int p,
                   float* HWY_RESTRICT w)
{
    const D d;
    const auto lanes = (int) hn::Lanes (d);
    const auto n = 2 * p;
    Vec yr[2], yi[2];

    sumOverPartitions<2> (x, h, partitions, stride, p, yr, yi);
    hn::StoreInterleaved2 (hn::Sub (yr[0], yi[1]), hn::Add (yi[0], yr[1]), d, w + 2 * p);

    for (int k = 0; k < p; k += lanes)
    {
        sumOverPartitions<2> (x, h, partitions, stride, k, yr, yi);
        hn::StoreInterleaved2 (hn::Sub (yr[0], yi[1]), hn::Add (yi[0], yr[1]), d, w + 2 * k);
        hn::StoreInterleaved2 (hn::Reverse (d, hn::Add (yr[0], yi[1])), hn::Reverse (d, hn::Sub (yr[1], yi[0])), d,
                               w + 2 * (n - k - lanes + 1));
    }
}

// One channel through one filter: Y = Σ_q X_q · H_q, bins 0 … p (whole vectors), split.
void convolveAlone (const float* const* x, const float* const* h, int partitions, size_t stride, int p,
                    float* HWY_RESTRICT re, float* HWY_RESTRICT im)
{
    const D d;
    const auto lanes = (int) hn::Lanes (d);
    Vec yr[1], yi[1];

    for (int k = 0; k <= p; k += lanes)
    {
        sumOverPartitions<1> (x, h, partitions, stride, k, yr, yi);
        hn::StoreU (yr[0], d, re + k);
        hn::StoreU (yi[0], d, im + k);
    }
}

// The real block y of the half spectrum Y (bins 0 … p), as the interleaved spectrum w of the complex
// block y[2j] + i·y[2j + 1] of half the length: for k < p,
// W[k] = Y[k] + conj Y[p − k] + i·e^(2πik/n)·(Y[k] − conj Y[p − k]), with Y[p − k] read backwards.
void foldAlone (const float* HWY_RESTRICT re, const float* HWY_RESTRICT im, const float* HWY_RESTRICT cosines,
                const float* HWY_RESTRICT sines, int p, float* HWY_RESTRICT w)
{
    const D d;
    const auto lanes = (int) hn::Lanes (d);

    for (int k = 0; k < p; k += lanes)
    {
        const auto ar = hn::LoadU (d, re + k), ai = hn::LoadU (d, im + k);
        const auto br = hn::Reverse (d, hn::LoadU (d, re + p - k - lanes + 1));
        const auto bi = hn::Reverse (d, hn::LoadU (d, im + p - k - lanes + 1));
        const auto c = hn::LoadU (d, cosines + k), s = hn::LoadU (d, sines + k);
        const auto dr = hn::Sub (ar, br), di = hn::Add (ai, bi);
        hn::StoreInterleaved2 (hn::Sub (hn::Add (ar, br), hn::MulAdd (c, di, hn::Mul (s, dr))),
                               hn::Add (hn::Sub (ai, bi), hn::NegMulAdd (s, di, hn::Mul (c, dr))), d, w + 2 * k);
    }
}

// Two channels' samples into an interleaved block, and an interleaved block's samples out in their
// place.
void exchangePair (float* HWY_RESTRICT a, float* HWY_RESTRICT b, float* HWY_RESTRICT in,
                   const float* HWY_RESTRICT out, int count)
{
    const D d;
    const auto lanes = (int) hn::Lanes (d);
    int i = 0;

    for (; i + lanes <= count; i += lanes)
    {
        const auto x = hn::LoadU (d, a + i), y = hn::LoadU (d, b + i);
        Vec u, v;
        hn::LoadInterleaved2 (d, out + 2 * i, u, v);
        hn::StoreInterleaved2 (x, y, d, in + 2 * i);
        hn::StoreU (u, d, a + i);
        hn::StoreU (v, d, b + i);
    }

    for (; i < count; ++i)
    {
        in[2 * i] = a[i];
        in[2 * i + 1] = b[i];
        a[i] = out[2 * i];
        b[i] = out[2 * i + 1];
    }
}
} // namespace HWY_NAMESPACE
} // namespace qvn::convolver
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvn
{
namespace convolver
{
HWY_EXPORT (splitPair);
HWY_EXPORT (deinterleave);
HWY_EXPORT (convolvePair);
HWY_EXPORT (convolveAlone);
HWY_EXPORT (foldAlone);
HWY_EXPORT (exchangePair);

const auto chosenTarget = bestVectorTarget();
const auto splitPairHere = HWY_DISPATCH_TABLE (splitPair)[chosenTarget];
const auto deinterleaveHere = HWY_DISPATCH_TABLE (deinterleave)[chosenTarget];
const auto convolvePairHere = HWY_DISPATCH_TABLE (convolvePair)[chosenTarget];
const auto convolveAloneHere = HWY_DISPATCH_TABLE (convolveAlone)[chosenTarget];
const auto foldAloneHere = HWY_DISPATCH_TABLE (foldAlone)[chosenTarget];
const auto exchangePairHere = HWY_DISPATCH_TABLE (exchangePair)[chosenTarget];
} // namespace convolver

void LinearPhaseEngine::prepare (int numChannels, double sampleRate)
{
    const auto newLayout = LinearPhaseLayout::forRate (sampleRate);
    const auto samePlans = pairForward != nullptr && newLayout.partitionSize == layout.partitionSize;

    layout = newLayout;
    rate = sampleRate;
    channelCount = std::max (0, numChannels);

    const auto p = (size_t) layout.partitionSize;
    const auto n = (size_t) layout.fftSize();
    const auto stride = layout.binStride();
    groups.resize ((size_t) (channelCount + 1) / 2);

    for (size_t g = 0; g < groups.size(); ++g)
    {
        auto& group = groups[g];
        group.channels = std::min (2, channelCount - 2 * (int) g);
        const auto k = (size_t) group.channels;
        group.input = fftw::allocate<float> (k * n);
        group.output = fftw::allocate<float> (k * n);
        group.spectra = fftw::allocate<float> (2 * k * stride * (size_t) layout.numPartitions);
    }

    if (! samePlans)
    {
        spectrum = fftw::allocate<float> (2 * n + 2);
        incomingOutput = fftw::allocate<float> (2 * n);
        sumRe = fftw::allocate<float> (stride);
        sumIm = fftw::allocate<float> (stride);
        fadeIn = fftw::allocate<float> (p);
        twiddleRe = fftw::allocate<float> (n / 2);
        twiddleIm = fftw::allocate<float> (n / 2);

        // Planned on buffers of the same alignment as those they run on (all from FFTW's allocator).
        auto pairInput = fftw::allocate<float> (2 * n);
        pairForward = fftw::complexForward (layout.fftSize(), pairInput.get(), spectrum.get());
        pairInverse = fftw::complexInverse (layout.fftSize(), spectrum.get(), incomingOutput.get());
        aloneForward = fftw::realForward (layout.fftSize(), pairInput.get(), spectrum.get());
        aloneInverse = fftw::complexInverse (layout.fftSize() / 2, spectrum.get(), incomingOutput.get());

        for (size_t i = 0; i < p; ++i)
            fadeIn[i] = (float) (0.5 - 0.5 * std::cos (M_PI * ((double) i + 0.5) / (double) p));

        for (size_t k = 0; k < n / 2; ++k)
        {
            twiddleRe[k] = (float) std::cos (2.0 * M_PI * (double) k / (double) n);
            twiddleIm[k] = (float) std::sin (2.0 * M_PI * (double) k / (double) n);
        }
    }

    delayKernel = std::make_unique<LinearPhaseKernel> (LinearPhaseKernel::delayOnly (layout, rate));
    current = delayKernel.get();
    incoming = nullptr;
    reset();
}

void LinearPhaseEngine::reset() noexcept
{
    const auto n = (size_t) layout.fftSize();
    const auto spectraSize = 2 * layout.binStride() * (size_t) layout.numPartitions;

    for (auto& group : groups)
    {
        const auto k = (size_t) group.channels;
        std::fill (group.input.get(), group.input.get() + k * n, 0.0f);
        std::fill (group.output.get(), group.output.get() + k * n, 0.0f);
        std::fill (group.spectra.get(), group.spectra.get() + k * spectraSize, 0.0f);
    }

    position = 0;
    newestSpectrum = 0;
}

const LinearPhaseKernel* LinearPhaseEngine::usable (const LinearPhaseKernel* k) const noexcept
{
    // A filter designed for another rate has another layout; it never runs here.
    return k != nullptr && k->sampleRate == rate && k->layout == layout ? k : delayKernel.get();
}

void LinearPhaseEngine::setKernel (const LinearPhaseKernel* k) noexcept
{
    current = usable (k);
    incoming = nullptr;
}

void LinearPhaseEngine::handOver (const LinearPhaseKernel* k) noexcept
{
    const auto* next = usable (k);
    incoming = next != current ? next : nullptr;
}

void LinearPhaseEngine::transformIn (Group& group) noexcept
{
    const auto p = layout.partitionSize;
    const auto n = (size_t) layout.fftSize();
    const auto stride = layout.binStride();
    auto* z = spectrum.get();
    auto* re = slot (group, newestSpectrum);

    if (group.channels == 2)
    {
        // One complex transform of x1 + i·x2 gives both spectra.
        fftwf_execute_dft (pairForward.get(), fftw::asComplex (group.input.get()), fftw::asComplex (z));
        z[2 * n] = z[0];
        z[2 * n + 1] = z[1];
        convolver::splitPairHere (z, p, re, re + stride, re + 2 * stride, re + 3 * stride);
    }
    else
    {
        fftwf_execute_dft_r2c (aloneForward.get(), group.input.get(), fftw::asComplex (z));
        convolver::deinterleaveHere (z, layout.numBins(), re, re + stride);
    }
}

void LinearPhaseEngine::filter (const Group& group, const LinearPhaseKernel& k, float* time) noexcept
{
    // The newest input spectra meet partition 0, the ones before partition 1, …
    const auto partitions = layout.numPartitions;
    const auto stride = layout.binStride();
    std::array<const float*, LinearPhaseLayout::kMaxPartitions> x, h;

    for (int q = 0; q < partitions; ++q)
    {
        x[(size_t) q] = slot (group, (newestSpectrum - q + partitions) % partitions);
        h[(size_t) q] = k.spectrumReal (q);
    }

    auto* w = spectrum.get();

    if (group.channels == 2)
    {
        convolver::convolvePairHere (x.data(), h.data(), partitions, stride, layout.partitionSize, w);
        fftwf_execute_dft (pairInverse.get(), fftw::asComplex (w), fftw::asComplex (time));
    }
    else
    {
        convolver::convolveAloneHere (x.data(), h.data(), partitions, stride, layout.partitionSize, sumRe.get(), sumIm.get());
        convolver::foldAloneHere (sumRe.get(), sumIm.get(), twiddleRe.get(), twiddleIm.get(), layout.partitionSize, w);
        fftwf_execute_dft (aloneInverse.get(), fftw::asComplex (w), fftw::asComplex (time));
    }
}

void LinearPhaseEngine::processBlock() noexcept
{
    const auto p = (size_t) layout.partitionSize;
    newestSpectrum = (newestSpectrum + 1) % layout.numPartitions;

    for (auto& group : groups)
    {
        const auto k = (size_t) group.channels;
        transformIn (group);

        // Overlap-save: the second half of the circular result is the linear convolution; it is
        // read out straight from the inverse transform's output.
        auto* out = group.output.get();
        filter (group, *current, out);

        if (incoming != nullptr)
        {
            filter (group, *incoming, incomingOutput.get());
            const auto* next = incomingOutput.get();

            for (size_t i = k * p; i < 2 * k * p; ++i)
                out[i] += fadeIn[i / k - p] * (next[i] - out[i]);
        }

        std::memcpy (group.input.get(), group.input.get() + k * p, sizeof (float) * k * p);
    }

    if (incoming != nullptr)
    {
        current = incoming;
        incoming = nullptr;
    }
}

void LinearPhaseEngine::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto count = std::min (channelCount, numChannels);
    const auto p = layout.partitionSize;

    for (int done = 0; done < numSamples;)
    {
        const auto chunk = std::min (numSamples - done, p - position);

        for (int c = 0; c < count; ++c)
        {
            auto& group = groups[(size_t) c / 2];
            const auto step = group.channels;
            const auto at = (size_t) (step * (p + position) + c % 2);

            if (step == 2 && c % 2 == 0 && c + 1 < count)
            {
                convolver::exchangePairHere (channels[c] + done, channels[c + 1] + done, group.input.get() + at,
                                                 group.output.get() + at, chunk);
                ++c;
                continue;
            }

            auto* samples = channels[c] + done;
            auto* in = group.input.get() + at;
            const auto* out = group.output.get() + at;

            for (int i = 0; i < chunk; ++i)
            {
                in[step * i] = samples[i];
                samples[i] = out[step * i];
            }
        }

        done += chunk;
        position += chunk;

        if (position == p)
        {
            processBlock();
            position = 0;
        }
    }
}
} // namespace qvn
#endif // HWY_ONCE
