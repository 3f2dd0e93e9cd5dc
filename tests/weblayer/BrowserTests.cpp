// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The browser component's side of the page protocol, with the test standing in for the helper.

#include "BrowserHarness.h"

#include "MessageLoop.h"

#include <csignal>

namespace
{
using namespace qvn;
using namespace qvn::web::test;
using qvn::web::WebBrowserComponent;
using Options = WebBrowserComponent::Options;

const Options kIntegrated = Options {}.withBackend (Options::Backend::defaultBackend).withNativeIntegrationEnabled();

juce::var initialisationDataOf (const std::string& userScript)
{
    const std::string open = "initialisationData: ";
    const auto start = userScript.find (open);
    const auto end = userScript.find (",\n  postMessage");
    EXPECT_NE (start, std::string::npos);
    EXPECT_NE (end, std::string::npos);
    return parseJson (juce::String (userScript.substr (start + open.size(), end - start - open.size())));
}

TEST (WebBrowserSession, StartsWithScriptOriginAndBackground)
{
    Harness<> h (kIntegrated.withPageBackgroundColour (juce::Colour (0xff102030))
                     .withResourceProvider ([] (const juce::String&) { return std::nullopt; }, "juce://juce.backend")
                     .withEventListener ("app/first", [] (const juce::var&) {})
                     .withInitialisationData ("__juce__sliders", "a")
                     .withInitialisationData ("__juce__toggles", "b")
                     .withInitialisationData ("__juce__sliders", "c"));
    ASSERT_GE (h.sent.size(), 3u);
    EXPECT_EQ (h.sent[0].type, proto::Type::init);
    EXPECT_EQ (h.sent[1], (proto::Frame { proto::Type::origin, 0, "juce://juce.backend" }));
    EXPECT_EQ (h.sent[2], (proto::Frame { proto::Type::background, 0, "102030ff" }));
    EXPECT_TRUE (h.browser->isHelperRunning());

    const auto& script = h.sent[0].body;
    EXPECT_NE (script.find ("window.__JUCE__ = {"), std::string::npos);
    EXPECT_NE (script.find ("window.webkit.messageHandlers.qvnweb.postMessage"), std::string::npos);

    const auto data = initialisationDataOf (script);
    EXPECT_EQ (json (data["__juce__platform"]), R"(["linux"])");
    EXPECT_EQ (json (data["__juce__sliders"]), R"(["a", "c"])");
    EXPECT_EQ (json (data["__juce__toggles"]), R"(["b"])");
    EXPECT_EQ (json (data["__juce__registeredGlobalEventIds"]), R"(["app/first"])");
    for (const char* list : { "__juce__functions", "__juce__comboBoxes" })
        EXPECT_EQ (json (data[list]), "[]") << list;

    h.browser->goToURL (WebBrowserComponent::getResourceProviderRoot());
    EXPECT_EQ (h.sent.back(), (proto::Frame { proto::Type::navigate, 0, "juce://juce.backend/" }));

    h.browser->setPageBackgroundColour (juce::Colour (0x80aabbcc));
    EXPECT_EQ (h.sent.back(), (proto::Frame { proto::Type::background, 0, "aabbcc80" }));
}

TEST (WebBrowserSession, WithoutNativeIntegrationThePageGetsNoBridge)
{
    int calls = 0;
    Harness<> h (Options {}.withEventListener ("x", [&] (const juce::var&) { ++calls; }));
    EXPECT_EQ (h.sent.at (0), (proto::Frame { proto::Type::init, 0, "" }));
    h.pageReady();
    h.pageMessage ("x", 1);
    h.browser->emitEventIfBrowserIsVisible ("y", 2);
    EXPECT_EQ (calls, 0);
    EXPECT_TRUE (h.pageEvents().empty());
}

TEST (WebBrowserSession, ResourceRequestsAreAnsweredFromTheProvider)
{
    std::vector<juce::String> asked;
    const auto provider = [&] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
    {
        asked.push_back (path);
        if (path == "/")
            return WebBrowserComponent::Resource { { std::byte { '<' }, std::byte { 'p' }, std::byte { '>' } }, "text/html" };
        if (path == "/juce/index.js")
            return WebBrowserComponent::Resource { { std::byte { 0 }, std::byte { '\n' }, std::byte { 0xff } }, "text/javascript" };
        if (path == "/empty.txt")
            return WebBrowserComponent::Resource { {}, "text/plain" };
        return std::nullopt;
    };
    Harness<> h (kIntegrated.withResourceProvider (provider));

    const struct
    {
        std::string path;
        std::string expectedBody;
    } cases[] = {
        { "/", proto::resourceBody (200, "text/html", "<p>") },
        { "", proto::resourceBody (200, "text/html", "<p>") }, // the bare root may come without its "/"
        { "/juce/index.js", proto::resourceBody (200, "text/javascript", std::string ("\0\n\xff", 3)) },
        { "/empty.txt", proto::resourceBody (200, "text/plain", "") },
        { "/missing.png", proto::resourceBody (404, "text/plain", "") },
    };

    std::uint64_t id = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        h.fromPage (proto::Type::resourceRequest, id, c.path);
        EXPECT_EQ (h.sent.back(), (proto::Frame { proto::Type::resource, id, c.expectedBody }));
        EXPECT_EQ (asked.back(), c.path.empty() ? "/" : juce::String (c.path));
        ++id;
    }

