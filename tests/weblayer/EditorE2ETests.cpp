// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The product's editor end to end, opened the way a host opens it: createEditor() on a prepared
// processor, in a top-level window on a private Xvfb display. The page comes from the bundle beside
// this binary (Contents/Resources/web) and runs in the real helper and WebKitGTK. The test sees the
// page only as a user and a host do: through the screen, the mouse and the parameters.

#include "BrowserHarness.h"
#include "E2EDisplay.h"
#include "E2EScreen.h"
#include "HostWindow.h"
#include "PageProbe.h"
#include "PluginEditor_WebView.h"
#include "PluginProcessor.h"
#include "TestProcessor.h"
#include "support/TonePlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

// Last: Xlib's macros would clash with the framework's headers.
#include "support/HostNativeWindow.h"

namespace
{
using namespace qvn;
using namespace qvn::web::test;

// Bounds every wait; a healthy run needs a few seconds.
constexpr int kEditorWaitMs = 60000;

const juce::File artefactDir { QVN_TEST_ARTIFACTS_DIR };

// The page's colours (Resources/web/style.css).
const juce::Colour kAchieved (0xff5cc8b4); // achieved response; also the knobs' value arc
const juce::Colour kTarget (0xffe8a54b);   // target curve
const juce::Colour kPlotBackground (0xff1e1e1e); // 3 steps from the view's own background: compare closely
const juce::Colour kKnobTrack (0xff343434);

// Areas of the 800 x 444 editor, in editor coordinates: inside the plot's drawing area (below the
// legend, clear of the axis labels), and the compensation knob below its group's heading (clear of
// the "Link" switch, whose lit LED has the accent colour too).
const juce::Rectangle<int> kPlotArea { 60, 95, 470, 270 };
const juce::Rectangle<int> kPhonKnobArea { 575, 90, 210, 150 };
// Where, within that area, the knob's centre is, and how many pixels its track has at 1x.
const juce::Point<double> kPhonKnobCentreOffset { -5.3, -28.5 };
constexpr double kPhonKnobTrackPixels = 1050.0;
// The value under the knob, the heading row, and the bars of the meters under the plot.
const juce::Rectangle<int> kPhonValueArea { 615, 204, 130, 28 };
const juce::Rectangle<int> kHeading { 0, 0, 800, 40 };
const juce::Rectangle<int> kInputMeterBar { 80, 401, 220, 6 };
const juce::Rectangle<int> kOutputMeterBar { 80, 416, 220, 6 };
const juce::Colour kText (0xffd6d6d6);
const juce::Colour kMeterFill (0xff5f86b8);

int countNear (const Screenshot& s, juce::Rectangle<int> area, juce::Colour c, int tolerance)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (s.at (x, y), c, tolerance) ? 1 : 0;
    return n;
}

// The centre of the pixels of a colour in an area; nullopt if there are none.
std::optional<juce::Point<double>> centroid (const Screenshot& s, juce::Rectangle<int> area, juce::Colour c, int tolerance)
{
    juce::Point<double> sum;
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (near (s.at (x, y), c, tolerance))
            {
                sum += juce::Point<double> (x, y);
                ++n;
            }
    return n > 0 ? std::optional<juce::Point<double>> (sum / static_cast<double> (n)) : std::nullopt;
}

double differingFraction (const Screenshot& a, const Screenshot& b, juce::Rectangle<int> area)
{
    int differing = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            differing += near (a.at (x, y), b.at (x, y), 2) ? 0 : 1;
    return differing / static_cast<double> (area.getWidth() * area.getHeight());
}

