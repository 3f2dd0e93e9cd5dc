// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// qvn-render: runs audio files offline through the same QVNProcessor the plug-ins host, with the
// same preparation and block processing, so a rendered file is what the plug-in would have played.
#include "Batch.h"
#include "Failure.h"
#include "Parameters.h"
#include "PluginProcessor.h"
#include "SafeFiles.h"
#include "StateReader.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace qvn;
using namespace qvn::render;

// Bounds for --block-size; the parser refuses anything outside them, and the help text prints
// them, so the two always agree.
constexpr int kMinBlockSize = 1;
constexpr int kMaxBlockSize = 65536;

// Adds the hint to see --help and ends the program with exit code 2 by throwing a Failure that
// main catches, so nothing after a usage error runs.
[[noreturn]] void usageError (const juce::String& message)
{
    fail (message + "\nTry '" + kProgram + " --help'.", kExitUsage);
}

//==============================================================================
struct ParameterSetting
{
    // The option exactly as it named the parameter, kept so that range errors and notes quote what
    // the user typed.
    juce::String flag;
    param::Index parameter;
    // In the parameter's own units, not the 0..1 host range; applySettings checks it against the
    // spec's minimum and maximum.
    float value;
};

struct Settings
{
    // applySettings sets them one after another, so a parameter given twice keeps its last value.
    std::vector<ParameterSetting> parameters;   // command-line order; a later one wins
    int blockSize = 512;
    std::optional<double> sampleRate;
    juce::String stateFile;
    juce::String saveStateFile;
    std::optional<juce::String> outputFolder;
    // run replaces 0 with defaultThreads() before calling renderAll.
    int threads = 0;   // 0: one per core
    bool keepGoing = false;
    bool force = false;
    bool response = false;
    bool help = false;
    juce::StringArray files;
};

// One per core this process may run on (taskset and cgroup limits included).
int defaultThreads()
{
    // Counts the CPUs in this process's affinity mask; if that call fails it falls back to
    // hardware_concurrency, which may report 0, so the clamp keeps the result from 1 to
    // kMaxOpenReplacements.
    cpu_set_t cpus;

    if (::sched_getaffinity (0, sizeof (cpus), &cpus) == 0)
        return std::clamp (CPU_COUNT (&cpus), 1, kMaxOpenReplacements);

    return std::clamp ((int) std::thread::hardware_concurrency(), 1, kMaxOpenReplacements);
}

// Whole values print without decimals and others with two: 40.0 gives "40", 0.25 gives "0.25".
juce::String number (float value)
{
    return juce::String (value, value == std::floor (value) ? 0 : 2);
}

juce::StringArray choicesOf (const ParameterSpec& spec)
{
    // The spec's choices are one '|'-separated string; "a|b|c" gives three names, in index order.
    return juce::StringArray::fromTokens (spec.choices, "|", "");
}

juce::String rangeOf (const ParameterSpec& spec)
{
    // For choices "a|b" with maximum 1 this gives "'a', 'b' or 0 to 1", since a choice may also be
    // given by its index.
    if (spec.kind == ParameterKind::choice)
        return "'" + choicesOf (spec).joinIntoString ("', '") + "' or 0 to " + number (spec.maximum);

    return number (spec.minimum) + " to " + number (spec.maximum) + " " + spec.unit;
}