    Harness<> none (kIntegrated);
    none.fromPage (proto::Type::resourceRequest, 7, "/");
    EXPECT_EQ (none.sent.back(), (proto::Frame { proto::Type::resource, 7, proto::resourceBody (404, "text/plain", "") }));
}

// The framework's String and File code loops for ever on "\xf1//etc/passwd" and writes out of bounds
// on "///x\xc0\x80//////". A path reaches the provider only percent-decoded, as valid UTF-8 without
// control characters or backslashes; anything else gets no resource and the provider never sees it.
TEST (WebBrowserSession, ResourcePathsAreDecodedAndRefusedUnlessCleanText)
{
    std::vector<juce::String> asked;
    Harness<> h (kIntegrated.withResourceProvider ([&] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
                                                   {
                                                       asked.push_back (path);
                                                       return WebBrowserComponent::Resource { {}, "text/plain" };
                                                   }));
    const struct
    {
        std::string raw;
        const char* decoded; // null: refused
    } cases[] = {
        { "\xf1//etc/passwd", nullptr },
        { "///x\xc0\x80//////", nullptr },
        { "/caf\xc3\xa9.css", nullptr },      // raw bytes beyond ASCII, even valid ones
        { "/a b", nullptr },
        { "/a\\b", nullptr },
        { "/%C0%80", nullptr },               // overlong NUL
        { "/%E0%80%AF", nullptr },            // overlong "/"
        { "/%ED%A0%80", nullptr },            // surrogate
        { "/%F4%90%80%80", nullptr },         // beyond U+10FFFF
        { "/%F1", nullptr },                  // cut short
        { "/%C3", nullptr },
        { "/a%2", nullptr },
        { "/a%zz", nullptr },
        { "/a%00b", nullptr },
        { "/a%0Ab", nullptr },
        { "/a%5Cb", nullptr },
        { "/img%20a.png", "/img a.png" },
        { "/caf%C3%A9.css", "/caf\xc3\xa9.css" },
        { "/%F0%9F%8E%B5.svg", "/\xf0\x9f\x8e\xb5.svg" },
        { "//x//y", "//x//y" },               // odd slashes are text; the provider keeps to its folder
        { "/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd" },
    };

    std::uint64_t id = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.raw);
        asked.clear();
        h.fromPage (proto::Type::resourceRequest, id, c.raw);
        EXPECT_EQ (h.sent.back().id, id);

        if (c.decoded == nullptr)
        {
            EXPECT_TRUE (asked.empty());
            EXPECT_EQ (h.sent.back().body, proto::resourceBody (404, "text/plain", ""));
        }
        else
        {
            ASSERT_EQ (asked.size(), 1u);
            EXPECT_EQ (asked[0], juce::String::fromUTF8 (c.decoded));
            EXPECT_EQ (h.sent.back().body, proto::resourceBody (200, "text/plain", ""));
        }
        ++id;
    }

    // Other text from the helper must be valid UTF-8 as well: a navigation is refused, a message dropped.
    h.fromPage (proto::Type::navigationQuestion, 50, "juce://juce.backend/\xc0\x80");
    EXPECT_EQ (h.sent.back(), (proto::Frame { proto::Type::navigationAnswer, 50, "0" }));
}

