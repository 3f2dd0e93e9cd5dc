// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include "dsp/BypassCrossfade.h"
#include "dsp/ModeFade.h"
#include "dsp/SampleGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

using namespace qvn;
using namespace qvn::test;

namespace
{
// Sets "phon" before preparing, so the preparation designs the filter for that loudness. With the
// default of 0 and no other parameter touched, the processor is flat:
// Gains.FlatSettingsPassSamplesBitIdentically expects its output to equal its input bit for bit.
std::unique_ptr<QVNProcessor> makeProcessor (double rate, int blockSize, float phon = 0.0f, int channels = 2)
{
    auto p = std::make_unique<QVNProcessor>();
    setParameter (*p, "phon", phon);
    prepare (*p, rate, blockSize, channels);
    return p;
}

// A processor already running in linear-phase mode, with all memory cleared. Preparing with
// linear phase requested designs its filter at once, so the first blocks switch.
std::unique_ptr<QVNProcessor> makeLinearPhase (double rate, int blockSize, float phon = 0.0f, int channels = 2)
{
    auto p = makeProcessor (rate, blockSize, phon, channels);
    // The mode is set between two preparations. The first preparation has only the "phon" request;
    // this one sees linear phase requested and designs that filter at once.
    setParameter (*p, "mode", 1.0f);
    prepare (*p, rate, blockSize, channels);
    // Renders 50 ms in the prepared block size, so the processor makes the switch and both halves
    // of the mode fade finish. At 48 kHz that is 2400 samples, against 480 + 480 for the fade.
    render (*p, juce::AudioBuffer<float> (channels, (int) (rate * 0.05)), blockSize);
    EXPECT_EQ (QVNProcessorProbe (*p).engine().activeMode(), ProcessingMode::linearPhase);
    // The render left the engine and fade memory running. Preparing once more clears it, and the
    // mode stays linear phase, so callers start from silence with the full latency ahead.
    prepare (*p, rate, blockSize, channels);
    return p;
}

// Asks for linear phase and has the designer make its filter at once; from now on the designer's
// passes run only when the test calls them.
void askForLinearPhaseNow (QVNProcessor& p)
{
    QVNProcessorProbe probe (p);
    // The designer is stopped before the parameter changes, so only the explicit pass below can
    // pick up the request.
    probe.designer().stop();
    setParameter (p, "mode", 1.0f);
    probe.designer().pass();
}

// Rejects NaN, ±infinity and every non-zero subnormal. Zero and negative zero are accepted.
bool hasOnlyNormalNumbers (const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (c, i)) || (b.getSample (c, i) != 0.0f && std::fpclassify (b.getSample (c, i)) == FP_SUBNORMAL))
                return false;
    return true;
}

// Evaluates the DFT of channel 0 at one frequency, sum of h[n]·e^(−jwn) with w = 2π·f/rate. For 1
// kHz at 48 kHz, w ≈ 0.1309 rad per sample. The impulse response must be long enough to hold its
// whole tail, or the sum misses it. A response of exactly zero gives −infinity dB.
double responseDb (const juce::AudioBuffer<float>& ir, double frequency, double rate)
{
    std::complex<double> sum;
    const auto w = juce::MathConstants<double>::twoPi * frequency / rate;

    for (int n = 0; n < ir.getNumSamples(); ++n)
        sum += (double) ir.getSample (0, n) * std::polar (1.0, -w * n);

    return 20.0 * std::log10 (std::abs (sum));
}

// Calls processBlock with one-sample blocks in place. It returns the index of the first sample
// whose channel-0 output satisfies the predicate, or −1 if none does. The processor should be
// prepared for a block size of 1.
int samplesUntil (QVNProcessor& p, const std::function<bool (float)>& reached, const juce::AudioBuffer<float>& input)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> one (input.getNumChannels(), 1);

    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        for (int c = 0; c < input.getNumChannels(); ++c)
            one.setSample (c, 0, input.getSample (c, i));
        p.processBlock (one, midi);
        if (reached (one.getSample (0, 0)))
            return i;
    }
    return -1;
}
} // namespace

