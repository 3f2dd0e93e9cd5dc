// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// End to end: a window of this test process embeds the real helper, which runs WebKitGTK on a
// private Xvfb display and loads a page that uses the real front-end library, served through the
// resource provider. Waits are generous and only bound how long a failure takes to show.

#include "E2EDisplay.h"
#include "E2EScreen.h"
#include "MessageLoop.h"
#include "TestProcessor.h"
#include "WebLayer/WebRelays.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

// Declared so that posix_spawn in TheHelperLeavesWhenItsHostGoes can hand the helper this test
// process's own environment.
extern char** environ;

namespace
{
using namespace qvn;
using namespace qvn::web::test;
using qvn::web::WebBrowserComponent;
using Options = WebBrowserComponent::Options;

// Set by the build. serveTestPage reads index.js and check_native_interop.js from here, and SetUp
// fails early when index.js is not present.
const juce::File frontEndDir { QVN_FRONTEND_DIR };

// Left half orange (the block), right half blue (the body): two colours only the page can draw.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8">
<style>
  html, body { margin: 0; height: 100%; background: #2a7fff; overflow: hidden; }
  #block { position: absolute; left: 0; top: 0; width: 50%; height: 100%; background: #ff7f2a; }
</style>
<script type="module" src="/test.js"></script>
</head><body><div id="block"></div></body></html>
)";

// Every answer goes back as one "test/report" event shaped { what, data }, which PageWindow::take
// matches on its what field. A "test/command" with an op the handler does not know does nothing
// and reports nothing, so a take for it waits out its whole timeout. The last "ready" report is
// the one open() waits for.
const char* const kScript = R"(
import * as Juce from "/juce/index.js";

const backend = window.__JUCE__.backend;
const report = (what, data) => backend.emitEvent ("test/report", { what: what, data: data });

const slider = Juce.getSliderState ("gain");
slider.propertiesChangedEvent.addListener (() => report ("sliderProperties", slider.properties));
slider.valueChangedEvent.addListener (() => report ("sliderValue", slider.getScaledValue()));

const toggle = Juce.getToggleState ("flag");
toggle.valueChangedEvent.addListener (() => report ("toggleValue", toggle.getValue()));

backend.addEventListener ("test/ping", (payload) => backend.emitEvent ("test/pong", payload));

backend.addEventListener ("test/command", (c) => {
  if (c.op === "drag") {
    slider.sliderDragStarted();
    for (const n of c.steps) slider.setNormalisedValue (n);
    slider.sliderDragEnded();
    report ("dragDone", slider.getScaledValue());
  } else if (c.op === "toggle") {
    toggle.setValue (c.value);
    report ("toggleSent", c.value);
  } else if (c.op === "navigate") {
    window.location.href = c.url;
    report ("navigateAsked", c.url);
  } else if (c.op === "where") {
    report ("location", window.location.href);
  } else if (c.op === "fetch") {
    fetch (c.url).then ((r) => report ("fetchResult", "loaded " + r.status),
                        (e) => report ("fetchResult", "failed " + e));
  } else if (c.op === "big") {
    backend.emitEvent ("test/pong", "x".repeat (c.bytes));
    report ("bigSent", c.bytes);
  } else if (c.op === "post") {
    window.__JUCE__.postMessage (c.prefix.repeat (c.times));
    report ("posted", c.times);
  } else if (c.op === "image") {
    const img = new Image();
    img.onload = () => report ("imageResult", "loaded");
    img.onerror = () => report ("imageResult", "failed");
    img.src = c.url;
  }
});

const data = window.__JUCE__.initialisationData;
report ("ready", { platform: data.__juce__platform, sliders: data.__juce__sliders, toggles: data.__juce__toggles });
)";

// Copies the string's bytes without its terminating NUL into a resource of the given MIME type, so
// "ab" becomes 2 bytes. It never returns nullopt.
std::optional<WebBrowserComponent::Resource> fromString (const char* text, const char* mime)
{
    const auto* p = reinterpret_cast<const std::byte*> (text);
    return WebBrowserComponent::Resource { std::vector<std::byte> (p, p + std::strlen (text)), mime };
}

// Returns nullopt when the file cannot be read. serveTestPage passes that on, just as it does for
// a path it does not know.
std::optional<WebBrowserComponent::Resource> fromFile (const juce::File& f, const char* mime)
{
    juce::MemoryBlock block;
    if (! f.loadFileAsData (block))
        return std::nullopt;
    const auto* p = static_cast<const std::byte*> (block.getData());
    return WebBrowserComponent::Resource { std::vector<std::byte> (p, p + block.getSize()), mime };
}

