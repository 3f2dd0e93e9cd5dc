// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

    for (auto& state : states)
    {
        state.input = fftw::allocate<float> (n);
        state.spectra = fftw::allocate<float> (2 * stride * LinearPhaseLayout::kNumPartitions);
        state.output = fftw::allocate<float> (p);
    }

    if (! samePlans)
    {
        sumReal = fftw::allocate<float> (stride);
        sumImag = fftw::allocate<float> (stride);
        timeCurrent = fftw::allocate<float> (n);
        timeIncoming = fftw::allocate<float> (n);
        fadeIn = fftw::allocate<float> (p);

        // Estimated plans: a measured plan depends on timings, and so would the output's rounding.
        forward = fftw::splitForward (layout.fftSize(), timeCurrent.get(), sumReal.get(), sumImag.get(), FFTW_ESTIMATE);
        inverse = fftw::splitInverse (layout.fftSize(), sumReal.get(), sumImag.get(), timeCurrent.get(), FFTW_ESTIMATE);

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
    const auto bins = layout.numBins();
    const auto stride = layout.binStride();
    auto* __restrict re = sumReal.get();
    auto* __restrict im = sumImag.get();

    // Spectrum of the newest input block times partition 0, the one before times partition 1, …
    for (int q = 0; q < LinearPhaseLayout::kNumPartitions; ++q)
    {
        const auto slot = (newestSpectrum - q + LinearPhaseLayout::kNumPartitions) % LinearPhaseLayout::kNumPartitions;
        const auto* __restrict xr = state.spectra.get() + (size_t) (2 * slot) * stride;
        const auto* __restrict xi = xr + stride;
        const auto* __restrict hr = k.spectrumReal (q);
        const auto* __restrict hi = k.spectrumImag (q);

        if (q == 0)
        {
            for (int i = 0; i < bins; ++i)
            {
                re[i] = xr[i] * hr[i] - xi[i] * hi[i];
                im[i] = xr[i] * hi[i] + xi[i] * hr[i];
            }
        }
        else
        {
            for (int i = 0; i < bins; ++i)
            {
                re[i] += xr[i] * hr[i] - xi[i] * hi[i];
                im[i] += xr[i] * hi[i] + xi[i] * hr[i];
            }
        }
    }

    fftwf_execute_split_dft_c2r (inverse.get(), re, im, time);
}

void LinearPhaseEngine::processBlock() noexcept
{
    const auto p = layout.partitionSize;
    const auto stride = layout.binStride();
    newestSpectrum = (newestSpectrum + 1) % LinearPhaseLayout::kNumPartitions;

    for (auto& state : states)
    {
        auto* re = state.spectra.get() + (size_t) (2 * newestSpectrum) * stride;
        fftwf_execute_split_dft_r2c (forward.get(), state.input.get(), re, re + stride);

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
