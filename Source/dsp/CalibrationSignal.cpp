// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "CalibrationSignal.h"

#include "Fftw.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>

namespace qvn
{
namespace
{
// A loop of pink noise between two frequencies at the calibration level: the same power in every
// bin's share of an octave (the power of a bin falls as 1/f), random phases from a fixed seed.
std::vector<float> pinkLoop (double sampleRate, double lowHz, double highHz)
{
    // A power of two of at least a second: bins closer than 1 Hz, and a quick transform.
    const auto length = (int) juce::nextPowerOfTwo ((int) std::ceil (sampleRate));
    // The count of a real transform's bins. At 48 kHz the length is 65536, which gives 32769 bins.
    const auto bins = length / 2 + 1;
    // The buffer is zero-filled by allocate, so every bin outside the band, including DC and
    // Nyquist (the loop skips k = 0 and bins − 1), stays 0.
    auto spectrum = fftw::allocate<double> ((size_t) bins * 2);
    auto samples = fftw::allocate<double> ((size_t) length);
    const auto plan = fftw::realInverse (length, spectrum.get(), samples.get());

    // The fixed seed makes every loop at a rate identical from run to run.
    std::mt19937 random (20);
    std::uniform_real_distribution<double> angle (0.0, juce::MathConstants<double>::twoPi);
    // The top is capped below Nyquist: at 44.1 kHz it is min(20000, 19845) = 19845 Hz.
    const auto top = std::min (highHz, 0.45 * sampleRate);

    for (int k = 1; k < bins - 1; ++k)
    {
        const auto f = k * sampleRate / length;
        // A phase is drawn for every bin, even outside the band. Bin k therefore gets the same
        // phase in both loops at a rate.
        const auto phi = angle (random);

        if (f >= lowHz && f <= top)
        {
            // An amplitude of 1/√f gives a power that falls as 1/f.
            spectrum[(size_t) (2 * k)] = std::cos (phi) / std::sqrt (f);
            spectrum[(size_t) (2 * k + 1)] = std::sin (phi) / std::sqrt (f);
        }
    }

    fftw_execute (plan.get());

    auto sumOfSquares = 0.0;
    for (int i = 0; i < length; ++i)
        sumOfSquares += samples[(size_t) i] * samples[(size_t) i];

    // The scale divides the target RMS (10^(−20/20) = 0.1) by the loop's measured RMS, so FFTW's
    // unnormalised inverse needs no correction of its own.
    const auto scale = std::pow (10.0, CalibrationSignal::kRmsDb / 20.0) / std::sqrt (sumOfSquares / length);
    std::vector<float> loop ((size_t) length);

    for (int i = 0; i < length; ++i)
        loop[(size_t) i] = (float) (samples[(size_t) i] * scale);

    return loop;
}
} // namespace

std::shared_ptr<const CalibrationSignal::Loops> CalibrationSignal::loopsFor (double sampleRate)
{
    // The cache is keyed by the exact rate and holds weak pointers, so a rate's loops are freed
    // once no instance holds them. A rate's slot stays in the map after that.
    static std::mutex mutex;
    static std::map<double, std::weak_ptr<const Loops>> made;
    const std::lock_guard<std::mutex> lock (mutex);
    auto& slot = made[sampleRate];

    if (auto shared = slot.lock())
        return shared;

    // The loops are made under the lock, so concurrent prepares at the same rate wait and then
    // share one pair.
    auto loops = std::make_shared<const Loops> (Loops { pinkLoop (sampleRate, kLowestHz, kHighestHz),
                                                        pinkLoop (sampleRate, kBandLowHz, kBandHighHz) });
    slot = loops;
    return loops;
}

void CalibrationSignal::prepare (double sampleRate)
{
    loops = loopsFor (sampleRate);
    position = 0;
    phase = 0.0;
    // The phase advance per sample: at 48 kHz it is 2π/48, one cycle every 48 samples.
    phaseStep = juce::MathConstants<double>::twoPi * kSineHz / sampleRate;
    // The same RMS as the noises.
    sineAmplitude = (float) (std::sqrt (2.0) * std::pow (10.0, kRmsDb / 20.0));
    playing = off;
    // The fade length is at least 1 sample: 2400 samples at 48 kHz.
    fadeLength = std::max (1, (int) std::lround (kFadeSeconds * sampleRate));
    fadePosition = 0;
}

float CalibrationSignal::next() noexcept
{
    switch (playing)
    {
        case pinkNoise:
        case bandPinkNoise:
        {
            const auto& loop = playing == pinkNoise ? loops->pink : loops->bandPink;
            const auto value = loop[position];
            // Wraps to the loop's start, so the noise repeats seamlessly.
            position = position + 1 < loop.size() ? position + 1 : 0;
            return value;
        }
        case sine:
        {
            const auto value = sineAmplitude * (float) std::sin (phase);
            phase += phaseStep;
            // Keeps the phase within one cycle so the double does not lose precision over long
            // runs.
            if (phase >= juce::MathConstants<double>::twoPi)
                phase -= juce::MathConstants<double>::twoPi;
            return value;
        }
        default:
            return 0.0f;
    }
}

void CalibrationSignal::process (int requested, float* const* channels, int numChannels, int numSamples) noexcept
{
    // Any value outside 1..numKinds−1 is treated as off.
    const auto wanted = requested > off && requested < numKinds ? requested : off;

    if (wanted == off && playing == off)
        return;

    for (int i = 0; i < numSamples; ++i)
    {
        // Towards the signal asked for: out of the one playing first, then into the new one.
        if (playing != wanted)
        {
            // A change first fades the playing signal down to 0. Only then is the new kind taken,
            // with its loop position and sine phase restarted. When the new kind is off, the
            // output is the program from there on.
            if (fadePosition > 0)
                --fadePosition;
            else
            {
                playing = wanted;
                position = 0;
                phase = 0.0;
            }
        }
        else if (fadePosition < fadeLength && playing != off)
        {
            ++fadePosition;
        }

        if (playing == off)
            continue;

        const auto signal = next();

        // At full fade the signal replaces the program outright.
        if (fadePosition == fadeLength)
        {
            for (int c = 0; c < numChannels; ++c)
                channels[c][i] = signal;
        }
        else
        {
            // A raised cosine from 0 to 1 over the fade: halfway, mix is 0.5. The blend ch +
            // mix·(signal − ch) works in place.
            const auto mix = 0.5f - 0.5f * std::cos (juce::MathConstants<float>::pi * (float) fadePosition / (float) fadeLength);

            for (int c = 0; c < numChannels; ++c)
                channels[c][i] += mix * (signal - channels[c][i]);
        }
    }
}
} // namespace qvn
