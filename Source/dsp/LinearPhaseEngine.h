// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Fftw.h"
#include "LinearPhaseKernel.h"

#include <array>
#include <memory>
#include <vector>

// The linear-phase mode's filter: a linear convolution of each channel with a designed symmetric
// FIR, run as a uniformly partitioned convolution (overlap-save, one frequency-domain delay line
// per channel; two channels share each complex transform, and a channel left over takes a real
// transform in and one of half the length out). Blocks of partitionSize samples are processed at
// fixed positions in the stream, so the output does not depend on how the host cuts it into blocks;
// the output is the filtered input delayed by latency() samples. A new filter takes over with a
// raised-cosine crossfade over one block between the two filters' outputs; both share the
// channel's input spectra.
// prepare() allocates and plans; nothing else allocates, locks or calls the system.
class LinearPhaseEngine
{
public:
    static int latencyFor (double sampleRate) noexcept { return LinearPhaseLayout::forRate (sampleRate).latency(); }

    // Allocates every buffer and plans the transforms for the channel count and rate; clears all
    // state and runs without a filter (a pure delay). Call off the audio thread.
    void prepare (int numChannels, double sampleRate);
    // Empties the input history; the next output is silence until new input has passed through.
    void reset() noexcept;
    // Runs the given filter from now on, without a fade (null: a pure delay). For a silent or
    // freshly cleared engine. The kernel must stay alive until it is replaced.
    void setKernel (const LinearPhaseKernel*) noexcept;
    // Fades to the given filter within the next block of output. The current filter stays in use
    // until isHandingOver() turns false; both must stay alive until then.
    void handOver (const LinearPhaseKernel*) noexcept;
    bool isHandingOver() const noexcept { return incoming != nullptr; }
    // The filter running now; null while the engine is a pure delay.
    const LinearPhaseKernel* kernel() const noexcept { return current == delayKernel.get() ? nullptr : current; }

    // Filters every channel below the prepared count in place.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    int latency() const noexcept { return layout.latency(); }
    int numChannels() const noexcept { return (int) states.size(); }

private:
    struct ChannelState
    {
        fftw::Buffer<float> input;          // the previous block, then the current one (2 × partitionSize)
        fftw::Buffer<float> spectra;        // the last numPartitions input spectra, a ring
    };

    const LinearPhaseKernel* usable (const LinearPhaseKernel*) const noexcept;
    void processBlock() noexcept;
    // One channel's newest spectra times one filter's partitions, summed: its output spectrum.
    void convolve (const ChannelState&, const LinearPhaseKernel&, float* re, float* im) noexcept;
    // Two channels through one filter, as the real and imaginary parts of one complex block in time
    // (a channel alone: the real parts only); its second half is the new output.
    void filterPair (const ChannelState& first, const ChannelState* second, const LinearPhaseKernel&,
                     float* time) noexcept;
    // The newest input block's spectrum into each channel's ring.
    void transformPair (ChannelState& first, ChannelState& second) noexcept;
    void transformAlone (ChannelState&) noexcept;

    LinearPhaseLayout layout;
    double rate = 0.0;
    std::vector<ChannelState> states;
    int position = 0;       // samples of the current block received so far
    int newestSpectrum = 0; // ring slot of the newest input spectrum

    std::unique_ptr<LinearPhaseKernel> delayKernel;
    const LinearPhaseKernel* current = nullptr;
    const LinearPhaseKernel* incoming = nullptr;

    // Two channels travel together as one complex signal (interleaved): their inputs, spectra and,
    // per filter, outputs.
    fftw::Buffer<float> packed, packedSpectrum, packedIncoming, splitReal, splitImag;
    // Per pair of channels, the current filter's complex block; its second half, interleaved, is
    // the output being read out.
    std::vector<fftw::Buffer<float>> pairOutputs;
    std::array<fftw::Buffer<float>, 2> sumRe, sumIm;   // each channel's output spectrum, split
    fftw::Buffer<float> fadeIn;
    fftw::FloatPlan forward, inverse;
    // A channel without a pair: a real transform in; out, a complex one of half the length and the
    // twiddle factors e^(2πik/n), k < n/2, that unfold a real block's spectrum into it.
    fftw::FloatPlan forwardAlone, halfInverse;
    fftw::Buffer<float> twiddleRe, twiddleIm;
};
