// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PrivateXServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qvn::test
{
namespace
{
pid_t xvfbPid = -1;

std::string findInPath (const std::string& name)
{
    const char* path = std::getenv ("PATH");
    std::istringstream dirs (path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline (dirs, dir, ':');)
    {
        const auto candidate = dir + "/" + name;
        if (! dir.empty() && ::access (candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool exists (const std::string& path)
{
    struct stat s {};
    return ::stat (path.c_str(), &s) == 0;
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

    if (written != std::to_string (number) + "\n")
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
        return false;
    }
    xvfbPid = child;
    return true;
}
} // namespace

PrivateXServer startPrivateXServer()
{
    PrivateXServer server;
    const auto xvfb = findInPath ("Xvfb");
    if (xvfb.empty())
    {
        server.state = PrivateXServer::State::absent;
        return server;
    }

    // A high, random display number: the framework falls back to display :0 when DISPLAY is unset,
    // so a private server there would be found (and later lost) by unrelated processes.
    std::random_device seed;
    std::mt19937 random (seed());
    for (int attempt = 0; attempt < 20 && xvfbPid < 0; ++attempt)
    {
        const int number = std::uniform_int_distribution<int> (100, 999) (random);
        if (exists ("/tmp/.X" + std::to_string (number) + "-lock") || exists ("/tmp/.X11-unix/X" + std::to_string (number)))
            continue;
        if (tryXvfb (xvfb, number))
            server.name = ":" + std::to_string (number);
    }
    if (xvfbPid < 0 || ! internWindowManagerAtoms (server.name))
        return server;

    server.state = PrivateXServer::State::running;
    ::setenv ("DISPLAY", server.name.c_str(), 1);
    ::unsetenv ("WAYLAND_DISPLAY");
    return server;
}

void stopPrivateXServer()
{
    if (xvfbPid > 0)
    {
        ::kill (xvfbPid, SIGTERM);
        while (::waitpid (xvfbPid, nullptr, 0) < 0 && errno == EINTR) {}
        xvfbPid = -1;
    }
}

bool internWindowManagerAtoms (const std::string& displayName)
{
    auto* display = XOpenDisplay (displayName.c_str());
    if (display == nullptr)
        return false;
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
                              "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
                              "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
                              "_NET_WM_ALLOWED_ACTIONS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS" })
        XInternAtom (display, name, False);
    XSync (display, False);
    XCloseDisplay (display);
    return true;
}
bool setXftDpi (const std::string& displayName, int dpi)
{
    auto* display = XOpenDisplay (displayName.c_str());
    if (display == nullptr)
        return false;
    const auto resources = "Xft.dpi:\t" + std::to_string (dpi) + "\n";
    XChangeProperty (display, DefaultRootWindow (display), XInternAtom (display, "RESOURCE_MANAGER", False), XA_STRING, 8,
                     PropModeReplace, reinterpret_cast<const unsigned char*> (resources.data()), static_cast<int> (resources.size()));
    XSync (display, False);
    XCloseDisplay (display);
    return true;
}
} // namespace qvn::test
