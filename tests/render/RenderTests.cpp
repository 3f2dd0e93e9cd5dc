// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Runs the built qvn-render on generated files and checks what it wrote.
#include "AudioFile.h"
#include "PluginProcessor.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <pty.h>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qvn;

namespace
{
// Sample rate of the generated test files, and the rate the reference processor is prepared at, so
// the renderer's printed response and the in-process snapshot describe the same filters.
constexpr double kRate = 48000.0;
// Each format code joins a libsndfile container with a sample encoding; writeAudio takes the
// integer word size from it through render::integerBits.
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWav24 = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// No render of these small files takes long; one that hangs (a FIFO read, say) fails instead.
constexpr auto kRenderDeadline = std::chrono::seconds (120);

//==============================================================================
struct RunResult
{
    // Stays -1 when waitForExit reached the deadline and killed the process, or when no child
    // could be waited for.
    int exitCode = -1;
    // The whole of stdout.txt and stderr.txt, read only after the process has ended.
    std::string out;
    std::string err;
};

// Puts single spaces between the words, with none leading or trailing: { "--phon", "20" } gives
// "--phon 20". Used to label traces.
std::string joined (const std::vector<std::string>& words)
{
    std::string text;

    for (const auto& w : words)
        text += (text.empty() ? "" : " ") + w;

    return text;
}

std::string readText (const juce::File& f)
{
    return f.loadFileAsString().toStdString();
}

// The pointers point into the strings' own buffers, so `strings` must outlive the result and must
// not grow or be reassigned meanwhile; the trailing nullptr ends the list as execve and execv
// require. The reference is non-const because only a non-const std::string::data() gives char*.
std::vector<char*> argumentVector (std::vector<std::string>& strings)
{
    std::vector<char*> argv;

    for (auto& a : strings)
        argv.push_back (a.data());

    argv.push_back (nullptr);
    return argv;
}

// Settings for one child process of the renderer; a default-constructed value runs it as the
// test's own user, in the test's directory, with no file-size limit.
struct SpawnOptions
{
    // An empty path (the default) leaves the child in the test's working directory; see the
    // dir.empty() check in spawnRender.
    juce::File cwd;
    rlim_t fileSizeLimit = RLIM_INFINITY;   // bytes a file may grow to: a full disk, as the program sees it
    std::optional<uid_t> user;              // run as this user and its group (the test runs as root)
    std::vector<std::string> environment;   // added to the test's own, as NAME=value
};

// Starts qvn-render with its standard output and error going to files (neither is a terminal).
pid_t spawnRender (const std::vector<std::string>& args, const juce::File& logs, const SpawnOptions& options = {})
{
    // Every path and argument vector is built before fork, so that between fork and execve the
    // child makes only system calls.
    const auto outFile = logs.getChildFile ("stdout.txt").getFullPathName().toStdString();
    const auto errFile = logs.getChildFile ("stderr.txt").getFullPathName().toStdString();
    // QVN_RENDER_PATH is also passed as argv[0], so the renderer sees its own path there.
    const std::string program = QVN_RENDER_PATH;
    const auto dir = options.cwd.getFullPathName().toStdString();

    std::vector<std::string> argStrings { program };
    argStrings.insert (argStrings.end(), args.begin(), args.end());
    auto argv = argumentVector (argStrings);

    // The extra NAME=value entries are placed before every entry copied from environ.
    auto envStrings = options.environment;
    for (auto** e = environ; *e != nullptr; ++e)
        envStrings.emplace_back (*e);
    auto envp = argumentVector (envStrings);

    // fork returns 0 in the child, the child's id in the parent and -1 on failure; the parent
    // returns that value unchanged.
    const auto pid = ::fork();

    // In the child, any setup step that fails exits with 126, and a failed execve exits with 127.
    if (pid == 0)
    {
        // chdir comes first so relative INPUT and OUTPUT paths resolve from `cwd`; the log paths
        // are absolute and are not affected.
        if (! dir.empty() && ::chdir (dir.c_str()) != 0)
            ::_exit (126);

        // O_TRUNC keeps a longer log from an earlier run in the same logs folder from leaking into
        // this run's result.
        const auto o = ::open (outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto e = ::open (errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Soft and hard limits are equal, so the renderer cannot raise its own limit; with
        // RLIM_INFINITY nothing is limited.
        const rlimit limit { options.fileSizeLimit, options.fileSizeLimit };

        // After dup2 the two files are descriptors 1 and 2, the renderer's standard output and
        // standard error. The limit is set while the child still has the test's privileges.
        if (o < 0 || e < 0 || ::dup2 (o, 1) < 0 || ::dup2 (e, 2) < 0 || ::setrlimit (RLIMIT_FSIZE, &limit) != 0)
            ::_exit (126);

        // The supplementary groups are dropped and the group is set before the user, because once
        // setuid drops root the process could no longer change its group. The uid value doubles as
        // the gid.
        if (options.user.has_value() && (::setgroups (0, nullptr) != 0 || ::setgid (*options.user) != 0 || ::setuid (*options.user) != 0))
            ::_exit (126);

        ::execve (program.c_str(), argv.data(), envp.data());
        ::_exit (127);
    }

    return pid;
}

// Exit code, or 128 + the signal that ended the process; -1 if it was still running at the deadline.
int waitForExit (pid_t pid)
{
    // One deadline for the whole wait; polling goes on only while the child is running and the
    // deadline has not passed.
    const auto deadline = std::chrono::steady_clock::now() + kRenderDeadline;
    int status = 0;

    // A pid of 0 or -1 (fork failed) skips the wait entirely and yields -1.
    while (pid > 0)
    {
        // WNOHANG makes this a poll: 0 means still running, which lets the loop check the deadline
        // between polls.
        const auto done = ::waitpid (pid, &status, WNOHANG);

        // A process ended by SIGTERM (15) gives 143. One that exited normally gives its own exit
        // status, from 0 to 255.
        if (done == pid)
            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

        // A waitpid error (for example, no such child) also ends the wait, through the kill below.
        if (done < 0 || std::chrono::steady_clock::now() > deadline)
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    // A child still running is killed and then reaped with a blocking waitpid, so no process
    // outlives the test case.
    if (pid > 0)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }

    return -1;
}

// The logs are read after the wait, so they hold everything the run wrote, including the partial
// output of a run killed at the deadline.
RunResult runRender (const std::vector<std::string>& args, const juce::File& logs, const SpawnOptions& options = {})
{
    RunResult result;
    result.exitCode = waitForExit (spawnRender (args, logs, options));
    result.out = readText (logs.getChildFile ("stdout.txt"));
    result.err = readText (logs.getChildFile ("stderr.txt"));
    return result;
}

bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}

//==============================================================================
struct Audio
{
    // Filled by readAudio; `format` is libsndfile's format code as read back, which tests compare
    // with the code the file was meant to have.
    juce::AudioBuffer<float> samples;
    int sampleRate = 0;
    int format = 0;
};

// Writes with libsndfile; integer words are rounded exactly, so what reads back is known.
void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate, int format)
{
    // Zero-initialised: for writing, libsndfile takes only samplerate, channels and format from
    // it.
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = samples.getNumChannels();
    info.format = format;
    SNDFILE* sndfile = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    // In a void helper, ASSERT_NE returns from writeAudio only; the calling test goes on and fails
    // at its own checks.
    ASSERT_NE (sndfile, nullptr) << sf_strerror (nullptr);

    const auto channels = (size_t) samples.getNumChannels();
    const auto frames = (size_t) samples.getNumSamples();
    // A positive value selects the path that writes integer words. Any other value writes the
    // floats unchanged.
    const auto bits = qvn::render::integerBits (format);
    std::vector<float> floats (channels * frames);
    std::vector<int> words (channels * frames);

    for (size_t i = 0; i < frames; ++i)
    {
        for (size_t c = 0; c < channels; ++c)
        {
            const auto x = samples.getSample ((int) c, (int) i);
            floats[i * channels + c] = x;

            if (bits > 0)
            {
                // For 16 bits, scale is 32768: x = 0.2 gives nearbyint(6553.6) = 6554, clamped to
                // -32768…32767, then shifted left by 16 into a 32-bit word. libsndfile stores the
                // top 16 bits, so the file holds exactly 6554.
                const auto scale = std::ldexp (1.0, bits - 1);
                const auto q = std::clamp (std::nearbyint (x * scale), -scale, scale - 1.0);
                // Formed in 64 bits; the result always fits in int, since q lies in
                // -2^(bits-1)…2^(bits-1)-1 and the shift is 32 - bits.
                words[i * channels + c] = (int) ((juce::int64) q * ((juce::int64) 1 << (32 - bits)));
            }
        }
    }

    // Counts are in frames (one sample per channel), matching the interleaved vectors of channels
    // * frames values.
    const auto written = bits > 0 ? sf_writef_int (sndfile, words.data(), (sf_count_t) frames)
                                  : sf_writef_float (sndfile, floats.data(), (sf_count_t) frames);
    // EXPECT rather than ASSERT, so sf_close still runs after a short write.
    EXPECT_EQ (written, (sf_count_t) frames) << sf_strerror (sndfile);
    EXPECT_EQ (sf_close (sndfile), 0);
}

// On an open failure the test is marked failed and an empty Audio is returned (no channels, rate
// 0, format 0), so callers then fail their size checks instead of crashing.
Audio readAudio (const juce::File& file)
{
    Audio audio;
    SF_INFO info {};
    SNDFILE* sndfile = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);

    if (sndfile == nullptr)
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName() << ": " << sf_strerror (nullptr);
        return audio;
    }

    std::vector<float> interleaved;
    // Room for 4096 frames of every channel at once.
    std::vector<float> chunk ((size_t) info.channels * 4096);

    // Reading stops at 0 (end of file) or at a negative count. Only the n frames actually read are
    // appended, so a last partial chunk adds no stale samples.
    for (sf_count_t n; (n = sf_readf_float (sndfile, chunk.data(), 4096)) > 0;)
        interleaved.insert (interleaved.end(), chunk.begin(), chunk.begin() + n * info.channels);

    sf_close (sndfile);
    // Frames are derived from the interleaved total. For example, 24690 values over 2 channels
    // give 12345 frames.
    const auto frames = (int) (interleaved.size() / (size_t) info.channels);
    audio.samples.setSize (info.channels, frames);

    // De-interleaves: sample c of frame i sits at i * channels + c.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < info.channels; ++c)
            audio.samples.setSample (c, i, interleaved[(size_t) (i * info.channels + c)]);

    audio.sampleRate = info.samplerate;
    audio.format = info.format;
    return audio;
}

