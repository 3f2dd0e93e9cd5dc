// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a desktop session would have set up on an X server, for a bare Xvfb: the window manager's
// atoms and the X resources a user's settings put there.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
} // namespace qvnweb::test
