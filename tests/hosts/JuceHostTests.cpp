// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The built VST3 and LV2 bundles loaded through the framework's own plug-in hosting, as a DAW
// would: name, parameters, the program, state through the host, latency, processing at the common
// rates and block sizes, and the threads a host uses all at once.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#undef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY

#include "../support/AudioThreadWatch.h"
#include "../support/ExpectedParameters.h"
#include "../support/PrivateXServer.h"
#include "../support/RunTests.h"
#include "HostAudioThreads.h"
#include "Vst3Process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

using namespace qvn;

namespace
{
using Instance = std::unique_ptr<juce::AudioPluginInstance>;

constexpr const char* lv2Uri = "https://qvn-audio.github.io/plugins/qvn-1";


enum class Format { vst3, lv2 };

std::string formatName (Format f) { return f == Format::vst3 ? "VST3" : "LV2"; }
void PrintTo (Format f, std::ostream* os) { *os << formatName (f); }

// One format object of each kind for the whole run, made and destroyed by main() while the
// framework is initialised. The LV2 one owns a lilv world loaded from a folder with nothing but the
// built bundle (and main() points HOME elsewhere, so ~/.lv2 adds nothing).
std::unique_ptr<juce::VST3PluginFormat> vst3Format;
std::unique_ptr<juce::LV2PluginFormat> lv2Format;

juce::AudioPluginFormat& formatFor (Format f)
{
    return f == Format::vst3 ? static_cast<juce::AudioPluginFormat&> (*vst3Format) : *lv2Format;
}

Instance load (Format f, double rate, int block)
{
    auto& format = formatFor (f);
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, f == Format::vst3 ? juce::String (QVN_VST3_BUNDLE) : juce::String (lv2Uri));
    if (types.isEmpty())
    {
        ADD_FAILURE() << formatName (f) << ": no plug-in found";
        return nullptr;
    }
    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], rate, block, error);
    if (instance == nullptr)
    {
        ADD_FAILURE() << formatName (f) << ": " << error;
        return nullptr;
    }
    instance->enableAllBuses();
    instance->setPlayConfigDetails (2, 2, rate, block);
    instance->prepareToPlay (rate, block);
    return instance;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* parameter : p.getParameters())
        if (parameter->getName (64) == name)
            return parameter;
    return nullptr;
}

void fillNoise (juce::AudioBuffer<float>& buffer, std::mt19937& random)
{
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, noise (random));
}

// Runs a few blocks and lets the message thread deliver what the plug-in or the host posted
// (parameter echoes, latency).
void settle (juce::AudioPluginInstance& p, int blocks = 8)
{
    juce::AudioBuffer<float> buffer (2, p.getBlockSize());
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        buffer.clear();
        p.processBlock (buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
}

std::vector<float> values (juce::AudioPluginInstance& p)
{
    std::vector<float> v;
    for (auto* parameter : p.getParameters())
        v.push_back (parameter->getValue());
    return v;
}

// The program list a VST3 plug-in publishes through IUnitInfo: what Steinberg's validator reads.
// The framework's VST3 host only shows programs that come with a program-change parameter, which
// its wrapper adds only for more than one program, so it is asked here directly.
struct Vst3ProgramNames : juce::ExtensionsVisitor
{
    juce::StringArray names;
    int lists = -1;

    void visitVST3Client (const VST3Client& client) override
    {
        Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units (client.getIComponentPtr());
        if (units == nullptr)
            return;
        lists = (int) units->getProgramListCount();
        for (Steinberg::int32 l = 0; l < lists; ++l)
        {
            Steinberg::Vst::ProgramListInfo list {};
            if (units->getProgramListInfo (l, list) != Steinberg::kResultOk)
                continue;
            for (Steinberg::int32 k = 0; k < list.programCount; ++k)
            {
                Steinberg::Vst::String128 name {};
                if (units->getProgramName (list.id, k, name) == Steinberg::kResultOk)
                    names.add (juce::String (juce::CharPointer_UTF16 (reinterpret_cast<juce::CharPointer_UTF16::CharType*> (name))));
            }
        }
    }
};

class JuceHost : public ::testing::TestWithParam<Format> {};

qvn::test::PrivateXServer xServer;

void dispatchFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// The audio side of a loaded VST3 instance, which the framework's hosting has set up.
Steinberg::Vst::IAudioProcessor* vst3AudioProcessor (juce::AudioPluginInstance& p)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        Steinberg::Vst::IAudioProcessor* processor = nullptr;
        void visitVST3Client (const VST3Client& client) override
        {
            // The instance keeps the component alive; this reference goes with the pointer object.
            Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> audio (client.getIComponentPtr());
            processor = audio.get();
        }
    } visitor;
    p.getExtensions (visitor);
    return visitor.processor;
}

