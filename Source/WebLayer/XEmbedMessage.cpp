// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// Kept apart: it needs the framework's X11 declarations, and with them Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "XEmbedMessage.h"
#include "XErrorTrap.h"

namespace qvn::web::detail
{
void sendXEmbedMessage (unsigned long window, XEmbedFocus message)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    // Without the framework's window system, its display, or a window id, nothing is sent.
    if (display == nullptr || window == 0)
        return;

    auto* x = juce::X11Symbols::getInstance();
    XClientMessageEvent event {};
    event.type = ClientMessage;
    event.window = static_cast<::Window> (window);
    event.message_type = windowSystem->getAtoms().XembedMsgType;
    // Format 32 makes data.l the payload: the time in l[0], the message code in l[1], such as 4
    // for focusIn.
    event.format = 32;
    event.data.l[0] = CurrentTime;
    event.data.l[1] = static_cast<long> (message);
    // Errors are ignored because the embedded window may already be gone.
    withXErrorsIgnored (display, [&]
    {
        // With no event mask, X delivers the event to the client that created the window.
        x->xSendEvent (display, event.window, False, NoEventMask, reinterpret_cast<XEvent*> (&event));
    });
}
} // namespace qvn::web::detail
