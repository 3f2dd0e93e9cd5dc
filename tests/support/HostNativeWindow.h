// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Plain Xlib, for test programs with and without the framework; include it after the framework's
// headers (Xlib's macros would clash with them).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qvn::test
{
// A window of a host's own, on a connection of its own, for an editor to go inside as plug-in
// wrappers put it; hidden and shown as a host and its window manager would: unmapped, or marked
// minimised while still mapped. It stands at (x, y) on the screen (a bare X server has no window
// manager to move it).
class HostNativeWindow
{
public:
    static constexpr int x = 100, y = 80;

    HostNativeWindow (unsigned int width, unsigned int height) : display (XOpenDisplay (nullptr))
    {
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), x, y, width, height, 0, 0, 0);
        setMapped (true);
    }

    ~HostNativeWindow()
    {
        if (display == nullptr)
            return;
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

    void setMapped (bool mapped)
    {
        if (mapped)
            XMapWindow (display, window);
        else
            XUnmapWindow (display, window);
        XSync (display, False);
    }

    // WM_STATE as a window manager sets it when it minimises a window (and back to normal).
    void setMinimised (bool minimised)
    {
        const auto wmState = XInternAtom (display, "WM_STATE", False);
        const long state[] = { minimised ? IconicState : NormalState, None };
        XChangeProperty (display, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (state), 2);
        XSync (display, False);
    }

    Display* display;
    Window window = 0;
};
} // namespace qvn::test
