// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// qvn-lv2host: runs LV2 plug-ins over a generated signal or an audio file, one after the other
// over the same signal, and optionally times them.

#include "AudioFiles.h"
#include "Lv2Host.h"
#include "Processing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qvn::lv2host;

namespace
{
// Printed for --help and -h. The defaults it lists match those in Options.
const char* const usage = R"(usage: qvn-lv2host [options] --uri URI [plug-in options] [--uri URI [plug-in options] ...]

  --lv2-path PATH     plug-in search path (default: $LV2_PATH, else lilv's default path)
  --bundle DIR        load this bundle before the search path (repeatable); its plug-ins win
  --list-plugins      print the URI of every plug-in found and exit
  --list              describe each --uri plug-in (parameters in index order, ports) and exit
  --rate HZ           sample rate of the generated signal (48000); --in uses the file's rate
  --block N           block length (512)
  --seconds S         length of the generated signal (10)
  --channels N        channels of the generated signal (2)
  --signal KIND       noise | sweep | sine:HZ  (sweep)
  --level DB          level of the generated signal, dBFS peak (RMS for noise) (-20)
  --in FILE           process this audio file (WAV, FLAC, ...) instead of a generated signal
  --time              report CPU time per plug-in and print a summary table
  --repeat N          run each plug-in N times over the signal (same instance) and report the
                      fastest run (1)
  --freewheel         render as a host does offline: each plug-in's lv2:freeWheeling port on
  --instances N       run N instances of each plug-in side by side, every block through each (1)
  --realtime          pace the blocks in real time, as a live session does (with --time, the CPU
                      then includes what the plug-ins' threads do between blocks)

plug-in options (apply to the --uri before them):
  --set NAME=VALUE    a patch parameter (symbol, label or URI), sent as patch:Set, or an input control
                      port (symbol); e.g. --set enabled=0 switches a plug-in off as a host does.
  --label TEXT        the plug-in's name in the summary table
  --out FILE          write its output as 32-bit float WAV
)";

// One --uri together with the plug-in options that follow it.
struct PluginJob
{
    std::string uri, label, outPath;
    // Settings are kept in command-line order, and each instance of the job gets them in that
    // order.
    std::vector<std::pair<std::string, float>> settings;
};

struct Options
{
    std::string lv2Path, inPath, signal = "sweep";
    std::vector<std::string> bundles;
    std::vector<PluginJob> jobs;
    double rate = 48000.0, seconds = 10.0, levelDb = -20.0;
    int block = 512, channels = 2, repeat = 1, instances = 1;
    bool listPlugins = false, list = false, time = false, freeWheeling = false, realtime = false;
};

// Exits with status 2 for usage and setup errors. Status 1 is reserved for non-finite output.
[[noreturn]] void fail (const std::string& message)
{
    std::fprintf (stderr, "qvn-lv2host: %s\n", message.c_str());
    std::exit (2);
}

// The whole argument must parse as a finite number: "12x", an empty string, "inf" and "nan" all
// fail, while forms strtod accepts, such as "1e3", pass.
double number (const char* text, const char* option)
{
    char* end = nullptr;
    const double value = std::strtod (text, &end);
    if (end == text || *end != '\0' || ! std::isfinite (value))
        fail (std::string ("bad number for ") + option + ": " + text);
    return value;
}

// Reads the arguments in one pass. Global options may appear anywhere, and plug-in options attach
// to the latest --uri, so "--uri A --set g=1 --uri B" gives only A the setting.
Options parse (int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Consumes the next argument, so a value such as "-20" is not mistaken for an option.
        const auto value = [&]() -> const char*
        {
            if (i + 1 >= argc)
                fail (a + " needs a value");
            return argv[++i];
        };
        // Used by the plug-in options, which need an earlier --uri to attach to.
        const auto job = [&]() -> PluginJob&
        {
            if (o.jobs.empty())
                fail (a + " must follow the --uri it applies to");
            return o.jobs.back();
        };

        // Integer options are cast from the parsed double, which truncates: "--block 512.9"
        // becomes 512. Their ranges are checked only after all arguments have been read.
        if (a == "--help" || a == "-h") { std::fputs (usage, stdout); std::exit (0); }
        else if (a == "--lv2-path") o.lv2Path = value();
        else if (a == "--bundle") o.bundles.emplace_back (value());
        else if (a == "--list-plugins") o.listPlugins = true;
        else if (a == "--list") o.list = true;
        else if (a == "--rate") o.rate = number (value(), "--rate");
        else if (a == "--block") o.block = (int) number (value(), "--block");
        else if (a == "--seconds") o.seconds = number (value(), "--seconds");
        else if (a == "--channels") o.channels = (int) number (value(), "--channels");
        else if (a == "--signal") o.signal = value();
        else if (a == "--level") o.levelDb = number (value(), "--level");
        else if (a == "--in") o.inPath = value();
        else if (a == "--time") o.time = true;
        else if (a == "--repeat") o.repeat = (int) number (value(), "--repeat");
        else if (a == "--freewheel") o.freeWheeling = true;
        else if (a == "--instances") o.instances = (int) number (value(), "--instances");
        else if (a == "--realtime") o.realtime = true;
        else if (a == "--uri") o.jobs.push_back ({ value(), {}, {}, {} });
        else if (a == "--label") job().label = value();
        else if (a == "--out") job().outPath = value();
        else if (a == "--set")
        {
            // Splits at the first '=' and requires a non-empty name. "gain=-3" gives ("gain", -3),
            // while "a=b=c" fails because "b=c" is not a number.
            const std::string s = value();
            const auto eq = s.find ('=');
            if (eq == std::string::npos || eq == 0)
                fail ("--set needs NAME=VALUE, got " + s);
            job().settings.emplace_back (s.substr (0, eq), (float) number (s.c_str() + eq + 1, "--set"));
        }
        else fail ("unknown option " + a + " (see --help)");
    }
    // The range checks run after parsing, so the order of options on the command line does not
    // matter. 1 << 20 is 1048576.
    if (o.block < 1 || o.block > 1 << 20)
        fail ("--block must be between 1 and 1048576");
    if (o.rate < 1000.0 || o.rate > 1536000.0)
        fail ("--rate must be between 1000 and 1536000");
    if (o.repeat < 1 || o.repeat > 1000)
        fail ("--repeat must be between 1 and 1000");
    if (o.instances < 1 || o.instances > 1000)
        fail ("--instances must be between 1 and 1000");
    if (o.channels < 1 || o.channels > 64)
        fail ("--channels must be between 1 and 64");
    return o;
}

const char* kindName (PortKind k)
{
    switch (k)
    {
        case PortKind::audio:   return "audio";
        case PortKind::control: return "control";
        case PortKind::atom:    return "atom";
        case PortKind::cv:      return "cv";
        case PortKind::other:   break;
    }
    return "other";
}

// Prints what --list shows for one plug-in: its required features, its parameters in declaration
// order, and its ports with their ranges.
void describe (const PluginDescription& d)
{
    std::printf ("%s <%s>\n  bundle %s\n", d.name.c_str(), d.uri.c_str(), d.bundleUri.c_str());
    for (const auto& f : d.requiredFeatures)
        std::printf ("  requires %s\n", f.c_str());
    std::printf ("  %zu parameters (patch:writable), in index order:\n", d.parameters.size());
    for (size_t i = 0; i < d.parameters.size(); ++i)
    {
        const auto& p = d.parameters[i];
        std::printf ("    %2zu %-18s %-18s min %g max %g default %g%s\n", i, p.symbol.c_str(),
                     ("\"" + p.label + "\"").c_str(), (double) p.minimum, (double) p.maximum,
                     (double) p.defaultValue, p.toggled ? " toggled" : "");
    }
    std::printf ("  %zu ports:\n", d.ports.size());
    for (const auto& p : d.ports)
    {
        std::printf ("    %2u %-7s %-6s %-16s", p.index, kindName (p.kind), p.isInput ? "in" : "out", p.symbol.c_str());
        if (p.kind == PortKind::control)
            std::printf (" min %g max %g default %g", (double) p.minimum, (double) p.maximum, (double) p.defaultValue);
        if (p.reportsLatency)
            std::printf (" (latency)");
        std::printf ("\n");
    }
}

// Builds a single line of per-channel RMS and peak levels. snprintf truncates any channel entry
// longer than the buffer.
std::string levels (const Audio& a)
{
    std::string s;
    char buffer[96];
    for (size_t c = 0; c < a.channels.size(); ++c)
    {
        std::snprintf (buffer, sizeof buffer, "%sch%zu rms %.2f dBFS peak %.2f dBFS", c ? ", " : "", c + 1,
                       rmsDb (a.channels[c]), peakDb (a.channels[c]));
        s += buffer;
    }
    return s;
}

// Counts NaN and infinite samples across all channels.
size_t countNonFinite (const Audio& a)
{
    size_t n = 0;
    for (const auto& channel : a.channels)
        for (const auto v : channel)
            n += std::isfinite (v) ? 0 : 1;
    return n;
}
} // namespace

