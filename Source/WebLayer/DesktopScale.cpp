// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// Kept apart: it needs the framework's X11 declarations, and with them Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "DesktopScale.h"

namespace qvn::web
{
// Returns 1 at each point where no display, no resource property or no usable value is found, so a
// failure anywhere leaves the page at its normal size.
double desktopFontScale()
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return 1.0;

    auto* x = juce::X11Symbols::getInstance();
    // Passing True means the atom is only looked up, never created: a server where no resources
    // were ever set returns None here.
    const auto property = x->xInternAtom (display, "RESOURCE_MANAGER", True);
    if (property == None)
        return 1.0;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    juce::String resources;
    // The length is counted in 32-bit units, so at most 256 kB of the root window's resources are
    // read and anything past that is cut off.
    if (x->xGetWindowProperty (display, x->xRootWindow (display, x->xDefaultScreen (display)), property, 0, 65536, False, XA_STRING,
                               &type, &format, &count, &remaining, &data) == Success
        && data != nullptr)
    {
        // Only 8-bit string data is taken, and the buffer is freed in either case.
        if (type == XA_STRING && format == 8)
            resources = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (count));
        x->xFree (data);
    }

    // The first "Xft.dpi" line whose value lies in 48..960 wins, so "Xft.dpi: 144" gives 1.5. A
    // value out of range, or text that reads as 0, is skipped and the search goes on.
    for (const auto& line : juce::StringArray::fromLines (resources))
        if (line.trimStart().startsWith ("Xft.dpi:"))
            if (const auto dpi = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue(); dpi >= 48.0 && dpi <= 960.0)
                return dpi / 96.0;
    return 1.0;
}
} // namespace qvn::web
