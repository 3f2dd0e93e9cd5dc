// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace qvn::test
{
// Plays a 440 Hz sine at -12 dBFS through a processor on a thread of its own, at the pace of a
// 48 kHz, 512-sample audio callback, for as long as it exists. With a tremolo its level swings
// between -12 and -18 dBFS at that rate, so that levels keep changing as music's do. Given a
// recording instead, it plays that in a loop.
class TonePlayer
{
public:
    explicit TonePlayer (juce::AudioProcessor& p, double tremoloHz = 0.0)
        : processor (p), tremolo (tremoloHz), thread ([this] { run(); }) {}

    TonePlayer (juce::AudioProcessor& p, juce::AudioBuffer<float> loopToPlay)
        : processor (p), tremolo (0.0), loop (std::move (loopToPlay)), thread ([this] { run(); }) {}

    ~TonePlayer()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        constexpr int blockSize = 512;
        constexpr double rate = 48000.0;
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto twoPi = juce::MathConstants<double>::twoPi;
        double phase = 0.0, swing = 0.0;
        int played = 0;
        auto next = std::chrono::steady_clock::now();

        while (! stop)
        {
            for (int i = 0; i < blockSize; ++i, phase += twoPi * 440.0 / rate, swing += twoPi * tremolo / rate)
            {
                const auto amplitude = 0.25 * (0.75 + 0.25 * std::cos (swing));
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.setSample (c, i, loop.getNumSamples() > 0 ? loop.getSample (c % loop.getNumChannels(), played)
                                                                     : static_cast<float> (amplitude * std::sin (phase)));
                if (loop.getNumSamples() > 0)
                    played = (played + 1) % loop.getNumSamples();
            }

            processor.processBlock (buffer, midi);
            next += std::chrono::microseconds (static_cast<long> (blockSize * 1.0e6 / rate));
            std::this_thread::sleep_until (next);
        }
    }

    juce::AudioProcessor& processor;
    const double tremolo;
    const juce::AudioBuffer<float> loop;
    std::atomic<bool> stop { false };
    std::thread thread;
};
} // namespace qvn::test