// The resource provider for the page. Exactly four paths are answered, and only the two library
// paths read the disk: their last segment names the file, so "/juce/index.js" is read from
// frontEndDir/index.js. Every other path gets nullopt, which the page sees as a 404 response.
std::optional<WebBrowserComponent::Resource> serveTestPage (const juce::String& path)
{
    if (path == "/")
        return fromString (kPage, "text/html");
    if (path == "/test.js")
        return fromString (kScript, "text/javascript");
    if (path == "/juce/index.js" || path == "/juce/check_native_interop.js")
        return fromFile (frontEndDir.getChildFile (path.fromLastOccurrenceOf ("/", false, false)), "text/javascript");
    return std::nullopt;
}

// Records, in order, every URL the browser asks about, including the ones it refuses. It allows a
// load only under the resource provider's root, so the first entry is the start page and a refused
// navigation still shows up here.
struct TestBrowser : WebBrowserComponent
{
    using WebBrowserComponent::WebBrowserComponent;

    bool pageAboutToLoad (const juce::String& url) override
    {
        asked.add (url);
        return url.startsWith (getResourceProviderRoot());
    }

    // Only appended to, so contains() and the size stay meaningful for the whole test.
    juce::StringArray asked;
};

// The test's stand-in for an editor: relays, attachments and the browser, in that order.
struct PageWindow : juce::Component
{
    // Members are built in the order they are declared, not in the order of this list. created is
    // first, so timings count from before the browser exists. The relays exist before the
    // attachments bind them and before withOptionsFrom reads them. reports and pongs exist before
    // the browser's listeners can push into them, and the browser is destroyed first.
    explicit PageWindow (TestProcessor& p)
        : created (juce::Time::getMillisecondCounterHiRes()),
          gainAttachment (p.param ("gain"), gainRelay, nullptr),
          flagAttachment (p.param ("flag"), flagRelay, nullptr),
          browser (Options {}
                       .withBackend (Options::Backend::defaultBackend)
                       .withNativeIntegrationEnabled()
                       .withOptionsFrom (gainRelay)
                       .withOptionsFrom (flagRelay)
                       .withEventListener ("test/report", [this] (const juce::var& v) { reports.push_back (v); })
                       .withEventListener ("test/pong", [this] (const juce::var& v) { pongs.push_back (v); })
                       .withResourceProvider (serveTestPage))
    {
        // Opaque and painted black, so anything not drawn by the page shows as black and never as
        // orange or blue.
        setOpaque (true);
        addAndMakeVisible (browser);
        // The 800 x 444 window at (100, 80) is the area that ThePagePaintsInsideTheWindow reads
        // back with getScreenBounds.
        setBounds (100, 80, 800, 444);
        addToDesktop (0);
        setVisible (true);
        // The only navigation made from native code, so it is the single entry
        // NavigationAwayIsRefusedAndThePageStays expects in asked after open().
        browser.goToURL (WebBrowserComponent::getResourceProviderRoot());
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    // The browser always covers the whole window, so the page's colours fill the bounds the paint
    // test compares against.
    void resized() override { browser.setBounds (getLocalBounds()); }

    // The next report of this kind not yet taken, waiting for it if need be.
    std::optional<juce::var> take (const juce::String& what, int timeoutMs = kWaitMs)
    {
        // Stays empty when pumpUntil gives up, so the caller gets nullopt on a timeout.
        std::optional<juce::var> found;
        pumpUntil (
            [&]
            {
                // Each poll rescans from the start, so the oldest untaken match wins. After two
                // "bigSent" reports, the first take returns the first one and the next take
                // returns the second.
                for (std::size_t i = 0; i < reports.size(); ++i)
                    if (! taken.count (i) && reports[i]["what"].toString() == what)
                    {
                        // Marked by index rather than erased, so indices into reports stay valid
                        // and the same report is never returned twice.
                        taken.insert (i);
                        found = reports[i]["data"];
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }

    // The page's "test/command" handler acts on the op field and answers with a report whose name
    // tells what it did.
    void command (const juce::var& c) { browser.emitEventIfBrowserIsVisible ("test/command", c); }

    // High-resolution millisecond counter, read before anything else is built. readyMs and
    // firstPaintMs are measured from it.
    double created;
    // Every payload of "test/report" and "test/pong", in the order they arrived. Neither vector is
    // ever trimmed.
    std::vector<juce::var> reports, pongs;
    std::set<std::size_t> taken;
    qvn::web::WebSliderRelay gainRelay { "gain" };
    qvn::web::WebToggleButtonRelay flagRelay { "flag" };
    qvn::web::WebSliderParameterAttachment gainAttachment;
    qvn::web::WebToggleButtonParameterAttachment flagAttachment;
    // Declared last, so it is built after the relays and attachments its options refer to and
    // destroyed before them.
    TestBrowser browser;
};

// Builds a JSON-like object var from key/value pairs. The var holds the reference-counted
// DynamicObject from here on.
juce::var obj (std::initializer_list<std::pair<const char*, juce::var>> props)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [k, v] : props)
        o->setProperty (k, v);
    return juce::var (o);
}

// true puts the JSON on one line, so a one-element array of "gain" compares equal to the literal
// ["gain"], and a payload and its echo compare text for text.
std::string json (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

// A local TCP port that counts who connects: the page must never reach it.
struct Listener
{
    // sin_port is left at zero, so the kernel picks a free loopback port, and getsockname reads
    // back which one it chose.
    Listener()
    {
        // Non-blocking, so acceptAll's accept returns -1 as soon as nobody is waiting and never
        // stalls the test.
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        EXPECT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a)), 0);
        EXPECT_EQ (::listen (fd, 16), 0);
        socklen_t len = sizeof (a);
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &len);
        port = ntohs (a.sin_port);
    }
    ~Listener() { ::close (fd); }

    // Accepts and closes every pending connection and returns the running total, not just the new
    // ones. A later call therefore also counts connections that came in late.
    int acceptAll()
    {
        for (int c; (c = ::accept (fd, nullptr, nullptr)) >= 0;)
        {
            ::close (c);
            ++connections;
        }
        return connections;
    }

    juce::String url (const char* path, const char* scheme = "http") const
    {
        return juce::String (scheme) + "://127.0.0.1:" + juce::String (port) + path;
    }

    int fd = -1;
    int port = 0;
    int connections = 0;
};