struct RootOnlyBrowser : WebBrowserComponent
{
    using WebBrowserComponent::WebBrowserComponent;
    bool pageAboutToLoad (const juce::String& url) override
    {
        asked.push_back (url);
        return url.startsWith (getResourceProviderRoot());
    }
    std::vector<juce::String> asked;
};

TEST (WebBrowserSession, NavigationQuestionsGoToPageAboutToLoad)
{
    Harness<RootOnlyBrowser> h (kIntegrated);
    const struct
    {
        const char* url;
        const char* answer;
    } cases[] = {
        { "juce://juce.backend/", "1" },
        { "juce://juce.backend/other.html?x=1", "1" },
        { "https://example.com/", "0" },
        { "about:blank", "0" },
        { "juce://juce.backendX/", "0" },
        { "file:///etc/passwd", "0" },
    };
    std::uint64_t id = 1;
    for (const auto& c : cases)
    {
        h.fromPage (proto::Type::navigationQuestion, id, c.url);
        EXPECT_EQ (h.sent.back(), (proto::Frame { proto::Type::navigationAnswer, id, c.answer })) << c.url;
        EXPECT_EQ (h.browser->asked.back(), c.url);
        ++id;
    }

    // The base class lets everything through.
    Harness<> plain (kIntegrated);
    plain.fromPage (proto::Type::navigationQuestion, 9, "https://example.com/");
    EXPECT_EQ (plain.sent.back(), (proto::Frame { proto::Type::navigationAnswer, 9, "1" }));
}