Steinberg::Vst::ParamID vst3IdOf (juce::AudioProcessorParameter& parameter)
{
    const auto id = dynamic_cast<juce::AudioPluginInstance::HostedParameter&> (parameter).getParameterID();
    return (Steinberg::Vst::ParamID) id.getLargeIntValue();
}

// A host's plug-in window: the editor at a known place on the screen.
struct EditorWindow : juce::Component
{
    explicit EditorWindow (juce::AudioProcessorEditor* e) : editor (e)
    {
        addAndMakeVisible (*editor);
        setBounds (100, 80, editor->getWidth(), editor->getHeight());
        addToDesktop (0);
        setVisible (true);
    }
    ~EditorWindow() override { removeChildComponent (editor.get()); }
    void childBoundsChanged (juce::Component*) override { setSize (editor->getWidth(), editor->getHeight()); }

    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

bool xdotool (const juce::StringArray& args)
{
    juce::StringArray command { "xdotool" };
    command.addArray (args);
    juce::ChildProcess p;
    return p.start (command) && p.waitForProcessToFinish (30000) && p.getExitCode() == 0;
}

// The editor's compensation knob (800 x 444 page at 1x), dragged up by 40 pixels as a user does;
// dispatch keeps the host's event loop running between the steps.
void dragPhonKnob (juce::Point<int> editorOnScreen, const std::function<void (int)>& dispatch)
{
    const auto centre = editorOnScreen + juce::Point<int> (675, 136);
    const auto x = juce::String (centre.x);
    xdotool ({ "mousemove", x, juce::String (centre.y), "mousedown", "1" });
    for (int dy = 10; dy <= 40; dy += 10)
    {
        dispatch (50);
        xdotool ({ "mousemove", x, juce::String (centre.y - dy) });
    }
    dispatch (50);
    xdotool ({ "mouseup", "1" });
}

// What a host hears from a parameter: values and the edges of change gestures.
struct ParameterRecorder : juce::AudioProcessorParameter::Listener
{
    explicit ParameterRecorder (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~ParameterRecorder() override { parameter.removeListener (this); }

    void parameterValueChanged (int, float) override { log += "value "; }
    void parameterGestureChanged (int, bool starting) override { log += starting ? "begin " : "end "; }

    juce::AudioProcessorParameter& parameter;
    juce::String log;
};
} // namespace

TEST_P (JuceHost, NameParametersAndTheProgram)
{
    auto p = load (GetParam(), 48000.0, 512);
    ASSERT_NE (p, nullptr);
    EXPECT_EQ (p->getName(), "QVN-1");

    // The VST3 host lists the parameters in index order. The framework's LV2 host puts a parameter
    // of its own for the wrapper's lv2:enabled port ("Bypass") first, then the patch parameters
    // sorted by URI, that is by ID.
    juce::StringArray expected;
    std::vector<qvn::test::ExpectedParameter> ours (std::begin (qvn::test::expectedParameters), std::end (qvn::test::expectedParameters));
    if (GetParam() == Format::lv2)
    {
        expected.add ("Bypass");
        std::sort (ours.begin(), ours.end(), [] (auto& a, auto& b) { return std::string (a.id) < b.id; });
    }
    for (const auto& parameter : ours)
        expected.add (parameter.name);

    juce::StringArray names;
    for (auto* parameter : p->getParameters())
        names.add (parameter->getName (64));
    EXPECT_EQ (names, expected);

    // One program, named: Steinberg's validator refuses a program without a name.
    if (GetParam() == Format::vst3)
    {
        Vst3ProgramNames programs;
        p->getExtensions (programs);
        EXPECT_EQ (programs.lists, 1);
        EXPECT_EQ (programs.names, juce::StringArray ("Default"));
    }
    else
    {
        EXPECT_EQ (p->getNumPrograms(), 1);
        EXPECT_EQ (p->getProgramName (0), "Default");
    }
}

TEST_P (JuceHost, StateRoundTripsThroughTheHost)
{
    auto p = load (GetParam(), 48000.0, 512);
    ASSERT_NE (p, nullptr);
    settle (*p);

    juce::MemoryBlock saved;
    p->getStateInformation (saved);
    const auto before = values (*p);

    // Move every parameter to a value it can hold that differs from its default.
    for (auto* parameter : p->getParameters())
    {
        const int steps = parameter->getNumSteps();
        const float target = parameter->getValue() < 0.5f ? 1.0f : 0.0f;
        parameter->setValueNotifyingHost (steps > 0 && steps < 100 ? target : 0.25f + 0.5f * target);
    }
    settle (*p);
    const auto changed = values (*p);
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_NE (changed[i], before[i]) << "parameter " << i << " did not move";
    juce::MemoryBlock changedState;
    p->getStateInformation (changedState);
    EXPECT_NE (changedState, saved);

    p->setStateInformation (saved.getData(), (int) saved.getSize());
    settle (*p);
    const auto restored = values (*p);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_NEAR (restored[i], before[i], 1.0e-6f) << "parameter " << i;

    juce::MemoryBlock resaved;
    p->getStateInformation (resaved);
    EXPECT_EQ (resaved, saved) << "re-saved state differs from the one restored";
}

// A validator's randomised state test: random normalised values on every parameter, the state
// saved; then, one parameter at a time, another random value and the state restored, after which the
// parameter must read what it read before. A bool must read exactly 0 or 1 whatever a host set: one
// that kept 0.667 was skipped by the restore as "unchanged" and read 0.667 afterwards.
TEST_P (JuceHost, RandomValuesComeBackFromTheState)
{
    auto p = load (GetParam(), 48000.0, 512);
    ASSERT_NE (p, nullptr);
    std::mt19937 random (20240611u);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    // The host's own bypass (the LV2 host's enable port) is not part of the state.
    std::vector<juce::AudioProcessorParameter*> parameters;
    for (auto* parameter : p->getParameters())
        if (parameter != p->getBypassParameter() || GetParam() == Format::vst3)
            parameters.push_back (parameter);

    const auto restore = [&p] (const juce::MemoryBlock& state)
    {
        p->setStateInformation (state.getData(), (int) state.getSize());
        settle (*p);
    };

    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        for (auto* parameter : parameters)
            parameter->setValue (unit (random));
        settle (*p);

        // A host shows the value it set until the plug-in reports another; a restore makes it read
        // every value back from the plug-in.
        juce::MemoryBlock state;
        p->getStateInformation (state);
        restore (state);

        for (auto* parameter : parameters)
        {
            const auto name = parameter->getName (64);
            const auto original = parameter->getValue();
            if (parameter->isBoolean())
            {
                EXPECT_TRUE (original == 0.0f || original == 1.0f) << name << " reads " << original;
            }

            parameter->setValue (unit (random));
            settle (*p, 2);
            restore (state);
            EXPECT_NEAR (parameter->getValue(), original, 1.0e-6f) << name << " not restored";
        }

        juce::MemoryBlock again;
        p->getStateInformation (again);
        EXPECT_EQ (again, state) << "the restored state saves differently";
    }
}

