// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// Kept apart: it needs the framework's X11 declarations, and with them Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "VisibilityWatch.h"
#include "XErrorTrap.h"

#include <algorithm>
#include <vector>

namespace qvn::web
{
// A window and its ancestors, watched on a display connection of its own: map and unmap, reparent
// and destruction (the chain changes), and the window manager's state properties (minimised).
// Nothing of it is sent by the framework's own connection. Its events are read on the message
// thread, when the connection's socket has some.
class VisibilityWatch::WindowWatch
{
public:
    WindowWatch (std::function<void()> changed, std::function<void()> hostAreaChanged)
        : onChange (std::move (changed)), onHostAreaChange (std::move (hostAreaChanged)) {}

    ~WindowWatch()
    {
        if (display == nullptr)
            return;
        juce::LinuxEventLoop::unregisterFdCallback (x->xConnectionNumber (display));
        x->xCloseDisplay (display); // ends this connection's interest in the host's windows
    }

    // The window to watch, 0 for none.
    void watch (::Window newWindow)
    {
        if (newWindow == window || (display == nullptr && ! connect()))
            return;
        window = newWindow;
        watchAncestors();
        readEvents();
    }

    // Viewable and not minimised; true while there is nothing to watch or X cannot tell.
    bool isViewable() const noexcept { return viewable; }

    juce::Point<int> getHostArea() const noexcept { return hostArea; }

private:
    // To the display the framework uses, once there is a window on it.
    bool connect()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* shared = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
        if (shared == nullptr)
            return false;

        x = juce::X11Symbols::getInstance();
        display = x->xOpenDisplay (DisplayString (shared));
        if (display == nullptr)
            return false;

        wmState = x->xInternAtom (display, "WM_STATE", True);
        netWmState = x->xInternAtom (display, "_NET_WM_STATE", True);
        netWmStateHidden = x->xInternAtom (display, "_NET_WM_STATE_HIDDEN", True);

        // The framework may call a callback of one round after an earlier one of that round has
        // deleted this watch (a host closing its editor on a click): it finds the flag gone.
        juce::LinuxEventLoop::registerFdCallback (x->xConnectionNumber (display),
                                                  [this, guard = std::weak_ptr<bool> (alive)] (int)
                                                  {
                                                      if (! guard.expired())
                                                          readEvents();
                                                  });
        return true;
    }

    void watchAncestors()
    {
        detail::withXErrorsIgnored (display, [this]
        {
            for (const auto w : watched)
                x->xSelectInput (display, w, NoEventMask);
            watched.clear();

            // Each is selected before its parent is asked for, so that no reparenting goes unseen.
            for (auto w = window; w != 0;)
            {
                x->xSelectInput (display, w, StructureNotifyMask | PropertyChangeMask);
                watched.push_back (w);

                ::Window root = 0, parent = 0, *children = nullptr;
                unsigned int numChildren = 0;
                if (x->xQueryTree (display, w, &root, &parent, &children, &numChildren) == 0)
                    break;
                if (children != nullptr)
                    x->xFree (children);
                w = parent != root ? parent : 0;
            }
        });
        updateViewable();
        updateHostArea();
    }

    // The window's parent, if the window is not one the window manager manages (it has WM_STATE).
    void updateHostArea()
    {
        juce::Point<int> now;
        if (watched.size() >= 2 && longs (watched[0], wmState, wmState).empty())
            detail::withXErrorsIgnored (display, [&]
            {
                XWindowAttributes attributes {};
                if (x->xGetWindowAttributes (display, watched[1], &attributes) != 0)
                    now = { attributes.width, attributes.height };
            });

        if (now != hostArea)
        {
            hostArea = now;
            onHostAreaChange();
        }
    }