TEST (WebBrowserSession, PageEventsReachTheirListenersWithParsedPayloads)
{
    std::vector<std::pair<std::string, std::string>> received;
    const auto record = [&] (const char* who) { return [&received, who] (const juce::var& v) { received.emplace_back (who, v.isVoid() ? "<void>" : json (v)); }; };
    Harness<> h (kIntegrated.withEventListener ("qvn/setEditorSize", record ("size"))
                     .withEventListener ("qvn/setEditorSize", record ("size2"))
                     .withEventListener ("other", record ("other")));

    const struct
    {
        const char* message;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        { R"({"eventId":"qvn/setEditorSize","payload":{"width":1000,"height":600}})",
          { { "size", R"({"width": 1000, "height": 600})" }, { "size2", R"({"width": 1000, "height": 600})" } } },
        { R"({"eventId":"other","payload":[1,"\u00e9",true,null]})", { { "other", R"([1, "\u00e9", true, null])" } } },
        { R"({"eventId":"other","payload":12.5})", { { "other", "12.5" } } },
        { R"({"eventId":"other"})", { { "other", "<void>" } } }, // emitEvent (id) without a payload
        { R"({"eventId":"unknown","payload":1})", {} },
        { R"({"eventId":"other","payload":)", {} },             // malformed JSON
        { "not json at all", {} },
        { R"({"payload":1})", {} },                             // no event id
        { R"({"eventId":5,"payload":1})", {} },                 // id not a string
        { R"(["other",1])", {} },                               // not an object
        { R"("other")", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        received.clear();
        h.fromPage (proto::Type::message, 0, c.message);
        // JUCE's JSON writer spells the non-ASCII character itself; compare parsed forms.
        ASSERT_EQ (received.size(), c.expected.size());
        for (std::size_t i = 0; i < received.size(); ++i)
        {
            EXPECT_EQ (received[i].first, c.expected[i].first);
            if (c.expected[i].second == "<void>")
                EXPECT_EQ (received[i].second, "<void>");
            else
                EXPECT_EQ (received[i].second, json (parseJson (c.expected[i].second)));
        }
    }
}

// A page message arrives whole (up to 1 MB) and is read on the host's message thread: nesting that
// would take the reader deep into the stack (400 kB of "[" took the framework's reader 52,000 levels
// down, through the end of the stack) is refused before it gets there. Brackets in strings are text.
TEST (WebBrowserSession, DeeplyNestedPageMessagesAreIgnored)
{
    std::vector<juce::var> received;
    Harness<> h (kIntegrated.withEventListener ("other", [&] (const juce::var& v) { received.push_back (v); }));

    const auto repeat = [] (const std::string& s, std::size_t n)
    {
        std::string out;
        out.reserve (s.size() * n);
        for (std::size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const auto message = [] (const std::string& payload) { return R"({"eventId":"other","payload":)" + payload + "}"; };
    const auto nested = [&] (const char* open, const char* close, std::size_t depth)
    {
        return message (repeat (open, depth) + "1" + repeat (close, depth));
    };
    const std::string bracketText = repeat ("[{", 200000);

    const struct
    {
        const char* what;
        std::string text;
        bool delivered;
    } cases[] = {
        { "400 kB of [", repeat ("[", 400000), false },
        { "400 kB of {\"a\":", repeat (R"({"a":)", 80000), false },
        { "arrays 200 deep", nested ("[", "]", 200), false },
        { "objects 200 deep", nested (R"({"a":)", "}", 200), false },
        { "arrays and objects 100 deep", nested (R"([{"a":)", "}]", 50), false },
        { "arrays 20 deep", nested ("[", "]", 20), true },
        { "objects 20 deep", nested (R"({"a":)", "}", 20), true },
        { "brackets in a string", message ("\"" + bracketText + "\""), true },
        { "brackets after escaped quotes", message (R"(["\"[[[\\", "]]]\\\"", {"[": "{{{"}])"), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        received.clear();
        h.fromPage (proto::Type::message, 0, c.text);
        EXPECT_EQ (received.size(), c.delivered ? 1u : 0u);
    }

    received.clear();
    h.fromPage (proto::Type::message, 0, message ("\"" + bracketText + "\""));
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].toString().toStdString(), bracketText);
    h.fromPage (proto::Type::message, 0, nested ("[", "]", 20));
    EXPECT_EQ (json (received[1]), repeat ("[", 20) + "1" + repeat ("]", 20));
}

// Numbers the framework's reader wraps (a 20-digit integer) or overflows (a 10-digit exponent) reach
// no listener: a message with a number that is not a finite value a double or a 64-bit integer
// holds is refused whole, whatever property it is in.
TEST (WebBrowserSession, PageMessagesWithNumbersOutOfRangeAreIgnored)
{
    std::vector<juce::var> received;
    Harness<> h (kIntegrated.withEventListener ("qvn/setEditorSize", [&] (const juce::var& v) { received.push_back (v); }));

    const struct
    {
        const char* width;
        const char* expected; // the payload's width as delivered; null: refused
    } cases[] = {
        { "99999999999999999999", nullptr },            // 20 digits: beyond 64 bits
        { "18446744073709551615", nullptr },            // fits unsigned 64 bits, not signed
        { "9223372036854775808", nullptr },
        { "-9223372036854775809", nullptr },
        { "100000000000000000000000000000000000000", nullptr },
        { "1e4294967296", nullptr },                    // a 10-digit exponent
        { "1e4294967297", nullptr },
        { "-1E+4294967296", nullptr },
        { "1e400", nullptr },                           // beyond the largest double
        { "-1.5e309", nullptr },
        { "9223372036854775807", "9223372036854775807" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "1000", "1000" },
        { "1000.5", "1000.5" },
        { "1.0005e3", "1000.5" },
        { "1e-400", "0.0" },                            // rounds to zero, as a double must
        { "1.7976931348623157e308", "1.797693134862316e308" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.width);
        received.clear();
        h.fromPage (proto::Type::message, 0, std::string (R"({"eventId":"qvn/setEditorSize","payload":{"width":)") + c.width + R"(,"height":500}})");
        if (c.expected == nullptr)
        {
            EXPECT_TRUE (received.empty());
            continue;
        }
        ASSERT_EQ (received.size(), 1u);
        EXPECT_EQ (json (received[0]["width"]), c.expected);
        EXPECT_EQ (json (received[0]["height"]), "500");
    }

    // Anywhere in the message: the event is not delivered with the rest.
    received.clear();
    h.fromPage (proto::Type::message, 0, R"({"eventId":"qvn/setEditorSize","payload":{"width":800,"height":500},"x":[1e999]})");
    EXPECT_TRUE (received.empty());
}

TEST (WebBrowserSession, EventsToThePageWaitForItsScriptsAndAreDroppedWhileHidden)
{
    Harness<> h (kIntegrated);

    // Before the page has loaded its backend object does not exist: hold, also across the start of
    // the first load.
    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 1);
    h.fromPage (proto::Type::loadState, 0, "started");
    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 2);
    EXPECT_TRUE (h.pageEvents (false).empty());

    h.fromPage (proto::Type::loadState, 0, "committed");
    EXPECT_TRUE (h.pageEvents (false).empty());

    // A finished load is not enough: module scripts may run after it, and the page's first message
    // is what shows they do.
    h.pageLoaded();
    EXPECT_TRUE (h.pageEvents (false).empty());
    h.pageMessage ("anything", {});
    auto events = h.pageEvents();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].id, "qvn/curves");
    EXPECT_EQ (json (events[0].payload), "1");
    EXPECT_EQ (json (events[1].payload), "2");

    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 3);
    ASSERT_EQ (h.pageEvents().size(), 1u);

    // Hidden: dropped, and not delivered later either.
    h.browser->setVisible (false);
    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 4);
    h.browser->setVisible (true);
    EXPECT_TRUE (h.pageEvents().empty());

    // A new page load holds events again until that page is ready; a message from the page proves
    // its scripts run, so that releases them too.
    h.fromPage (proto::Type::loadState, 0, "started");
    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 5);
    EXPECT_TRUE (h.pageEvents (false).empty());
    h.pageMessage ("anything", {});
    events = h.pageEvents();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (json (events[0].payload), "5");
}

