// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A recording for the benchmarks to play, brought to a level (the build's pink-noise demo file at
// -20 dBFS RMS plays music's part: levels that move all the time).

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <optional>

namespace qvn::bench
{
inline std::optional<juce::AudioBuffer<float>> loadAtRms (const juce::File& file, double dbfs)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels == 0)
        return std::nullopt;

    juce::AudioBuffer<float> audio (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    if (! reader->read (&audio, 0, audio.getNumSamples(), 0, true, true))
        return std::nullopt;

    double sum = 0.0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            sum += static_cast<double> (audio.getSample (c, i)) * audio.getSample (c, i);
    const auto rms = std::sqrt (sum / (static_cast<double> (audio.getNumChannels()) * audio.getNumSamples()));
    if (! (rms > 0.0))
        return std::nullopt;
    audio.applyGain (static_cast<float> (std::pow (10.0, dbfs / 20.0) / rms));
    return audio;
}
} // namespace qvn::bench
