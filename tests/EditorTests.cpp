// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor_WebView.h"
#include "support/ExpectedParameters.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"
#include "weblayer/BrowserHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace qvn;
using namespace qvn::test;
namespace assets = qvn::assets;

namespace
{
struct WebFolder
{
    WebFolder()
    {
        root.createDirectory();
        // Creates the root first. The nested paths below rely on write() to create their own
        // parent directories.
        write ("landscape.html", "<html>start</html>");
        write ("juce/index.js", "export {};");
        write ("juce/check_native_interop.js", "export {};");
        write ("img/Logo.PNG", "png");
        write ("fonts/ui.woff2", "font");
        write ("data.map", "{}");
        write ("LICENSE", "text");
        write ("empty.css", "");
        // An empty directory inside the root, so a request that names a directory rather than a
        // file can be checked.
        root.getChildFile ("folder").createDirectory();
        // outside.txt sits in base, beside the web root rather than under it. It is written before
        // the link so that the link's target exists.
        outside.replaceWithText ("secret");
        // A link inside the root whose target lies outside it. Serving it would hand out the
        // outside file's text.
        root.getChildFile ("link.txt").createSymbolicLink (outside, true);
    }

    ~WebFolder()
    {
        // Removing base takes the root, the outside file and the link with it, so each test starts
        // from a fresh folder.
        base.deleteRecursively();
    }

    // Takes a path relative to the root. The parent directory is created first, so paths such as
    // "juce/index.js" work without a separate mkdir.
    void write (const char* path, const char* text) const
    {
        const auto f = root.getChildFile (path);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (text);
    }

    // A unique temporary name, used here as a directory path. It is declared before root and
    // outside because both are initialised from it.
    juce::File base = juce::File::createTempFile ("qvn-web");
    juce::File root = base.getChildFile ("web");
    juce::File outside = base.getChildFile ("outside.txt");
};

std::string served (const juce::String& path, const juce::File& root, juce::String* mime = nullptr)
{
    const auto resource = assets::serveFrom (path, root);
    if (! resource)
        return "<none>";
    if (mime != nullptr)
        *mime = resource->mimeType;
    // The bytes are copied verbatim with their length, so the comparison needs no terminating
    // zero.
    return std::string (reinterpret_cast<const char*> (resource->data.data()), resource->data.size());
}
} // namespace

// Files that exist are served with the type of their extension, with or without a leading slash.
// Everything else falls back to landscape.html as text/html: the root, an empty path, missing
// files, directories, paths climbing out with "..", a doubled slash, and a link leading outside.
TEST (Assets, RequestsResolveInsideTheWebFolder)
{
    WebFolder web;
    struct Case { const char* path; const char* body; const char* mime; };
    const Case cases[] {
        { "/", "<html>start</html>", "text/html" },
        { "", "<html>start</html>", "text/html" },
        { "/index.html", "<html>start</html>", "text/html" },
        { "/missing.png", "<html>start</html>", "text/html" },
        { "/juce/index.js", "export {};", "text/javascript" },
        { "juce/index.js", "export {};", "text/javascript" },
        { "/juce/check_native_interop.js", "export {};", "text/javascript" },
        { "/img/Logo.PNG", "png", "image/png" },
        { "/fonts/ui.woff2", "font", "font/woff2" },
        { "/data.map", "{}", "application/json" },
        { "/LICENSE", "text", "application/octet-stream" },
        { "/empty.css", "", "text/css" },
        { "/folder", "<html>start</html>", "text/html" },
        { "/../outside.txt", "<html>start</html>", "text/html" },
        { "/a/../../outside.txt", "<html>start</html>", "text/html" },
        { "//etc/hostname", "<html>start</html>", "text/html" },
        { "/link.txt", "<html>start</html>", "text/html" },
    };

    for (const auto& c : cases)
    {
        juce::String mime;
        // Streaming the path labels which case failed.
        EXPECT_EQ (served (c.path, web.root, &mime), c.body) << c.path;
        EXPECT_EQ (mime, c.mime) << c.path;
    }
}

// Without the start page, the fallback has nothing to give, so missing files and the root yield
// nothing. Files that exist are still served, until the root itself is gone.
TEST (Assets, MissingStartPageOrRootYieldsNothing)
{
    WebFolder web;
    web.root.getChildFile ("landscape.html").deleteFile();
    EXPECT_EQ (served ("/missing.js", web.root), "<none>");
    EXPECT_EQ (served ("/", web.root), "<none>");
    EXPECT_EQ (served ("/juce/index.js", web.root), "export {};");

    web.root.deleteRecursively();
    EXPECT_EQ (served ("/juce/index.js", web.root), "<none>");
}

