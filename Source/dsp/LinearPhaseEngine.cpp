// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace
{
// Eight bins of a split spectrum, as one register with AVX or two without.
using Lanes = float __attribute__ ((vector_size (32)));
constexpr int kLanes = 8;

// Σ_q x_q · h_q, bin by bin, over every partition and `stride` bins (a multiple of kLanes) of split
// spectra, written as interleaved complex bins. Each group of eight bins is summed over all
// partitions in registers.
inline __attribute__ ((always_inline))
void sumOfProducts (const float* const* xr, const float* const* xi, const float* const* hr, const float* const* hi,
                    int stride, float* interleaved) noexcept
{
    for (int i = 0; i < stride; i += kLanes)
    {
        Lanes re {}, im {};

        for (int q = 0; q < LinearPhaseLayout::kNumPartitions; ++q)
        {
            Lanes a, b, c, d;
            std::memcpy (&a, xr[q] + i, sizeof (Lanes));
            std::memcpy (&b, xi[q] + i, sizeof (Lanes));
            std::memcpy (&c, hr[q] + i, sizeof (Lanes));
            std::memcpy (&d, hi[q] + i, sizeof (Lanes));
            re += a * c - b * d;
            im += a * d + b * c;
        }

        for (int j = 0; j < kLanes; ++j)
        {
            interleaved[2 * (i + j)] = re[j];
            interleaved[2 * (i + j) + 1] = im[j];
        }
    }
}

// The same compiled twice: for any x86-64 and for processors with AVX2, picked in prepare() (a
// choice made by the loader through an indirect function would break the thread sanitizer).
void sumOfProductsPortable (const float* const* xr, const float* const* xi, const float* const* hr,
                            const float* const* hi, int stride, float* interleaved) noexcept
{
    sumOfProducts (xr, xi, hr, hi, stride, interleaved);
}

__attribute__ ((target ("avx2")))
void sumOfProductsAvx2 (const float* const* xr, const float* const* xi, const float* const* hr,
                        const float* const* hi, int stride, float* interleaved) noexcept
{
    sumOfProducts (xr, xi, hr, hi, stride, interleaved);
}
} // namespace

void LinearPhaseEngine::prepare (int numChannels, double sampleRate)
{
    const auto newLayout = LinearPhaseLayout::forRate (sampleRate);
    const auto p = (size_t) newLayout.partitionSize;
    const auto n = (size_t) newLayout.fftSize();
    const auto stride = newLayout.binStride();
    const auto samePlans = forward != nullptr && newLayout.partitionSize == layout.partitionSize;

    layout = newLayout;
    rate = sampleRate;
    __builtin_cpu_init();
    sumOfProductsFor = __builtin_cpu_supports ("avx2") ? sumOfProductsAvx2 : sumOfProductsPortable;
    states.resize ((size_t) std::max (0, numChannels));

    for (auto& state : states)
    {
        state.input = fftw::allocate<float> (n);
        state.spectra = fftw::allocate<float> (2 * stride * LinearPhaseLayout::kNumPartitions);
        state.output = fftw::allocate<float> (p);
    }

    if (! samePlans)
    {
        spectrum = fftw::allocate<float> (2 * stride);
        timeCurrent = fftw::allocate<float> (n);
        timeIncoming = fftw::allocate<float> (n);
        fadeIn = fftw::allocate<float> (p);

        forward = fftw::realForward (layout.fftSize(), timeCurrent.get(), spectrum.get());
        inverse = fftw::realInverse (layout.fftSize(), spectrum.get(), timeCurrent.get());

        for (size_t i = 0; i < p; ++i)
            fadeIn[i] = (float) (0.5 - 0.5 * std::cos (M_PI * ((double) i + 0.5) / (double) p));
    }

    delayKernel = std::make_unique<LinearPhaseKernel> (LinearPhaseKernel::delayOnly (layout, rate));
    current = delayKernel.get();
    incoming = nullptr;
    reset();
}

void LinearPhaseEngine::reset() noexcept
{
    const auto n = (size_t) layout.fftSize();
    const auto spectraSize = 2 * layout.binStride() * LinearPhaseLayout::kNumPartitions;

    for (auto& state : states)
    {
        std::fill (state.input.get(), state.input.get() + n, 0.0f);
        std::fill (state.spectra.get(), state.spectra.get() + spectraSize, 0.0f);
        std::fill (state.output.get(), state.output.get() + layout.partitionSize, 0.0f);
    }

    position = 0;
    newestSpectrum = 0;
}

const LinearPhaseKernel* LinearPhaseEngine::usable (const LinearPhaseKernel* k) const noexcept
{
    // A filter designed for another rate has another layout; it never runs here.
    return k != nullptr && k->sampleRate == rate && k->layout.latency == layout.latency ? k : delayKernel.get();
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

void LinearPhaseEngine::convolve (const ChannelState& state, const LinearPhaseKernel& k, float* time) noexcept
{
    // Spectrum of the newest input block times partition 0, the one before times partition 1, …
    constexpr auto n = LinearPhaseLayout::kNumPartitions;
    const auto stride = layout.binStride();
    std::array<const float*, n> xr, xi, hr, hi;

    for (int q = 0; q < n; ++q)
    {
        const auto slot = (newestSpectrum - q + n) % n;
        xr[(size_t) q] = state.spectra.get() + (size_t) (2 * slot) * stride;
        xi[(size_t) q] = xr[(size_t) q] + stride;
        hr[(size_t) q] = k.spectrumReal (q);
        hi[(size_t) q] = k.spectrumImag (q);
    }

    sumOfProductsFor (xr.data(), xi.data(), hr.data(), hi.data(), (int) stride, spectrum.get());
    fftwf_execute_dft_c2r (inverse.get(), fftw::asComplex (spectrum.get()), time);
}

void LinearPhaseEngine::processBlock() noexcept
{
    const auto p = layout.partitionSize;
    const auto stride = layout.binStride();
    newestSpectrum = (newestSpectrum + 1) % LinearPhaseLayout::kNumPartitions;

    for (auto& state : states)
    {
        // The newest input spectrum goes into the ring in split form, which the products below run on.
        fftwf_execute_dft_r2c (forward.get(), state.input.get(), fftw::asComplex (spectrum.get()));
        auto* re = state.spectra.get() + (size_t) (2 * newestSpectrum) * stride;
        auto* im = re + stride;

        for (int i = 0; i < layout.numBins(); ++i)
        {
            re[i] = spectrum[(size_t) (2 * i)];
            im[i] = spectrum[(size_t) (2 * i + 1)];
        }

        // Overlap-save: the second half of the circular result is the linear convolution.
        convolve (state, *current, timeCurrent.get());
        auto* out = state.output.get();
        std::memcpy (out, timeCurrent.get() + p, sizeof (float) * (size_t) p);

        if (incoming != nullptr)
        {
            convolve (state, *incoming, timeIncoming.get());
            const auto* next = timeIncoming.get() + p;

            for (int i = 0; i < p; ++i)
                out[i] += fadeIn[(size_t) i] * (next[i] - out[i]);
        }

        std::memcpy (state.input.get(), state.input.get() + p, sizeof (float) * (size_t) p);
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
            std::memcpy (samples, state.output.get() + position, sizeof (float) * (size_t) chunk);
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
