// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// qvn-render: runs audio files offline through the same QVNProcessor the plug-ins host, with the
// same preparation and block processing, so a rendered file is what the plug-in would have played.
#include "PluginProcessor.h"
#include "StateReader.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kProgram = "qvn-render";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kMinBlockSize = 1;
constexpr int kMaxBlockSize = 65536;
constexpr double kProgressMinimumSeconds = 5.0;
constexpr double kWarmUpSeconds = 0.1;
constexpr juce::uint32 kStateMagic = 0x21324356;   // "VC2!", the framework's binary XML block

//==============================================================================
struct Failure
{
    juce::String message;
    int exitCode;
};

[[noreturn]] void fail (const juce::String& message, int exitCode = kExitFailure)
{
    throw Failure { message, exitCode };
}

[[noreturn]] void usageError (const juce::String& message)
{
    fail (message + "\nTry '" + kProgram + " --help'.", kExitUsage);
}

//==============================================================================
struct LevelOption
{
    const char* flag;
    const char* parameterId;
    const char* unit;
};

constexpr LevelOption levelOptions[] = {
    { "--phon", "phon", "phon" },
    { "--comp-lo", "comp_lo", "phon" },
    { "--comp-hi", "comp_hi", "phon" },
    { "--output-gain", "output_gain", "dB" },
    { "--input-trim", "input_trim", "dB" },
};

struct SwitchOption
{
    const char* flag;
    const char* parameterId;
    bool value;
};

// Each switch has its opposite, so that an option can undo what a --state file turned on.
constexpr SwitchOption switchOptions[] = {
    { "--unlinked", "comp_link", false },      { "--linked", "comp_link", true },
    { "--no-auto-makeup", "out_auto_makeup", false }, { "--auto-makeup", "out_auto_makeup", true },
    { "--linear-phase", "mode", true },        { "--minimum-phase", "mode", false },
    { "--bypass", "bypass", true },            { "--no-bypass", "bypass", false },
};

struct ParameterSetting
{
    juce::String flag;
    juce::String parameterId;
    float value;
};

struct Settings
{
    std::vector<ParameterSetting> parameters;   // command-line order; a later one wins
    int blockSize = 512;
    std::optional<double> sampleRate;
    juce::String stateFile;
    juce::String saveStateFile;
    bool response = false;
    bool help = false;
    juce::StringArray files;
};

void printUsage()
{
    std::printf (
        "Usage: %s [options] INPUT OUTPUT\n"
        "       %s [options] --response        (prints the filter response as CSV)\n"
        "       %s [options] --save-state FILE (only writes a state block)\n"
        "\n"
        "Runs a WAV or AIFF file (1 to 16 channels) through the QVN-1 processor and writes the result\n"
        "with the input's sample rate and sample format. OUTPUT's extension (.wav, .aif, .aiff) picks\n"
        "the file type; OUTPUT is written in full before it replaces any existing file and may not be\n"
        "INPUT.\n"
        "\n"
        "Parameters (the plug-in's ranges; values in steps of 0.01):\n"
        "  --phon X           compensation level, -40 to 40 phon (default 0)\n"
        "  --comp-lo X        low-frequency compensation when unlinked, -40 to 40 phon\n"
        "  --comp-hi X        high-frequency compensation when unlinked, -40 to 40 phon\n"
        "  --unlinked         use --comp-lo/--comp-hi instead of --phon   (--linked undoes)\n"
        "  --no-auto-makeup   do not shift the compensation by the output gain (--auto-makeup undoes)\n"
        "  --output-gain X    -4 to 4 dB (default 0)\n"
        "  --input-trim X     -24 to 24 dB (default 0)\n"
        "  --linear-phase     linear-phase mode; its latency is removed from the output\n"
        "                     (--minimum-phase undoes)\n"
        "  --bypass           pass the input through unchanged (--no-bypass undoes)\n"
        "\n"
        "Other options:\n"
        "  --block-size N     samples per processing block, %d to %d (default 512)\n"
        "  --state FILE       load a saved state block first; options given here override it\n"
        "  --save-state FILE  write the state block after applying the options\n"
        "  --response         print frequency_hz,achieved_db,target_db for the 256 display\n"
        "                     frequencies below half the sample rate instead of rendering;\n"
        "                     achieved_db is the response of the chosen mode's filter\n"
        "  --sample-rate HZ   sample rate for --response (default 48000)\n"
        "  -h, --help         show this text\n"
        "\n"
        "A progress bar is shown on a terminal for files longer than %g s; a summary line follows.\n",
        kProgram, kProgram, kProgram, kMinBlockSize, kMaxBlockSize, kProgressMinimumSeconds);
}

