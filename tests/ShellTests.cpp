// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/ExpectedParameters.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"
#include "LatencyReporter.h"
#include "StateReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using namespace qvn;
using namespace qvn::test;

namespace
{
juce::MemoryBlock saveState (QVNProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

juce::String xmlOf (const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}

juce::MemoryBlock wrapXml (const std::string& xml)
{
    juce::MemoryBlock block (xml.size() + 9, true);
    const auto length = (juce::uint32) xml.size();
    block.copyFrom ("VC2!", 0, 4);
    block.copyFrom (&length, 4, 4);
    block.copyFrom (xml.data(), 8, xml.size());
    return block;
}
} // namespace

TEST (Parameters, InIndexOrderWithNamesRangesAndDefaults)
{
    QVNProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), (int) std::size (expectedParameters));

    for (int i = 0; i < params.size(); ++i)
    {
        const auto& row = expectedParameters[i];
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (param, nullptr);
        SCOPED_TRACE (row.id);
        EXPECT_EQ (param->getParameterID(), row.id);
        EXPECT_EQ (param->getName (100), row.name);
        EXPECT_EQ (param->getLabel(), "");
        EXPECT_EQ (param->getVersionHint(), 1);
        EXPECT_TRUE (param->isAutomatable());
        EXPECT_EQ (row.isBool, dynamic_cast<juce::AudioParameterBool*> (param) != nullptr);
        EXPECT_FLOAT_EQ (param->getNormalisableRange().start, row.minimum);
        EXPECT_FLOAT_EQ (param->getNormalisableRange().end, row.maximum);
        EXPECT_FLOAT_EQ (parameterValue (p, row.id), row.defaultValue);

        if (row.choices != nullptr)
        {
            EXPECT_FLOAT_EQ (param->getNormalisableRange().interval, 1.0f);
            EXPECT_EQ (param->getAllValueStrings().joinIntoString ("|"), row.choices);
        }
        else if (! row.isBool)
        {
            EXPECT_FLOAT_EQ (param->getNormalisableRange().interval, 0.01f);
            EXPECT_EQ (param->getCurrentValueAsText(), juce::String (row.defaultValue, 2));
        }
    }
}

TEST (Parameters, TypedValuesAreClampedAndSnapped)
{
    struct Case { const char* id; const char* text; float expected; };
    const Case cases[] { { "output_gain", "10", 4.0f }, { "phon", "55", 40.0f }, { "input_trim", "-100", -24.0f },
                         { "phon", "12.3456", 12.35f }, { "comp_lo", "-3.001", -3.0f } };

    for (const auto& c : cases)
    {
        QVNProcessor p;
        auto* param = p.parameters.getParameter (c.id);
        param->setValueNotifyingHost (param->getValueForText (c.text));
        EXPECT_NEAR (parameterValue (p, c.id), c.expected, 1e-4f) << c.id << " <- " << c.text;
    }
}

// Whatever a host hands a parameter, it holds a value it can take: a bool exactly 0 or 1 (one that
// kept 0.667 was skipped by a restore as "unchanged"), a float clamped and on its grid, and a value
// that is not finite is ignored.
TEST (Parameters, HostValuesAreHeldAsValuesTheParameterCanTake)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    struct Case { const char* id; float hostValue; float expectedNormalised; };
    const Case cases[] {
        { "out_auto_makeup", 0.667f, 1.0f }, { "out_auto_makeup", 0.2f, 0.0f }, { "bypass", 0.5f, 1.0f },
        { "mode", 0.49f, 0.0f }, { "comp_link", 1.7f, 1.0f }, { "mode", -3.0f, 0.0f },
        { "phon", 0.50003f, 0.5f }, { "output_gain", 1.5f, 1.0f }, { "input_trim", -0.5f, 0.0f },
    };

    for (const auto notify : { false, true })
    {
        for (const auto& c : cases)
        {
            QVNProcessor p;
            auto* param = p.parameters.getParameter (c.id);
            notify ? param->setValueNotifyingHost (c.hostValue) : param->setValue (c.hostValue);
            EXPECT_EQ (param->getValue(), c.expectedNormalised) << c.id << " <- " << c.hostValue;
            if (notify)   // the value-tree state follows notifications only
            {
                EXPECT_EQ (parameterValue (p, c.id), param->convertFrom0to1 (c.expectedNormalised)) << c.id;
            }
        }

        for (const auto& row : expectedParameters)
        {
            QVNProcessor p;
            auto* param = p.parameters.getParameter (row.id);
            param->setValueNotifyingHost (0.75f);
            const auto before = param->getValue();

            for (const auto bad : { nan, inf, -inf })
            {
                notify ? param->setValueNotifyingHost (bad) : param->setValue (bad);
                EXPECT_EQ (param->getValue(), before) << row.id << " <- " << bad;
                EXPECT_TRUE (std::isfinite (parameterValue (p, row.id))) << row.id;
            }
        }
    }
}