// Processes below a pid (the helper's WebKit processes), from /proc.
std::vector<int> descendantsOf (int pid)
{
    // Holds processes found so far. The pid given is never added, only the processes below it.
    std::vector<int> out;
    std::vector<int> parents { pid };
    // Uses a stack of parents: each process found is scanned for in turn, so grandchildren are
    // found too. This costs one full /proc scan per process found, plus one.
    while (! parents.empty())
    {
        const int parent = parents.back();
        parents.pop_back();
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto name = entry.getFile().getFileName();
            // Skips /proc entries that are not processes, such as "self" or "sys".
            if (! name.containsOnly ("0123456789"))
                continue;
            // A process that exits during the scan gives an empty stat, too few fields, and is
            // skipped.
            const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
            // Splitting only the text after the last ")" keeps a command name that contains spaces
            // or brackets from shifting the fields. fields[2] is then read as the parent pid.
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});
            if (fields.size() > 2 && fields[2].getIntValue() == parent)
            {
                out.push_back (name.getIntValue());
                parents.push_back (name.getIntValue());
            }
        }
    }
    return out;
}

// The kernel cuts comm to 15 characters, which is why a web process is matched below as
// "WebKitWebProces".
juce::String processName (int pid) { return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim(); }

// A "Key:  N kB" line of a /proc file, in megabytes.
double procMegabytes (int pid, const char* file, const char* key)
{
    // Reads a line such as "VmRSS:   123456 kB". The text after ":" is "123456 kB", getDoubleValue
    // reads the leading 123456, and dividing by 1024 gives about 120.6 MB.
    for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/" + juce::String (pid) + "/" + file).loadFileAsString()))
        if (line.startsWith (key))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue() / 1024.0;
    // Also what a process that has gone, or a file without the key, gives.
    return 0.0;
}

// Shared pages count in full in every process's RSS, so a sum over the helper's tree overstates
// its real memory use.
double rssMegabytes (int pid) { return procMegabytes (pid, "status", "VmRSS:"); }

// Proportional set size: shared library pages split between the processes sharing them.
double pssMegabytes (int pid) { return procMegabytes (pid, "smaps_rollup", "Pss:"); }

//==============================================================================
class WebLayerEndToEnd : public ::testing::Test
{
protected:
    // Skips only when Xvfb is not installed at all. A display that failed to start, a missing
    // helper binary or a front-end library that was never installed is a failure.
    void SetUp() override
    {
        if (xDisplay.state == XDisplay::State::absent)
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the end-to-end web view tests need it";
        ASSERT_EQ (xDisplay.state, XDisplay::State::running) << "Xvfb is installed but did not start";
        ASSERT_TRUE (WebBrowserComponent::getHelperExecutable().existsAsFile()) << WebBrowserComponent::getHelperExecutable().getFullPathName();
        ASSERT_TRUE (frontEndDir.getChildFile ("index.js").existsAsFile())
            << frontEndDir.getFullPathName() << " is missing: run `npm ci` in the project folder";
    }