TEST (Preparation, RampLengthsFollowTheSampleRate)
{
    struct Case { double rate; int bypass, gain, fade; };
    // Fade and bypass ramps last rate/100 samples and the trim ramp lasts rate/50, truncated. At
    // 22050 Hz, 220.5 becomes 220 and the trim ramp is exactly 441.
    const Case cases[] { { 44100, 441, 882, 441 }, { 48000, 480, 960, 480 }, { 96000, 960, 1920, 960 }, { 22050, 220, 441, 220 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        {
            ModeFade fade;
            fade.prepare (c.rate, 1);
            EXPECT_EQ (fade.length(), c.fade);
        }
        {
            // Trim ramp: DC through a flat processor shows the gain sample by sample; the last
            // step is the first sample of the plateau.
            auto p = makeProcessor (c.rate, 1);
            // 64 samples of DC let the flat processor settle, so the next sample is the steady
            // output level.
            render (*p, makeSignal (2, 64, [] (int, int) { return 1.0f; }), 1);
            const auto steady = render (*p, makeSignal (2, 1, [] (int, int) { return 1.0f; }), 1).getSample (0, 0);
            setParameter (*p, "input_trim", 6.0f);
            // The trim value is read back from the parameter rather than taken as 6 dB, so any
            // rounding the parameter applies is in the target too.
            const auto target = steady * juce::Decibels::decibelsToGain (parameterValue (*p, "input_trim"));
            // Twice the ramp length, so the predicate has room to be reached.
            const auto dc = makeSignal (2, c.gain * 2, [] (int, int) { return 1.0f; });
            // Sample i of an N-sample ramp carries (i + 1)/N of the change, so the target first
            // appears at index N − 1. At 48 kHz that is 959.
            EXPECT_EQ (samplesUntil (*p, [&] (float y) { return std::abs (y - target) < 1e-6f; }, dc), c.gain - 1);
        }
        {
            // Bypass fade: settles into the bypassed state one block after the ramp ends.
            BypassCrossfade bypass;
            bypass.prepare (c.rate, 1);
            float wet = 1.0f, dry = 0.0f;
            float* const wetChannels[] { &wet };
            const float* const dryChannels[] { &dry };
            int blocks = 0;
            // The 10000-block cap ends the loop if the state never becomes bypassed.
            for (; bypass.state() != BypassCrossfade::bypassed && blocks < 10000; ++blocks)
            {
                bypass.update (true);
                bypass.mix (wetChannels, dryChannels, 1, 1);
            }
            // The loop counts the block that reports the new state, hence the −1. At 48 kHz, 481
            // blocks run and 480 is compared.
            EXPECT_EQ (blocks - 1, c.bypass);
        }
    }
}

// Every channel of every layout is filtered, each alone, in both modes.
TEST (Preparation, EveryChannelIsFilteredOnItsOwn)
{
    for (const bool linear : { false, true })
        for (const int channels : { 1, 2, 3, 16 })
        {
            SCOPED_TRACE (testing::Message() << (linear ? "linear phase, " : "minimum phase, ") << channels << " channels");
            // Each call builds a fresh processor at +20 phon with n channels. In linear phase the
            // helper leaves it switched and cleared.
            const auto make = [linear] (int n) { return linear ? makeLinearPhase (48000, 512, 20.0f, n) : makeProcessor (48000, 512, 20.0f, n); };
            // Linear-phase output is the filtered input delayed by this many samples; minimum
            // phase has no delay.
            const auto latency = linear ? LinearPhaseEngine::latencyFor (48000) : 0;
            const auto input = noise (channels, 9000, 17);
            const auto output = render (*make (channels), input, 512);

            for (int c = 0; c < channels; ++c)
            {
                // Channel c is fed alone through a mono processor. Agreement within 2e-6 shows the
                // channels neither leak into each other nor use different filters.
                const auto alone = render (*make (1), makeSignal (1, 9000, [&] (int, int i) { return input.getSample (c, i); }), 512);
                float change = 0.0f;

                for (int i = 0; i < 9000; ++i)
                {
                    ASSERT_NEAR (output.getSample (c, i), alone.getSample (0, i), 2e-6f) << "channel " << c << ", sample " << i;
                    // The output is compared with the input shifted by the latency. A change above
                    // 0.01 shows the channel is actually filtered, which the agreement check alone
                    // would not catch, since a pass-through would also agree.
                    if (i >= latency)
                        change = std::max (change, std::abs (output.getSample (c, i) - input.getSample (c, i - latency)));
                }

                EXPECT_GT (change, 0.01f) << "channel " << c << " is filtered";
            }
        }
}

TEST (Preparation, LatencyIsReportedAtOnceWithTheFilterDesignedForTheRate)
{
    auto p = makeProcessor (48000, 64);
    QVNProcessorProbe probe (*p);
    // Minimum phase reports no latency.
    EXPECT_EQ (p->getLatencySamples(), 0);
    setParameter (*p, "mode", 1.0f);

    // At each of these rates the latency must come from preparation alone; 96 kHz gives exactly
    // twice the 48 kHz figure.
    for (const auto& [rate, latency] : { std::pair { 44100.0, 7680 }, { 48000.0, 8192 }, { 96000.0, 16384 }, { 192000.0, 32768 } })
    {
        prepare (*p, rate, 64);
        EXPECT_EQ (p->getLatencySamples(), latency) << "reported at once by the preparation at " << rate;
        EXPECT_EQ (p->linearPhaseLatency(), latency);
        ASSERT_NE (probe.engine().linearPhaseSet(), nullptr) << "the filter is designed with the set";
        EXPECT_EQ (probe.engine().linearPhaseSet()->sampleRate, rate);
    }

    // No block has been processed, so the engine still runs minimum phase even though linear-phase
    // latency is already reported.
    EXPECT_EQ (probe.engine().activeMode(), ProcessingMode::minimumPhase) << "the block processor makes the switch";
}

TEST (Preparation, SnapshotDescribesTheParametersAtTheNewRate)
{
    QVNProcessor p;
    QVNProcessorProbe probe (p);
    // With the designer stopped, the set and the snapshot checked below can only come from the
    // preparation itself.
    probe.designer().stop();
    setParameter (p, "phon", 25.0f);
    prepare (p, 96000, 128);

    ASSERT_NE (probe.engine().activeSet(), nullptr);
    EXPECT_EQ (probe.engine().activeSet()->sampleRate, 96000.0);
    EXPECT_EQ (probe.engine().activeSet()->lowPhon, 25.0f);

    // A set built directly from the same loudness and rate must yield the same magnitudes and
    // target. The vectors are compared exactly, so the design must be deterministic.
    const FilterCoefficientSet expected (25.0f, 25.0f, 96000.0);
    const MagnitudeSnapshot expectedSnapshot (expected);
    const auto snapshot = p.designs().lease();
    ASSERT_NE (snapshot.get(), nullptr);
    EXPECT_EQ (snapshot->magnitudesDb, expectedSnapshot.magnitudesDb);
    EXPECT_EQ (snapshot->targetDb, expectedSnapshot.targetDb);
}

TEST (Gains, FlatSettingsPassSamplesBitIdentically)
{
    auto p = makeProcessor (48000, 512);
    const auto input = noise (2, 48000, 5);
    // 512-sample blocks over one second of noise.
    const auto output = render (*p, input, 512);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (c, i), input.getSample (c, i)) << c << ":" << i;
}

