// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Runs the built qvn-render on generated files and checks what it wrote.
#include "PluginProcessor.h"
#include "support/ProcessorProbe.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <pty.h>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;

//==============================================================================
struct RunResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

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

std::vector<char*> argumentVector (std::vector<std::string>& strings)
{
    std::vector<char*> argv;

    for (auto& a : strings)
        argv.push_back (a.data());

    argv.push_back (nullptr);
    return argv;
}

// Starts qvn-render with its standard output and error going to files (neither is a terminal).
pid_t spawnRender (const std::vector<std::string>& args, const juce::File& logs, const juce::File& cwd = {})
{
    const auto outFile = logs.getChildFile ("stdout.txt").getFullPathName().toStdString();
    const auto errFile = logs.getChildFile ("stderr.txt").getFullPathName().toStdString();
    const std::string program = QVN_RENDER_PATH;
    const auto dir = cwd.getFullPathName().toStdString();

    std::vector<std::string> argStrings { program };
    argStrings.insert (argStrings.end(), args.begin(), args.end());
    auto argv = argumentVector (argStrings);

    const auto pid = ::fork();

    if (pid == 0)
    {
        if (! dir.empty() && ::chdir (dir.c_str()) != 0)
            ::_exit (126);

        const auto o = ::open (outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto e = ::open (errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        if (o < 0 || e < 0 || ::dup2 (o, 1) < 0 || ::dup2 (e, 2) < 0)
            ::_exit (126);

        ::execv (program.c_str(), argv.data());
        ::_exit (127);
    }

    return pid;
}

// Exit code, or 128 + the signal that ended the process.
int waitForExit (pid_t pid)
{
    int status = 0;

    if (pid <= 0 || ::waitpid (pid, &status, 0) != pid)
        return -1;

    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}

RunResult runRender (const std::vector<std::string>& args, const juce::File& logs, const juce::File& cwd = {})
{
    RunResult result;
    result.exitCode = waitForExit (spawnRender (args, logs, cwd));
    result.out = readText (logs.getChildFile ("stdout.txt"));
    result.err = readText (logs.getChildFile ("stderr.txt"));
    return result;
}

//==============================================================================
struct Audio
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
    int bits = 0;
    bool isFloat = false;
};

void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate, int bits,
                 bool isFloat)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto* format = formats.findFormatForFileExtension (file.getFileExtension());
    ASSERT_NE (format, nullptr);

    file.deleteFile();
    auto stream = file.createOutputStream();
    ASSERT_NE (stream, nullptr);

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), sampleRate, (unsigned int) samples.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr) << bits << "-bit " << format->getFormatName();
    stream.release();

    if (isFloat)
    {
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()));
        return;
    }

    // Integer words are written exactly, aligned to the top of the 32-bit word the writer takes.
    const auto scale = std::ldexp (1.0, bits - 1);
    std::vector<std::vector<int>> words ((size_t) samples.getNumChannels());
    std::vector<const int*> pointers;

    for (int c = 0; c < samples.getNumChannels(); ++c)
    {
        for (int i = 0; i < samples.getNumSamples(); ++i)
        {
            const auto q = std::clamp (std::nearbyint (samples.getSample (c, i) * scale), -scale, scale - 1.0);
            words[(size_t) c].push_back ((int) ((juce::int64) q * ((juce::int64) 1 << (32 - bits))));
        }

        pointers.push_back (words[(size_t) c].data());
    }

    pointers.push_back (nullptr);
    ASSERT_TRUE (writer->write (pointers.data(), samples.getNumSamples()));
}

Audio readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    Audio audio;

    if (reader == nullptr)
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
        return audio;
    }

    audio.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true);
    audio.sampleRate = reader->sampleRate;
    audio.bits = (int) reader->bitsPerSample;
    audio.isFloat = reader->usesFloatingPointData;
    return audio;
}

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
    double frequency;
    double achievedDb;
    double targetDb;
};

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
    const auto size = 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<double> power ((size_t) size / 2 + 1, 0.0);
    std::vector<float> frame ((size_t) size * 2);

    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        for (int start = 0; start + size <= audio.getNumSamples(); start += size / 2)
        {
            for (int i = 0; i < size; ++i)
            {
                const auto w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / size);
                frame[(size_t) i] = (float) (w * audio.getSample (c, start + i));
            }

            std::fill (frame.begin() + size, frame.end(), 0.0f);
            fft.performRealOnlyForwardTransform (frame.data(), true);

            for (size_t k = 0; k < power.size(); ++k)
                power[k] += (double) frame[2 * k] * frame[2 * k] + (double) frame[2 * k + 1] * frame[2 * k + 1];
        }
    }

    return power;
}