// The parameters' options, from the plug-in's table: each level with its range and default, each
// toggle by the option that moves it from its default.
juce::String parameterHelp()
{
    juce::String text;
    const auto line = [&text] (const juce::String& option, const juce::String& what)
    {
        // Pads the option to 17 characters so that the descriptions line up in one column.
        text << "  " << option.paddedRight (' ', 17) << "  " << what << "\n";
    };

    for (const auto& spec : kParameters)
    {
        if (spec.kind == ParameterKind::level)
            line (juce::String ("--") + spec.option + " X", juce::String (spec.help) + ", " + rangeOf (spec) + " (default "
                                                                + number (spec.defaultValue) + ")");
        else if (spec.kind == ParameterKind::choice)
            line (juce::String ("--") + spec.option + " NAME", juce::String (spec.help) + ", " + rangeOf (spec) + " (default '"
                                                                   + choicesOf (spec)[(int) spec.defaultValue] + "')");
        else if (spec.defaultValue > 0.5f)
            line (juce::String ("--") + spec.offOption, juce::String (spec.help) + " (--" + spec.option + " undoes)");
        else
            line (juce::String ("--") + spec.option, juce::String (spec.help) + " (--" + spec.offOption + " undoes)");
    }

    return text;
}

void printUsage()
{
    // The arguments fill the format in order: the program name four times, the parameter table,
    // the --jobs maximum and this machine's default, then the block-size bounds.
    std::printf (
        "Usage: %s [options] INPUT OUTPUT\n"
        "       %s [options] -o FOLDER INPUT...    (several files; each keeps its name)\n"
        "       %s [options] --response        (prints the filter response as CSV)\n"
        "       %s [options] --save-state FILE (only writes a state block)\n"
        "\n"
        "Runs audio files (1 to 16 channels) through the QVN-1 processor and writes the results with the\n"
        "input's sample rate and length. Reads what libsndfile reads: WAV, AIFF, FLAC, Ogg Vorbis, Opus,\n"
        "MP3, CAF, W64, RF64 and more. OUTPUT's extension picks the file type (.wav, .aif, .aiff, .flac,\n"
        ".ogg, .oga, .opus, .mp3, .caf, .w64, .rf64); the input's sample format is kept wherever that type\n"
        "can store it, else the nearest is used and a note says so. Lossy types are encoded at high\n"
        "quality. An output is written in full, to disk, before it replaces an existing file, which must\n"
        "be a regular file, never an input, and one you may write to.\n"
        "\n"
        "Parameters (the plug-in's ranges; values in steps of 0.01):\n"
        "%s"
        "\n"
        "Several files:\n"
        "  -o, --output-dir FOLDER  write each INPUT to FOLDER under its own name\n"
        "  -j, --jobs N       render N files at once, 1 to %d (default: one per core, here %d)\n"
        "  --keep-going       render the other files after a failure and list the failures at the end\n"
        "                     (by default the first failure stops the batch)\n"
        "\n"
        "Other options:\n"
        "  --block-size N     samples per processing block, %d to %d (default 512)\n"
        "  --state FILE       load a saved state block first; options given here override it\n"
        "  --save-state FILE  write the state block after applying the options\n"
        "  --force            replace an OUTPUT or --save-state file even if it is write-protected\n"
        "  --response         print frequency_hz,achieved_db,target_db for the 256 display\n"
        "                     frequencies below half the sample rate instead of rendering;\n"
        "                     achieved_db is the response of the chosen mode's filter\n"
        "  --sample-rate HZ   sample rate for --response (default 48000)\n"
        "  -h, --help         show this text\n"
        "\n"
        "Everything is checked before anything is written. A line per file follows each render; on a\n"
        "terminal one progress bar covers all files when they last more than 5 s together. A file that\n"
        "ends before its header says is rendered as far as it goes, with a warning. A run killed outright\n"
        "(SIGKILL, a power cut) may leave a hidden '.NAME.qvn-render-XXXXXX' file beside its output; no\n"
        "later run removes it, as none can tell it from a file of yours.\n",
        kProgram, kProgram, kProgram, kProgram, parameterHelp().toRawUTF8(), kMaxOpenReplacements, defaultThreads(),
        kMinBlockSize, kMaxBlockSize);
}

double parseNumber (const juce::String& flag, const juce::String& text)
{
    const auto s = text.toStdString();
    char* end = nullptr;
    const auto value = std::strtod (s.c_str(), &end);

    // strtod must use up the whole text, so "12k" and "" are refused, as are "inf" and "nan" by
    // the isfinite test. Leading spaces are skipped by strtod and therefore accepted.
    if (s.empty() || end != s.c_str() + s.size() || ! std::isfinite (value))
        usageError (flag + ": '" + text + "' is not a number");

    return value;
}