TEST (Gains, TrimRampsLinearlyAcrossBlocks)
{
    // Blocks of 100 samples against a 960-sample ramp: the ramp spans nine full blocks and 60
    // samples of the tenth, so it must carry its position across blocks.
    auto p = makeProcessor (48000, 100);
    setParameter (*p, "input_trim", 6.0f);
    const auto target = juce::Decibels::decibelsToGain (parameterValue (*p, "input_trim"));
    const auto output = render (*p, makeSignal (1, 2000, [] (int, int) { return 1.0f; }), 100);

    for (int i = 0; i < 960; ++i)
        ASSERT_NEAR (output.getSample (0, i), 1.0f + (target - 1.0f) * (float) (i + 1) / 960.0f, 1e-4f) << i;
    for (int i = 960; i < 2000; ++i)
        ASSERT_EQ (output.getSample (0, i), target) << i;
}

TEST (Guards, NonFiniteInputIsSilencedWithoutDisturbingTheFilters)
{
    auto clean = noise (2, 4096, 9);
    auto dirty = clean;
    dirty.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    dirty.setSample (1, 2000, std::numeric_limits<float>::infinity());
    // The clean copy holds zero exactly where the dirty copy holds NaN and infinity.
    clean.setSample (0, 100, 0.0f);
    clean.setSample (1, 2000, 0.0f);

    auto a = makeProcessor (48000, 256, 30.0f);
    auto b = makeProcessor (48000, 256, 30.0f);
    const auto fromDirty = render (*a, dirty, 256);
    // Two separately made processors with the same settings. Identical output shows each
    // non-finite sample became exactly 0 before the filters saw it, so no NaN reached their state.
    const auto fromClean = render (*b, clean, 256);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ (fromDirty.getSample (c, i), fromClean.getSample (c, i));
}

// The guard looks at a vector of samples at a time and at the rest one by one: every kind of value
// at every place of short and long blocks; only what is not finite is replaced.
TEST (Guards, EveryNonFiniteSampleAndNoOtherIsZeroed)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nonFinite[] { std::numeric_limits<float>::quiet_NaN(), inf, -inf, -std::numeric_limits<float>::quiet_NaN() };
    const float finite[] { std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::denorm_min(), -0.0f, 0.5f };

    // The lengths straddle multiples of 8 and 16, so each position lands in the vector part or in
    // the remainder for some block.
    for (int length : { 1, 3, 7, 8, 9, 15, 16, 17, 64, 67 })
    {
        for (int at = 0; at < length; ++at)
        {
            for (const auto value : nonFinite)
            {
                auto buffer = noise (2, length, (unsigned) (length + at));
                buffer.setSample (1, at, value);
                // The expected buffer is the same noise with only the bad sample set to zero.
                const auto expected = [&] { auto b = buffer; b.setSample (1, at, 0.0f); return b; }();
                // The guard reports true when it replaced at least one sample.
                ASSERT_TRUE (zeroNonFinite (buffer.getArrayOfWritePointers(), 2, length)) << length << " " << at << " " << value;
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < length; ++i)
                        ASSERT_EQ (buffer.getSample (c, i), expected.getSample (c, i)) << length << " " << at << " " << value;
            }

            for (const auto value : finite)
            {
                auto buffer = noise (2, length, (unsigned) (length + at));
                buffer.setSample (0, at, value);
                const auto expected = buffer;
                // All samples finite: the guard must report false and change nothing.
                ASSERT_FALSE (zeroNonFinite (buffer.getArrayOfWritePointers(), 2, length)) << length << " " << at << " " << value;
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ (std::memcmp (buffer.getReadPointer (0) + i, expected.getReadPointer (0) + i, sizeof (float)), 0);
            }
        }
    }
}