// The lookup takes an extension without its dot and ignores case, as "HTM" and "JPG" show. Unknown
// extensions and an empty one become application/octet-stream.
TEST (Assets, MimeTypesByLowerCaseExtension)
{
    const std::pair<const char*, const char*> cases[] {
        { "html", "text/html" }, { "HTM", "text/html" }, { "js", "text/javascript" }, { "mjs", "text/javascript" },
        { "css", "text/css" }, { "json", "application/json" }, { "map", "application/json" },
        { "svg", "image/svg+xml" }, { "png", "image/png" }, { "JPG", "image/jpeg" }, { "jpeg", "image/jpeg" },
        { "ico", "image/vnd.microsoft.icon" }, { "woff", "font/woff" }, { "woff2", "font/woff2" },
        { "ttf", "font/ttf" }, { "txt", "text/plain" }, { "wasm", "application/octet-stream" }, { "", "application/octet-stream" },
    };

    for (const auto& [ext, mime] : cases)
        EXPECT_STREQ (assets::mimeForExtension (ext), mime) << ext;
}

TEST (Editor, SizeRequestsFromThePage)
{
    // Builds a var holding a DynamicObject with the given properties. This is the shape a page's
    // JSON object arrives in.
    const auto object = [] (std::initializer_list<std::pair<const char*, juce::var>> props)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [k, v] : props)
            o->setProperty (k, v);
        return juce::var (o);
    };
    using Size = std::optional<std::pair<int, int>>;

    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1000 }, { "height", 600 } })), Size ({ 1000, 600 }));
    // What a request leaves out is the page's own first size (800 x 444).
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1000 } })), Size ({ 1000, 444 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({})), Size ({ 800, 444 }));
    // Fractional sizes are cut down, not rounded: 900.99 becomes 900.
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 900.99 }, { "height", 500.99 } })), Size ({ 900, 500 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1500 }, { "height", 3000 } })), Size ({ 1500, 3000 }));
    // A width of 0.5 or 0, or a negative height, voids the whole request rather than being raised
    // to the minimum. A 1 x 1 request below, by contrast, is raised to 400 x 222.
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 0.5 }, { "height", 600 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 0 }, { "height", 600 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 600 }, { "height", -1 } })), Size());
    // A number, string or boolean is not a size request and yields nothing. An array, by contrast,
    // gets the default size.
    EXPECT_EQ (qvn::requestedEditorSize (juce::var (3)), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var ("800x600")), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var (true)), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var (juce::Array<juce::var> { 1, 2 })), Size ({ 800, 444 }));

    // Sizes the host cannot hold (23200 squared overflowed its image size; 16000 squared froze it for
    // seconds) or that are not numbers at all are brought into 400 x 222 ... 4096 x 4096 or ignored.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    // Each axis is clamped on its own: 5000 x 3000 keeps its height and becomes 4096 x 3000.
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 23200 }, { "height", 23200 } })), Size ({ 4096, 4096 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 5000 }, { "height", 3000 } })), Size ({ 4096, 3000 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1.0e300 }, { "height", inf } })), Size ({ 4096, 4096 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1 }, { "height", 1 } })), Size ({ 400, 222 }));
    // 2^40 arrives as a 64-bit integer and is clamped to 4096, not wrapped into some small width.
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", (juce::int64) 1 << 40 }, { "height", 500 } })), Size ({ 4096, 500 }));
    // NaN, or a negative infinity, voids the request. Positive infinity and 1e300 above were
    // clamped instead.
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", nan }, { "height", 500 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 800 }, { "height", -inf } })), Size());
}