TEST (Parameters, ANonFiniteModeNeverReachesTheAudioPath)
{
    QVNProcessor p;
    prepare (p, 48000, 64);
    auto* mode = p.parameters.getParameter ("mode");
    mode->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
    p.parameterChanged ("mode", std::numeric_limits<float>::quiet_NaN());   // as a listener would be told
    pumpMessages();
    EXPECT_EQ (p.getLatencySamples(), 0);

    // Still minimum phase: a flat processor passes the signal through unchanged, with no fade.
    const auto dc = makeSignal (2, 4800, [] (int, int) { return 1.0f; });
    const auto output = render (p, dc, 64);
    for (int i = 0; i < dc.getNumSamples(); ++i)
        ASSERT_EQ (output.getSample (0, i), 1.0f) << i;
}

// A host moving any parameter asks the designer for a pass: a parameter it did not hear of would
// reach the sound only when something else moved.
TEST (Parameters, EveryChangeAsksTheDesignerForAPass)
{
    for (int index = 0; index < (int) kParameters.size(); ++index)
    {
        QVNProcessor p;
        QVNProcessorProbe probe (p);
        probe.designer().stop();
        auto* moved = p.getParameters()[index];
        SCOPED_TRACE (moved->getName (100));

        probe.designer().pass();
        ASSERT_FALSE (probe.designer().isDesignRequested()) << "idle before the change";
        moved->setValueNotifyingHost (moved->getValue() > 0.5f ? 0.0f : 1.0f);
        EXPECT_TRUE (probe.designer().isDesignRequested());
    }
}

TEST (Shell, FixedAnswersToTheHost)
{
    QVNProcessor p;
    EXPECT_EQ (p.getName(), "QVN-1");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    // A program without a name fails plug-in validation.
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.getBypassParameter(), p.parameters.getParameter ("bypass"));

    p.getBypassParameter()->setValueNotifyingHost (1.0f);
    EXPECT_FLOAT_EQ (parameterValue (p, "bypass"), 1.0f);
}

TEST (Shell, TheLv2WrapperGetsNoBypassParameter)
{
    // That wrapper would overwrite it from its lv2:enabled port on every block; it calls
    // processBlockBypassed instead, and the parameter stays free for the page and patch:Set.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
    QVNProcessor lv2;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ (lv2.getBypassParameter(), nullptr);
    EXPECT_EQ (lv2.getParameters()[1], lv2.parameters.getParameter ("bypass"));

    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    QVNProcessor vst3;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ (vst3.getBypassParameter(), vst3.parameters.getParameter ("bypass"));
}

TEST (Shell, BusLayouts)
{
    QVNProcessor p;
    const auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    using Set = juce::AudioChannelSet;

    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (Set::stereo(), Set::stereo())));
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (Set::mono(), Set::mono())));
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (Set::create7point1(), Set::create7point1())));
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (Set::discreteChannels (16), Set::discreteChannels (16))));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (Set::discreteChannels (17), Set::discreteChannels (17))));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (Set::mono(), Set::stereo())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (Set::disabled(), Set::stereo())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (Set::disabled(), Set::disabled())));
}

namespace
{
struct LatencyReports : juce::AudioProcessorListener
{
    explicit LatencyReports (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~LatencyReports() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor* proc, const ChangeDetails& d) override
    {
        if (d.latencyChanged)
            reports.add (proc->getLatencySamples());
    }

    juce::AudioProcessor& processor;
    juce::Array<int> reports;
};
} // namespace