TEST (Guards, ABlownUpFilterIsSilencedAndStartsCleanNextBlock)
{
    auto p = makeProcessor (48000, 256, 40.0f);
    juce::MidiBuffer midi;
    // Alternating samples of ±3e38, near the float maximum, drive the +40 phon filters into
    // overflow.
    auto huge = makeSignal (2, 256, [] (int, int i) { return (i % 2 ? 1.0f : -1.0f) * 3.0e38f; });
    p->processBlock (huge, midi);
    // The block that blew up comes out with only finite, normal samples.
    EXPECT_TRUE (hasOnlyNormalNumbers (huge));

    auto fresh = makeProcessor (48000, 256, 40.0f);
    const auto input = noise (2, 1024, 11);
    const auto after = render (*p, input, 256);
    // A fresh processor is the reference. Matching it bit for bit shows the blown-up state was
    // fully cleared, not merely silenced.
    const auto reference = render (*fresh, input, 256);

    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ (after.getSample (0, i), reference.getSample (0, i)) << i;
}

TEST (Guards, OutputStaysNormalAcrossRatesAndBlockSizes)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int block : { 1, 64, 441, 1024 })
        {
            auto p = makeProcessor (rate, block, 40.0f);
            // Adding 24 dB of trim pushes the filter state as far as these settings allow.
            setParameter (*p, "input_trim", 24.0f);
            auto input = noise (2, 8192, 13, 0.9f);
            for (int i = 4096; i < 8192; ++i)
                input.setSample (0, i, 1.0e-30f);   // a decay into the subnormal range
            EXPECT_TRUE (hasOnlyNormalNumbers (render (*p, input, block))) << rate << " / " << block;
        }
}

TEST (Bypass, CrossfadesLinearlyAndReverses)
{
    const auto input = noise (1, 44100, 17);
    auto reference = makeProcessor (44100, 64, 20.0f, 1);
    const auto processed = render (*reference, input, 64);

    // Bypass on at sample 6400 (a block boundary), off again 192 samples later, on for good at 19968.
    auto p = makeProcessor (44100, 64, 20.0f, 1);
    juce::AudioBuffer<float> out (input);
    juce::MidiBuffer midi;
    // Blocks of 64 samples. 6400 is block 100, 6592 is block 103, and 20000 − 20000 % 64 = 19968
    // is block 312.
    for (int start = 0; start < out.getNumSamples(); start += 64)
    {
        if (start == 6400) setParameter (*p, "bypass", 1.0f);
        if (start == 6400 + 192) setParameter (*p, "bypass", 0.0f);
        if (start == 20000 - 20000 % 64) setParameter (*p, "bypass", 1.0f);
        // The block refers to out's own memory, so processing writes the result in place.
        juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 1, start, std::min (64, out.getNumSamples() - start));
        p->processBlock (block, midi);
    }

    // g is the weight of the processed signal and 1 − g the weight of the dry input.
    const auto mixAt = [&] (int i, float g) { return g * processed.getSample (0, i) + (1.0f - g) * input.getSample (0, i); };

    for (int i = 6400; i < 6400 + 192; ++i)   // towards bypass
        ASSERT_NEAR (out.getSample (0, i), mixAt (i, 1.0f - (float) (i - 6400 + 1) / 441.0f), 1e-5f) << i;

    // Reversed from where it was: back to 1 over a full ramp length.
    const auto reached = 1.0f - 192.0f / 441.0f;
    for (int i = 6592; i < 6592 + 441; ++i)
        ASSERT_NEAR (out.getSample (0, i), mixAt (i, reached + (1.0f - reached) * (float) (i - 6592 + 1) / 441.0f), 1e-5f) << i;

    // Bypassed in the end: the trimmed input unchanged.
    for (int i = 21000; i < 44100; ++i)
        ASSERT_EQ (out.getSample (0, i), input.getSample (0, i)) << i;
}

TEST (Bypass, BypassedOutputFollowsTrimAndOutputGain)
{
    auto p = makeProcessor (48000, 256, 30.0f, 1);
    setParameter (*p, "bypass", 1.0f);
    setParameter (*p, "input_trim", 6.0f);
    setParameter (*p, "output_gain", -3.0f);
    const auto input = noise (1, 9600, 19);
    const auto output = render (*p, input, 256);
    // 6 dB × −3 dB ≈ 1.995 × 0.708 ≈ 1.413.
    const auto gain = juce::Decibels::decibelsToGain (6.0f) * juce::Decibels::decibelsToGain (-3.0f);

    // The first 4800 samples are skipped, past the 960-sample trim ramp and the 480-sample bypass
    // fade.
    for (int i = 4800; i < 9600; ++i)
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i) * gain, 1e-6f) << i;
}

