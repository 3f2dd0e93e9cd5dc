// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// Relays and parameter attachments against the exact messages the front-end library sends
// (SliderState / ToggleState), with a real value-tree state behind them.

#include "BrowserHarness.h"
#include "TestProcessor.h"
#include "WebLayer/WebRelays.h"

#include <limits>

namespace
{
using namespace qvn;
using namespace qvn::web::test;
using qvn::web::WebBrowserComponent;
using Options = WebBrowserComponent::Options;

// What SliderState and ToggleState post, spelled as the library spells them.
juce::var pageSays (const char* eventType) { return obj ({ { "eventType", eventType } }); }
// The value goes into the message exactly as passed, so tests can send an integer, a double, a
// boolean or a string and see how the relays treat each JSON type.
juce::var pageSetsValue (const juce::var& v) { return obj ({ { "eventType", "valueChanged" }, { "value", v } }); }

// One processor with three parameters, a recorder of what the host sees, three relays each bound
// by an attachment to the parameter of the same id, and a page built with all three relays'
// options.
struct RelayFixture : ::testing::Test
{
    TestProcessor processor;
    // Declared after the processor so it is destroyed first, while the processor its destructor
    // unregisters from still exists.
    HostRecorder host { processor };
    qvn::web::WebSliderRelay gainRelay { "gain" };
    qvn::web::WebToggleButtonRelay flagRelay { "flag" };
    qvn::web::WebSliderRelay freqRelay { "freq" };
    // Made in SetUp and held by pointer so a test can destroy an attachment while a drag is open.
    std::unique_ptr<qvn::web::WebSliderParameterAttachment> gainAttachment;
    std::unique_ptr<qvn::web::WebToggleButtonParameterAttachment> flagAttachment;
    std::unique_ptr<qvn::web::WebSliderParameterAttachment> freqAttachment;
    std::unique_ptr<Harness<>> page;

    void SetUp() override
    {
        gainAttachment = std::make_unique<qvn::web::WebSliderParameterAttachment> (processor.param ("gain"), gainRelay, nullptr);
        flagAttachment = std::make_unique<qvn::web::WebToggleButtonParameterAttachment> (processor.param ("flag"), flagRelay, nullptr);
        freqAttachment = std::make_unique<qvn::web::WebSliderParameterAttachment> (processor.param ("freq"), freqRelay, nullptr);
        openPage();
    }

    // A browser with the relays, its page loaded and speaking (the one before it gone).
    void openPage()
    {
        // Resetting first means the old browser is gone before the new one is built; otherwise
        // make_unique would run while the old one still lived, giving two at once.
        page.reset();
        // Relays are added gain, flag, freq; the initialisation data lists them per kind in this
        // order, which the first test checks.
        page = std::make_unique<Harness<>> (Options {}
                                                .withBackend (Options::Backend::defaultBackend)
                                                .withNativeIntegrationEnabled()
                                                .withOptionsFrom (gainRelay)
                                                .withOptionsFrom (flagRelay)
                                                .withOptionsFrom (freqRelay));
        page->pageReady();
    }

    void TearDown() override
    {
        page.reset(); // the browser goes before the attachments and relays, as in the editor
        gainAttachment.reset();
        flagAttachment.reset();
        freqAttachment.reset();
    }