TEST (CurveFeed, SendsOnChangeAndEveryThirtiethQuietTick)
{
    // The second snapshot is built from the same set as the first. Its sending below shows that a
    // new snapshot counts as a new design even with equal content.
    const FilterCoefficientSet set (10.0f, 10.0f, 48000.0);
    const MagnitudeSnapshot first (set), second (set);
    qvn::CurveFeed feed;
    qvn::CurveFeed::Readings r;

    // A void var means nothing is sent.
    EXPECT_TRUE (feed.tick (nullptr, r).isVoid()) << "nothing designed, nothing to show";
    EXPECT_FALSE (feed.tick (&first, r).isVoid()) << "the first design sends";
    EXPECT_TRUE (feed.foundChange());

    // After the first send, ticks 1 to 29 stay quiet. The 30th unchanged tick sends, so an
    // unchanged feed sends once every 30 ticks.
    for (int tick = 1; tick < 30; ++tick)
        EXPECT_TRUE (feed.tick (&first, r).isVoid()) << tick;
    EXPECT_FALSE (feed.tick (&first, r).isVoid()) << "periodic send";
    EXPECT_FALSE (feed.foundChange()) << "sent by the clock, not for a change";

    // Applies one change to the readings, then checks that the next tick both sends and reports
    // the send as caused by a change. Each change-driven send keeps the periodic count from coming
    // due.
    const auto sendsAfter = [&] (std::function<void()> change)
    {
        change();
        return ! feed.tick (&first, r).isVoid() && feed.foundChange();
    };

    EXPECT_TRUE (sendsAfter ([&] { r.bypass = true; }));
    EXPECT_TRUE (sendsAfter ([&] { r.autoMakeup = true; }));
    // The output gain is compared at a tenth of a dB. 0.04 rounds to 0.0, like the value before
    // it. 0.05 rounds to 0.1 and so counts as a change.
    EXPECT_FALSE (sendsAfter ([&] { r.outputGainDb = 0.04f; })) << "same tenth";
    EXPECT_TRUE (sendsAfter ([&] { r.outputGainDb = 0.05f; })) << "next tenth";
    // The phon reading is compared at the same resolution, so a move of 0.05 also crosses into a
    // new tenth.
    EXPECT_TRUE (sendsAfter ([&] { r.phon = -0.05f; }));
    EXPECT_FALSE (feed.tick (&second, r).isVoid()) << "a new design sends";
}

// The plot shows one design: the payload's curves, bands, pair and latency are all its snapshot's,
// whatever the parameters say now; only the settings beside them are read live.
TEST (CurveFeed, ThePayloadIsOneDesignAndTheSettings)
{
    // Two rates give two different cuts at half the sample rate.
    for (const auto rate : { 48000.0, 22050.0 })
    {
        // The set is designed for 30 and -20, while the live readings say 40 phon. The payload's
        // effective values must show the design, and its phon must show the reading.
        const FilterCoefficientSet set (30.0f, -20.0f, rate);
        const MagnitudeSnapshot snapshot (set);
        qvn::CurveFeed::Readings r;
        r.phon = 40.0f;
        r.outputGainDb = -4.0f;
        r.attenuationDb = -20.0f;
        r.autoMakeup = true;

        // A fresh feed always sends on its first tick with a design, so the payload is an object.
        const auto payload = qvn::CurveFeed().tick (&snapshot, r);
        ASSERT_TRUE (payload.isObject());
        EXPECT_EQ ((double) payload["attenuationDb"], -20.0);

        // The keys must appear in exactly this order and number, not just be present.
        const auto& props = payload.getDynamicObject()->getProperties();
        const char* keys[] { "freqs", "targetDb", "achievedDb", "bands", "phon", "effectivePhon", "effectiveHighPhon",
                             "outDb", "attenuationDb", "autoMakeup", "bypass", "latencySamples", "contours" };
        ASSERT_EQ (props.size(), (int) std::size (keys));
        for (int i = 0; i < props.size(); ++i)
            EXPECT_EQ (props.getName (i).toString(), keys[i]);

        // Nothing at or above half the sample rate.
        const auto n = snapshot.numBelowNyquist;
        for (const auto* key : { "freqs", "targetDb", "achievedDb" })
            ASSERT_EQ (payload[key].size(), n) << key;

        for (int i = 0; i < n; ++i)
        {
            // Each float goes out as a double and must come back bit-exact. A
            // float-to-double-to-float round trip is exact, so any difference means a different
            // value was sent.
            ASSERT_EQ ((float) (double) payload["freqs"][i], snapshot.frequencies[(size_t) i]);
            ASSERT_EQ ((float) (double) payload["targetDb"][i], snapshot.targetDb[(size_t) i]);
            ASSERT_EQ ((float) (double) payload["achievedDb"][i], snapshot.magnitudesDb[(size_t) i]);
        }

        ASSERT_EQ (payload["bands"].size(), 14);
        for (int k = 0; k < 14; ++k)
        {
            const auto& band = payload["bands"][k];
            // Each band object must list fc as its first property and Q as its third.
            EXPECT_EQ (band.getDynamicObject()->getProperties().getName (0).toString(), "fc");
            EXPECT_EQ (band.getDynamicObject()->getProperties().getName (2).toString(), "Q");
            EXPECT_EQ ((float) (double) band["gain"], snapshot.bands[(size_t) k].gainDb) << "band " << k;
        }

        // The effective values and the latency come from the snapshot. phon, outDb, autoMakeup and
        // bypass come from the readings.
        EXPECT_EQ ((double) payload["effectivePhon"], 30.0);
        EXPECT_EQ ((double) payload["effectiveHighPhon"], -20.0);
        EXPECT_EQ ((int) payload["latencySamples"], snapshot.linearPhaseLatency);
        EXPECT_EQ ((double) payload["phon"], 40.0);
        EXPECT_EQ ((double) payload["outDb"], -4.0);
        EXPECT_TRUE ((bool) payload["autoMakeup"]);
        EXPECT_FALSE ((bool) payload["bypass"]);
    }
}

