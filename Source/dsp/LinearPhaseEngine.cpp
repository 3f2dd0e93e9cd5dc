// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

// The vector loops below are compiled once per instruction set; the vector library includes this
// file again for each.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/LinearPhaseEngine.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qvn_convolver
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Σ_q x_q · h_q, bin by bin, over every partition and `stride` bins (a multiple of any vector's
// lanes) of split spectra (FFTW aligns them to less than the widest vectors). Each vector of bins is summed over all partitions in
// registers.
void sumOfProducts (const float* const* xr, const float* const* xi, const float* const* hr, const float* const* hi,
                    int partitions, int stride, float* sumRe, float* sumIm)
{
    const hn::ScalableTag<float> d;
    const auto lanes = (int) hn::Lanes (d);

    for (int i = 0; i < stride; i += lanes)
    {
        auto re = hn::Zero (d), im = hn::Zero (d);

        for (int q = 0; q < partitions; ++q)
        {
            const auto a = hn::LoadU (d, xr[q] + i), b = hn::LoadU (d, xi[q] + i);
            const auto c = hn::LoadU (d, hr[q] + i), e = hn::LoadU (d, hi[q] + i);
            re = hn::NegMulAdd (b, e, hn::MulAdd (a, c, re));
            im = hn::MulAdd (b, c, hn::MulAdd (a, e, im));
        }

        hn::StoreU (re, d, sumRe + i);
        hn::StoreU (im, d, sumIm + i);
    }
}

// Bins 1 … p of the spectra of x1 and x2 from the split spectrum z of x1 + i·x2 (n = 2p bins):
// X1[k] = (Z[k] + conj Z[n−k]) / 2, X2[k] = (Z[k] − conj Z[n−k]) / 2i. Z[n−k] is read backwards a
// vector at a time; whole vectors are written past bin p, into the padding.
void splitPair (const float* zr, const float* zi, int p, float* re1, float* im1, float* re2, float* im2)
{
    const hn::ScalableTag<float> d;
    const auto lanes = (int) hn::Lanes (d);
    const auto n = 2 * p;
    const auto half = hn::Set (d, 0.5f);

    for (int k = 1; k <= p; k += lanes)
    {
        const auto ar = hn::LoadU (d, zr + k), ai = hn::LoadU (d, zi + k);
        const auto cr = hn::Reverse (d, hn::LoadU (d, zr + n - k - lanes + 1));
        const auto ci = hn::Neg (hn::Reverse (d, hn::LoadU (d, zi + n - k - lanes + 1)));
        hn::StoreU (hn::Mul (half, hn::Add (ar, cr)), d, re1 + k);
        hn::StoreU (hn::Mul (half, hn::Add (ai, ci)), d, im1 + k);
        hn::StoreU (hn::Mul (half, hn::Sub (ai, ci)), d, re2 + k);
        hn::StoreU (hn::Neg (hn::Mul (half, hn::Sub (ar, cr))), d, im2 + k);
    }
}
} // namespace HWY_NAMESPACE
} // namespace qvn_convolver
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvn_convolver
{
HWY_EXPORT (sumOfProducts);
HWY_EXPORT (splitPair);

// The best the processor runs, chosen once when the library is loaded (never on the audio thread).
const auto chosenTarget = []
{
    hwy::ChosenTarget chosen;
    chosen.Update (hwy::SupportedTargets());
    return chosen.GetIndex();
}();
const auto sumOfProductsHere = HWY_DISPATCH_TABLE (sumOfProducts)[chosenTarget];
const auto splitPairHere = HWY_DISPATCH_TABLE (splitPair)[chosenTarget];
} // namespace qvn_convolver

