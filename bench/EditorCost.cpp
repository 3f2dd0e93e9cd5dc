// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// What the open editor costs, measured the way a user meets it: the editor is opened as a host opens
// it (createEditor() on a prepared processor, in a top-level window) on the X display named by
// DISPLAY, and the screen is read directly.
//   - time from createEditor() to the editor's area painted (the native placeholder), and to the
//     curves on screen, over several openings;
//   - then, with the editor open and nothing changing, CPU time of every process of the editor
//     (this host process, the web-view helper and WebKit's processes) and their memory;
//   - optionally the same while audio runs through the processor in real time (--playing, pink
//     noise at -20 dBFS RMS from the file given with --noise), and then with the editor's window
//     unmapped, as some hosts close a plug-in's window.
// Run it through bench/editor-cost.sh, which starts a private X server.

#include "PluginEditor_WebView.h"
#include "PluginProcessor.h"
#include "Recording.h"
#include "support/TonePlayer.h"
#include "weblayer/HostWindow.h"
#include "weblayer/MessageLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

// Last: Xlib's macros would clash with the framework's headers.
#include "support/PrivateXServer.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace qvn;

namespace
{
using qvn::web::test::runMessageLoopFor;

// The page's curve colours: achieved response (teal) and target (amber).
const juce::Colour kAchieved (0xff5cc8b4);
const juce::Colour kTarget (0xffe8a54b);

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

//==============================================================================
// Processes, from /proc.
struct ProcessInfo
{
    int pid = -1;
    std::string name;
};

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fields of /proc/<pid>/stat after the command name (which may hold spaces).
std::vector<std::string> statFields (int pid)
{
    const auto stat = readFile ("/proc/" + std::to_string (pid) + "/stat");
    const auto close = stat.rfind (')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest (stat.substr (close + 2));
    for (std::string f; rest >> f;)
        fields.push_back (f);
    return fields; // fields[0] is the state (field 3 of the file)
}

long long cpuTicks (int pid)
{
    const auto f = statFields (pid);
    return f.size() > 12 ? std::stoll (f[11]) + std::stoll (f[12]) : -1; // utime + stime
}

std::vector<ProcessInfo> editorProcesses (int helperPid)
{
    std::vector<ProcessInfo> result { { static_cast<int> (::getpid()), "host (plug-in side)" } };
    if (helperPid <= 0)
        return result;
    result.push_back ({ helperPid, "qvn-webview-helper" });
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();
        const auto f = pid > 0 ? statFields (pid) : std::vector<std::string>();
        if (f.size() > 1 && std::stoi (f[1]) == helperPid)
        {
            auto comm = readFile ("/proc/" + std::to_string (pid) + "/comm");
            comm.erase (comm.find_last_not_of ("\n") + 1);
            result.push_back ({ pid, comm });
        }
    }
    return result;
}

// Resident set size, proportional set size (shared pages split among their users) and private
// pages (what the process alone holds), in MB.
struct Memory
{
    double rss = 0, pss = 0, own = 0;
};

Memory memoryOf (int pid)
{
    std::istringstream rollup (readFile ("/proc/" + std::to_string (pid) + "/smaps_rollup"));
    Memory m;
    for (std::string line; std::getline (rollup, line);)
    {
        std::istringstream l (line);
        std::string key;
        double kb = 0;
        l >> key >> kb;
        if (key == "Rss:")
            m.rss = kb / 1024.0;
        else if (key == "Pss:")
            m.pss = kb / 1024.0;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            m.own += kb / 1024.0;
    }
    return m;
}

bool processExists (int pid)
{
    return juce::File ("/proc/" + juce::String (pid)).isDirectory() && statFields (pid).size() > 0 && statFields (pid)[0] != "Z";
}

//==============================================================================
// The screen, read with its own X connection.
class ScreenReader
{
public:
    ScreenReader() : display (XOpenDisplay (nullptr)) {}
    ~ScreenReader()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    bool isOpen() const { return display != nullptr; }

    // As a host may "close" its plug-in window: unmapped, the editor still in it.
    void setMapped (Window window, bool mapped)
    {
        if (mapped)
            XMapWindow (display, window);
        else
            XUnmapWindow (display, window);
        XSync (display, False);
    }

    struct Counts
    {
        int painted = 0, achieved = 0, target = 0;
    };

    juce::Image grab (juce::Rectangle<int> area)
    {
        juce::Image out (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
        auto* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                 static_cast<unsigned> (area.getWidth()), static_cast<unsigned> (area.getHeight()), AllPlanes, ZPixmap);
        if (image == nullptr)
            return out;
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto p = XGetPixel (image, x, y);
                out.setPixelAt (x, y, juce::Colour (static_cast<juce::uint8> (p >> 16), static_cast<juce::uint8> (p >> 8), static_cast<juce::uint8> (p)));
            }
        XDestroyImage (image);
        return out;
    }