bool saveAsPng (const Screenshot& s, juce::Rectangle<int> area, const juce::File& file)
{
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            image.setPixelAt (x, y, s.at (area.getX() + x, area.getY() + y));
    file.deleteFile();
    juce::FileOutputStream out (file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
}

// xdotool on the private display: synthesised pointer input, as a user's.
bool xdotool (const juce::StringArray& args)
{
    juce::StringArray command { "xdotool" };
    command.addArray (args);
    juce::ChildProcess p;
    if (! p.start (command))
        return false;
    return p.waitForProcessToFinish (30000) && p.getExitCode() == 0;
}

using HostWindow = qvn::web::test::HostWindow<>;

class EditorEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (xDisplay.state == XDisplay::State::absent)
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the editor's end-to-end test needs it";
        ASSERT_EQ (xDisplay.state, XDisplay::State::running) << "Xvfb is installed but did not start";
        ASSERT_TRUE (qvn::web::WebBrowserComponent::getHelperExecutable().existsAsFile())
            << qvn::web::WebBrowserComponent::getHelperExecutable().getFullPathName();
        const auto web = qvn::assets::webAssetRoot();
        ASSERT_TRUE (web.getChildFile (qvn::assets::kStartPage).existsAsFile()) << "no page in the bundle: " << web.getFullPathName();
        ASSERT_TRUE (web.getChildFile ("juce/index.js").existsAsFile()) << web.getFullPathName();
        ASSERT_TRUE (artefactDir.createDirectory());

        temp = std::make_unique<juce::TemporaryFile>();
        ASSERT_TRUE (temp->getFile().createDirectory());

        // As a host does before showing the editor: a stereo layout, then prepare.
        juce::AudioProcessor::BusesLayout stereo;
        stereo.inputBuses.add (juce::AudioChannelSet::stereo());
        stereo.outputBuses.add (juce::AudioChannelSet::stereo());
        ASSERT_TRUE (processor.setBusesLayout (stereo));
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        ASSERT_TRUE (pumpUntil ([&] { return processor.designs().lease().get() != nullptr; }, kEditorWaitMs))
            << "the designer published no magnitude snapshot";
    }

    void TearDown() override
    {
        window.reset();
        processor.releaseResources();
        if (temp != nullptr)
            temp->getFile().deleteRecursively();
    }

    void setFromHost (const char* id, float value)
    {
        auto& p = *processor.parameters.getParameter (id);
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    float valueOf (const char* id)
    {
        auto& p = *processor.parameters.getParameter (id);
        return p.convertFrom0to1 (p.getValue());
    }

    // Captures on another thread while the message loop runs: the editor's timer, which sends the
    // curves, must keep its pace while the screen is read.
    std::optional<Screenshot> capture()
    {
        auto shot = std::async (std::launch::async, [dir = temp->getFile()] { return captureScreen (dir); });
        while (shot.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready)
            runMessageLoopFor (5);
        return shot.get();
    }

    juce::Rectangle<int> onScreen (juce::Rectangle<int> editorArea) const
    {
        return editorArea + window->editor->getScreenPosition();
    }

    // Polls the screen until `done` holds for a capture; returns that capture.
    std::optional<Screenshot> captureUntil (const std::function<bool (const Screenshot&)>& done)
    {
        const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (kEditorWaitMs);
        std::optional<Screenshot> shot;
        while (juce::Time::getMillisecondCounter() < end)
        {
            runMessageLoopFor (20);
            shot = capture();
            if (shot && done (*shot))
                return shot;
        }
        lastFailedShot = shot;
        return std::nullopt;
    }

    // The next capture whose knob area equals the previous one's: the page has settled.
    std::optional<Screenshot> settledKnob()
    {
        std::optional<Screenshot> previous;
        return captureUntil ([&] (const Screenshot& s)
        {
            const bool same = previous && differingFraction (*previous, s, onScreen (kPhonKnobArea)) == 0.0;
            previous = s;
            return same;
        });
    }

    QVNProcessor processor;
    HostRecorder host { processor };
    std::unique_ptr<HostWindow> window;
    std::unique_ptr<juce::TemporaryFile> temp;
    std::optional<Screenshot> lastFailedShot;
};