// Gaussian samples with standard deviation `rms`, clamped to ±0.99 so no sample reaches full
// scale. The same seed gives the same buffer within one build, which keeps the comparisons between
// runs repeatable.
juce::AudioBuffer<float> whiteNoise (int channels, int numSamples, float rms, unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<float> normal (0.0f, rms);
    juce::AudioBuffer<float> buffer (channels, numSamples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (c, i, std::clamp (normal (generator), -0.99f, 0.99f));

    return buffer;
}

// Walks a's channels and samples, so b must have at least as many of each. Callers assert equal
// lengths first. Returns 0 for buffers that are equal sample for sample.
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float worst = 0.0f;

    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (a.getSample (c, i) - b.getSample (c, i)));

    return worst;
}

//==============================================================================
struct ResponsePoint
{
    // The three fields hold the three CSV columns, in header order.
    double frequency;
    double achievedDb;
    double targetDb;
};

// Blank lines are dropped, so a trailing newline adds no row. A wrong header yields no points, and
// a line without exactly three fields is reported and skipped; either way callers see fewer points
// and fail their size checks.
std::vector<ResponsePoint> parseResponse (const std::string& csv)
{
    juce::StringArray lines;
    lines.addLines (juce::String (csv));
    lines.removeEmptyStrings();
    std::vector<ResponsePoint> points;

    if (lines.isEmpty() || lines[0] != "frequency_hz,achieved_db,target_db")
    {
        ADD_FAILURE() << "unexpected CSV header in:\n" << csv.substr (0, 200);
        return points;
    }

    for (int i = 1; i < lines.size(); ++i)
    {
        juce::StringArray fields;
        // Split on commas only, with no quote characters, so every field is a bare number.
        fields.addTokens (lines[i], ",", "");

        if (fields.size() != 3)
        {
            ADD_FAILURE() << "bad CSV line: " << lines[i];
            continue;
        }

        points.push_back ({ fields[0].getDoubleValue(), fields[1].getDoubleValue(), fields[2].getDoubleValue() });
    }

    return points;
}

// The achieved response between the listed frequencies, interpolated linearly in dB over log frequency.
double responseDbAt (const std::vector<ResponsePoint>& points, double f)
{
    if (f <= points.front().frequency)
        return points.front().achievedDb;

    for (size_t i = 1; i < points.size(); ++i)
    {
        if (f <= points[i].frequency)
        {
            const auto t = std::log (f / points[i - 1].frequency) / std::log (points[i].frequency / points[i - 1].frequency);
            return points[i - 1].achievedDb + t * (points[i].achievedDb - points[i - 1].achievedDb);
        }
    }

    return points.back().achievedDb;
}

// Welch power spectrum (Hann window, half overlap), summed over channels and frames.
std::vector<double> powerSpectrum (const juce::AudioBuffer<float>& audio, int order)
{
    // Order 16 gives 65536-sample frames and 32769 bins, from 0 Hz up to half the sample rate.
    const auto size = 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<double> power ((size_t) size / 2 + 1, 0.0);
    // Twice the frame length, because JUCE's real-only forward transform works in place and writes
    // interleaved real and imaginary parts.
    std::vector<float> frame ((size_t) size * 2);

    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        // Frames advance by half their length. A frame that would run past the end is dropped, so
        // a signal shorter than one frame contributes nothing.
        for (int start = 0; start + size <= audio.getNumSamples(); start += size / 2)
        {
            for (int i = 0; i < size; ++i)
            {
                // A periodic Hann window (it divides by size, not size - 1).
                const auto w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / size);
                frame[(size_t) i] = (float) (w * audio.getSample (c, start + i));
            }

            // The upper half still holds the previous transform's output and must be zero before
            // each new frame.
            std::fill (frame.begin() + size, frame.end(), 0.0f);
            // `true` computes only the non-negative frequencies. Bin k's real part lands at 2k and
            // its imaginary part at 2k + 1.
            fft.performRealOnlyForwardTransform (frame.data(), true);

            // The powers are summed without normalising, so their absolute scale depends on the
            // frame count. Callers use only ratios between spectra of equally long signals.
            for (size_t k = 0; k < power.size(); ++k)
                power[k] += (double) frame[2 * k] * frame[2 * k] + (double) frame[2 * k + 1] * frame[2 * k + 1];
        }
    }

    return power;
}

// Lag (output relative to input) where the cross-correlation of two equally long signals peaks.
int crossCorrelationPeakLag (const float* input, const float* output, int numSamples, int maxLag)
{
    // The smallest order with 2^order ≥ 2 * numSamples, so the circular correlation cannot wrap
    // one lag onto another. For 100003 samples that is order 18 (262144).
    int order = 1;

    while ((1 << order) < 2 * numSamples)
        ++order;

    const auto size = 1 << order;
    juce::dsp::FFT fft (order);
    // Zero-padded to the transform size, with room for the interleaved spectrum.
    std::vector<float> a ((size_t) size * 2, 0.0f);
    std::vector<float> b ((size_t) size * 2, 0.0f);
    std::copy (input, input + numSamples, a.begin());
    std::copy (output, output + numSamples, b.begin());
    // Without the flag the transform fills every bin, which the loop below multiplies over all
    // `size` entries.
    fft.performRealOnlyForwardTransform (a.data());
    fft.performRealOnlyForwardTransform (b.data());

    // conj(A) * B, then back: element n is sum over t of input[t] * output[t + n].
    for (int k = 0; k < size; ++k)
    {
        const std::complex<float> x (a[(size_t) (2 * k)], a[(size_t) (2 * k + 1)]);
        const std::complex<float> y (b[(size_t) (2 * k)], b[(size_t) (2 * k + 1)]);
        const auto z = std::conj (x) * y;
        a[(size_t) (2 * k)] = z.real();
        a[(size_t) (2 * k + 1)] = z.imag();
    }

    // Only the position of the largest value matters, so the transform's scale factor is left as
    // it is.
    fft.performRealOnlyInverseTransform (a.data());

    int bestLag = 0;
    float best = -1.0f;

    // Negative lags are read from the wrapped end: lag -3 reads index size - 3.
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        // The absolute value lets a polarity-inverted output still peak at its true lag.
        const auto value = std::abs (a[(size_t) ((lag + size) % size)]);

        // A strict comparison keeps the earliest (most negative) lag when values tie.
        if (value > best)
        {
            best = value;
            bestLag = lag;
        }
    }

    return bestLag;
}


//==============================================================================
class RenderTest : public ::testing::Test
{
protected:
    // Each case gets a fresh folder in the temporary directory; getNonexistentChildFile adds a
    // suffix if that name is taken already.
    void SetUp() override
    {
        // ctest runs the cases as parallel processes: the process id keeps their folders apart.
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getNonexistentChildFile ("qvn-render-test-" + juce::String ((int) ::getpid()), "", false);
        // Inputs and outputs live in `work`, whose listing the tests compare. The logs stay
        // outside it, so stdout.txt and stderr.txt never show up in those listings.
        work = root.getChildFile ("work");
        logs = root.getChildFile ("logs");
        ASSERT_TRUE (work.createDirectory());
        ASSERT_TRUE (logs.createDirectory());
    }

    // Removes everything under `root`, including files a killed render left behind.
    void TearDown() override { root.deleteRecursively(); }

    std::string path (const std::string& name) const { return work.getChildFile (name).getFullPathName().toStdString(); }

    RunResult run (const std::vector<std::string>& args, const SpawnOptions& options = {}) const
    {
        return runRender (args, logs, options);
    }

    // Renders and expects success; returns what was written.
    Audio renderOk (const std::string& input, const std::string& output, std::vector<std::string> options) const
    {
        options.push_back (input);
        options.push_back (output);
        const auto result = run (options);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        // The output is read even after a failed run; readAudio then adds its own failure.
        return readAudio (juce::File (output));
    }

    // Runs with --response appended and parses standard output as the response CSV.
    std::vector<ResponsePoint> response (std::vector<std::string> options) const
    {
        options.push_back ("--response");
        const auto result = run (options);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        return parseResponse (result.out);
    }

    // Lists names only, one level deep. ignoreHiddenFiles is not passed, so dot-named temporary
    // files are listed too.
    std::set<juce::String> listing (const juce::File& folder) const
    {
        std::set<juce::String> names;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
            names.insert (entry.getFile().getFileName());

        return names;
    }

    std::set<juce::String> workListing() const { return listing (work); }