// Steps: parse the options, build the world, handle the two listing modes, get the signal, then
// run each job in turn. Each job is reported as it finishes, followed by an optional timing table
// at the end.
int main (int argc, char** argv)
{
    const Options options = parse (argc, argv);
    World world (options.lv2Path, options.bundles);

    if (options.listPlugins)
    {
        for (const auto& uri : world.pluginUris())
            std::printf ("%s\n", uri.c_str());
        return 0;
    }
    // --list-plugins needs no --uri; every later mode does.
    if (options.jobs.empty())
        fail ("no plug-in given (--uri URI; see --help)");

    // Stops at the first unknown URI, leaving any later jobs undescribed.
    if (options.list)
    {
        for (const auto& job : options.jobs)
        {
            PluginDescription d;
            std::string error;
            if (! world.describe (job.uri, d, error))
                fail (error);
            describe (d);
        }
        return 0;
    }

    Audio input;
    std::string error;
    // --in takes the place of the generated signal, so --rate, --seconds, --channels, --signal and
    // --level are then unused.
    if (! options.inPath.empty())
    {
        if (! readAudio (options.inPath, input, error))
            fail (error);
    }
    else if (! generate (options.signal, options.levelDb, options.rate, options.seconds, options.channels, input))
    {
        fail ("unknown signal " + options.signal + " (noise, sweep or sine:HZ)");
    }

    const double audioSeconds = (double) input.numSamples() / input.sampleRate;
    std::printf ("signal: %s, %zu channel(s), %.0f Hz, %.3f s, blocks of %d\n",
                 options.inPath.empty() ? options.signal.c_str() : options.inPath.c_str(), input.channels.size(),
                 input.sampleRate, audioSeconds, options.block);
    std::printf ("  in:  %s\n", levels (input).c_str());

    struct Row { std::string label; RunTimes times; };
    std::vector<Row> rows;
    int status = 0;

    for (const auto& job : options.jobs)
    {
        // all owns the instances and running holds the plain pointers that runThrough takes. Both
        // go out of scope at the end of each job, so one plug-in's instances are destroyed before
        // the next plug-in's are created.
        std::vector<std::unique_ptr<Instance>> all;
        std::vector<Instance*> running;

        for (int i = 0; i < options.instances; ++i)
        {
            // The maximum block length equals --block, so runThrough never has to shorten the
            // blocks.
            all.push_back (Instance::create (world, job.uri, input.sampleRate, (uint32_t) options.block, error));
            if (all.back() == nullptr)
                fail (error);
            running.push_back (all.back().get());

            // Settings are applied before any processing, so they take effect from the first
            // block. An unknown name stops the whole program.
            for (const auto& [name, value] : job.settings)
                if (! all.back()->set (name, value))
                    fail ("<" + job.uri + "> has no parameter or input control port \"" + name + "\"");
            // Every instance is switched to freewheeling, but the note about a missing port is
            // printed only once, for the first instance.
            if (options.freeWheeling && ! all.back()->setFreeWheeling (true) && i == 0)
                std::printf ("note: <%s> has no lv2:freeWheeling port\n", job.uri.c_str());
        }

        auto& instance = all.front();
        const auto& d = instance->description();
        const std::string label = job.label.empty() ? d.name : job.label;

        Audio output;
        // Repeats reuse the same instances without resetting them, so any state left by one run
        // carries into the next. output is rebuilt on each run, so the levels and the written file
        // come from the last run. The times kept are those of the run with the lowest process CPU
        // time.
        RunTimes times = runThrough (running, input, output, (uint32_t) options.block, options.realtime);
        for (int r = 1; r < options.repeat; ++r)
        {
            const RunTimes again = runThrough (running, input, output, (uint32_t) options.block, options.realtime);
            if (again.processCpuSeconds < times.processCpuSeconds)
                times = again;
        }

        std::printf ("%s <%s>\n  bundle %s\n", label.c_str(), d.uri.c_str(), d.bundleUri.c_str());
        for (const auto& [name, value] : job.settings)
            std::printf ("  set %s = %g\n", name.c_str(), (double) value);
        // latency() returns -1 when no port reports latency, so nothing is printed then.
        if (instance->latency() >= 0.0f)
            std::printf ("  latency: %.0f samples\n", (double) instance->latency());
        std::printf ("  out: %s\n", levels (output).c_str());
        // Non-finite output marks the exit status as 1 but does not stop the remaining jobs.
        if (const auto bad = countNonFinite (output); bad > 0)
        {
            std::printf ("  ERROR: %zu non-finite output samples\n", bad);
            status = 1;
        }
        // The percentage divides CPU time by audio time: 0.5 s of CPU over 10 s of audio is 5 % of
        // one core.
        if (options.time)
            std::printf ("  cpu: %.3f s for %.3f s of audio (%.3f %% of one core; processing thread %.3f s, wall %.3f s)\n",
                         times.processCpuSeconds, audioSeconds, 100.0 * times.processCpuSeconds / audioSeconds,
                         times.threadCpuSeconds, times.wallSeconds);
        if (! job.outPath.empty())
        {
            if (! writeWav (job.outPath, output, error))
                fail (error);
            std::printf ("  wrote %s\n", job.outPath.c_str());
        }
        rows.push_back ({ label, times });
    }

    if (options.time)
    {
        std::printf ("\n%-40s %12s %14s\n", "plugin", "cpu s", "% of one core");
        for (const auto& row : rows)
            std::printf ("%-40s %12.3f %14.3f\n", row.label.c_str(), row.times.processCpuSeconds,
                         100.0 * row.times.processCpuSeconds / audioSeconds);
        // With --repeat above 1, the note says that each row is the fastest of that many runs.
        std::printf ("(CPU time of all the process's threads while each plug-in ran over %.0f s of audio%s)\n", audioSeconds,
                     options.repeat > 1 ? ("; fastest of " + std::to_string (options.repeat) + " runs").c_str() : "");
    }
    return status;
}
