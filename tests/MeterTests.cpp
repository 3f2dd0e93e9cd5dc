// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "dsp/LevelMeter.h"
#include "support/TestSignals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

using namespace qvn;
using namespace qvn::test;

namespace
{
using Generator = std::function<float (int channel, int sample, double rate)>;

float tone (double frequency, double amplitude, int sample, double rate)
{
    return (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * frequency * sample / rate));
}

// The short-term loudness of the same signal, after the same number of samples, by libebur128.
struct Reference
{
    Reference (int channels, double rate)
        : state (ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_S), &destroy)
    {
    }

    void add (const juce::AudioBuffer<float>& block)
    {
        std::vector<float> interleaved ((size_t) (block.getNumSamples() * block.getNumChannels()));
        for (int i = 0; i < block.getNumSamples(); ++i)
            for (int c = 0; c < block.getNumChannels(); ++c)
                interleaved[(size_t) (i * block.getNumChannels() + c)] = block.getSample (c, i);
        ebur128_add_frames_float (state.get(), interleaved.data(), (size_t) block.getNumSamples());
    }

    double shortTerm() const
    {
        double lufs = 0;
        ebur128_loudness_shortterm (state.get(), &lufs);
        return lufs;
    }

    static void destroy (ebur128_state* s) { ebur128_destroy (&s); }
    std::unique_ptr<ebur128_state, decltype (&destroy)> state;
};
} // namespace

