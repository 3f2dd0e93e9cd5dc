// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor_WebView.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"
#include "weblayer/BrowserHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace qvntest;
namespace assets = qvn::assets;

namespace
{
struct WebFolder
{
    WebFolder()
    {
        root.createDirectory();
        write ("landscape.html", "<html>start</html>");
        write ("juce/index.js", "export {};");
        write ("juce/check_native_interop.js", "export {};");
        write ("img/Logo.PNG", "png");
        write ("fonts/ui.woff2", "font");
        write ("data.map", "{}");
        write ("LICENSE", "text");
        write ("empty.css", "");
        root.getChildFile ("folder").createDirectory();
        outside.replaceWithText ("secret");
        root.getChildFile ("link.txt").createSymbolicLink (outside, true);
    }

    ~WebFolder()
    {
        base.deleteRecursively();
    }

    void write (const char* path, const char* text) const
    {
        const auto f = root.getChildFile (path);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (text);
    }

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
    return std::string (reinterpret_cast<const char*> (resource->data.data()), resource->data.size());
}
} // namespace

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
        EXPECT_EQ (served (c.path, web.root, &mime), c.body) << c.path;
        EXPECT_EQ (mime, c.mime) << c.path;
    }
}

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
    const auto object = [] (std::initializer_list<std::pair<const char*, juce::var>> props)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [k, v] : props)
            o->setProperty (k, v);
        return juce::var (o);
    };
    using Size = std::optional<std::pair<int, int>>;

    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1000 }, { "height", 600 } })), Size ({ 1000, 600 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1000 } })), Size ({ 1000, 660 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({})), Size ({ 820, 660 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 900.99 }, { "height", 500.99 } })), Size ({ 900, 500 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1500 }, { "height", 3000 } })), Size ({ 1500, 3000 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 0.5 }, { "height", 600 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 0 }, { "height", 600 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 600 }, { "height", -1 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var (3)), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var ("800x600")), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var (true)), Size());
    EXPECT_EQ (qvn::requestedEditorSize (juce::var (juce::Array<juce::var> { 1, 2 })), Size ({ 820, 660 }));

    // Sizes the host cannot hold (23200 squared overflowed its image size; 16000 squared froze it for
    // seconds) or that are not numbers at all are brought into 400 x 222 ... 4096 x 4096 or ignored.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 23200 }, { "height", 23200 } })), Size ({ 4096, 4096 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 5000 }, { "height", 3000 } })), Size ({ 4096, 3000 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1.0e300 }, { "height", inf } })), Size ({ 4096, 4096 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 1 }, { "height", 1 } })), Size ({ 400, 222 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", (juce::int64) 1 << 40 }, { "height", 500 } })), Size ({ 4096, 500 }));
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", nan }, { "height", 500 } })), Size());
    EXPECT_EQ (qvn::requestedEditorSize (object ({ { "width", 800 }, { "height", -inf } })), Size());
}

TEST (CurveFeed, SendsOnChangeAndEveryThirtiethQuietTick)
{
    const FilterCoefficientSet set (10.0f, 10.0f, 48000.0);
    const MagnitudeSnapshot first (set), second (set);
    qvn::CurveFeed feed;
    qvn::CurveFeed::Readings r;

    EXPECT_FALSE (feed.tick (&first, r).isVoid()) << "the first tick sends";
    EXPECT_TRUE (feed.foundChange());

    for (int tick = 1; tick < 30; ++tick)
        EXPECT_TRUE (feed.tick (&first, r).isVoid()) << tick;
    EXPECT_FALSE (feed.tick (&first, r).isVoid()) << "periodic send";
    EXPECT_FALSE (feed.foundChange()) << "sent by the clock, not for a change";

    const auto sendsAfter = [&] (std::function<void()> change)
    {
        change();
        return ! feed.tick (&first, r).isVoid() && feed.foundChange();
    };

    EXPECT_TRUE (sendsAfter ([&] { r.bypass = true; }));
    EXPECT_TRUE (sendsAfter ([&] { r.autoMakeup = true; }));
    EXPECT_FALSE (sendsAfter ([&] { r.outputGainDb = 0.04f; })) << "same tenth";
    EXPECT_TRUE (sendsAfter ([&] { r.outputGainDb = 0.05f; })) << "next tenth";
    EXPECT_TRUE (sendsAfter ([&] { r.phon = -0.05f; }));
    EXPECT_TRUE (sendsAfter ([&] { r.effectiveLowPhon = 3.0f; })) << "the target moves before the design does";
    EXPECT_TRUE (sendsAfter ([&] { r.effectiveHighPhon = -3.0f; }));
    EXPECT_FALSE (sendsAfter ([&] { r.effectiveHighPhon = -3.04f; }));
    EXPECT_FALSE (feed.tick (&second, r).isVoid()) << "a new snapshot sends";
}