TEST_F (EditorEndToEnd, ThePageShowsAndDrivesTheParametersAndDrawsTheCurves)
{
    setFromHost ("phon", 12.5f);

    // Opened as a host opens it.
    const auto opening = juce::Time::getMillisecondCounterHiRes();
    auto* editor = processor.createEditor();
    ASSERT_NE (editor, nullptr);
    ASSERT_NE (dynamic_cast<WebViewEditor*> (editor), nullptr);
    window = std::make_unique<HostWindow> (editor);
    EXPECT_EQ (window->editor->getBounds().getWidth(), 800);
    EXPECT_EQ (window->editor->getBounds().getHeight(), 444);

    // The curves arrive and are drawn: both colours inside the plot. On the way, note when the page
    // itself first painted (its plot background), to tell the page's start from the curves' arrival.
    const auto plot = onScreen (kPlotArea);
    double firstPaintMs = -1.0;
    const auto curvesDrawn = [&] (const Screenshot& s)
    {
        if (firstPaintMs < 0.0 && countNear (s, plot, kPlotBackground, 1) > plot.getWidth() * plot.getHeight() / 2)
            firstPaintMs = juce::Time::getMillisecondCounterHiRes() - opening;
        return countNear (s, plot, kAchieved, 24) >= 40 && countNear (s, plot, kTarget, 24) >= 40;
    };
    const auto first = captureUntil (curvesDrawn);
    const auto firstCurvesMs = juce::Time::getMillisecondCounterHiRes() - opening;
    ASSERT_TRUE (first.has_value()) << "no curves on the page; teal " << (lastFailedShot ? countNear (*lastFailedShot, plot, kAchieved, 24) : -1)
                                    << ", amber " << (lastFailedShot ? countNear (*lastFailedShot, plot, kTarget, 24) : -1);
    std::cout << "[ measure  ] createEditor() to the page on screen: " << juce::roundToInt (firstPaintMs)
              << " ms, to the first curves on screen: " << juce::roundToInt (firstCurvesMs) << " ms (screen polled with xwd)\n";
    RecordProperty ("firstCurvesMs", juce::roundToInt (firstCurvesMs));

    // It is the page, inside the editor: the plot's own background fills most of the plot area,
    // and no curve colour leaks outside the editor.
    EXPECT_GT (countNear (*first, plot, kPlotBackground, 1), plot.getWidth() * plot.getHeight() / 2);
    const auto editorOnScreen = window->editor->getScreenBounds();
    int outside = 0;
    for (int y = 0; y < first->height; y += 2)
        for (int x = 0; x < first->width; x += 2)
            if (! editorOnScreen.contains (x, y) && (near (first->at (x, y), kAchieved, 24) || near (first->at (x, y), kTarget, 24)))
                ++outside;
    EXPECT_EQ (outside, 0);

    // Keep the pointer off the page so no hover state changes what is compared below.
    ASSERT_TRUE (xdotool ({ "mousemove", "5", "5" }));

    // The value set before opening: the knob's arc runs clockwise from the top (right of centre).
    const auto knob = onScreen (kPhonKnobArea);
    const auto atOpen = settledKnob();
    ASSERT_TRUE (atOpen.has_value()) << "the knob never settled";
    const auto png = artefactDir.getChildFile ("editor.png");
    ASSERT_TRUE (saveAsPng (*atOpen, editorOnScreen, png));
    std::cout << "[ artefact ] " << png.getFullPathName() << "\n";

    // The track's 270-degree ring is symmetric about the knob's vertical axis.
    const auto centre = centroid (*atOpen, knob, kKnobTrack, 3);
    ASSERT_TRUE (centre.has_value()) << "no knob track in the compensation area";
    const auto arcAtOpen = centroid (*atOpen, knob, kAchieved, 24);
    ASSERT_TRUE (arcAtOpen.has_value()) << "no value arc: the knob shows 0 phon";
    EXPECT_GT (arcAtOpen->x, centre->x + 5.0) << "the arc is not on the positive side";

    // A host-side change reaches the page: the arc swings to the negative side.
    setFromHost ("phon", -20.0f);
    const auto negative = captureUntil ([&] (const Screenshot& s)
    {
        const auto arc = centroid (s, knob, kAchieved, 24);
        return arc && arc->x < centre->x - 5.0;
    });
    ASSERT_TRUE (negative.has_value()) << "the page did not follow the host to -20 phon";

    // And back: the knob looks exactly as it did at 12.5 phon when the editor opened.
    setFromHost ("phon", 12.5f);
    const auto back = captureUntil ([&] (const Screenshot& s) { return differingFraction (*atOpen, s, knob) < 0.002; });
    ASSERT_TRUE (back.has_value()) << "the knob at 12.5 phon differs from the knob at opening by "
                                   << (lastFailedShot ? differingFraction (*atOpen, *lastFailedShot, knob) : 1.0);

    // A change made in the page reaches the parameter: drag the knob up, as one gesture.
    host.begins.clear();
    host.ends.clear();
    host.log.clear();
    const auto x = juce::String (juce::roundToInt (centre->x));
    const auto y = juce::roundToInt (centre->y);
    ASSERT_TRUE (xdotool ({ "mousemove", x, juce::String (y), "mousedown", "1" }));
    for (int dy = 10; dy <= 40; dy += 10)
    {
        runMessageLoopFor (50);
        ASSERT_TRUE (xdotool ({ "mousemove", x, juce::String (y - dy) }));
    }
    runMessageLoopFor (50);
    ASSERT_TRUE (xdotool ({ "mouseup", "1" }));
    ASSERT_TRUE (pumpUntil ([&] { return host.ends[0] >= 1; }, kEditorWaitMs)) << "no drag gesture reached the host; log: " << host.log;
    // 40 px of the 250 px that span 80 phon: about +12.8, snapped to the parameter's interval.
    EXPECT_GT (valueOf ("phon"), 20.0f);
    EXPECT_LT (valueOf ("phon"), 30.0f);
    EXPECT_EQ (host.log, "begin0 set0 end0 ");

    // The keyboard: the drag focused the knob; the Up arrow adds one step (half a phon).
    const auto afterDrag = valueOf ("phon");
    ASSERT_TRUE (xdotool ({ "key", "Up" }));
    EXPECT_TRUE (pumpUntil ([&] { return valueOf ("phon") > afterDrag + 0.25f; }, kEditorWaitMs)) << "Up arrow did not reach the parameter";
    EXPECT_FLOAT_EQ (valueOf ("phon"), afterDrag + 0.5f);

    // The mouse wheel, as WebKitGTK delivers it: each notch is one step, down and up.
    for (const auto& [button, step] : { std::pair { "5", -0.5f }, std::pair { "4", 0.5f }, std::pair { "4", 0.5f } })
    {
        const auto before = valueOf ("phon");
        ASSERT_TRUE (xdotool ({ "mousemove", x, juce::String (y), "click", button }));
        EXPECT_TRUE (pumpUntil ([&] { return std::abs (valueOf ("phon") - before) > 0.01f; }, kEditorWaitMs)) << "notch " << button;
        EXPECT_NEAR (valueOf ("phon"), before + step, 1e-4f) << "notch " << button;
    }
}

