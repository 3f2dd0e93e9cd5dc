// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Render.h"

#include "Failure.h"
#include "PluginProcessor.h"
#include "SafeFiles.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace qvn::render
{
namespace
{
constexpr double kWarmUpSeconds = 0.1;

void processSilence (QVNProcessor& processor, juce::AudioBuffer<float>& buffer, juce::int64 numSamples)
{
    juce::MidiBuffer midi;

    for (juce::int64 done = 0; done < numSamples; done += buffer.getNumSamples())
    {
        buffer.clear();
        processor.processBlock (buffer, midi);
    }
}

// Prepares `processor` for `channels` at `sampleRate` and lets everything that runs its course on
// the first blocks do so on silence.
void prepare (QVNProcessor& processor, juce::AudioBuffer<float>& buffer, int channels, double sampleRate, int blockSize)
{
    const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);

    if (! processor.setBusesLayout (layout))
        fail ("the processor does not accept " + juce::String (channels) + " channels");

    processor.setNonRealtime (true);
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    // The processor starts in minimum phase and crossfades into linear phase on its first blocks;
    // that happens on silence, and a second preparation then clears all memory while keeping the
    // mode, so the first sample of the file meets a settled processor with its frames aligned to
    // the file's start (the same output for every block size).
    const auto warmUpSamples = (juce::int64) std::ceil (kWarmUpSeconds * sampleRate);
    processSilence (processor, buffer, warmUpSamples);
    processor.prepareToPlay (sampleRate, blockSize);

    // Preparation restarts the bypass crossfade; it too runs its course on silence. Once bypassed,
    // the output is the (latency-matched) dry signal alone, so the frame alignment does not matter.
    if (auto* bypass = processor.getBypassParameter(); bypass != nullptr && bypass->getValue() > 0.5f)
        processSilence (processor, buffer, warmUpSamples);
}
} // namespace

RenderResult renderFile (const Job& job, const juce::MemoryBlock& state, int blockSize, const std::atomic<bool>& stop,
                         const std::function<void (juce::int64)>& advanced)
{
    AudioInput input (job.input, job.inputName);
    const auto channels = input.channels();
    const auto sampleRate = (double) input.sampleRate();

    QVNProcessor processor;
    processor.setStateInformation (state.getData(), (int) state.getSize());
    juce::AudioBuffer<float> buffer (channels, blockSize);
    prepare (processor, buffer, channels, sampleRate, blockSize);
    const auto latency = (juce::int64) processor.getLatencySamples();

    auto replacement = std::make_unique<Replacement> (job.output, job.outputName);
    AudioOutput output (replacement->descriptor(), job.encoding, input, job.outputName);

    std::vector<float> interleaved ((std::size_t) (blockSize * channels));
    juce::MidiBuffer midi;
    RenderResult result;
    result.channels = channels;
    juce::int64 written = 0;
    juce::int64 toDrop = latency;
    bool inputEnded = false;
    const auto started = std::chrono::steady_clock::now();

    // The latency is compensated by feeding zeros past the end and dropping as many samples at the
    // start, so the output has the input's length and timing. Only what the file holds is rendered.
    while (! inputEnded || written < input.framesRead())
    {
        if (stop.load (std::memory_order_relaxed))
            throw Cancelled {};

        const auto fromFile = inputEnded ? 0 : input.read (interleaved.data(), blockSize);
        inputEnded = inputEnded || fromFile < blockSize;
        buffer.clear();

        for (int c = 0; c < channels; ++c)
        {
            auto* samples = buffer.getWritePointer (c);

            for (int i = 0; i < fromFile; ++i)
                samples[i] = interleaved[(std::size_t) (i * channels + c)];

            result.peakIn = std::max (result.peakIn, buffer.getMagnitude (c, 0, fromFile));
        }

        processor.processBlock (buffer, midi);
        advanced (fromFile);

        const auto skip = (int) std::min<juce::int64> (toDrop, blockSize);
        toDrop -= skip;
        const auto count = (int) std::min<juce::int64> (blockSize - skip, input.framesRead() - written);

        if (count <= 0)
            continue;

        for (int c = 0; c < channels; ++c)
        {
            const auto* samples = buffer.getReadPointer (c, skip);

            for (int i = 0; i < count; ++i)
                interleaved[(std::size_t) (i * channels + c)] = samples[i];

            result.peakOut = std::max (result.peakOut, buffer.getMagnitude (c, skip, count));
        }

        output.write (interleaved.data(), count);
        written += count;
    }

    if (input.framesRead() == 0)
        fail (job.inputName + " contains no audio that could be decoded");

    output.finish();

    result.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    result.seconds = (double) written / sampleRate;
    result.clipped = output.clippedSamples();
    result.warnings = input.warnings();
    result.output = std::move (replacement);
    return result;
}
} // namespace qvn::render