// A choice by its name or its index.
double parseChoice (const ParameterSpec& spec, const juce::String& flag, const juce::String& text)
{
    // Names match without regard to case; anything else must be a plain number. Neither the name
    // index nor the number is checked against the range here; applySettings does that.
    const auto index = choicesOf (spec).indexOf (text, true);
    return index >= 0 ? (double) index : parseNumber (flag, text);
}

int parseThreads (const juce::String& text)
{
    const auto value = parseNumber ("--jobs", text);

    // Values such as 2.5 or 0 are refused; the upper bound is the same one that caps
    // defaultThreads.
    if (value != std::floor (value) || value < 1 || value > kMaxOpenReplacements)
        usageError ("--jobs " + text + " is out of range: allowed are whole numbers from 1 to "
                    + juce::String (kMaxOpenReplacements));

    return (int) value;
}

// What getopt_long returns for each option that has no letter of its own.
enum OptionCode
{
    // With "-" at the start of the option string, getopt_long returns 1 for each argument that is
    // not an option, so file names can stand between options.
    file = 1,   // an argument that is no option, in its place among them
    // Starting at 256 keeps these codes clear of every character code getopt_long can return ('h',
    // 'j', 'o', '?', ':').
    keepGoing = 256,
    force,
    response,
    blockSize,
    sampleRate,
    state,
    saveState,
    // Must stay the last member, because parameter codes are counted up from it.
    firstParameter   // then one code per parameter, and for a toggle a second one (off)
};

int parameterCode (size_t index, bool off = false)
{
    // Each parameter gets two codes: even offsets for the value or on form, odd offsets for the
    // off form. Index 3 gives firstParameter + 6, and firstParameter + 7 for its off option.
    // Levels and choices leave their odd code unused.
    return firstParameter + 2 * (int) index + (off ? 1 : 0);
}

std::vector<option> longOptions()
{
    std::vector<option> options {
        { "help", no_argument, nullptr, 'h' },           { "output-dir", required_argument, nullptr, 'o' },
        { "jobs", required_argument, nullptr, 'j' },     { "keep-going", no_argument, nullptr, keepGoing },
        { "force", no_argument, nullptr, force },        { "response", no_argument, nullptr, response },
        { "block-size", required_argument, nullptr, blockSize }, { "sample-rate", required_argument, nullptr, sampleRate },
        { "state", required_argument, nullptr, state },  { "save-state", required_argument, nullptr, saveState },
    };

    for (size_t i = 0; i < kParameters.size(); ++i)
    {
        const auto& spec = kParameters[i];

        // Levels and choices take a value; a toggle has two argument-free options that share its
        // index.
        if (spec.kind != ParameterKind::toggle)
            options.push_back ({ spec.option, required_argument, nullptr, parameterCode (i) });
        else
        {
            options.push_back ({ spec.option, no_argument, nullptr, parameterCode (i) });
            options.push_back ({ spec.offOption, no_argument, nullptr, parameterCode (i, true) });
        }
    }

    // getopt_long needs an all-zero entry to mark the end of the table.
    options.push_back ({});
    return options;
}

