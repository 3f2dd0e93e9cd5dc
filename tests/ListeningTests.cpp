// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
// Listening below the reference level: the attenuation and the compensation it brings, the
// calibration signals the reference level is set with, and the compensation that follows the
// program's loudness.
#include "Compensation.h"
#include "dsp/CalibrationSignal.h"
#include "dsp/ProgramFollower.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <numeric>

using namespace qvn;
using namespace qvn::test;

namespace
{
double rmsDb (const juce::AudioBuffer<float>& b, int channel, int start, int n)
{
    auto sum = 0.0;
    for (int i = start; i < start + n; ++i)
        sum += (double) b.getSample (channel, i) * b.getSample (channel, i);
    return 10.0 * std::log10 (sum / n);
}

// Renders block by block, calling `before` with the block's first sample ahead of each.
juce::AudioBuffer<float> renderWith (QVNProcessor& p, const juce::AudioBuffer<float>& input, int blockSize,
                                     const std::function<void (int)>& before)
{
    juce::AudioBuffer<float> output (input);
    juce::MidiBuffer midi;

    for (int start = 0; start < output.getNumSamples(); start += blockSize)
    {
        before (start);
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start,
                                        std::min (blockSize, output.getNumSamples() - start));
        p.processBlock (block, midi);
    }

    return output;
}

// A calibration signal on its own, `seconds` long, on `channels` channels, scaled by `gainDb`.
juce::AudioBuffer<float> calibrationSignal (CalibrationSignal::Kind kind, double rate, double seconds, int channels = 2)
{
    CalibrationSignal signal;
    signal.prepare (rate);
    juce::AudioBuffer<float> b (channels, (int) (seconds * rate));
    b.clear();
    // Faded in, then the whole length at full level.
    juce::AudioBuffer<float> fade (channels, (int) (CalibrationSignal::kFadeSeconds * rate) + 1);
    signal.process (kind, fade.getArrayOfWritePointers(), channels, fade.getNumSamples());
    signal.process (kind, b.getArrayOfWritePointers(), channels, b.getNumSamples());
    return b;
}
} // namespace