TEST_P (JuceHost, LinearPhaseReportsItsLatency)
{
    auto p = load (GetParam(), 48000.0, 512);
    ASSERT_NE (p, nullptr);
    EXPECT_EQ (p->getLatencySamples(), 0);

    auto* mode = parameterNamed (*p, "Linear Phase");
    ASSERT_NE (mode, nullptr);
    mode->setValueNotifyingHost (1.0f);
    for (int i = 0; i < 200 && p->getLatencySamples() != 8192; ++i)
        settle (*p, 4);
    EXPECT_EQ (p->getLatencySamples(), 8192);

    mode->setValueNotifyingHost (0.0f);
    for (int i = 0; i < 200 && p->getLatencySamples() != 0; ++i)
        settle (*p, 4);
    EXPECT_EQ (p->getLatencySamples(), 0);
}

TEST_P (JuceHost, NoiseAtEveryRateAndBlockSizeGivesCleanOutput)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const int block : { 1, 7, 64, 441, 1024 })
        {
            SCOPED_TRACE (formatName (GetParam()) + " at " + std::to_string ((int) rate) + " Hz, block " + std::to_string (block));
            auto p = load (GetParam(), rate, block);
            ASSERT_NE (p, nullptr);
            ASSERT_EQ (p->getTotalNumOutputChannels(), 2);
            parameterNamed (*p, "Phon")->setValueNotifyingHost (0.75f);   // +20 phon

            std::mt19937 random (1234u);
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            const int blocks = (int) (0.3 * rate) / block + 1;
            size_t bad = 0;
            for (int b = 0; b < blocks; ++b)
            {
                if (b == blocks / 2)   // the second half in linear phase, through the mode change
                    parameterNamed (*p, "Linear Phase")->setValueNotifyingHost (1.0f);
                fillNoise (buffer, random);
                p->processBlock (buffer, midi);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i)
                    {
                        const float v = buffer.getSample (c, i);
                        bad += std::isfinite (v) && std::fpclassify (v) != FP_SUBNORMAL ? 0 : 1;
                    }
                if (b % 64 == 0)
                    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            }
            EXPECT_EQ (bad, 0u) << "NaN, Inf or subnormal output samples";
            p->releaseResources();
        }
    }
}