TEST (MeterFeed, SendsWhatChangedAtTheDisplaysResolution)
{
    // Default readings stand for silence.
    qvn::MeterFeed feed;
    qvn::LevelMeter::Reading in, out;

    const auto first = feed.tick (in, out);
    ASSERT_TRUE (first.isObject()) << "the first reading is news";
    EXPECT_EQ ((double) first["input"]["peakDb"], qvn::MeterFeed::kFloorDb) << "silence sits on the floor";
    EXPECT_EQ ((double) first["output"]["shortTermLufs"], qvn::MeterFeed::kFloorDb);
    // Silence repeated is the same reading at display resolution, so nothing is sent.
    EXPECT_TRUE (feed.tick (in, out).isVoid()) << "silence stays silent: nothing to send";

    // An amplitude of 0.5 is about -6.02 dB, which is shown as -6.0. -18.04 LUFS likewise becomes
    // -18.0.
    in.peak = 0.5f;
    out.shortTermLufs = -18.04f;
    const auto loud = feed.tick (in, out);
    ASSERT_TRUE (loud.isObject());
    EXPECT_NEAR ((double) loud["input"]["peakDb"], -6.0, 1e-9) << "in tenths of a dB";
    EXPECT_NEAR ((double) loud["output"]["shortTermLufs"], -18.0, 1e-9);
    EXPECT_FALSE ((bool) loud["output"]["clipped"]);

    // -18.01 also rounds to -18.0, so nothing visible changed.
    out.shortTermLufs = -18.01f;
    EXPECT_TRUE (feed.tick (in, out).isVoid()) << "the same tenth";

    // A clip sends even when nothing else changed. The clipped flag is kept per side, so the input
    // stays unclipped.
    out.clipped = true;
    const auto clipped = feed.tick (in, out);
    ASSERT_TRUE (clipped.isObject()) << "a clip is always news";
    EXPECT_TRUE ((bool) clipped["output"]["clipped"]);
    EXPECT_FALSE ((bool) clipped["input"]["clipped"]);

    // The safety stage's reduction goes with the output, and counts as a clip there.
    out.clipped = false;
    // The third argument is the safety stage's reduction in dB, rounded to a tenth (2.04 becomes
    // 2.0). It sets the output's clipped flag even though out.clipped is false.
    const auto reduced = feed.tick (in, out, 2.04f);
    ASSERT_TRUE (reduced.isObject());
    EXPECT_TRUE ((bool) reduced["output"]["clipped"]);
    EXPECT_NEAR ((double) reduced["output"]["reductionDb"], 2.0, 1e-9);
    // Its going back to nothing waits for the next send, as any fall does.
    juce::var after;
    // A fall is held back until the periodic send, so the loop ticks up to one send's share of
    // readings until something goes out.
    for (int i = 0; i < qvn::MeterFeed::kReadingsPerSend && after.isVoid(); ++i)
        after = feed.tick (in, out, 0.0f);
    ASSERT_TRUE (after.isObject()) << "the reduction went back to nothing";
    EXPECT_EQ ((double) after["output"]["reductionDb"], 0.0);
    EXPECT_FALSE ((bool) after["output"]["clipped"]);
}

