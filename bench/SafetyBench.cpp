// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The safety stage on its own, switched on and steady, over noise of peak 0.25: at a ceiling of
// -1 dBFS the noise stays below the knee (the cost of watching), at -12 dBFS most of it is bent
// (the cost of clipping). Part of qvn_bench.

#include "BenchSupport.h"

#include "dsp/SafetyClipper.h"

namespace
{
using namespace qvn;
using namespace qvn::bench;

void BM_SafetyClipper (benchmark::State& state)
{
    const auto channels = (int) state.range (0);
    const auto ceilingDb = -(float) state.range (1);
    SafetyClipper stage;
    GainReductionMeter meter;
    stage.prepare (kRate, true, ceilingDb);

    runOverNoise (state, channels, 512, [&] (float* const* samples, int numSamples)
                  { stage.process (samples, channels, numSamples, true, ceilingDb, meter); });
}
BENCHMARK (BM_SafetyClipper)->ArgNames ({ "channels", "ceiling_minus_db" })->Args ({ 2, 1 })->Args ({ 2, 12 });
} // namespace