// Reads the editor's area of the screen as fast as X answers, on a thread and a connection of its
// own, from before the editor opens: keeps the picture with the largest share of bright pixels (each
// channel 170 or more: white, GTK's window grey, the framework's light grey; the page's own text is
// bright too, but a few per cent), and the first picture of the page (its plot background filling
// the plot).
class OpeningPictures
{
public:
    explicit OpeningPictures (juce::Rectangle<int> a) : area (a), reader ([this] { run(); }) {}
    ~OpeningPictures() { finish(); }

    void finish()
    {
        stop = true;
        if (reader.joinable())
            reader.join();
    }

    int pictures = 0;
    double brightestShare = 0.0;
    juce::Image brightest, firstPage;

private:
    void run()
    {
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return;
        while (! stop)
        {
            auto* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), static_cast<unsigned> (area.getWidth()),
                                     static_cast<unsigned> (area.getHeight()), AllPlanes, ZPixmap);
            if (image == nullptr)
                continue;
            juce::Image picture (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
            int bright = 0, plotBackground = 0;
            for (int y = 0; y < area.getHeight(); ++y)
                for (int x = 0; x < area.getWidth(); ++x)
                {
                    const auto p = XGetPixel (image, x, y);
                    const juce::Colour c (static_cast<juce::uint8> (p >> 16), static_cast<juce::uint8> (p >> 8), static_cast<juce::uint8> (p));
                    picture.setPixelAt (x, y, c);
                    bright += c.getRed() >= 170 && c.getGreen() >= 170 && c.getBlue() >= 170 ? 1 : 0;
                    plotBackground += kPlotArea.contains (x, y) && near (c, kPlotBackground, 1) ? 1 : 0;
                }
            XDestroyImage (image);
            ++pictures;
            const auto share = bright / static_cast<double> (area.getWidth() * area.getHeight());
            if (share > brightestShare || ! brightest.isValid())
            {
                brightestShare = share;
                brightest = picture;
            }
            if (! firstPage.isValid() && plotBackground > kPlotArea.getWidth() * kPlotArea.getHeight() / 2)
                firstPage = picture;
        }
        XCloseDisplay (display);
    }

    const juce::Rectangle<int> area;
    std::atomic<bool> stop { false };
    std::thread reader;
};

