// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseEngine.h"

#include <algorithm>
#include <cmath>

void LinearPhaseEngine::prepare (int numChannels)
{
    constexpr auto frameSize = (size_t) kFrameSize;

    fft = std::make_unique<juce::dsp::FFT> (FilterCoefficientSet::kFftOrder);
    states.resize ((size_t) numChannels);

    frameWindow.resize (frameSize);

    for (size_t k = 0; k < frameSize; ++k)
        frameWindow[k] = (float) std::sqrt (0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi
                                                                   * (double) k / (double) (frameSize - 1)));

    binMagnitudes.assign ((size_t) FilterCoefficientSet::kNumBins, 1.0f);
    magnitudesStale = true;

    for (auto& state : states)
    {
        state.inputFrame.assign (frameSize, 0.0f);
        state.outputAccumulator.assign (frameSize, 0.0f);
        state.fftBuffer.assign (2 * frameSize, 0.0f);
        state.hopPosition = 0;
    }
}

void LinearPhaseEngine::reset() noexcept
{
    for (auto& state : states)
    {
        std::fill (state.inputFrame.begin(), state.inputFrame.end(), 0.0f);
        std::fill (state.outputAccumulator.begin(), state.outputAccumulator.end(), 0.0f);
        state.hopPosition = 0;
    }
}

void LinearPhaseEngine::processFrame (ChannelState& state) noexcept
{
    constexpr auto size = kFrameSize;
    constexpr auto hop = kHopSize;
    auto* data = state.fftBuffer.data();

    juce::FloatVectorOperations::multiply (data, state.inputFrame.data(), frameWindow.data(), size);

    // Only bins 0 … size/2 are computed; the upper half is written from them below.
    fft->performRealOnlyForwardTransform (data, true);

    for (int k = 0; k <= size / 2; ++k)
    {
        data[2 * k] *= binMagnitudes[(size_t) k];
        data[2 * k + 1] *= binMagnitudes[(size_t) k];
    }

    for (int k = 1; k < size / 2; ++k)
    {
        data[2 * (size - k)] = data[2 * k];
        data[2 * (size - k) + 1] = -data[2 * k + 1];
    }

    fft->performRealOnlyInverseTransform (data);

    auto* accumulator = state.outputAccumulator.data();
    std::copy (accumulator + hop, accumulator + size, accumulator);
    std::fill (accumulator + hop, accumulator + size, 0.0f);
    juce::FloatVectorOperations::addWithMultiply (accumulator, data, frameWindow.data(), size);

    std::copy (state.inputFrame.begin() + hop, state.inputFrame.end(), state.inputFrame.begin());
}

void LinearPhaseEngine::process (const FilterCoefficientSet* activeSet, float* const* channels,
                                 int numChannels, int numSamples) noexcept
{
    if (magnitudesStale)
    {
        if (activeSet == nullptr)
            std::fill (binMagnitudes.begin(), binMagnitudes.end(), 1.0f);
        else
            std::copy (activeSet->binMagnitudes.begin(), activeSet->binMagnitudes.end(), binMagnitudes.begin());

        magnitudesStale = false;
    }

    const auto count = std::min ((int) states.size(), numChannels);

    for (int c = 0; c < count; ++c)
    {
        auto& state = states[(size_t) c];
        auto* data = channels[c];

        for (int i = 0; i < numSamples; ++i)
        {
            const auto j = (size_t) state.hopPosition;
            state.inputFrame[(size_t) kHopSize + j] = data[i];
            data[i] = state.outputAccumulator[j];

            if (++state.hopPosition == kHopSize)
            {
                processFrame (state);
                state.hopPosition = 0;
            }
        }
    }
}
