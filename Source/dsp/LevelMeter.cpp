// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qvn
{
namespace
{
// BS.1770 weights the surround channels beside and behind the listener up by 1.5 dB and leaves
// the low-frequency effects channels out.
double loudnessWeight (juce::AudioChannelSet::ChannelType type) noexcept
{
    switch (type)
    {
        case juce::AudioChannelSet::LFE:
        case juce::AudioChannelSet::LFE2:
            return 0.0;
        case juce::AudioChannelSet::leftSurround:
        case juce::AudioChannelSet::rightSurround:
        case juce::AudioChannelSet::leftSurroundSide:
        case juce::AudioChannelSet::rightSurroundSide:
            // This is a power weight: 10^(1.5/10) ≈ 1.41.
            return 1.41;
        default:
            return 1.0;
    }
}
} // namespace

void LevelMeter::prepare (double sampleRate, const juce::AudioChannelSet& layout) noexcept
{
    // The two K-weighting stages of BS.1770 (a high shelf for the head, then the RLB high-pass),
    // built from their analogue prototypes so that any sample rate gets the same response.
    const auto pi = juce::MathConstants<double>::pi;
    {
        // Bilinear transform with prewarping, k = tan(π·f0/fs), so the corner frequency lands
        // where the prototype puts it at any rate.
        const auto k = std::tan (pi * 1681.974450955533 / sampleRate);
        const auto q = 0.7071752369554196;
        const auto vh = std::pow (10.0, 3.999843853973347 / 20.0);
        const auto vb = std::pow (vh, 0.4996667741545416);
        const auto a0 = 1.0 + k / q + k * k;
        // The coefficients are divided by a0 and stored in the order b0, b1, b2, a1, a2.
        shelf = { (vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    }
    {
        const auto k = std::tan (pi * 38.13547087602444 / sampleRate);
        const auto q = 0.5003270373238773;
        const auto a0 = 1.0 + k / q + k * k;
        highPass = { 1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    }

    layoutChannels = std::min (layout.size(), kMaxChannels);

    for (int c = 0; c < kMaxChannels; ++c)
        channelWeights[(size_t) c] = c < layout.size() ? loudnessWeight (layout.getTypeOfChannel (c)) : 1.0;

    // One slice is 480 samples at 48 kHz and 441 at 44.1 kHz.
    sliceLength = std::max (1, (int) std::lround (sampleRate / kSlicesPerSecond));
    restart();
    measuring = false;
    peak.store (0.0f);
    clipped.store (false);
}

void LevelMeter::setActive (bool on) noexcept
{
    // A restart is requested only on the off-to-on transition; the audio thread consumes the
    // request.
    if (on && ! active.load())
        restartRequested.store (true);
    active.store (on);
}

double LevelMeter::layoutWeight() const noexcept
{
    // For 5.1: L, R and C give 3, LFE gives 0, and the two surrounds give 2.82, for a total of
    // 5.82.
    auto sum = 0.0;
    for (int c = 0; c < layoutChannels; ++c)
        sum += channelWeights[(size_t) c];
    return sum;
}

void LevelMeter::restart() noexcept
{
    channels = {};
    sliceFill = 0;
    sliceSum = 0.0;
    writeSlot = 0;

    for (auto& slice : sliceMeanSquares)
        slice.store (0.0f, std::memory_order_relaxed);
}

template <size_t N>
void LevelMeter::weigh (const juce::AudioBuffer<float>& buffer, int firstChannel, int start, int numSamples, float& blockPeak) noexcept
{
    const auto& h = shelf;
    const auto& r = highPass;
    // The inputs and states are copied into locals and written back afterwards, so the inner loop
    // works on values of its own.
    std::array<const float*, N> in;
    std::array<ChannelState, N> st;
    std::array<double, N> sums {};

    for (size_t k = 0; k < N; ++k)
    {
        in[k] = buffer.getReadPointer (firstChannel + (int) k, start);
        st[k] = channels[(size_t) firstChannel + k];
    }

    for (int i = 0; i < numSamples; ++i)
    {
        for (size_t k = 0; k < N; ++k)
        {
            auto x = in[k][i];
            auto magnitude = std::abs (x);

            // The comparison is false for both infinity and NaN, so either counts as a 0 sample.
            if (! (magnitude <= std::numeric_limits<float>::max())) // infinite or not a number
                x = magnitude = 0.0f;

            blockPeak = std::max (blockPeak, magnitude);

            auto& s = st[k];
            // Transposed direct form II: the shelf's output y feeds the high-pass, whose output z
            // is squared.
            const auto y = h.b0 * x + s.s1;
            s.s1 = h.b1 * x - h.a1 * y + s.s2;
            s.s2 = h.b2 * x - h.a2 * y;

            const auto z = r.b0 * y + s.t1;
            s.t1 = r.b1 * y - r.a1 * z + s.t2;
            s.t2 = r.b2 * y - r.a2 * z;

            sums[k] += z * z;
        }
    }

    for (size_t k = 0; k < N; ++k)
    {
        channels[(size_t) firstChannel + k] = st[k];
        // Channels are summed with their weights, not averaged, as BS.1770 sums channel powers.
        sliceSum += channelWeights[(size_t) firstChannel + k] * sums[k];
    }
}

void LevelMeter::process (const juce::AudioBuffer<float>& buffer, SliceListener* listener) noexcept
{
    // With neither a reader nor a listener, nothing is measured. Clearing measuring makes the next
    // measuring block restart from scratch.
    if (! active.load() && listener == nullptr)
    {
        measuring = false;
        return;
    }

    // A listener's measurement goes on whatever the reader does.
    if (restartRequested.exchange (false) && listener == nullptr)
        measuring = false;

    // exchange returns the previous value. The first measuring block after a pause clears the
    // filters and the slice ring.
    if (! std::exchange (measuring, true))
        restart();

    const auto numChannels = std::min (buffer.getNumChannels(), kMaxChannels);
    const auto numSamples = buffer.getNumSamples();
    auto blockPeak = 0.0f;

    for (int start = 0; start < numSamples;)
    {
        // Pieces never cross a slice boundary. For example, with sliceFill at 400 of 480 and a
        // 512-sample block, the pieces are 80 and then 432.
        const auto n = std::min (numSamples - start, sliceLength - sliceFill);

        int c = 0;
        // Channels are weighed in pairs, then any odd one alone: five channels go as 2, 2, 1.
        for (; c + 1 < numChannels; c += 2)
            weigh<2> (buffer, c, start, n, blockPeak);
        if (c < numChannels)
            weigh<1> (buffer, c, start, n, blockPeak);

        start += n;
        sliceFill += n;

        if (sliceFill == sliceLength)
        {
            // The sum over channels of weighted squares is divided by the slice length only, not
            // by the channel count.
            const auto meanSquare = sliceSum / sliceLength;
            sliceMeanSquares[(size_t) writeSlot].store ((float) meanSquare, std::memory_order_relaxed);

            if (listener != nullptr)
                listener->sliceMeasured (meanSquare);

            // A ring of kWindowSlices (300) slots, overwriting the oldest slice.
            writeSlot = (writeSlot + 1) % kWindowSlices;
            sliceFill = 0;
            sliceSum = 0.0;
        }
    }

    // Raises the shared peak without a lock. On failure compare_exchange_weak reloads held, and
    // the loop ends once held ≥ blockPeak.
    auto held = peak.load (std::memory_order_relaxed);
    while (blockPeak > held && ! peak.compare_exchange_weak (held, blockPeak, std::memory_order_relaxed))
    {
    }

    // The flag stays set until a reading clears it.
    if (blockPeak >= 1.0f)
        clipped.store (true, std::memory_order_relaxed);
}

LevelMeter::Reading LevelMeter::read() noexcept
{
    Reading reading;
    // exchange resets the peak and the flag, so each reading covers only what happened since the
    // previous one.
    reading.peak = peak.exchange (0.0f, std::memory_order_relaxed);
    reading.clipped = clipped.exchange (false, std::memory_order_relaxed);

    // Every slice has the same length, so the window's mean square is the mean of the slices'.
    auto sum = 0.0;
    for (const auto& slice : sliceMeanSquares)
        sum += slice.load (std::memory_order_relaxed);

    const auto meanSquare = sum / kWindowSlices;
    // Near-silence keeps the kSilenceLufs default rather than taking the log of 0.
    if (meanSquare > 1.0e-20)
        reading.shortTermLufs = (float) (-0.691 + 10.0 * std::log10 (meanSquare));

    return reading;
}
} // namespace qvn