//==============================================================================
TEST (Listening, ThePhonFollowTheLevelBelowTheReference)
{
    struct Case { ListeningSettings s; float phon; };
    const Case cases[] {
        { { false, -20.0f }, 0.0f },                                 // off: the attenuation does nothing
        { { true, -20.0f }, 20.0f },                                 // 83 dB SPL reference, listening at 63
        { { true, -60.0f }, 60.0f },                                 // (the pair clamps it to 40)
        { { true, 0.0f, true, 0.0f, 40.0f, -25.0f }, 25.0f },        // following: the program 25 dB below
        { { true, -10.0f, true, 0.0f, 40.0f, -5.0f }, 15.0f },       // and the monitors 10 dB down
        { { false, 0.0f, true, 0.0f, 20.0f, -25.0f }, 20.0f },       // within the follow range
        { { false, 0.0f, true, 5.0f, 40.0f, 3.0f }, 5.0f },
        { { false, 0.0f, true, 20.0f, 5.0f, -30.0f }, 20.0f },       // a range given upside down
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (listeningPhon (c.s), c.phon) << c.s.listen << " " << c.s.attenuationDb << " " << c.s.follow << " " << c.s.programDb;
}

// With the listening level on, the output is the output of the same compensation set by hand, turned
// down by the attenuation; off, the attenuation changes nothing.
TEST (Listening, TheAttenuationTurnsDownAndCompensatesByAsMuch)
{
    struct Case
    {
        bool listen;
        float attenuation, phon;
        bool linked;
        float compLo, compHi;
        float low, high, gainDb;   // the pair designed, and the gain against the same pair set by hand
    };
    const Case cases[] {
        { false, -20.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
        { true, 0.0f, 0.0f, true, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
        { true, -20.0f, 0.0f, true, 0.0f, 0.0f, 20.0f, 20.0f, -20.0f },
        { true, -45.0f, 0.0f, true, 0.0f, 0.0f, 40.0f, 40.0f, -45.0f },
        { true, -60.0f, 0.0f, true, 0.0f, 0.0f, 40.0f, 40.0f, -60.0f },
        { true, -20.0f, 5.0f, true, 0.0f, 0.0f, 25.0f, 25.0f, -20.0f },     // "phon" trims it
        { true, -20.0f, 0.0f, false, 5.0f, -3.0f, 25.0f, 17.0f, -20.0f },   // unlinked: both sides raised
    };

    const auto input = noise (2, 24000, 7, 0.25f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "listen " << c.listen << ", attenuation " << c.attenuation << ", phon " << c.phon
                                         << (c.linked ? "" : ", unlinked"));
        QVNProcessor listening, byHand;
        setParameter (listening, "listen", c.listen ? 1.0f : 0.0f);
        setParameter (listening, "listen_atten", c.attenuation);
        for (auto* p : { &listening, &byHand })
            setParameter (*p, "comp_link", c.linked ? 1.0f : 0.0f);
        setParameter (listening, "phon", c.phon);
        setParameter (listening, "comp_lo", c.compLo);
        setParameter (listening, "comp_hi", c.compHi);
        setParameter (byHand, "phon", c.low);
        setParameter (byHand, "comp_lo", c.low);
        setParameter (byHand, "comp_hi", c.high);

        for (auto* p : { &listening, &byHand })
            prepare (*p, 48000, 512);

        const auto* set = QVNProcessorProbe (listening).engine().activeSet();
        EXPECT_FLOAT_EQ (set->lowPhon, c.low);
        EXPECT_FLOAT_EQ (set->highPhon, c.high);

        const auto a = render (listening, input, 512);
        const auto b = render (byHand, input, 512);
        const auto gain = std::pow (10.0f, c.gainDb / 20.0f);
        auto worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (a.getSample (ch, i) - gain * b.getSample (ch, i)));
        EXPECT_LT (worst, 1.0e-5f * gain);
    }
}

// However fast the attenuation moves (a jump of 60 dB from one block to the next, back and forth),
// the gain glides: no step from one sample to the next is larger than the signal's own slope and
// the ramp's allow. The compensation follows through the designer, a design per change.
TEST (Listening, FastMovesOfTheAttenuationAreSmooth)
{
    constexpr double rate = 48000.0;
    constexpr float amplitude = 0.5f;
    constexpr double frequency = 1000.0;
    QVNProcessor p;
    p.setNonRealtime (true);
    setParameter (p, "listen", 1.0f);
    prepare (p, rate, 64);

    const auto input = sine (2, 48000, frequency, rate, amplitude);
    std::mt19937 random (3);
    std::uniform_real_distribution<float> anywhere (-60.0f, 0.0f);
    const auto output = renderWith (p, input, 64, [&] (int start)
    {
        const auto block = start / 64;
        setParameter (p, "listen_atten", block % 20 < 10 ? (block % 2 == 0 ? 0.0f : -60.0f) : anywhere (random));
    });

    // The sine's steepest step, and the most a 20 ms ramp over the whole gain range adds to it (the
    // compensation at 1 kHz is within a dB of flat, hence the margin).
    const auto allowed = 1.2 * (amplitude * juce::MathConstants<double>::twoPi * frequency / rate + amplitude / (0.02 * rate));
    auto steepest = 0.0;
    for (int i = 1; i < output.getNumSamples(); ++i)
        steepest = std::max (steepest, (double) std::abs (output.getSample (0, i) - output.getSample (0, i - 1)));

    EXPECT_LT (steepest, allowed);
    EXPECT_LT (rmsDb (output, 0, 0, output.getNumSamples()), rmsDb (input, 0, 0, input.getNumSamples()) - 6.0)
        << "the attenuation turned the output down";
}

//==============================================================================
// Each signal replaces the output on every channel at -20 dBFS RMS, at any rate.
TEST (Calibration, EachSignalIsAtMinus20DbfsRms)
{
    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    for (const auto kind : { CalibrationSignal::pinkNoise, CalibrationSignal::bandPinkNoise, CalibrationSignal::sine })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz, signal " << kind);
        QVNProcessor p;
        setParameter (p, "phon", 30.0f);
        setParameter (p, "calibration", (float) kind);
        prepare (p, rate, 512);

        const auto settled = (int) (0.1 * rate);
        const auto measured = (int) (8.0 * rate);
        const auto output = render (p, noise (2, settled + measured, 5), 512);

        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_NEAR (rmsDb (output, ch, settled, measured), -20.0, 0.1);
            for (int i = settled; i < settled + measured; ++i)
                ASSERT_EQ (output.getSample (ch, i), output.getSample (0, i));
        }
    }
}

