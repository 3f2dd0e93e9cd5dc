// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The built LV2 bundle as a host sees it: loaded with lilv from a search path that holds nothing
// else, described from its RDF data, instantiated, driven through patch:Set messages.

#include "AudioFiles.h"
#include "HostAudioThreads.h"
#include "Lv2Host.h"
#include "Lv2Ui.h"
#include "Processing.h"
#include "support/AudioThreadWatch.h"
#include "support/ExpectedParameters.h"
#include "support/PrivateXServer.h"
#include "support/RunTests.h"

#include <lv2/atom/atom.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include <unistd.h>

// Last: Xlib's macros would clash with the names above.
#include "support/HostNativeWindow.h"

namespace fs = std::filesystem;
using namespace qvn::lv2host;
using qvn::test::expectedParameters;

namespace
{
constexpr const char* pluginUri = "https://qvn-audio.github.io/plugins/qvn-1";
constexpr const char* monoPluginUri = "https://qvn-audio.github.io/plugins/qvn-1-mono";
constexpr double rate = 48000.0;
constexpr uint32_t block = 512;

// A search path with only links to the built bundles, so nothing installed on the machine can stand
// in for them.
class TemporaryLv2Path
{
public:
    TemporaryLv2Path()
    {
        std::string pattern = (fs::temp_directory_path() / "qvn-lv2-XXXXXX").string();
        if (mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("mkdtemp failed");
        dir = pattern;
        fs::create_directory_symlink (fs::path (QVN_LV2_BUNDLE), dir / "QVN-1.lv2");
        fs::create_directory_symlink (fs::path (QVN_LV2_MONO_BUNDLE), dir / "QVN-1-Mono.lv2");
    }
    ~TemporaryLv2Path()
    {
        std::error_code ignored;
        fs::remove_all (dir, ignored);
    }
    std::string path() const { return dir.string(); }

private:
    fs::path dir;
};

class Lv2Bundle : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        lv2Path = std::make_unique<TemporaryLv2Path>();
        world = std::make_unique<World> (lv2Path->path());
    }
    static void TearDownTestSuite()
    {
        world.reset();
        lv2Path.reset();
    }

