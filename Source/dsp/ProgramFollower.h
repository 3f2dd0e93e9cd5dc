// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LevelMeter.h"

#include <array>
#include <atomic>

namespace qvn
{
// How loud the program plays against the calibration signal, for a compensation that follows it.
// Fed the 10 ms slices of the input's loudness meter, it takes the loudness of the last 3 s over
// the slices above a gate (so that pauses do not pull it down), smooths it over seconds (quicker
// when the program gets louder, so that loud passages soon lose the boost they no longer need), and
// holds it while the last 400 ms are below the gate: silence keeps the compensation it had.
//
// Everything it hears comes from the audio, at fixed points in it, so an offline render follows
// the same way on every run.
class ProgramFollower final : public LevelMeter::SliceListener
{
public:
    static constexpr double kGateLufs = -60.0;
    static constexpr double kAttackSeconds = 1.0;    // while the program gets louder
    static constexpr double kReleaseSeconds = 2.0;   // while it gets quieter
    static constexpr int kHoldSlices = 40;           // 400 ms: silence this long holds the level
    static constexpr double kSliceSeconds = 1.0 / LevelMeter::kSlicesPerSecond;

    // What the full-band pink calibration signal, at -20 dBFS RMS on one channel, measures (LUFS).
    static constexpr double kReferenceLufsPerChannel = -19.25;

    // Starts afresh for a layout of this weight (LevelMeter::layoutWeight); not on the audio thread.
    void prepare (double layoutWeight) noexcept;
    // Audio thread: forgets what it heard (the level it published stays until the next one).
    void restart() noexcept;

    void sliceMeasured (double meanSquare) noexcept override;

    // Any thread: the program's smoothed loudness over the calibration signal's, in LU; 0 until the
    // program has been heard.
    float programDb() const noexcept { return published.load (std::memory_order_relaxed); }

private:
    double referenceLufs = kReferenceLufsPerChannel;
    double attack = 0.0, release = 0.0;

    // The last 3 s of slices; those below the gate are held as 0.
    std::array<double, LevelMeter::kWindowSlices> gated {};
    std::array<double, kHoldSlices> recent {};
    int slot = 0, recentSlot = 0, heard = 0;
    double smoothedLufs = 0.0;
    bool started = false;

    std::atomic<float> published { 0.0f };
};
} // namespace qvn