TEST_P (JuceHost, OfflineRendersAreRepeatableAndChangesActAtTheirBlock)
{
    // A host bouncing offline (VST3's offline process mode, LV2's free-wheeling port): a parameter
    // set before block k acts from block k, and every render of the same input is the same.
    constexpr int blockSize = 256, blocks = 80, changeBlock = 30;
    const auto render = [&] (bool linearPhase, bool withChange)
    {
        std::vector<float> out;
        auto p = load (GetParam(), 48000.0, blockSize);
        if (p == nullptr)
            return out;
        p->setNonRealtime (true);
        parameterNamed (*p, "Linear Phase")->setValueNotifyingHost (linearPhase ? 1.0f : 0.0f);
        std::mt19937 random (5u);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            if (withChange && b == changeBlock)
                parameterNamed (*p, "Phon")->setValueNotifyingHost (0.75f);   // +20 phon
            fillNoise (buffer, random);
            p->processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + blockSize);
        }
        return out;
    };

    for (bool linearPhase : { false, true })
    {
        SCOPED_TRACE (linearPhase ? "linear phase" : "minimum phase");
        const auto unchanged = render (linearPhase, false);
        const auto changed = render (linearPhase, true);
        ASSERT_EQ (changed.size(), (size_t) (blocks * blockSize));
        for (int run = 0; run < 2; ++run)
            EXPECT_TRUE (render (linearPhase, true) == changed) << "render " << run + 2 << " differs";

        // The cascade answers at once; the linear-phase filter within its latency.
        const auto acted = (size_t) (std::mismatch (changed.begin(), changed.end(), unchanged.begin()).first - changed.begin());
        const auto from = (size_t) (changeBlock * blockSize);
        EXPECT_GE (acted, from);
        EXPECT_LT (acted, from + (linearPhase ? 8192 + blockSize : 1));
    }
}