Settings parseCommandLine (int argc, char** argv)
{
    Settings settings;
    const auto options = longOptions();
    // Stops getopt_long from printing its own messages; the ':' and '?' cases below report errors
    // in this program's words.
    opterr = 0;   // every message is ours

    // "-": arguments that are no options come back in their place; ":": a missing value is told apart.
    for (int code; (code = getopt_long (argc, argv, "-:hj:o:", options.data(), nullptr)) != -1;)
    {
        // The option as given, without an attached value.
        const auto given = juce::String::fromUTF8 (argv[optind - 1]).upToFirstOccurrenceOf ("=", false, false);
        // optarg is null for options without a value, so value is then empty.
        const auto value = juce::String::fromUTF8 (optarg != nullptr ? optarg : "");

        switch (code)
        {
            // For code 1, optarg holds the non-option argument itself.
            case file:       settings.files.add (value); break;
            case 'h':        settings.help = true; break;
            case 'j':        settings.threads = parseThreads (value); break;
            case keepGoing:  settings.keepGoing = true; break;
            case force:      settings.force = true; break;
            case response:   settings.response = true; break;

            case 'o':
                // "-o ''" would name no folder, so it is refused here instead of being resolved
                // later.
                if (value.isEmpty())
                    usageError ("--output-dir needs a folder name");

                settings.outputFolder = value;
                break;

            case blockSize:
            {
                const auto size = parseNumber ("--block-size", value);

                // Whole numbers only: 512.5 and 0 are refused, and so is 65537.
                if (size != std::floor (size) || size < kMinBlockSize || size > kMaxBlockSize)
                    usageError ("--block-size " + juce::String (size) + " is out of range: allowed are whole numbers from "
                                + juce::String (kMinBlockSize) + " to " + juce::String (kMaxBlockSize));

                settings.blockSize = (int) size;
                break;
            }

            case sampleRate:
            {
                const auto rate = parseNumber ("--sample-rate", value);

                // Fractional rates such as 44100.5 pass; only the bounds are checked.
                if (rate < 1000.0 || rate > 768000.0)
                    usageError ("--sample-rate " + juce::String (rate) + " is out of range: allowed 1000 to 768000 Hz");

                settings.sampleRate = rate;
                break;
            }

            case state:
            case saveState:
            {
                const auto flag = code == state ? "--state" : "--save-state";

                if (value.isEmpty())
                    usageError (juce::String (flag) + " needs a file name");

                (code == state ? settings.stateFile : settings.saveStateFile) = value;
                break;
            }

            // A "-:" option string makes a missing value come back as ':'. usageError never
            // returns, so no case below needs a break.
            case ':':
                usageError (given + " needs a value");

            case '?':
                // A known long option given a value it does not take, or an unknown option.
                if (given.startsWith ("--") && optopt != 0)
                    usageError (given + " takes no value");

                // For an unknown short option the argument may bundle several letters, so the
                // letter comes from optopt rather than from the argument.
                usageError ("unknown option '" + (given.startsWith ("--") ? given : "-" + juce::String::charToString ((juce::juce_wchar) optopt)) + "'");

            default:
            {
                // Halving the offset from firstParameter recovers the parameter index, and its
                // parity tells the on form from the off form (see parameterCode).
                const auto index = (size_t) (code - firstParameter) / 2;
                const auto& spec = kParameters[index];
                const auto flag = juce::String ("--") + ((code - firstParameter) % 2 == 0 ? spec.option : spec.offOption);
                const auto parameter = (param::Index) index;

                // Only parsing happens here; range checks wait until every option has been read,
                // in applySettings.
                if (spec.kind == ParameterKind::level)
                    settings.parameters.push_back ({ flag, parameter, (float) parseNumber (flag, value) });
                else if (spec.kind == ParameterKind::choice)
                    settings.parameters.push_back ({ flag, parameter, (float) parseChoice (spec, flag, value) });
                else
                    settings.parameters.push_back ({ flag, parameter, (code - firstParameter) % 2 == 0 ? 1.0f : 0.0f });
            }
        }
    }

    // Whatever follows "--".
    for (int i = optind; i < argc; ++i)
        settings.files.add (juce::String::fromUTF8 (argv[i]));

    return settings;
}