    // Waits (with a deadline) until a render has written into a file in the work folder that was
    // not in `before`. A file it has only just made may not be registered for removal yet: the
    // renderer takes it for its own only once it holds it.
    bool waitForNewFile (const std::set<juce::String>& before) const
    {
        // Polls every 5 ms until the same deadline a render gets.
        const auto deadline = std::chrono::steady_clock::now() + kRenderDeadline;

        while (std::chrono::steady_clock::now() < deadline)
        {
            // A new file still of size 0 does not count; only one the render has started writing
            // into does.
            for (const auto& name : workListing())
                if (before.count (name) == 0 && work.getChildFile (name).getSize() > 0)
                    return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return false;
    }

    juce::File root, work, logs;
};

//==============================================================================
// With default parameters the compensation is flat: every lossless sample format and channel
// count comes back in its own file type, format, rate and length, with its samples unchanged.
TEST_F (RenderTest, DefaultParametersReturnTheInputUnchanged)
{
    // One format at one rate, tried with each channel count in the list.
    struct Case
    {
        const char* extension;
        int format;
        double sampleRate;
        std::vector<int> channelCounts;
    };

    // Channel counts 1, 2, 6 and 16.
    const std::vector<int> all { 1, 2, 6, 16 };
    const Case cases[] = {
        { "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050.0, all },   { "wav", kWav16, 44100.0, all },
        { "wav", kWav24, 48000.0, all },                             { "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 48000.0, { 2 } },
        { "wav", kWavFloat, 96000.0, all },                          { "wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 48000.0, { 2 } },
        { "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8000.0, { 1 } }, { "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100.0, all },
        { "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 88200.0, { 2 } }, { "aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 48000.0, { 2 } },
        { "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100.0, { 1, 2, 6 } },
        { "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000.0, { 2 } },
    };

    for (const auto& c : cases)
    {
        for (const auto channels : c.channelCounts)
        {
            // Labels each failure with extension, format code and channel count, since one test
            // covers every case.
            SCOPED_TRACE (juce::String (c.extension) + " 0x" + juce::String::toHexString (c.format) + ", "
                          + juce::String (channels) + " channels");
            const auto in = path (std::string ("in.") + c.extension);
            const auto out = path (std::string ("out.") + c.extension);
            // 12345 frames, a length no usual block size divides; the seed is the channel count,
            // so each case gets its own noise.
            writeAudio (juce::File (in), whiteNoise (channels, 12345, 0.2f, (unsigned) channels), c.sampleRate, c.format);
            // The reference is the input as read back from disk, after quantisation, not the float
            // buffer.
            const auto source = readAudio (juce::File (in));
            const auto result = renderOk (in, out, {});

            ASSERT_EQ (result.samples.getNumChannels(), channels);
            ASSERT_EQ (result.samples.getNumSamples(), source.samples.getNumSamples());
            EXPECT_EQ (result.sampleRate, (int) c.sampleRate);
            EXPECT_EQ (result.format, c.format);
            // Equality to zero: the flat default path must return every stored sample exactly.
            EXPECT_EQ (maxDifference (source.samples, result.samples), 0.0f);
        }
    }
}

// Signal-to-noise ratio of `actual` against `reference`, in dB.
double snrDb (const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& actual)
{
    // The energy of the reference over the energy of the difference. Identical buffers give
    // infinity; a difference with 1/100 of the reference's RMS gives 40 dB.
    double signal = 0.0, noise = 0.0;

    for (int c = 0; c < reference.getNumChannels(); ++c)
        for (int i = 0; i < reference.getNumSamples(); ++i)
        {
            signal += std::pow (reference.getSample (c, i), 2.0);
            noise += std::pow (reference.getSample (c, i) - actual.getSample (c, i), 2.0);
        }

    return noise > 0.0 ? 10.0 * std::log10 (signal / noise) : std::numeric_limits<double>::infinity();
}

// A 440 Hz tone at 0.3 plus a tone at 2000 + 500 * channel Hz at 0.1, so channels differ and the
// peak stays at or below 0.4.
juce::AudioBuffer<float> twoTones (int channels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> buffer (channels, numSamples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = i / sampleRate;
            buffer.setSample (c, i, (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * 440.0 * t)
                                             + 0.1 * std::sin (juce::MathConstants<double>::twoPi * (2000.0 + 500 * c) * t)));
        }

    return buffer;
}

// OUTPUT's extension picks the file type. The sample format is the input's where that type can
// store it; otherwise the nearest one is used and a note says so. Lossy files are encoded again
// in their own format, at the same length.
TEST_F (RenderTest, TheOutputTypeFollowsTheExtensionAndKeepsTheSampleFormatWhereItCan)
{
    // One conversion: input format and type, the sample format the output must have, whether a
    // note is expected, and the least SNR allowed.
    struct Case
    {
        int inputFormat;
        const char* inputExtension;
        double sampleRate;
        const char* outputExtension;
        int outputFormat;
        bool noted;
        double minimumSnrDb;   // against the input as decoded; infinity: sample for sample the same
    };

    // snrDb returns infinity only for a zero difference, so EXPECT_GE against this bound demands
    // sample-for-sample equality.
    constexpr auto exact = std::numeric_limits<double>::infinity();
    constexpr int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    const Case cases[] = {
        { kWav24, "wav", 48000.0, "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false, exact },
        { SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "aiff", 44100.0, "wav", kWav16, false, exact },
        { SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac", 44100.0, "wav", kWav16, false, exact },
        { kWavFloat, "wav", 48000.0, "aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, false, exact },
        { kWavFloat, "wav", 48000.0, "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, true, 120.0 },
        { SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg", 48000.0, "wav", kWavFloat, true, exact },
        { mp3, "mp3", 48000.0, "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, true, 120.0 },
        { SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg", 44100.0, "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, 20.0 },
        { SF_FORMAT_OGG | SF_FORMAT_OPUS, "opus", 48000.0, "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false, 20.0 },
        { mp3, "mp3", 44100.0, "mp3", mp3, false, 20.0 },
        { kWav16, "wav", 48000.0, "mp3", mp3, true, 20.0 },
        { kWav16, "wav", 48000.0, "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, true, 20.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.inputExtension) + " 0x" + juce::String::toHexString (c.inputFormat).toStdString()
                      + " to ." + c.outputExtension);
        const auto in = path (std::string ("in.") + c.inputExtension);
        const auto out = path (std::string ("out.") + c.outputExtension);
        // One second of stereo audio, since numSamples equals the sample rate.
        writeAudio (juce::File (in), twoTones (2, (int) c.sampleRate, c.sampleRate), c.sampleRate, c.inputFormat);
        const auto source = readAudio (juce::File (in));

        const auto result = run ({ in, out });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        // The note must appear exactly when `noted` is set; an unexpected note fails just as a
        // missing one does.
        EXPECT_EQ (contains (result.err, "note: OUTPUT"), c.noted) << result.err;
        const auto rendered = readAudio (juce::File (out));

        EXPECT_EQ (rendered.format, c.outputFormat);
        EXPECT_EQ (rendered.sampleRate, source.sampleRate);
        // The same length is required for lossy re-encoding as well.
        ASSERT_EQ (rendered.samples.getNumSamples(), source.samples.getNumSamples());
        EXPECT_GE (snrDb (source.samples, rendered.samples), c.minimumSnrDb);
    }
}

TEST_F (RenderTest, ResponseCsvIsTheProcessorsSnapshotAndTheTargetAtTheEffectiveLevel)
{
    struct Case
    {
        std::vector<std::string> options;
        std::map<juce::String, float> parameters;
        float effectiveLow;
    };

    // The expected effective low compensation of each case: 22 with -2 dB output gain and
    // automatic makeup, 20 once makeup is off, and 10 when unlinked with comp-lo 10.
    const Case cases[] = {
        { { "--phon", "20" }, { { "phon", 20.0f } }, 20.0f },
        { { "--phon", "20", "--output-gain", "-2" }, { { "phon", 20.0f }, { "output_gain", -2.0f } }, 22.0f },
        { { "--phon", "20", "--output-gain", "-2", "--no-auto-makeup" },
          { { "phon", 20.0f }, { "output_gain", -2.0f }, { "out_auto_makeup", 0.0f } }, 20.0f },
        { { "--unlinked", "--comp-lo", "10", "--comp-hi", "-30", "--phon", "5" },
          { { "comp_link", 0.0f }, { "comp_lo", 10.0f }, { "comp_hi", -30.0f }, { "phon", 5.0f } }, 10.0f },
        // Linear phase shows its own filter's response, not the cascade's.
        { { "--phon", "35", "--linear-phase" }, { { "phon", 35.0f }, { "mode", 1.0f } }, 35.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (joined (c.options));
        const auto points = response (c.options);
        // The full set of kNumPoints rows is required; at 48 kHz no point is cut off at half the
        // rate.
        ASSERT_EQ (points.size(), (size_t) MagnitudeSnapshot::kNumPoints);

        // An in-process processor set up like the renderer, whose snapshot the CSV must reproduce.
        QVNProcessor reference;

        for (const auto& [id, value] : c.parameters)
        {
            auto* parameter = reference.parameters.getParameter (id);
            // setValueNotifyingHost takes a normalised 0…1 value; convertTo0to1 maps the plain
            // value, such as 20 phon, onto it.
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        // The same rate the renderer uses for --response with no --sample-rate given; 512 is the
        // block size passed here.
        reference.prepareToPlay (kRate, 512);
        ASSERT_FLOAT_EQ (reference.effectiveCompensation().low, c.effectiveLow);

        const auto lease = reference.designs().lease();
        const auto* snapshot = lease.get();
        ASSERT_NE (snapshot, nullptr);

        // Linear phase shows its own filter's response, which differs a little from the cascade's.
        const MagnitudeSnapshot cascade (FilterCoefficientSet (snapshot->lowPhon, snapshot->highPhon, kRate));
        const auto linear = reference.parameters.getRawParameterValue ("mode")->load() > 0.5f;
        // The snapshot's magnitudes must differ from the cascade's exactly when mode is linear
        // phase (above 0.5).
        EXPECT_EQ (snapshot->magnitudesDb != cascade.magnitudesDb, linear);

        for (size_t i = 0; i < points.size(); ++i)
        {
            const auto f = snapshot->frequencies[i];
            // Relative tolerance, since the CSV prints frequencies as decimal text.
            EXPECT_NEAR (points[i].frequency, f, f * 1.0e-5);
            EXPECT_NEAR (points[i].achievedDb, snapshot->magnitudesDb[i], 1.0e-4);
            // The target is the ISO 226 gain at the effective low value, not at the --phon option.
            EXPECT_NEAR (points[i].targetDb, ISO226::targetGainDb (f, c.effectiveLow), 1.0e-4);
        }
    }
}

// At a rate whose half lies inside the display range, no point at or above it is printed.
TEST_F (RenderTest, ResponseStopsBelowHalfTheSampleRate)
{
    for (const auto* mode : { "--minimum-phase", "--linear-phase" })
    {
        // At 22050 Hz half the rate is 11025 Hz, so the last printed point must lie between 10500
        // and 11025 Hz and some points are dropped.
        const auto points = response ({ "--phon", "20", mode, "--sample-rate", "22050" });
        ASSERT_FALSE (points.empty()) << mode;
        EXPECT_LT (points.size(), (size_t) MagnitudeSnapshot::kNumPoints) << mode;
        EXPECT_LT (points.back().frequency, 11025.0) << mode;
        EXPECT_GT (points.back().frequency, 10500.0) << mode;
    }
}

// Noise rendered at 20 phon differs from its input by the published response, per third-octave
// band, in both processing modes.
TEST_F (RenderTest, RenderedNoiseFollowsTheResponsePerThirdOctave)
{
    const auto in = path ("noise.wav");
    // Twenty seconds of stereo noise, enough 65536-sample frames for stable band powers.
    writeAudio (juce::File (in), whiteNoise (2, (int) (20 * kRate), 0.05f, 7u), kRate, kWavFloat);
    const auto source = readAudio (juce::File (in));
    const auto points = response ({ "--phon", "20" });
    ASSERT_EQ (points.size(), (size_t) MagnitudeSnapshot::kNumPoints);

    // A flat curve would make the comparison meaningless.
    ASSERT_GT (responseDbAt (points, 25.0), 10.0);

    // Order 16 gives bins 48000 / 65536 ≈ 0.732 Hz apart.
    constexpr int order = 16;
    const auto binHz = kRate / (1 << order);
    const auto inputPower = powerSpectrum (source.samples, order);

    for (const auto* mode : { "--minimum-phase", "--linear-phase" })
    {
        SCOPED_TRACE (mode);
        const auto rendered = renderOk (in, path ("rendered.wav"), { "--phon", "20", mode });
        const auto outputPower = powerSpectrum (rendered.samples, order);

        // Centres at 10^(n/10): n = 14 gives 25.1 Hz and n = 42 gives 15849 Hz. Edges lie ±0.05
        // decade away, so each band is one tenth of a decade.
        for (int n = 14; n <= 42; ++n)   // 25 Hz to 16 kHz
        {
            const auto centre = std::pow (10.0, n / 10.0);
            const auto low = centre * std::pow (10.0, -0.05);
            const auto high = centre * std::pow (10.0, 0.05);
            double in_ = 0.0, out = 0.0, expected = 0.0;

            // Bins with frequency in [low, high). For the 25.1 Hz band, low is 22.4 Hz and high
            // 28.2 Hz, which gives bins 31 to 38.
            for (auto k = (size_t) std::ceil (low / binHz); (double) k * binHz < high; ++k)
            {
                in_ += inputPower[k];
                out += outputPower[k];
                // Each input bin weighted by the published gain as a power ratio, 10^(dB/10), so
                // dips and peaks inside the band count as the filter applies them.
                expected += inputPower[k] * std::pow (10.0, responseDbAt (points, (double) k * binHz) / 10.0);
            }

            // The rendered band level must match the prediction within 0.1 dB, in both modes.
            EXPECT_NEAR (10.0 * std::log10 (out / in_), 10.0 * std::log10 (expected / in_), 0.1)
                << "third-octave band at " << centre << " Hz";
        }
    }
}

// An impulse at the very first sample already meets the full response: the set for the requested
// parameters is in place before the first block (no ramp from flat).
TEST_F (RenderTest, FirstSamplesAreAlreadyCompensated)
{
    const auto in = path ("impulse.wav");
    // 2^17 samples (about 2.7 s) give the response time to decay; the impulse has amplitude 0.1.
    juce::AudioBuffer<float> impulse (1, 1 << 17);
    impulse.clear();
    impulse.setSample (0, 0, 0.1f);
    writeAudio (juce::File (in), impulse, kRate, kWavFloat);

    const auto points = response ({ "--phon", "20" });
    ASSERT_EQ (points.size(), (size_t) MagnitudeSnapshot::kNumPoints);
    const auto rendered = renderOk (in, path ("ir.wav"), { "--phon", "20" });
    ASSERT_EQ (rendered.samples.getNumSamples(), impulse.getNumSamples());
    const auto* y = rendered.samples.getReadPointer (0);

    for (const auto& p : points)
    {
        std::complex<double> sum;
        // The transform is evaluated at each point's exact frequency, not at an FFT bin, so it can
        // be compared with the printed value directly.
        const auto w = -juce::MathConstants<double>::twoPi * p.frequency / kRate;

        for (int n = 0; n < rendered.samples.getNumSamples(); ++n)
            sum += (double) y[n] * std::polar (1.0, w * n);

        // The magnitude over 0.1 is the gain; it must match within 0.02 dB, which a ramp from flat
        // over the first block would upset.
        EXPECT_NEAR (20.0 * std::log10 (std::abs (sum) / 0.1), p.achievedDb, 0.02) << p.frequency << " Hz";
    }
}

// In linear-phase mode the latency is removed whatever the block size: same length, peak of the
// cross-correlation at lag 0, and the same samples as with the default block size.
TEST_F (RenderTest, LinearPhaseOutputIsFullLengthAndAligned)
{
    const auto in = path ("noise.wav");
    // 100003 samples, a length none of the block sizes below divides.
    const auto noise = whiteNoise (2, 100003, 0.1f, 11u);
    writeAudio (juce::File (in), noise, kRate, kWavFloat);

    // The render with the default block size, against which every other block size is compared.
    const auto reference = renderOk (in, path ("reference.wav"), { "--phon", "20", "--linear-phase" });
    ASSERT_EQ (reference.samples.getNumSamples(), noise.getNumSamples());

    // Block sizes include an odd small one and ones that are not powers of two.
    for (const auto blockSize : { "37", "512", "4096", "10000" })
    {
        SCOPED_TRACE (std::string ("block size ") + blockSize);
        const auto rendered = renderOk (in, path ("lp.wav"), { "--phon", "20", "--linear-phase", "--block-size", blockSize });
        ASSERT_EQ (rendered.samples.getNumSamples(), noise.getNumSamples());

        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (crossCorrelationPeakLag (noise.getReadPointer (c), rendered.samples.getReadPointer (c),
                                                noise.getNumSamples(), 8192), 0);

        // Block size may change rounding only, within 1e-5.
        EXPECT_LE (maxDifference (rendered.samples, reference.samples), 1.0e-5f);
    }
}

// Settings that leave the signal as it is must do so from the first sample: the mode switch and
// the bypass crossfade are over before the file starts.
TEST_F (RenderTest, TransparentSettingsAreTransparentFromTheFirstSample)
{
    struct Case
    {
        std::vector<std::string> options;
        float tolerance;
    };

    const Case cases[] = {
        { { "--bypass", "--phon", "20" }, 1.0e-6f },
        { { "--bypass", "--phon", "20", "--linear-phase" }, 1.0e-6f },
        { { "--linear-phase" }, 1.0e-3f },   // flat in the frequency domain, up to the frames' window ripple
    };

    // One noise file shared by all cases; each case overwrites out.wav.
    const auto in = path ("noise.wav");
    const auto noise = whiteNoise (2, 30000, 0.2f, 3u);
    writeAudio (juce::File (in), noise, kRate, kWavFloat);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (joined (c.options));
        const auto rendered = renderOk (in, path ("out.wav"), c.options);
        ASSERT_EQ (rendered.samples.getNumSamples(), noise.getNumSamples());
        EXPECT_LE (maxDifference (rendered.samples, noise), c.tolerance);
    }
}

TEST_F (RenderTest, SavedStateRestoresTheSettingsAndOptionsOverrideIt)
{
    const auto in = path ("noise.wav");
    writeAudio (juce::File (in), whiteNoise (2, 20000, 0.1f, 5u), kRate, kWavFloat);
    const auto state = path ("settings.qvnstate");

    // With no INPUT or OUTPUT, the run only writes the state file.
    const auto saved = run ({ "--phon", "20", "--output-gain", "-2", "--linear-phase", "--save-state", state });
    ASSERT_EQ (saved.exitCode, 0) << saved.err;
    ASSERT_TRUE (juce::File (state).existsAsFile());

    const auto explicitOptions = renderOk (in, path ("a.wav"), { "--phon", "20", "--output-gain", "-2", "--linear-phase" });
    const auto fromState = renderOk (in, path ("b.wav"), { "--state", state });
    // Settings read from the state must give the same output as the same options given directly.
    EXPECT_LE (maxDifference (fromState.samples, explicitOptions.samples), 1.0e-7f);

    // --phon and --minimum-phase override the state while its -2 dB output gain stays, so the
    // result must equal a direct run with -10 phon and -2 dB.
    const auto overridden = renderOk (in, path ("c.wav"), { "--state", state, "--phon", "-10", "--minimum-phase" });
    const auto direct = renderOk (in, path ("d.wav"), { "--phon", "-10", "--output-gain", "-2" });
    EXPECT_LE (maxDifference (overridden.samples, direct.samples), 1.0e-7f);
    // A change above 0.01 shows the overrides took effect and were not ignored.
    EXPECT_GT (maxDifference (overridden.samples, fromState.samples), 1.0e-2f);
}
TEST_F (RenderTest, SummaryReportsPeaksAndNoProgressWithoutATerminal)
{
    const auto in = path ("tone.wav");
    // Six seconds of silence, so the summary's duration reads 6.00 s.
    juce::AudioBuffer<float> quiet (2, (int) (6 * kRate));
    quiet.clear();
    // A sample of 0.5 on the second channel; 24-bit storage keeps it exact.
    quiet.setSample (1, 100000, 0.5f);   // -6.02 dBFS
    writeAudio (juce::File (in), quiet, kRate, kWav24);

    // Automatic makeup is off, so the -2 dB gain reaches the peak unchanged: -6.02 dBFS in gives
    // -8.02 dBFS out.
    const auto result = run ({ "--output-gain", "-2", "--no-auto-makeup", in, path ("out.wav") });
    ASSERT_EQ (result.exitCode, 0) << result.err;
    // Nothing at all on standard error: no progress bar is drawn when it is not a terminal.
    EXPECT_EQ (result.err, "");
    EXPECT_TRUE (contains (result.out, "6.00 s, 2 ch, 48000 Hz, WAV (Microsoft), Signed 24 bit PCM")) << result.out;
    EXPECT_TRUE (contains (result.out, "real time")) << result.out;
    EXPECT_TRUE (contains (result.out, "peak in -6.02 dBFS, out -8.02 dBFS")) << result.out;
}

// A new output gets the permissions any new file gets; a replaced one keeps its own.
TEST_F (RenderTest, OutputsHaveTheUsualPermissions)
{
    const auto in = path ("in.wav");
    writeAudio (juce::File (in), whiteNoise (1, 4800, 0.1f, 1u), kRate, kWav16);
    // umask can only be read by setting it, so it is set to 0 and then restored at once.
    const auto mask = ::umask (0);
    ::umask (mask);

    const auto modeOf = [] (const std::string& file)
    {
        struct stat info {};
        EXPECT_EQ (::stat (file.c_str(), &info), 0);
        // Only the permission bits, including setuid, setgid and sticky, are compared.
        return info.st_mode & 07777;
    };

    renderOk (in, path ("new.wav"), {});
    // With a mask of 022 a new output must be 0644.
    EXPECT_EQ (modeOf (path ("new.wav")), 0666u & ~mask);

    // After the chmod, rendering over the same name must keep 0640 and not reset it to the
    // default.
    ASSERT_EQ (::chmod (path ("new.wav").c_str(), 0640), 0);
    renderOk (in, path ("new.wav"), { "--phon", "10" });
    EXPECT_EQ (modeOf (path ("new.wav")), 0640u);
}

TEST_F (RenderTest, OneProgressBarIsDrawnOnATerminalForLongRenders)
{
    // Two 3-second silent files; together long enough for the renderer to draw a bar.
    juce::AudioBuffer<float> silence (1, (int) (3 * kRate));
    silence.clear();
    writeAudio (juce::File (path ("a.wav")), silence, kRate, kWav16);
    writeAudio (juce::File (path ("b.wav")), silence, kRate, kWav16);
    ASSERT_TRUE (work.getChildFile ("rendered").createDirectory());

    int master = -1;
    int slave = -1;

    // A pseudo-terminal pair; the slave end becomes the renderer's standard error.
    if (::openpty (&master, &slave, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "this machine offers no pseudo-terminal";

    // Two files of 3 s: together long enough for a bar.
    const std::string program = QVN_RENDER_PATH;
    std::vector<std::string> args { program, "-j", "2", "-o", path ("rendered"), path ("a.wav"), path ("b.wav") };
    auto argv = argumentVector (args);
    const auto pid = ::fork();

    if (pid == 0)
    {
        ::close (master);
        // Standard output goes to /dev/null, so only what is written to standard error reaches the
        // terminal.
        const auto devNull = ::open ("/dev/null", O_WRONLY);

        if (devNull < 0 || ::dup2 (devNull, 1) < 0 || ::dup2 (slave, 2) < 0)
            ::_exit (126);

        ::execv (program.c_str(), argv.data());
        ::_exit (127);
    }

    ::close (slave);
    std::string terminal;
    char chunk[4096];

    // Reads until the slave side is closed everywhere: read then returns 0 or fails (on Linux with
    // EIO). The parent closed its own copy of the slave, or the loop could not end.
    for (;;)
    {
        const auto n = ::read (master, chunk, sizeof (chunk));

        if (n <= 0)
            break;

        terminal.append (chunk, (size_t) n);
    }

    ::close (master);
    // The exit status is collected after all terminal output has been read, so the child never
    // blocks on a full terminal buffer.
    EXPECT_EQ (waitForExit (pid), 0) << terminal;
    EXPECT_TRUE (contains (terminal, "100.0%")) << terminal;
    EXPECT_TRUE (contains (terminal, "[####")) << terminal;
    EXPECT_TRUE (contains (terminal, "2 of 2 files")) << terminal;
}

// A render ended by a signal removes its temporary file. One that cannot (SIGKILL) leaves it, and
// no later run removes that or any other file named like a temporary file: it cannot prove them its
// own, and a user may have named a file so.
TEST_F (RenderTest, TemporaryFilesAreRemovedByTheirOwnRunOnly)
{
    // A minute of stereo noise: with one-sample blocks the render is still running when the signal
    // arrives.
    const auto in = path ("long.wav");
    writeAudio (juce::File (in), whiteNoise (2, (int) (60 * kRate), 0.1f, 9u), kRate, kWav16);
    // The folder as it is before any render: the input file only.
    const auto before = workListing();

    // One-sample blocks make the render slow enough to be caught while it writes.
    const auto startRender = [&]
    {
        const auto pid = spawnRender ({ "--block-size", "1", "--phon", "20", in, path ("out.wav") }, logs);
        // Signalling before the render holds its temporary file would not test the removal.
        EXPECT_TRUE (waitForNewFile (before)) << "the render never started writing";
        return pid;
    };

    // Catchable signals only; each must remove the temporary file.
    for (const auto signal : { SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGALRM })
    {
        SCOPED_TRACE (strsignal (signal));
        const auto pid = startRender();
        ::kill (pid, signal);
        // 128 + signal means the process ended by that signal, or exited with that same status;
        // either way the folder must match `before`.
        EXPECT_EQ (waitForExit (pid), 128 + signal);
        EXPECT_EQ (workListing(), before);
    }

    // SIGKILL cannot be caught, so exactly one temporary file must remain.
    const auto killed = startRender();
    ::kill (killed, SIGKILL);
    ASSERT_EQ (waitForExit (killed), 128 + SIGKILL);
    auto expected = workListing();
    ASSERT_EQ (expected.size(), before.size() + 1);

    // A user's files named as the temporary files of the outputs below are.
    const juce::StringArray lookalikes { ".short-out.wav.qvn-render-AbC123", ".state.qvn-render-Xy9876", ".x.wav.qvn-render-AbC123" };

    for (const auto& name : lookalikes)
    {
        ASSERT_TRUE (work.getChildFile (name).replaceWithText ("mine"));
        expected.insert (name);
    }

    writeAudio (juce::File (path ("short.wav")), whiteNoise (2, 4800, 0.1f, 10u), kRate, kWav16);
    // A later run that writes a state file and an output next to the lookalikes and the leftover.
    const auto result = run ({ "--save-state", path ("state"), path ("short.wav"), path ("short-out.wav") });
    EXPECT_EQ (result.exitCode, 0) << result.err;
    // Expected: the leftover from SIGKILL, the lookalikes, and the new input, output and state,
    // with nothing removed.
    expected.insert ({ "short.wav", "short-out.wav", "state" });
    EXPECT_EQ (workListing(), expected);

    for (const auto& name : lookalikes)
        EXPECT_EQ (work.getChildFile (name).loadFileAsString(), "mine") << name;
}

// A file someone made read-only is not replaced unless --force says so: neither when it is the
// user's own (for the superuser too, whom no permission stops), nor when another user's file lies in
// a folder everyone may write to.
TEST_F (RenderTest, WriteProtectedFilesAreReplacedOnlyWhenForced)
{
    const auto in = path ("in.wav");
    writeAudio (juce::File (in), whiteNoise (1, 4800, 0.1f, 1u), kRate, kWav16);
    const auto shared = work.getChildFile ("shared");
    ASSERT_TRUE (shared.createDirectory());
    // World-writable, so user 65534 can create its temporary file in the folder that holds the
    // root-owned target.
    ASSERT_EQ (::chmod (shared.getFullPathName().toRawUTF8(), 0777), 0);

    struct Case
    {
        const char* what;
        std::string target;
        mode_t mode;
        bool asOtherUser;
        bool isState;
    };

    // Targets the running user owns, read-only or with no permission at all; the other user's case
    // is added below only under root.
    std::vector<Case> cases {
        { "own read-only output", path ("protected.wav"), 0444, false, false },
        { "own read-only state", path ("protected.state"), 0444, false, true },
        { "own output without any permission", path ("locked.wav"), 0, false, false },
    };

    // Only the superuser can make a file another user's.
    if (::geteuid() == 0)
        cases.push_back ({ "another user's output", shared.getChildFile ("theirs.wav").getFullPathName().toStdString(), 0644, true, false });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (juce::File (c.target).replaceWithText ("kept"));
        // Mode 0 denies every permission bit, yet the superuser could still write the file.
        ASSERT_EQ (::chmod (c.target.c_str(), c.mode), 0);

        SpawnOptions options;
        if (c.asOtherUser)
            options.user = 65534;   // nobody

        // Builds the same command with or without --force, for either a state file or an output.
        const auto args = [&] (bool force)
        {
            std::vector<std::string> a { "--phon", "10" };
            if (force)
                a.push_back ("--force");
            if (c.isState)
                a.insert (a.end(), { "--save-state", c.target });
            else
                a.insert (a.end(), { in, c.target });
            return a;
        };

        // Without --force the run must fail with exit code 1, name the protection and --force, and
        // leave "kept" in place.
        const auto refused = run (args (false), options);
        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_TRUE (contains (refused.err, "is write-protected")) << refused.err;
        EXPECT_TRUE (contains (refused.err, "--force")) << refused.err;
        EXPECT_EQ (juce::File (c.target).loadFileAsString(), "kept");

        // With --force the same command must succeed and replace the content.
        const auto forced = run (args (true), options);
        EXPECT_EQ (forced.exitCode, 0) << forced.err;
        EXPECT_NE (juce::File (c.target).loadFileAsString(), "kept");
    }
}

// Every file written reaches the disk before it takes its name, and its name reaches the disk
// after: a new file as well as a replacement (a crash must not leave an empty or partial file). A
// file is reported (its line on standard output) only once all that is done, in a batch too.
TEST_F (RenderTest, NewAndReplacedFilesAreSyncedWithTheirFolderBeforeTheyAreReported)
{
    const auto in = path ("in.wav");
    writeAudio (juce::File (in), whiteNoise (1, 4800, 0.1f, 1u), kRate, kWav16);
    ASSERT_TRUE (juce::File (path ("replaced.wav")).replaceWithText ("old"));
    const auto batch = work.getChildFile ("batch");
    ASSERT_TRUE (batch.createDirectory());
    // Three parallel jobs render six inputs into `batch`.
    std::vector<std::string> batchArgs { "-j", "3", "-o", batch.getFullPathName().toStdString() };
    std::vector<juce::File> batchOutputs;

    for (const auto* name : { "a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "f.wav" })
    {
        writeAudio (juce::File (path (name)), whiteNoise (2, 9600, 0.1f, 2u), kRate, kWav16);
        batchArgs.push_back (path (name));
        batchOutputs.push_back (batch.getChildFile (name));
    }

    // The last batch output exists already, so the batch includes a replacement.
    ASSERT_TRUE (batchOutputs.back().replaceWithText ("old"));
    const auto log = logs.getChildFile ("syncs.txt");

    SpawnOptions options;
    // A preloaded library logs calls to the file named by QVN_SYNC_LOG; the lines checked below
    // read "fsync PATH", "rename FROM TO" and "flush stdout".
    options.environment = { std::string ("LD_PRELOAD=") + QVN_SYNC_LOG_LIBRARY,
                            "QVN_SYNC_LOG=" + log.getFullPathName().toStdString() };

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        std::vector<juce::File> outputs;
        int reports;   // result lines on standard output
    };
    // `reports` counts result lines on standard output; saving a state prints none.
    const Case cases[] { { "new", { in, path ("new.wav") }, { juce::File (path ("new.wav")) }, 1 },
                         { "replaced", { in, path ("replaced.wav") }, { juce::File (path ("replaced.wav")) }, 1 },
                         { "state", { "--save-state", path ("new.state") }, { juce::File (path ("new.state")) }, 0 },
                         { "batch", batchArgs, batchOutputs, (int) batchOutputs.size() } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // deleteFile is also true when the log does not exist, so each case starts with an empty
        // log.
        ASSERT_TRUE (log.deleteFile());
        const auto result = run (c.args, options);
        ASSERT_EQ (result.exitCode, 0) << result.err;

        juce::StringArray syncs;
        syncs.addLines (log.loadFileAsString());
        syncs.removeEmptyStrings();
        const auto all = syncs.joinIntoString ("\n");

        // Where each output became durable: its content synced, then renamed, then its folder synced.
        std::vector<int> durableAt;

        for (const auto& output : c.outputs)
        {
            // The temporary file is "." + name + ".qvn-render-" plus a suffix in the same folder;
            // startsWith matches whatever the suffix is.
            const auto temporary = "fsync " + output.getSiblingFile ("." + output.getFileName() + ".qvn-render-").getFullPathName();
            const auto synced = std::find_if (syncs.begin(), syncs.end(), [&] (const juce::String& l) { return l.startsWith (temporary); });
            ASSERT_NE (synced, syncs.end()) << output.getFileName() << "\n" << all;
            // The temporary file's full path, everything after "fsync ".
            const auto temporaryPath = synced->fromFirstOccurrenceOf (" ", false, false);
            // The rename is searched only after the fsync, and the folder fsync only after the
            // rename, so finding all three proves their order.
            const auto renamed = std::find (synced, syncs.end(), "rename " + temporaryPath + " " + output.getFullPathName());
            ASSERT_NE (renamed, syncs.end()) << output.getFileName() << "\n" << all;
            const auto folderSynced = std::find (renamed, syncs.end(), "fsync " + output.getParentDirectory().getFullPathName());
            ASSERT_NE (folderSynced, syncs.end()) << output.getFileName() << "\n" << all;
            // The log index at which this output became durable.
            durableAt.push_back ((int) (folderSynced - syncs.begin()));
        }

        // The k-th result line is printed only once k outputs are durable.
        std::sort (durableAt.begin(), durableAt.end());
        int reported = 0;

        for (int i = 0; i < syncs.size() && reported < c.reports; ++i)
        {
            if (syncs[i] == "flush stdout")
            {
                // With outputs durable at 5, 9 and 12, flushes at 6, 10 and 13 pass; a second
                // flush at 8 fails, since only one output was durable then.
                EXPECT_GT (i, durableAt[(size_t) reported]) << "report " << reported + 1 << "\n" << all;
                ++reported;
            }
        }

        EXPECT_EQ (reported, c.reports) << all;
    }
}

// The state files in tests/fixtures/state are taken or refused exactly as the plug-in takes or
// refuses them: each named "accepted-…" sets "phon" to 12.5, each named "refused-…" is refused.
TEST_F (RenderTest, StateFilesAreTakenOrRefusedAsThePlugInDoes)
{
    // Only the "*.state" files directly in the fixtures folder.
    const auto fixtures = juce::File (QVN_STATE_FIXTURES).findChildFiles (juce::File::findFiles, false, "*.state");
    ASSERT_GE (fixtures.size(), 4);

    for (const auto& fixture : fixtures)
    {
        SCOPED_TRACE (fixture.getFileName());
        const auto saved = work.getChildFile ("saved.state");
        // Removed first, so a file left from the previous fixture cannot pass for this one.
        saved.deleteFile();
        const auto result = run ({ "--state", fixture.getFullPathName().toStdString(), "--save-state", saved.getFullPathName().toStdString() });

        // Any name not starting with "accepted-" is treated as one that must be refused.
        if (! fixture.getFileName().startsWith ("accepted-"))
        {
            EXPECT_EQ (result.exitCode, 1);
            EXPECT_TRUE (contains (result.err, "is not a saved QVN-1 state")) << result.err;
            continue;
        }

        ASSERT_EQ (result.exitCode, 0) << result.err;
        QVNProcessor p;
        juce::MemoryBlock block;
        ASSERT_TRUE (saved.loadFileAsData (block));
        // The file written by --save-state is read back by a plug-in processor, the reader the
        // renderer must agree with.
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (p.parameters.getRawParameterValue ("phon")->load(), 12.5f);
    }
}

//==============================================================================
// Several inputs go to one folder under their own names and file types, each exactly as it would
// have been rendered alone.
TEST_F (RenderTest, SeveralFilesAreRenderedIntoAFolderUnderTheirNames)
{
    // Three file types and three sample formats; the channel count (i + 1) and length (24000 +
    // 1000 i) differ per file.
    const std::vector<std::pair<std::string, int>> inputs {
        { "a.wav", kWav24 }, { "b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 }, { "c.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT },
        { "d.wav", kWav16 },
    };
    std::vector<std::string> args { "--phon", "20", "-j", "3", "-o", path ("rendered") };
    ASSERT_TRUE (work.getChildFile ("rendered").createDirectory());

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        writeAudio (juce::File (path (inputs[i].first)), whiteNoise ((int) i + 1, 24000 + (int) i * 1000, 0.1f, (unsigned) i),
                    kRate, inputs[i].second);
        args.push_back (path (inputs[i].first));
    }

    const auto result = run (args);
    ASSERT_EQ (result.exitCode, 0) << result.err;
    EXPECT_TRUE (contains (result.out, "rendered 4 of 4 files")) << result.out;
    // Exactly the input names, with no temporary or extra files.
    EXPECT_EQ (listing (work.getChildFile ("rendered")), (std::set<juce::String> { "a.wav", "b.flac", "c.aiff", "d.wav" }));

    for (const auto& [name, format] : inputs)
    {
        SCOPED_TRACE (name);
        const auto batch = readAudio (work.getChildFile ("rendered").getChildFile (name));
        const auto alone = renderOk (path (name), path ("alone-" + name), { "--phon", "20" });
        EXPECT_EQ (batch.format, format);
        ASSERT_EQ (batch.samples.getNumSamples(), alone.samples.getNumSamples());
        // A batch render must equal a lone render sample for sample.
        EXPECT_EQ (maxDifference (batch.samples, alone.samples), 0.0f);
    }
}

// Cuts a file to its first `bytes` bytes.
void truncateFile (const juce::File& file, juce::int64 bytes)
{
    // An ASSERT here returns from truncateFile only.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), bytes), 0);
}

// By default the first failure stops a batch, and a file that fails its checks stops it before
// anything is written; --keep-going renders the others and lists the failures at the end.
TEST_F (RenderTest, ABatchStopsAtTheFirstFailureUnlessToldToKeepGoing)
{
    writeAudio (juce::File (path ("a.wav")), whiteNoise (2, 48000, 0.1f, 1u), kRate, kWav16);
    writeAudio (juce::File (path ("c.wav")), whiteNoise (2, 48000, 0.1f, 3u), kRate, kWav16);
    // A file that is not audio at all, refused by the checks made before rendering.
    ASSERT_TRUE (juce::File (path ("d.wav")).replaceWithText ("not audio"));

    // A FLAC file whose header is whole but whose audio breaks off: it fails while rendering.
    writeAudio (juce::File (path ("b.flac")), whiteNoise (2, 96000, 0.1f, 2u), kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // Half the bytes: the header survives and the audio breaks off.
    truncateFile (juce::File (path ("b.flac")), juce::File (path ("b.flac")).getSize() / 2);

    const auto folder = work.getChildFile ("rendered");
    // Each batch starts with an empty output folder, so its listing shows only what that run
    // wrote.
    const auto batch = [&] (std::vector<std::string> options, const std::vector<std::string>& names)
    {
        folder.deleteRecursively();
        EXPECT_TRUE (folder.createDirectory());
        options.insert (options.end(), { "-o", folder.getFullPathName().toStdString() });

        for (const auto& name : names)
            options.push_back (path (name));

        return run (options);
    };

    // One job renders in order: a.wav is written, b.flac fails, and c.wav is never started.
    const auto stopped = batch ({ "-j", "1" }, { "a.wav", "b.flac", "c.wav" });
    EXPECT_EQ (stopped.exitCode, 1);
    EXPECT_TRUE (contains (stopped.err, "b.flac' is damaged: decoding failed")) << stopped.err;
    EXPECT_TRUE (contains (stopped.err, "stopped at the first failure")) << stopped.err;
    EXPECT_EQ (listing (folder), std::set<juce::String> { "a.wav" });

    // d.wav fails its checks, so nothing is written, not even a.wav, which comes first.
    const auto refused = batch ({}, { "a.wav", "d.wav", "c.wav" });
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_TRUE (contains (refused.err, "d.wav' is not an audio file")) << refused.err;
    EXPECT_TRUE (listing (folder).empty());

    const auto keptGoing = batch ({ "--keep-going", "-j", "2" }, { "a.wav", "b.flac", "c.wav", "d.wav" });
    EXPECT_EQ (keptGoing.exitCode, 1);
    EXPECT_TRUE (contains (keptGoing.out, "rendered 2 of 4 files")) << keptGoing.out;
    // The text after the failure list. If the heading is absent, find returns npos, min gives the
    // full length, and the summary is empty, so both checks fail.
    const auto summary = keptGoing.err.substr (std::min (keptGoing.err.size(), keptGoing.err.find ("2 of 4 files failed:")));
    EXPECT_TRUE (contains (summary, "b.flac' is damaged")) << keptGoing.err;
    EXPECT_TRUE (contains (summary, "d.wav' is not an audio file")) << keptGoing.err;
    EXPECT_EQ (listing (folder), (std::set<juce::String> { "a.wav", "c.wav" }));
}

//==============================================================================
// Files made byte by byte, as broken as the ones found in the wild.
struct Bytes
{
    // Bytes in file order.
    std::vector<juce::uint8> data;

    // Lowest byte first; `size` bytes of `value`.
    Bytes& le (juce::uint32 value, int size)
    {
        for (int b = 0; b < size; ++b)
            data.push_back ((juce::uint8) (value >> (8 * b)));
        return *this;
    }

    // 64-bit input, so 8-byte fields such as the AIFF mantissa fit.
    Bytes& be (juce::uint64 value, int size)
    {
        for (int b = size - 1; b >= 0; --b)
            data.push_back ((juce::uint8) (value >> (8 * b)));
        return *this;
    }

    // Exactly four characters, as RIFF and AIFF chunk ids have.
    Bytes& tag (const char* t)
    {
        data.insert (data.end(), t, t + 4);
        return *this;
    }

    Bytes& append (const std::vector<juce::uint8>& more)
    {
        data.insert (data.end(), more.begin(), more.end());
        return *this;
    }
};

// 16-bit audio whose samples are known: frame i of channel c is rampSample (i + c).
float rampSample (int i) { return (float) ((i % 200) - 100) * 100.0f / 32768.0f; }

// rampSample values are multiples of 100/32768, so the * 32768 below gives exact integers from
// -10000 to 9900, and reading back returns rampSample exactly.
std::vector<juce::uint8> rampPcm16 (int frames, int channels, bool bigEndian)
{
    Bytes b;

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            // Through int16 to uint16: the 16-bit two's-complement word of the sample, so -10000
            // becomes 0xD8F0.
            const auto word = (juce::uint32) (juce::uint16) (juce::int16) std::lround (rampSample (i + c) * 32768.0f);
            bigEndian ? b.be (word, 2) : b.le (word, 2);
        }

    return b.data;
}

// Aggregate order is formatTag, channels, sampleRate, bits: { 3 } makes 16-bit float, and { 1, 1,
// 100 } mono PCM at 100 Hz.
struct WavHeader
{
    int formatTag = 1;   // PCM
    int channels = 1;
    juce::uint32 sampleRate = 48000;
    int bits = 16;
};

// `declaredDataBytes` sets the data chunk's size apart from its real length; `withDataChunk` false
// ends the file after the fmt chunk.
std::vector<juce::uint8> wavFile (const WavHeader& h, const std::vector<juce::uint8>& data,
                                  std::optional<juce::uint32> declaredDataBytes = {}, bool withDataChunk = true)
{
    // Bytes per frame; the byte rate written below is sampleRate * blockAlign.
    const auto blockAlign = (juce::uint32) (h.channels * h.bits / 8);
    Bytes fmt;
    fmt.le ((juce::uint32) h.formatTag, 2).le ((juce::uint32) h.channels, 2).le (h.sampleRate, 4);
    fmt.le (h.sampleRate * blockAlign, 4).le (blockAlign, 2).le ((juce::uint32) h.bits, 2);

    Bytes body;
    // A 16-byte fmt chunk: the six fields written above.
    body.tag ("WAVE").tag ("fmt ").le ((juce::uint32) fmt.data.size(), 4).append (fmt.data);

    if (withDataChunk)
        body.tag ("data").le (declaredDataBytes.value_or ((juce::uint32) data.size()), 4).append (data);

    Bytes file;
    // The RIFF size counts from "WAVE" to the end.
    file.tag ("RIFF").le ((juce::uint32) body.data.size(), 4).append (body.data);
    return file.data;
}

// Mono 16-bit AIFF at 48 kHz whose COMM chunk declares `declaredFrames`.
std::vector<juce::uint8> aiffFile (juce::uint32 declaredFrames, const std::vector<juce::uint8>& sound)
{
    // COMM holds channels (1), frames, bits (16) and the rate.
    Bytes comm;
    comm.be (1, 2).be (declaredFrames, 4).be (16, 2);
    comm.be (16383 + 15, 2).be ((juce::uint64) 48000 << (63 - 15), 8);   // 80-bit extended: 48000 = 1.46484375 * 2^15

    Bytes body;
    body.tag ("AIFF").tag ("COMM").be ((juce::uint32) comm.data.size(), 4).append (comm.data);
    // The SSND size counts its offset and block-size fields (8 bytes) as well as the sound.
    body.tag ("SSND").be ((juce::uint32) sound.size() + 8, 4).be (0, 4).be (0, 4).append (sound);

    Bytes file;
    file.tag ("FORM").be ((juce::uint32) body.data.size(), 4).append (body.data);
    return file.data;
}

void writeBytes (const juce::File& file, const std::vector<juce::uint8>& bytes)
{
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
}

// Broken and hostile inputs. A damaged header or audio that cannot be decoded is refused with a
// message that says so (the same on every run); a file that ends before its header says is
// rendered as far as it goes, with a warning, and nothing is added. A FIFO or a device is refused
// at once, never read. Nothing but a complete output is ever left behind.
TEST_F (RenderTest, BrokenInputsAreRefusedOrRenderedOnlyAsFarAsTheyGo)
{
    // A value no fixture could have as a length, marking a file whose decoded length is checked
    // instead.
    constexpr int kDecodedLength = -2;   // whatever the damaged file decodes to, less than it was made with

    struct Fixture
    {
        std::string input;                              // a name in the work folder, or an absolute path
        std::function<void (const juce::File&)> make;   // empty: the file exists already
        std::vector<std::string> messageParts;
        std::vector<std::string> absentParts;
        int renderedFrames;                             // -1: refused, nothing written
    };

    const auto ramp = [] (int frames, int channels = 1) { return rampPcm16 (frames, channels, false); };
    // A 500-frame mono AIFF cut to `bytes` bytes. Its header is 54 bytes, so 60 bytes keep 6 bytes
    // of sound, which is 3 frames; 30 bytes cut inside COMM.
    const auto cutAiff = [] (size_t bytes)
    {
        return [=] (const juce::File& f)
        {
            auto b = aiffFile (500, rampPcm16 (500, 1, true));
            b.resize (bytes);
            writeBytes (f, b);
        };
    };
    // Two seconds of stereo tones at `rate`, cut to half the file's bytes.
    const auto halfOf = [] (int format, double rate)
    {
        return [=] (const juce::File& f)
        {
            writeAudio (f, twoTones (2, (int) rate * 2, rate), rate, format);
            truncateFile (f, f.getSize() / 2);
        };
    };

    // The 4-gigabyte and twice-the-length WAVs hold 500 mono frames, 1000 bytes, under a larger
    // declared data size.
    const std::vector<Fixture> fixtures = {
        { "4-gigabyte-length.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({}, ramp (500), 0xffffffffu)); },
          { "warning:", "declares 4294967295 bytes of audio, the file holds 1000" }, {}, 500 },
        { "twice-the-length.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({}, ramp (500), 2000)); },
          { "warning:", "declares 2000 bytes of audio, the file holds 1000" }, {}, 500 },
        { "long-comm.aiff", [&] (const juce::File& f) { writeBytes (f, aiffFile (100000, rampPcm16 (500, 1, true))); },
          { "warning:", "declares 100000 frames, the file holds 500" }, {}, 500 },
        { "cut-in-sound.aiff", cutAiff (60), { "warning:", "declares 500 frames, the file holds 3" }, {}, 3 },
        { "30-bytes.aiff", cutAiff (30), { "is not an audio file that can be read" }, { "Hz" }, -1 },
        { "cut-after-fmt.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({}, {}, {}, false)); },
          { "is not an audio file that can be read", "No 'data' chunk" }, {}, -1 },
        { "no-frames.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({}, {})); }, { "contains no audio" }, {}, -1 },
        { "65535-channels.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({ 1, 65535 }, ramp (10))); },
          { "is not an audio file that can be read", "channels" }, { "has -1 channels" }, -1 },
        { "17-channels.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({ 1, 17 }, ramp (10, 17))); },
          { "has 17 channels; 1 to 16 are supported" }, {}, -1 },
        { "16-bit-float.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({ 3 }, ramp (500))); },
          { "is not an audio file that can be read" }, { "write the OUTPUT" }, -1 },
        { "rate-0.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({ 1, 1, 0 }, ramp (500))); },
          { "is not an audio file that can be read" }, {}, -1 },
        { "rate-100.wav", [&] (const juce::File& f) { writeBytes (f, wavFile ({ 1, 1, 100 }, ramp (500))); },
          { "declares a sample rate of 100 Hz; 1000 to 768000 Hz are supported" }, {}, -1 },
        { "half.flac", halfOf (SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100.0), { "is damaged: decoding failed after" }, {}, -1 },
        { "half.ogg", halfOf (SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100.0), { "contains no audio that could be decoded" }, {}, -1 },
        { "half.mp3", halfOf (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100.0),
          { "warning:", "the audio ends after", "frames its header declares" }, {}, kDecodedLength },
        { "fifo.wav", [&] (const juce::File& f) { ASSERT_EQ (::mkfifo (f.getFullPathName().toRawUTF8(), 0644), 0); },
          { "is a named pipe (FIFO), not a regular file" }, {}, -1 },
        { "/dev/null", {}, { "is a device, not a regular file" }, {}, -1 },
    };

    for (const auto& fixture : fixtures)
    {
        SCOPED_TRACE (fixture.input);
        // An absolute path such as /dev/null is used as it is; any other name lies in the work
        // folder.
        const auto input = juce::File::isAbsolutePath (fixture.input) ? juce::File (fixture.input)
                                                                      : work.getChildFile (fixture.input);
        if (fixture.make)
            fixture.make (input);

        // The output takes the input's extension, without the dot, so it is written in the same
        // type.
        const auto output = work.getChildFile ("out." + input.getFileExtension().substring (1));
        // Removed before the listing, so a refused case must add nothing, even a file from the
        // previous case.
        output.deleteFile();
        const auto before = workListing();
        const std::vector<std::string> args { input.getFullPathName().toStdString(), output.getFullPathName().toStdString() };
        const auto result = run (args);

        for (const auto& part : fixture.messageParts)
            EXPECT_TRUE (contains (result.err, part)) << "stderr: " << result.err;

        for (const auto& part : fixture.absentParts)
            EXPECT_FALSE (contains (result.err, part)) << "stderr: " << result.err;

        if (fixture.renderedFrames == -1)
        {
            EXPECT_EQ (result.exitCode, 1);
            EXPECT_EQ (workListing(), before);
            // A second run must print the same message, so the refusal is the same on every run.
            EXPECT_EQ (run (args).err, result.err) << "a second run says something else";
            continue;
        }

        EXPECT_EQ (result.exitCode, 0) << result.err;
        auto expectedListing = before;
        expectedListing.insert (output.getFileName());
        EXPECT_EQ (workListing(), expectedListing);
        const auto rendered = readAudio (output);

        if (fixture.renderedFrames == kDecodedLength)
        {
            const auto decoded = readAudio (input);
            // 88200 frames (2 s at 44100 Hz) were written; the cut MP3 must decode to fewer.
            EXPECT_LT (decoded.samples.getNumSamples(), 88200);
            EXPECT_EQ (rendered.samples.getNumSamples(), decoded.samples.getNumSamples());
            continue;
        }

        // What the file holds, sample for sample, and nothing more.
        ASSERT_EQ (rendered.samples.getNumSamples(), fixture.renderedFrames);

        // Checks channel 0 only; every fixture rendered here is mono.
        for (int i = 0; i < fixture.renderedFrames; ++i)
            ASSERT_EQ (rendered.samples.getSample (0, i), rampSample (i)) << "frame " << i;
    }
}

// An output or a state file replaces only a regular file, and only once it is whole on disk: a
// device, a FIFO or a symbolic link is refused, and a write that fails (a full disk, here a
// file-size limit) leaves the earlier file as it was and no temporary file.
TEST_F (RenderTest, OnlyCompleteFilesReplaceOnlyRegularFiles)
{
    const auto in = path ("in.wav");
    writeAudio (juce::File (in), whiteNoise (2, 48000, 0.1f, 1u), kRate, kWav16);
    const auto state = path ("good.state");
    // A valid state and a full output to protect; every case below must leave both as they are.
    ASSERT_EQ (run ({ "--phon", "20", "--save-state", state }).exitCode, 0);
    const auto earlier = path ("earlier.wav");
    ASSERT_EQ (run ({ in, earlier }).exitCode, 0);
    // Links that point to the real state and output files.
    ASSERT_TRUE (juce::File (state).createSymbolicLink (work.getChildFile ("link.state"), true));
    ASSERT_TRUE (juce::File (earlier).createSymbolicLink (work.getChildFile ("link.wav"), true));
    ASSERT_EQ (::mkfifo (path ("fifo").c_str(), 0644), 0);

    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> messageParts;
        rlim_t fileSizeLimit;
    };

    // 200 bytes is too small for a state file, and 65536 is too small for 48000 stereo 16-bit
    // frames (192000 bytes).
    const Case cases[] = {
        { { "--save-state", "/dev/null" }, { "'/dev/null' is a device" }, RLIM_INFINITY },
        { { "--save-state", path ("link.state") }, { "is a symbolic link" }, RLIM_INFINITY },
        { { "--save-state", path ("fifo") }, { "is a named pipe (FIFO)" }, RLIM_INFINITY },
        { { in, "/dev/null" }, { "'/dev/null' is a device" }, RLIM_INFINITY },
        { { in, path ("link.wav") }, { "is a symbolic link" }, RLIM_INFINITY },
        { { in, path ("fifo") }, { "is a named pipe (FIFO)" }, RLIM_INFINITY },
        { { "--phon", "-10", "--save-state", state }, { "cannot write --save-state file", "File too large" }, 200 },
        { { "--phon", "-10", in, earlier }, { "writing OUTPUT", "File too large" }, 65536 },
    };

    // The device number before the runs; a later stat must find the same character device.
    struct stat devNull {};
    ASSERT_EQ (::stat ("/dev/null", &devNull), 0);
    const auto stateBefore = juce::File (state).loadFileAsString();
    const auto earlierBefore = readAudio (juce::File (earlier));
    const auto before = workListing();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (joined (c.args));
        SpawnOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        const auto result = run (c.args, options);
        EXPECT_EQ (result.exitCode, 1);

        for (const auto& part : c.messageParts)
            EXPECT_TRUE (contains (result.err, part)) << "stderr: " << result.err;

        struct stat info {};
        EXPECT_TRUE (::stat ("/dev/null", &info) == 0 && S_ISCHR (info.st_mode) && info.st_rdev == devNull.st_rdev);
        EXPECT_TRUE (work.getChildFile ("link.state").isSymbolicLink());
        EXPECT_TRUE (work.getChildFile ("link.wav").isSymbolicLink());
        EXPECT_EQ (juce::File (state).loadFileAsString(), stateBefore);
        EXPECT_EQ (maxDifference (readAudio (juce::File (earlier)).samples, earlierBefore.samples), 0.0f);
        // The same names, so no temporary file outlived a failed write.
        EXPECT_EQ (workListing(), before);
    }
}

//==============================================================================
std::vector<juce::uint8> stateBlock (juce::uint32 magic, juce::uint32 declaredLength, const std::string& xml)
{
    Bytes b;
    b.le (magic, 4).le (declaredLength, 4);
    b.data.insert (b.data.end(), xml.begin(), xml.end());
    b.data.push_back (0);
    return b.data;
}

// Every refusal exits non-zero, says why on stderr and leaves the folder as it was: no output,
// no temporary file, the input untouched.
TEST_F (RenderTest, BadInvocationsAreRefusedAndLeaveNothingBehind)
{
    const auto in = path ("in.wav");
    writeAudio (juce::File (in), whiteNoise (2, 4800, 0.1f, 1u), kRate, kWav24);
    writeAudio (juce::File (path ("cd.wav")), whiteNoise (2, 4410, 0.1f, 2u), 44100.0, kWav16);
    writeAudio (juce::File (path ("six.wav")), whiteNoise (6, 480, 0.1f, 3u), kRate, kWav16);
    ASSERT_TRUE (juce::File (path ("text.wav")).replaceWithText ("this is not audio"));
    ASSERT_TRUE (work.getChildFile ("folder.wav").createDirectory());
    ASSERT_TRUE (work.getChildFile ("other").createDirectory());
    writeAudio (juce::File (path ("other/in.wav")), whiteNoise (2, 480, 0.1f, 4u), kRate, kWav16);
    ASSERT_TRUE (juce::File (in).createSymbolicLink (work.getChildFile ("link.wav"), true));
    // A hard link: another name for the same inode as `in`.
    ASSERT_EQ (::link (in.c_str(), path ("hardlink.wav").c_str()), 0);
    ASSERT_EQ (::mkfifo (path ("pipe.state").c_str(), 0644), 0);

    const std::string good = "<?xml version=\"1.0\"?><Parameters/>";
    writeBytes (juce::File (path ("short.state")), { 0x56, 0x43, 0x32, 0x21, 1 });
    writeBytes (juce::File (path ("magic.state")), stateBlock (0x12345678, (juce::uint32) good.size() + 1, good));
    writeBytes (juce::File (path ("zero.state")), stateBlock (0x21324356, 0, good));
    // 18 and 15 are the XML lengths plus the terminating zero, as in magic.state.
    writeBytes (juce::File (path ("badxml.state")), stateBlock (0x21324356, 18, "<Parameters><oops"));
    writeBytes (juce::File (path ("root.state")), stateBlock (0x21324356, 15, "<Other a=\"1\"/>"));
    ASSERT_TRUE (juce::File (path ("text.state")).replaceWithText ("phon=20"));

    const auto inputBefore = juce::File (in).loadFileAsString();
    const auto out = path ("out.wav");
    const auto sub = path ("sub");

    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> messageParts;
    };

    // Each case gives arguments and the parts its error message must contain.
    std::vector<Case> cases = {
        { { path ("missing.wav"), out }, { "does not exist" } },
        { { path ("folder.wav"), out }, { "is a folder" } },
        { { path ("text.wav"), out }, { "is not an audio file that can be read" } },
        { { in, path ("out.xyz") }, { "must end in one of", ".wav", ".flac", ".mp3" } },
        { { path ("cd.wav"), path ("out.opus") }, { "44100 Hz", "Opus only supports sample rates" } },
        { { path ("six.wav"), path ("out.mp3") }, { "cannot write 6 channels" } },
        { { in, path ("nofolder/out.wav") }, { "folder", "does not exist" } },
        { { in, path ("folder.wav") }, { "is a folder" } },
        { { "--phon", "41", in, out }, { "--phon 41", "-40 to 40 phon" } },
        { { "--phon", "-40.5", in, out }, { "-40 to 40 phon" } },
        { { "--comp-lo", "-41", in, out }, { "--comp-lo", "-40 to 40 phon" } },
        { { "--comp-hi", "40.01", in, out }, { "--comp-hi", "-40 to 40 phon" } },
        { { "--output-gain", "-5", in, out }, { "--output-gain", "-4 to 4 dB" } },
        { { "--input-trim", "25", in, out }, { "--input-trim", "-24 to 24 dB" } },
        { { "--block-size", "0", in, out }, { "--block-size", "1 to 65536" } },
        { { "--block-size", "12.5", in, out }, { "--block-size", "whole numbers" } },
        { { "-j", "0", in, out }, { "--jobs 0", "1 to 256" } },
        { { "-j300", in, out }, { "--jobs 300", "1 to 256" } },
        { { "--phon", "abc", in, out }, { "not a number" } },
        { { "--phon=", in, out }, { "not a number" } },
        { { in, out, "--phon" }, { "--phon needs a value" } },
        { { "--loudness", "3", in, out }, { "unknown option '--loudness'" } },
        { { "--bypass=1", in, out }, { "takes no value" } },
        { { "--keep-going=yes", in, out }, { "takes no value" } },
        { { in }, { "expected INPUT and OUTPUT" } },
        { { in, out, path ("third.wav") }, { "expected INPUT and OUTPUT" } },
        { { "-o", sub }, { "-o needs at least one INPUT" } },
        { { "-o", path ("missing"), in }, { "output folder", "does not exist" } },
        { { "-o", in, in }, { "output folder", "is not a folder" } },
        { { "-o", work.getFullPathName().toStdString(), path ("cd.wav"), in }, { "same file as INPUT" } },
        { { "-o", sub, in, path ("other/in.wav") }, { "would both be written to OUTPUT" } },
        { { "-o", sub, in, in }, { "would both be written to OUTPUT" } },
        { { "--sample-rate", "44100", in, out }, { "--sample-rate" } },
        { { "--response", in }, { "--response takes no" } },
        { { "--response", "-o", sub }, { "--response takes no" } },
        { { in, in }, { "same file as INPUT" } },
        { { in, path ("sub/../in.wav") }, { "same file as INPUT" } },
        { { in, path ("link.wav") }, { "same file as INPUT" } },
        { { path ("link.wav"), in }, { "same file as INPUT" } },
        { { in, path ("hardlink.wav") }, { "same file as INPUT" } },
        { { "--save-state", in, in, out }, { "--save-state must not name INPUT" } },
        { { "--save-state", path ("sub/in.wav"), "-o", sub, in }, { "--save-state must not name INPUT or OUTPUT" } },
        { { "--state", path ("missing.state"), in, out }, { "--state", "does not exist" } },
        { { "--state", path ("pipe.state"), in, out }, { "--state", "named pipe (FIFO)" } },
        { { "--state", path ("short.state"), in, out }, { "not a saved QVN-1 state", "too short" } },
        { { "--state", path ("magic.state"), in, out }, { "not a saved QVN-1 state", "signature" } },
        { { "--state", path ("zero.state"), in, out }, { "not a saved QVN-1 state", "length" } },
        { { "--state", path ("badxml.state"), in, out }, { "not a saved QVN-1 state", "XML" } },
        { { "--state", path ("root.state"), in, out }, { "not a saved QVN-1 state", "'Parameters' root" } },
        { { "--state", path ("text.state"), in, out }, { "not a saved QVN-1 state" } },
    };

    // Permissions do not stop the superuser, so this case needs an ordinary account.
    if (::geteuid() != 0)
    {
        // A file with no permissions is only unreadable when the test runs without root.
        writeAudio (juce::File (path ("locked.wav")), whiteNoise (1, 480, 0.1f, 4u), kRate, kWav16);
        ASSERT_EQ (::chmod (path ("locked.wav").c_str(), 0), 0);
        cases.push_back ({ { path ("locked.wav"), out }, { "cannot read INPUT" } });
    }

    // `sub` exists empty before the listing; the -o cases must leave it empty.
    ASSERT_TRUE (work.getChildFile ("sub").createDirectory());
    const auto before = workListing();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (joined (c.args));
        const auto result = run (c.args);
        // Any non-zero code will do, but standard output must stay empty.
        EXPECT_NE (result.exitCode, 0);
        EXPECT_EQ (result.out, "");

        for (const auto& part : c.messageParts)
            EXPECT_TRUE (contains (result.err, part)) << "stderr: " << result.err;

        EXPECT_EQ (workListing(), before);
        EXPECT_TRUE (listing (work.getChildFile ("sub")).empty());
        EXPECT_EQ (juce::File (in).loadFileAsString(), inputBefore);
    }

    // The same file through a relative path from another working directory.
    SpawnOptions fromWork;
    fromWork.cwd = work;
    // From the work folder, "../work/in.wav" and "in.wav" name the same file, which must still be
    // recognised as INPUT.
    const auto relative = run ({ "../work/in.wav", "in.wav" }, fromWork);
    EXPECT_NE (relative.exitCode, 0);
    EXPECT_TRUE (contains (relative.err, "same file as INPUT")) << relative.err;
    EXPECT_EQ (workListing(), before);
}
} // namespace