    // The window goes first, closing the helper and its page, before the capture directory is
    // removed.
    void TearDown() override
    {
        window.reset();
        temp.reset();
    }

    // Opens the test window and waits for the page's scripts to report in.
    void open()
    {
        // Each call builds a fresh window, starting a new helper and page. The test of helper
        // death relies on this to reopen after a kill.
        window = std::make_unique<PageWindow> (processor);
        const auto ready = window->take ("ready");
        // Telling whether the helper still runs separates a dead helper from a page that is only
        // slow.
        ASSERT_TRUE (ready.has_value()) << "the page never became ready; helper running: " << window->browser.isHelperRunning();
        // Measured from PageWindow's construction up to the page's "ready" report.
        readyMs = juce::Time::getMillisecondCounterHiRes() - window->created;
        // The initialisation data lists the slider and toggle that were registered through
        // withOptionsFrom.
        EXPECT_EQ (json ((*ready)["platform"]), R"(["linux"])");
        EXPECT_EQ (json ((*ready)["sliders"]), R"(["gain"])");
        EXPECT_EQ (json ((*ready)["toggles"]), R"(["flag"])");
    }

    TestProcessor processor;
    // Counts the processor's parameter gestures and changes per parameter and keeps a text log of
    // them, which the tests compare against strings such as "begin0 set0 end0 ".
    HostRecorder host { processor };
    std::unique_ptr<PageWindow> window;
    std::unique_ptr<juce::TemporaryFile> temp;
    double readyMs = 0.0;
};

TEST_F (WebLayerEndToEnd, EventsTravelBothWays)
{
    ASSERT_NO_FATAL_FAILURE (open());

    // Native to page and back: the page echoes what it got.
    const auto payload = obj ({ { "text", juce::String ("quote \" </script> \n ") + juce::String::charToString (0xe9) + juce::String::charToString (0x1f600) },
                                { "n", 42 },
                                { "list", juce::Array<juce::var> { 1.5, false } } });
    // The text holds a quote, a closing script tag, a newline, a non-ASCII character and one
    // outside the basic plane. A payload that was embedded in script naively would not come back
    // whole.
    window->browser.emitEventIfBrowserIsVisible ("test/ping", payload);
    ASSERT_TRUE (pumpUntil ([&] { return ! window->pongs.empty(); })) << "no answer from the page";
    // Comparing the one-line JSON of both sides also checks types and key order, not just the
    // values.
    EXPECT_EQ (json (window->pongs[0]), json (payload));
}

// A message bigger than any relay event is dropped by the helper: the host parses every message
// on its message thread, and a page must not be able to stall it.
TEST_F (WebLayerEndToEnd, AnOversizedPageMessageNeverReachesTheHost)
{
    ASSERT_NO_FATAL_FAILURE (open());
    // The payload alone is the size of the limit, so the whole message, once wrapped as an event,
    // is larger than it.
    const auto big = (int) qvn::web::protocol::kMaxPageMessageBytes;
    window->command (obj ({ { "op", "big" }, { "bytes", big } }));
    ASSERT_TRUE (window->take ("bigSent").has_value());
    // The 1000-byte message sent after the big one shows the channel still carries messages.
    window->command (obj ({ { "op", "big" }, { "bytes", 1000 } }));
    ASSERT_TRUE (window->take ("bigSent").has_value());
    const auto arrived = [&] (int length)
    {
        // A pong is told apart only by the length of its string.
        return std::any_of (window->pongs.begin(), window->pongs.end(), [length] (auto& p) { return p.toString().length() == length; });
    };
    ASSERT_TRUE (pumpUntil ([&] { return arrived (1000); }));
    // WebKit may deliver a big message after a small one sent later; give it time to show up.
    EXPECT_FALSE (pumpUntil ([&] { return arrived (big); }, 2000));
}

