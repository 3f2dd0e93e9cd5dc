// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// Kept apart: it needs the framework's X11 declarations, and with them Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "XErrorTrap.h"

namespace qvn::web::detail
{
namespace
{
int ignoreError (::Display*, XErrorEvent*) { return 0; }
} // namespace

void withXErrorsIgnored (const std::function<void()>& fn)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    withXErrorsIgnored (windowSystem != nullptr ? windowSystem->getDisplay() : nullptr, fn);
}

void withXErrorsIgnored (::Display* display, const std::function<void()>& fn)
{
    if (display == nullptr)
    {
        fn();
        return;
    }

    auto* x = juce::X11Symbols::getInstance();
    x->xSync (display, False); // earlier requests' errors still go to whoever handled them before
    const auto previous = x->xSetErrorHandler (ignoreError);
    fn();
    x->xSync (display, False); // collect this block's errors while they are still ignored
    x->xSetErrorHandler (previous);
}
} // namespace qvn::web::detail