    // Reads all that has come; what its own requests read on the way is read too (Xlib queues it
    // where the socket's readiness no longer shows it).
    void readEvents()
    {
        for (;;)
        {
            bool chainChanged = false, stateChanged = false, areaChanged = false;

            while (x->xPending (display) > 0)
            {
                XEvent event;
                x->xNextEvent (display, &event);

                if (event.type == ReparentNotify || event.type == DestroyNotify)
                    chainChanged = true;
                else if (event.type == ConfigureNotify)
                    areaChanged = areaChanged || (watched.size() >= 2 && event.xconfigure.window == watched[1]);
                else if (event.type == MapNotify || event.type == UnmapNotify)
                    stateChanged = true;
                else if (event.type == PropertyNotify)
                    stateChanged = stateChanged || event.xproperty.atom == wmState || event.xproperty.atom == netWmState;
            }

            if (chainChanged)
                watchAncestors();
            else if (stateChanged || areaChanged)
            {
                if (stateChanged)
                    updateViewable();
                updateHostArea();
            }
            else
                return;
        }
    }

    void updateViewable()
    {
        bool now = true;
        if (window != 0)
            detail::withXErrorsIgnored (display, [&]
            {
                XWindowAttributes attributes {};
                if (x->xGetWindowAttributes (display, window, &attributes) != 0)
                    now = attributes.map_state == IsViewable;
                for (const auto w : watched)
                    now = now && ! isMinimised (w);
            });

        if (now != viewable)
        {
            viewable = now;
            onChange();
        }
    }

    // A window's property of 32-bit values of the given type; empty if it has none.
    std::vector<long> longs (::Window w, Atom property, Atom type) const
    {
        std::vector<long> values;
        if (property == None)
            return values;
        Atom actualType = None;
        int actualFormat = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (x->xGetWindowProperty (display, w, property, 0, 64, False, type, &actualType, &actualFormat, &count,
                                   &remaining, &data) == Success
            && data != nullptr)
        {
            if (actualType == type && actualFormat == 32)
                values.assign (reinterpret_cast<const long*> (data), reinterpret_cast<const long*> (data) + count);
            x->xFree (data);
        }
        return values;
    }

    // As the window manager says: WM_STATE iconic, or _NET_WM_STATE with "hidden".
    bool isMinimised (::Window w) const
    {
        const auto state = longs (w, wmState, wmState);
        if (! state.empty() && state[0] == IconicState)
            return true;
        const auto netState = longs (w, netWmState, XA_ATOM);
        return netWmStateHidden != None
               && std::find (netState.begin(), netState.end(), static_cast<long> (netWmStateHidden)) != netState.end();
    }

    std::function<void()> onChange, onHostAreaChange;
    juce::X11Symbols* x = nullptr;
    ::Display* display = nullptr;
    Atom wmState = None, netWmState = None, netWmStateHidden = None;
    ::Window window = 0;
    std::vector<::Window> watched;
    bool viewable = true;
    juce::Point<int> hostArea;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};

//==============================================================================
VisibilityWatch::VisibilityWatch (juce::Component& c, std::function<void()> changed)
    : juce::ComponentMovementWatcher (&c),
      component (c),
      onChange (std::move (changed)),
      window (std::make_unique<WindowWatch> ([this] { update(); },
                                             [this]
                                             {
                                                 if (onHostAreaChange != nullptr)
                                                     onHostAreaChange();
                                             }))
{
    componentPeerChanged();
    visible = computeVisible();
}

VisibilityWatch::~VisibilityWatch() = default;

juce::Point<int> VisibilityWatch::getHostArea() const noexcept { return window->getHostArea(); }

void VisibilityWatch::componentPeerChanged()
{
    auto* peer = component.getPeer();
    window->watch (peer != nullptr ? (::Window) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()) : 0);
}

// Called when the framework's isShowing() changes...
void VisibilityWatch::componentVisibilityChanged() { update(); }

// ...which alone would miss a component without a window whose visible flags change.
void VisibilityWatch::componentVisibilityChanged (juce::Component& c)
{
    juce::ComponentMovementWatcher::componentVisibilityChanged (c);
    update();
}

bool VisibilityWatch::computeVisible() const
{
    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
        if (! c->isVisible())
            return false;

    auto* peer = component.getPeer();
    return peer == nullptr || (! peer->isMinimised() && window->isViewable());
}

void VisibilityWatch::update()
{
    const auto now = computeVisible();
    if (now == visible)
        return;
    visible = now;
    if (onChange != nullptr)
        onChange();
}
} // namespace qvn::web