TEST (WebBrowserSession, EventPayloadsSurviveQuotingIntoThePageScript)
{
    Harness<> h (kIntegrated);
    h.pageReady();

    const juce::String tricky = juce::String ("quote \" backslash \\ newline \n tab \t close </script> ")
                                + juce::String::charToString (0x2028) + juce::String::charToString (0xe9)
                                + juce::String::charToString (1);
    const auto payload = obj ({ { "text", tricky }, { "n", -1.25 }, { "list", juce::Array<juce::var> { 1, "two" } } });
    h.browser->emitEventIfBrowserIsVisible ("id \"with\" quotes", payload);

    const auto evals = h.framesOfType (proto::Type::evaluate);
    ASSERT_EQ (evals.size(), 1u);
    // Nothing in the script may end it or a line early.
    EXPECT_EQ (evals[0].body.find ('\n'), std::string::npos);
    EXPECT_EQ (evals[0].body.find ("</script>"), std::string::npos);
    EXPECT_EQ (evals[0].body.find ("\xe2\x80\xa8"), std::string::npos); // U+2028 raw

    const auto events = h.pageEvents();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].id, "id \"with\" quotes");
    EXPECT_EQ (events[0].payload["text"].toString(), tricky);
    EXPECT_EQ (json (events[0].payload), json (payload));
}