void loadState (QVNProcessor& processor, const juce::String& path)
{
    const auto what = "--state file '" + path + "'";
    // readRegularFile reads the whole file that the path names.
    const auto block = readRegularFile (fileFromArgument (path), what);
    // Anything beyond the int range is far beyond the largest state, and is refused as such.
    const auto size = (int) std::min<size_t> (block.getSize(), INT_MAX);
    juce::String problem;

    // The processor reads the block with the same reader, so it takes exactly the blocks accepted here.
    if (! qvn::readStateBlock (block.getData(), size, &problem).has_value())
        fail (what + " is not a saved QVN-1 state: " + problem);

    processor.setStateInformation (block.getData(), size);
}

void applySettings (QVNProcessor& processor, const Settings& settings)
{
    // Every value is checked before any is applied, so an error leaves nothing half-set.
    for (const auto& s : settings.parameters)
    {
        // s.parameter indexes kParameters, and the same index is used to find the processor
        // parameter below.
        const auto& spec = kParameters[s.parameter];

        if (s.value < spec.minimum || s.value > spec.maximum)
            usageError (s.flag + " " + juce::String (s.value) + " is out of range: allowed " + rangeOf (spec));
    }

    for (const auto& s : settings.parameters)
    {
        auto* parameter = processor.parameters.getParameter (kParameters[s.parameter].id);
        // The host-facing parameter takes a 0..1 value, so the plain value is converted with the
        // parameter's own range first.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (s.value));
    }
}

void warnAboutIneffectiveOptions (QVNProcessor& processor, const Settings& settings)
{
    // Read after --state and the options have been applied, so it reflects a loaded state as well
    // as --linked or --unlinked options on the command line.
    const auto linked = processor.parameters.getRawParameterValue (kParameters[param::compLink].id)->load() > 0.5f;

    for (const auto& s : settings.parameters)
    {
        // One note per offending option, so a parameter given twice is reported twice.
        if (linked && (s.parameter == param::compLo || s.parameter == param::compHi))
            std::fprintf (stderr, "%s: note: %s has no effect while low and high are linked (add --unlinked)\n",
                          kProgram, s.flag.toRawUTF8());
        else if (! linked && s.parameter == param::phon)
            std::fprintf (stderr, "%s: note: --phon has no effect while unlinked (--comp-lo/--comp-hi apply)\n",
                          kProgram);
    }
}

//==============================================================================
void printResponse (QVNProcessor& processor, double sampleRate, int blockSize)
{
    // Preparation designs the set for the current parameters synchronously and publishes its snapshot.
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    // setRateAndBufferSizeDetails comes first so the processor already reports this rate and block
    // size while it prepares.
    processor.prepareToPlay (sampleRate, blockSize);

    // The lease keeps the snapshot alive while its arrays are read below.
    const auto lease = processor.designs().lease();
    const auto* snapshot = lease.get();

    // A null snapshot means preparation published nothing; this fails with the ordinary exit code
    // 1.
    if (snapshot == nullptr)
        fail ("internal error: the processor published no response");

    // The target column uses the low value of the effective compensation for every frequency.
    const auto level = processor.effectiveCompensation().low;
    std::printf ("frequency_hz,achieved_db,target_db\n");

    // Only the first numBelowNyquist display frequencies are printed; the rest lie at or above
    // half the sample rate.
    for (int i = 0; i < snapshot->numBelowNyquist; ++i)
    {
        const auto f = snapshot->frequencies[(size_t) i];
        std::printf ("%.6g,%.5f,%.5f\n", (double) f, (double) snapshot->magnitudesDb[(size_t) i],
                     (double) ISO226::targetGainDb (f, level, snapshot->contours));
    }

    // Flushes so the whole CSV is out even if a later step fails.
    std::fflush (stdout);
}

//==============================================================================
juce::String quoted (const juce::String& role, const juce::String& path)
{
    return role + " '" + path + "'";
}