    // Returns every pending page event, failing the test for any addressed to a control other than
    // id.
    std::vector<PageEvent> eventsFor (const juce::String& id)
    {
        std::vector<PageEvent> out;
        for (auto& e : page->pageEvents())
        {
            // EXPECT rather than ASSERT, so a stray event is still returned and shows up in the
            // caller's count.
            EXPECT_EQ (e.id, id) << "unexpected event for another control";
            out.push_back (e);
        }
        return out;
    }
};

TEST_F (RelayFixture, RelayNamesAppearInTheOrderAdded)
{
    // The first frame sent to the page carries the initialisation script; 20 is the length of
    // "initialisationData: " (18 letters plus colon and space), so the slice starts at the data
    // and runs up to ",\n  postMessage".
    const auto& script = page->sent.at (0).body;
    const auto start = script.find ("initialisationData: ") + 20;
    const auto data = parseJson (juce::String (script.substr (start, script.find (",\n  postMessage") - start)));
    // The flag relay sits between gain and freq, yet the slider list holds only sliders, in the
    // order they were added.
    EXPECT_EQ (json (data["__juce__sliders"]), R"(["gain", "freq"])");
    EXPECT_EQ (json (data["__juce__toggles"]), R"(["flag"])");
    // The identifier is "__juce__slider" or "__juce__toggle" followed by the relay's name.
    EXPECT_EQ (gainRelay.getIdentifier().toString(), "__juce__slidergain");
    EXPECT_EQ (flagRelay.getIdentifier().toString(), "__juce__toggleflag");
}

TEST_F (RelayFixture, InitialUpdateDescribesTheParameter)
{
    // Set before the request, so the reply's valueChanged must carry 12.5 rather than the default
    // 0.
    processor.setFromHost ("gain", 12.5f);
    // Called only to drop the valueChanged that setFromHost sent, so the events read below are
    // just the two the request produces.
    page->pageEvents();

    page->pageMessage ("__juce__slidergain", pageSays ("requestInitialUpdate"));
    auto events = eventsFor ("__juce__slidergain");
    ASSERT_EQ (events.size(), 2u);
    // Range, interval, skew and label come from the gain entry in createLayout; index 0 because
    // gain is added to the layout first.
    auto expected = parseJson (R"({"eventType": "propertiesChanged", "start": -40.0, "end": 40.0, "skew": 1.0,
                                   "name": "Gain", "label": "phon", "numSteps": 0, "interval": 0.5,
                                   "parameterIndex": 0})");
    expected.getDynamicObject()->setProperty ("numSteps", processor.param ("gain").getNumSteps()); // as the framework counts them
    EXPECT_EQ (json (events[0].payload), json (expected));
    EXPECT_EQ (json (events[1].payload), R"({"eventType": "valueChanged", "value": 12.5})");

    page->pageMessage ("__juce__sliderfreq", pageSays ("requestInitialUpdate"));
    events = eventsFor ("__juce__sliderfreq");
    ASSERT_EQ (events.size(), 2u);
    // Freq gets index 1 from its place in the layout, although its relay was added third:
    // parameterIndex follows the layout, not relay order.
    EXPECT_FLOAT_EQ (static_cast<float> (events[0].payload["skew"]), 0.25f);
    EXPECT_EQ (static_cast<int> (events[0].payload["parameterIndex"]), 1);
    // The default 1000 Hz passes through the 0..1 normalised form and back, hence a tolerance
    // instead of exact equality.
    EXPECT_NEAR (static_cast<double> (events[1].payload["value"]), 1000.0, 0.01);

    page->pageMessage ("__juce__toggleflag", pageSays ("requestInitialUpdate"));
    events = eventsFor ("__juce__toggleflag");
    ASSERT_EQ (events.size(), 2u);
    // A toggle's description has only name and index, with no range.
    EXPECT_EQ (json (events[0].payload), R"({"eventType": "propertiesChanged", "name": "Flag", "parameterIndex": 2})");
    EXPECT_EQ (json (events[1].payload), R"({"eventType": "valueChanged", "value": false})");
}

TEST_F (RelayFixture, ADragOnThePageIsOneHostGestureAndIsNotEchoed)
{
    page->pageMessage ("__juce__slidergain", pageSays ("sliderDragStarted"));
    page->pageMessage ("__juce__slidergain", pageSetsValue (5.0));
    page->pageMessage ("__juce__slidergain", pageSetsValue (7.5));
    // Mid-drag the gesture is open (one begin, no end) while values have already reached the host.
    EXPECT_EQ (host.begins[0], 1);
    EXPECT_EQ (host.ends[0], 0);
    page->pageMessage ("__juce__slidergain", pageSays ("sliderDragEnded"));

    EXPECT_FLOAT_EQ (processor.valueOf ("gain"), 7.5f);
    EXPECT_EQ (host.log, "begin0 set0 end0 ");
    // Two changes were counted, yet the log shows a single "set0" because the recorder collapses
    // consecutive sets of one parameter.
    EXPECT_EQ (host.changes[0], 2);
    // Values the page itself sent must not be echoed back to it.
    EXPECT_TRUE (page->pageEvents().empty()) << "the page's own value came back to it";
}

