// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Fftw.h"
#include "LinearPhaseKernel.h"

#include <array>
#include <memory>
#include <vector>

namespace qvn
{
// The linear-phase mode's filter: a linear convolution of each channel with a designed symmetric
// FIR, run as a uniformly partitioned convolution (overlap-save, one frequency-domain delay line
// per channel). Two channels share each complex transform in and out; a channel left over takes a
// real transform in and one of half the length out. Blocks of partitionSize samples are processed at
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
    int numChannels() const noexcept { return channelCount; }
    double sampleRate() const noexcept { return rate; }

private:
    // One or two channels that share their transforms.
    struct Group
    {
        int channels = 1;
        // The previous block, then the current one (two channels interleaved).
        fftw::Buffer<float> input;
        // The current filter's circular result; its second half is the output being read out (two
        // channels interleaved).
        fftw::Buffer<float> output;
        // The last numPartitions input spectra, a ring: per slot, each channel's real parts, then
        // its imaginary parts, binStride() floats each.
        fftw::Buffer<float> spectra;
    };

    const LinearPhaseKernel* usable (const LinearPhaseKernel*) const noexcept;
    void processBlock() noexcept;
    // The newest input block's spectra into the group's ring.
    void transformIn (Group&) noexcept;
    // The group's spectra through one filter, transformed back into `time`.
    void filter (const Group&, const LinearPhaseKernel&, float* time) noexcept;
    float* slot (const Group& g, int ringSlot) const noexcept
    {
        return g.spectra.get() + (size_t) (ringSlot * 2 * g.channels) * layout.binStride();
    }

    LinearPhaseLayout layout;
    double rate = 0.0;
    std::vector<Group> groups;
    int channelCount = 0;
    int position = 0;       // samples of the current block received so far
    int newestSpectrum = 0; // ring slot of the newest input spectrum

    std::unique_ptr<LinearPhaseKernel> delayKernel;
    const LinearPhaseKernel* current = nullptr;
    const LinearPhaseKernel* incoming = nullptr;

    // The transforms' work area: a forward transform's bins, then the output spectrum the filter
    // gives; with one bin more than a transform has, bin n, where the loops that run backwards
    // from bin n − k find bin 0 again.
    fftw::Buffer<float> spectrum;
    fftw::Buffer<float> incomingOutput, fadeIn;
    fftw::Buffer<float> sumRe, sumIm;   // a channel alone: its output spectrum, split
    // Two channels: complex transforms of x1 + i·x2 both ways. One channel: a real transform in;
    // out, a complex one of half the length and the twiddle factors e^(2πik/n), k < n/2, that
    // unfold a real block's spectrum into it.
    fftw::FloatPlan pairForward, pairInverse, aloneForward, aloneInverse;
    fftw::Buffer<float> twiddleRe, twiddleIm;
};
} // namespace qvn
