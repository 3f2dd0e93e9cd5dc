// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "../FilterDesign.h"

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <vector>

// The linear-phase mode's filter: each channel is cut into windowed frames of 4096 samples at a hop
// of 2048, every frame's spectrum is weighted by the active set's magnitudes and the frames are
// overlap-added. The output is the input delayed by kLatency samples.
class LinearPhaseEngine
{
public:
    static constexpr int kFrameSize = FilterCoefficientSet::kFftSize;
    static constexpr int kHopSize = kFrameSize / 2;
    static constexpr int kLatency = kFrameSize;

    // Allocates every buffer for the channel count and clears all state; call off the audio thread.
    void prepare (int numChannels);
    // Empties the frames; the next output is silence until new input has passed through.
    void reset() noexcept;
    // The next block takes its magnitudes from the set it is given.
    void markStale() noexcept { magnitudesStale = true; }
    // Filters every channel below the prepared count in place; a null set is a flat response.
    void process (const FilterCoefficientSet* activeSet, float* const* channels, int numChannels,
                  int numSamples) noexcept;

    int numChannels() const noexcept { return (int) states.size(); }
    const std::vector<float>& window() const noexcept { return frameWindow; }
    const std::vector<float>& magnitudes() const noexcept { return binMagnitudes; }

private:
    struct ChannelState
    {
        std::vector<float> inputFrame;
        std::vector<float> outputAccumulator;
        std::vector<float> fftBuffer;
        int hopPosition = 0;
    };

    void processFrame (ChannelState&) noexcept;

    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<ChannelState> states;
    std::vector<float> frameWindow;
    std::vector<float> binMagnitudes;
    bool magnitudesStale = true;
};