TEST (MeterFeed, WanderingLevelsWaitWithTheirPeaksRisesAndClipsGoAtOnce)
{
    qvn::MeterFeed feed;
    qvn::LevelMeter::Reading in, out;
    // Converts dB to linear amplitude, as the readings hold it.
    const auto amplitude = [] (float db) { return std::pow (10.0f, db / 20.0f); };

    in.peak = amplitude (-20.0f);
    ASSERT_TRUE (feed.tick (in, out).isObject());

    // Peaks a little above and below: held until the last reading of a send's share, which sends the
    // highest.
    juce::var sent;
    // The first reading rises 2 dB, then the readings fall 1 dB further each time. None of these
    // sends early: a 2 dB rise does not go at once, unlike the 3.1 dB rise below. The last reading
    // of the share sends the highest peak held over the share.
    for (int i = 0; i < qvn::MeterFeed::kReadingsPerSend; ++i)
    {
        EXPECT_TRUE (sent.isVoid()) << "sent before its time";
        in.peak = amplitude (i == 0 ? -18.0f : -20.0f - (float) i);
        sent = feed.tick (in, out);
    }
    ASSERT_TRUE (sent.isObject()) << "the last reading sends";
    EXPECT_NEAR ((double) sent["input"]["peakDb"], -18.0, 1e-9) << "the highest peak since the last send";

    // A fall from -18 to -25 is held, so nothing is sent.
    in.peak = amplitude (-25.0f);
    EXPECT_TRUE (feed.tick (in, out).isVoid());
    // The rise is measured against the last peak sent (-18), not against the -25 just read.
    in.peak = amplitude (-14.9f); // 3.1 dB above the last peak sent
    const auto rise = feed.tick (in, out);
    ASSERT_TRUE (rise.isObject()) << "a rise goes at once";
    EXPECT_NEAR ((double) rise["input"]["peakDb"], -14.9, 1e-9);

    in.peak = amplitude (-24.0f);
    EXPECT_TRUE (feed.tick (in, out).isVoid());
    in.clipped = true;
    const auto clip = feed.tick (in, out);
    ASSERT_TRUE (clip.isObject()) << "a clip goes at once";
    EXPECT_TRUE ((bool) clip["input"]["clipped"]);

    // Levels that hold still send nothing, when their time comes too.
    in.clipped = false;
    out.peak = 0.0f;
    for (int i = 0; i < 2 * qvn::MeterFeed::kReadingsPerSend; ++i)
        feed.tick (in, out);
    for (int i = 0; i < 2 * qvn::MeterFeed::kReadingsPerSend; ++i)
        EXPECT_TRUE (feed.tick (in, out).isVoid()) << "reading " << i;
}

namespace
{
// Records what the editor sends towards the page instead of starting a helper process.
struct RecordingTransport : qvn::web::WebBrowserComponent::Transport
{
    explicit RecordingTransport (std::vector<qvn::web::protocol::Frame>& f) : frames (f) {}
    // Reports success without starting anything. It keeps the page-to-editor callback so the test
    // can play the page's side.
    bool start (std::function<void (const qvn::web::protocol::Frame&)> frameCallback, std::function<void()>) override
    {
        fromPage = std::move (frameCallback);
        return true;
    }
    // Only the frame is recorded; the second argument is not kept.
    void send (const qvn::web::protocol::Frame& f, std::string_view) override { frames.push_back (f); }
    // A reference to a vector owned by the test or fixture, so the frames outlive the transport
    // the editor owns.
    std::vector<qvn::web::protocol::Frame>& frames;
    std::function<void (const qvn::web::protocol::Frame&)> fromPage;
};

// An editor on a recording transport, with its page loaded and speaking.
struct RecordedEditor
{
    explicit RecordedEditor (QVNProcessor& p)
    {
        // The raw pointer is taken before ownership moves into the editor. It stays valid only as
        // long as the editor lives.
        auto t = std::make_unique<RecordingTransport> (frames);
        transport = t.get();
        editor = std::make_unique<WebViewEditor> (p, p.designs(), p.meters(), std::move (t));
        editor->setVisible (true);
        // Replays what a page does on opening: its load finishes, then it announces itself as
        // ready.
        helper (qvn::web::protocol::Type::loadState, "finished");
        helper (qvn::web::protocol::Type::message, R"({"eventId": "page/ready", "payload": null})");
    }

    void helper (qvn::web::protocol::Type type, const char* body) { transport->fromPage ({ type, 0, body }); }

    // The payloads of the events with this id sent to the page so far.
    std::vector<juce::var> eventsTo (const juce::String& id) const
    {
        // Only evaluate frames carry scripts. Each one is decoded into emitted events, and the
        // payloads with the matching id are gathered in send order.
        std::vector<juce::var> out;
        for (const auto& f : frames)
            if (f.type == qvn::web::protocol::Type::evaluate)
                for (const auto& e : qvn::web::test::decodeEmitScript (f.body))
                    if (e.id == id)
                        out.push_back (e.payload);
        return out;
    }

    // Declared before editor, so it is destroyed after it. The transport still refers to the
    // frames while the editor is torn down.
    std::vector<qvn::web::protocol::Frame> frames;
    RecordingTransport* transport = nullptr;
    std::unique_ptr<WebViewEditor> editor;
};
} // namespace