// Pink noise has the same power in every octave; the band-limited noise keeps to its two octaves.
TEST (Calibration, PinkNoiseHasTheSameLevelInEveryOctave)
{
    constexpr double rate = 48000.0;
    constexpr int order = 13, size = 1 << order;
    juce::dsp::FFT fft (order);

    // Power per octave band from averaged Hann-windowed spectra, in dB.
    const auto octaves = [&] (const juce::AudioBuffer<float>& b, const std::vector<double>& lowerEdges)
    {
        std::vector<double> power (lowerEdges.size());
        std::vector<float> frame (2 * size);

        for (int start = 0; start + size <= b.getNumSamples(); start += size / 2)
        {
            std::fill (frame.begin(), frame.end(), 0.0f);
            for (int i = 0; i < size; ++i)
                frame[(size_t) i] = b.getSample (0, start + i) * (0.5f - 0.5f * std::cos (juce::MathConstants<float>::twoPi * (float) i / (float) size));
            fft.performFrequencyOnlyForwardTransform (frame.data());

            for (int k = 1; k < size / 2; ++k)
            {
                const auto f = k * rate / size;
                for (size_t band = 0; band < lowerEdges.size(); ++band)
                    if (f >= lowerEdges[band] && f < 2.0 * lowerEdges[band])
                        power[band] += (double) frame[(size_t) k] * frame[(size_t) k];
            }
        }

        for (auto& p : power)
            p = 10.0 * std::log10 (p);
        return power;
    };

    QVNProcessor p;
    setParameter (p, "calibration", (float) CalibrationSignal::pinkNoise);
    prepare (p, rate, 512);
    const auto silence = makeSignal (2, 1 << 21, [] (int, int) { return 0.0f; });
    const auto pink = render (p, silence, 512);
    const auto fullBand = octaves (pink, { 22.0, 44.0, 88.0, 177.0, 355.0, 710.0, 1420.0, 2840.0, 5680.0 });
    const auto mean = std::accumulate (fullBand.begin(), fullBand.end(), 0.0) / (double) fullBand.size();

    for (size_t band = 0; band < fullBand.size(); ++band)
        EXPECT_NEAR (fullBand[band], mean, 0.5) << "octave " << band;

    setParameter (p, "calibration", (float) CalibrationSignal::bandPinkNoise);
    const auto narrow = octaves (render (p, silence, 512), { 125.0, 500.0, 1000.0, 4000.0 });
    EXPECT_NEAR (narrow[1], narrow[2], 0.5) << "500 Hz to 1 kHz against 1 to 2 kHz";
    EXPECT_LT (narrow[0], narrow[1] - 40.0) << "125 to 250 Hz";
    EXPECT_LT (narrow[3], narrow[2] - 40.0) << "4 to 8 kHz";
}

// The signal comes in and goes out with a fade: the program is not cut off, the noise does not
// start at full level, and a change of signal passes through the program.
TEST (Calibration, FadesInAndOutWithoutClicks)
{
    constexpr double rate = 48000.0;
    const auto fade = (int) (CalibrationSignal::kFadeSeconds * rate);
    const auto twoMs = (int) (0.002 * rate);
    CalibrationSignal signal;
    signal.prepare (rate);

    const auto program = sine (2, 4 * fade, 100.0, rate, 0.5f);
    auto run = [&] (int kind)
    {
        auto b = program;
        signal.process (kind, b.getArrayOfWritePointers(), 2, b.getNumSamples());
        return b;
    };
    const auto deviation = [&] (const juce::AudioBuffer<float>& b, int from, int to)
    {
        auto most = 0.0f;
        for (int i = from; i < to; ++i)
            most = std::max (most, std::abs (b.getSample (0, i) - program.getSample (0, i)));
        return most;
    };

    const auto on = run (CalibrationSignal::pinkNoise);
    EXPECT_LT (deviation (on, 0, twoMs), 0.01f) << "the first 2 ms are still the program";
    EXPECT_GT (deviation (on, fade + 1, 4 * fade), 0.2f) << "then the noise replaces it";
    EXPECT_NEAR (rmsDb (on, 0, fade + 1, 3 * fade - 1), -20.0, 1.0);

    const auto off = run (CalibrationSignal::off);
    EXPECT_GT (deviation (off, 0, twoMs), 0.05f) << "the first 2 ms are still mostly noise";
    EXPECT_EQ (deviation (off, fade + 1, 4 * fade), 0.0f) << "then the program, untouched";

    run (CalibrationSignal::pinkNoise);
    const auto change = run (CalibrationSignal::sine);
    EXPECT_LT (deviation (change, fade - twoMs / 2, fade + twoMs / 2), 0.01f) << "between the two: the program";
    EXPECT_GT (deviation (change, 2 * fade + 1, 4 * fade), 0.1f) << "then the sine";
}

//==============================================================================
// The calibration signal at the input plays at the reference level: on any layout the program
// measures 0 LU against it.
TEST (FollowProgram, TheCalibrationSignalMeasuresAsTheReference)
{
    for (const auto channels : { 1, 2, 6 })
    {
        SCOPED_TRACE (testing::Message() << channels << " channels");
        QVNProcessor p;
        setParameter (p, "follow", 1.0f);
        prepare (p, 48000, 512, channels);
        render (p, calibrationSignal (CalibrationSignal::pinkNoise, 48000, 5.0, channels), 512);
        EXPECT_NEAR (p.listening().programDb, 0.0f, 0.1f);
    }
}