double parseNumber (const juce::String& flag, const juce::String& text)
{
    const auto s = text.toStdString();
    char* end = nullptr;
    const auto value = std::strtod (s.c_str(), &end);

    if (s.empty() || end != s.c_str() + s.size() || ! std::isfinite (value))
        usageError (flag + ": '" + text + "' is not a number");

    return value;
}

Settings parseCommandLine (int argc, char** argv)
{
    Settings settings;
    bool optionsEnded = false;

    for (int i = 1; i < argc; ++i)
    {
        juce::String arg = juce::String::fromUTF8 (argv[i]);

        if (optionsEnded || ! arg.startsWith ("-") || arg == "-")
        {
            settings.files.add (arg);
            continue;
        }

        if (arg == "--")
        {
            optionsEnded = true;
            continue;
        }

        // --name=value is accepted as well as --name value.
        juce::String inlineValue;
        bool hasInlineValue = false;

        if (arg.startsWith ("--") && arg.containsChar ('='))
        {
            inlineValue = arg.fromFirstOccurrenceOf ("=", false, false);
            arg = arg.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        const auto takeValue = [&]() -> juce::String
        {
            if (hasInlineValue)
                return inlineValue;

            if (i + 1 >= argc)
                usageError (arg + " needs a value");

            return juce::String::fromUTF8 (argv[++i]);
        };

        const auto refuseValue = [&]
        {
            if (hasInlineValue)
                usageError (arg + " takes no value");
        };

        if (arg == "-h" || arg == "--help")
        {
            refuseValue();
            settings.help = true;
            continue;
        }

        if (arg == "--response")
        {
            refuseValue();
            settings.response = true;
            continue;
        }

        if (arg == "--block-size")
        {
            const auto value = parseNumber (arg, takeValue());

            if (value != std::floor (value) || value < kMinBlockSize || value > kMaxBlockSize)
                usageError (arg + " " + juce::String (value) + " is out of range: allowed are whole numbers from "
                            + juce::String (kMinBlockSize) + " to " + juce::String (kMaxBlockSize));

            settings.blockSize = (int) value;
            continue;
        }

        if (arg == "--sample-rate")
        {
            const auto value = parseNumber (arg, takeValue());

            if (value < 1000.0 || value > 768000.0)
                usageError (arg + " " + juce::String (value) + " is out of range: allowed 1000 to 768000 Hz");

            settings.sampleRate = value;
            continue;
        }

        if (arg == "--state" || arg == "--save-state")
        {
            const auto value = takeValue();

            if (value.isEmpty())
                usageError (arg + " needs a file name");

            (arg == "--state" ? settings.stateFile : settings.saveStateFile) = value;
            continue;
        }

        const auto* level = std::find_if (std::begin (levelOptions), std::end (levelOptions),
                                          [&] (const LevelOption& o) { return arg == o.flag; });

        if (level != std::end (levelOptions))
        {
            settings.parameters.push_back ({ arg, level->parameterId, (float) parseNumber (arg, takeValue()) });
            continue;
        }

        const auto* toggle = std::find_if (std::begin (switchOptions), std::end (switchOptions),
                                           [&] (const SwitchOption& o) { return arg == o.flag; });

        if (toggle != std::end (switchOptions))
        {
            refuseValue();
            settings.parameters.push_back ({ arg, toggle->parameterId, toggle->value ? 1.0f : 0.0f });
            continue;
        }

        usageError ("unknown option '" + arg + "'");
    }

    return settings;
}

const char* unitOf (const juce::String& parameterId)
{
    for (const auto& o : levelOptions)
        if (parameterId == o.parameterId)
            return o.unit;

    return "";
}

//==============================================================================
// Files are compared by identity when they exist (catches symlinks and hard links) and by their
// resolved path otherwise.
juce::String resolvedPath (const juce::File& file)
{
    if (char* real = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
    {
        const auto path = juce::String::fromUTF8 (real);
        std::free (real);
        return path;
    }

    if (char* parent = ::realpath (file.getParentDirectory().getFullPathName().toRawUTF8(), nullptr))
    {
        const auto path = juce::File (juce::String::fromUTF8 (parent)).getChildFile (file.getFileName());
        std::free (parent);
        return path.getFullPathName();
    }

    return file.getFullPathName();
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {};
    struct stat sb {};

    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;

    return resolvedPath (a) == resolvedPath (b);
}

juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

//==============================================================================
// The temporary output is removed if the program is interrupted; the path is kept in a plain
// buffer because the handler may only make async-signal-safe calls.
char pendingTemporaryPath[4096] = {};

extern "C" void removeTemporaryAndDie (int signalNumber)
{
    if (pendingTemporaryPath[0] != '\0')
        ::unlink (pendingTemporaryPath);

    std::signal (signalNumber, SIG_DFL);
    std::raise (signalNumber);
}

class TemporaryGuard
{
public:
    explicit TemporaryGuard (const juce::File& file)
    {
        const auto path = file.getFullPathName();
        const auto bytes = (size_t) path.getNumBytesAsUTF8();

        if (bytes < sizeof (pendingTemporaryPath))
            std::memcpy (pendingTemporaryPath, path.toRawUTF8(), bytes + 1);

        for (const auto s : { SIGINT, SIGTERM, SIGHUP })
            std::signal (s, removeTemporaryAndDie);
    }

    ~TemporaryGuard()
    {
        for (const auto s : { SIGINT, SIGTERM, SIGHUP })
            std::signal (s, SIG_DFL);

        pendingTemporaryPath[0] = '\0';
    }

    TemporaryGuard (const TemporaryGuard&) = delete;
    TemporaryGuard& operator= (const TemporaryGuard&) = delete;
};

// Writes a whole file through a temporary sibling that replaces the target only when complete.
void writeFileAtomically (const juce::File& target, const juce::MemoryBlock& data)
{
    juce::TemporaryFile temp (target, juce::TemporaryFile::useHiddenFile);
    const TemporaryGuard guard (temp.getFile());

    if (! temp.getFile().replaceWithData (data.getData(), data.getSize()))
        fail ("cannot write '" + target.getFullPathName() + "'");

    if (! temp.overwriteTargetFileWithTemporary())
        fail ("cannot replace '" + target.getFullPathName() + "'");
}

//==============================================================================
// The processor ignores a block it cannot read; this says why a block is unusable instead.
juce::String problemWithStateBlock (const juce::MemoryBlock& block)
{
    const auto size = block.getSize();
    const auto* bytes = static_cast<const char*> (block.getData());

    if (size < 9)
        return "it is too short (" + juce::String ((int) size) + " bytes)";

    if (juce::ByteOrder::littleEndianInt (bytes) != kStateMagic)
        return "it does not start with the state block's signature";

    const auto length = (juce::uint64) juce::ByteOrder::littleEndianInt (bytes + 4);

    if (length == 0 || length > 0x7fffffff)
        return "its length field is invalid";

    if (8 + length > size)
        return "it is truncated";

    if (qvn::readStateBlock (block.getData(), (int) size) == nullptr)
        return "its content is not a QVN-1 parameter set (UTF-8 XML with a 'Parameters' root)";

    return {};
}

void loadState (QVNProcessor& processor, const juce::String& path)
{
    const auto file = fileFromArgument (path);

    if (file.isDirectory())
        fail ("--state: '" + path + "' is a folder, not a state file");

    if (! file.existsAsFile())
        fail ("--state: '" + path + "' does not exist");

    juce::MemoryBlock block;

    if (! file.loadFileAsData (block))
        fail ("--state: cannot read '" + path + "'");

    const auto problem = problemWithStateBlock (block);

    if (problem.isNotEmpty())
        fail ("--state: '" + path + "' is not a saved QVN-1 state: " + problem);

    processor.setStateInformation (block.getData(), (int) block.getSize());
}

void applySettings (QVNProcessor& processor, const Settings& settings)
{
    // Every value is checked before any is applied, so an error leaves nothing half-set.
    for (const auto& s : settings.parameters)
    {
        auto* parameter = processor.parameters.getParameter (s.parameterId);

        if (parameter == nullptr)
            fail ("internal error: the processor has no parameter '" + s.parameterId + "'");

        const auto& range = parameter->getNormalisableRange();

        if (s.value < range.start || s.value > range.end)
            usageError (s.flag + " " + juce::String (s.value) + " is out of range: allowed "
                        + juce::String (range.start) + " to " + juce::String (range.end) + " "
                        + unitOf (s.parameterId));
    }

    for (const auto& s : settings.parameters)
    {
        auto* parameter = processor.parameters.getParameter (s.parameterId);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (s.value));
    }
}

void warnAboutIneffectiveOptions (QVNProcessor& processor, const Settings& settings)
{
    const auto linked = processor.parameters.getRawParameterValue ("comp_link")->load() > 0.5f;

    for (const auto& s : settings.parameters)
    {
        if (linked && (s.parameterId == "comp_lo" || s.parameterId == "comp_hi"))
            std::fprintf (stderr, "%s: note: %s has no effect while low and high are linked (add --unlinked)\n",
                          kProgram, s.flag.toRawUTF8());
        else if (! linked && s.parameterId == "phon")
            std::fprintf (stderr, "%s: note: --phon has no effect while unlinked (--comp-lo/--comp-hi apply)\n",
                          kProgram);
    }
}

//==============================================================================
void printResponse (QVNProcessor& processor, double sampleRate, int blockSize)
{
    // Preparation designs the set for the current parameters synchronously and publishes its snapshot.
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    const QVNProcessor::SnapshotLease lease (processor);
    const auto* snapshot = lease.get();

    if (snapshot == nullptr)
        fail ("internal error: the processor published no response");

    const auto level = processor.effectiveCompensation().first;
    std::printf ("frequency_hz,achieved_db,target_db\n");

    for (int i = 0; i < snapshot->numBelowNyquist; ++i)
    {
        const auto f = snapshot->frequencies[(size_t) i];
        std::printf ("%.6g,%.5f,%.5f\n", (double) f, (double) snapshot->magnitudesDb[(size_t) i],
                     (double) ISO226::targetGainDb (f, level));
    }

    std::fflush (stdout);
}

//==============================================================================
class ProgressBar
{
public:
    ProgressBar (juce::int64 totalSamples, double sampleRate)
        : total (totalSamples),
          enabled (::isatty (STDERR_FILENO) == 1 && (double) totalSamples / sampleRate > kProgressMinimumSeconds)
    {
    }

    void update (juce::int64 done)
    {
        if (! enabled)
            return;

        const auto permille = (int) std::min<juce::int64> (1000, done * 1000 / std::max<juce::int64> (1, total));

        if (permille == lastPermille)
            return;

        lastPermille = permille;
        constexpr int width = 40;
        const auto filled = permille * width / 1000;
        std::string bar ((size_t) filled, '#');
        bar.append ((size_t) (width - filled), '.');
        std::fprintf (stderr, "\r[%s] %5.1f%%", bar.c_str(), permille / 10.0);
        std::fflush (stderr);
    }

    void finish()
    {
        if (enabled && lastPermille >= 0)
        {
            std::fprintf (stderr, "\r\033[K");
            std::fflush (stderr);
        }
    }

private:
    juce::int64 total;
    bool enabled;
    int lastPermille = -1;
};

juce::String decibelsText (float gain)
{
    if (gain <= 0.0f)
        return "-inf";

    return juce::String (20.0 * std::log10 ((double) gain), 2);
}

juce::String formatText (unsigned int bits, bool isFloat)
{
    return juce::String ((int) bits) + (isFloat ? "-bit float" : "-bit");
}

struct InputFile
{
    juce::File file;
    std::unique_ptr<juce::AudioFormatReader> reader;
};

InputFile openInput (juce::AudioFormatManager& formats, const juce::String& path)
{
    InputFile input { fileFromArgument (path), nullptr };

    if (input.file.isDirectory())
        fail ("INPUT '" + path + "' is a folder, not an audio file");

    if (! input.file.existsAsFile())
        fail ("INPUT '" + path + "' does not exist");

    {
        juce::FileInputStream probe (input.file);

        if (probe.failedToOpen())
            fail ("cannot read INPUT '" + path + "': " + probe.getStatus().getErrorMessage());
    }

    input.reader.reset (formats.createReaderFor (input.file));

    if (input.reader == nullptr)
        fail ("INPUT '" + path + "' is not a WAV or AIFF file that can be read");

    const auto channels = (int) input.reader->numChannels;

    if (channels < 1 || channels > QVNProcessor::kMaxChannels)
        fail ("INPUT '" + path + "' has " + juce::String (channels) + " channels; 1 to "
              + juce::String (QVNProcessor::kMaxChannels) + " are supported");

    if (! (input.reader->sampleRate > 0.0) || input.reader->lengthInSamples < 0)
        fail ("INPUT '" + path + "' has an invalid header");

    return input;
}

juce::AudioFormat& outputFormatFor (juce::AudioFormatManager& formats, const InputFile& input,
                                    const juce::File& output, const juce::String& path)
{
    auto* format = formats.findFormatForFileExtension (output.getFileExtension());

    if (format == nullptr)
        fail ("OUTPUT '" + path + "' must end in .wav, .aif or .aiff");

    const auto bits = (int) input.reader->bitsPerSample;
    const auto isFloat = input.reader->usesFloatingPointData;
    const auto isWav = dynamic_cast<juce::WavAudioFormat*> (format) != nullptr;
    const auto what = formatText ((unsigned int) bits, isFloat);

    // The sample format is kept exactly; the writers offer integers up to 24 bits and, for WAV,
    // 32-bit float (which is how they write every 32-bit file).
    if (isFloat && ! (isWav && bits == 32))
        fail ("INPUT is " + what + ", which " + format->getFormatName()
              + " cannot store here: write the OUTPUT as .wav");

    if (! isFloat && (bits == 32 || ! format->getPossibleBitDepths().contains (bits)))
        fail ("INPUT is " + what + " integer, which cannot be written without changing the sample format; "
              "convert it to 16 or 24 bits or to 32-bit float first");

    return *format;
}

void checkOutputLocation (const InputFile& input, const juce::File& output, const juce::String& path)
{
    if (isSameFile (input.file, output))
        fail ("OUTPUT '" + path + "' is the same file as INPUT; the input is never overwritten");

    if (output.isDirectory())
        fail ("OUTPUT '" + path + "' is a folder");

    if (! output.getParentDirectory().isDirectory())
        fail ("the folder of OUTPUT '" + path + "' does not exist");
}

// Converts to integers with rounding at the file's word length, so an unchanged integer sample is
// written back unchanged, and aligns them to the top of the 32-bit word the writers take.
juce::int64 quantise (const float* source, int* destination, int numSamples, int bits)
{
    const auto scale = std::ldexp (1.0, bits - 1);
    const auto shift = 32 - bits;
    juce::int64 clipped = 0;

    for (int i = 0; i < numSamples; ++i)
    {
        auto q = std::nearbyint ((double) source[i] * scale);

        if (q > scale - 1.0 || q < -scale)
        {
            q = std::clamp (q, -scale, scale - 1.0);
            ++clipped;
        }

        destination[i] = (int) ((juce::int64) q * ((juce::int64) 1 << shift));
    }

    return clipped;
}

struct RenderResult
{
    double seconds = 0.0;
    double wallSeconds = 0.0;
    float peakIn = 0.0f;
    float peakOut = 0.0f;
    juce::int64 clipped = 0;
};

void processInBlocks (QVNProcessor& processor, juce::AudioBuffer<float>& buffer, juce::int64 numSamples)
{
    juce::MidiBuffer midi;
    const auto blockSize = buffer.getNumSamples();

    for (juce::int64 done = 0; done < numSamples; done += blockSize)
    {
        buffer.clear();
        processor.processBlock (buffer, midi);
    }
}

RenderResult render (QVNProcessor& processor, InputFile& input, juce::AudioFormat& format,
                     const juce::File& output, int blockSize)
{
    auto& reader = *input.reader;
    const auto channels = (int) reader.numChannels;
    const auto sampleRate = reader.sampleRate;
    const auto length = reader.lengthInSamples;
    const auto bits = (int) reader.bitsPerSample;
    const auto isFloat = reader.usesFloatingPointData;

    const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);

    if (! processor.setBusesLayout (layout))
        fail ("the processor does not accept " + juce::String (channels) + " channels");

    processor.setNonRealtime (true);
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (channels, blockSize);

    // The processor starts in minimum phase and crossfades into linear phase on its first blocks;
    // that happens on silence, and a second preparation then clears all memory while keeping the
    // mode, so the first sample of the file meets a settled processor with its frames aligned to
    // the file's start (the same output for every block size).
    const auto warmUpSamples = (juce::int64) std::ceil (kWarmUpSeconds * sampleRate);
    processInBlocks (processor, buffer, warmUpSamples);
    processor.prepareToPlay (sampleRate, blockSize);

    // Preparation restarts the bypass crossfade; it too runs its course on silence. Once bypassed,
    // the output is the (latency-matched) dry signal alone, so the frame alignment does not matter.
    if (auto* bypass = processor.getBypassParameter(); bypass != nullptr && bypass->getValue() > 0.5f)
        processInBlocks (processor, buffer, warmUpSamples);

    const auto latency = (juce::int64) processor.getLatencySamples();

    juce::TemporaryFile temp (output, juce::TemporaryFile::useHiddenFile);
    const TemporaryGuard guard (temp.getFile());
    RenderResult result;
    result.seconds = (double) length / sampleRate;

    {
        auto stream = temp.getFile().createOutputStream();

        if (stream == nullptr || stream->failedToOpen())
            fail ("cannot write in the folder of OUTPUT '" + output.getFullPathName() + "'");

        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), sampleRate, (unsigned int) channels, bits, {}, 0));

        if (writer == nullptr)
            fail ("cannot write " + juce::String (channels) + " channels of " + formatText ((unsigned int) bits, isFloat)
                  + " at " + juce::String (sampleRate) + " Hz as " + format.getFormatName());

        stream.release();   // the writer owns it now

        std::vector<std::vector<int>> integers ((size_t) channels, std::vector<int> ((size_t) blockSize));
        std::vector<const int*> integerPointers ((size_t) channels + 1, nullptr);
        juce::MidiBuffer midi;
        ProgressBar progress (length, sampleRate);

        juce::int64 readPosition = 0;
        juce::int64 written = 0;
        juce::int64 toDrop = latency;
        const auto started = std::chrono::steady_clock::now();

        // The latency is compensated by feeding zeros past the end and dropping as many samples at
        // the start, so the output has the input's length and timing.
        while (written < length)
        {
            const auto fromFile = (int) std::clamp<juce::int64> (length - readPosition, 0, blockSize);
            buffer.clear();

            if (fromFile > 0 && ! reader.read (&buffer, 0, fromFile, readPosition, true, true))
                fail ("reading INPUT failed at sample " + juce::String (readPosition));

            readPosition += fromFile;

            for (int c = 0; c < channels; ++c)
                result.peakIn = std::max (result.peakIn, buffer.getMagnitude (c, 0, fromFile));

            processor.processBlock (buffer, midi);

            const auto skip = (int) std::min<juce::int64> (toDrop, blockSize);
            toDrop -= skip;
            const auto count = (int) std::min<juce::int64> (blockSize - skip, length - written);

            if (count <= 0)
                continue;

            for (int c = 0; c < channels; ++c)
                result.peakOut = std::max (result.peakOut, buffer.getMagnitude (c, skip, count));

            bool ok = true;

            if (isFloat)
            {
                ok = writer->writeFromAudioSampleBuffer (buffer, skip, count);
            }
            else
            {
                for (int c = 0; c < channels; ++c)
                {
                    result.clipped += quantise (buffer.getReadPointer (c, skip), integers[(size_t) c].data(), count, bits);
                    integerPointers[(size_t) c] = integers[(size_t) c].data();
                }

                ok = writer->write (integerPointers.data(), count);
            }

            if (! ok)
                fail ("writing OUTPUT failed (disk full?)");

            written += count;
            progress.update (written);
        }

        writer.reset();   // completes the header
        progress.finish();
        result.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    }

    const auto dataBytes = length * channels * (bits / 8);

    if (temp.getFile().getSize() < dataBytes)
        fail ("writing OUTPUT failed: the file is incomplete (disk full?)");

    if (! temp.overwriteTargetFileWithTemporary())
        fail ("cannot move the rendered file to OUTPUT '" + output.getFullPathName() + "'");

    return result;
}