// 400 kB of "[" from the page (a tenth of a deeper message fits under the size limit) once took the
// host's message thread through the end of its stack; the host ignores it and carries on.
TEST_F (WebLayerEndToEnd, ADeeplyNestedPageMessageLeavesTheHostRunning)
{
    ASSERT_NO_FATAL_FAILURE (open());
    for (const char* prefix : { "[", R"({"a":)" })
    {
        // Both prefixes add up to 400000 bytes of unclosed nesting: "[" repeated 400000 times, and
        // the 5-character prefix repeated 80000 times.
        window->command (obj ({ { "op", "post" }, { "prefix", prefix }, { "times", 400000 / (int) std::strlen (prefix) } }));
        ASSERT_TRUE (window->take ("posted").has_value()) << prefix;
    }
    // The ping has to come back after both posts, which proves the host's message thread still
    // handles the page's messages.
    window->browser.emitEventIfBrowserIsVisible ("test/ping", 1);
    ASSERT_TRUE (pumpUntil ([&] { return ! window->pongs.empty(); })) << "the page's later messages no longer arrive";
}

TEST_F (WebLayerEndToEnd, SliderRelayRoundTripsWithTheParameter)
{
    // Set before opening, so the page's first slider value has to be 10.
    processor.setFromHost ("gain", 10.0f);
    ASSERT_NO_FATAL_FAILURE (open());

    const auto props = window->take ("sliderProperties");
    ASSERT_TRUE (props.has_value());
    EXPECT_EQ (static_cast<double> ((*props)["start"]), -40.0);
    EXPECT_EQ (static_cast<double> ((*props)["end"]), 40.0);
    EXPECT_EQ (static_cast<double> ((*props)["interval"]), 0.5);
    EXPECT_EQ ((*props)["name"].toString(), "Gain");
    const auto initial = window->take ("sliderValue");
    ASSERT_TRUE (initial.has_value());
    EXPECT_EQ (static_cast<double> (*initial), 10.0);

    // Page to parameter: a drag through the library's own calls, snapped to the 0.5 interval.
    host.changes.clear();
    host.log.clear();
    // Normalised 0.8 over -40 to 40 is -40 + 0.8 * 80 = 24, which is already on the 0.5 grid, so
    // the drag ends at 24.
    window->command (obj ({ { "op", "drag" }, { "steps", juce::Array<juce::var> { 0.6, 0.7, 0.8 } } }));
    const auto dragged = window->take ("dragDone");
    ASSERT_TRUE (dragged.has_value());
    EXPECT_EQ (static_cast<double> (*dragged), 24.0);
    // The drag reaches the parameter asynchronously, so wait for the gesture's end before reading
    // the value.
    ASSERT_TRUE (pumpUntil ([&] { return host.ends[0] == 1; }));
    EXPECT_FLOAT_EQ (processor.valueOf ("gain"), 24.0f);
    EXPECT_EQ (host.log, "begin0 set0 end0 ");
    // Three steps are counted as three changes, while the log shows them as one begin/set/end
    // gesture.
    EXPECT_EQ (host.changes[0], 3);

    // Parameter to page.
    processor.setFromHost ("gain", -12.5f);
    // If the drag's own values had come back as sliderValue reports, they would be older and this
    // take would return one of them instead of -12.5.
    const auto fromHost = window->take ("sliderValue");
    ASSERT_TRUE (fromHost.has_value());
    EXPECT_EQ (static_cast<double> (*fromHost), -12.5);

    // The page's own drag never came back to it as a value.
    window->browser.emitEventIfBrowserIsVisible ("test/ping", 1);
    // Waiting for the pong gives any late sliderValue report time to arrive before the check that
    // does not wait.
    ASSERT_TRUE (pumpUntil ([&] { return ! window->pongs.empty(); }));
    EXPECT_FALSE (window->take ("sliderValue", 0).has_value());
}

TEST_F (WebLayerEndToEnd, ToggleRelayRoundTripsWithTheParameter)
{
    ASSERT_NO_FATAL_FAILURE (open());
    const auto initial = window->take ("toggleValue");
    ASSERT_TRUE (initial.has_value());
    // The flag starts off, so the page's first toggle report is false.
    EXPECT_EQ (json (*initial), "false");

    window->command (obj ({ { "op", "toggle" }, { "value", true } }));
    ASSERT_TRUE (window->take ("toggleSent").has_value());
    // The page's setValue reaches the processor asynchronously, so poll until the value has
    // crossed the middle.
    ASSERT_TRUE (pumpUntil ([&] { return processor.valueOf ("flag") > 0.5f; }));
    EXPECT_EQ (host.log, "begin2 set2 end2 ");

    // Sent while the parameter is on, so the report that follows has to be the host's new value,
    // false.
    processor.setFromHost ("flag", 0.0f);
    const auto fromHost = window->take ("toggleValue");
    ASSERT_TRUE (fromHost.has_value());
    EXPECT_EQ (json (*fromHost), "false");
}