// The meter's K-weighted 3 s loudness against libebur128 on the same samples, in odd-sized blocks
// (slices straddle them), read at whole seconds: before the window is full (both count the missing
// time as silence), when it is full, and in a 5.1 layout where the surrounds weigh 1.41 and the LFE
// nothing (libebur128's default channel map is the same L R C LFE Ls Rs order).
TEST (LevelMeter, ShortTermLoudnessAgreesWithLibebur128)
{
    struct Case
    {
        const char* what;
        double rate;
        juce::AudioChannelSet layout;
        Generator signal;
    };
    const Case cases[] {
        { "1 kHz at -20 dBFS, stereo, 48 kHz", 48000, juce::AudioChannelSet::stereo(),
          [] (int, int i, double fs) { return tone (1000, 0.1, i, fs); } },
        { "40 Hz (the high-pass), 44.1 kHz", 44100, juce::AudioChannelSet::stereo(),
          [] (int c, int i, double fs) { return tone (40, c == 0 ? 0.5 : 0.2, i, fs); } },
        { "8 kHz (the shelf), mono, 96 kHz", 96000, juce::AudioChannelSet::mono(),
          [] (int, int i, double fs) { return tone (8000, 0.3, i, fs); } },
        { "noise, 5.1, 48 kHz", 48000, juce::AudioChannelSet::create5point1(),
          [noise = std::make_shared<juce::Random> (7)] (int c, int, double) { return (noise->nextFloat() - 0.5f) * 0.2f * (float) (c + 1); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto channels = c.layout.size();
        qvn::LevelMeter meter;
        meter.prepare (c.rate, c.layout);
        meter.setActive (true);
        Reference reference (channels, c.rate);

        int written = 0;
        for (const int second : { 1, 2, 4 })
        {
            for (const auto end = (int) c.rate * second; written < end;)
            {
                juce::AudioBuffer<float> block (channels, std::min (333, end - written));
                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < block.getNumSamples(); ++i)
                        block.setSample (ch, i, c.signal (ch, written + i, c.rate));
                meter.process (block);
                reference.add (block);
                written += block.getNumSamples();
            }
            EXPECT_NEAR (meter.read().shortTermLufs, reference.shortTerm(), 0.01) << second << " s";
        }
    }
}

TEST (LevelMeter, AbsoluteCalibration)
{
    // A 1 kHz sine at -20 dBFS in both channels of a stereo signal measures -20 LUFS (BS.1770).
    qvn::LevelMeter meter;
    meter.prepare (48000, juce::AudioChannelSet::stereo());
    meter.setActive (true);
    juce::AudioBuffer<float> block (2, 48000 * 3);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (c, i, tone (1000, 0.1, i, 48000));
    meter.process (block);
    EXPECT_NEAR (meter.read().shortTermLufs, -20.0, 0.05);

    // Silence empties the window once the filters' ring-down has left it.
    block.clear();
    meter.process (block);
    meter.process (block);
    EXPECT_EQ (meter.read().shortTermLufs, qvn::LevelMeter::kSilenceLufs);
}

TEST (LevelMeter, PeakAndClipCoverTheTimeSinceTheLastReading)
{
    qvn::LevelMeter meter;
    meter.prepare (48000, juce::AudioChannelSet::stereo());
    meter.setActive (true);
    const auto feed = [&] (std::initializer_list<float> left, float right)
    {
        juce::AudioBuffer<float> block (2, (int) left.size());
        int i = 0;
        for (const auto v : left)
            block.setSample (0, i++, v);
        juce::FloatVectorOperations::fill (block.getWritePointer (1), right, block.getNumSamples());
        meter.process (block);
    };

    feed ({ 0.1f, -0.5f, 0.2f }, 0.25f);
    feed ({ 0.3f }, -0.4f);
    auto r = meter.read();
    EXPECT_FLOAT_EQ (r.peak, 0.5f) << "the largest magnitude of both blocks and both channels";
    EXPECT_FALSE (r.clipped);

    r = meter.read();
    EXPECT_EQ (r.peak, 0.0f) << "a reading starts the next interval";

    feed ({ std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.2f }, 0.0f);
    r = meter.read();
    EXPECT_FLOAT_EQ (r.peak, 0.2f) << "non-finite samples are not levels";
    EXPECT_FALSE (r.clipped);
    EXPECT_TRUE (std::isfinite (r.shortTermLufs)) << "nor do they poison the loudness";

    feed ({ 0.2f, -1.0f }, 0.0f);
    r = meter.read();
    EXPECT_TRUE (r.clipped) << "full scale counts as clipping";
    EXPECT_FALSE (meter.read().clipped);
}

// Switched off (no editor reads it), a meter leaves the audio alone; switched on again, it starts
// afresh rather than showing what it measured before.
TEST (LevelMeter, MeasuresOnlyWhileSwitchedOn)
{
    qvn::LevelMeter meter;
    meter.prepare (48000, juce::AudioChannelSet::stereo());
    juce::AudioBuffer<float> loud (2, 48000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < loud.getNumSamples(); ++i)
            loud.setSample (c, i, tone (1000, 0.5, i, 48000));

    meter.process (loud);
    auto r = meter.read();
    EXPECT_EQ (r.peak, 0.0f) << "off until switched on";
    EXPECT_EQ (r.shortTermLufs, qvn::LevelMeter::kSilenceLufs);

    meter.setActive (true);
    meter.process (loud);
    EXPECT_GT (meter.read().shortTermLufs, -20.0f);

    meter.setActive (false);
    meter.setActive (true);
    juce::AudioBuffer<float> quiet (2, 480);
    quiet.clear();
    meter.process (quiet);
    EXPECT_EQ (meter.read().shortTermLufs, qvn::LevelMeter::kSilenceLufs) << "the last session's loudness is gone";
}

// The audio thread measures while a reader on another thread reads and switches the meter off and
// on, as the editor does (ThreadSanitizer runs this test): every reading is one the signal can give.
TEST (LevelMeterConcurrency, AReaderOnAnotherThreadSeesWhatTheAudioThreadMeasured)
{
    LevelMeter meter;
    meter.prepare (48000.0, juce::AudioChannelSet::stereo());
    meter.setActive (true);
    std::atomic<bool> running { true };

    std::thread audio ([&]
    {
        const auto block = noise (2, 480, 3, 0.5f);
        while (running)
            meter.process (block);
    });

    float loudest = 0.0f;
    int readings = 0;

    for (const auto end = juce::Time::getMillisecondCounter() + 500; juce::Time::getMillisecondCounter() < end; ++readings)
    {
        const auto reading = meter.read();
        ASSERT_LE (reading.peak, 0.5f);
        ASSERT_FALSE (reading.clipped);
        ASSERT_LT (reading.shortTermLufs, 0.0f);
        loudest = std::max (loudest, reading.peak);

        if (readings % 100 == 99)
        {
            meter.setActive (false);
            meter.setActive (true);
        }

        std::this_thread::yield();
    }

    running = false;
    audio.join();
    EXPECT_GT (loudest, 0.45f);
    EXPECT_GT (readings, 100);
}
