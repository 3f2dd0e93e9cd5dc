// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The end-to-end tests get a private X server on a free display (-displayfd reports when it is
// ready), so parallel runs never collide. It is started before the framework opens its display.

#include "E2EDisplay.h"

#include <juce_events/juce_events.h>

#include "../support/RunTests.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib's macros would clash with the framework's headers.
#include "X11Session.h"


namespace qvnweb::test
{
XDisplay xDisplay;

namespace
{
pid_t xvfbPid = -1;

juce::String findInPath (const juce::String& name)
{
    for (const auto& dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"), ":", {}))
    {
        const auto f = juce::File (dir).getChildFile (name);
        if (dir.isNotEmpty() && f.existsAsFile())
            return f.getFullPathName();
    }
    return {};
}

// Starts Xvfb on the given display; returns false if it did not come up (the number was taken).
bool tryXvfb (const std::string& path, int number)
{
    int fds[2];
    if (::pipe (fds) != 0)
        return false;

    const auto fdArg = std::to_string (fds[1]);
    // -noreset: the atoms interned below must outlive their client.
    std::vector<std::string> args { path, ":" + std::to_string (number), "-displayfd", fdArg, "-screen", "0", "1920x1200x24",
                                    "-nolisten", "tcp", "-noreset" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // Forked (this process has no other threads yet) so the server can be tied to this process's
    // life: a test run that is killed never leaves its X server behind.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit (1);
        const int devNull = ::open ("/dev/null", O_WRONLY);
        ::dup2 (devNull, 1);
        ::dup2 (devNull, 2);
        ::close (fds[0]);
        ::execv (path.c_str(), argv.data());
        ::_exit (127);
    }
    ::close (fds[1]);
    if (child < 0)
    {
        ::close (fds[0]);
        return false;
    }

    // Xvfb writes the display number once it accepts connections, or exits if the number is taken.
    // Generous: CI machines can be slow.
    std::string written;
    pollfd pfd { fds[0], POLLIN, 0 };
    while (written.find ('\n') == std::string::npos && ::poll (&pfd, 1, 60000) > 0)
    {
        char c[16];
        const auto n = ::read (fds[0], c, sizeof (c));
        if (n <= 0)
            break;
        written.append (c, static_cast<std::size_t> (n));
    }
    ::close (fds[0]);

    if (juce::String (written).trim() != juce::String (number))
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
        return false;
    }
    xvfbPid = child;
    return true;
}

void startXvfb()
{
    const auto xvfb = findInPath ("Xvfb");
    if (xvfb.isEmpty())
    {
        xDisplay.state = XDisplay::State::absent;
        return;
    }

    // A high, random display number: the framework falls back to display :0 when DISPLAY is unset,
    // so a private server there would be found (and later lost) by unrelated processes.
    std::random_device seed;
    std::mt19937 random (seed());
    for (int attempt = 0; attempt < 20 && xvfbPid < 0; ++attempt)
    {
        const int number = std::uniform_int_distribution<int> (100, 999) (random);
        if (juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists()
            || juce::File ("/tmp/.X11-unix/X" + juce::String (number)).exists())
            continue;
        if (tryXvfb (xvfb.toStdString(), number))
            xDisplay.name = ":" + juce::String (number);
    }
    if (xvfbPid < 0)
        return;

    if (! internWindowManagerAtoms (xDisplay.name.toRawUTF8()))
        return;
    // A scaled desktop for the tests that ask for one (QVN_E2E_XFT_DPI=192 is the usual 200 %).
    if (const auto dpi = juce::SystemStats::getEnvironmentVariable ("QVN_E2E_XFT_DPI", {}).getIntValue(); dpi > 0)
        if (! setXftDpi (xDisplay.name.toRawUTF8(), dpi))
            return;
    xDisplay.state = XDisplay::State::running;
    ::setenv ("DISPLAY", xDisplay.name.toRawUTF8(), 1);
    ::unsetenv ("WAYLAND_DISPLAY");
}

void stopXvfb()
{
    if (xvfbPid > 0)
    {
        ::kill (xvfbPid, SIGTERM);
        while (::waitpid (xvfbPid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}
} // namespace
} // namespace qvnweb::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (! ::testing::GTEST_FLAG (list_tests))
        qvnweb::test::startXvfb();

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        result = qvntest::runSelectedTests();
    }
    qvnweb::test::stopXvfb();
    return result;
}