TEST (Bypass, TheHostsBypassCallIsTheSameCrossfadeAsTheParameter)
{
    // A wrapper without a bypass parameter (LV2) reports the host's switch by calling
    // processBlockBypassed instead of processBlock; that must fade exactly like the parameter does,
    // latency-aligned in linear phase, and fade back when the host switches the plug-in on again.
    for (bool linear : { false, true })
    {
        SCOPED_TRACE (linear ? "linear phase" : "minimum phase");
        const auto input = noise (2, 32000, 31);
        auto byParameter = linear ? makeLinearPhase (48000, 64, 20.0f) : makeProcessor (48000, 64, 20.0f);
        auto byHost = linear ? makeLinearPhase (48000, 64, 20.0f) : makeProcessor (48000, 64, 20.0f);
        juce::AudioBuffer<float> expected (input), actual (input);
        juce::MidiBuffer midi;

        for (int start = 0; start < input.getNumSamples(); start += 64)
        {
            // Blocks 200 up to 349 are bypassed: 12800/64 = 200 and 22400/64 = 350.
            const auto bypassed = start >= 12800 && start < 22400;
            setParameter (*byParameter, "bypass", bypassed ? 1.0f : 0.0f);
            juce::AudioBuffer<float> a (expected.getArrayOfWritePointers(), 2, start, 64);
            juce::AudioBuffer<float> b (actual.getArrayOfWritePointers(), 2, start, 64);
            byParameter->processBlock (a, midi);
            if (bypassed)
                byHost->processBlockBypassed (b, midi);
            else
                byHost->processBlock (b, midi);
        }

        const auto delay = linear ? LinearPhaseEngine::latencyFor (48000) : 0;
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (actual.getSample (1, i), expected.getSample (1, i)) << i;
        for (int i = 12800 + 480; i < 22400; ++i)
            ASSERT_EQ (actual.getSample (1, i), input.getSample (1, i - delay)) << "bypassed: " << i;
        // The last sample differs from the delayed input, so processing resumed after the host
        // switched back.
        EXPECT_NE (actual.getSample (1, 31999), input.getSample (1, 31999 - delay)) << "processing again";
    }
}

TEST (MinimumPhase, ImpulseResponseMatchesTheSnapshot)
{
    struct Case { float phon, lo, hi; bool linked; };
    const Case cases[] { { 10, 0, 0, true }, { 40, 0, 0, true }, { -25, 0, 0, true }, { 0, 20, -20, false } };

    for (const auto& c : cases)
    {
        QVNProcessor p;
        setParameter (p, "phon", c.phon);
        setParameter (p, "comp_lo", c.lo);
        setParameter (p, "comp_hi", c.hi);
        setParameter (p, "comp_link", c.linked ? 1.0f : 0.0f);
        prepare (p, 48000, 4096, 1);
        // 2^17 = 131072 samples, about 2.7 s at 48 kHz, so the impulse response has decayed before
        // it is cut off.
        const auto ir = render (p, impulse (1, 1 << 17), 4096);

        const auto lease = p.designs().lease();
        ASSERT_NE (lease.get(), nullptr);
        const auto& s = *lease.get();

        // Every fifth frequency of the snapshot is checked against the measured response within
        // 0.01 dB.
        for (size_t i = 0; i < s.frequencies.size(); i += 5)
            ASSERT_NEAR (responseDb (ir, s.frequencies[i], 48000), s.magnitudesDb[i], 0.01)
                << c.phon << "/" << c.lo << "/" << c.hi << " at " << s.frequencies[i] << " Hz";
    }
}

// An impulse through the running processor comes out centred on exactly the reported latency,
// symmetric about it (linear phase), at every common rate.
TEST (LinearPhase, ImpulseResponseIsSymmetricAboutTheReportedLatency)
{
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        auto p = makeLinearPhase (rate, 512, 25.0f);
        const auto latency = p->getLatencySamples();
        EXPECT_EQ (latency, LinearPhaseEngine::latencyFor (rate));
        // Three latencies of signal: the peak at latency and both mirrored halves, up to index
        // 2·latency − 1, fit inside.
        const auto output = render (*p, impulse (2, 3 * latency), 512);
        const auto* y = output.getReadPointer (0);
        // max_element returns the first of equal largest magnitudes, so a plateau would pull the
        // peak earlier.
        const auto peak = (int) (std::max_element (y, y + output.getNumSamples(),
                                                   [] (float a, float b) { return std::abs (a) < std::abs (b); }) - y);
        EXPECT_EQ (peak, latency) << rate;

        // The response is checked for symmetry from ±1 to ±(latency − 1) samples around the peak.
        for (int k = 1; k < latency; ++k)
            ASSERT_NEAR (y[latency + k], y[latency - k], 1.0e-6f) << rate << " at ±" << k;
    }
}