TEST (CurveFeed, PayloadCarriesTheCurvesAndTheSettings)
{
    const FilterCoefficientSet set (40.0f, 40.0f, 48000.0);
    const MagnitudeSnapshot snapshot (set);
    qvn::CurveFeed feed;
    qvn::CurveFeed::Readings r;
    r.phon = 40.0f;
    r.outputGainDb = -4.0f;
    r.autoMakeup = true;
    r.effectiveLowPhon = 44.0f;
    r.effectiveHighPhon = 44.0f;
    r.linearPhaseLatency = 8192;

    const auto payload = feed.tick (&snapshot, r);
    ASSERT_TRUE (payload.isObject());

    const auto& props = payload.getDynamicObject()->getProperties();
    const char* keys[] { "freqs", "targetDb", "achievedDb", "bands", "phon", "effectivePhon", "effectiveHighPhon",
                         "outDb", "autoMakeup", "bypass", "latencySamples" };
    ASSERT_EQ (props.size(), (int) std::size (keys));
    for (int i = 0; i < props.size(); ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);

    EXPECT_EQ ((int) payload["latencySamples"], 8192);

    EXPECT_EQ (payload["freqs"].size(), 256);
    EXPECT_EQ (payload["achievedDb"].size(), 256);
    EXPECT_EQ ((double) payload["effectivePhon"], 40.0) << "clamped from 44";
    EXPECT_EQ ((double) payload["effectiveHighPhon"], 40.0);
    EXPECT_EQ ((double) payload["phon"], 40.0);
    EXPECT_EQ ((double) payload["outDb"], -4.0);
    EXPECT_TRUE ((bool) payload["autoMakeup"]);
    EXPECT_FALSE ((bool) payload["bypass"]);
    EXPECT_EQ ((double) payload["targetDb"][255], 0.0);
    EXPECT_NEAR ((double) payload["targetDb"][0], ISO226::targetGainDb (snapshot.frequencies[0], 40.0f), 1e-3);
    EXPECT_EQ ((double) payload["achievedDb"][10], (double) snapshot.magnitudesDb[10]);

    ASSERT_EQ (payload["bands"].size(), 14);
    const auto& band = payload["bands"][0];
    EXPECT_EQ (band.getDynamicObject()->getProperties().getName (0).toString(), "fc");
    EXPECT_EQ (band.getDynamicObject()->getProperties().getName (2).toString(), "Q");
    EXPECT_FLOAT_EQ ((float) (double) band["gain"], ISO226::interpolatedBells (40.0f, ISO226::designFor (48000.0))[0].gainDb);

    qvn::CurveFeed flat;
    r.effectiveLowPhon = r.effectiveHighPhon = 0.0f;
    const auto zero = flat.tick (&snapshot, r);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ ((double) zero["targetDb"][i], 0.0);

    // At 22.05 kHz the points at and above 11.025 kHz are left out of all three curves.
    const FilterCoefficientSet lowRate (15.0f, 15.0f, 22050.0);
    const MagnitudeSnapshot lowRateSnapshot (lowRate);
    qvn::CurveFeed lowRateFeed;
    const auto cut = lowRateFeed.tick (&lowRateSnapshot, r);
    ASSERT_GT (lowRateSnapshot.numBelowNyquist, 200);
    ASSERT_LT (lowRateSnapshot.numBelowNyquist, 256);
    for (const auto* key : { "freqs", "targetDb", "achievedDb" })
        EXPECT_EQ (cut[key].size(), lowRateSnapshot.numBelowNyquist) << key;
    EXPECT_LT ((double) cut["freqs"][lowRateSnapshot.numBelowNyquist - 1], 11025.0);
}

