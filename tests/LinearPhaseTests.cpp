// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The linear-phase filter, its convolution engine and the dry path's delay on their own, without
// the processor.
#include "dsp/DryDelayLine.h"
#include "design/LinearPhaseDesigner.h"
#include "dsp/LinearPhaseEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

using namespace qvn;

namespace
{
// Least-squares fit of y[i] ≈ a cos(w i) + b sin(w i) + c over the samples, and what is left.
struct SineFit
{
    double a = 0.0, b = 0.0;
    double residualRms = 0.0;

    double amplitude() const { return std::hypot (a, b); }
};

SineFit fitSine (const std::vector<float>& y, size_t start, double w)
{
    std::array<std::array<double, 4>, 3> m {};   // normal equations with the right-hand side

    for (size_t i = start; i < y.size(); ++i)
    {
        const double basis[3] { std::cos (w * (double) i), std::sin (w * (double) i), 1.0 };

        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
                m[(size_t) r][(size_t) c] += basis[r] * basis[c];

            m[(size_t) r][3] += basis[r] * y[i];
        }
    }

    for (size_t p = 0; p < 3; ++p)   // Gauss-Jordan; the matrix is well conditioned
        for (size_t r = 0; r < 3; ++r)
            if (r != p)
            {
                const auto factor = m[r][p] / m[p][p];
                for (size_t c = 0; c < 4; ++c)
                    m[r][c] -= factor * m[p][c];
            }

    SineFit fit { m[0][3] / m[0][0], m[1][3] / m[1][1] };
    const auto c = m[2][3] / m[2][2];
    double sum = 0.0;

    for (size_t i = start; i < y.size(); ++i)
    {
        const auto e = y[i] - (fit.a * std::cos (w * (double) i) + fit.b * std::sin (w * (double) i) + c);
        sum += e * e;
    }

    fit.residualRms = std::sqrt (sum / (double) (y.size() - start));
    return fit;
}

// Runs a sine through the engine in blocks of an awkward length.
std::vector<float> filterSine (LinearPhaseEngine& engine, double frequency, double rate, size_t length)
{
    std::vector<float> signal (length);

    for (size_t i = 0; i < length; ++i)
        signal[i] = (float) (0.25 * std::sin (2.0 * M_PI * frequency / rate * (double) i));

    engine.reset();

    for (size_t start = 0; start < length; start += 1000)
    {
        float* channel = signal.data() + start;
        engine.process (&channel, 1, (int) std::min<size_t> (1000, length - start));
    }

    return signal;
}
} // namespace

// The filter lasts as long in time at every rate, the latency stays within 8192 samples at 44.1
// and 48 kHz and within the same time elsewhere, and the taps fill their partitions.
TEST (LinearPhaseLayout, TheFilterLastsAsLongAtEveryRate)
{
    const std::pair<double, int> cases[] { { 22050, 3840 }, { 32000, 5376 }, { 44100, 7680 }, { 48000, 8192 }, { 64000, 10752 },
                                           { 88200, 15360 }, { 96000, 16384 }, { 176400, 30720 }, { 192000, 32768 } };

    for (const auto& [rate, latency] : cases)
        EXPECT_EQ (LinearPhaseEngine::latencyFor (rate), latency) << rate;

    for (double rate = 22050; rate <= 192000; rate += 10)
    {
        const auto layout = LinearPhaseLayout::forRate (rate);
        ASSERT_GE (layout.numTaps(), LinearPhaseLayout::kFilterSeconds * rate - 1.0e-6) << rate;
        ASSERT_LE (layout.latency(), 8192 * rate / 44100) << rate;
        ASSERT_LE (layout.numPartitions, LinearPhaseLayout::kMaxPartitions) << rate;
        ASSERT_EQ (layout.centre() + layout.halfLength(), layout.numTaps() - 1) << rate;
    }
}