TEST (LatencyConcurrency, ModeChangesReachTheHostOnTheMessageThread)
{
    QVNProcessor p;
    prepare (p, 48000, 64);

    setParameter (p, "mode", 1.0f);
    EXPECT_EQ (p.getLatencySamples(), 0) << "delivered later, on the message thread";
    EXPECT_TRUE (pumpMessagesUntil ([&] { return p.getLatencySamples() == LinearPhaseEngine::latencyFor (48000); }));
}

// Latencies left (by the audio thread, which may not post) before a thread hands them on become one
// report of the newest; handing on with nothing left tells the host nothing.
TEST (LatencyReporter, LatenciesLeftBeforeTheyAreHandedOnMakeOneReport)
{
    QVNProcessor host;
    LatencyReporter reporter (host);
    LatencyReports counter (host);

    for (const auto latency : { 8192, 0, 4096 })
        reporter.leave (latency);

    pumpMessages();
    EXPECT_TRUE (counter.reports.isEmpty()) << "leaving posts nothing";
    reporter.handOn();
    pumpMessages();
    EXPECT_EQ (counter.reports, juce::Array<int> { 4096 });

    reporter.handOn();
    pumpMessages();
    EXPECT_EQ (counter.reports.size(), 1);
}

// A host may prepare on a thread of its own while the message thread delivers a latency change: the
// two never tell the host at the same time (ThreadSanitizer runs this test), and the host ends up
// with the latency of the mode requested last.
TEST (LatencyConcurrency, PreparationOnAHostThreadAndDeliveryOnTheMessageThreadTakeTurns)
{
    QVNProcessor p;
    prepare (p, 48000, 64);
    std::atomic<bool> preparing { true };

    std::thread host ([&]
    {
        for (int i = 0; i < 60; ++i)
            p.prepareToPlay (48000, 64);

        preparing = false;
    });

    // Only the framework's delivery reads the latency here; the test waits until the host is done.
    for (int i = 0; preparing; ++i)
    {
        setParameter (p, "mode", (float) (i % 2));
        juce::Thread::sleep (1);
        pumpMessages();
    }

    host.join();

    for (const auto mode : { ProcessingMode::linearPhase, ProcessingMode::minimumPhase })
    {
        setParameter (p, "mode", mode == ProcessingMode::linearPhase ? 1.0f : 0.0f);
        EXPECT_TRUE (pumpMessagesUntil ([&] { return p.getLatencySamples() == p.latencyForMode (mode); }));
    }
}

// A rate no host runs at would become nonsense lengths (the conversion of NaN or 1e12 to an int is
// undefined); the processor keeps the rate it runs at and goes on giving clean output.
TEST (Shell, ASampleRateNoHostRunsAtKeepsTheRateInUse)
{
    for (const auto rate : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -48000.0, 1.0e12 })
    {
        QVNProcessor p;
        prepare (p, 96000.0, 256);
        setParameter (p, "phon", 20.0f);
        p.prepareToPlay (rate, 256);
        EXPECT_EQ (p.designs().lease()->sampleRate, 96000.0) << rate;

        const auto output = render (p, noise (2, 8192), 256);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < output.getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (output.getSample (c, i))) << rate;
        EXPECT_GT (output.getRMSLevel (0, 0, output.getNumSamples()), 0.01f) << rate;
    }
}

TEST (Shell, DestroyedRightAfterConstructionStopsItsThreadQuickly)
{
    for (int i = 0; i < 5; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        {
            QVNProcessor p;
            setParameter (p, "phon", 10.0f);   // leaves a design in the slots to be freed
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (elapsed).count(), 1000);
    }
}