// Before any audio the designer, started by the editor, designs for the parameters as they stand,
// and the page gets that design at once, with the meters, in one script.
TEST (EditorConcurrency, ThePageGetsADesignBeforeAnyAudio)
{
    QVNProcessor p;
    setParameter (p, "phon", 12.0f);
    // Started by hand because no createEditor call is made here.
    QVNProcessorProbe (p).designer().start();   // as createEditor does
    RecordedEditor e (p);
    // The curves come with the page's initialisation data if the design is there when the editor
    // opens, else in the first script after it: the design (its achieved response) in one or the other.
    const auto init = std::find_if (e.frames.begin(), e.frames.end(), [] (auto& f) { return f.type == qvn::web::protocol::Type::init; });
    ASSERT_NE (init, e.frames.end());
    const std::string open = "initialisationData: ";
    // The initialisation data is the JSON between "initialisationData: " and ",\n  postMessage" in
    // the init script.
    const auto start = init->body.find (open) + open.size();
    const auto initial = juce::JSON::parse (juce::String (init->body.substr (start, init->body.find (",\n  postMessage") - start)))["qvnCurves"][0];
    // A design is recognised here by its 256 achieved values.
    const auto designed = [] (const juce::var& c) { return c["achievedDb"].size() == 256; };
    juce::var design = designed (initial) ? initial : juce::var();
    // Pumps messages until a designed curves event and some meters event have both reached the
    // page. The design may instead already have come with the init data.
    ASSERT_TRUE (pumpMessagesUntil ([&]
    {
        for (const auto& c : e.eventsTo ("qvn/curves"))
            if (design.isVoid() && designed (c))
                design = c;
        return ! design.isVoid() && ! e.eventsTo ("qvn/meters").empty();
    }));

    // A target above 5 dB at the first frequency and an effective 12 phon show the design was made
    // for the parameters as set.
    EXPECT_GT ((double) design["targetDb"][0], 5.0);
    EXPECT_EQ ((double) design["effectivePhon"], 12.0);
    // A tick sends what it has in one script: the first carries the meters' first reading.
    const auto first = std::find_if (e.frames.begin(), e.frames.end(), [] (auto& f) { return f.type == qvn::web::protocol::Type::evaluate; });
    const auto events = qvn::web::test::decodeEmitScript (first->body);
    EXPECT_TRUE (std::any_of (events.begin(), events.end(), [] (auto& ev) { return ev.id == "qvn/meters"; }));
}

// While the compensation follows the program, the page gets the program's level against the
// calibration signal, to show where the monitors play; otherwise nothing.
TEST (Editor, WhileFollowingThePageGetsTheProgramsLevel)
{
    QVNProcessor p;
    setParameter (p, "follow", 1.0f);
    prepare (p, 48000, 480);
    // Renders noise through the prepared processor so the following stage has a program level to
    // measure.
    render (p, noise (2, 96000, 3, 0.05f), 480);
    // The level must be well below 0 for the comparison to mean anything.
    const auto level = p.listening().programDb;
    ASSERT_LT (level, -3.0f);

    RecordedEditor e (p);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! e.eventsTo ("qvn/listening").empty(); }));
    // The 0.051 tolerance allows for the level being sent in tenths of a dB, plus float slack.
    EXPECT_NEAR ((double) e.eventsTo ("qvn/listening").back()["programDb"], level, 0.051);

    setParameter (p, "follow", 0.0f);
    // The absence check uses a fresh processor. Waiting for a meters event first proves the
    // editor's ticks are running, so no listening event means none was sent.
    QVNProcessor notFollowing;
    RecordedEditor quiet (notFollowing);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! quiet.eventsTo ("qvn/meters").empty(); }));
    EXPECT_TRUE (quiet.eventsTo ("qvn/listening").empty());
}

// The page takes its ranges, defaults, units, the split between the sides and its sizes from the
// plug-in, with its initialisation data.
TEST (Editor, ThePageLearnsItsConstantsFromThePlugIn)
{
    QVNProcessor p;
    RecordedEditor e (p);
    const auto init = std::find_if (e.frames.begin(), e.frames.end(), [] (auto& f) { return f.type == qvn::web::protocol::Type::init; });
    ASSERT_NE (init, e.frames.end());
    const std::string open = "initialisationData: ";
    const auto start = init->body.find (open) + open.size();
    const auto data = juce::JSON::parse (juce::String (init->body.substr (start, init->body.find (",\n  postMessage") - start)));
    // The constants arrive as a one-element array under "qvn".
    ASSERT_EQ (data["qvn"].size(), 1) << init->body;
    const auto constants = data["qvn"][0];

    for (const auto& row : expectedParameters)
    {
        const auto parameter = constants["parameters"][row.id];
        SCOPED_TRACE (row.id);
        // The kind follows each expected row: booleans are toggles, rows with choices are choices,
        // and anything else is a level.
        EXPECT_EQ (parameter["kind"].toString(), row.isBool ? "toggle" : row.choices != nullptr ? "choice" : "level");
        if (row.choices != nullptr)
        {
            juce::StringArray names;
            for (const auto& name : *parameter["choices"].getArray())
                names.add (name.toString());
            // Choice names must match in order, joined with "|".
            EXPECT_EQ (names.joinIntoString ("|"), row.choices);
        }
        EXPECT_EQ ((double) parameter["minimum"], row.minimum);
        EXPECT_EQ ((double) parameter["maximum"], row.maximum);
        EXPECT_EQ ((double) parameter["defaultValue"], row.defaultValue);
    }

    EXPECT_EQ (constants["parameters"]["phon"]["unit"].toString(), "phon");
    EXPECT_EQ (constants["parameters"]["output_gain"]["unit"].toString(), "dB");
    EXPECT_EQ ((double) constants["splitHz"], 1000.0);
    EXPECT_EQ (juce::JSON::toString (constants["sizes"], true), R"([{"width": 800, "height": 444}, {"width": 1000, "height": 555}])");
    EXPECT_EQ (e.editor->getWidth(), 800) << "the editor opens at the page's first size";
    EXPECT_EQ (e.editor->getHeight(), 444);
}

