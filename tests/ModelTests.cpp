// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "design/FilterDesign.h"
#include "ISO226.h"
#include "support/TestSignals.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace qvn;
using namespace qvn::test;

// Each case is checked against the default contour set to within 0.01 dB. The cases fix 1 kHz at 0
// dB, and at 40 phon both 20 kHz and 22 kHz at 0 dB, where the taper tested further down has
// reached nothing.
TEST (Contour, ReferenceTargets)
{
    // The loudness level in phon, the frequency in hertz, and the target gain in dB that is
    // expected there.
    struct Case { float phon, hz, db; };
    const Case cases[] {
        { 40, 20, 40.33f }, { 40, 31.5f, 31.99f }, { 40, 100, 15.28f }, { 40, 1000, 0.0f }, { 40, 4000, -1.95f },
        { 40, 8000, 9.21f }, { 40, 12500, 7.09f }, { 40, 16000, 3.27f }, { 40, 20000, 0.0f }, { 40, 22000, 0.0f },
        { 20, 20, 16.81f }, { 20, 31.5f, 13.00f }, { 20, 100, 5.71f }, { 20, 4000, -0.71f }, { 20, 8000, 4.55f },
        { 20, 12500, 2.60f }, { 20, 16000, 1.20f }, { 10, 20, 7.56f }, { 10, 100, 2.37f }, { 10, 8000, 2.26f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (ISO226::targetGainDb (c.hz, c.phon), c.db, 0.01f) << c.phon << " phon at " << c.hz << " Hz";
}

// The 2003 contours against the standard's tabulated points (loudness level, frequency, sound
// pressure level), and the target the 2003 set compensates with: the same construction on them.
TEST (Contour, The2003SetFollowsItsStandardsTable)
{
    // Here db is the contour's sound pressure level in dB, not a gain, so contourLevelDb is
    // compared directly with the table.
    struct Case { float phon, hz, db; };
    const Case points[] {
        { 20, 20, 89.58f }, { 20, 100, 48.38f }, { 20, 1000, 20.01f }, { 20, 4000, 15.14f }, { 20, 12500, 33.04f },
        { 40, 20, 99.85f }, { 40, 25, 93.94f }, { 40, 31.5f, 88.17f }, { 40, 40, 82.63f }, { 40, 100, 64.37f },
        { 40, 3150, 35.61f }, { 40, 8000, 51.80f }, { 60, 20, 109.51f }, { 60, 250, 67.53f }, { 60, 10000, 73.16f },
        { 80, 50, 101.72f }, { 80, 1250, 82.48f }, { 80, 6300, 86.81f }, { 90, 20, 123.71f }, { 90, 1600, 94.00f },
        { 90, 12500, 93.75f },
    };

    for (const auto& c : points)
        EXPECT_NEAR (ISO226::contourLevelDb (c.hz, c.phon, ISO226::ContourSet::iso2003), c.db, 0.01f)
            << c.phon << " phon at " << c.hz << " Hz";

    // At +40 phon the shape is taken at 58 phon: the contour there less its level, scaled by 40 / 50.
    for (float hz : { 20.0f, 100.0f, 4000.0f, 12500.0f })
    {
        const auto shape = ISO226::contourLevelDb (hz, 58.0f, ISO226::ContourSet::iso2003) - 58.0f;
        // The direct evaluation must equal the scaled shape to within 1e-4 dB. The TargetCurve on
        // the next line gets 2e-3 dB, the same tolerance it gets against targetGainDb at every
        // level further down.
        EXPECT_NEAR (ISO226::targetGainDb (hz, 40.0f, ISO226::ContourSet::iso2003), shape * 0.8f, 1e-4f) << hz << " Hz";
        EXPECT_NEAR (ISO226::TargetCurve (40.0f, ISO226::ContourSet::iso2003).gainDb (hz),
                     ISO226::targetGainDb (hz, 40.0f, ISO226::ContourSet::iso2003), 2e-3f) << hz << " Hz";
    }

    // The sets differ where the standards do: 2003 asks for about 0.1 dB more at 20 Hz at +40 phon.
    EXPECT_GT (std::abs (ISO226::targetGainDb (20.0f, 40.0f, ISO226::ContourSet::iso2003) - ISO226::targetGainDb (20.0f, 40.0f)), 0.05f);
}

// Four rules hold at every frequency tried. Zero phon gives exactly zero, negating the level
// negates the gain, levels beyond ±40 clamp to ±40, and 1 kHz stays neutral at every level.
TEST (Contour, SymmetryClampAndNeutralPoints)
{
    for (float hz : { 16.0f, 20.0f, 63.0f, 440.0f, 1000.0f, 3000.0f, 9000.0f, 14000.0f, 19000.0f })
    {
        // An exact comparison: the neutral level must give 0 dB, not a small residue.
        EXPECT_EQ (ISO226::targetGainDb (hz, 0.0f), 0.0f);

        for (float p : { 0.5f, 7.0f, 25.0f, 40.0f })
            EXPECT_FLOAT_EQ (ISO226::targetGainDb (hz, -p), -ISO226::targetGainDb (hz, p)) << hz << " Hz, " << p;

        // Clamping is exact: 55 phon must give bit for bit the 40 phon gain, and −1000 phon the
        // −40 phon gain.
        EXPECT_EQ (ISO226::targetGainDb (hz, 55.0f), ISO226::targetGainDb (hz, 40.0f));
        EXPECT_EQ (ISO226::targetGainDb (hz, -1000.0f), ISO226::targetGainDb (hz, -40.0f));
    }

    // Near rather than exact: at 1 kHz only 1e-4 dB is allowed at any level.
    for (float p : { -40.0f, -13.0f, 1.0f, 40.0f })
        EXPECT_NEAR (ISO226::targetGainDb (1000.0f, p), 0.0f, 1e-4f);
}

TEST (Contour, ExtrapolatesBelowTwentyHertzAndOnlyTapersAboveTwelveKilohertz)
{
    // Below 20 Hz the line through the 20 and 25 Hz rows continues in log frequency.
    const auto l20 = ISO226::contourLevelDb (20.0f, 70.0f);
    const auto l25 = ISO226::contourLevelDb (25.0f, 70.0f);
    const auto l18 = ISO226::contourLevelDb (18.0f, 70.0f);
    EXPECT_GT (l18, l20 + 0.5f);
    // The rise from 20 to 18 Hz must be at least 0.8 of the straight line's. log10(20/18) ≈ 0.0458
    // and log10(25/20) ≈ 0.0969, so the bound is about 0.378 × (l20 − l25).
    EXPECT_GT (l18 - l20, 0.8f * (l20 - l25) * (std::log10 (20.0f / 18.0f) / std::log10 (25.0f / 20.0f)));

    // Above 12.5 kHz the contour stays at its 12.5 kHz value, and the target fades from there to
    // nothing at 20 kHz: smoothly at both ends, half way at the middle in log frequency, the same
    // share of it at every level.
    for (float hz : { 13000.0f, 16000.0f, 19000.0f })
        EXPECT_EQ (ISO226::contourLevelDb (hz, 66.0f), ISO226::contourLevelDb (12500.0f, 66.0f));

    // One cut and two boosts, so the fade is checked for both signs of the target.
    for (const float level : { -40.0f, 10.0f, 30.0f })
    {
        SCOPED_TRACE (level);
        // Dividing by the 12.5 kHz gain turns each target into its share of the fade, so the same
        // checks apply at every level.
        const auto top = ISO226::targetGainDb (12500.0f, level);
        const auto share = [&] (float hz) { return ISO226::targetGainDb (hz, level) / top; };
        // A gain this small would make the shares meaningless, so the level is abandoned rather
        // than divided by it.
        ASSERT_GT (std::abs (top), 1.0f);
        // The middle in log frequency is sqrt(12500 × 20000) ≈ 15811 Hz, where half of the 12.5
        // kHz gain must remain.
        EXPECT_NEAR (share (std::sqrt (12500.0f * 20000.0f)), 0.5f, 1e-3f);
        EXPECT_NEAR (share (12600.0f), 1.0f, 1e-3f) << "no step where the fade begins";
        EXPECT_NEAR (share (19900.0f), 0.0f, 1e-3f) << "no step where it ends";
        // The mirror of 14 kHz about 15811 Hz in log frequency is 15811² / 14000 ≈ 17857 Hz. The
        // shares at the two points must add up to one.
        EXPECT_NEAR (share (14000.0f) + share (std::pow (10.0f, 2.0f * std::log10 (std::sqrt (12500.0f * 20000.0f)) - std::log10 (14000.0f))),
                     1.0f, 1e-3f) << "symmetric about its middle";

        // Steps of 1 %, about 47 of them, up to 20 kHz. Each share must be no smaller than the
        // next one.
        for (float hz = 12500.0f; hz < 20000.0f; hz *= 1.01f)
            ASSERT_GE (share (hz), share (hz * 1.01f)) << hz << " Hz: the fade only falls";
    }
}

TEST (Contour, TargetCurveMatchesTheDirectEvaluation)
{
    for (float p : { -40.0f, -12.5f, 0.0f, 3.0f, 40.0f })
    {
        const ISO226::TargetCurve curve (p);

        // Multiplying by 1.1 from 20 Hz gives about 73 points across the band, each allowed 2e-3
        // dB.
        for (float hz = 20.0f; hz <= 20000.0f; hz *= 1.1f)
            EXPECT_NEAR (curve.gainDb (hz), ISO226::targetGainDb (hz, p), 2e-3f) << p << " phon, " << hz << " Hz";

        // At the reference frequency the curve itself must be neutral to 1e-4 dB.
        EXPECT_NEAR (curve.gainDb (1000.0f), 0.0f, 1e-4f);
    }
}

TEST (Compensation, ThePairFromTheSettings)
{
    // The settings (phon, comp_lo, comp_hi, output gain, link, make-up), then the low and high
    // levels expected in the pair.
    struct Case { float phon, lo, hi, out; bool link, makeup; float low, high; };
    // Linked with make-up, phon minus the output gain: 10 − (−4) = 14. Without make-up, phon
    // alone. Unlinked, lo and hi as given, with or without make-up. Every result clamps to ±40:
    // −39 − 3 = −42 gives −40, and 45 and −55 give 40 and −40.
    const Case cases[] {
        { 10, 0, 0, -4, true, true, 14, 14 },
        { 10, 0, 0, -4, true, false, 10, 10 },
        { 0, 5, -3, -4, false, true, 5, -3 },
        { 30, 5, -3, 2, false, false, 5, -3 },
        { 40, 0, 0, -4, true, true, 40, 40 },
        { -40, 0, 0, 4, true, true, -40, -40 },
        { -39, 0, 0, 3, true, true, -40, -40 },
        { 0, 45, -55, 0, false, true, 40, -40 },
    };

    for (const auto& c : cases)
    {
        // The braced initialiser follows the order of Case's first six fields.
        const auto pair = compensationFor ({ c.phon, c.lo, c.hi, c.out, c.link, c.makeup });
        EXPECT_FLOAT_EQ (pair.low, c.low) << c.phon << " " << c.lo << " " << c.hi << " " << c.out;
        EXPECT_FLOAT_EQ (pair.high, c.high);
    }
}

TEST (BellTable, LookUpAndInterpolation)
{
    // Rows run from −40 at index 0 to +40 at index 80, so level L is row L + 40.
    const auto row = [] (int level) { return ISO226::kBellGainsDb[level + 40]; };

    // A level expected to blend rows a and b, with fraction t of b.
    struct Case { float level; int a, b; float t; };
    // Levels beyond ±40 clamp to the end rows. 39.5 is half way between rows 39 and 40, and −0.5
    // half way between −1 and 0. A NaN level is expected to give row 0.
    const Case cases[] { { 0, 0, 0, 0 }, { 40, 40, 40, 0 }, { 40.5f, 40, 40, 0 }, { 1000, 40, 40, 0 },
                         { -40, -40, -40, 0 }, { -1000, -40, -40, 0 }, { 39.5f, 39, 40, 0.5f }, { -0.5f, -1, 0, 0.5f },
                         { std::nanf (""), 0, 0, 0 } };

    for (const auto& c : cases)
    {
        // Each spec must keep the topology's frequency and Q. Only its gain is looked up.
        const auto specs = ISO226::optimizeFilters (c.level);
        ASSERT_EQ (specs.size(), 14u);

        for (size_t k = 0; k < 14; ++k)
        {
            EXPECT_EQ (specs[k].frequencyHz, ISO226::kBellTopology[k].frequencyHz);
            EXPECT_EQ (specs[k].q, ISO226::kBellTopology[k].q);
            // For 39.5 the expected gain is row39 + (row40 − row39) × 0.5.
            const auto expected = row (c.a)[k] + (row (c.b)[k] - row (c.a)[k]) * c.t;
            EXPECT_NEAR (specs[k].gainDb, expected, 1e-5f) << "level " << c.level << " band " << k;
        }
    }

    // Band 9 lies above band 10 in frequency, so band order is not frequency order.
    EXPECT_GT (ISO226::kBellTopology[9].frequencyHz, ISO226::kBellTopology[10].frequencyHz);
}

TEST (BellTable, GivenRowsZeroRowAndOddSymmetry)
{
    // Each pair is a level and that level's 14 band gains, given to four decimals.
    const std::pair<int, std::array<float, 14>> given[] {
        { 1, { 0.8170f, -0.2033f, -0.0053f, 0.0497f, 0.0751f, 0.0208f, 0.0018f, 0.2990f, -0.2339f, 0.2475f, -0.1997f, -0.0829f, 0.2237f, 0.0487f } },
        { 10, { 8.9036f, -2.4474f, 0.3204f, 0.7602f, 0.7458f, 0.3666f, 0.0719f, 3.0540f, -2.3529f, 2.4916f, -2.0877f, -0.8796f, 2.1438f, 0.7448f } },
        { 20, { 17.7889f, -3.9147f, 1.3196f, 2.3335f, 1.0129f, 1.0632f, 0.2554f, 6.4119f, -4.7743f, 5.1123f, -4.5523f, -1.8804f, 4.0908f, 2.0571f } },
        { 30, { 25.1739f, -1.4562f, 1.1331f, 4.7404f, 1.1723f, 1.6764f, 0.5866f, 9.8432f, -6.7251f, 7.9782f, -7.7614f, -3.0024f, 5.8491f, 3.9317f } },
        { 40, { 32.0095f, 4.6685f, -0.8025f, 7.6420f, 1.7391f, 1.8955f, 1.0086f, 11.3608f, -6.5073f, 10.5699f, -11.1024f, -4.2137f, 7.3962f, 6.3897f } },
    };

    // At 48 kHz, what every rate ran before: sessions made there keep their sound.
    const auto& reference = ISO226::designFor (48000.0);
    EXPECT_TRUE (reference.singlePrecisionSections);

    for (const auto& [level, gains] : given)
        for (size_t k = 0; k < 14; ++k)
        {
            // Exact equality, both in the table and through interpolatedBells. At a whole level
            // the fraction is zero, so the row passes through unchanged.
            EXPECT_EQ (reference.gainsDb[level + 40][k], gains[k]) << "level " << level << " band " << k;
            EXPECT_EQ (ISO226::interpolatedBells ((float) level, reference)[k].gainDb, gains[k]);
        }

    for (size_t k = 0; k < 14; ++k)
    {
        EXPECT_EQ ((*reference.bands)[k].frequencyHz, ISO226::kBellTopology[k].frequencyHz);
        EXPECT_EQ ((*reference.bands)[k].q, ISO226::kBellTopology[k].q);
    }

    // These rules hold for every rate's design in both contour sets.
    for (const auto* designs : { &ISO226::kRateDesigns, &ISO226::kRateDesigns2003 })
    for (const auto& design : *designs)
        for (size_t k = 0; k < 14; ++k)
        {
            // Row 40 is level 0, which must leave every band flat.
            EXPECT_EQ (design.gainsDb[40][k], 0.0f) << design.sampleRate;

            // The table is odd in level: row 40 − m is exactly the negation of row 40 + m, for m
            // from 1 to 40.
            for (int m = 1; m <= 40; ++m)
                EXPECT_EQ (design.gainsDb[40 - m][k], -design.gainsDb[40 + m][k]) << design.sampleRate << ": " << m << " " << k;
        }
}

TEST (RateDesigns, EachRateRunsTheNearestDesignAndOnly48kHzTheSinglePrecisionOne)
{
    struct Case { double rate, design; };
    // Rates below the lowest design take 22050 and rates above the highest take 192000. 64000 Hz
    // lies midway between 62000 and 66000 in hertz and is expected to take 66000. In the default
    // set, 47999 and 48500 pass over the 48000 design.
    const Case cases[] { { 8000, 22050 }, { 22050, 22050 }, { 26000, 26220 }, { 27000, 26990 }, { 44100, 44100 },
                         { 45000, 44100 }, { 46000, 47400 }, { 47999, 47400 }, { 48000, 48000 }, { 48500, 49400 },
                         { 63000, 62000 }, { 64000, 66000 }, { 92000, 88200 }, { 93000, 96000 }, { 384000, 192000 } };

    for (const auto& c : cases)
    {
        EXPECT_EQ (ISO226::designFor (c.rate).sampleRate, c.design) << c.rate;
        // Only exactly 48000 Hz runs single-precision sections. Its neighbours run the
        // double-precision designs.
        EXPECT_EQ (ISO226::designFor (c.rate).singlePrecisionSections, c.rate == 48000) << c.rate;

        // The 2003 set's 48 kHz design is one like the others: the rates beside it run it too.
        const auto design2003 = c.rate == 47999 || c.rate == 48500 ? 48000 : c.design;
        EXPECT_EQ (ISO226::designFor (c.rate, ISO226::ContourSet::iso2003).sampleRate, design2003) << c.rate;
        EXPECT_FALSE (ISO226::designFor (c.rate, ISO226::ContourSet::iso2003).singlePrecisionSections) << c.rate;
    }
}

TEST (RateDesigns, OnlyTheTopBandsMoveAndAllStayBelowTheirRatesNyquist)
{
    for (const auto* designs : { &ISO226::kRateDesigns, &ISO226::kRateDesigns2003 })
    for (const auto& design : *designs)
    {
        // The band list a design uses in place of the base topology.
        const auto& bands = *design.bands;

        for (size_t k = 0; k < 14; ++k)
        {
            // Bands 0 to 10 must stay where the base topology puts them. Only bands 11 to 13 may
            // move with the rate.
            if (k < 11)
            {
                EXPECT_EQ (bands[k].frequencyHz, ISO226::kBellTopology[k].frequencyHz) << design.sampleRate << " band " << k;
                EXPECT_EQ (bands[k].q, ISO226::kBellTopology[k].q) << design.sampleRate << " band " << k;
            }

            // The low side drives bands 0–6 and the high side 7–13: the 1 kHz split must hold.
            EXPECT_EQ (bands[k].frequencyHz >= 1000.0f, k >= 7) << design.sampleRate << " band " << k;
            // At 22050 Hz, for example, no band may sit above 9922.5 Hz.
            EXPECT_LE (bands[k].frequencyHz, 0.45 * design.sampleRate) << design.sampleRate << " band " << k;
            // The band lists carry no gain: every gain comes from the design's gain rows.
            EXPECT_EQ (bands[k].gainDb, 0.0f);
        }
    }
}

// The set's closed-form magnitude against the transfer function evaluated directly in extended
// precision, down to 1 Hz at 192 kHz, where the low bells' poles sit closest to z = 1.
TEST (FilterDesign, ClosedFormMagnitudeMatchesTheTransferFunction)
{
    for (double rate : { 22050.0, 48000.0, 192000.0 })
        for (float phon : { -40.0f, 7.3f, 40.0f })
        {
            // The high side is at minus half the low side, so 40 phon pairs with −20 and 7.3 with
            // −3.65.
            const FilterCoefficientSet set (phon, -phon / 2, rate);

            for (double f : { 1.0, 18.0, 20.0, 100.0, 1000.0, 9000.0, 0.45 * rate })
            {
                // z here is e^(−jω) with ω = 2πf / rate. The numerator and denominator below are
                // therefore polynomials in z⁻¹, with a0 taken as 1.
                const auto z = std::polar (1.0L, -2.0L * 3.14159265358979323846L * (long double) f / (long double) rate);
                // The cascade's magnitude is the product of each section's magnitude.
                auto expected = 1.0L;

                for (const auto& c : set.coefficients)
                    expected *= std::abs (((long double) c.b0 + (long double) c.b1 * z + (long double) c.b2 * z * z)
                                          / (1.0L + (long double) c.a1 * z + (long double) c.a2 * z * z));

                // The ratio must be 1 to within 1e-7, so the error is relative and holds down to 1
                // Hz.
                EXPECT_NEAR (set.cascadeMagnitude (f) / (double) expected, 1.0, 1e-7) << rate << " Hz, " << phon << " phon, " << f << " Hz";
            }
        }
}

// At 48 kHz the sections are exactly the framework's single-precision design, as they always were,
// each side's bands at the level of its side; the snapshot shows both sides too.
TEST (FilterDesign, At48kHzTheSectionsAreTheFrameworksSinglePrecisionDesign)
{
    const FilterCoefficientSet set (20.0f, -20.0f, 48000.0);
    const MagnitudeSnapshot snapshot (set);

    for (size_t k = 0; k < 14; ++k)
    {
        // Bands 0 to 6 take row 60, which is +20 phon, and bands 7 to 13 take row 20, which is −20
        // phon.
        const auto gain = ISO226::kBellGainsDb[k < 7 ? 60 : 20][k];
        // The framework's peak filter takes its gain as a linear factor, 10^(dB / 20).
        const auto expected = juce::dsp::IIR::Coefficients<float>::makePeakFilter (
            48000.0, ISO226::kBellTopology[k].frequencyHz, ISO226::kBellTopology[k].q, std::pow (10.0f, gain / 20.0f));
        // The five raw coefficients are read in the same order as the set's: b0, b1, b2, a1, a2.
        const auto* e = expected->getRawCoefficients();
        const auto& c = set.coefficients[k];
        EXPECT_EQ ((std::array<double, 5> { c.b0, c.b1, c.b2, c.a1, c.a2 }),
                   (std::array<double, 5> { e[0], e[1], e[2], e[3], e[4] })) << "band " << k;
        EXPECT_EQ (snapshot.bands[k].gainDb, gain) << "band " << k;
    }
}

// What the editor draws is one design: its pair, the target of each side (below 1 kHz the low one),
// the response of its filter and its bands.
TEST (FilterDesign, TheSnapshotShowsBothSidesOfItsDesign)
{
    for (const auto rate : { 48000.0, 22050.0 })
    {
        const FilterCoefficientSet set (30.0f, -20.0f, rate);
        const MagnitudeSnapshot snapshot (set);
        EXPECT_EQ (snapshot.lowPhon, 30.0f);
        EXPECT_EQ (snapshot.highPhon, -20.0f);
        // The linear-phase latency expected in samples: 8192 at 48 kHz, 3840 at 22050 Hz.
        EXPECT_EQ (snapshot.linearPhaseLatency, rate == 48000.0 ? 8192 : 3840);

        for (size_t i = 0; i < (size_t) MagnitudeSnapshot::kNumPoints; ++i)
        {
            const auto f = snapshot.frequencies[i];
            // The target at each point follows the low side below 1 kHz and the high side from 1
            // kHz up.
            ASSERT_NEAR (snapshot.targetDb[i], ISO226::targetGainDb (f, f < 1000.0f ? 30.0f : -20.0f), 2e-3f) << f << " Hz";

            // Only points below Nyquist carry a response, which must match the cascade in dB to
            // within 1e-4.
            if (i < (size_t) snapshot.numBelowNyquist)
            {
                ASSERT_NEAR (snapshot.magnitudesDb[i], 20.0 * std::log10 (set.cascadeMagnitude (f)), 1e-4) << f << " Hz";
            }
        }

        const auto& design = ISO226::designFor (rate);
        const auto low = ISO226::interpolatedBells (30.0f, design), high = ISO226::interpolatedBells (-20.0f, design);

        for (size_t k = 0; k < 14; ++k)
        {
            // Bands 0 to 6 come from the low side and bands 7 to 13 from the high side, with
            // frequency, gain and Q each matching exactly.
            const auto& side = k < 7 ? low[k] : high[k];
            EXPECT_EQ (snapshot.bands[k].frequencyHz, side.frequencyHz) << "band " << k;
            EXPECT_EQ (snapshot.bands[k].gainDb, side.gainDb) << "band " << k;
            EXPECT_EQ (snapshot.bands[k].q, side.q) << "band " << k;
        }
    }
}
