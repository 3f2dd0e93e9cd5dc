// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor_WebView.h"
#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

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

    EXPECT_TRUE (feed.tick (nullptr, r).isVoid()) << "nothing before a snapshot exists";
    EXPECT_FALSE (feed.tick (&first, r).isVoid()) << "the first tick with a snapshot sends";

    for (int tick = 1; tick < 30; ++tick)
        EXPECT_TRUE (feed.tick (&first, r).isVoid()) << tick;
    EXPECT_FALSE (feed.tick (&first, r).isVoid()) << "periodic send";

    const auto sendsAfter = [&] (std::function<void()> change)
    {
        change();
        return ! feed.tick (&first, r).isVoid();
    };

    EXPECT_TRUE (sendsAfter ([&] { r.bypass = true; }));
    EXPECT_TRUE (sendsAfter ([&] { r.autoMakeup = true; }));
    EXPECT_FALSE (sendsAfter ([&] { r.outputGainDb = 0.04f; })) << "same tenth";
    EXPECT_TRUE (sendsAfter ([&] { r.outputGainDb = 0.05f; })) << "next tenth";
    EXPECT_TRUE (sendsAfter ([&] { r.phon = -0.05f; }));
    EXPECT_FALSE (sendsAfter ([&] { r.effectiveLowPhon = 3.0f; })) << "waits for the new snapshot";
    EXPECT_FALSE (feed.tick (&second, r).isVoid()) << "a new snapshot sends";
}

TEST (CurveFeed, PayloadCarriesTheCurvesAndTheSettings)
{
    const FilterCoefficientSet set (15.0f, -15.0f, 48000.0);
    const MagnitudeSnapshot snapshot (set);
    qvn::CurveFeed feed;
    qvn::CurveFeed::Readings r;
    r.phon = 40.0f;
    r.outputGainDb = -4.0f;
    r.autoMakeup = true;
    r.effectiveLowPhon = 44.0f;
    r.linearPhaseLatency = 8192;

    const auto payload = feed.tick (&snapshot, r);
    ASSERT_TRUE (payload.isObject());

    const auto& props = payload.getDynamicObject()->getProperties();
    const char* keys[] { "freqs", "targetDb", "achievedDb", "bands", "phon", "effectivePhon", "outDb", "autoMakeup",
                         "bypass", "latencySamples" };
    ASSERT_EQ (props.size(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);

    EXPECT_EQ ((int) payload["latencySamples"], 8192);

    EXPECT_EQ (payload["freqs"].size(), 256);
    EXPECT_EQ (payload["achievedDb"].size(), 256);
    EXPECT_EQ ((double) payload["effectivePhon"], 40.0);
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
    EXPECT_FLOAT_EQ ((float) (double) band["gain"], ISO226::interpolatedBells (15.0f, ISO226::designFor (48000.0))[0].gainDb);

    qvn::CurveFeed flat;
    r.effectiveLowPhon = 0.0f;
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
} // namespace

TEST (Editor, OpensAtItsSizeOnTheProviderRootAndStaysInside)
{
    QVNProcessor p;
    std::vector<qvnweb::protocol::Frame> frames;
    {
        WebViewEditor editor (p, std::make_unique<RecordingTransport> (frames));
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
    EXPECT_EQ (editor.getBrowser().getBounds(), editor.getLocalBounds());
}
