// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "fixtures/Response48kHz.h"
#include "support/ProcessorProbe.h"
#include "support/ResponseMeasurement.h"

#include <gtest/gtest.h>

using namespace qvn;
using namespace qvn::test;

namespace
{
std::string describe (const FitError& e)
{
    return std::to_string (e.maxLow) + " / " + std::to_string (e.maxHigh) + " / " + std::to_string (e.rms) + " dB";
}

// The design the processor runs at a rate, at every 0.1 phon: the level that uses most of a bound.
struct WorstLevel
{
    FitError error;
    double use = 0.0;
    float level = 0.0f;
};

WorstLevel worstLevelAt (double rate, ISO226::ContourSet contours)
{
    const auto frequencies = judgedFrequencies (rate);
    WorstLevel worst;

    for (int tenths = -400; tenths <= 400; ++tenths)
    {
        const auto level = (float) tenths / 10.0f;
        const FilterCoefficientSet set (level, level, rate, contours);
        const auto e = errorAgainstTarget (frequencies, designResponseDb (set, frequencies), level, contours);

        if (boundUse (e) > worst.use)
            worst = { e, boundUse (e), level };
    }

    return worst;
}
struct ContourDesigns
{
    ISO226::ContourSet contours;
    const std::array<ISO226::RateDesign, ISO226::kNumRateDesigns>& designs;
    const char* name;
};

const ContourDesigns contourSets[] { { ISO226::ContourSet::iso2023, ISO226::kRateDesigns, "ISO 226:2023" },
                                     { ISO226::ContourSet::iso2003, ISO226::kRateDesigns2003, "ISO 226:2003" } };
} // namespace

// Every design the processor carries, of each contour set, at its own rate, at every 0.1 phon within
// the bounds: from 44.1 kHz up on all display frequencies, below on those up to 0.45 × the rate.
TEST (ResponseAccuracy, EveryRateDesignFollowsTheTargetAtEveryTenthOfAPhon)
{
    for (const auto& set : contourSets)
    for (const auto& design : set.designs)
    {
        const auto worst = worstLevelAt (design.sampleRate, set.contours);
        EXPECT_LE (worst.use, 1.0) << set.name << ", " << design.sampleRate << " Hz, worst at " << worst.level
                                   << " phon: " << describe (worst.error);
    }
}

// Rates without a design of their own run the nearest one, also within the bounds: rates hosts
// use, rates just off 48 kHz (whose design serves exactly 48 kHz), and the rates farthest from
// any design, half-way (by ratio) between neighbouring ones.
TEST (ResponseAccuracy, RatesBetweenTheDesignsFollowTheTargetAtEveryTenthOfAPhon)
{
    for (const auto& set : contourSets)
    {
        std::vector<double> rates { 24000, 37800, 47999, 48001, 50000, 64000, 100000, 128000 };

        for (size_t k = 1; k < set.designs.size(); ++k)
            rates.push_back (std::sqrt (set.designs[k - 1].sampleRate * set.designs[k].sampleRate));

        for (const auto rate : rates)
        {
            const auto worst = worstLevelAt (rate, set.contours);
            EXPECT_LE (worst.use, 1.0) << set.name << ", " << rate << " Hz, worst at " << worst.level << " phon: " << describe (worst.error);
        }
    }
}

// The running processor, prepared at each rate, one impulse through processBlock: its response
// against the target at the levels closest to a bound (as qvn-response-errors finds them) and a
// few others; and the display shows the same response that is heard.
TEST (ResponseAccuracy, RunningProcessorAtEveryCommonRate)
{
    struct Case { double rate; float phon; };
    const Case cases[] {
        { 44100, 22.4f }, { 44100, -40.0f },
        { 48000, 40.0f }, { 48000, -39.9f }, { 48000, -40.0f }, { 48000, 0.1f },
        { 88200, 20.5f }, { 88200, -40.0f },
        { 96000, -20.5f }, { 96000, 40.0f },
        { 176400, -23.6f }, { 176400, 40.0f },
        { 192000, -23.7f }, { 192000, -40.0f },
        { 22050, -40.0f }, { 32000, 22.4f },
    };

    QVNProcessor processor;
    QVNProcessorProbe probe (processor);
    // Only the preparation designs here: a designer pass still running for the previous rate
    // could publish its snapshot after the preparation's.
    probe.designer().stop();

    for (const auto& c : cases)
    {
        const auto frequencies = judgedFrequencies (c.rate);
        const auto db = impulseResponseDb (processor, c.rate, c.phon, frequencies);
        const auto e = errorAgainstTarget (frequencies, db, processor.effectiveCompensation().low);
        EXPECT_LE (boundUse (e), 1.0) << c.rate << " Hz, " << c.phon << " phon: " << describe (e);

        const auto snapshot = processor.designs().lease();
        ASSERT_NE (snapshot.get(), nullptr);

        for (size_t k = 0; k < frequencies.size(); ++k)
            ASSERT_NEAR (snapshot->magnitudesDb[k], db[k], 1e-3) << c.rate << " Hz, " << c.phon << " phon, " << frequencies[k] << " Hz";
    }
}

// With the 2003 contours chosen, the running processor follows their target, and the display shows
// which set it runs.
TEST (ResponseAccuracy, RunningProcessorWithThe2003Contours)
{
    struct Case { double rate; float phon; };
    const Case cases[] { { 44100, 22.0f }, { 44100, -40.0f }, { 48000, 40.0f }, { 48000, -20.5f }, { 96000, 30.0f },
                         { 192000, -40.0f } };

    QVNProcessor processor;
    QVNProcessorProbe probe (processor);
    probe.designer().stop();
    setParameter (processor, "contours", 1.0f);

    for (const auto& c : cases)
    {
        const auto frequencies = judgedFrequencies (c.rate);
        const auto db = impulseResponseDb (processor, c.rate, c.phon, frequencies);
        const auto e = errorAgainstTarget (frequencies, db, processor.effectiveCompensation().low, ISO226::ContourSet::iso2003);
        EXPECT_LE (boundUse (e), 1.0) << c.rate << " Hz, " << c.phon << " phon: " << describe (e);

        const auto snapshot = processor.designs().lease();
        ASSERT_NE (snapshot.get(), nullptr);
        EXPECT_EQ (snapshot->contours, ISO226::ContourSet::iso2003);
    }
}

// Sessions made at 48 kHz keep their sound: the response is the one stored from the processor as
// it was before every rate had its own design.
TEST (ResponseAccuracy, FortyEightKilohertzSoundsAsItDidBefore)
{
    QVNProcessor processor;
    const auto frequencies = judgedFrequencies (48000.0);
    ASSERT_EQ (frequencies.size(), 256u);

    for (const auto& stored : kResponse48kHz)
    {
        const auto db = impulseResponseDb (processor, 48000.0, stored.phon, frequencies);

        for (size_t k = 0; k < frequencies.size(); ++k)
            ASSERT_NEAR (db[k], stored.db[k], 1e-3) << stored.phon << " phon, " << frequencies[k] << " Hz";
    }
}