// Unlinked, each side's bands follow their own level: the target and the band gains must show the
// level each band realises, the low one below 1 kHz and the high one from 1 kHz on.
TEST (CurveFeed, UnlinkedTargetAndBandsFollowEachSide)
{
    const FilterCoefficientSet set (30.0f, -20.0f, 48000.0);
    const MagnitudeSnapshot snapshot (set);
    qvn::CurveFeed::Readings r;
    r.effectiveLowPhon = 30.0f;
    r.effectiveHighPhon = -20.0f;
    const auto payload = qvn::CurveFeed().tick (&snapshot, r);

    int below = 0, above = 0;
    for (int i = 0; i < 256; ++i)
    {
        const auto f = (float) (double) payload["freqs"][i];
        const auto want = ISO226::targetGainDb (f, f < 1000.0f ? 30.0f : -20.0f);
        ASSERT_NEAR ((double) payload["targetDb"][i], want, 1e-3) << f << " Hz";
        (f < 1000.0f ? below : above) += std::abs (want) > 0.5f ? 1 : 0;
    }
    EXPECT_GT (below, 50);
    EXPECT_GT (above, 30);

    // Where the achieved response is clearly cut (10 kHz), the target is a cut too.
    for (int i = 0; i < 256; ++i)
        if (std::abs ((double) payload["freqs"][i] - 10000.0) < 300.0)
        {
            EXPECT_LT ((double) payload["targetDb"][i], -2.0);
        }

    const auto& design = ISO226::designFor (48000.0);
    const auto low = ISO226::interpolatedBells (30.0f, design), high = ISO226::interpolatedBells (-20.0f, design);
    for (int k = 0; k < 14; ++k)
    {
        const auto& band = payload["bands"][k];
        const auto& want = (double) band["fc"] < 1000.0 ? low[(size_t) k] : high[(size_t) k];
        EXPECT_FLOAT_EQ ((float) (double) band["gain"], want.gainDb) << "band " << k;
    }
}

// Before anything is designed (no audio yet) the page still gets the target on the same grid.
TEST (CurveFeed, WithoutADesignTheTargetAlone)
{
    qvn::CurveFeed feed;
    qvn::CurveFeed::Readings r;
    r.effectiveLowPhon = r.effectiveHighPhon = 12.0f;

    const auto payload = feed.tick (nullptr, r);
    ASSERT_TRUE (payload.isObject());
    EXPECT_EQ (payload["targetDb"].size(), 256);
    EXPECT_EQ (payload["achievedDb"].size(), 0);
    EXPECT_EQ (payload["bands"].size(), 0);

    const FilterCoefficientSet set (12.0f, 12.0f, 48000.0);
    const MagnitudeSnapshot snapshot (set);
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ ((float) (double) payload["freqs"][i], snapshot.frequencies[(size_t) i]);
        ASSERT_NEAR ((double) payload["targetDb"][i], ISO226::targetGainDb (snapshot.frequencies[(size_t) i], 12.0f), 1e-3);
    }

    EXPECT_TRUE (feed.tick (nullptr, r).isVoid()) << "nothing new";
    EXPECT_FALSE (feed.tick (&snapshot, r).isVoid()) << "the design, once there";
}

TEST (MeterFeed, SendsWhatChangedAtTheDisplaysResolution)
{
    qvn::MeterFeed feed;
    qvn::LevelMeter::Reading in, out;

    const auto first = feed.tick (in, out);
    ASSERT_TRUE (first.isObject()) << "the first reading is news";
    EXPECT_EQ ((double) first["input"]["peakDb"], qvn::MeterFeed::kFloorDb) << "silence sits on the floor";
    EXPECT_EQ ((double) first["output"]["shortTermLufs"], qvn::MeterFeed::kFloorDb);
    EXPECT_TRUE (feed.tick (in, out).isVoid()) << "silence stays silent: nothing to send";

    in.peak = 0.5f;
    out.shortTermLufs = -18.04f;
    const auto loud = feed.tick (in, out);
    ASSERT_TRUE (loud.isObject());
    EXPECT_NEAR ((double) loud["input"]["peakDb"], -6.0, 1e-9) << "in tenths of a dB";
    EXPECT_NEAR ((double) loud["output"]["shortTermLufs"], -18.0, 1e-9);
    EXPECT_FALSE ((bool) loud["output"]["clipped"]);

    out.shortTermLufs = -18.01f;
    EXPECT_TRUE (feed.tick (in, out).isVoid()) << "the same tenth";

    out.clipped = true;
    const auto clipped = feed.tick (in, out);
    ASSERT_TRUE (clipped.isObject()) << "a clip is always news";
    EXPECT_TRUE ((bool) clipped["output"]["clipped"]);
    EXPECT_FALSE ((bool) clipped["input"]["clipped"]);
}