// The (input, output) pairs the command line asks for: INPUT OUTPUT, or every INPUT into FOLDER.
std::vector<Job> listJobs (const Settings& settings)
{
    std::vector<Job> jobs;

    if (! settings.outputFolder.has_value())
    {
        // run has already checked that exactly two file names were given when there is no output
        // folder.
        jobs.push_back ({ fileFromArgument (settings.files[0]), fileFromArgument (settings.files[1]),
                          quoted ("INPUT", settings.files[0]), quoted ("OUTPUT", settings.files[1]) });
        return jobs;
    }

    const auto folderArgument = *settings.outputFolder;
    const auto folder = fileFromArgument (folderArgument);

    // Checked once for the whole batch, before any input is looked at.
    if (! folder.isDirectory())
        fail ("the output folder '" + folderArgument + "' " + (folder.exists() ? "is not a folder" : "does not exist"));

    for (const auto& path : settings.files)
    {
        const auto input = fileFromArgument (path);
        const auto name = input.getFileName();
        // The displayed output name trims trailing slashes from the folder as typed, so "out//"
        // with "a.wav" shows as "out/a.wav". Two inputs with the same file name map to the same
        // output; checkJobs refuses the second.
        jobs.push_back ({ input, folder.getChildFile (name), quoted ("INPUT", path),
                          quoted ("OUTPUT", folderArgument.trimCharactersAtEnd ("/") + "/" + name) });
    }

    return jobs;
}

// Checks one job before anything is written: a readable input, an output that may be replaced and
// is no input, a format that can be written. Completes the job with what it learnt.
void checkJob (Job& job, const std::map<std::pair<dev_t, ino_t>, juce::String>& inputs, bool force)
{
    // The input is opened here; the header's frame count and sample rate are stored on the job for
    // the render.
    const AudioInput input (job.input, job.inputName);
    job.declaredFrames = input.declaredFrames();
    job.sampleRate = input.sampleRate();

    struct stat info {};

    // Compares device and inode rather than paths, so a hard link or a second path to an input is
    // caught. An output that does not exist yet skips this test.
    if (::stat (job.output.getFullPathName().toRawUTF8(), &info) == 0)
        if (const auto same = inputs.find ({ info.st_dev, info.st_ino }); same != inputs.end())
            fail (job.outputName + " is the same file as " + same->second + "; an input is never overwritten");

    // Runs after the same-file test so that an output that is also an input is reported as such,
    // not as a write problem.
    checkReplaceable (job.output, job.outputName, force);
    job.encoding = chooseEncoding (input, job.output, job.outputName);

    // A note is printed for a job whose sample format the output type cannot keep exactly; the job
    // still goes ahead.
    if (job.encoding.note.isNotEmpty())
        std::fprintf (stderr, "%s: note: %s\n", kProgram, job.encoding.note.toRawUTF8());
}