// Lag (output relative to input) where the cross-correlation of two equally long signals peaks.
int crossCorrelationPeakLag (const float* input, const float* output, int numSamples, int maxLag)
{
    int order = 1;

    while ((1 << order) < 2 * numSamples)
        ++order;

    const auto size = 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<float> a ((size_t) size * 2, 0.0f);
    std::vector<float> b ((size_t) size * 2, 0.0f);
    std::copy (input, input + numSamples, a.begin());
    std::copy (output, output + numSamples, b.begin());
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

    fft.performRealOnlyInverseTransform (a.data());

    int bestLag = 0;
    float best = -1.0f;

    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        const auto value = std::abs (a[(size_t) ((lag + size) % size)]);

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
    void SetUp() override
    {
        // ctest runs the cases as parallel processes: the process id keeps their folders apart.
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getNonexistentChildFile ("qvn-render-test-" + juce::String ((int) ::getpid()), "", false);
        work = root.getChildFile ("work");
        logs = root.getChildFile ("logs");
        ASSERT_TRUE (work.createDirectory());
        ASSERT_TRUE (logs.createDirectory());
    }

    void TearDown() override { root.deleteRecursively(); }

    std::string path (const char* name) const { return work.getChildFile (name).getFullPathName().toStdString(); }

    RunResult run (const std::vector<std::string>& args, const juce::File& cwd = {}) const
    {
        return runRender (args, logs, cwd);
    }

    // Renders and expects success; returns what was written.
    Audio renderOk (const std::string& input, const std::string& output, std::vector<std::string> options) const
    {
        options.push_back (input);
        options.push_back (output);
        const auto result = run (options);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        return readAudio (juce::File (output));
    }

    std::vector<ResponsePoint> response (std::vector<std::string> options) const
    {
        options.push_back ("--response");
        const auto result = run (options);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        return parseResponse (result.out);
    }

    std::set<juce::String> workListing() const
    {
        std::set<juce::String> names;

        for (const auto& entry : juce::RangedDirectoryIterator (work, false, "*", juce::File::findFilesAndDirectories))
            names.insert (entry.getFile().getFileName());

        return names;
    }

    juce::File root, work, logs;
};