    // In an image: pixels not black (the host window's colour) and pixels of the two curve colours.
    static Counts count (const juce::Image& image, juce::Rectangle<int> area)
    {
        Counts c;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto colour = image.getPixelAt (x, y);
                c.painted += (colour.getARGB() & 0xffffff) != 0 ? 1 : 0;
                c.achieved += near (colour, kAchieved) ? 1 : 0;
                c.target += near (colour, kTarget) ? 1 : 0;
            }
        return c;
    }

private:
    static bool near (juce::Colour a, juce::Colour b)
    {
        return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) <= 40;
    }

    Display* display;
};

//==============================================================================
using qvn::web::test::HostWindow;

int helperOf (HostWindow<>& w)
{
    auto* editor = dynamic_cast<WebViewEditor*> (w.editor.get());
    return editor != nullptr ? editor->getBrowser().getHelperProcessId() : -1;
}

struct Opening
{
    double paintedMs = -1, curvesMs = -1;
};

// Opens the editor and waits (at most 20 s) for its placeholder and its curves on screen; keeps
// the first picture of the painted editor if asked to.
Opening open (QVNProcessor& processor, ScreenReader& screen, std::unique_ptr<HostWindow<>>& window, const juce::File& firstPicture)
{
    Opening o;
    const auto start = nowMs();
    window = std::make_unique<HostWindow<>> (processor.createEditor());
    while (nowMs() - start < 20000.0)
    {
        runMessageLoopFor (2);
        const auto bounds = window->editor->getScreenBounds();
        const auto image = screen.grab (bounds);
        const auto local = image.getBounds();
        // The curves are on the left; the knobs' value arcs (also teal) are on the right.
        const auto plot = local.withTrimmedTop (local.getHeight() / 8).withWidth (local.getWidth() * 6 / 10);
        if (o.paintedMs < 0 && ScreenReader::count (image, local).painted > local.getWidth() * local.getHeight() * 9 / 10)
        {
            o.paintedMs = nowMs() - start;
            if (firstPicture != juce::File())
            {
                firstPicture.deleteFile();
                juce::FileOutputStream out (firstPicture);
                juce::PNGImageFormat().writeImageToStream (image, out);
            }
        }
        const auto inPlot = ScreenReader::count (image, plot);
        if (inPlot.achieved >= 40 && inPlot.target >= 40)
        {
            o.curvesMs = nowMs() - start;
            break;
        }
    }
    return o;
}

void close (std::unique_ptr<HostWindow<>>& window)
{
    std::vector<int> pids;
    if (window != nullptr)
        for (const auto& p : editorProcesses (helperOf (*window)))
            if (p.pid != static_cast<int> (::getpid()))
                pids.push_back (p.pid);
    window.reset();
    // The next opening must not share the machine with the last one's processes.
    const auto end = nowMs() + 10000.0;
    while (nowMs() < end && std::any_of (pids.begin(), pids.end(), processExists))
        runMessageLoopFor (10);
}

// CPU use of every process over a stretch in which the message loop runs as a host's would.
std::map<int, double> cpuPercent (const std::vector<ProcessInfo>& processes, double seconds)
{
    std::map<int, long long> before;
    for (const auto& p : processes)
        before[p.pid] = cpuTicks (p.pid);
    const auto start = nowMs();
    while (nowMs() - start < seconds * 1000.0)
        juce::dispatchNextMessageOnSystemQueue (false); // blocks until something is due
    const auto elapsed = (nowMs() - start) / 1000.0;
    std::map<int, double> percent;
    const auto ticksPerSecond = static_cast<double> (::sysconf (_SC_CLK_TCK));
    for (const auto& p : processes)
        percent[p.pid] = 100.0 * static_cast<double> (cpuTicks (p.pid) - before[p.pid]) / ticksPerSecond / elapsed;
    return percent;
}

void printCost (const char* what, const std::vector<ProcessInfo>& processes, const std::map<int, double>& cpu)
{
    std::printf ("\n%s\n  %-24s %8s %9s %9s %12s\n", what, "process", "CPU %", "RSS MB", "PSS MB", "private MB");
    double cpuTotal = 0;
    Memory total;
    for (const auto& p : processes)
    {
        const auto m = memoryOf (p.pid);
        const auto c = cpu.at (p.pid);
        std::printf ("  %-24s %8.2f %9.1f %9.1f %12.1f\n", p.name.c_str(), c, m.rss, m.pss, m.own);
        cpuTotal += c;
        total.rss += m.rss;
        total.pss += m.pss;
        total.own += m.own;
    }
    std::printf ("  %-24s %8.2f %9.1f %9.1f %12.1f\n", "total", cpuTotal, total.rss, total.pss, total.own);
}

} // namespace