    static std::unique_ptr<Instance> instantiate (const char* uri = pluginUri)
    {
        std::string error;
        auto instance = Instance::create (*world, uri, rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    // Runs the signal through block by block; beforeBlock (k) may change settings for block k.
    // A paced run sleeps for each block's duration, so that work the plug-in hands to its own
    // threads (designs, latency reports) lands while audio flows, as it would in a real-time host.
    static Audio runBlocks (Instance& instance, const Audio& signal, bool paced,
                            const std::function<void (size_t)>& beforeBlock = {})
    {
        Audio out;
        out.sampleRate = signal.sampleRate;
        out.channels.assign ((size_t) instance.description().numAudioOutputs, {});
        for (size_t start = 0; start < signal.numSamples(); start += block)
        {
            if (beforeBlock)
                beforeBlock (start / block);
            Audio piece;
            piece.sampleRate = signal.sampleRate;
            for (const auto& channel : signal.channels)
                piece.channels.emplace_back (channel.begin() + (std::ptrdiff_t) start,
                                             channel.begin() + (std::ptrdiff_t) std::min (signal.numSamples(), start + block));
            Audio pieceOut;
            runThrough (instance, piece, pieceOut, block);
            for (size_t c = 0; c < out.channels.size(); ++c)
                out.channels[c].insert (out.channels[c].end(), pieceOut.channels[c].begin(), pieceOut.channels[c].end());
            if (paced)
                std::this_thread::sleep_for (std::chrono::microseconds ((int) (1.0e6 * block / rate)));
        }
        return out;
    }

    static Audio runPaced (Instance& instance, const Audio& signal) { return runBlocks (instance, signal, true); }

    static inline std::unique_ptr<TemporaryLv2Path> lv2Path;
    static inline std::unique_ptr<World> world;
};

qvn::test::PrivateXServer xServer;

// Whether the editor tests can run: with Xvfb installed they must.
#define REQUIRE_PRIVATE_DISPLAY()                                                                       \
    do                                                                                                 \
    {                                                                                                  \
        if (xServer.state == qvn::test::PrivateXServer::State::absent)                                   \
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the editor needs a display"; \
        ASSERT_EQ (xServer.state, qvn::test::PrivateXServer::State::running) << "Xvfb did not start";     \
    } while (false)

bool xdotool (const std::string& arguments)
{
    return std::system (("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// The editor's compensation knob (800 x 444 page at 1x) dragged up by 40 pixels, as a user does;
// between the steps, keep (milliseconds) runs the host.
void dragPhonKnob (const std::function<void (int)>& keep)
{
    const auto x = std::to_string (qvn::test::HostNativeWindow::x + 674);
    const int y = qvn::test::HostNativeWindow::y + 157;
    xdotool ("mousemove " + x + " " + std::to_string (y) + " mousedown 1");
    for (int dy = 10; dy <= 40; dy += 10)
    {
        keep (50);
        xdotool ("mousemove " + x + " " + std::to_string (y - dy));
    }
    keep (50);
    xdotool ("mouseup 1");
}

// The state property the plug-in keeps its settings in, holding text as saved hosts hold it (the
// string's bytes and its terminating zero).
StateProperty stateString (const char* uri, const std::string& text)
{
    StateProperty p { std::string (uri) + ":StateString", LV2_ATOM__String, { text.begin(), text.end() }, 0 };
    p.value.push_back (0);
    return p;
}
} // namespace

TEST_F (Lv2Bundle, SearchPathHoldsExactlyTheProjectsPluginUris)
{
    // A wrapper falling back to its default URI would show up here as another URI.
    auto uris = world->pluginUris();
    std::sort (uris.begin(), uris.end());
    EXPECT_EQ (uris, (std::vector<std::string> { pluginUri, monoPluginUri }));
}

// QVN-1 and QVN-1 Mono, each under its own URI.
TEST_F (Lv2Bundle, DescribesTheParametersInIndexOrder)
{
    for (const auto& [uri, name] : { std::pair { pluginUri, "QVN-1" }, std::pair { monoPluginUri, "QVN-1 Mono" } })
    {
        SCOPED_TRACE (uri);
        PluginDescription d;
        std::string error;
        ASSERT_TRUE (world->describe (uri, d, error)) << error;
        EXPECT_EQ (d.name, name);
        ASSERT_EQ (d.parameters.size(), std::size (expectedParameters));

        for (size_t i = 0; i < d.parameters.size(); ++i)
        {
            const auto& p = d.parameters[i];
            const auto& e = expectedParameters[i];
            SCOPED_TRACE ("index " + std::to_string (i));
            EXPECT_EQ (p.uri, std::string (uri) + ":" + e.id);
            EXPECT_EQ (p.symbol, e.id);
            EXPECT_EQ (p.label, e.name);
            EXPECT_FLOAT_EQ (p.minimum, e.minimum);
            EXPECT_FLOAT_EQ (p.maximum, e.maximum);
            EXPECT_FLOAT_EQ (p.defaultValue, e.defaultValue);
            EXPECT_EQ (p.toggled, e.isBool);
        }
    }
}

TEST_F (Lv2Bundle, DeclaresAudioControlMessagesAndALatencyPort)
{
    for (const auto& [uri, channels] : { std::pair { pluginUri, 2 }, std::pair { monoPluginUri, 1 } })
    {
        SCOPED_TRACE (uri);
        PluginDescription d;
        std::string error;
        ASSERT_TRUE (world->describe (uri, d, error)) << error;
        EXPECT_EQ (d.numAudioInputs, channels);
        EXPECT_EQ (d.numAudioOutputs, channels);

        int latencyPorts = 0, controlInputs = 0;
        for (const auto& port : d.ports)
        {
            latencyPorts += port.reportsLatency ? 1 : 0;
            controlInputs += port.kind == PortKind::atom && port.isInput && port.designation == LV2_CORE__control ? 1 : 0;
        }
        EXPECT_EQ (latencyPorts, 1);
        EXPECT_EQ (controlInputs, 1);
    }
}

TEST_F (Lv2Bundle, InstantiatesAndStartsTransparentWithNoLatency)
{
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);

    Audio noise, out;
    generate ("noise", -20.0, rate, 0.5, 2, noise);
    runThrough (*instance, noise, out, block);

    ASSERT_EQ (out.channels.size(), 2u);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < noise.numSamples(); ++i)
            ASSERT_NEAR (out.channels[c][i], noise.channels[c][i], 1.0e-6f) << "channel " << c << " sample " << i;
    EXPECT_EQ (instance->latency(), 0.0f);
}

TEST_F (Lv2Bundle, UnknownNamesAreRefused)
{
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    EXPECT_FALSE (instance->set ("loudness", 1.0f));
    EXPECT_TRUE (instance->set ("Phon", 1.0f));      // by label
    EXPECT_TRUE (instance->set ("enabled", 1.0f));   // a control port
}

// Gain (dB) of a steady sine through the plug-in after setting one parameter: the last half second
// of two seconds, well after the plug-in's new design has taken over.
struct GainCase
{
    const char* parameter;
    float value;
    double frequencyHz;
    double minimumDb, maximumDb;
};

void PrintTo (const GainCase& c, std::ostream* os)
{
    *os << c.parameter << " = " << c.value << " at " << c.frequencyHz << " Hz, gain in [" << c.minimumDb << ", "
        << c.maximumDb << "] dB";
}

class Lv2Response : public Lv2Bundle, public ::testing::WithParamInterface<GainCase> {};

TEST_P (Lv2Response, SteadySineGainFollowsThePatchSetValue)
{
    const auto& c = GetParam();
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->set (c.parameter, c.value));

    Audio sine;
    ASSERT_TRUE (generate ("sine:" + std::to_string (c.frequencyHz), -20.0, rate, 2.0, 2, sine));
    const Audio out = runPaced (*instance, sine);

    const size_t from = sine.numSamples() - (size_t) (0.5 * rate);
    for (size_t ch = 0; ch < 2; ++ch)
    {
        const double gain = rmsDb (out.channels[ch], from) - rmsDb (sine.channels[ch], from);
        EXPECT_GE (gain, c.minimumDb) << c.parameter << "=" << c.value << " at " << c.frequencyHz << " Hz, channel " << ch;
        EXPECT_LE (gain, c.maximumDb) << c.parameter << "=" << c.value << " at " << c.frequencyHz << " Hz, channel " << ch;
    }
}

// Measured here: +20 phon ≈ +9.6 dB at 50 Hz, −20 phon ≈ −8.9 dB, +1 phon ≈ +0.3 dB, 1 kHz within
// 0.1 dB. A host that sent normalised values instead of plain ones would turn 1 and 20 into the top
// of the range (+24 dB at 50 Hz) and −20 into the bottom; one whose messages never arrived would
// leave every gain at 0 dB.
INSTANTIATE_TEST_SUITE_P (
    PatchSet, Lv2Response,
    ::testing::Values (GainCase { "phon", 0.0f, 50.0, -0.01, 0.01 },
                       GainCase { "phon", 1.0f, 50.0, 0.1, 0.6 },
                       GainCase { "phon", 20.0f, 50.0, 7.0, 12.0 },
                       GainCase { "phon", 20.0f, 1000.0, -1.0, 1.0 },
                       GainCase { "phon", -20.0f, 50.0, -12.0, -7.0 },
                       GainCase { "phon", -20.0f, 1000.0, -1.0, 1.0 },
                       GainCase { "output_gain", 4.0f, 1000.0, 3.95, 4.05 },
                       GainCase { "input_trim", -12.0f, 1000.0, -12.05, -11.95 },
                       // Not a value: ignored, as a host's NaN is, rather than taken for an end of the range.
                       GainCase { "phon", std::numeric_limits<float>::infinity(), 50.0, -0.01, 0.01 },
                       GainCase { "phon", -std::numeric_limits<float>::infinity(), 50.0, -0.01, 0.01 },
                       GainCase { "phon", std::numeric_limits<float>::quiet_NaN(), 50.0, -0.01, 0.01 },
                       GainCase { "output_gain", std::numeric_limits<float>::infinity(), 1000.0, -0.01, 0.01 }),
    [] (const ::testing::TestParamInfo<GainCase>& caseInfo)
    {
        const auto& c = caseInfo.param;
        const auto value = std::isnan (c.value) ? std::string ("nan")
                         : std::isinf (c.value) ? std::string ("inf")
                                                : std::to_string ((int) std::abs (c.value));
        return std::string (c.parameter) + "_" + (c.value < 0 ? "minus" : "") + value
               + "_at_" + std::to_string ((int) c.frequencyHz) + "Hz";
    });
TEST_F (Lv2Bundle, LinearPhaseReportsLatencyAndDelaysByIt)
{
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    ASSERT_EQ (instance->latency(), 0.0f);
    ASSERT_TRUE (instance->set ("mode", 1.0f));

    // The latency reaches the port through the plug-in's own message thread, and the switch waits
    // for the linear-phase filter's design on the plug-in's designer thread; give both time.
    Audio silence, ignored;
    generate ("sine:1000", -200.0, rate, (double) block / rate, 2, silence);
    for (int i = 0; i < 2000 && (i < 100 || instance->latency() != 8192.0f); ++i)
    {
        runThrough (*instance, silence, ignored, block);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    ASSERT_EQ (instance->latency(), 8192.0f);

    // A click, long after the mode switch's fades, comes out exactly 8192 samples later.
    Audio click;
    generate ("sine:1000", -200.0, rate, 1.0, 2, click);
    const size_t at = 10000;
    for (auto& channel : click.channels)
        channel[at] = 0.5f;
    Audio out;
    runThrough (*instance, click, out, block);
    for (size_t ch = 0; ch < 2; ++ch)
    {
        size_t peak = 0;
        for (size_t i = 1; i < out.channels[ch].size(); ++i)
            if (std::abs (out.channels[ch][i]) > std::abs (out.channels[ch][peak]))
                peak = i;
        EXPECT_EQ (peak, at + 8192) << "channel " << ch;
        EXPECT_GT (std::abs (out.channels[ch][peak]), 0.1f) << "channel " << ch;
    }
}

// A host that renders offline turns lv2:freeWheeling on. Then a parameter set before block k acts
// from block k, and every render of the same input comes out the same. With the port off the
// plug-in stays a real-time one: the new design comes from its designer thread, after the block.
TEST_F (Lv2Bundle, FreeWheelingRendersAreRepeatableAndChangesActAtTheirBlock)
{
    Audio noise;
    generate ("noise", -20.0, rate, 0.5, 2, noise);
    constexpr size_t changeBlock = 20;
    const size_t from = changeBlock * block;

    const auto render = [&] (bool freeWheeling, bool linearPhase, bool withChange)
    {
        auto instance = instantiate();
        EXPECT_TRUE (instance->setFreeWheeling (freeWheeling));
        instance->set ("mode", linearPhase ? 1.0f : 0.0f);
        return runBlocks (*instance, noise, false, [&] (size_t k)
        {
            if (withChange && k == changeBlock)
                instance->set ("phon", 20.0f);
        }).channels[1];
    };
    const auto firstDifference = [] (const std::vector<float>& a, const std::vector<float>& b)
    {
        return (size_t) (std::mismatch (a.begin(), a.end(), b.begin()).first - a.begin());
    };

    for (bool linearPhase : { false, true })
    {
        SCOPED_TRACE (linearPhase ? "linear phase" : "minimum phase");
        const auto unchanged = render (true, linearPhase, false);
        const auto changed = render (true, linearPhase, true);
        for (int run = 0; run < 2; ++run)
            EXPECT_TRUE (render (true, linearPhase, true) == changed) << "render " << run + 2 << " differs";

        // The cascade answers at once; the linear-phase filter within its latency.
        const auto acted = firstDifference (changed, unchanged);
        EXPECT_GE (acted, from);
        EXPECT_LT (acted, from + (linearPhase ? 8192 + block : 1));
    }

    const auto realTime = render (false, false, true);
    const auto unchanged = render (false, false, false);
    EXPECT_GE (firstDifference (realTime, unchanged), from + block) << "designed on the audio thread in real time";
}

// QVN-1 Mono is QVN-1 on one channel: rendered offline from the same settings, its output is each
// channel of the stereo plug-in fed that signal on both, sample for sample, in both modes.
TEST_F (Lv2Bundle, MonoPluginRendersAsTheStereoOneDoesEachChannel)
{
    Audio mono, stereo;
    generate ("noise", -20.0, rate, 0.5, 1, mono);
    stereo.sampleRate = mono.sampleRate;
    stereo.channels = { mono.channels[0], mono.channels[0] };

    for (bool linearPhase : { false, true })
    {
        SCOPED_TRACE (linearPhase ? "linear phase" : "minimum phase");
        const auto render = [&] (const char* uri, const Audio& signal)
        {
            auto instance = instantiate (uri);
            EXPECT_TRUE (instance->setFreeWheeling (true));
            instance->set ("mode", linearPhase ? 1.0f : 0.0f);
            instance->set ("phon", 20.0f);
            return runBlocks (*instance, signal, false);
        };

        const auto fromMono = render (monoPluginUri, mono);
        const auto fromStereo = render (pluginUri, stereo);
        ASSERT_EQ (fromMono.channels.size(), 1u);
        ASSERT_EQ (fromStereo.channels.size(), 2u);
        EXPECT_NE (fromMono.channels[0], mono.channels[0]) << "not filtered";

        // The linear-phase engine transforms two channels at once, as the real and imaginary parts
        // of one transform, so its rounding depends on the other channel.
        const auto& out = fromMono.channels[0];
        const auto peak = std::abs (*std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
        const auto tolerance = linearPhase ? 1.0e-6f * peak : 0.0f;

        for (size_t c = 0; c < 2; ++c)
        {
            const auto& expected = fromStereo.channels[c];
            ASSERT_EQ (expected.size(), out.size());
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR (out[i], expected[i], tolerance) << "channel " << c << ", sample " << i;
        }
    }
}

// The host's lv2:enabled port and the plug-in's own bypass parameter (the page, patch:Set) both
// bypass, each with the crossfade into the dry signal delayed by the reported latency.
struct BypassCase
{
    const char* control;
    float bypassedValue;
    bool linearPhase;
};

void PrintTo (const BypassCase& c, std::ostream* os)
{
    *os << c.control << " = " << c.bypassedValue << (c.linearPhase ? ", linear phase" : ", minimum phase");
}

class Lv2Bypass : public Lv2Bundle, public ::testing::WithParamInterface<BypassCase> {};

TEST_P (Lv2Bypass, BypassesWithoutAClickAndLatencyAligned)
{
    const auto& c = GetParam();
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->set ("phon", 20.0f));
    ASSERT_TRUE (instance->set ("mode", c.linearPhase ? 1.0f : 0.0f));

    Audio sine;
    generate ("sine:50", -20.0, rate, 1.0, 2, sine);
    constexpr size_t switchBlock = 60;   // 0.64 s: the design, mode switch and latency have settled
    const auto out = runBlocks (*instance, sine, true, [&] (size_t k)
    {
        if (k == switchBlock)
            instance->set (c.control, c.bypassedValue);
    });

    const size_t from = switchBlock * block, fade = 480, delay = c.linearPhase ? 8192 : 0;
    for (size_t ch = 0; ch < 2; ++ch)
    {
        const auto& y = out.channels[ch];
        const auto& x = sine.channels[ch];
        const std::vector<float> before (y.begin() + (std::ptrdiff_t) (from - 9600), y.begin() + (std::ptrdiff_t) from);
        const std::vector<float> input (x.begin() + (std::ptrdiff_t) (from - 9600), x.begin() + (std::ptrdiff_t) from);
        ASSERT_GT (rmsDb (before) - rmsDb (input), 6.0) << "compensated before the switch, channel " << ch;

        // A switch without the fade would jump by up to the difference of the two signals (0.4
        // here); the fade's steps stay near those of the sines themselves (0.002).
        float largestStep = 0.0f;
        for (size_t i = from; i < from + 2 * fade; ++i)
            largestStep = std::max (largestStep, std::abs (y[i] - y[i - 1]));
        EXPECT_LT (largestStep, 0.01f) << "channel " << ch;

        for (size_t i = from + fade; i < y.size(); ++i)
            ASSERT_EQ (y[i], x[i - delay]) << "channel " << ch << " sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (HostAndParameter, Lv2Bypass,
                          ::testing::Values (BypassCase { "enabled", 0.0f, false }, BypassCase { "enabled", 0.0f, true },
                                             BypassCase { "bypass", 1.0f, false }, BypassCase { "bypass", 1.0f, true }),
                          [] (const ::testing::TestParamInfo<BypassCase>& caseInfo)
                          {
                              return std::string (caseInfo.param.control) + (caseInfo.param.linearPhase ? "_linear" : "_minimum");
                          });

// A saved LV2 state is a string ("size.data" in the framework's base-64 code) that anyone can edit:
// a preset shared on the internet must never crash the host. Every string that is not the encoding
// of a usable state is refused with an error status and changes nothing; the plug-in's own state
// restores.
TEST_F (Lv2Bundle, StateStringsThatAreNotAUsableStateAreRefusedAndChangeNothing)
{
    const auto zeros = [] (size_t bytes) { return std::to_string (bytes) + "." + std::string ((bytes * 8 + 5) / 6, '.'); };
    const std::pair<const char*, std::string> refused[] {
        { "negative size", "-1.AAAA" },
        { "size of 2^32 - 1", "4294967295.AAAA" },
        { "size of 2^64 - 1", "18446744073709551615.AAAA" },
        { "size of more digits than any integer", "999999999999999999999999999999.AAAA" },
        { "size far beyond the data", "2000000000.AAAA" },
        { "data beyond the size", "3.AAAAAAAA" },
        { "signed size", "+3.AAAA" },
        { "size with a space", " 3.AAAA" },
        { "no size", ".AAAA" },
        { "no separator", "AAAA" },
        { "letters outside the code", "3.A*A!" },
        { "empty", "" },
        { "well-formed code of bytes that are no state", zeros (64) },
        { "well-formed code of a huge block", zeros (8 * 1024 * 1024) },
    };

    auto source = instantiate();
    ASSERT_NE (source, nullptr);
    ASSERT_TRUE (source->set ("phon", 20.0f));
    Audio silence, ignored;
    generate ("noise", -200.0, rate, (double) block / rate, 2, silence);
    runThrough (*source, silence, ignored, block);
    const auto phon20 = source->saveState();
    ASSERT_EQ (phon20.size(), 1u);

    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    const auto before = instance->saveState();
    ASSERT_NE (before, phon20);

    for (const auto& [name, text] : refused)
    {
        SCOPED_TRACE (name);
        EXPECT_NE (instance->restoreState ({ stateString (pluginUri, text) }), LV2_STATE_SUCCESS);
        EXPECT_EQ (instance->saveState(), before) << "a refused state changed the plug-in";
    }

    // Text without its terminating zero, and text of the wrong type.
    auto unterminated = stateString (pluginUri, std::string (phon20[0].value.begin(), phon20[0].value.end() - 1));
    unterminated.value.pop_back();
    EXPECT_NE (instance->restoreState ({ unterminated }), LV2_STATE_SUCCESS);
    auto wrongType = phon20[0];
    wrongType.type = LV2_ATOM__Chunk;
    EXPECT_NE (instance->restoreState ({ wrongType }), LV2_STATE_SUCCESS);
    EXPECT_EQ (instance->saveState(), before);

    EXPECT_EQ (instance->restoreState (phon20), LV2_STATE_SUCCESS);
    EXPECT_EQ (instance->saveState(), phon20) << "the plug-in's own state did not restore";
}

// The same strings as files, as hosts find them: saved-state folders (fixtures/crafted-states) that
// a host loads with lilv (jalv -l loads them too; see CMakeLists.txt).
TEST_F (Lv2Bundle, CraftedStateFilesLoadWithoutHarmAndChangeNothing)
{
    const fs::path fixtures = fs::path (QVN_CRAFTED_STATES);
    int loaded = 0;
    for (const auto& entry : fs::directory_iterator (fixtures))
    {
        SCOPED_TRACE (entry.path().filename().string());
        auto instance = instantiate();
        ASSERT_NE (instance, nullptr);
        const auto before = instance->saveState();
        std::string error;
        ASSERT_TRUE (instance->loadState (entry.path().string(), error)) << error;
        EXPECT_EQ (instance->saveState(), before);
        ++loaded;
    }
    EXPECT_GE (loaded, 3);
}

// The built bundles as a host runs them: every parameter automated with patch:Set every few blocks
// (and the host's enable port), block lengths up and down, the run call on two threads in turn, in
// both modes, with the editor closed and open. Inside the run call nothing may allocate, lock or
// call the system. With the editor open, the host's changes reach the editor but are never written
// back to the host.
struct RealtimeCase
{
    const char* uri;
    bool editorOpen;
};

void PrintTo (const RealtimeCase& c, std::ostream* os)
{
    *os << c.uri << (c.editorOpen ? ", editor open" : ", editor closed");
}

class Lv2Realtime : public Lv2Bundle, public ::testing::WithParamInterface<RealtimeCase> {};

TEST_P (Lv2Realtime, TheRunCallNeitherAllocatesNorLocksNorCallsTheSystem)
{
    const auto& c = GetParam();
    if (c.editorOpen)
        REQUIRE_PRIVATE_DISPLAY();

    constexpr int blocks = 1200;
    for (const int startMode : { 0, 1 })
    {
        SCOPED_TRACE (startMode == 1 ? "linear phase" : "minimum phase");
        std::string error;
        auto instance = Instance::create (*world, c.uri, rate, qvn::test::kLargestBlock, error);
        ASSERT_NE (instance, nullptr) << error;
        const auto channels = (size_t) instance->description().numAudioInputs;

        std::unique_ptr<qvn::test::HostNativeWindow> window;
        std::unique_ptr<Ui> ui;
        if (c.editorOpen)
        {
            window = std::make_unique<qvn::test::HostNativeWindow> (800, 444);
            ui = Ui::open (*instance, window->window, error);
            ASSERT_NE (ui, nullptr) << error;
        }

        std::mt19937 random (23u + (unsigned) startMode);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        std::vector<std::vector<float>> inputs (channels, std::vector<float> (qvn::test::kLargestBlock));
        std::vector<std::vector<float>> outputs (channels, std::vector<float> (qvn::test::kLargestBlock));
        std::vector<const float*> in;
        std::vector<float*> out;
        for (size_t ch = 0; ch < channels; ++ch)
        {
            for (auto& v : inputs[ch])
                v = 0.25f * (unit (random) - 0.5f);
            in.push_back (inputs[ch].data());
            out.push_back (outputs[ch].data());
        }

        // Into the starting mode, off the watch: the switch waits for the designer's filter.
        instance->set ("mode", (float) startMode);
        for (int k = 0; k < 200; ++k)
        {
            instance->process (in.data(), out.data(), 512);
            if (ui != nullptr)
                ui->idle();
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        qvn::test::AudioThreadReport report;
        int watched = 0;
        instance->wrapRuns ([&] (const std::function<void()>& run)
        {
            report += qvn::test::watchAudioThread (run);
            ++watched;
        });

        std::atomic<bool> done { false };
        std::thread host ([&]
        {
            qvn::test::runOnAlternatingThreads (blocks, [&] (int k)
            {
                if (k % 3 == 0)
                {
                    for (const auto& p : instance->description().parameters)
                        if (p.symbol != "mode" || k % 150 == 0)
                            instance->set (p.symbol, p.toggled ? (unit (random) < 0.5f ? 0.0f : 1.0f)
                                                               : p.minimum + (p.maximum - p.minimum) * unit (random));
                    instance->set ("enabled", unit (random) < 0.9f ? 1.0f : 0.0f);
                }
                const auto length = qvn::test::kBlockLengths[(size_t) k % std::size (qvn::test::kBlockLengths)];
                instance->process (in.data(), out.data(), (uint32_t) length);
            });
            done = true;
        });
        while (! done.load())
        {
            if (ui != nullptr)
                ui->idle();
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        host.join();
        instance->wrapRuns ({});

        std::cout << "[ measure  ] " << instance->description().name << ", " << (startMode == 1 ? "linear" : "minimum")
                  << " phase, editor " << (c.editorOpen ? "open" : "closed") << ", " << watched << " runs: " << report << "\n";
        EXPECT_EQ (watched, blocks);
        EXPECT_TRUE (report.clean()) << report;
        if (ui != nullptr)
        {
            EXPECT_TRUE (ui->takeParameterWrites().empty()) << "the editor wrote the host's own changes back to it";
            EXPECT_EQ (ui->otherWrites(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Bundles, Lv2Realtime,
                          ::testing::Values (RealtimeCase { pluginUri, false }, RealtimeCase { pluginUri, true },
                                             RealtimeCase { monoPluginUri, false }, RealtimeCase { monoPluginUri, true }),
                          [] (const ::testing::TestParamInfo<RealtimeCase>& caseInfo)
                          {
                              return std::string (caseInfo.param.uri == monoPluginUri ? "Mono" : "Stereo")
                                     + (caseInfo.param.editorOpen ? "EditorOpen" : "EditorClosed");
                          });

// An edit made in the editor reaches the host as LV2 asks: a patch:Set on the plug-in's control
// input, through the UI's write function (which hosts such as Ardour and jalv read, record and pass
// on). The plug-in then holds the value the editor wrote last.
TEST_F (Lv2Bundle, EditsInTheEditorReachTheHostThroughItsWriteFunction)
{
    REQUIRE_PRIVATE_DISPLAY();
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    qvn::test::HostNativeWindow window (800, 444);
    std::string error;
    auto ui = Ui::open (*instance, window.window, error);
    ASSERT_NE (ui, nullptr) << error;

    // The host: audio and the UI's idle calls, on this thread.
    Audio silence, ignored;
    generate ("noise", -200.0, rate, (double) block / rate, 2, silence);
    const auto keep = [&] (int milliseconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);
        do
        {
            ui->idle();
            runThrough (*instance, silence, ignored, block);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        } while (std::chrono::steady_clock::now() < end);
    };

    // The page needs a few seconds to start: drag until the host hears of it.
    std::vector<Ui::ParameterWrite> writes;
    for (int attempt = 0; attempt < 90 && writes.empty(); ++attempt)
    {
        dragPhonKnob (keep);
        keep (1000);
        writes = ui->takeParameterWrites();
    }
    ASSERT_FALSE (writes.empty()) << "no edit reached the host";
    float last = 0.0f;
    for (const auto& w : writes)
    {
        EXPECT_EQ (w.property, std::string (pluginUri) + ":phon");
        EXPECT_GT (w.value, last) << "the drag went up";
        last = w.value;
    }
    EXPECT_GT (last, 5.0f);
    keep (300);
    EXPECT_FLOAT_EQ (instance->reportedParameter ("phon"), last);

    // A change from the host reaches the plug-in and its editor, and is not written back.
    ASSERT_TRUE (instance->set ("phon", -7.0f));
    keep (1000);
    EXPECT_TRUE (ui->takeParameterWrites().empty()) << "the editor echoed the host's change";
    EXPECT_EQ (ui->otherWrites(), 0);
}

TEST (Lv2HostFiles, FloatWavRoundTripsBitExactAndOtherFilesAreRefused)
{
    const auto dir = fs::temp_directory_path();
    const auto wav = (dir / ("qvn-lv2host-" + std::to_string (::getpid()) + ".wav")).string();
    const auto junk = (dir / ("qvn-lv2host-" + std::to_string (::getpid()) + ".txt")).string();

    Audio noise;
    generate ("noise", -6.0, 44100.0, 0.1, 3, noise);
    noise.channels[1][7] = -1.0f;
    noise.channels[2][9] = 1.0e-30f;   // a subnormal-sized value survives as written
    std::string error;
    ASSERT_TRUE (writeWav (wav, noise, error)) << error;

    Audio back;
    ASSERT_TRUE (readAudio (wav, back, error)) << error;
    EXPECT_EQ (back.sampleRate, 44100.0);
    EXPECT_EQ (back.channels, noise.channels);

    { std::ofstream (junk) << "not a wave file at all"; }
    EXPECT_FALSE (readAudio (junk, back, error));
    EXPECT_FALSE (readAudio (junk + ".missing", back, error));
    fs::remove (wav);
    fs::remove (junk);
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The editors need a display: a private one, started before any other thread.
    if (! ::testing::GTEST_FLAG (list_tests))
        xServer = qvn::test::startPrivateXServer();

    const auto result = qvn::test::runSelectedTests();
    qvn::test::stopPrivateXServer();
    return result;
}