// Steady sines at, between and far from the transform's bins, from 20 Hz up: after the filter has
// filled, each comes out scaled by the minimum-phase design's magnitude, delayed by exactly the
// latency, and with nothing else in it.
TEST (LinearPhaseEngine, SteadySinesMatchTheMinimumPhaseDesign)
{
    struct Rate { double rate, toleranceDb; };
    const Rate rates[] { { 44100, 0.1 }, { 48000, 0.1 }, { 88200, 0.25 }, { 96000, 0.25 }, { 176400, 0.25 }, { 192000, 0.25 } };
    const std::pair<float, float> levels[] { { -40, -40 }, { -17.5f, -17.5f }, { 20, 20 }, { 40, 40 }, { 30, -30 } };

    LinearPhaseDesigner designer;
    LinearPhaseEngine engine;
    double worstDb = 0.0, worstSpuriousDbc = -400.0;

    for (const auto& r : rates)
    {
        designer.prepare (r.rate);
        engine.prepare (1, r.rate);
        const auto& layout = designer.layout();
        const auto binHz = r.rate / layout.fftSize();
        const double frequencies[] { 20.0, 23.7, 9.0 * binHz, 61.3, 1000.3, 6300.0, 19900.0 };

        for (const auto& [low, high] : levels)
        {
            const FilterCoefficientSet set (low, high, r.rate);
            const auto kernel = designer.design (set);
            engine.setKernel (kernel.get());

            for (const auto f : frequencies)
            {
                SCOPED_TRACE (testing::Message() << r.rate << " Hz, " << low << "/" << high << " phon, " << f << " Hz");
                const auto settled = (size_t) (engine.latency() + layout.numTaps());
                const auto y = filterSine (engine, f, r.rate, settled + (size_t) (0.25 * r.rate));
                const auto w = 2.0 * M_PI * f / r.rate;
                const auto fit = fitSine (y, settled, w);

                const auto gainDb = 20.0 * std::log10 (fit.amplitude() / 0.25);
                const auto expectedDb = 20.0 * std::log10 (set.cascadeMagnitude (f));
                EXPECT_NEAR (gainDb, expectedDb, r.toleranceDb);
                worstDb = std::max (worstDb, std::abs (gainDb - expectedDb));

                // Input sin(w i) delayed by L: a sin(w (i − L)) = −sin(wL) cos(w i) + cos(wL) sin(w i).
                const auto phase = std::atan2 (fit.a, fit.b);
                const auto expectedPhase = -w * engine.latency();
                EXPECT_NEAR (std::remainder (phase - expectedPhase, 2.0 * M_PI), 0.0, 1.0e-4);

                const auto spuriousDbc = 20.0 * std::log10 (fit.residualRms * std::sqrt (2.0) / fit.amplitude());
                EXPECT_LE (spuriousDbc, -90.0);
                worstSpuriousDbc = std::max (worstSpuriousDbc, spuriousDbc);
            }
        }
    }

    std::printf ("linear phase vs minimum phase: worst %.4f dB; worst spurious %.1f dBc\n", worstDb, worstSpuriousDbc);
}

// The filter's own response, from its taps, against the minimum-phase cascade: from 20 Hz up it
// matches (0.1 dB up to 64 kHz, 0.25 dB above); below, it goes the way the cascade goes, never
// boosting or cutting what the cascade leaves alone: at DC within 1 dB of the cascade, at 2 to
// 15 Hz within 1 dB of the span between the cascade there and the filter at 20 Hz.
TEST (LinearPhaseDesigner, FollowsTheMinimumPhaseDesignDownToDc)
{
    const double rates[] { 22050, 24000, 32000, 37800, 44100, 48000, 50000, 64000, 88200, 96000, 100000, 176400, 192000 };
    const std::pair<float, float> levels[] { { -40, -40 }, { -30, -30 }, { -20, -20 }, { 10, 10 }, { 25, 25 }, { 40, 40 }, { 40, -40 }, { -40, 40 } };
    const auto db = [] (double m) { return 20.0 * std::log10 (m); };
    LinearPhaseDesigner designer;

    for (const auto rate : rates)
    {
        designer.prepare (rate);
        const auto tolerance = rate <= 64000 ? 0.1 : 0.25;
        const auto top = std::min (20000.0, 0.45 * rate);
        double worstDc = 0, worstDeepCutDc = 0, worstBelow = 0, worstAbove = 0;

        for (const auto& [low, high] : levels)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, " << low << "/" << high << " phon");
            const FilterCoefficientSet set (low, high, rate);
            const auto kernel = designer.design (set);

            // Where the cascade cuts the bass by 30 dB or more, the filter's return to 0 dB at DC
            // needs more length than the latency allows; there it stays a little below (a cut).
            const auto dc = db (kernel->magnitudeAt (0.0)) - db (set.cascadeMagnitude (0.0));
            EXPECT_LE (dc, 1.0) << "DC";
            EXPECT_GE (dc, low >= -20 ? -1.0 : -4.5) << "DC";
            (low >= -20 ? worstDc : worstDeepCutDc) = std::max (low >= -20 ? worstDc : worstDeepCutDc, std::abs (dc));

            const auto at20 = db (kernel->magnitudeAt (20.0));

            for (const double f : { 2.0, 5.0, 10.0, 15.0 })
            {
                const auto fir = db (kernel->magnitudeAt (f)), cascade = db (set.cascadeMagnitude (f));
                const auto outside = std::max ({ 0.0, fir - std::max (cascade, at20), std::min (cascade, at20) - fir });
                EXPECT_LE (outside, 1.0) << f << " Hz: " << fir << " dB, cascade " << cascade << " dB, 20 Hz " << at20 << " dB";
                worstBelow = std::max (worstBelow, outside);
            }

            for (int i = 0; i <= 1000; ++i)
            {
                const auto f = 20.0 * std::pow (top / 20.0, i / 1000.0);
                const auto error = std::abs (db (kernel->magnitudeAt (f)) - db (set.cascadeMagnitude (f)));
                worstAbove = std::max (worstAbove, error);
            }
        }

        EXPECT_LE (worstAbove, tolerance) << rate << " Hz";

        std::printf ("%6.0f Hz: DC %.3f dB (-30/-40 phon: %.3f dB), 2-15 Hz %.3f dB outside, 20 Hz-%.0f Hz %.4f dB\n",
                     rate, worstDc, worstDeepCutDc, worstBelow, top, worstAbove);
    }
}

