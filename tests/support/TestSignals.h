// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

#include <cmath>
#include <functional>
#include <random>

namespace juce
{
// The framework's own message pump (Linux), used to deliver async updates inside a test.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace qvn::test
{
inline void setParameter (QVNProcessor& p, const char* id, float value)
{
    auto* param = p.parameters.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

inline float parameterValue (QVNProcessor& p, const char* id)
{
    return p.parameters.getRawParameterValue (id)->load();
}

// Delivers every message posted so far, however busy the machine; what another thread (the
// designer) posts later is waited for with pumpMessagesUntil.
inline void pumpMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// Runs the message loop until done() holds or the time is up; tells whether it holds.
inline bool pumpMessagesUntil (const std::function<bool()>& done, int timeoutMilliseconds = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMilliseconds;

    while (! done() && juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);

    return done();
}

inline void prepare (QVNProcessor& p, double rate, int blockSize, int channels = 2)
{
    const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    p.setBusesLayout (layout);
    p.setRateAndBufferSizeDetails (rate, blockSize);
    p.prepareToPlay (rate, blockSize);
}

// Feeds a whole signal through the processor in blocks and returns the output.
inline juce::AudioBuffer<float> render (QVNProcessor& p, const juce::AudioBuffer<float>& input, int blockSize)
{
    juce::AudioBuffer<float> output (input);
    juce::MidiBuffer midi;

    for (int start = 0; start < output.getNumSamples(); start += blockSize)
    {
        const auto n = std::min (blockSize, output.getNumSamples() - start);
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start, n);
        p.processBlock (block, midi);
    }

    return output;
}

inline juce::AudioBuffer<float> makeSignal (int channels, int samples, const std::function<float (int, int)>& sample)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, sample (c, i));

    return buffer;
}

inline juce::AudioBuffer<float> noise (int channels, int samples, unsigned seed = 1, float amplitude = 0.5f)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    return makeSignal (channels, samples, [&] (int, int) { return dist (rng); });
}

inline juce::AudioBuffer<float> sine (int channels, int samples, double frequency, double rate, float amplitude = 0.5f)
{
    return makeSignal (channels, samples, [=] (int, int i)
    {
        return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / rate);
    });
}

inline juce::AudioBuffer<float> impulse (int channels, int samples, int at = 0)
{
    return makeSignal (channels, samples, [=] (int, int i) { return i == at ? 1.0f : 0.0f; });
}
} // namespace qvn::test
