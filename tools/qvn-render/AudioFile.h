// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Audio files through libsndfile, which checks headers and reads WAV, AIFF, FLAC, Ogg Vorbis, Opus,
// MP3 and more. Samples travel as interleaved floats at full scale ±1.
#pragma once

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <memory>
#include <vector>

namespace qvn::render
{
struct SndfileCloser
{
    void operator() (SNDFILE* file) const noexcept { sf_close (file); }
};

using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Word length of an integer PCM format, 0 for any other.
inline int integerBits (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: return 32;
        default: return 0;
    }
}

// libsndfile's own names, e.g. "WAV (Microsoft), Signed 24 bit PCM".
juce::String describeFormat (int format);

// An input file whose header has been checked: it holds audio, 1 to 16 channels at a usable rate.
// `what` names it in messages, e.g. "INPUT 'song.flac'".
class AudioInput
{
public:
    AudioInput (const juce::File& file, const juce::String& what);

    int channels() const noexcept { return info.channels; }
    int sampleRate() const noexcept { return info.samplerate; }
    int format() const noexcept { return info.format; }
    SNDFILE* handle() const noexcept { return sndfile.get(); }

    // Frames the header declares, or -1 if it does not say.
    juce::int64 declaredFrames() const noexcept;

    // Reads `frames` frames, or fewer at the end of the audio; returns how many. Fails if decoding fails.
    int read (float* interleaved, int frames);

    juce::int64 framesRead() const noexcept { return totalRead; }

    // What the user should know about the file: a header that declares more audio than the file
    // holds, or audio that ended before the declared length (known once reading has ended).
    juce::StringArray warnings() const;

private:
    juce::String what;
    SF_INFO info {};
    SndfilePtr sndfile;
    juce::String headerWarning;
    juce::int64 totalRead = 0;
};

// How an output is encoded: libsndfile's container and sample format, and why it differs from the
// input's, when it does.
struct Encoding
{
    int format = 0;
    juce::String note;
};

// The encoding for `input`'s audio in a file named like `output`: the container its extension
// names, with the input's own sample format if the container can store it, else the nearest one.
// Fails if no format of that container can take the input's channels and rate.
Encoding chooseEncoding (const AudioInput& input, const juce::File& output, const juce::String& what);

// Writes frames to an open file descriptor (not closed here). Integer formats are rounded at their
// word length, so an unchanged sample is written back unchanged; integer and lossy formats clip at
// full scale, float formats keep whatever they are given.
class AudioOutput
{
public:
    AudioOutput (int fd, const Encoding& encoding, const AudioInput& input, const juce::String& what);

    void write (const float* interleaved, int frames);

    // Completes the file and checks that it reads back with every frame written.
    void finish();

    juce::int64 clippedSamples() const noexcept { return clipped; }

private:
    int fd;
    int format;
    int channels;
    juce::String what;
    SndfilePtr sndfile;
    std::vector<int> integers;
    std::vector<float> limited;
    juce::int64 written = 0;
    juce::int64 clipped = 0;
};
} // namespace qvn::render