//==============================================================================
TEST (State, FreshBlockHasTheExactByteLayout)
{
    QVNProcessor p;
    const auto block = saveState (p);
    const auto* bytes = static_cast<const char*> (block.getData());

    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (std::string (bytes, 4), "VC2!");
    juce::uint32 length;
    std::memcpy (&length, bytes + 4, 4);
    EXPECT_EQ (length, block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    EXPECT_EQ (xmlOf (block),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Parameters>"
               "<PARAM id=\"bypass\" value=\"0.0\"/><PARAM id=\"calibration\" value=\"0.0\"/>"
               "<PARAM id=\"ceiling\" value=\"-1.0\"/><PARAM id=\"comp_hi\" value=\"0.0\"/>"
               "<PARAM id=\"comp_link\" value=\"1.0\"/><PARAM id=\"comp_lo\" value=\"0.0\"/>"
               "<PARAM id=\"contours\" value=\"0.0\"/><PARAM id=\"follow\" value=\"0.0\"/>"
               "<PARAM id=\"follow_max\" value=\"40.0\"/><PARAM id=\"follow_min\" value=\"0.0\"/>"
               "<PARAM id=\"input_trim\" value=\"0.0\"/><PARAM id=\"listen\" value=\"0.0\"/>"
               "<PARAM id=\"listen_atten\" value=\"0.0\"/><PARAM id=\"mode\" value=\"0.0\"/>"
               "<PARAM id=\"out_auto_makeup\" value=\"1.0\"/><PARAM id=\"output_gain\" value=\"0.0\"/>"
               "<PARAM id=\"phon\" value=\"0.0\"/><PARAM id=\"ref_level\" value=\"83.0\"/>"
               "<PARAM id=\"safety\" value=\"0.0\"/></Parameters>");
}

TEST (State, RoundTripRestoresAllAndReSavesIdentically)
{
    QVNProcessor p;
    const std::pair<const char*, float> values[] { { "phon", 12.5f }, { "bypass", 1.0f }, { "output_gain", -2.25f },
                                                   { "input_trim", 6.0f }, { "comp_lo", 7.0f }, { "comp_hi", -8.0f },
                                                   { "comp_link", 0.0f }, { "out_auto_makeup", 0.0f }, { "mode", 1.0f },
                                                   { "contours", 1.0f }, { "safety", 1.0f }, { "ceiling", -6.5f } };
    for (const auto& [id, v] : values)
        setParameter (p, id, v);

    const auto saved = saveState (p);

    for (const auto& row : expectedParameters)
        setParameter (p, row.id, row.defaultValue);

    p.setStateInformation (saved.getData(), (int) saved.getSize());

    for (const auto& [id, v] : values)
        EXPECT_NEAR (parameterValue (p, id), v, 1e-5f) << id;

    EXPECT_EQ (saveState (p), saved);
}

// A calibration signal is for the moment it is turned on: a save holds it off, and a restore turns
// it off, whatever the block says.
TEST (State, TheCalibrationSignalIsNeverSavedOrRestoredAsOn)
{
    QVNProcessor p;
    setParameter (p, "calibration", 2.0f);
    const auto saved = qvn::readStateBlock (saveState (p).getData(), (int) saveState (p).getSize());
    ASSERT_TRUE (saved.has_value());
    const auto entry = std::find_if (saved->begin(), saved->end(), [] (const auto& e) { return e.id == "calibration"; });
    ASSERT_NE (entry, saved->end());
    EXPECT_EQ (entry->value, std::optional<double> (0.0));
    EXPECT_EQ (parameterValue (p, "calibration"), 2.0f) << "saving does not turn it off";

    for (const auto* xml : { "<Parameters><PARAM id=\"calibration\" value=\"3\"/></Parameters>",
                             "<Parameters><PARAM id=\"phon\" value=\"3\"/></Parameters>" })
    {
        setParameter (p, "calibration", 1.0f);
        const auto block = wrapXml (xml);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (parameterValue (p, "calibration"), 0.0f) << xml;
    }
}

// A session saved before the listening parameters, the contour set and the safety stage existed
// loads as it was saved: its nine values, and the new parameters at their defaults, so that it
// sounds as it did; the next save names them all.
TEST (State, SessionsFromBeforeTheLaterParametersLoadUnchanged)
{
    juce::MemoryBlock old;
    ASSERT_TRUE (juce::File (QVN_STATE_FIXTURES).getChildFile ("accepted-complete.state").loadFileAsData (old));
    const auto entries = qvn::readStateBlock (old.getData(), (int) old.getSize());
    ASSERT_TRUE (entries.has_value());
    ASSERT_EQ (entries->size(), 9u);

    QVNProcessor p;
    p.setStateInformation (old.getData(), (int) old.getSize());

    for (const auto& entry : *entries)
        EXPECT_NEAR (parameterValue (p, entry.id.toRawUTF8()), *entry.value, 1e-4) << entry.id;

    for (const auto& row : expectedParameters)
        if (std::none_of (entries->begin(), entries->end(), [&] (const auto& e) { return e.id == row.id; }))
        {
            EXPECT_EQ (parameterValue (p, row.id), row.defaultValue) << row.id;
        }

    // It sounds as the same nine values set by hand.
    QVNProcessor byHand;
    for (const auto& entry : *entries)
        setParameter (byHand, entry.id.toRawUTF8(), (float) *entry.value);
    for (auto* q : { &p, &byHand })
        prepare (*q, 48000, 256);
    const auto input = noise (2, 9600, 4);
    const auto a = render (p, input, 256);
    const auto b = render (byHand, input, 256);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_EQ (a.getSample (0, i), b.getSample (0, i));

    // The set the designer makes for it is the one it made before: the 2023 contours.
    ASSERT_NE (QVNProcessorProbe (p).engine().activeSet(), nullptr);
    EXPECT_EQ (QVNProcessorProbe (p).engine().activeSet()->contours, ISO226::ContourSet::iso2023);

    const auto xml = juce::parseXML (xmlOf (saveState (p)));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumChildElements(), (int) std::size (expectedParameters));
}