//==============================================================================
// With default parameters the compensation is flat: every sample format and channel count comes
// back with its format, rate and length, and with its samples unchanged.
TEST_F (RenderTest, DefaultParametersReturnTheInputUnchanged)
{
    struct Case
    {
        const char* extension;
        int bits;
        bool isFloat;
        double sampleRate;
        double allowedError;   // in units of the format's last bit for integers
    };

    const Case cases[] = {
        { "wav", 8, false, 22050.0, 0.0 },  { "wav", 16, false, 44100.0, 0.0 }, { "wav", 24, false, 48000.0, 1.0 },
        { "wav", 32, true, 96000.0, 0.0 },  { "aiff", 16, false, 44100.0, 0.0 }, { "aiff", 24, false, 88200.0, 1.0 },
    };

    for (const auto& c : cases)
    {
        for (const auto channels : { 1, 2, 6, 16 })
        {
            SCOPED_TRACE (juce::String (c.bits) + "-bit " + (c.isFloat ? "float " : "") + c.extension + ", "
                          + juce::String (channels) + " channels");
            const auto in = path ((std::string ("in.") + c.extension).c_str());
            const auto out = path ((std::string ("out.") + c.extension).c_str());
            const auto noise = whiteNoise (channels, 12345, 0.2f, (unsigned) channels);
            writeAudio (juce::File (in), noise, c.sampleRate, c.bits, c.isFloat);
            const auto source = readAudio (juce::File (in));
            const auto result = renderOk (in, out, {});

            ASSERT_EQ (result.samples.getNumChannels(), channels);
            ASSERT_EQ (result.samples.getNumSamples(), source.samples.getNumSamples());
            EXPECT_EQ (result.sampleRate, c.sampleRate);
            EXPECT_EQ (result.bits, c.bits);
            EXPECT_EQ (result.isFloat, c.isFloat);

            const auto difference = maxDifference (source.samples, result.samples);

            if (c.isFloat)
                EXPECT_LE (difference, 2.0e-6f);
            else
                EXPECT_LE (difference * std::ldexp (1.0, c.bits - 1), c.allowedError + 1.0e-3);
        }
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
        ASSERT_EQ (points.size(), (size_t) MagnitudeSnapshot::kNumPoints);

        QVNProcessor reference;

        for (const auto& [id, value] : c.parameters)
        {
            auto* parameter = reference.parameters.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        reference.prepareToPlay (kRate, 512);
        ASSERT_FLOAT_EQ (reference.effectiveCompensation().first, c.effectiveLow);
        ASSERT_EQ (reference.parameters.getRawParameterValue ("mode")->load() > 0.5f,
                   QVNProcessorProbe (reference).lpKernel() != nullptr);

        const QVNProcessor::SnapshotLease lease (reference);
        const auto* snapshot = lease.get();
        ASSERT_NE (snapshot, nullptr);

        for (size_t i = 0; i < points.size(); ++i)
        {
            const auto f = snapshot->frequencies[i];
            EXPECT_NEAR (points[i].frequency, f, f * 1.0e-5);
            EXPECT_NEAR (points[i].achievedDb, snapshot->magnitudesDb[i], 1.0e-4);
            EXPECT_NEAR (points[i].targetDb, ISO226::targetGainDb (f, c.effectiveLow), 1.0e-4);
        }
    }
}

// At a rate whose half lies inside the display range, no point at or above it is printed.
TEST_F (RenderTest, ResponseStopsBelowHalfTheSampleRate)
{
    for (const auto* mode : { "--minimum-phase", "--linear-phase" })
    {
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
    writeAudio (juce::File (in), whiteNoise (2, (int) (20 * kRate), 0.05f, 7u), kRate, 32, true);
    const auto source = readAudio (juce::File (in));
    const auto points = response ({ "--phon", "20" });
    ASSERT_EQ (points.size(), (size_t) MagnitudeSnapshot::kNumPoints);

    // A flat curve would make the comparison meaningless.
    ASSERT_GT (responseDbAt (points, 25.0), 10.0);

    constexpr int order = 16;
    const auto binHz = kRate / (1 << order);
    const auto inputPower = powerSpectrum (source.samples, order);

    for (const auto* mode : { "--minimum-phase", "--linear-phase" })
    {
        SCOPED_TRACE (mode);
        const auto rendered = renderOk (in, path ("rendered.wav"), { "--phon", "20", mode });
        const auto outputPower = powerSpectrum (rendered.samples, order);

        for (int n = 14; n <= 42; ++n)   // 25 Hz to 16 kHz
        {
            const auto centre = std::pow (10.0, n / 10.0);
            const auto low = centre * std::pow (10.0, -0.05);
            const auto high = centre * std::pow (10.0, 0.05);
            double in_ = 0.0, out = 0.0, expected = 0.0;

            for (auto k = (size_t) std::ceil (low / binHz); (double) k * binHz < high; ++k)
            {
                in_ += inputPower[k];
                out += outputPower[k];
                expected += inputPower[k] * std::pow (10.0, responseDbAt (points, (double) k * binHz) / 10.0);
            }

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
    juce::AudioBuffer<float> impulse (1, 1 << 17);
    impulse.clear();
    impulse.setSample (0, 0, 0.1f);
    writeAudio (juce::File (in), impulse, kRate, 32, true);

    const auto points = response ({ "--phon", "20" });
    ASSERT_EQ (points.size(), (size_t) MagnitudeSnapshot::kNumPoints);
    const auto rendered = renderOk (in, path ("ir.wav"), { "--phon", "20" });
    ASSERT_EQ (rendered.samples.getNumSamples(), impulse.getNumSamples());
    const auto* y = rendered.samples.getReadPointer (0);

    for (const auto& p : points)
    {
        std::complex<double> sum;
        const auto w = -juce::MathConstants<double>::twoPi * p.frequency / kRate;

        for (int n = 0; n < rendered.samples.getNumSamples(); ++n)
            sum += (double) y[n] * std::polar (1.0, w * n);

        EXPECT_NEAR (20.0 * std::log10 (std::abs (sum) / 0.1), p.achievedDb, 0.02) << p.frequency << " Hz";
    }
}

// In linear-phase mode the latency is removed whatever the block size: same length, peak of the
// cross-correlation at lag 0, and the same samples as with the default block size.
TEST_F (RenderTest, LinearPhaseOutputIsFullLengthAndAligned)
{
    const auto in = path ("noise.wav");
    const auto noise = whiteNoise (2, 100003, 0.1f, 11u);
    writeAudio (juce::File (in), noise, kRate, 32, true);

    const auto reference = renderOk (in, path ("reference.wav"), { "--phon", "20", "--linear-phase" });
    ASSERT_EQ (reference.samples.getNumSamples(), noise.getNumSamples());

    for (const auto blockSize : { "37", "512", "4096", "10000" })
    {
        SCOPED_TRACE (std::string ("block size ") + blockSize);
        const auto rendered = renderOk (in, path ("lp.wav"), { "--phon", "20", "--linear-phase", "--block-size", blockSize });
        ASSERT_EQ (rendered.samples.getNumSamples(), noise.getNumSamples());

        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (crossCorrelationPeakLag (noise.getReadPointer (c), rendered.samples.getReadPointer (c),
                                                noise.getNumSamples(), 8192), 0);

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

    const auto in = path ("noise.wav");
    const auto noise = whiteNoise (2, 30000, 0.2f, 3u);
    writeAudio (juce::File (in), noise, kRate, 32, true);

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
    writeAudio (juce::File (in), whiteNoise (2, 20000, 0.1f, 5u), kRate, 32, true);
    const auto state = path ("settings.qvnstate");

    const auto saved = run ({ "--phon", "20", "--output-gain", "-2", "--linear-phase", "--save-state", state });
    ASSERT_EQ (saved.exitCode, 0) << saved.err;
    ASSERT_TRUE (juce::File (state).existsAsFile());

    const auto explicitOptions = renderOk (in, path ("a.wav"), { "--phon", "20", "--output-gain", "-2", "--linear-phase" });
    const auto fromState = renderOk (in, path ("b.wav"), { "--state", state });
    EXPECT_LE (maxDifference (fromState.samples, explicitOptions.samples), 1.0e-7f);

    const auto overridden = renderOk (in, path ("c.wav"), { "--state", state, "--phon", "-10", "--minimum-phase" });
    const auto direct = renderOk (in, path ("d.wav"), { "--phon", "-10", "--output-gain", "-2" });
    EXPECT_LE (maxDifference (overridden.samples, direct.samples), 1.0e-7f);
    EXPECT_GT (maxDifference (overridden.samples, fromState.samples), 1.0e-2f);
}

TEST_F (RenderTest, SummaryReportsPeaksAndNoProgressWithoutATerminal)
{
    const auto in = path ("tone.wav");
    juce::AudioBuffer<float> quiet (2, (int) (6 * kRate));
    quiet.clear();
    quiet.setSample (1, 100000, 0.5f);   // -6.02 dBFS
    writeAudio (juce::File (in), quiet, kRate, 24, false);

    const auto result = run ({ "--output-gain", "-2", "--no-auto-makeup", in, path ("out.wav") });
    ASSERT_EQ (result.exitCode, 0) << result.err;
    EXPECT_EQ (result.err, "");
    EXPECT_NE (result.out.find ("6.00 s"), std::string::npos) << result.out;
    EXPECT_NE (result.out.find ("real time"), std::string::npos) << result.out;
    EXPECT_NE (result.out.find ("peak in -6.02 dBFS, out -8.02 dBFS"), std::string::npos) << result.out;
}

TEST_F (RenderTest, ProgressBarIsDrawnOnATerminalForLongFiles)
{
    const auto in = path ("long.wav");
    juce::AudioBuffer<float> silence (1, (int) (6 * kRate));
    silence.clear();
    writeAudio (juce::File (in), silence, kRate, 16, false);
    const auto out = path ("out.wav");

    int master = -1;
    int slave = -1;

    if (::openpty (&master, &slave, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "this machine offers no pseudo-terminal";

    const std::string program = QVN_RENDER_PATH;
    std::vector<std::string> args { program, in, out };
    auto argv = argumentVector (args);
    const auto pid = ::fork();

    if (pid == 0)
    {
        ::close (master);
        const auto devNull = ::open ("/dev/null", O_WRONLY);

        if (devNull < 0 || ::dup2 (devNull, 1) < 0 || ::dup2 (slave, 2) < 0)
            ::_exit (126);

        ::execv (program.c_str(), argv.data());
        ::_exit (127);
    }

    ::close (slave);
    std::string terminal;
    char chunk[4096];

    for (;;)
    {
        const auto n = ::read (master, chunk, sizeof (chunk));

        if (n <= 0)
            break;

        terminal.append (chunk, (size_t) n);
    }

    ::close (master);
    int status = 0;
    ASSERT_EQ (::waitpid (pid, &status, 0), pid);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << terminal;
    EXPECT_NE (terminal.find ("100.0%"), std::string::npos) << terminal;
    EXPECT_NE (terminal.find ("[####"), std::string::npos) << terminal;
}

// An interrupted render removes its temporary file and leaves no output.
TEST_F (RenderTest, InterruptedRenderLeavesNothingBehind)
{
    const auto in = path ("long.wav");
    writeAudio (juce::File (in), whiteNoise (2, (int) (60 * kRate), 0.1f, 9u), kRate, 16, false);
    const auto before = workListing();

    // One-sample blocks make the render slow enough to be caught while it writes.
    const auto pid = spawnRender ({ "--block-size", "1", "--phon", "20", in, path ("out.wav") }, logs);
    ASSERT_GT (pid, 0);

    bool sawTemporary = false;

    for (int attempt = 0; attempt < 1000 && ! sawTemporary; ++attempt)
    {
        sawTemporary = workListing().size() > before.size();

        if (! sawTemporary)
            ::usleep (10000);
    }

    ::kill (pid, SIGINT);
    const auto exitCode = waitForExit (pid);

    ASSERT_TRUE (sawTemporary) << "the render never started writing";
    EXPECT_EQ (exitCode, 128 + SIGINT);
    EXPECT_EQ (workListing(), before);
}

//==============================================================================
void writeBytes (const juce::File& file, const std::vector<juce::uint8>& bytes)
{
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
}

std::vector<juce::uint8> stateBlock (juce::uint32 magic, juce::uint32 declaredLength, const std::string& xml)
{
    std::vector<juce::uint8> bytes;

    for (const auto word : { magic, declaredLength })
        for (int b = 0; b < 4; ++b)
            bytes.push_back ((juce::uint8) (word >> (8 * b)));

    bytes.insert (bytes.end(), xml.begin(), xml.end());
    bytes.push_back (0);
    return bytes;
}

// A WAV header for 32-bit integer PCM, which the program refuses rather than turning into float.
std::vector<juce::uint8> int32Wav (int frames)
{
    std::vector<juce::uint8> bytes;
    const auto put = [&] (juce::uint32 value, int size)
    {
        for (int b = 0; b < size; ++b)
            bytes.push_back ((juce::uint8) (value >> (8 * b)));
    };
    const auto tag = [&] (const char* t) { bytes.insert (bytes.end(), t, t + 4); };
    const auto dataBytes = (juce::uint32) frames * 4;

    tag ("RIFF"); put (36 + dataBytes, 4); tag ("WAVE");
    tag ("fmt "); put (16, 4); put (1, 2); put (1, 2); put (48000, 4); put (192000, 4); put (4, 2); put (32, 2);
    tag ("data"); put (dataBytes, 4);
    bytes.resize (bytes.size() + dataBytes, 0);
    return bytes;
}

// Every refusal exits non-zero, says why on stderr and leaves the folder as it was: no output,
// no temporary file, the input untouched.
TEST_F (RenderTest, BadInvocationsAreRefusedAndLeaveNothingBehind)
{
    const auto in = path ("in.wav");
    writeAudio (juce::File (in), whiteNoise (2, 4800, 0.1f, 1u), kRate, 24, false);
    writeAudio (juce::File (path ("float.wav")), whiteNoise (1, 4800, 0.1f, 2u), kRate, 32, true);
    writeAudio (juce::File (path ("many.wav")), whiteNoise (17, 480, 0.1f, 3u), kRate, 16, false);
    writeBytes (juce::File (path ("int32.wav")), int32Wav (480));
    ASSERT_TRUE (juce::File (path ("text.wav")).replaceWithText ("this is not audio"));
    ASSERT_TRUE (work.getChildFile ("folder.wav").createDirectory());
    ASSERT_TRUE (juce::File (in).createSymbolicLink (work.getChildFile ("link.wav"), true));
    ASSERT_EQ (::link (in.c_str(), path ("hardlink.wav").c_str()), 0);

    const std::string good = "<?xml version=\"1.0\"?><Parameters/>";
    writeBytes (juce::File (path ("short.state")), { 0x56, 0x43, 0x32, 0x21, 1 });
    writeBytes (juce::File (path ("magic.state")), stateBlock (0x12345678, (juce::uint32) good.size() + 1, good));
    writeBytes (juce::File (path ("zero.state")), stateBlock (0x21324356, 0, good));
    writeBytes (juce::File (path ("truncated.state")), stateBlock (0x21324356, 5000, good));
    writeBytes (juce::File (path ("badxml.state")), stateBlock (0x21324356, 18, "<Parameters><oops"));
    writeBytes (juce::File (path ("root.state")), stateBlock (0x21324356, 15, "<Other a=\"1\"/>"));
    ASSERT_TRUE (juce::File (path ("text.state")).replaceWithText ("phon=20"));

    const auto inputBefore = juce::File (in).loadFileAsString();
    const auto out = path ("out.wav");

    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> messageParts;
    };

    std::vector<Case> cases = {
        { { path ("missing.wav"), out }, { "does not exist" } },
        { { path ("folder.wav"), out }, { "folder" } },
        { { path ("text.wav"), out }, { "not a WAV or AIFF" } },
        { { path ("many.wav"), out }, { "17 channels", "1 to 16" } },
        { { path ("int32.wav"), out }, { "32-bit integer" } },
        { { path ("float.wav"), path ("out.aiff") }, { "32-bit float", ".wav" } },
        { { in, path ("out.mp3") }, { ".wav, .aif or .aiff" } },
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
        { { "--phon", "abc", in, out }, { "not a number" } },
        { { "--phon=", in, out }, { "not a number" } },
        { { in, out, "--phon" }, { "--phon needs a value" } },
        { { "--loudness", "3", in, out }, { "unknown option '--loudness'" } },
        { { "--bypass=1", in, out }, { "takes no value" } },
        { { in }, { "expected INPUT and OUTPUT" } },
        { { in, out, path ("third.wav") }, { "expected INPUT and OUTPUT" } },
        { { "--sample-rate", "44100", in, out }, { "--sample-rate" } },
        { { "--response", in }, { "--response takes no" } },
        { { in, in }, { "same file as INPUT" } },
        { { in, path ("sub/../in.wav") }, { "same file as INPUT" } },
        { { in, path ("link.wav") }, { "same file as INPUT" } },
        { { path ("link.wav"), in }, { "same file as INPUT" } },
        { { in, path ("hardlink.wav") }, { "same file as INPUT" } },
        { { "--save-state", in, in, out }, { "--save-state must not name INPUT" } },
        { { "--state", path ("missing.state"), in, out }, { "--state", "does not exist" } },
        { { "--state", path ("short.state"), in, out }, { "not a saved QVN-1 state", "too short" } },
        { { "--state", path ("magic.state"), in, out }, { "not a saved QVN-1 state", "signature" } },
        { { "--state", path ("zero.state"), in, out }, { "not a saved QVN-1 state", "length" } },
        { { "--state", path ("truncated.state"), in, out }, { "not a saved QVN-1 state", "truncated" } },
        { { "--state", path ("badxml.state"), in, out }, { "not a saved QVN-1 state", "XML" } },
        { { "--state", path ("root.state"), in, out }, { "not a saved QVN-1 state", "'Parameters' root" } },
        { { "--state", path ("text.state"), in, out }, { "not a saved QVN-1 state" } },
    };

    // Permissions do not stop the superuser, so this case needs an ordinary account.
    if (::geteuid() != 0)
    {
        writeAudio (juce::File (path ("locked.wav")), whiteNoise (1, 480, 0.1f, 4u), kRate, 16, false);
        ASSERT_EQ (::chmod (path ("locked.wav").c_str(), 0), 0);
        cases.push_back ({ { path ("locked.wav"), out }, { "cannot read INPUT" } });
    }

    ASSERT_TRUE (work.getChildFile ("sub").createDirectory());
    const auto before = workListing();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (joined (c.args));
        const auto result = run (c.args);
        EXPECT_NE (result.exitCode, 0);
        EXPECT_EQ (result.out, "");

        for (const auto& part : c.messageParts)
            EXPECT_NE (result.err.find (part), std::string::npos) << "stderr: " << result.err;

        EXPECT_EQ (workListing(), before);
        EXPECT_EQ (juce::File (in).loadFileAsString(), inputBefore);
    }

    // The same file through a relative path from another working directory.
    const auto relative = run ({ "../work/in.wav", "in.wav" }, work);
    EXPECT_NE (relative.exitCode, 0);
    EXPECT_NE (relative.err.find ("same file as INPUT"), std::string::npos) << relative.err;
    EXPECT_EQ (workListing(), before);
}
} // namespace