bool savePng (const juce::Image& image, const char* name)
{
    const auto png = artefactDir.getChildFile (name);
    png.deleteFile();
    juce::FileOutputStream out (png);
    const auto ok = out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
    std::cout << "[ artefact ] " << png.getFullPathName() << "\n";
    return ok;
}

// From the moment its window appears, the editor is never a light rectangle in a dark host (its own
// background, then the page), and the page appears with its curves.
TEST_F (EditorEndToEnd, TheEditorOpensDarkAndThePageAppearsWithItsCurves)
{
    setFromHost ("phon", 12.5f);
    // Where the host window below puts the editor.
    const juce::Rectangle<int> editorArea (100, 80, 800, 444);
    OpeningPictures opening (editorArea);
    window = std::make_unique<HostWindow> (processor.createEditor());
    ASSERT_EQ (window->editor->getScreenBounds(), editorArea);
    const auto plot = onScreen (kPlotArea);
    ASSERT_TRUE (captureUntil ([&] (const Screenshot& s) { return countNear (s, plot, kTarget, 24) >= 40; }).has_value());
    opening.finish();

    std::cout << "[ measure  ] " << opening.pictures << " pictures while opening, the brightest "
              << juce::roundToInt (opening.brightestShare * 100) << " % bright\n";
    ASSERT_TRUE (savePng (opening.brightest, "editor-opening-brightest.png"));
    EXPECT_GT (opening.pictures, 10);
    EXPECT_LT (opening.brightestShare, 0.05) << "a light picture while the editor opened";

    ASSERT_TRUE (opening.firstPage.isValid()) << "no picture of the page while it opened";
    ASSERT_TRUE (savePng (opening.firstPage, "editor-opening-first-page.png"));
    int target = 0;
    for (int y = kPlotArea.getY(); y < kPlotArea.getBottom(); ++y)
        for (int x = kPlotArea.getX(); x < kPlotArea.getRight(); ++x)
            target += near (opening.firstPage.getPixelAt (x, y), kTarget, 24) ? 1 : 0;
    EXPECT_GE (target, 40) << "the page appeared without its curves";
}

// The desktop's scale this run was started with (QVN_E2E_XFT_DPI, GDK_SCALE; see CMakeLists.txt).
double desktopScale()
{
    const auto dpi = juce::SystemStats::getEnvironmentVariable ("QVN_E2E_XFT_DPI", "96").getDoubleValue();
    const auto windowScale = juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", "1").getDoubleValue();
    return (dpi > 0.0 ? dpi / 96.0 : 1.0) * (windowScale > 0.0 ? windowScale : 1.0);
}

