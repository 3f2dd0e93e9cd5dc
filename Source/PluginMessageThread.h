// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn
{
// On Linux the framework's LV2 and VST3 wrappers run a message thread of their own while no editor
// is open (an editor runs on the host's event loop instead), and it looks for messages every
// millisecond: about 950 wake-ups a second for a plug-in that sits still. Nothing it handles then
// needs to be quick (a latency report, a timer), so this lets the kernel fold its wake-ups together
// (a timer slack of 10 ms: about 90 a second). Posted to the message thread; it does nothing on any
// other thread (the host's, a standalone application's). Call whenever that thread may have been
// started anew: when the plug-in is made and when its editor goes.
void relaxPluginMessageThread();
} // namespace qvn
