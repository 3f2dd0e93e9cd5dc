// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a desktop session would have set up on an X server, for a bare Xvfb: the window manager's
// atoms and the X resources a user's settings put there.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace qvnweb::test
{
// A bare X server has none of the atoms a window manager would have created; the framework looks
// some of them up without creating them and then uses the missing (zero) atom, which Xlib turns
// into a fatal BadAtom error. Create them, as any desktop session would have.
inline bool internWindowManagerAtoms (const char* displayName)
{
    auto* display = XOpenDisplay (displayName);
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

// The screen's font resolution as "xrdb" would set it ("Xft.dpi: 192" is the usual 200 % setting).
inline bool setXftDpi (const char* displayName, int dpi)
{
    auto* display = XOpenDisplay (displayName);
    if (display == nullptr)
        return false;
    const auto resources = "Xft.dpi:\t" + std::to_string (dpi) + "\n";
    XChangeProperty (display, DefaultRootWindow (display), XInternAtom (display, "RESOURCE_MANAGER", False), XA_STRING, 8,
                     PropModeReplace, reinterpret_cast<const unsigned char*> (resources.data()), static_cast<int> (resources.size()));
    XSync (display, False);
    XCloseDisplay (display);
    return true;
}
// A window of a host's own, on a connection of its own, for an editor to go inside as plug-in
// wrappers put it; hidden and shown as a host and its window manager would: unmapped, or marked
// minimised while still mapped.
class HostNativeWindow
{
public:
    HostNativeWindow (unsigned int width, unsigned int height) : display (XOpenDisplay (nullptr))
    {
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 100, 80, width, height, 0, 0, 0);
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
} // namespace qvnweb::test