TEST_F (RelayFixture, AChangeOutsideADragIsACompleteGesture)
{
    // -3 arrives as a JSON integer and must be taken like a double.
    page->pageMessage ("__juce__slidergain", pageSetsValue (-3)); // an integer in JSON
    EXPECT_FLOAT_EQ (processor.valueOf ("gain"), -3.0f);
    EXPECT_EQ (host.log, "begin0 set0 end0 ");

    page->pageMessage ("__juce__toggleflag", pageSetsValue (true));
    EXPECT_FLOAT_EQ (processor.valueOf ("flag"), 1.0f);
    // Flag is index 2 in the layout, so its gesture is logged as begin2/set2/end2.
    EXPECT_EQ (host.log, "begin0 set0 end0 begin2 set2 end2 ");
    EXPECT_TRUE (page->pageEvents().empty());
}

// A host (VST3: beginEdit, performEdit, endEdit) must see every change the page makes inside a
// gesture, closed even when the page that began it goes away mid-drag.
TEST_F (RelayFixture, EveryPageEditReachesTheHostInsideAGesture)
{
    const auto gain = [this] (const juce::var& message) { page->pageMessage ("__juce__slidergain", message); };
    // Cases run in order on one processor, so earlier values carry over: "a value outside a drag"
    // leaves gain at 12, which makes the following drag to 12 change nothing and log only begin0
    // end0.
    const struct
    {
        const char* what;
        std::function<void()> edit;
        const char* log;
    } cases[] = {
        { "a drag",
          [&] { gain (pageSays ("sliderDragStarted")); gain (pageSetsValue (5.0)); gain (pageSetsValue (7.5)); gain (pageSays ("sliderDragEnded")); },
          "begin0 set0 end0 " },
        { "a typed value, wheel notch or key press, which the page wraps as a drag",
          [&] { gain (pageSays ("sliderDragStarted")); gain (pageSetsValue (-3.5)); gain (pageSays ("sliderDragEnded")); },
          "begin0 set0 end0 " },
        { "a value outside a drag", [&] { gain (pageSetsValue (12)); }, "begin0 set0 end0 " },
        { "a drag that changes nothing",
          [&] { gain (pageSays ("sliderDragStarted")); gain (pageSetsValue (12)); gain (pageSays ("sliderDragEnded")); },
          "begin0 end0 " },
        { "a toggle", [&] { page->pageMessage ("__juce__toggleflag", pageSetsValue (true)); }, "begin2 set2 end2 " },
        { "a drag whose page reloads",
          [&] { gain (pageSays ("sliderDragStarted")); gain (pageSetsValue (1.0)); page->fromPage (proto::Type::loadState, 0, "started"); },
          "begin0 set0 end0 " },
        { "a drag whose page crashes",
          [&] { gain (pageSays ("sliderDragStarted")); gain (pageSetsValue (2.0)); page->fromPage (proto::Type::crash, 0, "crashed"); },
          "begin0 set0 end0 " },
        { "a drag whose helper ends",
          [&] { gain (pageSays ("sliderDragStarted")); gain (pageSetsValue (3.0)); page->transport->onClosed(); },
          "begin0 set0 end0 " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case starts on a fresh page; the log is cleared after openPage, so anything logged
        // while the previous page closes belongs to no case.
        openPage();
        host.log.clear();
        c.edit();
        // The last three cases never send sliderDragEnded; their end0 must come from the page
        // reloading, crashing or its helper closing.
        EXPECT_EQ (host.log.toStdString(), c.log);
    }

    // The next page's drag is a gesture of its own.
    gain (pageSays ("sliderDragStarted"));
    gain (pageSetsValue (4.0));
    gain (pageSays ("sliderDragEnded"));
    // The log still holds the last case's entries, so the new page's drag adds a second, separate
    // begin0 set0 end0.
    EXPECT_EQ (host.log, "begin0 set0 end0 begin0 set0 end0 ");
}

TEST_F (RelayFixture, HostChangesReachThePage)
{
    processor.setFromHost ("gain", -20.0f);
    processor.setFromHost ("flag", 1.0f);
    processor.setFromHost ("freq", 440.0f);
    // Events arrive in the order the host made the changes.
    const auto events = page->pageEvents();
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].id, "__juce__slidergain");
    EXPECT_EQ (json (events[0].payload), R"({"eventType": "valueChanged", "value": -20.0})");
    EXPECT_EQ (events[1].id, "__juce__toggleflag");
    EXPECT_EQ (json (events[1].payload), R"({"eventType": "valueChanged", "value": true})");
    EXPECT_EQ (events[2].id, "__juce__sliderfreq");
    EXPECT_NEAR (static_cast<double> (events[2].payload["value"]), 440.0, 0.01);
    // The begins map has no entries at all, since a begin is only recorded when a gesture opens.
    EXPECT_EQ (host.begins.size(), 0u) << "host-driven changes open no gestures";
}