namespace
{
// A staircase of pink noise: each step's level against the calibration signal and its length.
struct Step
{
    float levelDb;   // -200: silence
    double seconds;
};

juce::AudioBuffer<float> staircase (const std::vector<Step>& steps, double rate)
{
    const auto total = std::accumulate (steps.begin(), steps.end(), 0.0, [] (double t, const Step& s) { return t + s.seconds; });
    auto b = calibrationSignal (CalibrationSignal::pinkNoise, rate, total);
    int start = 0;

    for (const auto& step : steps)
    {
        const auto n = std::min ((int) (step.seconds * rate), b.getNumSamples() - start);
        b.applyGain (start, n, step.levelDb <= -200.0f ? 0.0f : std::pow (10.0f, step.levelDb / 20.0f));
        start += n;
    }

    return b;
}
} // namespace

// On a staircase of loudness the compensation moves to the level each step plays below the
// reference: smoothly (after a second it has not got half way), within the time constants once the
// 3 s window holds only the new step, and it holds on silence. Designs follow it block by block.
TEST (FollowProgram, SettlesOnALoudnessStaircaseAndHoldsOnSilence)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 480;   // 10 ms: one reading per slice
    const std::vector<Step> steps { { 0.0f, 8.0 }, { -20.0f, 16.0 }, { -8.0f, 10.0 }, { -200.0f, 8.0 }, { -30.0f, 16.0 } };

    QVNProcessor p;
    p.setNonRealtime (true);
    setParameter (p, "follow", 1.0f);
    prepare (p, rate, blockSize);
    QVNProcessorProbe probe (p);

    std::vector<float> phon, designed, effective;
    renderWith (p, staircase (steps, rate), blockSize, [&] (int start)
    {
        if (start > 0)
        {
            phon.push_back (listeningPhon (p.listening()));
            designed.push_back (probe.engine().activeSet()->lowPhon);
            effective.push_back (p.effectiveCompensation().low);
        }
    });
    phon.push_back (listeningPhon (p.listening()));

    const auto at = [&] (double seconds) { return phon[std::min (phon.size() - 1, (size_t) std::lround (seconds * 100.0) - 1)]; };
    const auto expectedPhon = [] (float levelDb) { return std::clamp (-levelDb, 0.0f, 40.0f); };

    double start = 0.0;
    float from = 0.0f;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (testing::Message() << "step to " << step.levelDb << " dB at " << start << " s");
        const auto end = start + step.seconds;

        if (step.levelDb <= -200.0f)
        {
            for (auto t = start + 0.01; t <= end; t += 0.01)
                ASSERT_NEAR (at (t), from, 0.2f) << "silence holds it, at " << t << " s";
        }
        else
        {
            const auto to = expectedPhon (step.levelDb);
            const auto size = std::abs (to - from);
            const auto tau = to < from ? ProgramFollower::kAttackSeconds : ProgramFollower::kReleaseSeconds;
            const auto window = LevelMeter::kWindowSlices / (double) LevelMeter::kSlicesPerSecond;

            if (start > 0.0)
            {
                EXPECT_GT (std::abs (at (start + 1.0) - to), 0.5f * size) << "smoothed, not a jump";
            }
            for (int k = 1; k <= 3; ++k)
                if (window + k * tau < step.seconds)
                {
                    EXPECT_LT (std::abs (at (start + window + k * tau) - to), size * std::exp (-k) + 0.2f) << k << " time constants";
                }

            EXPECT_NEAR (at (end), to, 0.2f);
            from = to;
        }

        start = end;
    }

    // What the audio ran was designed for the level of its block.
    for (size_t i = 0; i < designed.size(); ++i)
        ASSERT_NEAR (designed[i], effective[i], 0.011f) << "block " << i;
}

// An offline render follows the program at the same points of the audio on every run: two renders
// of the same input are the same to the bit.
TEST (FollowProgram, OfflineRendersAreTheSameOnEveryRun)
{
    constexpr double rate = 48000.0;
    const auto input = staircase ({ { -5.0f, 4.0 }, { -25.0f, 6.0 }, { -200.0f, 1.0 }, { -12.0f, 4.0 } }, rate);

    std::vector<juce::AudioBuffer<float>> outputs;
    float lowest = 40.0f, highest = 0.0f;

    for (int run = 0; run < 2; ++run)
    {
        QVNProcessor p;
        p.setNonRealtime (true);
        setParameter (p, "follow", 1.0f);
        setParameter (p, "listen", 1.0f);
        setParameter (p, "listen_atten", -6.0f);
        prepare (p, rate, 256);
        outputs.push_back (renderWith (p, input, 256, [&] (int)
        {
            const auto low = QVNProcessorProbe (p).engine().activeSet()->lowPhon;
            lowest = std::min (lowest, low);
            highest = std::max (highest, low);
        }));
    }

    EXPECT_GT (highest - lowest, 15.0f) << "the compensation followed the program";
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (outputs[0].getSample (ch, i), outputs[1].getSample (ch, i)) << "sample " << i;
}
