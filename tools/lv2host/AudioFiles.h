// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Audio files (libsndfile) and the host's test signals. Audio is held planar: one vector per channel.

#include <string>
#include <vector>

namespace qvn::lv2host
{
struct Audio
{
    double sampleRate = 48000.0;
    std::vector<std::vector<float>> channels;

    size_t numSamples() const noexcept { return channels.empty() ? 0 : channels.front().size(); }
};

// Reads whatever libsndfile reads (WAV of any sample format among them), as floats in ±1.
bool readAudio (const std::string& path, Audio& out, std::string& error);
// Writes 32-bit float WAV.
bool writeWav (const std::string& path, const Audio& audio, std::string& error);

// kind: "noise" (white, independent per channel, fixed seed), "sweep" (logarithmic, 20 Hz to
// 20 kHz, same on every channel) or "sine:<Hz>". levelDb is the peak level (sine, sweep) or the RMS
// level (noise) in dBFS. False if kind is not understood.
bool generate (const std::string& kind, double levelDb, double sampleRate, double seconds, int numChannels,
               Audio& out);

double rmsDb (const std::vector<float>& samples, size_t from = 0);
double peakDb (const std::vector<float>& samples);
} // namespace qvn::lv2host