TEST (State, UnusableBlocksChangeNothing)
{
    QVNProcessor p;
    setParameter (p, "phon", 3.0f);
    const auto before = saveState (p);
    const auto good = wrapXml ("<Parameters><PARAM id=\"phon\" value=\"20\"/></Parameters>");

    auto withLength = [&] (juce::int32 length)
    {
        auto block = good;
        std::memcpy (static_cast<char*> (block.getData()) + 4, &length, 4);
        return block;
    };
    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    juce::MemoryBlock emptyText;
    emptyText.append ("VC2!", 4);
    const juce::uint32 one = 1;
    emptyText.append (&one, 4);
    emptyText.append ("\0", 1);

    const std::pair<const char*, juce::MemoryBlock> cases[] {
        { "empty", {} },
        { "eight bytes", juce::MemoryBlock (good.getData(), 8) },
        { "wrong magic", wrongMagic },
        { "zero length", withLength (0) },
        { "negative length", withLength (-5) },
        { "empty text", emptyText },
        { "malformed xml", wrapXml ("<Parameters><PARAM id=\"phon\" value=\"20\"></Parameters>") },
        { "not xml", wrapXml ("phon=20") },
        { "other root", wrapXml ("<Settings><PARAM id=\"phon\" value=\"20\"/></Settings>") },
        { "truncated", juce::MemoryBlock (good.getData(), good.getSize() - 20) },
        { "cut inside a character", wrapXml ("<Parameters><PARAM id=\"phon\" value=\"2\xf0") },
        { "overlong encoding", wrapXml ("<Parameters><PARAM id=\"phon\" value=\"2\xc0\xb0\"/></Parameters>") },
        // Blocks the framework's own parser hangs on, reads past the end of, or wrongly accepts.
        { "unclosed tags around a processing instruction", wrapXml ("<P><a(<?x?>>") },
        { "document type with a broken entity", wrapXml ("<!DOCTYPE\x01[<!ENTITY a =\";\"&>]><a>&a;") },
        { "character reference cut off", wrapXml ("<Parameters>&#x") },
        { "attribute given twice", wrapXml ("<Parameters><PARAM id=\"mode\" id=\"x\" value=\"1\"/></Parameters>") },
        { "undefined entity", wrapXml ("<Parameters><PARAM id=\"phon\" value=\"&a;\"/></Parameters>") },
        { "second root", wrapXml ("<Parameters/><Parameters><PARAM id=\"phon\" value=\"20\"/></Parameters>") },
        { "document type", wrapXml ("<!DOCTYPE Parameters><Parameters><PARAM id=\"phon\" value=\"20\"/></Parameters>") },
        { "entity declared in a document type",
          wrapXml ("<!DOCTYPE Parameters [<!ENTITY a \"20\">]><Parameters><PARAM id=\"phon\" value=\"&a;\"/></Parameters>") },
    };

    for (const auto& [name, block] : cases)
    {
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (saveState (p), before) << name;
    }
}