TEST (LinearPhase, OutputDoesNotDependOnTheBlockSize)
{
    const auto input = noise (2, 20000, 23);
    const auto reference = render (*makeLinearPhase (48000, 4096, 15.0f), input, 4096);

    // Sizes of 1, 64 and 441 (not a power of two) must give the same bits as 4096.
    for (int block : { 1, 64, 441 })
    {
        const auto output = render (*makeLinearPhase (48000, block, 15.0f), input, block);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 20000; ++i)
                ASSERT_EQ (output.getSample (c, i), reference.getSample (c, i)) << block << " @ " << c << ":" << i;
    }
}

TEST (LinearPhase, RePreparingAtANewRateUsesAFilterForThatRate)
{
    auto p = makeLinearPhase (48000, 256, 20.0f);
    render (*p, noise (2, 8192), 256);
    prepare (*p, 96000, 256);
    // One block lets the processor take over whatever the new preparation designed.
    render (*p, noise (2, 256), 256);

    const auto& engine = QVNProcessorProbe (*p).engine();
    ASSERT_NE (engine.linearPhaseSet(), nullptr);
    EXPECT_EQ (engine.linearPhaseSet()->sampleRate, 96000.0);
    // The kernel's latency matches what the processor reports, and the linear-phase set is the one
    // in use.
    EXPECT_EQ (engine.linearPhaseSet()->linearPhaseKernel->layout.latency(), p->getLatencySamples());
    EXPECT_EQ (engine.linearPhaseSet(), engine.activeSet());
}

// A DC offset of −20 dBFS under tones at +40 phon: linear phase lets it through as minimum phase
// does (which leaves DC alone), so the output peaks alike; a filter that boosts the bass down to DC
// would drive it far into clipping.
TEST (LinearPhase, ADcOffsetPeaksAsInMinimumPhase)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        const auto length = (int) (3 * rate);
        // Two steady tones (their peaks do not depend on the phase response) over the offset.
        auto input = makeSignal (2, length, [rate] (int, int i)
        {
            // 0.1 of DC (−20 dBFS) plus two 0.05 tones.
            return 0.1f + 0.05f * (float) (std::sin (2 * M_PI * 440.0 * i / rate) + std::sin (2 * M_PI * 2500.0 * i / rate));
        });

        auto minimum = makeProcessor (rate, 512, 40.0f);
        auto linear = makeLinearPhase (rate, 512, 40.0f);
        const auto latency = linear->getLatencySamples();
        const auto settled = (int) rate;   // past the bass bells' ringing
        // The minimum-phase peak is taken from one second on. The linear-phase window starts a
        // latency later, so both cover the same stretch of input.
        const auto minimumPeak = render (*minimum, input, 512).getMagnitude (0, settled, length - settled - latency);
        const auto linearPeak = render (*linear, input, 512).getMagnitude (0, settled + latency, length - settled - latency);

        // The peaks must agree within ±1 dB.
        EXPECT_NEAR (20.0 * std::log10 (linearPeak / minimumPeak), 0.0, 1.0) << rate << " Hz: " << minimumPeak << " / " << linearPeak;
    }
}

// A sweep of "phon" while a sine plays: every new filter takes over with a cross-fade, so the
// output never steps by more than the loudest response's sine can move from one sample to the next.
TEST (LinearPhase, PhonSweepUnderASineHasNoSteps)
{
    constexpr double rate = 48000, frequency = 100;
    constexpr int block = 64;
    auto p = makeLinearPhase (rate, block, -40.0f);
    QVNProcessorProbe probe (*p);
    // With the designer stopped, each phon step gets its filter only from the explicit pass in the
    // loop.
    probe.designer().stop();

    const auto input = sine (2, (int) (rate * 1.5), frequency, rate, 0.1f);
    juce::AudioBuffer<float> output (input);
    juce::MidiBuffer midi;
    double loudest = 0.0;
    int handOvers = 0;

    for (int start = 0, step = 0; start < output.getNumSamples(); start += block)
    {
        // From −40 to +40 phon in 2-phon steps, a new filter every 16 blocks once the sine is through.
        if (start > 8192 && start % (16 * block) == 0 && step < 40)
        {
            setParameter (*p, "phon", -40.0f + 2.0f * (float) ++step);
            probe.designer().pass();
            ++handOvers;
        }

        // The loudest gain at 100 Hz over the sweep, taken from a set built directly and not from
        // the processor.
        loudest = std::max (loudest, FilterCoefficientSet (parameterValue (*p, "phon"), parameterValue (*p, "phon"), rate)
                                         .cascadeMagnitude (frequency));
        juce::AudioBuffer<float> piece (output.getArrayOfWritePointers(), 2, start, std::min (block, output.getNumSamples() - start));
        p->processBlock (piece, midi);
    }

    ASSERT_EQ (handOvers, 40);
    EXPECT_GT (loudest, 5.0) << "the sweep must move the response at the sine's frequency";
    // A sine of amplitude A at f moves at most 2A·sin(πf/rate) per sample. With A = 0.1 × loudest
    // gain and 2 sin(π/480) ≈ 0.01309, the limit is about 0.001309 × loudest, plus 2%.
    const auto allowed = 1.02 * loudest * 0.1 * 2.0 * std::sin (M_PI * frequency / rate);
    double largest = 0.0;

    for (int i = 4097; i < output.getNumSamples(); ++i)
        largest = std::max (largest, (double) std::abs (output.getSample (0, i) - output.getSample (0, i - 1)));

    EXPECT_LE (largest, allowed);
}

