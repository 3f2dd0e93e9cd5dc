// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "AudioFile.h"

#include "Failure.h"
#include "dsp/MaxChannels.h"
#include "SafeFiles.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <unistd.h>

namespace qvn::render
{
namespace
{
// The sample rates the AudioInput constructor accepts. A header outside 1000 to 768000 Hz is
// refused before any audio is read.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

// Lossy outputs are a second generation of lossy audio: encoded near the encoders' best quality.
constexpr double kLossyCompressionLevel = 0.1;

// One row for each output extension that chooseEncoding recognises. It gives the libsndfile major
// format the extension maps to. For Opus and MP3 it also gives the only subtype tried.
struct Container
{
    const char* extension;
    int major;
    int requiredSubtype;   // 0: any the container takes
};

// Rows are matched exactly against the lowercased extension with its dot removed. "aif"/"aiff" and
// "ogg"/"oga" give the same container. The error message lists the extensions in this order.
constexpr Container kContainers[] = {
    { "wav", SF_FORMAT_WAV, 0 },    { "aif", SF_FORMAT_AIFF, 0 },  { "aiff", SF_FORMAT_AIFF, 0 },
    { "flac", SF_FORMAT_FLAC, 0 },  { "ogg", SF_FORMAT_OGG, 0 },   { "oga", SF_FORMAT_OGG, 0 },
    { "opus", SF_FORMAT_OGG, SF_FORMAT_OPUS },                     { "mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III },
    { "caf", SF_FORMAT_CAF, 0 },    { "w64", SF_FORMAT_W64, 0 },   { "rf64", SF_FORMAT_RF64, 0 },
};

// Removes the container bits and keeps the sample format. For example, SF_FORMAT_WAV |
// SF_FORMAT_PCM_24 gives SF_FORMAT_PCM_24.
int subtypeOf (int format) { return format & SF_FORMAT_SUBMASK; }

// Only the two float subtypes pass here, and AudioOutput::write writes them unclipped.
bool isFloat (int format)
{
    return subtypeOf (format) == SF_FORMAT_FLOAT || subtypeOf (format) == SF_FORMAT_DOUBLE;
}

// libsndfile's name of a container (major format) or a sample format (subtype).
juce::String formatName (int format)
{
    // SFC_GET_FORMAT_INFO needs no open file, hence the null handle. It looks up a single major or
    // subtype value, which is why the callers mask the format first.
    SF_FORMAT_INFO info {};
    info.format = format;

    // A value libsndfile does not recognise still gets a name: its hex form.
    if (sf_command (nullptr, SFC_GET_FORMAT_INFO, &info, sizeof (info)) != 0 || info.name == nullptr)
        return "format 0x" + juce::String::toHexString (format);

    return juce::String::fromUTF8 (info.name);
}

// Each helper masks the format down to one half before naming it.
juce::String containerName (int format) { return formatName (format & SF_FORMAT_TYPEMASK); }
juce::String subtypeName (int format) { return formatName (subtypeOf (format)); }

// libsndfile keeps reading a file whose header declares more audio than there is, and says so in
// its log (WAV: "data : 4294967295 (should be 1000)"; AIFF: a COMM frame count larger than the
// SSND chunk holds). Returns the discrepancy in words, or nothing.
juce::String overstatedLength (const std::string& log)
{
    // Both patterns are compiled once, on the first call. chunk captures the declared and the
    // actual byte count of the WAV or AIFF data chunk.
    static const std::regex chunk (R"((data|SSND) : (\d+) \(should be (\d+)\))");
    // The AIFF message spans two lines, and \s* lets the line break between them match.
    static const std::regex frames (R"(Frame count read from 'COMM' chunk \((\d+)\) not equal to frame count\s*)"
                                    R"(\*\*\* calculated from length of 'SSND' chunk \((\d+)\))");
    std::smatch match;

    // The frame-count message is checked first, so an AIFF log holding both messages reports
    // frames. Only a declared count larger than the actual one is reported. For example, 48000
    // against 44100 gives "its header declares 48000 frames, the file holds 44100".
    if (std::regex_search (log, match, frames) && std::stoull (match[1]) > std::stoull (match[2]))
        return "its header declares " + juce::String (match[1].str()) + " frames, the file holds "
               + juce::String (match[2].str());

    if (std::regex_search (log, match, chunk) && std::stoull (match[2]) > std::stoull (match[3]))
        return "its header declares " + juce::String (match[2].str()) + " bytes of audio, the file holds "
               + juce::String (match[3].str());

    // An empty result means no overstatement was found, and the constructor stores it as is.
    return {};
}

//==============================================================================
// A file that swallows everything: trying an encoding on it shows whether libsndfile can write it
// (sample rates Opus cannot take, channel counts MP3 cannot, …) before any real file is touched.
struct NullFile
{
    // length is the furthest byte written and position the current offset. A fresh NullFile is
    // used for each probe, so both start at 0.
    sf_count_t length = 0;
    sf_count_t position = 0;

    // Recovers the NullFile from the user pointer that libsndfile passes to every callback.
    static NullFile& of (void* user) { return *static_cast<NullFile*> (user); }

    static SF_VIRTUAL_IO io()
    {
        SF_VIRTUAL_IO v {};
        v.get_filelen = [] (void* user) { return of (user).length; };
        v.seek = [] (sf_count_t offset, int whence, void* user)
        {
            auto& f = of (user);
            // whence picks the base: the start, the current position, or the length for SEEK_END.
            // For example, length 44 and seek (-4, SEEK_END) gives 40.
            const auto origin = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.position : f.length;
            // A seek before the start stops at 0 instead of going negative.
            f.position = std::max<sf_count_t> (0, origin + offset);
            return f.position;
        };
        // Reads deliver nothing, since the probe only ever writes.
        v.read = [] (void*, sf_count_t, void*) -> sf_count_t { return 0; };
        // The bytes are dropped, but the position and length move as they would on a real file. A
        // header that is rewritten after a seek therefore sees consistent sizes.
        v.write = [] (const void*, sf_count_t count, void* user)
        {
            auto& f = of (user);
            f.position += count;
            f.length = std::max (f.length, f.position);
            return count;
        };
        v.tell = [] (void* user) { return of (user).position; };
        return v;
    }
};

// Empty if libsndfile can write this, else its reason.
juce::String cannotWrite (int format, int channels, int sampleRate)
{
    SF_INFO info {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;

    // sf_format_check rejects impossible combinations without opening anything. The virtual open
    // below then catches what only an encoder refuses.
    if (sf_format_check (&info) == 0)
        return "not a combination libsndfile writes";

    // sink and io are declared before probe, so they outlive it. Closing probe, which may write a
    // header into sink, therefore happens while both still exist.
    NullFile sink;
    auto io = NullFile::io();
    SndfilePtr probe (sf_open_virtual (&io, SFM_WRITE, &info, &sink));
    // With a null handle, sf_strerror reports the failure of the last open, which is this one.
    return probe != nullptr ? juce::String() : juce::String::fromUTF8 (sf_strerror (nullptr));
}
} // namespace

//==============================================================================
juce::String describeFormat (int format)
{
    // Each half is named separately because formatName looks up one value at a time.
    return containerName (format) + ", " + subtypeName (format);
}

AudioInput::AudioInput (const juce::File& file, const juce::String& description) : what (description)
{
    const auto fd = openRegularFile (file, what);
    sndfile.reset (sf_open_fd (fd, SFM_READ, &info, SF_TRUE));   // closes fd, even when it fails

    // fail ends construction, so each later check can rely on the earlier ones having passed. The
    // order is: opened, then channel count, then rate, then non-empty.
    if (sndfile == nullptr)
        fail (what + " is not an audio file that can be read: it is damaged, cut short or in a format libsndfile "
              "does not know (libsndfile: " + juce::String::fromUTF8 (sf_strerror (nullptr)) + ")");

    // Zero or negative counts from a broken header are refused as well as too many.
    if (info.channels < 1 || info.channels > kMaxChannels)
        fail (what + " has " + juce::String (info.channels) + " channels; 1 to " + juce::String (kMaxChannels)
              + " are supported");

    if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate)
        fail (what + " declares a sample rate of " + juce::String (info.samplerate) + " Hz; "
              + juce::String (kMinSampleRate) + " to " + juce::String (kMaxSampleRate) + " Hz are supported");

    // Only exactly 0 is refused. SF_COUNT_MAX, meaning the length is unknown, passes; see
    // declaredFrames.
    if (info.frames == 0)
        fail (what + " contains no audio");

    // The buffer starts zeroed, so an empty log reads as an empty string.
    char log[8192] {};
    sf_command (sndfile.get(), SFC_GET_LOG_INFO, log, sizeof (log));
    // Parsed once here. warnings() reports it once reading is done, instead of the short-read
    // check.
    headerWarning = overstatedLength (log);
}

juce::int64 AudioInput::declaredFrames() const noexcept
{
    // libsndfile says "as long as it takes" with the largest count it has.
    return info.frames == SF_COUNT_MAX ? -1 : (juce::int64) info.frames;
}

int AudioInput::read (float* interleaved, int frames)
{
    // count is the number of frames placed so far, and each pass asks only for the rest.
    int count = 0;

    // A decoder may hand out fewer frames than asked for before the end; only nothing means the end.
    while (count < frames)
    {
        const auto wanted = frames - count;
        // Each call fills the buffer after what is already there, at count * channels floats. For
        // example, 300 frames of stereo puts the next frame at float 600. A negative return is
        // taken as 0.
        const auto got = std::max (0, (int) sf_readf_float (sndfile.get(), interleaved + (std::size_t) (count * info.channels), wanted));
        count += got;

        // A short read with an error set means the file is damaged. A short read with no error is
        // a partial delivery or the end.
        if (got < wanted && sf_error (sndfile.get()) != SF_ERR_NO_ERROR)
            fail (what + " is damaged: decoding failed after " + juce::String ((double) (totalRead + count) / info.samplerate, 2)
                  + " s (libsndfile: " + juce::String::fromUTF8 (sf_strerror (sndfile.get())) + ")");

        // Zero frames and no error mean the end of the audio, so the frames gathered so far are
        // returned.
        if (got == 0)
            break;
    }

    // totalRead accumulates over every call. warnings() compares it with the declared length.
    totalRead += count;
    return count;
}

juce::StringArray AudioInput::warnings() const
{
    juce::StringArray list;

    // A header overstatement found at open takes precedence, so a short ending it already explains
    // gives one warning, not two.
    if (headerWarning.isNotEmpty())
        list.add (headerWarning + "; only the audio present is rendered");
    else if (declaredFrames() > totalRead)
        list.add ("the audio ends after " + juce::String (totalRead) + " of the " + juce::String (declaredFrames())
                  + " frames its header declares; only the audio present is rendered");

    return list;
}

//==============================================================================
Encoding chooseEncoding (const AudioInput& input, const juce::File& output, const juce::String& what)
{
    // For example, "Out.FLAC" gives "flac". A name with no extension gives an empty string, which
    // matches no row.
    const auto extension = output.getFileExtension().trimCharactersAtStart (".").toLowerCase();
    const auto* container = std::find_if (std::begin (kContainers), std::end (kContainers),
                                          [&] (const Container& c) { return extension == c.extension; });

    if (container == std::end (kContainers))
    {
        juce::StringArray names;

        for (const auto& c : kContainers)
            names.add ("." + juce::String (c.extension));

        fail (what + " must end in one of " + names.joinIntoString (", ") + " (its extension picks the format)");
    }

    // The input's own sample format first, then formats that hold it exactly, then the closest others.
    // A codec (MP3, ADPCM, …) is kept only in its own kind of file: MP3 data inside a WAV file
    // plays almost nowhere.
    const auto own = subtypeOf (input.format());
    // keepsOwn holds for integer PCM and float inputs in any container. A codec subtype is kept
    // only when the input's container is the output's.
    const auto bits = integerBits (own);
    const auto keepsOwn = bits > 0 || isFloat (own) || (input.format() & SF_FORMAT_TYPEMASK) == container->major;
    std::vector<int> candidates;

    // The Opus and MP3 rows try their required subtype alone; no fallback is considered.
    if (container->requiredSubtype != 0)
        candidates = { container->requiredSubtype };
    else
    {
        if (keepsOwn)
            candidates.push_back (own);

        // 8-bit input tries both signednesses, since a container may store only one of them.
        if (bits == 8)
            candidates.insert (candidates.end(), { SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8 });
        // Wider integer words follow, smallest first, so no bits are lost. 16-bit input tries 16,
        // 24 and then 32.
        if (bits > 0 && bits <= 16)
            candidates.push_back (SF_FORMAT_PCM_16);
        if (bits > 0 && bits <= 24)
            candidates.push_back (SF_FORMAT_PCM_24);
        if (bits > 0)
            candidates.push_back (SF_FORMAT_PCM_32);

        // This tail is added for every input, including float and codec inputs that get no integer
        // steps. Repeated entries are simply probed again.
        candidates.insert (candidates.end(), { SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                                               SF_FORMAT_VORBIS, SF_FORMAT_OPUS });
    }

    juce::String reason;

    // The first candidate that libsndfile can really open for writing wins. reason keeps the
    // refusal of the last candidate for the error below.
    for (const auto subtype : candidates)
    {
        const auto format = container->major | subtype;
        reason = cannotWrite (format, input.channels(), input.sampleRate());

        if (reason.isNotEmpty())
            continue;

        Encoding encoding { format, {} };

        // A note is made only when the chosen subtype differs from the input's.
        if (subtype != own)
            encoding.note = what + " is written as " + subtypeName (format) + ": "
                            + containerName (container->major) + " does not store INPUT's "
                            + subtypeName (own);

        return encoding;
    }

    // Reached only when every candidate was refused.
    fail ("cannot write " + juce::String (input.channels()) + " channels at " + juce::String (input.sampleRate())
          + " Hz as " + containerName (container->major) + " for " + what + " (libsndfile: "
          + reason + ")");
}

//==============================================================================
AudioOutput::AudioOutput (int fileDescriptor, const Encoding& encoding, const AudioInput& input,
                          const juce::String& description)
    : fd (fileDescriptor), format (encoding.format), channels (input.channels()), what (description)
{
    SF_INFO info {};
    info.format = format;
    info.channels = channels;
    info.samplerate = input.sampleRate();
    // SF_FALSE leaves the descriptor open when the handle closes. finish relies on this to read
    // the file back.
    sndfile.reset (sf_open_fd (fd, SFM_WRITE, &info, SF_FALSE));

    if (sndfile == nullptr)
        fail ("cannot write " + what + " (libsndfile: " + juce::String::fromUTF8 (sf_strerror (nullptr)) + ")");

    // This applies to any subtype that is neither integer nor float, such as Vorbis, Opus or MP3.
    // The result of the request is not checked.
    if (integerBits (format) == 0 && ! isFloat (format))
    {
        double level = kLossyCompressionLevel;
        sf_command (sndfile.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof (level));
    }

    // Titles, artists, album names and the like go along where the container has room for them.
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const auto* text = sf_get_string (input.handle(), type))
            sf_set_string (sndfile.get(), type, text);
}

void AudioOutput::write (const float* interleaved, int frames)
{
    // The size is computed in size_t, so frames times channels cannot overflow int.
    const auto samples = (std::size_t) frames * (std::size_t) channels;
    const auto bits = integerBits (format);
    sf_count_t done = 0;

    if (bits > 0)
    {
        // Rounded at the word length and placed at the top of the 32-bit word libsndfile takes.
        const auto scale = std::ldexp (1.0, bits - 1);
        // The shift puts the word in the top bits: 16 for 16-bit, 8 for 24-bit, 0 for 32-bit.
        const auto shift = 32 - bits;
        integers.resize (samples);

        for (std::size_t i = 0; i < samples; ++i)
        {
            auto q = std::nearbyint ((double) interleaved[i] * scale);

            // For example, at 16 bits 1.0 gives 32768, which exceeds 32767, so it is clamped and
            // counted. -1.0 gives -32768, which fits.
            if (q > scale - 1.0 || q < -scale)
            {
                q = std::clamp (q, -scale, scale - 1.0);
                ++clipped;
            }

            // Multiplying in 64 bits avoids shifting a negative value. -32768 times 65536 is
            // exactly INT_MIN, which still fits.
            integers[i] = (int) ((juce::int64) q * ((juce::int64) 1 << shift));
        }

        // integers is reused across calls and grows only when a block is larger than any before.
        done = sf_writef_int (sndfile.get(), integers.data(), frames);
    }
    else if (isFloat (format))
    {
        // Float subtypes get the caller's samples unclipped.
        done = sf_writef_float (sndfile.get(), interleaved, frames);
    }
    else
    {
        // The samples are copied so the caller's buffer stays unchanged. Each value beyond ±1 is
        // clamped and counted.
        limited.assign (interleaved, interleaved + samples);

        for (auto& x : limited)
        {
            if (std::abs (x) > 1.0f)
            {
                x = std::clamp (x, -1.0f, 1.0f);
                ++clipped;
            }
        }

        done = sf_writef_float (sndfile.get(), limited.data(), frames);
    }

    // written grows only by blocks that were written completely.
    if (done != frames)
        fail ("writing " + what + " failed (libsndfile: " + juce::String::fromUTF8 (sf_strerror (sndfile.get())) + ")");

    written += frames;
}

void AudioOutput::finish()
{
    // release() keeps SndfilePtr from closing the handle a second time. An error while closing,
    // for example while writing the header, fails here.
    if (const auto error = sf_close (sndfile.release()); error != SF_ERR_NO_ERROR)
        fail ("writing " + what + " failed (libsndfile: " + juce::String::fromUTF8 (sf_error_number (error)) + ")");

    // A header that could not be completed or data lost on the way shows as a shorter file.
    SF_INFO info {};

    // The descriptor is still open (SF_FALSE) and is rewound so the file is read from its start.
    if (::lseek (fd, 0, SEEK_SET) != 0)
        fail ("cannot read " + what + " back");

    // SF_FALSE again, so closing check leaves fd to its owner.
    const SndfilePtr check (sf_open_fd (fd, SFM_READ, &info, SF_FALSE));

    // An unknown length (SF_COUNT_MAX) passes. Otherwise the counts must match exactly, so 990
    // read back of 1000 written fails.
    if (check == nullptr || (info.frames != SF_COUNT_MAX && info.frames != written))
        fail ("writing " + what + " failed: it reads back with " + juce::String (check == nullptr ? 0 : info.frames)
              + " of the " + juce::String (written) + " frames written");
}
} // namespace qvn::render