TEST (MeterFeed, WanderingLevelsWaitWithTheirPeaksRisesAndClipsGoAtOnce)
{
    qvn::MeterFeed feed;
    qvn::LevelMeter::Reading in, out;
    const auto amplitude = [] (float db) { return std::pow (10.0f, db / 20.0f); };

    in.peak = amplitude (-20.0f);
    ASSERT_TRUE (feed.tick (in, out).isObject());

    // Peaks a little above and below: held until the third reading, which sends the highest.
    juce::var sent;
    for (const auto db : { -18.0f, -21.0f, -22.0f })
    {
        EXPECT_TRUE (sent.isVoid()) << "sent before its time";
        in.peak = amplitude (db);
        sent = feed.tick (in, out);
    }
    ASSERT_TRUE (sent.isObject()) << "the third reading sends";
    EXPECT_NEAR ((double) sent["input"]["peakDb"], -18.0, 1e-9) << "the highest peak since the last send";

    in.peak = amplitude (-25.0f);
    EXPECT_TRUE (feed.tick (in, out).isVoid());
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
struct RecordingTransport : qvnweb::WebBrowserComponent::Transport
{
    explicit RecordingTransport (std::vector<qvnweb::protocol::Frame>& f) : frames (f) {}
    bool start (std::function<void (const qvnweb::protocol::Frame&)> frameCallback, std::function<void()>) override
    {
        fromPage = std::move (frameCallback);
        return true;
    }
    void send (const qvnweb::protocol::Frame& f, std::string_view) override { frames.push_back (f); }
    std::vector<qvnweb::protocol::Frame>& frames;
    std::function<void (const qvnweb::protocol::Frame&)> fromPage;
};

// An editor on a recording transport, with its page loaded and speaking.
struct RecordedEditor
{
    explicit RecordedEditor (QVNProcessor& p)
    {
        auto t = std::make_unique<RecordingTransport> (frames);
        transport = t.get();
        editor = std::make_unique<WebViewEditor> (p, std::move (t));
        editor->setVisible (true);
        helper (qvnweb::protocol::Type::loadState, "finished");
        helper (qvnweb::protocol::Type::message, R"({"eventId": "page/ready", "payload": null})");
    }

    void helper (qvnweb::protocol::Type type, const char* body) { transport->fromPage ({ type, 0, body }); }

    // The payloads of the events with this id sent to the page so far.
    std::vector<juce::var> eventsTo (const juce::String& id) const
    {
        std::vector<juce::var> out;
        for (const auto& f : frames)
            if (f.type == qvnweb::protocol::Type::evaluate)
                for (const auto& e : qvnweb::test::decodeEmitScript (f.body))
                    if (e.id == id)
                        out.push_back (e.payload);
        return out;
    }

    std::vector<qvnweb::protocol::Frame> frames;
    RecordingTransport* transport = nullptr;
    std::unique_ptr<WebViewEditor> editor;
};
} // namespace

// Before any audio nothing is designed; the page still gets the target at once, and the meters.
TEST (Editor, ShowsTheTargetBeforeAnyAudio)
{
    QVNProcessor p;
    QVNProcessorProbe (p).stopDesigner();
    setParameter (p, "phon", 12.0f);
    ASSERT_EQ (QVNProcessorProbe (p).latestSnapshot(), nullptr);
    RecordedEditor e (p);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! e.eventsTo ("qvn/curves").empty() && ! e.eventsTo ("qvn/meters").empty(); }));

    const auto curves = e.eventsTo ("qvn/curves");
    EXPECT_EQ (curves[0]["targetDb"].size(), 256);
    // A tick sends what it has in one script.
    const auto first = std::find_if (e.frames.begin(), e.frames.end(), [] (auto& f) { return f.type == qvnweb::protocol::Type::evaluate; });
    EXPECT_EQ (qvnweb::test::decodeEmitScript (first->body).size(), 2u);
    EXPECT_GT ((double) curves[0]["targetDb"][0], 5.0);
    EXPECT_EQ (curves[0]["achievedDb"].size(), 0);
}

