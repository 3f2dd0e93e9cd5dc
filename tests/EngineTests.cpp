// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/AudioEngine.h"
#include "support/DesignedSets.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

using namespace qvn;
using namespace qvn::test;

namespace
{
// An engine fed by hand: the test publishes the sets and gives each block its controls.
struct ManualEngine
{
    ManualEngine (float phon, bool withLinearPhaseFilter) { prepare (phon, withLinearPhaseFilter); }

    // As a host prepares: all memory cleared, the mode kept.
    void prepare (float phon, bool withLinearPhaseFilter)
    {
        AudioEngine::Setup setup;
        setup.sampleRate = rate;
        setup.maximumBlockSize = block;
        engine.prepare (setup, designedSet (phon, phon, rate, withLinearPhaseFilter));
    }

    void run (int samples, ProcessingMode mode)
    {
        BlockControls controls;
        controls.mode = mode;
        auto buffer = noise (2, samples, (unsigned) ++blocks);

        for (int start = 0; start < samples; start += block)
        {
            juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), 2, start, std::min (block, samples - start));
            engine.process (piece, controls);
        }
    }

    static constexpr double rate = 48000.0;
    static constexpr int block = 16;
    Designs designs;
    AudioEngine engine { designs };
    int blocks = 0;
};
} // namespace

// Before the switch into linear phase, sets with filters replace each other without a fade; each
// replaced one is retired exactly once, and the switch waits for a set with a filter.
TEST (AudioEngine, FiltersArrivingBeforeTheSwitchAreRetiredOnce)
{
    ManualEngine e (10.0f, false);
    e.run (16, ProcessingMode::linearPhase);
    EXPECT_EQ (e.engine.activeMode(), ProcessingMode::minimumPhase) << "no filter to switch to";

    for (const float phon : { 12.0f, 14.0f, 16.0f })
    {
        auto set = designedSet (phon, phon, e.rate, true);
        const auto* published = publish (e.designs, phon == 12.0f ? withStage (std::move (set)) : std::move (set));
        e.run (16, ProcessingMode::linearPhase);   // inside the fade-out: still minimum phase
        EXPECT_EQ (e.engine.activeMode(), ProcessingMode::minimumPhase);
        EXPECT_EQ (e.engine.activeSet(), published);
        EXPECT_EQ (e.engine.linearPhaseSet(), published);
    }

    EXPECT_EQ (e.designs.freeRetired(), 3) << "the first set and the two filters that were replaced";
    e.run (4800, ProcessingMode::linearPhase);
    EXPECT_EQ (e.engine.activeMode(), ProcessingMode::linearPhase);
}

// In linear phase a new filter takes over with a cross-fade; the one that fades out stays in use,
// and is not retired, until the fade is over, and a set published meanwhile waits for it.
TEST (AudioEngine, TheFilterThatFadesOutStaysAliveUntilTheFadeEnds)
{
    ManualEngine e (10.0f, true);
    e.run (4800, ProcessingMode::linearPhase);
    ASSERT_EQ (e.engine.activeMode(), ProcessingMode::linearPhase);
    e.prepare (10.0f, true);
    e.run (1000, ProcessingMode::linearPhase);   // to just before the end of a convolution block
    e.designs.freeRetired();

    const auto* before = e.engine.activeSet();
    const auto* second = publish (e.designs, designedSet (20.0f, 20.0f, e.rate, true));
    e.run (16, ProcessingMode::linearPhase);
    ASSERT_TRUE (e.engine.isHandingOver()) << "the fade waits for the next convolution block";
    EXPECT_EQ (e.engine.fadingSet(), before);
    EXPECT_EQ (e.engine.activeSet(), second);
    EXPECT_EQ (e.designs.freeRetired(), 0) << "nothing retired while the old filter fades out";

    const auto* third = publish (e.designs, designedSet (30.0f, 30.0f, e.rate, true));
    e.run (16, ProcessingMode::linearPhase);
    EXPECT_FALSE (e.engine.isHandingOver()) << "the fade was over in the last block";
    EXPECT_EQ (e.engine.fadingSet(), nullptr);
    EXPECT_EQ (e.engine.activeSet(), second) << "the third set waited";
    EXPECT_EQ (e.designs.freeRetired(), 1) << "the filter that faded out";

    e.run (16, ProcessingMode::linearPhase);
    EXPECT_EQ (e.engine.activeSet(), third) << "taken once the fade was over";
    EXPECT_TRUE (e.engine.isHandingOver()) << "and fading in turn";
}

// The linear-phase stage (the convolution and the dry delay) is there only while linear phase runs
// or fades: it comes with a set, and goes back with the filter it ran once minimum phase runs a set
// without one. Linear phase never starts without it.
TEST (AudioEngine, TheLinearPhaseStageLivesOnlyAroundLinearPhase)
{
    constexpr auto linear = ProcessingMode::linearPhase;
    constexpr auto minimum = ProcessingMode::minimumPhase;
    ManualEngine e (10.0f, false);
    EXPECT_EQ (e.engine.linearPhaseStage(), nullptr) << "minimum phase is prepared without one";

    publish (e.designs, designedSet (12.0f, 12.0f, e.rate, true));
    e.run (4800, linear);
    EXPECT_EQ (e.engine.activeMode(), minimum) << "a filter without a stage";

    publish (e.designs, withStage (designedSet (14.0f, 14.0f, e.rate, true)));
    e.run (16, linear);
    const auto* stage = e.engine.linearPhaseStage();
    ASSERT_NE (stage, nullptr);
    e.run (4800, linear);
    EXPECT_EQ (e.engine.activeMode(), linear);
    e.designs.freeRetired();

    publish (e.designs, designedSet (16.0f, 16.0f, e.rate, false));
    e.run (16, minimum);
    EXPECT_EQ (e.engine.linearPhaseStage(), stage) << "kept while linear phase fades out";
    e.run (4800, minimum);
    EXPECT_EQ (e.engine.activeMode(), minimum);
    EXPECT_EQ (e.engine.linearPhaseStage(), nullptr);
    EXPECT_EQ (e.engine.linearPhaseSet(), nullptr);
    EXPECT_EQ (e.designs.freeRetired(), 2) << "the stage and the set whose filter it ran";

    // A set that replaces one the audio side never took brings the stage that one carried.
    publish (e.designs, withStage (designedSet (18.0f, 18.0f, e.rate, true)));
    publish (e.designs, designedSet (20.0f, 20.0f, e.rate, true));
    e.run (4800, linear);
    EXPECT_EQ (e.engine.activeMode(), linear);
    EXPECT_EQ (e.engine.activeSet()->lowPhon, 20.0f);
}
