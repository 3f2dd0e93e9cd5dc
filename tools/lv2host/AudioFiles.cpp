// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "AudioFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

namespace qvn::lv2host
{
namespace
{
uint32_t le32 (const unsigned char* p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24; }
uint16_t le16 (const unsigned char* p) { return (uint16_t) (p[0] | p[1] << 8); }

void put32 (std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += (char) ((v >> (8 * i)) & 0xff);
}

void put16 (std::string& s, uint16_t v)
{
    s += (char) (v & 0xff);
    s += (char) (v >> 8);
}

constexpr double twoPi = 6.283185307179586476925286766559;
} // namespace

bool readWav (const std::string& path, Audio& out, std::string& error)
{
    std::ifstream file (path, std::ios::binary);
    if (! file)
    {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
    {
        error = path + " is not a RIFF/WAVE file";
        return false;
    }

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t pos = 12; pos + 8 <= bytes.size();)
    {
        const auto size = (size_t) le32 (&bytes[pos + 4]);
        const unsigned char* body = &bytes[pos + 8];
        const size_t available = std::min (size, bytes.size() - pos - 8);
        if (std::memcmp (&bytes[pos], "fmt ", 4) == 0 && available >= 16)
        {
            format = le16 (body);
            channels = le16 (body + 2);
            rate = le32 (body + 4);
            bits = le16 (body + 14);
            if (format == 0xfffe && available >= 26)   // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes
                format = le16 (body + 24);
        }
        else if (std::memcmp (&bytes[pos], "data", 4) == 0)
        {
            data = body;
            dataSize = available;
        }
        pos += 8 + size + (size & 1);
    }

    const bool isFloat = format == 3 && (bits == 32 || bits == 64);
    const bool isInt = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    if (data == nullptr || channels == 0 || rate == 0 || ! (isFloat || isInt))
    {
        error = path + ": unsupported WAV (need 16/24/32-bit PCM or 32/64-bit float)";
        return false;
    }

    const size_t frameBytes = (size_t) channels * bits / 8;
    const size_t frames = dataSize / frameBytes;
    out.sampleRate = rate;
    out.channels.assign (channels, std::vector<float> (frames));
    for (size_t i = 0; i < frames; ++i)
    {
        for (size_t c = 0; c < channels; ++c)
        {
            const unsigned char* p = data + i * frameBytes + c * bits / 8;
            float v = 0.0f;
            if (isFloat && bits == 32)
            {
                const uint32_t raw = le32 (p);
                std::memcpy (&v, &raw, sizeof v);
            }
            else if (isFloat)
            {
                const uint64_t raw = (uint64_t) le32 (p) | (uint64_t) le32 (p + 4) << 32;
                double d;
                std::memcpy (&d, &raw, sizeof d);
                v = (float) d;
            }
            else if (bits == 16)
                v = (float) (int16_t) le16 (p) / 32768.0f;
            else if (bits == 24)
                v = (float) ((int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24) >> 8) / 8388608.0f;
            else
                v = (float) ((double) (int32_t) le32 (p) / 2147483648.0);
            out.channels[c][i] = v;
        }
    }
    return true;
}

bool writeWav (const std::string& path, const Audio& audio, std::string& error)
{
    const auto channels = (uint16_t) audio.channels.size();
    const size_t frames = audio.numSamples();
    const uint64_t dataBytes = (uint64_t) frames * channels * 4;
    if (channels == 0 || dataBytes > 0xffffffffull - 64)
    {
        error = "nothing to write, or too long for a WAV file";
        return false;
    }

    std::string header;
    header += "RIFF";
    put32 (header, (uint32_t) (4 + 26 + 12 + 8 + dataBytes));
    header += "WAVEfmt ";
    put32 (header, 18);
    put16 (header, 3);   // IEEE float
    put16 (header, channels);
    put32 (header, (uint32_t) audio.sampleRate);
    put32 (header, (uint32_t) audio.sampleRate * channels * 4);
    put16 (header, (uint16_t) (channels * 4));
    put16 (header, 32);
    put16 (header, 0);
    header += "fact";
    put32 (header, 4);
    put32 (header, (uint32_t) frames);
    header += "data";
    put32 (header, (uint32_t) dataBytes);

    std::string body;
    body.reserve ((size_t) dataBytes);
    for (size_t i = 0; i < frames; ++i)
        for (const auto& channel : audio.channels)
        {
            uint32_t raw;
            std::memcpy (&raw, &channel[i], sizeof raw);
            put32 (body, raw);
        }

    std::ofstream file (path, std::ios::binary);
    file.write (header.data(), (std::streamsize) header.size());
    file.write (body.data(), (std::streamsize) body.size());
    if (! file)
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool generate (const std::string& kind, double levelDb, double sampleRate, double seconds, int numChannels,
               Audio& out)
{
    const auto frames = (size_t) std::llround (std::max (0.0, seconds) * sampleRate);
    const double gain = std::pow (10.0, levelDb / 20.0);
    out.sampleRate = sampleRate;
    out.channels.assign ((size_t) std::max (1, numChannels), std::vector<float> (frames));

    if (kind == "noise")
    {
        std::mt19937 random (20240611u);
        std::normal_distribution<double> normal (0.0, gain);
        for (auto& channel : out.channels)
            for (auto& s : channel)
                s = (float) std::clamp (normal (random), -1.0, 1.0);
        return true;
    }

    std::vector<float> mono (frames);
    if (kind == "sweep")
    {
        const double f0 = 20.0, f1 = std::min (20000.0, 0.45 * sampleRate);
        const double duration = (double) frames / sampleRate;
        const double k = std::log (f1 / f0);
        for (size_t i = 0; i < frames; ++i)
        {
            const double t = (double) i / sampleRate;
            mono[i] = (float) (gain * std::sin (twoPi * f0 * duration / k * (std::exp (k * t / duration) - 1.0)));
        }
    }
    else if (kind.rfind ("sine:", 0) == 0)
    {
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
    return n == 0 || sum <= 0.0 ? -HUGE_VAL : 10.0 * std::log10 (sum / (double) n);
}

double peakDb (const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (const auto s : samples)
        peak = std::max (peak, std::abs (s));
    return peak <= 0.0f ? -HUGE_VAL : 20.0 * std::log10 ((double) peak);
}
} // namespace qvn::lv2host