// A batch sends one script when its outermost scope ends, with the newest event of each id and type
// in the order they were first emitted; outside a batch each event goes at once.
TEST (WebBrowserSession, EventsOfABatchGoOutInOneScript)
{
    Harness<> h (kIntegrated);
    h.pageReady();
    {
        const WebBrowserComponent::EventBatch batch (*h.browser);
        h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 1);
        h.browser->emitEventIfBrowserIsVisible ("relay", obj ({ { "eventType", "valueChanged" }, { "value", 1 } }));
        {
            const WebBrowserComponent::EventBatch inner (*h.browser);
            h.browser->emitEventIfBrowserIsVisible ("qvn/meters", 2);
            h.browser->emitEventIfBrowserIsVisible ("relay", obj ({ { "eventType", "propertiesChanged" } }));
        }
        h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 3);
        EXPECT_TRUE (h.framesOfType (proto::Type::evaluate).empty()) << "sent before the batch ended";
    }
    ASSERT_EQ (h.framesOfType (proto::Type::evaluate).size(), 1u);
    const auto events = h.pageEvents();
    ASSERT_EQ (events.size(), 4u);
    EXPECT_EQ (events[0].id, "relay");
    EXPECT_EQ (events[0].payload["eventType"].toString(), "valueChanged");
    EXPECT_EQ (json (events[1].payload), "2");
    EXPECT_EQ (events[2].payload["eventType"].toString(), "propertiesChanged");
    EXPECT_EQ (events[3].id, "qvn/curves");
    EXPECT_EQ (json (events[3].payload), "3");

    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 4);
    h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 5);
    EXPECT_EQ (h.framesOfType (proto::Type::evaluate).size(), 2u);
}

// A page nobody can see (the editor hidden by its host) is sent nothing: the newest event of each id
// and type waits, and all go in one script once it can be seen, the page then as current as ever.
TEST (WebBrowserSession, EventsWaitWhileThePageCannotBeSeen)
{
    Harness<> h (kIntegrated);
    h.pageReady();
    juce::Component editor;
    editor.addAndMakeVisible (*h.browser);
    editor.setVisible (true);

    editor.setVisible (false);
    for (int i = 1; i <= 3; ++i)
    {
        h.browser->emitEventIfBrowserIsVisible ("qvn/meters", i);
        h.browser->emitEventIfBrowserIsVisible ("relay", obj ({ { "eventType", "valueChanged" }, { "value", i } }));
    }
    {
        const WebBrowserComponent::EventBatch batch (*h.browser); // a tick ending while hidden sends nothing either
        h.browser->emitEventIfBrowserIsVisible ("qvn/curves", 4);
    }
    EXPECT_TRUE (h.framesOfType (proto::Type::evaluate).empty());

    editor.setVisible (true);
    ASSERT_EQ (h.framesOfType (proto::Type::evaluate).size(), 1u);
    const auto events = h.pageEvents();
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].id, "qvn/meters");
    EXPECT_EQ (json (events[0].payload), "3");
    EXPECT_EQ (json (events[1].payload), R"({"eventType": "valueChanged", "value": 3})");
    EXPECT_EQ (events[2].id, "qvn/curves");

    h.browser->emitEventIfBrowserIsVisible ("qvn/meters", 5);
    EXPECT_EQ (h.pageEvents().size(), 1u) << "seen again, events go at once";
}

// The component shows its own painting until the page has loaded or spoken, whichever is first.
TEST (WebBrowserSession, ThePageShowsOnceLoadedOrSpeaking)
{
    for (const bool speaksFirst : { false, true })
    {
        SCOPED_TRACE (speaksFirst ? "speaks first" : "loads first");
        Harness<> h (kIntegrated);
        h.fromPage (proto::Type::loadState, 0, "started");
        h.fromPage (proto::Type::loadState, 0, "committed");
        EXPECT_FALSE (h.browser->isPageShown());
        if (speaksFirst)
            h.pageMessage ("anything", {});
        else
            h.pageLoaded();
        EXPECT_TRUE (h.browser->isPageShown());
    }
}

TEST (WebBrowserSession, TheHelperReportsTheScaleThePageRendersAt)
{
    Harness<> h (kIntegrated);
    EXPECT_EQ (h.browser->getPageScale(), 1.0) << "until the helper says";

    for (const auto& [body, scale] : std::initializer_list<std::pair<const char*, double>> {
             { "2", 2.0 }, { "1.5", 1.5 }, { "nonsense", 1.5 }, { "0", 1.5 }, { "1e9", 1.5 }, { "1", 1.0 } })
    {
        h.fromPage (proto::Type::scale, 0, body);
        EXPECT_EQ (h.browser->getPageScale(), scale) << body;
    }
}

