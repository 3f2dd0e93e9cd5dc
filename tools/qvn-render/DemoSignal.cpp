// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// qvn-demo-signal: writes a stereo 48 kHz, 24-bit pink-noise file to try qvn-render on, so a fresh
// checkout needs no downloaded audio. The noise is seeded and therefore the same on every build.
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kChannels = 2;
constexpr int kBits = 24;
constexpr double kFadeSeconds = 0.05;
constexpr float kTargetRms = 0.0316f;   // -30 dBFS: quiet material, room for the bass boost at low phon

// Pink noise by summing random rows that are refreshed at octave-spaced rates: row r changes every
// 2^r samples, which gives about -3 dB per octave from a few Hz to half the sample rate.
class PinkNoise
{
public:
    explicit PinkNoise (juce::int64 seed) : random (seed)
    {
        for (auto& row : rows)
        {
            row = random.nextFloat() * 2.0f - 1.0f;
            sum += row;
        }
    }

    float next()
    {
        ++counter;
        // The lowest set bit of the counter picks the row due for refresh.
        int row = 0;

        for (auto c = counter; (c & 1u) == 0u && row < kRows - 1; c >>= 1)
            ++row;

        const auto fresh = random.nextFloat() * 2.0f - 1.0f;
        sum += fresh - rows[(size_t) row];
        rows[(size_t) row] = fresh;
        return (sum + random.nextFloat() * 2.0f - 1.0f) / (float) (kRows + 1);
    }

private:
    static constexpr int kRows = 16;
    juce::Random random;
    std::array<float, kRows> rows {};
    float sum = 0.0f;
    juce::uint32 counter = 0;
};
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3 || juce::String (argv[1]).startsWith ("-"))
    {
        std::fprintf (stderr, "Usage: qvn-demo-signal OUTPUT.wav [SECONDS]\n"
                              "Writes stereo 48 kHz 24-bit pink noise (default 10 s) at -30 dBFS RMS.\n");
        return 2;
    }

    const auto seconds = argc == 3 ? std::atof (argv[2]) : 10.0;

    if (! (seconds > 0.0 && seconds <= 3600.0))
    {
        std::fprintf (stderr, "qvn-demo-signal: SECONDS must be between 0 and 3600\n");
        return 2;
    }

    const auto numSamples = (int) std::lround (seconds * kSampleRate);
    juce::AudioBuffer<float> buffer (kChannels, numSamples);

    for (int c = 0; c < kChannels; ++c)
    {
        PinkNoise noise (0x51564e31 + c);   // a different seed per channel: a wide stereo image
        auto* data = buffer.getWritePointer (c);

        for (int i = 0; i < numSamples; ++i)
            data[i] = noise.next();
    }

    // Scale to the target level, then fade in and out so that playback starts and stops cleanly.
    const auto rms = std::max (buffer.getRMSLevel (0, 0, numSamples), buffer.getRMSLevel (1, 0, numSamples));

    if (rms > 0.0f)
        buffer.applyGain (kTargetRms / rms);

    const auto fade = std::min (numSamples / 2, (int) (kFadeSeconds * kSampleRate));
    buffer.applyGainRamp (0, fade, 0.0f, 1.0f);
    buffer.applyGainRamp (numSamples - fade, fade, 1.0f, 0.0f);

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    bool written = false;

    if (auto stream = temp.getFile().createOutputStream(); stream != nullptr && stream->openedOk())
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), kSampleRate, (unsigned int) kChannels, kBits, {}, 0));

        if (writer != nullptr)
        {
            stream.release();
            written = writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
        }
    }

    if (! written || ! temp.overwriteTargetFileWithTemporary())
    {
        std::fprintf (stderr, "qvn-demo-signal: cannot write '%s'\n", file.getFullPathName().toRawUTF8());
        return 1;
    }

    std::printf ("qvn-demo-signal: wrote %s (%.1f s pink noise, stereo, 48 kHz, 24-bit)\n",
                 file.getFullPathName().toRawUTF8(), seconds);
    return 0;
}