// A state never needs more than two levels, a dozen elements or a few hundred bytes; the limits keep a
// huge or deep block (which every later save would have to write again) from being taken.
TEST (State, DepthItemAndByteLimits)
{
    // The root, a "phon" child with its two attributes, empty siblings, and a chain of elements
    // down to the given depth: as many elements and attributes in all as given.
    const auto block = [] (int depth, int items)
    {
        std::string open = "<Parameters><PARAM id=\"phon\" value=\"20\"/>", close = "</Parameters>";
        for (int item = 4 + (depth - 1); item < items; ++item)
            open += "<y/>";
        for (int level = 1; level < depth; ++level)
        {
            open += "<x>";
            close = "</x>" + close;
        }
        return wrapXml (open + close);
    };

    // A "phon" child with attributes of the given length, and spaces to make a block of `bytes`
    // bytes at least (built in place: the largest take 50 MB).
    const auto padded = [] (int attributes, size_t attributeLength, size_t bytes)
    {
        const std::string head = "<Parameters><PARAM id=\"phon\" value=\"20\"", tail = "/></Parameters>";
        std::string xml;
        xml.reserve (std::max (bytes, (size_t) attributes * (attributeLength + 12) + 100));
        xml += head;
        for (int a = 0; a < attributes; ++a)
            xml.append (" p" + std::to_string (a) + "=\"").append (attributeLength, 'x') += '"';
        xml.append (bytes > xml.size() + tail.size() + 9 ? bytes - xml.size() - tail.size() - 9 : 0, ' ') += tail;
        return wrapXml (xml);
    };

    struct Case { const char* what; juce::MemoryBlock block; bool usable; };
    const Case cases[] {
        { "deepest", block (qvn::kMaxStateDepth, 100), true },
        { "too deep", block (qvn::kMaxStateDepth + 1, 100), false },
        { "most items", block (2, qvn::kMaxStateItems), true },
        { "too many items", block (2, qvn::kMaxStateItems + 1), false },
        { "largest", padded (1, 1000, (size_t) qvn::kMaxStateBytes), true },
        { "one byte too large", padded (1, 1000, (size_t) qvn::kMaxStateBytes + 1), false },
        { "a 50 MB attribute", padded (1, 50u << 20, 0), false },
        { "4000 attributes of 12 kB", padded (4000, 12u << 10, 0), false },
    };

    for (const auto& c : cases)
    {
        QVNProcessor p;
        p.setStateInformation (c.block.getData(), (int) c.block.getSize());
        EXPECT_EQ (parameterValue (p, "phon"), c.usable ? 20.0f : 0.0f) << c.what;
        EXPECT_LT (saveState (p).getSize(), 800u) << c.what;
    }
}

// Text that is not a finite decimal number reads as 0 (then clamped), for every parameter: a NaN gain
// would silence the output for good, and a NaN mode would run linear phase with no latency reported.
// An exponent too large for any number must not wrap around into a small one.
TEST (State, ValuesThatAreNotFiniteDecimalNumbersReadAsZero)
{
    for (const auto* text : { "nan", "NaN", "inf", "-inf", "1e999", "-1e999", "abc", "1e4294967296", "-1e4294967297",
                              "1e18446744073709551617", "12abc", "0x10", "+-5", "1e", ".", "", " 5" })
    {
        for (const auto& row : expectedParameters)
        {
            QVNProcessor p;
            setParameter (p, row.id, row.maximum);
            const auto block = wrapXml (std::string ("<Parameters><PARAM id=\"") + row.id + "\" value=\"" + text + "\"/></Parameters>");
            p.setStateInformation (block.getData(), (int) block.getSize());
            const auto zero = std::clamp (0.0f, row.minimum, row.maximum);
            EXPECT_EQ (parameterValue (p, row.id), zero) << row.id << " = " << text;

            // Saved again, it still reads as 0.
            const auto again = saveState (p);
            const auto saved = qvn::readStateBlock (again.getData(), (int) again.getSize());
            ASSERT_TRUE (saved.has_value());
            const auto entry = std::find_if (saved->begin(), saved->end(), [&] (const auto& e) { return e.id == row.id; });
            ASSERT_NE (entry, saved->end());
            EXPECT_EQ (entry->value, std::optional<double> (zero)) << row.id;
        }
    }

    QVNProcessor p;
    setParameter (p, "mode", 1.0f);
    const auto block = wrapXml ("<Parameters><PARAM id=\"mode\" value=\"nan\"/></Parameters>");
    p.setStateInformation (block.getData(), (int) block.getSize());
    // The designer may hand over the latency of the first change before the 0 of the second.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return p.getLatencySamples() == 0; }));
}