// A scaled desktop (Xft.dpi 144 or 192, GDK_SCALE=2) makes WebKitGTK render the page larger; the
// editor must grow by the same factor, and the page keep the layout it has at 1x: every part where
// it belongs, nothing on top of another.
TEST_F (EditorEndToEnd, TheLayoutHoldsAtTheDesktopScale)
{
    const auto scale = desktopScale();
    const auto scaled = [scale] (juce::Rectangle<int> r) { return (r.toDouble() * scale).toNearestInt(); };
    setFromHost ("phon", 12.5f);

    window = std::make_unique<HostWindow> (processor.createEditor());
    const auto& editor = *window->editor;
    const juce::Rectangle<int> wanted (juce::roundToInt (800 * scale), juce::roundToInt (444 * scale));
    EXPECT_TRUE (pumpUntil ([&] { return editor.getLocalBounds() == wanted; }, kEditorWaitMs))
        << "editor " << editor.getWidth() << " x " << editor.getHeight() << " at scale " << scale;

    const auto plot = onScreen (scaled (kPlotArea));
    const auto shot = captureUntil ([&] (const Screenshot& s)
    {
        return countNear (s, plot, kAchieved, 24) >= 40 * scale && countNear (s, plot, kTarget, 24) >= 40 * scale;
    });
    ASSERT_TRUE (shot.has_value()) << "no curves at scale " << scale;
    const auto byWindowScale = juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", {}).isNotEmpty();
    const auto png = artefactDir.getChildFile ("editor-" + juce::String (scale, 2) + "x" + (byWindowScale ? "-gdk" : "") + ".png");
    ASSERT_TRUE (saveAsPng (*shot, window->editor->getScreenBounds(), png));
    std::cout << "[ artefact ] " << png.getFullPathName() << "\n";

    // The plot fills its area, and the compensation knob sits in its own, clear of the heading.
    EXPECT_GT (countNear (*shot, plot, kPlotBackground, 1), plot.getWidth() * plot.getHeight() / 2);
    const auto knob = onScreen (scaled (kPhonKnobArea));
    const auto centre = centroid (*shot, knob, kKnobTrack, 3);
    ASSERT_TRUE (centre.has_value()) << "no knob in the compensation area";
    const auto expectedCentre = knob.getCentre().toDouble() + (kPhonKnobCentreOffset * scale);
    EXPECT_LT (centre->getDistanceFrom (expectedCentre), 4.0 * scale) << "the knob has moved: " << (centre->x - knob.getCentreX()) / scale << ", " << (centre->y - knob.getCentreY()) / scale;
    const auto trackPixels = countNear (*shot, knob, kKnobTrack, 3);
    EXPECT_GT (trackPixels, kPhonKnobTrackPixels * scale * scale * 0.7) << "the knob is smaller than the layout's";
    EXPECT_LT (trackPixels, kPhonKnobTrackPixels * scale * scale * 1.4) << "the knob is larger than the layout's";
    EXPECT_EQ (countNear (*shot, onScreen (scaled (kHeading)), kAchieved, 24), 0) << "the knob reaches into the heading";

    // The value under the knob is whole: text in its area, none spilling beyond the panel's edge.
    EXPECT_GT (countNear (*shot, onScreen (scaled (kPhonValueArea)), kText, 40), 150 * scale * scale);
}

// The longest figures each place of the page can show (the linear-phase latency at 192 kHz, the
// lowest levels and gains, bypassed, clipped), linked and unlinked, at the desktop's scale: no text
// wraps, spills out of its box, is cut off or runs into other text (tests/page/text-fit.js).
TEST_F (EditorEndToEnd, NoTextWrapsWithTheLongestValues)
{
    processor.releaseResources();
    processor.setRateAndBufferSizeDetails (192000.0, 512);
    processor.prepareToPlay (192000.0, 512);
    for (const auto& [id, value] : { std::pair { "mode", 1.0f }, { "bypass", 1.0f }, { "out_auto_makeup", 0.0f }, { "input_trim", -24.0f }, { "output_gain", -4.0f },
                                     { "phon", -40.0f }, { "comp_lo", -40.0f }, { "comp_hi", -39.5f }, { "contours", 1.0f },
                                     { "safety", 1.0f }, { "ceiling", -12.0f } })
        setFromHost (id, value);

    PageProbe page;
    window = std::make_unique<HostWindow> (new WebViewEditor (processor, processor.designs(), processor.meters(), page.makeTransport()));
    const auto fitCheck = juce::File (QVN_PAGE_TESTS_DIR).getChildFile ("text-fit.js").loadFileAsString();
    ASSERT_TRUE (fitCheck.isNotEmpty());
    const auto shows = [&] (const juce::String& condition)
    {
        return pumpUntil ([&] { return (bool) page.ask (condition, 5000); }, kEditorWaitMs);
    };
    ASSERT_TRUE (shows ("document.querySelector('#latency').textContent === 'latency 32768 samples'")) << page.error.toStdString();
    ASSERT_TRUE (page.ask (R"(window.__JUCE__.backend.emitByBackend ("qvn/meters", JSON.stringify ({
                                 input: { peakDb: -59.9, shortTermLufs: -59.9, clipped: true },
                                 output: { peakDb: -19.9, shortTermLufs: -19.9, clipped: true, reductionDb: 19.9 } })), true)")) << page.error.toStdString();

    const auto scale = juce::SystemStats::getEnvironmentVariable ("QVN_E2E_XFT_DPI", "96").getDoubleValue() / 96.0
                       * juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", "1").getDoubleValue();
    for (const auto linked : { true, false })
    {
        SCOPED_TRACE (linked ? "linked" : "unlinked");
        setFromHost ("comp_link", linked ? 1.0f : 0.0f);
        ASSERT_TRUE (shows (juce::String ("document.querySelector('.meter-delta').textContent !== '' && document.querySelector('#effective').textContent.")
                            + (linked ? "endsWith('\\u221240.0 phon')" : "includes('\\u221239.5')")));
        const auto problems = page.ask (fitCheck);
        ASSERT_TRUE (problems.isArray()) << page.error.toStdString();
        const auto shot = capture();
        ASSERT_TRUE (shot.has_value());
        const auto png = artefactDir.getChildFile (juce::String ("editor-longest-") + (linked ? "linked-" : "unlinked-")
                                                   + juce::String (scale, 2) + "x.png");
        ASSERT_TRUE (saveAsPng (*shot, window->editor->getScreenBounds(), png));
        std::cout << "[ artefact ] " << png.getFullPathName() << "\n";
        for (const auto& problem : *problems.getArray())
            ADD_FAILURE() << problem.toString();
    }
}