TEST (LinearPhaseEngine, WithoutAFilterItIsAPureDelay)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        LinearPhaseEngine engine;
        engine.prepare (3, rate);
        const auto latency = engine.latency();
        std::vector<std::vector<float>> signals (3, std::vector<float> ((size_t) (3 * latency), 0.0f));
        const size_t at[] { 0, 100, 2000 };
        const float value[] { 1.0f, -0.5f, 0.25f };
        float* channels[3];

        for (size_t c = 0; c < 3; ++c)
        {
            signals[c][at[c]] = value[c];
            channels[c] = signals[c].data();
        }

        engine.process (channels, 3, (int) signals[0].size());

        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < signals[c].size(); ++i)
                ASSERT_NEAR (signals[c][i], i == (size_t) latency + at[c] ? value[c] : 0.0f, 1.0e-6f)
                    << rate << " channel " << c << " @ " << i;
    }
}

// Channels share transforms two by two (the odd one out alone); each still gets only its own input
// through the filter, as if it ran on its own, up to the rounding of the shared transforms (below
// −110 dB of the louder channel of the pair).
TEST (LinearPhaseEngine, ChannelsSharingTransformsDoNotMix)
{
    constexpr double rate = 48000;
    LinearPhaseDesigner designer;
    designer.prepare (rate);
    const auto kernel = designer.design (FilterCoefficientSet (30.0f, -10.0f, rate));

    std::vector<std::vector<float>> together (3, std::vector<float> (20000));
    std::mt19937 random (5u);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);

    for (size_t c = 0; c < 3; ++c)
        for (auto& x : together[c])
            x = (c == 1 ? 0.001f : 1.0f) * uniform (random);   // a quiet channel next to a loud one

    const auto inputs = together;
    LinearPhaseEngine engine;
    engine.prepare (3, rate);
    engine.setKernel (kernel.get());
    float* channels[] { together[0].data(), together[1].data(), together[2].data() };
    engine.process (channels, 3, 20000);

    for (size_t c = 0; c < 3; ++c)
    {
        auto alone = inputs[c];
        LinearPhaseEngine single;
        single.prepare (1, rate);
        single.setKernel (kernel.get());
        float* channel = alone.data();
        single.process (&channel, 1, 20000);

        for (size_t i = 0; i < alone.size(); ++i)
            ASSERT_NEAR (together[c][i], alone[i], 2.0e-6f) << "channel " << c << " @ " << i;
    }
}

// The filter's displayed response is its real response: the taps' transform.
TEST (LinearPhaseKernel, DisplayedResponseIsTheFiltersOwn)
{
    const auto rate = 48000.0;
    LinearPhaseDesigner designer;
    designer.prepare (rate);
    FilterCoefficientSet set (35.0f, 35.0f, rate);
    set.linearPhaseKernel = designer.design (set);
    const auto& kernel = *set.linearPhaseKernel;
    const MagnitudeSnapshot snapshot (set);

    for (int i = 0; i < MagnitudeSnapshot::kNumPoints; i += 15)
    {
        const auto f = (double) snapshot.frequencies[(size_t) i];
        std::complex<double> sum;

        for (int n = 0; n < kernel.layout.numTaps(); ++n)
            sum += (double) kernel.taps[(size_t) n] * std::polar (1.0, -2.0 * M_PI * f / rate * (n - kernel.layout.centre()));

        EXPECT_NEAR (snapshot.magnitudesDb[(size_t) i], 20.0 * std::log10 (std::abs (sum)), 1.0e-4) << f;
        EXPECT_NEAR (std::arg (sum), 0.0, 1.0e-6) << "zero phase about the centre at " << f;
    }
}

// The dry path's delay: whatever the blocks, each sample comes out exactly `delay` samples later.
TEST (DryDelayLine, DelaysBySamplesWhateverTheBlocks)
{
    for (const int delay : { 0, 1, 4096, 16384 })
        for (const int block : { 1, 7, 1024, 5000 })
        {
            DryDelayLine line;
            line.prepare (2, 16384);
            line.setDelay (delay);
            std::vector<float> signal (40000);

            for (size_t i = 0; i < signal.size(); ++i)
                signal[i] = (float) (i + 1);

            auto output = signal;

            for (size_t start = 0; start < output.size(); start += (size_t) block)
                line.process (1, output.data() + start, (int) std::min<size_t> ((size_t) block, output.size() - start));

            for (size_t i = 0; i < output.size(); ++i)
                ASSERT_EQ (output[i], i < (size_t) delay ? 0.0f : signal[i - (size_t) delay]) << delay << "/" << block << " @ " << i;
        }
}
