// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A private X server for tests that open an editor: Xvfb on a free display (-displayfd reports when
// it is ready), so parallel runs never collide, tied to this process's life. Plain C++ and Xlib, so
// that test programs without the framework can use it too.

#include <string>

namespace qvn::test
{
struct PrivateXServer
{
    enum class State
    {
        notStarted, // Xvfb is installed but did not come up: a failure, not a reason to skip
        absent,     // no Xvfb on this machine
        running
    };
    State state = State::notStarted;
    std::string name; // ":N"
};

// Starts the server, gives it the window manager's atoms a desktop session would have created, and
// points DISPLAY at it (WAYLAND_DISPLAY is removed). Call before any other thread is started: the
// server is forked from this process.
PrivateXServer startPrivateXServer();
void stopPrivateXServer();

// A bare X server has none of the atoms a window manager would have created; the framework looks
// some of them up without creating them and then uses the missing (zero) atom, which Xlib turns
// into a fatal BadAtom error. This creates them, as any desktop session would have.
bool internWindowManagerAtoms (const std::string& displayName);

// The screen's font resolution as "xrdb" would set it ("Xft.dpi: 192" is the usual 200 % setting).
bool setXftDpi (const std::string& displayName, int dpi);
} // namespace qvn::test
