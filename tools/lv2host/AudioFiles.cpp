// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "AudioFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace qvn::lv2host
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// Deleter for File, so every return path out of readAudio and writeWav closes the handle that
// sf_open produced.
struct CloseFile
{
    void operator() (SNDFILE* f) const noexcept { sf_close (f); }
};

using File = std::unique_ptr<SNDFILE, CloseFile>;
} // namespace

bool readAudio (const std::string& path, Audio& out, std::string& error)
{
    // sf_open fills info with the frame count, channel count and sample rate when reading, so it
    // starts zeroed.
    SF_INFO info {};
    const File file (sf_open (path.c_str(), SFM_READ, &info));

    if (file == nullptr)
    {
        // With a null handle, sf_strerror reports the error of the sf_open that just failed.
        error = path + ": " + sf_strerror (nullptr);
        return false;
    }

    // The buffer holds frames × channels interleaved floats. sf_readf_float may return fewer
    // frames than info.frames, and each channel is sized to the frames actually read.
    std::vector<float> interleaved ((size_t) info.frames * (size_t) info.channels);
    const auto frames = (size_t) sf_readf_float (file.get(), interleaved.data(), info.frames);
    out.sampleRate = info.samplerate;
    out.channels.assign ((size_t) info.channels, std::vector<float> (frames));

    // De-interleaves: sample c of frame i sits at i·channels + c, so with 2 channels the right
    // sample of frame 3 is index 7.
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < out.channels.size(); ++c)
            out.channels[c][i] = interleaved[i * out.channels.size() + c];

    return true;
}

bool writeWav (const std::string& path, const Audio& audio, std::string& error)
{
    // Without channels there is no channel count to put in the header.
    if (audio.channels.empty())
    {
        error = "nothing to write";
        return false;
    }

    SF_INFO info {};
    info.samplerate = (int) audio.sampleRate;
    info.channels = (int) audio.channels.size();
    // The WAV header records the sample rate as an integer, so a fractional rate is truncated.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const File file (sf_open (path.c_str(), SFM_WRITE, &info));

    if (file == nullptr)
    {
        error = "cannot write " + path + ": " + sf_strerror (nullptr);
        return false;
    }

    // The frame count comes from the first channel, so every other channel must be at least that
    // long.
    const auto frames = audio.numSamples();
    std::vector<float> interleaved (frames * audio.channels.size());

    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < audio.channels.size(); ++c)
            interleaved[i * audio.channels.size() + c] = audio.channels[c][i];

    // A short write counts as failure. The File deleter still closes the partly written file.
    if (sf_writef_float (file.get(), interleaved.data(), (sf_count_t) frames) != (sf_count_t) frames)
    {
        error = "cannot write " + path + ": " + sf_strerror (file.get());
        return false;
    }

    return true;
}

bool generate (const std::string& kind, double levelDb, double sampleRate, double seconds, int numChannels,
               Audio& out)
{
    // A negative duration gives zero frames. For example, 2 s at 48000 Hz gives 96000 frames.
    const auto frames = (size_t) std::llround (std::max (0.0, seconds) * sampleRate);
    // Converts dB to linear amplitude: −6 dB gives about 0.501 and 0 dB gives 1.
    const double gain = std::pow (10.0, levelDb / 20.0);
    out.sampleRate = sampleRate;
    out.channels.assign ((size_t) std::max (1, numChannels), std::vector<float> (frames));

    if (kind == "noise")
    {
        // A fixed seed makes every noise run identical. The channels draw one after another from
        // the same generator, so they differ from each other.
        std::mt19937 random (20240611u);
        // A standard deviation equal to gain puts the RMS near levelDb. Samples beyond ±1 are
        // clipped.
        std::normal_distribution<double> normal (0.0, gain);
        for (auto& channel : out.channels)
            for (auto& s : channel)
                s = (float) std::clamp (normal (random), -1.0, 1.0);
        return true;
    }

    // Sweep and sine are computed once into this buffer and then copied to every channel.
    std::vector<float> mono (frames);
    if (kind == "sweep")
    {
        // The top frequency is the smaller of 20000 and 0.45 × rate: 48000 Hz gives 20000 and
        // 44100 Hz gives 19845.
        const double f0 = 20.0, f1 = std::min (20000.0, 0.45 * sampleRate);
        const double duration = (double) frames / sampleRate;
        // The phase 2π·f0·T/k·(e^(k·t/T) − 1) has instantaneous frequency f0·e^(k·t/T). Because k
        // = ln(f1/f0), the frequency rises from f0 at t = 0 to f1 at t = T.
        const double k = std::log (f1 / f0);
        for (size_t i = 0; i < frames; ++i)
        {
            const double t = (double) i / sampleRate;
            mono[i] = (float) (gain * std::sin (twoPi * f0 * duration / k * (std::exp (k * t / duration) - 1.0)));
        }
    }
    else if (kind.rfind ("sine:", 0) == 0)
    {
        // Parses the text after the five-character prefix. "sine:1000" gives 1000 Hz, while
        // "sine:", "sine:1k" and "sine:-5" are rejected.
        char* end = nullptr;
        const double frequency = std::strtod (kind.c_str() + 5, &end);
        if (end == kind.c_str() + 5 || *end != '\0' || frequency <= 0.0)
            return false;
        for (size_t i = 0; i < frames; ++i)
            mono[i] = (float) (gain * std::sin (twoPi * frequency * (double) i / sampleRate));
    }
    else
    {
        return false;
    }

    for (auto& channel : out.channels)
        channel = mono;
    return true;
}

double rmsDb (const std::vector<float>& samples, size_t from)
{
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = from; i < samples.size(); ++i, ++n)
        sum += (double) samples[i] * samples[i];
    // Takes the mean square from index from to the end and returns it in dB. An empty range,
    // including from past the end, or pure silence gives −infinity.
    return n == 0 || sum <= 0.0 ? -HUGE_VAL : 10.0 * std::log10 (sum / (double) n);
}

double peakDb (const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (const auto s : samples)
        peak = std::max (peak, std::abs (s));
    // Returns the largest absolute sample in dB, or −infinity for silence or an empty vector.
    return peak <= 0.0f ? -HUGE_VAL : 20.0 * std::log10 ((double) peak);
}
} // namespace qvn::lv2host