// With a signal through the processor the meters under the plot move; when it stops, they fall back.
TEST_F (EditorEndToEnd, TheMetersFollowTheSignal)
{
    window = std::make_unique<HostWindow> (processor.createEditor());
    const auto plot = onScreen (kPlotArea);
    ASSERT_TRUE (captureUntil ([&] (const Screenshot& s) { return countNear (s, plot, kTarget, 24) >= 40; }).has_value());

    const auto inBar = onScreen (kInputMeterBar), outBar = onScreen (kOutputMeterBar);
    const auto lit = [&] (const Screenshot& s, juce::Rectangle<int> bar) { return countNear (s, bar, kMeterFill, 24); };
    const auto silent = capture();
    ASSERT_TRUE (silent.has_value());
    EXPECT_EQ (lit (*silent, inBar), 0);

    {
        const qvn::test::TonePlayer playing (processor);
        const auto moving = captureUntil ([&] (const Screenshot& s) { return lit (s, inBar) > 200 && lit (s, outBar) > 200; });
        ASSERT_TRUE (moving.has_value()) << "the meters did not show the signal: in " << (lastFailedShot ? lit (*lastFailedShot, inBar) : -1)
                                         << ", out " << (lastFailedShot ? lit (*lastFailedShot, outBar) : -1);
    }

    EXPECT_TRUE (captureUntil ([&] (const Screenshot& s) { return lit (s, inBar) == 0 && lit (s, outBar) == 0; }).has_value())
        << "the meters did not fall back after the signal stopped";
}
// A window that shows a notice bar above the editor and takes it away again, as the Standalone does
// with its "audio input is muted" notice: the editor moves inside its window, nothing else changes.
struct NoticeBarWindow : juce::Component
{
    static constexpr int kBarHeight = 29;

    explicit NoticeBarWindow (juce::AudioProcessorEditor* e) : editor (e)
    {
        setOpaque (true);
        addAndMakeVisible (*editor);
        setTopLeftPosition (100, 80);
        setNotice (true);
        addToDesktop (0);
        setVisible (true);
    }