TEST (State, PartialAndOddBlocks)
{
    {
        QVNProcessor p;
        setParameter (p, "output_gain", 1.5f);
        const auto block = wrapXml ("<Parameters><PARAM id=\"phon\" value=\"20\"/></Parameters>");
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_FLOAT_EQ (parameterValue (p, "phon"), 20.0f);
        EXPECT_FLOAT_EQ (parameterValue (p, "output_gain"), 1.5f);

        const auto xml = juce::parseXML (xmlOf (saveState (p)));
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getNumChildElements(), (int) std::size (expectedParameters));
        EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("id"), "phon");
    }

    struct Case { const char* xml; const char* id; float expected; };
    const Case cases[] {
        { "<parameters><PARAM id=\"phon\" value=\"7\"/></parameters>", "phon", 7.0f },     // root in lower case
        { "<Parameters><PARAM id=\"phon\"/></Parameters>", "phon", 0.0f },                 // no value: default
        { "<Parameters><PARAM id=\"phon\" value=\"55\"/></Parameters>", "phon", 40.0f },   // clamped
        { "<Parameters><PARAM id=\"mode\" value=\"0.3\"/></Parameters>", "mode", 0.0f },
        { "<Parameters><PARAM id=\"mode\" value=\"0.7\"/></Parameters>", "mode", 1.0f },
        { "<Parameters><PARAM id=\"phon\" value=\"abc\"/></Parameters>", "phon", 0.0f },   // not a number reads as 0
        { "<Parameters><PARAM id=\"phon\" value=\"+1.25e1\"/></Parameters>", "phon", 12.5f },
        { "<Parameters><PARAM id=\"phon\" value=\"-.5\"/></Parameters>", "phon", -0.5f },
        { "<Parameters><PARAM id=\"phon\" value=\"125E-1\"/></Parameters>", "phon", 12.5f },
        { "<Parameters><PARAM id=\"phon\" value=\"1e-400\"/></Parameters>", "phon", 0.0f },
    };

    for (const auto& c : cases)
    {
        QVNProcessor p;
        setParameter (p, c.id, juce::String (c.id) == "phon" ? 9.0f : 0.0f);
        const auto block = wrapXml (c.xml);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_FLOAT_EQ (parameterValue (p, c.id), c.expected) << c.xml;
    }
}

// A save holds each parameter's value and nothing else, whatever the restored block held and whatever
// the parameters held before: a block restored into a fresh processor and into one that already
// holds its values is saved exactly as the plain block with the same values is.
TEST (State, ReSavedBlocksAreCanonical)
{
    struct Case { const char* odd; const char* plain; };
    const Case cases[] {
        { "<Parameters><PARAM id=\"bypass\" value=\"5.0\"/></Parameters>", "<Parameters><PARAM id=\"bypass\" value=\"1\"/></Parameters>" },
        { "<Parameters><PARAM id=\"phon\" value=\"12.500\"/></Parameters>", "<Parameters><PARAM id=\"phon\" value=\"12.5\"/></Parameters>" },
        { "<Parameters><PARAM id=\"phon\" value=\"12.504\"/></Parameters>", "<Parameters><PARAM id=\"phon\" value=\"12.5\"/></Parameters>" },
        { "<Parameters><PARAM id=\"phon\" value=\"55\"/></Parameters>", "<Parameters><PARAM id=\"phon\" value=\"40\"/></Parameters>" },
        { "<Parameters><PARAM id=\"mode\" value=\"0.7\"/></Parameters>", "<Parameters><PARAM id=\"mode\" value=\"1\"/></Parameters>" },
        { "<parameters><PARAM id=\"phon\" value=\"7\"/></parameters>", "<Parameters><PARAM id=\"phon\" value=\"7\"/></Parameters>" },
        { "<Parameters version=\"2\"><PARAM id=\"phon\" value=\"7\" unit=\"phon\"><x/></PARAM><Extra keep=\"1\"/></Parameters>",
          "<Parameters><PARAM id=\"phon\" value=\"7\"/></Parameters>" },
        { "<Parameters><PARAM id=\"phon\" value=\"7\"/><PARAM id=\"phon\" value=\"9\"/><PARAM id=\"nothing\" value=\"1\"/></Parameters>",
          "<Parameters><PARAM id=\"phon\" value=\"7\"/></Parameters>" },
        { "<Parameters><Setting id=\"phon\" value=\"7\"/></Parameters>", "<Parameters><PARAM id=\"phon\" value=\"7\"/></Parameters>" },
    };

    for (const auto& c : cases)
    {
        const auto odd = wrapXml (c.odd);
        const auto plain = wrapXml (c.plain);

        QVNProcessor fresh;
        fresh.setStateInformation (odd.getData(), (int) odd.getSize());

        QVNProcessor holding;
        holding.setStateInformation (plain.getData(), (int) plain.getSize());
        const auto expected = saveState (holding);
        holding.setStateInformation (odd.getData(), (int) odd.getSize());

        EXPECT_EQ (xmlOf (saveState (fresh)), xmlOf (expected)) << c.odd;
        EXPECT_EQ (xmlOf (saveState (holding)), xmlOf (expected)) << c.odd;
    }
}