TEST_F (WebLayerEndToEnd, NavigationAwayIsRefusedAndThePageStays)
{
    // Built before the window, so its port exists and refused navigations can be aimed at it.
    Listener server;
    ASSERT_NO_FATAL_FAILURE (open());
    ASSERT_EQ (window->browser.asked.size(), 1);
    EXPECT_EQ (window->browser.asked[0], "juce://juce.backend/");

    const auto target = server.url ("/elsewhere");
    window->command (obj ({ { "op", "navigate" }, { "url", target } }));
    ASSERT_TRUE (window->take ("navigateAsked").has_value());
    // Once the target appears in asked, the browser has consulted pageAboutToLoad, which is where
    // the navigation is refused.
    ASSERT_TRUE (pumpUntil ([&] { return window->browser.asked.contains (target); }));

    // Still the same page, still answering.
    window->command (obj ({ { "op", "where" } }));
    const auto where = window->take ("location");
    ASSERT_TRUE (where.has_value());
    EXPECT_EQ (where->toString(), "juce://juce.backend/");
    // No connection accepted proves the refused load never opened a socket.
    EXPECT_EQ (server.acceptAll(), 0);
}

TEST_F (WebLayerEndToEnd, SubResourcesCannotReachTheNetwork)
{
    Listener server;
    ASSERT_NO_FATAL_FAILURE (open());

    // https: mixed-content rules would stop plain http from a secure page anyway; only the page's
    // content policy stops these.
    window->command (obj ({ { "op", "fetch" }, { "url", server.url ("/data.json", "https") } }));
    window->command (obj ({ { "op", "image" }, { "url", server.url ("/pixel.png", "https") } }));
    // A connection shows at once; without one, wait for the page to report both failures.
    std::optional<juce::var> fetched, image;
    // Ends as soon as one connection arrives or both failures have been reported. The result is
    // left unchecked because the expectations below tell which of the two happened.
    pumpUntil ([&]
    {
        if (! fetched)
            fetched = window->take ("fetchResult", 0);
        if (! image)
            image = window->take ("imageResult", 0);
        return server.acceptAll() > 0 || (fetched && image);
    });
    // A second read also counts connections that arrived after the loop ended.
    EXPECT_EQ (server.acceptAll(), 0) << "the page reached the network";
    ASSERT_TRUE (fetched.has_value());
    ASSERT_TRUE (image.has_value());
    EXPECT_TRUE (fetched->toString().startsWith ("failed")) << fetched->toString();
    EXPECT_EQ (image->toString(), "failed");

    // A resource the provider does not have is a plain failure too (404), not a hang.
    window->command (obj ({ { "op", "fetch" }, { "url", "juce://juce.backend/missing.json" } }));
    const auto missing = window->take ("fetchResult");
    ASSERT_TRUE (missing.has_value());
    // fetch resolves rather than rejects for an HTTP error status, so the provider's missing
    // resource reads as "loaded 404".
    EXPECT_EQ (missing->toString(), "loaded 404");
}