void LinearPhaseEngine::prepare (int numChannels, double sampleRate)
{
    const auto newLayout = LinearPhaseLayout::forRate (sampleRate);
    const auto p = (size_t) newLayout.partitionSize;
    const auto n = (size_t) newLayout.fftSize();
    const auto stride = newLayout.binStride();
    const auto samePlans = forward != nullptr && newLayout.partitionSize == layout.partitionSize;

    layout = newLayout;
    rate = sampleRate;
    states.resize ((size_t) std::max (0, numChannels));

    pairOutputs.resize ((states.size() + 1) / 2);

    for (auto& out : pairOutputs)
        out = fftw::allocate<float> (2 * n);

    for (auto& state : states)
    {
        state.input = fftw::allocate<float> (n);
        state.spectra = fftw::allocate<float> (2 * stride * (size_t) layout.numPartitions);
    }

    if (! samePlans)
    {
        packed = fftw::allocate<float> (2 * n);
        splitReal = fftw::allocate<float> (n);
        splitImag = fftw::allocate<float> (n);
        packedSpectrum = fftw::allocate<float> (2 * n);
        packedIncoming = fftw::allocate<float> (2 * n);

        for (auto* sums : { &sumRe, &sumIm })
            for (auto& sum : *sums)
                sum = fftw::allocate<float> (stride);

        fadeIn = fftw::allocate<float> (p);
        twiddleRe = fftw::allocate<float> (n / 2);
        twiddleIm = fftw::allocate<float> (n / 2);

        forward = fftw::complexForward (layout.fftSize(), packed.get(), packedSpectrum.get());
        inverse = fftw::complexInverse (layout.fftSize(), packedSpectrum.get(), packedIncoming.get());
        forwardAlone = fftw::realForward (layout.fftSize(), splitReal.get(), packedSpectrum.get());
        halfInverse = fftw::complexInverse (layout.fftSize() / 2, packedSpectrum.get(), splitReal.get());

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

    for (auto& out : pairOutputs)
        std::fill (out.get(), out.get() + 2 * n, 0.0f);

    for (auto& state : states)
    {
        std::fill (state.input.get(), state.input.get() + n, 0.0f);
        std::fill (state.spectra.get(), state.spectra.get() + spectraSize, 0.0f);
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

void LinearPhaseEngine::convolve (const ChannelState& state, const LinearPhaseKernel& k, float* re, float* im) noexcept
{
    // Spectrum of the newest input block times partition 0, the one before times partition 1, …
    const auto n = layout.numPartitions;
    const auto stride = layout.binStride();
    std::array<const float*, LinearPhaseLayout::kMaxPartitions> xr, xi, hr, hi;

    for (int q = 0; q < n; ++q)
    {
        const auto slot = (newestSpectrum - q + n) % n;
        xr[(size_t) q] = state.spectra.get() + (size_t) (2 * slot) * stride;
        xi[(size_t) q] = xr[(size_t) q] + stride;
        hr[(size_t) q] = k.spectrumReal (q);
        hi[(size_t) q] = k.spectrumImag (q);
    }

    qvn_convolver::sumOfProductsHere (xr.data(), xi.data(), hr.data(), hi.data(), n, (int) stride, re, im);
}

void LinearPhaseEngine::filterPair (const ChannelState& first, const ChannelState* second,
                                    const LinearPhaseKernel& k, float* time) noexcept
{
    convolve (first, k, sumRe[0].get(), sumIm[0].get());

    const auto n = layout.fftSize();
    const auto *ar = sumRe[0].get(), *ai = sumIm[0].get();
    auto* w = packedSpectrum.get();

    if (second == nullptr)
    {
        // The real block x of half a spectrum X, as the complex one x[2j] + i·x[2j + 1] of half the
        // length (FFTW's estimated real plan is slower): its spectrum is, for k < m = n/2,
        // X[k] + conj X[m − k] + i·e^(2πik/n)·(X[k] − conj X[m − k]).
        const auto m = n / 2;
        const auto *c = twiddleRe.get(), *s = twiddleIm.get();

        for (int k2 = 0; k2 < m; ++k2)
        {
            const auto dr = ar[k2] - ar[m - k2], di = ai[k2] + ai[m - k2];
            w[2 * k2] = ar[k2] + ar[m - k2] - (c[k2] * di + s[k2] * dr);
            w[2 * k2 + 1] = ai[k2] - ai[m - k2] + (c[k2] * dr - s[k2] * di);
        }

        auto* real = splitReal.get();
        fftwf_execute_dft (halfInverse.get(), fftw::asComplex (w), fftw::asComplex (real));

        for (int i = layout.partitionSize; i < n; ++i)
            time[2 * i] = real[i];

        return;
    }

    // The two real outputs come back as the real and imaginary parts of one complex transform:
    // the spectrum of first + i·second, built from both halves of the spectra by their symmetry.
    convolve (*second, k, sumRe[1].get(), sumIm[1].get());
    const auto *br = sumRe[1].get(), *bi = sumIm[1].get();

    for (int k2 = 0; k2 <= n / 2; ++k2)
    {
        w[2 * k2] = ar[k2] - bi[k2];
        w[2 * k2 + 1] = ai[k2] + br[k2];
    }

    for (int k2 = n / 2 + 1; k2 < n; ++k2)
    {
        const auto m = n - k2;
        w[2 * k2] = ar[m] + bi[m];
        w[2 * k2 + 1] = br[m] - ai[m];
    }

    fftwf_execute_dft (inverse.get(), fftw::asComplex (w), fftw::asComplex (time));
}

void LinearPhaseEngine::transformPair (ChannelState& first, ChannelState& second) noexcept
{
    const auto p = layout.partitionSize;
    const auto n = layout.fftSize();
    const auto stride = layout.binStride();

    // One complex transform of first + i·second gives both input spectra: X1[k] = (Z[k] +
    // conj Z[n−k]) / 2, X2[k] = (Z[k] − conj Z[n−k]) / 2i. They go into the rings in split form.
    auto* __restrict z = packed.get();
    const auto* __restrict x1 = first.input.get();
    const auto* __restrict x2 = second.input.get();

    for (int i = 0; i < n; ++i)
    {
        z[2 * i] = x1[i];
        z[2 * i + 1] = x2[i];
    }

    fftwf_execute_dft (forward.get(), fftw::asComplex (z), fftw::asComplex (packedSpectrum.get()));

    // Bin 0 pairs with itself, bin k with bin n − k (read backwards from split copies, so that
    // the loop runs on whole registers).
    auto* __restrict re1 = first.spectra.get() + (size_t) (2 * newestSpectrum) * stride;
    auto* __restrict im1 = re1 + stride;
    auto* __restrict re2 = second.spectra.get() + (size_t) (2 * newestSpectrum) * stride;
    auto* __restrict im2 = re2 + stride;
    auto* __restrict zr = splitReal.get();
    auto* __restrict zi = splitImag.get();
    const auto* __restrict spectrum = packedSpectrum.get();

    for (int k = 0; k < n; ++k)
    {
        zr[k] = spectrum[2 * k];
        zi[k] = spectrum[2 * k + 1];
    }

    re1[0] = zr[0];
    im1[0] = 0.0f;
    re2[0] = zi[0];
    im2[0] = 0.0f;

    qvn_convolver::splitPairHere (zr, zi, p, re1, im1, re2, im2);
}

void LinearPhaseEngine::transformAlone (ChannelState& channel) noexcept
{
    const auto n = layout.fftSize();
    const auto stride = layout.binStride();
    fftwf_execute_dft_r2c (forwardAlone.get(), channel.input.get(), fftw::asComplex (packedSpectrum.get()));

    auto* __restrict re = channel.spectra.get() + (size_t) (2 * newestSpectrum) * stride;
    auto* __restrict im = re + stride;
    const auto* __restrict spectrum = packedSpectrum.get();

    for (int k = 0; k <= n / 2; ++k)
    {
        re[k] = spectrum[2 * k];
        im[k] = spectrum[2 * k + 1];
    }
}

void LinearPhaseEngine::processBlock() noexcept
{
    const auto p = layout.partitionSize;
    const auto n = layout.fftSize();
    newestSpectrum = (newestSpectrum + 1) % layout.numPartitions;

    for (size_t c = 0; c < states.size(); c += 2)
    {
        auto& first = states[c];
        auto* second = c + 1 < states.size() ? &states[c + 1] : nullptr;

        if (second != nullptr)
            transformPair (first, *second);
        else
            transformAlone (first);

        // Overlap-save: the second half of the circular result is the linear convolution; it is
        // read out, interleaved, straight from the pair's transform output.
        auto* out = pairOutputs[c / 2].get();
        filterPair (first, second, *current, out);

        if (incoming != nullptr)
        {
            filterPair (first, second, *incoming, packedIncoming.get());
            const auto* next = packedIncoming.get();

            for (int i = 2 * p; i < 2 * n; ++i)
                out[i] += fadeIn[(size_t) (i / 2 - p)] * (next[i] - out[i]);
        }

        std::memcpy (first.input.get(), first.input.get() + p, sizeof (float) * (size_t) p);

        if (second != nullptr)
            std::memcpy (second->input.get(), second->input.get() + p, sizeof (float) * (size_t) p);
    }

    if (incoming != nullptr)
    {
        current = incoming;
        incoming = nullptr;
    }
}

void LinearPhaseEngine::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto count = std::min ((int) states.size(), numChannels);
    const auto p = layout.partitionSize;

    for (int done = 0; done < numSamples;)
    {
        const auto chunk = std::min (numSamples - done, p - position);

        for (int c = 0; c < count; ++c)
        {
            auto* samples = channels[c] + done;
            auto& state = states[(size_t) c];
            std::memcpy (state.input.get() + p + position, samples, sizeof (float) * (size_t) chunk);
            const auto* out = pairOutputs[(size_t) c / 2].get() + 2 * (p + position) + c % 2;

            for (int i = 0; i < chunk; ++i)
                samples[i] = out[2 * i];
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
#endif // HWY_ONCE