TEST (ModeSwitch, FadesOutSwitchesAndFadesIn)
{
    auto p = makeProcessor (48000, 64);
    QVNProcessorProbe probe (*p);
    const auto latency = LinearPhaseEngine::latencyFor (48000);
    askForLinearPhaseNow (*p);
    // The latency reaches the host through the message thread, so the test waits for it.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return p->getLatencySamples() == latency; })) << "reported from the parameter change";
    // Cleared so that the later wait can only succeed on a new report.
    p->setLatencySamples (0);

    // Covers the 960-sample fade pair, the latency, and 1000 samples of steady output.
    const auto dc = makeSignal (2, 960 + latency + 1000, [] (int, int) { return 1.0f; });
    const auto output = render (*p, dc, 64);
    // A raised cosine over 480 samples: fall(0) = 1, fall(240) = 0.5, fall(480) = 0.
    const auto fall = [] (int i) { return 0.5 * (1 + std::cos (juce::MathConstants<double>::pi * i / 480.0)); };

    for (int i = 0; i < 480; ++i)
        ASSERT_NEAR (output.getSample (0, i), fall (i), 1e-6) << i;

    // The switch comes at sample 480, inside a block: from there the linear-phase engine starts
    // empty, its input rising along the other half of the fade, which comes out after the latency.
    for (int i = 480; i < 480 + latency; ++i)
        ASSERT_NEAR (output.getSample (0, i), 0.0f, 1e-6) << i;

    for (int i = 480 + latency; i < dc.getNumSamples(); ++i)
        ASSERT_NEAR (output.getSample (0, i), i < 960 + latency ? 1 - fall (i - 480 - latency) : 1.0, 1e-4) << i;

    EXPECT_EQ (probe.engine().activeMode(), ProcessingMode::linearPhase);
    // Lets the designer run again, after which the latency is reported anew.
    probe.designer().pass();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return p->getLatencySamples() == latency; })) << "reported again after the switch";
}

// Switches both ways under a slow sine, with block sizes that end the fades anywhere in a block
// (or exactly at its end): the output never moves from one sample to the next by more than the
// sine and the raised-cosine fades allow. A dropout, or a mode that starts at full level, would.
TEST (ModeSwitch, NoStepAtAnyBlockSizeOrFadePosition)
{
    constexpr double frequency = 40;
    constexpr float amplitude = 0.25f;

    for (const double rate : { 44100.0, 48000.0 })
        for (const int block : { 1, 32, 100, 441, 479, 512, 1000, 4096 })
        {
            auto p = makeProcessor (rate, block);
            QVNProcessorProbe probe (*p);
            probe.designer().stop();
            ModeFade modeFade;
            modeFade.prepare (rate, block);
            const auto fade = modeFade.length();
            // Adds the sine's largest step, 2A·sin(πf/rate), to the fade's largest slope,
            // A·π/(2·fade), plus 5%. At 48 kHz with a 480-sample fade these are about 0.00524A and
            // 0.00327A.
            const auto allowed = 1.05 * amplitude * (2.0 * std::sin (M_PI * frequency / rate) + M_PI / (2.0 * fade));
            // Long enough for fades, latency and a few blocks to pass before each switch, with
            // 20000 spare samples.
            const auto settle = 2 * fade + 2 * p->getLatencySamples() + 2 * block + 20000;

            // Three settle lengths: minimum phase, then linear phase, then minimum phase again.
            juce::AudioBuffer<float> output (sine (2, 3 * settle, frequency, rate, amplitude));
            juce::MidiBuffer midi;

            for (int start = 0; start < output.getNumSamples(); start += block)
            {
                // Switches happen in the block holding sample settle, and back in the block
                // holding 2·settle.
                if (start / block == settle / block)
                {
                    setParameter (*p, "mode", 1.0f);
                    probe.designer().pass();
                }
                else if (start / block == 2 * settle / block)
                {
                    setParameter (*p, "mode", 0.0f);
                }

                juce::AudioBuffer<float> piece (output.getArrayOfWritePointers(), 2, start, std::min (block, output.getNumSamples() - start));
                p->processBlock (piece, midi);

                // In the last block before switching back, the engine must be in linear phase, so
                // both directions were really exercised.
                if (start / block == 2 * settle / block - 1)
                {
                    ASSERT_EQ (probe.engine().activeMode(), ProcessingMode::linearPhase) << rate << " Hz, blocks of " << block;
                }
            }

            EXPECT_EQ (probe.engine().activeMode(), ProcessingMode::minimumPhase);
            double largest = 0.0;
            int at = 0;

            // Records the largest step and where it happened, for the failure message.
            for (int i = 1; i < output.getNumSamples(); ++i)
                if (const auto step = (double) std::abs (output.getSample (0, i) - output.getSample (0, i - 1)); step > largest)
                {
                    largest = step;
                    at = i;
                }

            EXPECT_LE (largest, allowed) << rate << " Hz, blocks of " << block << ": at sample " << at;
        }
}