namespace
{
// The gestures and values a host sees of the processor's parameters, in order.
struct HostView : juce::AudioProcessorListener
{
    // The listener is added here and removed in the destructor, so the processor never calls it
    // after it is gone.
    explicit HostView (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostView() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor* p, int index, float) override
    {
        const auto* parameter = static_cast<juce::RangedAudioParameter*> (p->getParameters()[index]);
        // Records the parameter's current value in its own range, to two decimals (for example
        // comp_lo=12.00), rather than the callback's normalised argument.
        seen.add (parameter->paramID + "=" + juce::String (parameter->convertFrom0to1 (parameter->getValue()), 2));
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor* p, int index) override
    {
        seen.add ("begin " + static_cast<juce::RangedAudioParameter*> (p->getParameters()[index])->paramID);
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor* p, int index) override
    {
        seen.add ("end " + static_cast<juce::RangedAudioParameter*> (p->getParameters()[index])->paramID);
    }

    juce::AudioProcessor& processor;
    juce::StringArray seen;
};

void linkFromThePage (RecordedEditor& e, bool on)
{
    // Sends what the page's toggle relay sends when the link switch is flipped to the given state.
    e.helper (qvn::web::protocol::Type::message,
              on ? R"({"eventId": "__juce__togglecomp_link", "payload": {"eventType": "valueChanged", "value": true}})"
                 : R"({"eventId": "__juce__togglecomp_link", "payload": {"eventType": "valueChanged", "value": false}})");
}
} // namespace

// Linked at 8 phon with auto make-up and -4 dB out, the bands realise 12 phon: unlinked from the
// page, both sides start there, each as a gesture of its own, before the link itself goes off.
TEST (Editor, UnlinkingFromThePageStartsBothSidesFromTheLinkedLevel)
{
    QVNProcessor p;
    setParameter (p, "phon", 8.0f);
    setParameter (p, "output_gain", -4.0f);
    setParameter (p, "comp_lo", -10.0f);
    setParameter (p, "comp_hi", 20.0f);
    RecordedEditor e (p);
    // Attached after the editor opens, so only changes made by the unlinking are recorded.
    HostView host (p);

    linkFromThePage (e, false);
    // Each side is set within its own complete gesture, and the link goes off only after both
    // sides are set. The realised level therefore never jumps in between.
    EXPECT_EQ (host.seen.joinIntoString (", "), "begin comp_lo, comp_lo=12.00, end comp_lo, begin comp_hi, comp_hi=12.00, end comp_hi, "
                                                "begin comp_link, comp_link=0.00, end comp_link");
    EXPECT_EQ (p.effectiveCompensation().low, 12.0f) << "nothing jumps";
    EXPECT_EQ (p.effectiveCompensation().high, 12.0f);
}

TEST (Editor, TheHostUnlinkingOrThePageLinkingLeavesTheSidesAlone)
{
    QVNProcessor p;
    setParameter (p, "phon", 8.0f);
    setParameter (p, "comp_lo", -10.0f);
    setParameter (p, "comp_hi", 20.0f);
    RecordedEditor e (p);

    // The host unlinks. Pumping lets the editor see that change before the page links again.
    setParameter (p, "comp_link", 0.0f);
    pumpMessages();
    linkFromThePage (e, true);
    // Neither the host's unlinking nor the page's relinking rewrites the sides.
    EXPECT_EQ (parameterValue (p, "comp_lo"), -10.0f);
    EXPECT_EQ (parameterValue (p, "comp_hi"), 20.0f);
    EXPECT_EQ (parameterValue (p, "comp_link"), 1.0f);
}