// Keys the framework receives go to the page once it has asked for the focus, as the X keysym and
// modifier bits the helper hands to the view.
TEST (WebBrowserSession, KeysGoToThePageOnceItAsksForTheFocus)
{
    Harness<> h (kIntegrated);
    h.pageReady();
    const auto keyFrames = [&]
    {
        std::vector<std::string> bodies;
        for (const auto& f : h.framesOfType (proto::Type::key))
            bodies.push_back (f.body);
        h.sent.clear();
        return bodies;
    };
    const juce::KeyPress three ('3', {}, '3');
    EXPECT_FALSE (h.browser->keyPressed (three));
    EXPECT_TRUE (keyFrames().empty()) << "no keys before the page asks for the focus";

    h.fromPage (proto::Type::focus, 0, "request");
    using juce::KeyPress;
    using juce::ModifierKeys;
    const struct
    {
        KeyPress key;
        const char* sent;
    } cases[] = {
        { three, "51 0" },
        { KeyPress ('-', {}, '-'), "45 0" },
        { KeyPress (0x2212, {}, 0x2212), "16785938 0" }, // a Unicode minus
        { KeyPress ('E', ModifierKeys::shiftModifier, 'E'), "69 1" },
        { KeyPress (KeyPress::returnKey), "65293 0" },
        { KeyPress (KeyPress::escapeKey), "65307 0" },
        { KeyPress (KeyPress::backspaceKey), "65288 0" },
        { KeyPress (KeyPress::tabKey, ModifierKeys::shiftModifier, 0), "65289 1" },
        { KeyPress (KeyPress::upKey), "65362 0" },
        { KeyPress (KeyPress::pageDownKey), "65366 0" },
        { KeyPress (KeyPress::deleteKey), "65535 0" },
        { KeyPress ('a', ModifierKeys::ctrlModifier, 1), "97 4" }, // Ctrl+A: the framework's text is a control code
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE (h.browser->keyPressed (c.key)) << c.sent;
        EXPECT_EQ (keyFrames(), (std::vector<std::string> { std::string ("press ") + c.sent, std::string ("release ") + c.sent }));
    }

    h.fromPage (proto::Type::loadState, 0, "started");
    EXPECT_FALSE (h.browser->keyPressed (three)) << "a new page has not asked for the focus";
}

TEST (WebBrowserSession, TheViewIsGoneWhenTheHelperEndsOrItsPageCrashes)
{
    for (const bool viaCrashMessage : { false, true })
    {
        SCOPED_TRACE (viaCrashMessage ? "crash message" : "end of file");
        Harness<> h (kIntegrated);
        h.pageReady();
        ASSERT_TRUE (h.browser->isHelperRunning());

        if (viaCrashMessage)
            h.fromPage (proto::Type::crash, 0, "crashed");
        else
            h.transport->onClosed();

        EXPECT_FALSE (h.browser->isHelperRunning());
        const auto before = h.sent.size();
        h.browser->emitEventIfBrowserIsVisible ("x", 1);
        h.browser->goToURL ("juce://juce.backend/");
        EXPECT_EQ (h.sent.size(), before);

        // It paints its notice instead of the page.
        h.browser->setSize (400, 200);
        const auto image = h.browser->createComponentSnapshot (h.browser->getLocalBounds());
        int textPixels = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                textPixels += image.getPixelAt (x, y).getBrightness() > 0.4f ? 1 : 0;
        EXPECT_GT (textPixels, 100);
    }
}

TEST (WebBrowserSession, AHelperThatCannotStartLeavesAQuietComponent)
{
    Harness<> failed (kIntegrated, false);
    EXPECT_FALSE (failed.browser->isHelperRunning());
    EXPECT_TRUE (failed.sent.empty());

    WebBrowserComponent missing (kIntegrated, qvn::web::makeHelperTransport (juce::File ("/nonexistent/qvn-webview-helper")));
    EXPECT_FALSE (missing.isHelperRunning());
    EXPECT_EQ (missing.getHelperProcessId(), -1);
}