TEST (ModeSwitch, OnAndOffWithinTenMillisecondsMakesOneFadePair)
{
    auto p = makeProcessor (48000, 32);
    QVNProcessorProbe probe (*p);
    const auto dc = makeSignal (2, 2048, [] (int, int) { return 1.0f; });
    juce::AudioBuffer<float> out (dc);
    juce::MidiBuffer midi;

    for (int start = 0; start < out.getNumSamples(); start += 32)
    {
        if (start == 0)
            askForLinearPhaseNow (*p);
        // At sample 128, four blocks of 32 and about 2.7 ms in, while the fade-out is still
        // running.
        if (start == 128) setParameter (*p, "mode", 0.0f);
        juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, start, 32);
        p->processBlock (block, midi);
    }

    EXPECT_EQ (probe.engine().activeMode(), ProcessingMode::minimumPhase);
    // The fade-out ends at sample 480.
    EXPECT_NEAR (out.getSample (0, 479), 0.0f, 1e-4f) << "faded out";
    // Exact 1.0 from sample 960: the fade-in is over with no linear-phase delay and no second fade
    // pair.
    for (int i = 960; i < 2048; ++i)
        ASSERT_EQ (out.getSample (0, i), 1.0f) << "one pair only, then steady: " << i;

    // The designer may have handed over the linear-phase latency before the 0 that follows it.
    probe.designer().pass();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return p->getLatencySamples() == 0; }));
}

TEST (ModeSwitch, WhileBypassedTheDryPathCarriesTheNewLatency)
{
    auto p = makeProcessor (48000, 64);
    setParameter (*p, "bypass", 1.0f);
    // 4800 samples, well past the 480-sample bypass fade.
    render (*p, noise (2, 4800), 64);   // settled in bypass

    const auto latency = LinearPhaseEngine::latencyFor (48000);
    const auto input = noise (2, 2 * latency + 1000, 29);
    askForLinearPhaseNow (*p);
    const auto output = render (*p, input, 64);

    // The switch happens at sample 480.
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ (output.getSample (0, i), input.getSample (0, i)) << i;
    for (int i = 480; i < 480 + latency; ++i)
        ASSERT_EQ (output.getSample (0, i), 0.0f) << i;
    for (int i = 480 + latency; i < input.getNumSamples(); ++i)
        ASSERT_EQ (output.getSample (0, i), input.getSample (0, i - latency)) << i;

    // And out again: the delay goes at once with the switch back.
    setParameter (*p, "mode", 0.0f);
    const auto back = render (*p, input, 64);
    // From sample 480 the output is the undelayed input again.
    for (int i = 480; i < input.getNumSamples(); ++i)
        ASSERT_EQ (back.getSample (0, i), input.getSample (0, i)) << i;
}

TEST (ModeSwitch, RestoredLinearPhaseFadesInOnTheFirstBlocks)
{
    QVNProcessor source;
    setParameter (source, "mode", 1.0f);
    juce::MemoryBlock state;
    source.getStateInformation (state);

    QVNProcessor p;
    QVNProcessorProbe probe (p);
    p.setStateInformation (state.getData(), (int) state.getSize());
    prepare (p, 48000, 64);
    // Latency is reported by the preparation alone, before any block is processed.
    EXPECT_EQ (p.getLatencySamples(), LinearPhaseEngine::latencyFor (48000));
    // The switch itself is left to the first processed block.
    EXPECT_EQ (probe.engine().activeMode(), ProcessingMode::minimumPhase);

    const auto output = render (p, makeSignal (2, 1024, [] (int, int) { return 1.0f; }), 64);
    EXPECT_EQ (probe.engine().activeMode(), ProcessingMode::linearPhase);
    // fall(240) = 0.5 on the 480-sample raised cosine, so the restored mode starts with the
    // fade-out.
    EXPECT_NEAR (output.getSample (0, 240), 0.5f, 1e-3f) << "half way down the fade-out";
}

TEST (Blocks, LongerThanPreparedIsProcessedInPieces)
{
    const auto input = noise (2, 200, 31);

    for (bool linear : { false, true })
    {
        auto whole = linear ? makeLinearPhase (48000, 64, 12.0f) : makeProcessor (48000, 64, 12.0f);
        auto pieces = linear ? makeLinearPhase (48000, 64, 12.0f) : makeProcessor (48000, 64, 12.0f);

        juce::AudioBuffer<float> big (input);
        juce::MidiBuffer midi;
        // A 200-sample block, 3 × 64 + 8, given to a processor prepared for 64.
        whole->processBlock (big, midi);
        const auto expected = render (*pieces, input, 64);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ (big.getSample (c, i), expected.getSample (c, i)) << linear << " " << c << ":" << i;
    }
}