//==============================================================================
int run (int argc, char** argv)
{
    const auto settings = parseCommandLine (argc, argv);

    if (settings.help)
    {
        printUsage();
        return 0;
    }

    const auto renders = ! settings.response && (! settings.files.isEmpty() || settings.saveStateFile.isEmpty());

    if (settings.response && ! settings.files.isEmpty())
        usageError ("--response takes no INPUT or OUTPUT");

    if (renders && settings.files.size() != 2)
        usageError ("expected INPUT and OUTPUT, got " + juce::String (settings.files.size()) + " file name"
                    + (settings.files.size() == 1 ? "" : "s"));

    if (settings.sampleRate.has_value() && ! settings.response)
        usageError ("--sample-rate only applies to --response (a file keeps its own rate)");

    QVNProcessor processor;

    if (settings.stateFile.isNotEmpty())
        loadState (processor, settings.stateFile);

    applySettings (processor, settings);
    warnAboutIneffectiveOptions (processor, settings);

    // Everything about the files is checked before anything is written.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    InputFile input;
    juce::AudioFormat* outputFormat = nullptr;
    juce::File output;

    if (renders)
    {
        input = openInput (formats, settings.files[0]);
        output = fileFromArgument (settings.files[1]);
        checkOutputLocation (input, output, settings.files[1]);
        outputFormat = &outputFormatFor (formats, input, output, settings.files[1]);
    }

    if (settings.saveStateFile.isNotEmpty())
    {
        const auto target = fileFromArgument (settings.saveStateFile);

        if (renders && (isSameFile (target, input.file) || isSameFile (target, output)))
            usageError ("--save-state must not name INPUT or OUTPUT");

        if (target.isDirectory())
            fail ("--save-state: '" + settings.saveStateFile + "' is a folder");

        juce::MemoryBlock block;
        processor.getStateInformation (block);
        writeFileAtomically (target, block);
    }

    if (settings.response)
    {
        printResponse (processor, settings.sampleRate.value_or (48000.0), settings.blockSize);
        return 0;
    }

    if (! renders)
        return 0;

    const auto result = render (processor, input, *outputFormat, output, settings.blockSize);
    const auto& reader = *input.reader;

    std::printf ("%s: %s: %.2f s, %d ch, %g Hz, %s; %.1fx real time; peak in %s dBFS, out %s dBFS\n", kProgram,
                 output.getFileName().toRawUTF8(), result.seconds, (int) reader.numChannels, reader.sampleRate,
                 formatText (reader.bitsPerSample, reader.usesFloatingPointData).toRawUTF8(),
                 result.wallSeconds > 0.0 ? result.seconds / result.wallSeconds : 0.0,
                 decibelsText (result.peakIn).toRawUTF8(), decibelsText (result.peakOut).toRawUTF8());
    std::fflush (stdout);

    if (result.clipped > 0)
        std::fprintf (stderr, "%s: warning: %lld samples were clipped at full scale; lower --output-gain or --input-trim\n",
                      kProgram, (long long) result.clipped);

    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    // The processor reports latency changes through the message manager.
    const juce::ScopedJuceInitialiser_GUI framework;

    try
    {
        return run (argc, argv);
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "%s: %s\n", kProgram, failure.message.toRawUTF8());
        return failure.exitCode;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "%s: %s\n", kProgram, e.what());
        return kExitFailure;
    }
}
