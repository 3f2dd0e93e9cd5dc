// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MaxChannels.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

namespace qvn
{
// The levels of one signal for a display: its sample peak, whether it reached full scale, and its
// short-term loudness (ITU-R BS.1770 K-weighted mean square over the last 3 s, as EBU R128 defines
// it). The audio thread feeds it; one other thread reads it. Neither side waits, allocates or calls
// the system: the audio thread keeps its filters and running sums to itself and hands over only
// atomics — the peak, the clip flag, and the mean square of each 10 ms slice in a ring that holds the last 3 s.
class LevelMeter
{
public:
    static constexpr int kSlicesPerSecond = 100;
    static constexpr int kWindowSlices = 3 * kSlicesPerSecond;
    static constexpr float kSilenceLufs = -200.0f;

    // Before processing starts (not on the audio thread); clears everything measured so far.
    void prepare (double sampleRate, const juce::AudioChannelSet& layout) noexcept;

    // Hears of each slice's weighted mean square as it completes, on the audio thread.
    class SliceListener
    {
    public:
        virtual void sliceMeasured (double meanSquare) noexcept = 0;

    protected:
        ~SliceListener() = default;
    };

    // Audio thread. Channels beyond kMaxChannels are not measured; non-finite samples count as 0.
    // Measures only while switched on or while a listener is given.
    void process (const juce::AudioBuffer<float>&, SliceListener* = nullptr) noexcept;

    // Any thread: a meter nobody reads costs the audio thread nothing. Switching on starts afresh,
    // unless the meter measured on for a listener meanwhile.
    void setActive (bool) noexcept;

    // The sum of the layout's channel weights: a signal on every channel measures by as many dB
    // (10 lg of it) louder than on one channel of weight 1.
    double layoutWeight() const noexcept;

    struct Reading
    {
        float peak = 0.0f;                  // largest |sample| since the last reading
        bool clipped = false;               // a sample reached full scale since the last reading
        float shortTermLufs = kSilenceLufs; // loudness of the last 3 s, LUFS
    };

    // The reading thread: what happened since its last call, and the loudness of the last 3 s.
    Reading read() noexcept;

private:
    struct Biquad
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };

    struct ChannelState
    {
        double s1 = 0, s2 = 0, t1 = 0, t2 = 0; // states of the two K-weighting stages
    };

    void restart() noexcept;

    // Runs N channels' samples through the K-weighting side by side, so that their filters'
    // recursions overlap, and adds their weighted squares to the slice; raises peak to their largest.
    template <size_t N>
    void weigh (const juce::AudioBuffer<float>&, int firstChannel, int start, int numSamples, float& peak) noexcept;

    // Audio thread only.
    Biquad shelf, highPass;
    std::array<ChannelState, kMaxChannels> channels {};
    std::array<double, kMaxChannels> channelWeights {};
    int layoutChannels = 0;
    int sliceLength = 480;
    int sliceFill = 0;
    double sliceSum = 0;
    int writeSlot = 0;
    bool measuring = false;

    // Shared with the reader.
    std::atomic<bool> active { false };
    std::atomic<bool> restartRequested { false };
    std::atomic<float> peak { 0.0f };
    std::atomic<bool> clipped { false };
    std::array<std::atomic<float>, kWindowSlices> sliceMeanSquares {};

    static_assert (std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
};
} // namespace qvn