TEST_F (WebLayerEndToEnd, ThePagePaintsInsideTheWindow)
{
    // A temporary file's path is used as a directory for the screen captures.
    temp = std::make_unique<juce::TemporaryFile>();
    const auto dir = temp->getFile();
    ASSERT_TRUE (dir.createDirectory());

    // Built directly, not through open(), so the time to first paint does not wait for the page's
    // "ready" report.
    window = std::make_unique<PageWindow> (processor);
    const auto bounds = window->getScreenBounds();
    // With x = 100 and width 800, the samples sit at x = 300 (orange half) and x = 700 (blue
    // half), both at y = 302.
    const juce::Point<int> left { bounds.getX() + bounds.getWidth() / 4, bounds.getCentreY() };
    const juce::Point<int> right { bounds.getX() + bounds.getWidth() * 3 / 4, bounds.getCentreY() };
    const juce::Colour orange (0xffff7f2a), blue (0xff2a7fff);

    // Poll the screen until the page's colours show: this is also the time to first paint.
    std::optional<Screenshot> shot;
    bool painted = false;
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (kWaitMs);
    while (! painted && juce::Time::getMillisecondCounter() < end)
    {
        qvn::web::test::runMessageLoopFor (20);
        shot = captureScreen (dir);
        // Every pass takes a new capture, so a failing capture tool ends the test at once rather
        // than after the deadline.
        ASSERT_TRUE (shot.has_value()) << "xwd or /usr/bin/convert failed";
        painted = near (shot->at (left.x, left.y), orange) && near (shot->at (right.x, right.y), blue);
    }
    // Includes the time of the last capture, since the colours are only seen after it.
    const auto firstPaintMs = juce::Time::getMillisecondCounterHiRes() - window->created;
    ASSERT_TRUE (painted) << "page colours never appeared; left " << shot->at (left.x, left.y).toDisplayString (false)
                          << ", right " << shot->at (right.x, right.y).toDisplayString (false);

    // The page fills the window and stays inside it.
    int inside = 0, outside = 0;
    // Every fourth pixel in each direction is sampled. Pixels that are neither orange nor blue are
    // skipped.
    for (int y = 0; y < shot->height; y += 4)
        for (int x = 0; x < shot->width; x += 4)
        {
            const auto c = shot->at (x, y);
            if (! near (c, orange) && ! near (c, blue))
                continue;
            (bounds.contains (x, y) ? inside : outside)++;
        }
    // Counts the same 4-pixel grid over the window: 200 * 111 = 22200 samples for 800 x 444, of
    // which more than nine tenths have to be page colours.
    const int windowSamples = (bounds.getWidth() / 4) * (bounds.getHeight() / 4);
    EXPECT_GT (inside, windowSamples * 9 / 10);
    EXPECT_EQ (outside, 0);

    const int helperPid = window->browser.getHelperProcessId();
    ASSERT_GT (helperPid, 0);
    double totalRss = 0.0, totalPss = 0.0;
    juce::String detail;
    // The helper itself, then everything below it, so the totals cover the whole WebKit tree.
    std::vector<int> tree { helperPid };
    for (const int pid : descendantsOf (helperPid))
        tree.push_back (pid);
    for (const int pid : tree)
    {
        totalRss += rssMegabytes (pid);
        totalPss += pssMegabytes (pid);
        detail << (detail.isEmpty() ? "" : ", ") << processName (pid) << " " << juce::String (rssMegabytes (pid), 1) << " / "
               << juce::String (pssMegabytes (pid), 1);
    }
    std::cout << "[ measure  ] creation to first paint on screen: " << juce::roundToInt (firstPaintMs) << " ms\n"
              << "[ measure  ] memory, RSS / PSS in MB: " << detail << "; total " << juce::String (totalRss, 1) << " / "
              << juce::String (totalPss, 1) << "\n";
    // PSS is the total recorded, since RSS counts shared pages once per process.
    const auto total = totalPss;
    // RecordProperty adds the value to gtest's XML report.
    RecordProperty ("firstPaintMs", juce::roundToInt (firstPaintMs));
    RecordProperty ("helperTreePssMB", juce::roundToInt (total));
}

TEST_F (WebLayerEndToEnd, HelperOrWebProcessDeathLeavesTheHostRunningAndReopeningWorks)
{
    // The first round kills the helper; the second kills only a web process under it and expects
    // the helper to go too.
    for (const bool killWebProcess : { false, true })
    {
        SCOPED_TRACE (killWebProcess ? "web process killed" : "helper killed");
        ASSERT_NO_FATAL_FAILURE (open());
        std::cout << "[ measure  ] creation to page ready: " << juce::roundToInt (readyMs) << " ms\n";
        const int helperPid = window->browser.getHelperProcessId();
        ASSERT_GT (helperPid, 0);
        // Read before the kill, so the processes can still be checked for afterwards, once their
        // parent is gone.
        const auto family = descendantsOf (helperPid);
        ASSERT_FALSE (family.empty()) << "no WebKit processes under the helper";

        int victim = helperPid;
        if (killWebProcess)
        {
            victim = -1;
            // The last match wins if there is more than one web process.
            for (const int pid : descendantsOf (helperPid))
                if (processName (pid).startsWith ("WebKitWebProces"))
                    victim = pid;
            ASSERT_GT (victim, 0) << "no web process under the helper";
        }
        // SIGKILL gives the victim no chance to clean up or tell the host.
        ASSERT_EQ (::kill (victim, SIGKILL), 0);

        ASSERT_TRUE (pumpUntil ([&] { return ! window->browser.isHelperRunning(); }));
        // After the helper's death the browser reports -1 as the helper's pid.
        EXPECT_EQ (window->browser.getHelperProcessId(), -1);

        // The host keeps working: messages flow, parameters still change, nothing reaches the dead page.
        window->browser.emitEventIfBrowserIsVisible ("test/ping", 1);
        processor.setFromHost ("gain", 3.0f);
        // Gives a delivery to the dead page time to go wrong before the value is checked.
        qvn::web::test::runMessageLoopFor (200);
        EXPECT_FLOAT_EQ (processor.valueOf ("gain"), 3.0f);

        // The helper and its WebKit processes are gone for good, not left behind as zombies or orphans.
        const auto gone = [] (int pid) { return ! juce::File ("/proc/" + juce::String (pid)).exists(); };
        ASSERT_TRUE (pumpUntil ([&] { return gone (helperPid); }));
        for (const int pid : family)
            EXPECT_TRUE (pumpUntil ([&] { return gone (pid); })) << processName (pid) << " " << pid << " outlived the helper";

        // Closing and reopening the editor starts a fresh helper and page.
        window.reset();
        ASSERT_NO_FATAL_FAILURE (open());
        const int newHelper = window->browser.getHelperProcessId();
        // A different pid shows that reopening started a new helper.
        EXPECT_NE (newHelper, helperPid);

        // A normal close takes the helper and its processes along.
        const auto newFamily = descendantsOf (newHelper);
        const auto closing = juce::Time::getMillisecondCounterHiRes();
        window.reset();
        std::cout << "[ measure  ] closing the editor (helper gone and reaped): "
                  << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - closing) << " ms\n";
        // Checked at once, without pumping: destroying the window has already seen the helper exit
        // and reaped it.
        EXPECT_TRUE (gone (newHelper));
        for (const int pid : newFamily)
            EXPECT_TRUE (pumpUntil ([&] { return gone (pid); })) << processName (pid) << " outlived a closed editor";
    }
}