// A desktop at twice the host's scale: the editor doubles, and the page's size requests (in CSS
// pixels) are doubled with it.
TEST (Editor, GrowsByThePagesScale)
{
    QVNProcessor p;
    RecordedEditor e (p);
    auto& editor = *e.editor;
    e.helper (qvnweb::protocol::Type::scale, "2");
    EXPECT_TRUE (pumpMessagesUntil ([&] { return editor.getWidth() != 800; })) << "the next tick fits the editor";
    EXPECT_EQ (editor.getLocalBounds(), juce::Rectangle<int> (1600, 888));

    editor.setPageSize (1000, 555);
    EXPECT_EQ (editor.getLocalBounds(), juce::Rectangle<int> (2000, 1110));
    EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());

    e.helper (qvnweb::protocol::Type::scale, "1.5");
    EXPECT_TRUE (pumpMessagesUntil ([&] { return editor.getWidth() != 2000; }));
    EXPECT_EQ (editor.getWidth(), 1500);
    EXPECT_NEAR (editor.getHeight(), 832.5, 0.5);
}

TEST (Editor, OpensAtItsSizeOnTheProviderRootAndStaysInside)
{
    QVNProcessor p;
    std::vector<qvnweb::protocol::Frame> frames;
    {
        WebViewEditor editor (p, std::make_unique<RecordingTransport> (frames));
        editor.setVisible (true);
        EXPECT_EQ (editor.getWidth(), 800);
        EXPECT_EQ (editor.getHeight(), 444);
        EXPECT_FALSE (editor.isResizable());
        EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());

        const auto navigate = std::find_if (frames.begin(), frames.end(), [] (const auto& f)
                                            { return f.type == qvnweb::protocol::Type::navigate; });
        ASSERT_NE (navigate, frames.end());
        EXPECT_EQ (navigate->body, "juce://juce.backend/");

        auto& browser = editor.getBrowser();
        EXPECT_TRUE (browser.pageAboutToLoad ("juce://juce.backend/"));
        EXPECT_TRUE (browser.pageAboutToLoad ("juce://juce.backend/landscape.html"));
        EXPECT_FALSE (browser.pageAboutToLoad ("https://example.com/"));
        EXPECT_FALSE (browser.pageAboutToLoad ("about:blank"));
        EXPECT_FALSE (browser.pageAboutToLoad ("juce://juce.backen"));
    }
    // Closing with the timer running must be clean (no tick after the view is gone).
}

TEST (Editor, APageCannotSizeTheEditorBeyondItsLimits)
{
    QVNProcessor p;
    std::vector<qvnweb::protocol::Frame> frames;
    auto transport = std::make_unique<RecordingTransport> (frames);
    auto& page = *transport;
    WebViewEditor editor (p, std::move (transport));

    const auto ask = [&] (const char* payload)
    {
        page.fromPage ({ qvnweb::protocol::Type::message, 0, std::string (R"({"eventId":"qvn/setEditorSize","payload":)") + payload + "}" });
        return std::make_pair (editor.getWidth(), editor.getHeight());
    };

    EXPECT_EQ (ask (R"({"width":23200,"height":23200})"), std::make_pair (4096, 4096));
    EXPECT_EQ (ask (R"({"width":1000,"height":600})"), std::make_pair (1000, 600));
    EXPECT_EQ (ask (R"({"width":1e999,"height":-1e999})"), std::make_pair (1000, 600));
    EXPECT_EQ (ask (R"({"width":2,"height":2})"), std::make_pair (400, 222));
    // Numbers beyond what the reader holds are refused, not wrapped or clamped from garbage.
    EXPECT_EQ (ask (R"({"width":99999999999999999999,"height":600})"), std::make_pair (400, 222));
    EXPECT_EQ (ask (R"({"width":800,"height":1e4294967296})"), std::make_pair (400, 222));
    EXPECT_EQ (ask (R"({"width":800,"height":-1e4294967297})"), std::make_pair (400, 222));
    EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());
}
