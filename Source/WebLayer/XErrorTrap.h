// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

struct _XDisplay; // Xlib's Display

namespace qvn::web::detail
{
// Runs fn with X errors on the framework's display ignored. The helper's window can vanish at any
// moment (the helper may crash); Xlib's default handler, and many hosts' handlers, end the process
// on the resulting BadWindow, so every request that may touch that window goes through here.
void withXErrorsIgnored (const std::function<void()>& fn);

// The same on a display connection of one's own (a host's windows may vanish at any moment too).
void withXErrorsIgnored (_XDisplay* display, const std::function<void()>& fn);
} // namespace qvn::web::detail