// The blocks in tests/fixtures/state, cut or grown in the ways hosts and files do: each named
// "accepted-…" sets "phon" to 12.5, each named "refused-…" changes nothing. qvn-render takes and
// refuses the same files.
TEST (State, FixturesAreAcceptedOrRefusedAsNamed)
{
    const auto fixtures = juce::File (QVN_STATE_FIXTURES).findChildFiles (juce::File::findFiles, false, "*.state");
    ASSERT_GE (fixtures.size(), 4);

    for (const auto& file : fixtures)
    {
        juce::MemoryBlock block;
        ASSERT_TRUE (file.loadFileAsData (block));
        QVNProcessor p;
        setParameter (p, "phon", 3.0f);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (parameterValue (p, "phon"), file.getFileName().startsWith ("accepted-") ? 12.5f : 3.0f) << file.getFileName();
    }
}

TEST (State, RestoredLinearPhaseReportsItsLatency)
{
    QVNProcessor p;
    prepare (p, 48000, 64);
    const auto block = wrapXml ("<Parameters><PARAM id=\"mode\" value=\"1\"/></Parameters>");
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_TRUE (pumpMessagesUntil ([&] { return p.getLatencySamples() == LinearPhaseEngine::latencyFor (48000); }));
}

TEST (State, FuzzedBlocksNeverCrashAndUnusableOnesChangeNothing)
{
    QVNProcessor p;
    setParameter (p, "phon", 4.0f);
    const auto reference = saveState (p);
    std::mt19937 rng (20261216);

    for (int i = 0; i < 100000; ++i)
    {
        juce::MemoryBlock block;
        const auto kind = i % 4;

        if (kind == 0)   // random bytes, sometimes with the right magic
        {
            block.setSize ((size_t) (rng() % 64));
            for (size_t b = 0; b < block.getSize(); ++b)
                static_cast<char*> (block.getData())[b] = (char) rng();
            if (block.getSize() >= 4 && (rng() & 1))
                std::memcpy (block.getData(), "VC2!", 4);
        }
        else if (kind == 1)   // a valid block cut short: the XML can no longer parse
        {
            block = juce::MemoryBlock (reference.getData(), rng() % (reference.getSize() - 9));
        }
        else   // one or a few bytes of a valid block changed
        {
            block = reference;
            for (int flips = 1 + (int) (rng() % 3); --flips >= 0;)
                static_cast<char*> (block.getData())[rng() % block.getSize()] = (char) rng();
        }

        const auto usable = qvn::readStateBlock (block.getData(), (int) block.getSize()).has_value();

        p.setStateInformation (block.getData(), (int) block.getSize());

        if (! usable)
            ASSERT_EQ (saveState (p), reference) << "block " << i << " of kind " << kind;
        else if (saveState (p) != reference)
            p.setStateInformation (reference.getData(), (int) reference.getSize());
    }
}