// A host may announce a value the parameter refused (a NaN or an infinity); the page is shown the
// value the parameter holds.
TEST_F (RelayFixture, ThePageShowsTheValueTheParameterHoldsNotTheOneAnnounced)
{
    processor.setFromHost ("gain", -20.0f);
    processor.setFromHost ("flag", 1.0f);
    // Drops the two events caused by the setup values.
    page->pageEvents();

    for (const auto announced : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f })
    {
        // Announces a value to listeners without changing the parameter, so a relay that forwarded
        // the announced value would show NaN, infinity or 0.
        processor.param ("gain").sendValueChangedMessageToListeners (announced);
        processor.param ("flag").sendValueChangedMessageToListeners (announced);
    }

    const auto events = page->pageEvents();
    // Three announcements for each of two parameters give six events, each carrying the held value
    // (-20 for gain, true for flag).
    ASSERT_EQ (events.size(), 6u);
    for (const auto& event : events)
        EXPECT_EQ (json (event.payload["value"]), event.id == "__juce__slidergain" ? "-20.0" : "true") << event.id;
}

TEST_F (RelayFixture, MalformedRelayMessagesChangeNothing)
{
    const juce::var bad[] = {
        pageSetsValue ("5"),                                 // string value
        pageSetsValue (true),                                // boolean for a slider
        obj ({ { "eventType", "valueChanged" } }),           // no value
        obj ({ { "value", 5.0 } }),                          // no event type
        pageSays ("somethingElse"),
        juce::var (5.0),
        juce::var ("valueChanged"),
    };
    for (const auto& message : bad)
        page->pageMessage ("__juce__slidergain", message);
    // For the toggle: a number, a string spelling true, and a slider-only drag start.
    for (const auto& message : { pageSetsValue (1), pageSetsValue ("true"), pageSays ("sliderDragStarted") })
        page->pageMessage ("__juce__toggleflag", message);
    // Numbers the framework's JSON reader wrapped into range (20 digits) or overflowed (a 10-digit
    // exponent), as the page's text spells them.
    for (const char* value : { "99999999999999999999", "-99999999999999999999", "1e4294967296", "1e4294967297", "-1e400" })
        page->fromPage (proto::Type::message, 0,
                        std::string (R"({"eventId":"__juce__slidergain","payload":{"eventType":"valueChanged","value":)") + value + "}}");

    // Both parameters remain at their defaults, and no gesture ever began.
    EXPECT_FLOAT_EQ (processor.valueOf ("gain"), 0.0f);
    EXPECT_FLOAT_EQ (processor.valueOf ("flag"), 0.0f);
    EXPECT_TRUE (host.changes.empty());
    EXPECT_TRUE (host.begins.empty());
}

TEST_F (RelayFixture, AnAttachmentGoingMidDragClosesTheGesture)
{
    page->pageMessage ("__juce__slidergain", pageSays ("sliderDragStarted"));
    page->pageMessage ("__juce__slidergain", pageSetsValue (2.0));
    // The second start adds no begin; the log still shows a single begin0.
    page->pageMessage ("__juce__slidergain", pageSays ("sliderDragStarted")); // repeated start: one gesture
    // Destroying the attachment mid-drag must end the open gesture, which is why end0 is already
    // in the log.
    gainAttachment.reset();
    EXPECT_EQ (host.log, "begin0 set0 end0 ");

    // The relay no longer drives the parameter.
    page->pageMessage ("__juce__slidergain", pageSetsValue (9.0));
    // Gain keeps the 2.0 set before the attachment went.
    EXPECT_FLOAT_EQ (processor.valueOf ("gain"), 2.0f);
}

TEST_F (RelayFixture, RelaysOutliveTheBrowserSafely)
{
    page.reset();
    processor.setFromHost ("gain", 4.0f); // the relay must not reach for the destroyed browser
    // With the browser gone the relay still follows the parameter and holds 4.0.
    EXPECT_FLOAT_EQ (gainRelay.getValue(), 4.0f);
}
} // namespace