// A helper that stops (SIGSTOP, a hung page) while the editor keeps sending curves and relay values:
// the host keeps only the newest of each event, and a helper that goes on again gets those.
TEST (WebBrowserSession, AStoppedHelperGetsOnlyTheNewestOfEachEvent)
{
    const auto folder = juce::File::createTempFile ("qvn-stopped-helper");
    folder.createDirectory();
    const auto received = folder.getChildFile ("received");
    const auto helper = folder.getChildFile ("helper.sh");
    // It reports the page as loaded and its scripts running (the page speaks), stops itself, and once
    // continued writes down all it is sent.
    helper.replaceWithText ("#!/bin/sh\nprintf 'LOAD 0 8\\nfinishedMESSAGE 0 15\\n{\"eventId\":\"x\"}' >&3\nkill -STOP $$\nexec cat <&3 > '"
                            + received.getFullPathName() + "'\n",
                            false, false, "\n");
    ASSERT_TRUE (helper.setExecutePermission (true));

    {
        WebBrowserComponent browser (kIntegrated, qvn::web::makeHelperTransport (helper));
        browser.setVisible (true);
        ASSERT_TRUE (browser.isHelperRunning());
        const auto pid = browser.getHelperProcessId();
        const auto stopped = [pid]
        {
            const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
            return stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("T");
        };
        for (int i = 0; i < 1000 && ! stopped(); ++i)
            runMessageLoopFor (10);
        ASSERT_TRUE (stopped());

        const juce::String curves (std::string (10000, 'c'));
        constexpr int kEvents = 1000;
        for (int i = 0; i < kEvents; ++i)
        {
            browser.emitEventIfBrowserIsVisible ("qvn/curves", obj ({ { "n", i }, { "data", curves } }));
            browser.emitEventIfBrowserIsVisible ("__juce__sliderphon", obj ({ { "eventType", "valueChanged" }, { "value", i } }));
            if (i % 50 == 0)
                runMessageLoopFor (1);
        }
        ::kill (pid, SIGCONT);

        std::vector<PageEvent> events;
        const auto lastCurvesArrived = [&]
        {
            events.clear();
            juce::MemoryBlock bytes;
            received.loadFileAsData (bytes);
            proto::FrameDecoder decoder;
            decoder.feed (static_cast<const char*> (bytes.getData()), bytes.getSize());
            while (decoder.hasFrame())
                if (const auto f = decoder.next(); f.type == proto::Type::evaluate)
                    for (auto& e : decodeEmitScript (f.body))
                        events.push_back (e);
            return ! events.empty() && events.back().id == "__juce__sliderphon" && (int) events.back().payload["value"] == kEvents - 1;
        };
        for (int i = 0; i < 2000 && ! lastCurvesArrived(); ++i)
            runMessageLoopFor (10);
        ASSERT_TRUE (lastCurvesArrived());

        int curveEvents = 0, lastCurves = -1;
        for (const auto& e : events)
            if (e.id == "qvn/curves")
            {
                ++curveEvents;
                lastCurves = (int) e.payload["n"];
            }
        EXPECT_EQ (lastCurves, kEvents - 1);
        EXPECT_LT (curveEvents, 100) << "of " << kEvents << " sent while the helper was stopped";
    }
    folder.deleteRecursively();
}

// A real helper process that cannot open a display: it exits, and the host notices and carries on.
TEST (WebBrowserSession, AHelperThatExitsIsNoticed)
{
    const auto helper = WebBrowserComponent::getHelperExecutable();
    ASSERT_TRUE (helper.existsAsFile()) << helper.getFullPathName();

    const juce::String savedDisplay = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});
    ::setenv ("DISPLAY", ":65000", 1); // nothing listens there
    WebBrowserComponent browser (kIntegrated);
    if (savedDisplay.isNotEmpty())
        ::setenv ("DISPLAY", savedDisplay.toRawUTF8(), 1);
    else
        ::unsetenv ("DISPLAY");

    ASSERT_TRUE (browser.isHelperRunning());
    const int pid = browser.getHelperProcessId();
    EXPECT_GT (pid, 0);
    for (int i = 0; i < 3000 && browser.isHelperRunning(); ++i)
        qvn::web::test::runMessageLoopFor (10);
    EXPECT_FALSE (browser.isHelperRunning());
    // Reaped, not left as a zombie.
    EXPECT_FALSE (juce::File ("/proc/" + juce::String (pid)).exists());
}
} // namespace