TEST_P (JuceHost, ParametersAndStateFromSeveralThreadsWhileAudioRuns)
{
    auto p = load (GetParam(), 48000.0, 256);
    ASSERT_NE (p, nullptr);
    settle (*p);

    juce::MemoryBlock stateA, stateB;
    p->getStateInformation (stateA);
    parameterNamed (*p, "Phon")->setValueNotifyingHost (0.9f);
    parameterNamed (*p, "Linear Phase")->setValueNotifyingHost (1.0f);
    settle (*p);
    p->getStateInformation (stateB);
    ASSERT_NE (stateA, stateB);

    std::atomic<bool> stop { false };
    std::atomic<bool> restored { false };
    std::atomic<size_t> badSamples { 0 };
    std::atomic<int> audioBlocks { 0 };

    std::thread audio ([&]
    {
        std::mt19937 random (7u);
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        auto* gain = parameterNamed (*p, "Output");
        for (int b = 0; ! stop.load(); ++b)
        {
            gain->setValue ((float) (b % 17) / 16.0f);   // automation from the audio thread
            fillNoise (buffer, random);
            p->processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    badSamples += std::isfinite (buffer.getSample (c, i)) ? 0 : 1;
            ++audioBlocks;
        }
    });

    std::thread background ([&]
    {
        for (int i = 0; i < 40 && ! stop.load(); ++i)
        {
            const auto& state = (i % 2 == 0) ? stateA : stateB;
            p->setStateInformation (state.getData(), (int) state.getSize());
            std::this_thread::yield();
        }
        restored = true;
    });

    // The message thread moves parameters meanwhile.
    auto* phon = parameterNamed (*p, "Phon");
    for (int i = 0; i < 400; ++i)
    {
        phon->setValueNotifyingHost ((float) (i % 81) / 80.0f);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    // The VST3 host takes the message-manager lock to restore a state: the message thread keeps
    // dispatching until the restores are done, or a slow machine deadlocks here.
    while (! restored.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    background.join();
    // The host hands parameter changes to the plug-in with the next block, so a few more blocks make
    // sure none of the changes above is still queued to land after the restore below.
    const auto enough = std::max (400, audioBlocks.load() + 4);
    while (audioBlocks.load() < enough)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    stop = true;
    audio.join();
    EXPECT_EQ (badSamples.load(), 0u);

    // Afterwards the plug-in is whole: a restored state holds and re-saves identically. Parameter
    // changes still queued for the audio thread (a loaded machine leaves some) reach the plug-in
    // with the next blocks, as in a host; they go first, or they would land on the restored state.
    settle (*p);
    p->setStateInformation (stateB.getData(), (int) stateB.getSize());
    settle (*p);
    juce::MemoryBlock finalState;
    p->getStateInformation (finalState);
    EXPECT_EQ (finalState, stateB);
    EXPECT_NEAR (parameterNamed (*p, "Phon")->getValue(), 0.9f, 1.0e-6f);
}

// The built VST3 as a host runs it: every parameter automated through the process call's change
// lists every few blocks, block lengths up and down, the process call on two threads in turn, in
// both modes, with the editor closed and open. Inside the process call (the plug-in's work alone)
// nothing may allocate, lock or call the system. With the editor open, a drag on the page reaches
// the host as one gesture (begin, values, end).
class Vst3Realtime : public ::testing::TestWithParam<bool> {};

TEST_P (Vst3Realtime, TheProcessCallNeitherAllocatesNorLocksNorCallsTheSystem)
{
    const auto editorOpen = GetParam();
    if (editorOpen)
    {
        if (xServer.state == qvn::test::PrivateXServer::State::absent)
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the editor needs a display";
        ASSERT_EQ (xServer.state, qvn::test::PrivateXServer::State::running) << "Xvfb is installed but did not start";
    }

    constexpr int blocks = 1200;
    for (const int startMode : { 0, 1 })
    {
        SCOPED_TRACE (startMode == 1 ? "linear phase" : "minimum phase");
        auto p = load (Format::vst3, 48000.0, qvn::test::kLargestBlock);
        ASSERT_NE (p, nullptr);
        auto* audio = vst3AudioProcessor (*p);
        ASSERT_NE (audio, nullptr);
        qvn::test::Vst3Process process (*audio, 48000.0, qvn::test::kLargestBlock);

        std::vector<std::pair<Steinberg::Vst::ParamID, bool>> parameters;   // id, and whether it is a switch
        Steinberg::Vst::ParamID modeId = 0;
        for (auto* parameter : p->getParameters())
        {
            parameters.emplace_back (vst3IdOf (*parameter), parameter->isBoolean());
            if (parameter->getName (64) == "Linear Phase")
                modeId = parameters.back().first;
        }

        std::unique_ptr<EditorWindow> window;
        if (editorOpen)
        {
            window = std::make_unique<EditorWindow> (p->createEditorIfNeeded());
            dispatchFor (200);
        }

        std::mt19937 random (17u + (unsigned) startMode);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        for (int i = 0; i < qvn::test::kLargestBlock; ++i)
            process.input (0)[i] = process.input (1)[i] = 0.25f * (unit (random) - 0.5f);

        // Into the starting mode, off the watch: the switch waits for the designer's filter.
        process.changes().add (modeId, 0, startMode);
        for (int k = 0; k < 200; ++k)
        {
            process.run (512, false, [] (const std::function<void()>& call) { call(); });
            dispatchFor (2);
        }

        qvn::test::AudioThreadReport report;
        std::atomic<bool> done { false };
        std::thread host ([&]
        {
            qvn::test::runOnAlternatingThreads (blocks, [&] (int k)
            {
                if (k % 3 == 0)
                {
                    for (const auto& [id, isSwitch] : parameters)
                        if (id != modeId || k % 150 == 0)
                            process.changes().add (id, 0, isSwitch ? (unit (random) < 0.5f ? 0.0 : 1.0) : unit (random));
                }
                const auto length = qvn::test::kBlockLengths[(size_t) k % std::size (qvn::test::kBlockLengths)];
                process.run (length, false, [&] (const std::function<void()>& call) { report += qvn::test::watchAudioThread (call); });
            });
            done = true;
        });
        while (! done.load())
            dispatchFor (10);
        host.join();

        std::cout << "[ measure  ] VST3, " << (startMode == 1 ? "linear" : "minimum") << " phase, editor "
                  << (editorOpen ? "open" : "closed") << ", " << blocks << " process calls: " << report << "\n";
        EXPECT_TRUE (report.clean()) << report;

        if (window != nullptr && startMode == 0)
        {
            // From the defaults (the automation above may have unlinked the pair or left it
            // following the program, which hides or holds the knob) with 0 phon (the middle of
            // its range), which the page hears of; then, as the page needs a few seconds to start,
            // drag until the host hears of it.
            for (auto* parameter : p->getParameters())
                process.changes().add (vst3IdOf (*parameter), 0, parameter->getDefaultValue());
            process.changes().add (vst3IdOf (*parameterNamed (*p, "Phon")), 0, 0.5);
            process.run (512, false, [] (const std::function<void()>& call) { call(); });
            dispatchFor (500);
            ParameterRecorder phon (*parameterNamed (*p, "Phon"));
            const auto deadline = juce::Time::getMillisecondCounter() + 90000;
            while (! phon.log.contains ("end") && juce::Time::getMillisecondCounter() < deadline)
            {
                dragPhonKnob (window->getScreenPosition(), dispatchFor);
                dispatchFor (500);
            }
            EXPECT_TRUE (phon.log.startsWith ("begin value ")) << phon.log;
            EXPECT_TRUE (phon.log.endsWith ("value end ")) << phon.log;
            EXPECT_GT (parameterNamed (*p, "Phon")->getValue(), 0.55f) << "the drag moved phon up from 0";
        }
        window.reset();
        p->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (Editor, Vst3Realtime, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool>& p) { return p.param ? "Open" : "Closed"; });

INSTANTIATE_TEST_SUITE_P (Formats, JuceHost, ::testing::Values (Format::vst3, Format::lv2),
                          [] (const ::testing::TestParamInfo<Format>& p) { return formatName (p.param); });

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The editors need a display: a private one, started before any other thread.
    if (! ::testing::GTEST_FLAG (list_tests))
        xServer = qvn::test::startPrivateXServer();

    // The LV2 host searches ~/.lv2 and the system folders; an installed copy of the plug-in must not
    // stand in for the built one, so HOME points at an empty folder and the built bundle is linked
    // into a folder of its own.
    const auto temp = juce::File::createTempFile ("qvn-juce-host");
    temp.createDirectory();
    setenv ("HOME", temp.getFullPathName().toRawUTF8(), 1);
    const auto lv2Dir = temp.getChildFile ("lv2");
    lv2Dir.createDirectory();
    juce::File (QVN_LV2_BUNDLE).createSymbolicLink (lv2Dir.getChildFile ("QVN-1.lv2"), true);

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        vst3Format = std::make_unique<juce::VST3PluginFormat>();
        lv2Format = std::make_unique<juce::LV2PluginFormat>();
        lv2Format->searchPathsForPlugins (juce::FileSearchPath (lv2Dir.getFullPathName()), true, false);
        result = qvn::test::runSelectedTests();
        lv2Format.reset();
        vst3Format.reset();
    }
    temp.deleteRecursively();
    qvn::test::stopPrivateXServer();
    return result;
}