    void setNotice (bool shown)
    {
        notice = shown;
        editor->setTopLeftPosition (0, shown ? kBarHeight : 0);
        setSize (editor->getWidth(), editor->getHeight() + (shown ? kBarHeight : 0));
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    bool notice = true;
};

// The editor moved up by the notice's height when the notice went: the page must move with it.
TEST_F (EditorEndToEnd, ThePageFollowsTheEditorWhenItMovesInsideItsWindow)
{
    NoticeBarWindow standalone (processor.createEditor());
    const auto& editor = *standalone.editor;
    const auto pageDrawn = [&] (const Screenshot& s, juce::Rectangle<int> area)
    {
        return countNear (s, area, kTarget, 24) >= 40 && countNear (s, area, kPlotBackground, 1) > area.getWidth() * area.getHeight() / 2;
    };
    ASSERT_TRUE (captureUntil ([&] (const Screenshot& s) { return pageDrawn (s, kPlotArea + editor.getScreenPosition()); }).has_value())
        << "no page under the notice bar";

    standalone.setNotice (false);
    ASSERT_TRUE (pumpUntil ([&] { return editor.getScreenPosition() == juce::Point<int> (100, 80); }, kEditorWaitMs));

    // The page's heading starts at the editor's top (its background shows in half its rows' worth of
    // pixels between the controls), and its last row (the output meter) is whole.
    const auto heading = kHeading + editor.getScreenPosition();
    const auto outBar = kOutputMeterBar + editor.getScreenPosition();
    const auto moved = captureUntil ([&] (const Screenshot& s)
    {
        return pageDrawn (s, kPlotArea + editor.getScreenPosition())
               && countNear (s, heading.withHeight (kHeading.getHeight() - 4), juce::Colour (WebViewEditor::kBackground), 2) > heading.getWidth() * 18
               && countNear (s, outBar, juce::Colour (0xff2a2a2a), 2) > outBar.getWidth() * outBar.getHeight() / 2;
    });
    if (lastFailedShot)
        saveAsPng (*lastFailedShot, editor.getScreenBounds(), artefactDir.getChildFile ("editor-moved-failed.png"));
    EXPECT_TRUE (moved.has_value()) << "the page stayed where the editor was before it moved";
}

// A host that closes its plug-in window often only hides it (Ardour unmaps a VST3's window): while
// nobody can see the editor, with audio playing and the host changing a parameter, it sends the page
// nothing and its timer stops; seen again, it brings the page up to date at once.
TEST_F (EditorEndToEnd, AnEditorNobodySeesFeedsThePageNothingUntilSeenAgain)
{
    qvn::test::HostNativeWindow hostWindow (800, 444);
    ASSERT_NE (hostWindow.display, nullptr);
    std::vector<qvn::web::protocol::Frame> frames;
    auto transport = std::make_unique<FakeTransport> (frames);
    auto& page = *transport;
    auto* editor = new WebViewEditor (processor, processor.designs(), processor.meters(), std::move (transport));
    // Inside the host's window, and gone before it.
    const auto embedded = std::make_unique<HostWindow> (editor, reinterpret_cast<void*> (hostWindow.window));
    page.onFrame ({ qvn::web::protocol::Type::loadState, 0, "finished" });
    page.onFrame ({ qvn::web::protocol::Type::message, 0, R"({"eventId":"page/ready","payload":null})" });

    const auto eventsTo = [&] (const juce::String& id)
    {
        std::vector<juce::var> out;
        for (const auto& f : frames)
            if (f.type == qvn::web::protocol::Type::evaluate)
                for (const auto& e : decodeEmitScript (f.body))
                    if (e.id == id)
                        out.push_back (e.payload);
        return out;
    };

    const qvn::test::TonePlayer playing (processor, 0.5); // the meters keep moving
    ASSERT_TRUE (pumpUntil ([&] { return eventsTo ("qvn/meters").size() >= 5; }, kEditorWaitMs));

    const struct
    {
        const char* how;
        std::function<void (bool)> setSeen;
    } ways[] = {
        { "the host unmaps its window", [&] (bool seen) { hostWindow.setMapped (seen); } },
        { "the window manager minimises the host's window", [&] (bool seen) { hostWindow.setMinimised (! seen); } },
        { "the host hides the editor", [&] (bool seen) { editor->setVisible (seen); } },
        { "the host hides its window", [&] (bool seen) { embedded->setVisible (seen); } },
    };

    float phon = 0.0f;
    for (const auto& way : ways)
    {
        SCOPED_TRACE (way.how);
        way.setSeen (false);
        ASSERT_TRUE (pumpUntil ([&] { return ! editor->isFeedingThePage(); }, kEditorWaitMs));
        runMessageLoopFor (100);
        frames.clear();

        phon += 5.0f;
        setFromHost ("phon", phon);
        runMessageLoopFor (1500);
        EXPECT_FALSE (editor->isFeedingThePage());
        EXPECT_TRUE (frames.empty()) << frames.size() << " frames, the first: " << frames.front().body.substr (0, 200);

        way.setSeen (true);
        const auto current = [&]
        {
            const auto curves = eventsTo ("qvn/curves");
            const auto knob = eventsTo ("__juce__sliderphon");
            return ! curves.empty() && (double) curves.back()["phon"] == phon && ! knob.empty()
                   && (double) knob.back()["value"] == phon && ! eventsTo ("qvn/meters").empty();
        };
        EXPECT_TRUE (pumpUntil (current, kEditorWaitMs)) << "the page was not brought up to date";
        EXPECT_TRUE (editor->isFeedingThePage());
    }
}
} // namespace