// A desktop at twice the host's scale: the editor doubles, and the page's size requests (in CSS
// pixels) are doubled with it.
TEST (Editor, GrowsByThePagesScale)
{
    QVNProcessor p;
    RecordedEditor e (p);
    auto& editor = *e.editor;
    // The page reports a scale of 2. The editor resizes on a later tick, hence the pumping.
    e.helper (qvn::web::protocol::Type::scale, "2");
    EXPECT_TRUE (pumpMessagesUntil ([&] { return editor.getWidth() != 800; })) << "the next tick fits the editor";
    // 800 x 444 at scale 2 gives 1600 x 888.
    EXPECT_EQ (editor.getLocalBounds(), juce::Rectangle<int> (1600, 888));

    // A page size set while the scale is 2 is doubled at once, and the browser keeps filling the
    // editor.
    editor.setPageSize (1000, 555);
    EXPECT_EQ (editor.getLocalBounds(), juce::Rectangle<int> (2000, 1110));
    EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());

    e.helper (qvn::web::protocol::Type::scale, "1.5");
    EXPECT_TRUE (pumpMessagesUntil ([&] { return editor.getWidth() != 2000; }));
    EXPECT_EQ (editor.getWidth(), 1500);
    // 555 x 1.5 is 832.5, so either neighbouring integer passes.
    EXPECT_NEAR (editor.getHeight(), 832.5, 0.5);
}

TEST (Editor, OpensAtItsSizeOnTheProviderRootAndStaysInside)
{
    QVNProcessor p;
    std::vector<qvn::web::protocol::Frame> frames;
    {
        WebViewEditor editor (p, p.designs(), p.meters(), std::make_unique<RecordingTransport> (frames));
        editor.setVisible (true);
        EXPECT_EQ (editor.getWidth(), 800);
        EXPECT_EQ (editor.getHeight(), 444);
        EXPECT_FALSE (editor.isResizable());
        EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());

        const auto navigate = std::find_if (frames.begin(), frames.end(), [] (const auto& f)
                                            { return f.type == qvn::web::protocol::Type::navigate; });
        ASSERT_NE (navigate, frames.end());
        // The editor navigates to the resource provider's root.
        EXPECT_EQ (navigate->body, "juce://juce.backend/");

        auto& browser = editor.getBrowser();
        // Only addresses under the provider root may load.
        EXPECT_TRUE (browser.pageAboutToLoad ("juce://juce.backend/"));
        EXPECT_TRUE (browser.pageAboutToLoad ("juce://juce.backend/landscape.html"));
        EXPECT_FALSE (browser.pageAboutToLoad ("https://example.com/"));
        EXPECT_FALSE (browser.pageAboutToLoad ("about:blank"));
        // A string that is only a prefix of the root's host is refused, so a partial match of the
        // root does not pass.
        EXPECT_FALSE (browser.pageAboutToLoad ("juce://juce.backen"));
    }
    // Closing with the timer running must be clean (no tick after the view is gone).
}

TEST (Editor, APageCannotSizeTheEditorBeyondItsLimits)
{
    QVNProcessor p;
    std::vector<qvn::web::protocol::Frame> frames;
    auto transport = std::make_unique<RecordingTransport> (frames);
    auto& page = *transport;
    WebViewEditor editor (p, p.designs(), p.meters(), std::move (transport));

    const auto ask = [&] (const char* payload)
    {
        // Sends a qvn/setEditorSize message with the given payload, then reads back the editor's
        // size. The resize takes effect during the message itself, without any pumping.
        page.fromPage ({ qvn::web::protocol::Type::message, 0, std::string (R"({"eventId":"qvn/setEditorSize","payload":)") + payload + "}" });
        return std::make_pair (editor.getWidth(), editor.getHeight());
    };

    EXPECT_EQ (ask (R"({"width":23200,"height":23200})"), std::make_pair (4096, 4096));
    EXPECT_EQ (ask (R"({"width":1000,"height":600})"), std::make_pair (1000, 600));
    // Infinite width and height make an invalid request, so the size stays at 1000 x 600.
    EXPECT_EQ (ask (R"({"width":1e999,"height":-1e999})"), std::make_pair (1000, 600));
    EXPECT_EQ (ask (R"({"width":2,"height":2})"), std::make_pair (400, 222));
    // Numbers beyond what the reader holds are refused, not wrapped or clamped from garbage.
    EXPECT_EQ (ask (R"({"width":99999999999999999999,"height":600})"), std::make_pair (400, 222));
    EXPECT_EQ (ask (R"({"width":800,"height":1e4294967296})"), std::make_pair (400, 222));
    EXPECT_EQ (ask (R"({"width":800,"height":-1e4294967297})"), std::make_pair (400, 222));
    // After every request, the browser still fills the editor.
    EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());
}