int main (int argc, char** argv)
{
    const juce::StringArray args (argv + 1, argc - 1);
    const auto option = [&] (const char* name, double fallback)
    {
        const auto i = args.indexOf (name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1].getDoubleValue() : fallback;
    };
    const auto openings = static_cast<int> (option ("--openings", 5));
    const auto idleSeconds = option ("--idle-seconds", 20);
    const auto playing = args.contains ("--playing");
    const auto noiseIndex = args.indexOf ("--noise");
    const auto noise = noiseIndex >= 0 && noiseIndex + 1 < args.size()
                           ? qvn::bench::loadAtRms (juce::File::getCurrentWorkingDirectory().getChildFile (args[noiseIndex + 1]), -20.0)
                           : std::nullopt;
    if (playing && ! noise)
    {
        std::fprintf (stderr, "editor-cost: --playing needs a recording to play (--noise FILE)\n");
        return 2;
    }
    const auto xftDpi = static_cast<int> (option ("--xft-dpi", 0));
    const auto pictureIndex = args.indexOf ("--first-picture");
    const auto firstPicture = pictureIndex >= 0 && pictureIndex + 1 < args.size()
                                  ? juce::File::getCurrentWorkingDirectory().getChildFile (args[pictureIndex + 1]) : juce::File();

    const char* displayName = std::getenv ("DISPLAY");
    if (displayName == nullptr || ! qvn::test::internWindowManagerAtoms (displayName))
    {
        std::fprintf (stderr, "editor-cost: no X display (DISPLAY); run it through bench/editor-cost.sh\n");
        return 2;
    }
    if (xftDpi > 0)
        qvn::test::setXftDpi (displayName, xftDpi);

    const juce::ScopedJuceInitialiser_GUI framework;
    ScreenReader screen;
    QVNProcessor processor;
    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add (juce::AudioChannelSet::stereo());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());
    processor.setBusesLayout (stereo);
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    processor.parameters.getParameter ("phon")->setValueNotifyingHost (processor.parameters.getParameter ("phon")->convertTo0to1 (12.0f));
    runMessageLoopFor (200); // the designer publishes the snapshot for 12 phon

    // What any window of the framework costs the host on its own (its peer's repaint and vertical
    // blank timers), for comparison with the host's figure below.
    {
        auto* empty = new juce::Component();
        empty->setSize (800, 444);
        const HostWindow<juce::Component> plain (empty);
        runMessageLoopFor (1000);
        const std::vector<ProcessInfo> self { { static_cast<int> (::getpid()), "host, empty window" } };
        char title[96];
        std::snprintf (title, sizeof (title), "An empty window of the editor's size, no editor, %.0f s:", idleSeconds);
        printCost (title, self, cpuPercent (self, idleSeconds));
        std::printf ("\n");
    }

    std::unique_ptr<HostWindow<>> window;
    std::vector<double> painted, curves;
    for (int i = 0; i < openings; ++i)
    {
        const auto o = open (processor, screen, window, i == 0 ? firstPicture : juce::File());
        painted.push_back (o.paintedMs);
        curves.push_back (o.curvesMs);
        if (i + 1 < openings)
            close (window);
    }

    const auto summary = [] (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        char text[128];
        std::snprintf (text, sizeof (text), "median %4.0f ms, min %4.0f, max %4.0f  (%d openings)",
                       v[v.size() / 2], v.front(), v.back(), static_cast<int> (v.size()));
        return std::string (text);
    };
    std::printf ("createEditor() to the editor's area painted:  %s\n", summary (painted).c_str());
    std::printf ("createEditor() to the first curves on screen: %s\n", summary (curves).c_str());
    if (std::any_of (curves.begin(), curves.end(), [] (double ms) { return ms < 0; }))
    {
        std::printf ("  (-1: no curves within 20 s)\n");
        return 1;
    }

    // Let the page settle, then sit idle.
    runMessageLoopFor (3000);
    const auto processes = editorProcesses (helperOf (*window));
    char title[96];
    std::snprintf (title, sizeof (title), "Editor open, nothing changing, %.0f s:", idleSeconds);
    printCost (title, processes, cpuPercent (processes, idleSeconds));

    if (playing)
    {
        // Levels that keep moving, as music's do, so the meters update all the time.
        const qvn::test::TonePlayer player (processor, *noise);
        std::snprintf (title, sizeof (title), "Editor open, pink noise at -20 dBFS playing (host includes the audio), %.0f s:", idleSeconds);
        printCost (title, processes, cpuPercent (processes, idleSeconds));

        // Closed as some hosts close it (Ardour, VST3): the window unmapped, the editor kept.
        const auto hostWindow = static_cast<Window> (reinterpret_cast<juce::pointer_sized_uint> (window->getPeer()->getNativeHandle()));
        screen.setMapped (hostWindow, false);
        runMessageLoopFor (1000);
        std::snprintf (title, sizeof (title), "Editor's window unmapped by the host, the noise still playing, %.0f s:", idleSeconds);
        printCost (title, processes, cpuPercent (processes, idleSeconds));
        screen.setMapped (hostWindow, true);
    }

    close (window);
    processor.releaseResources();
    return 0;
}