// Checks every job. A failed check ends the program, or with --keep-going drops the job and is
// counted against the batch.
juce::StringArray checkJobs (std::vector<Job>& jobs, bool keepGoing, bool force)
{
    // Built from every job before any is checked, so an output matching a later job's input is
    // caught too. An input that stat cannot read is left out of the map.
    std::map<std::pair<dev_t, ino_t>, juce::String> inputs;
    std::map<juce::String, juce::String> outputs;

    for (const auto& job : jobs)
        if (struct stat info {}; ::stat (job.input.getFullPathName().toRawUTF8(), &info) == 0)
            inputs.emplace (std::make_pair (info.st_dev, info.st_ino), job.inputName);

    juce::StringArray refusals;
    std::vector<Job> accepted;

    for (auto& job : jobs)
    {
        try
        {
            // The output path is claimed before the job's own checks, so even a refused job keeps
            // its output and a later job with the same output is refused as well.
            const auto [earlier, isNew] = outputs.emplace (job.output.getFullPathName(), job.inputName);

            if (! isNew)
                fail (earlier->second + " and " + job.inputName + " would both be written to " + job.outputName);

            checkJob (job, inputs, force);
            accepted.push_back (job);
        }
        catch (const Failure& failure)
        {
            // Without --keep-going the first refusal propagates to main and ends the program
            // before anything is written.
            if (! keepGoing)
                throw;

            std::fprintf (stderr, "%s: %s\n", kProgram, failure.message.toRawUTF8());
            refusals.add (failure.message);
        }
    }

    // Only the jobs that passed remain, in command-line order; the refusals are counted as
    // failures in renderAll's summary.
    jobs = std::move (accepted);
    return refusals;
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

    const auto batch = settings.outputFolder.has_value();
    // Rendering is the default: with no files and no --save-state this is true, so a bare call
    // fails below with "got 0 file names". --save-state alone only writes the state.
    const auto renders = ! settings.response && (batch || ! settings.files.isEmpty() || settings.saveStateFile.isEmpty());

    if (settings.response && (batch || ! settings.files.isEmpty()))
        usageError ("--response takes no INPUT or OUTPUT");

    if (renders && batch && settings.files.isEmpty())
        usageError ("-o needs at least one INPUT");

    // Only rendering with a single INPUT OUTPUT pair gets here; -o with at least one file was
    // handled above.
    if (renders && ! batch && settings.files.size() != 2)
        usageError ("expected INPUT and OUTPUT (or -o FOLDER and INPUT files), got " + juce::String (settings.files.size())
                    + " file name" + (settings.files.size() == 1 ? "" : "s"));

    if (settings.sampleRate.has_value() && ! settings.response)
        usageError ("--sample-rate only applies to --response (a file keeps its own rate)");

    // --state is loaded before the options are applied, so options given on the command line
    // override the loaded state.
    QVNProcessor processor;

    if (settings.stateFile.isNotEmpty())
        loadState (processor, settings.stateFile);

    applySettings (processor, settings);
    warnAboutIneffectiveOptions (processor, settings);

    // Everything about the files is checked before anything is written.
    std::vector<Job> jobs;
    juce::StringArray refusals;

    // --response and a bare --save-state skip the job checks entirely.
    if (renders)
    {
        jobs = listJobs (settings);
        refusals = checkJobs (jobs, settings.keepGoing, settings.force);
    }

    if (settings.saveStateFile.isNotEmpty())
    {
        const auto target = fileFromArgument (settings.saveStateFile);
        const auto what = "--save-state file '" + settings.saveStateFile + "'";

        // Compares with isSameFile rather than by path, so another path to a rendered file is
        // refused as well.
        for (const auto& job : jobs)
            if (isSameFile (target, job.input) || isSameFile (target, job.output))
                usageError ("--save-state must not name INPUT or OUTPUT");

        // The state is written only after every job check has passed or been dropped, and before
        // any render starts.
        checkReplaceable (target, what, settings.force);
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        writeFileAtomically (target, block, what);
    }

    if (settings.response)
    {
        // Runs after any --save-state, with the default 48000 Hz when --sample-rate is not given.
        printResponse (processor, settings.sampleRate.value_or (48000.0), settings.blockSize);
        return 0;
    }

    if (! renders)
        return 0;

    juce::MemoryBlock state;
    // The state after --state and the options, passed to renderAll as a block.
    processor.getStateInformation (state);
    return renderAll (jobs, refusals, state,
                      { settings.threads > 0 ? settings.threads : defaultThreads(), settings.blockSize, settings.keepGoing });
}
} // namespace

int main (int argc, char** argv)
{
    // Runs first of all, before any file is opened or written.
    initialiseFileSafety();

    // The processor reports latency changes through the message manager.
    const juce::ScopedJuceInitialiser_GUI framework;

    try
    {
        // Usage errors and check failures come back here as Failure exceptions.
        return run (argc, argv);
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "%s: %s\n", kProgram, failure.message.toRawUTF8());
        // Exit code 2 for usage errors, 1 for other failures.
        return failure.exitCode;
    }
    catch (const std::exception& e)
    {
        // Any other standard exception is reported the same way, with the general failure code.
        std::fprintf (stderr, "%s: %s\n", kProgram, e.what());
        return kExitFailure;
    }
}
