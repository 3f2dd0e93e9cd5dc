// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace qvn::web
{
// Whether a component can be seen, with a call whenever that changes. The framework follows its
// components' visible flags and whether its own top-level window is minimised, but not a window the
// host unmaps: a host often "closes" its plug-in window by unmapping it (or an ancestor, or
// minimising it), and the editor inside is never told. So on X11 the component's window and its
// ancestors are watched too, through a display connection of this watch's own.
class VisibilityWatch : private juce::ComponentMovementWatcher
{
public:
    VisibilityWatch (juce::Component&, std::function<void()> onChange);
    ~VisibilityWatch() override;

    // The component and its parents are visible and, once it has a window, that window is viewable
    // (it and its ancestors mapped) and none of its ancestors minimised. A component without a
    // window yet counts as visible: its host is about to show it.
    bool isVisible() const noexcept { return visible; }

    // The size, in physical pixels, of the host's window that the component's window was put in (a
    // plug-in's editor: the area the host gives it), or 0 by 0 for a window of its own (a top-level
    // window, whose parent is the root or a window manager's frame). Called when it changes:
    std::function<void()> onHostAreaChange;
    juce::Point<int> getHostArea() const noexcept;

private:
    class WindowWatch;

    using juce::ComponentMovementWatcher::componentMovedOrResized;
    void componentMovedOrResized (bool, bool) override {}
    void componentPeerChanged() override;
    void componentVisibilityChanged() override;
    void componentVisibilityChanged (juce::Component&) override;
    void update();
    bool computeVisible() const;

    juce::Component& component;
    std::function<void()> onChange;
    std::unique_ptr<WindowWatch> window;
    bool visible = false;

    JUCE_DECLARE_NON_COPYABLE (VisibilityWatch)
};
} // namespace qvn::web