// The host side of the socket closing (the host crashed or was killed) ends the helper by itself.
TEST_F (WebLayerEndToEnd, TheHelperLeavesWhenItsHostGoes)
{
    int sv[2];
    // Both ends are close-on-exec. The dup2 below gives the helper a copy at kHelperSocketFd
    // without that flag, so only that copy survives exec.
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const auto helperPath = WebBrowserComponent::getHelperExecutable().getFullPathName().toStdString();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, sv[1], qvn::web::protocol::kHelperSocketFd);
    std::string pathCopy = helperPath;
    char* argv[] = { pathCopy.data(), nullptr };
    pid_t pid = -1;
    ASSERT_EQ (::posix_spawn (&pid, helperPath.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy (&actions);
    ::close (sv[1]);

    const auto hello = qvn::web::protocol::encode (qvn::web::protocol::Type::init, 0, "");
    // MSG_NOSIGNAL turns a helper that has already exited into a failed send rather than a SIGPIPE
    // that ends the test.
    ASSERT_EQ (::send (sv[0], hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t> (hello.size()));

    // Wait for its window: it is up and running.
    qvn::web::protocol::FrameDecoder decoder;
    bool gotWindow = false;
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (kWaitMs);
    while (! gotWindow && juce::Time::getMillisecondCounter() < end)
    {
        // A 100 ms poll lets the loop check its deadline even when the helper sends nothing.
        pollfd pfd { sv[0], POLLIN, 0 };
        if (::poll (&pfd, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const auto n = ::recv (sv[0], buffer, sizeof (buffer), 0);
        ASSERT_GT (n, 0) << "the helper closed its end";
        ASSERT_TRUE (decoder.feed (buffer, static_cast<std::size_t> (n)));
        while (decoder.hasFrame())
            gotWindow = gotWindow || decoder.next().type == qvn::web::protocol::Type::window;
    }
    ASSERT_TRUE (gotWindow);
    // Read once the helper has a window, so its WebKit processes are already running.
    const auto family = descendantsOf (pid);

    ::close (sv[0]); // the host is gone

    int status = -1;
    bool exited = false;
    // kWaitMs / 10 steps of 10 ms wait about kWaitMs in all. WNOHANG lets the loop sleep between
    // tries, and a successful waitpid also reaps the helper.
    for (int i = 0; i < kWaitMs / 10 && ! exited; ++i)
    {
        exited = ::waitpid (pid, &status, WNOHANG) == pid;
        if (! exited)
            juce::Thread::sleep (10);
    }
    // Kills and reaps a helper that outlived the wait, so none is left running after the test.
    if (! exited)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
    ASSERT_TRUE (exited) << "the helper outlived its host";
    // Exiting with status 0 means the helper left on its own when its host went, not from a
    // signal.
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
    for (const int child : family)
        EXPECT_TRUE (pumpUntil ([&] { return ! juce::File ("/proc/" + juce::String (child)).exists(); })) << processName (child);
}
} // namespace
