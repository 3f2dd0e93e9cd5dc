// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The project's own web view for Linux. The page runs in a separate helper process
// (qvn-webview-helper, shipped beside the plug-in's binary) that owns GTK and WebKitGTK; this
// component embeds the helper's window by XEmbed and speaks the page protocol of the framework's
// front-end library (window.__JUCE__), so a page written for it runs unchanged.

#include "VisibilityWatch.h"
#include "WebProtocol.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::web
{
class WebBrowserComponent;

// Something that adds its own settings to a value of T (the relays add themselves to the options).
template <typename T>
class OptionsBuilder
{
public:
    virtual ~OptionsBuilder() = default;
    virtual T buildOptions (const T& initialOptions) = 0;
};

// Told when a browser built with its options comes and goes (the relays use it to reach the page),
// and when its page goes (a new load replaces it, or the helper or its page has died): whatever
// that page had begun, it will not finish.
class WebViewLifetimeListener
{
public:
    virtual ~WebViewLifetimeListener() = default;
    virtual void webViewConstructed (WebBrowserComponent*) = 0;
    virtual void webViewDestructed (WebBrowserComponent*) = 0;
    virtual void webViewPageGone (WebBrowserComponent*) {}
};

class WebBrowserComponent : public juce::Component
{
public:
    struct Resource
    {
        std::vector<std::byte> data;
        juce::String mimeType;
    };

    // Called with the path of a URL under the resource root, "/..." ("/" for the root itself).
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;
    using NativeEventListener = std::function<void (const juce::var&)>;

    class Options
    {
    public:
        enum class Backend
        {
            defaultBackend
        };

        Options withBackend (Backend) const;
        Options withNativeIntegrationEnabled (bool enabled = true) const;
        Options withOptionsFrom (OptionsBuilder<Options>& builder) const;
        Options withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const;
        Options withResourceProvider (ResourceProvider provider, const juce::String& allowedOrigin = {}) const;
        Options withPageBackgroundColour (juce::Colour) const;
        // Appends a value to the named list in window.__JUCE__.initialisationData.
        Options withInitialisationData (const juce::String& name, const juce::var& value) const;
        Options withWebViewLifetimeListener (WebViewLifetimeListener*) const;

        bool isNativeIntegrationEnabled() const { return nativeIntegration; }
        juce::Colour getPageBackgroundColour() const { return background; }
        const ResourceProvider& getResourceProvider() const { return provider; }
        const juce::String& getAllowedOrigin() const { return allowedOrigin; }
        const std::vector<std::pair<juce::Identifier, NativeEventListener>>& getEventListeners() const { return listeners; }
        const std::vector<WebViewLifetimeListener*>& getLifetimeListeners() const { return lifetimeListeners; }
        // The lists named in window.__JUCE__.initialisationData, in the order added.
        const std::vector<std::pair<juce::String, juce::Array<juce::var>>>& getInitialisationData() const { return initialisationData; }

    private:
        bool nativeIntegration = false;
        juce::Colour background { 0xff1b1b1b };
        ResourceProvider provider;
        juce::String allowedOrigin;
        std::vector<std::pair<juce::Identifier, NativeEventListener>> listeners;
        std::vector<WebViewLifetimeListener*> lifetimeListeners;
        std::vector<std::pair<juce::String, juce::Array<juce::var>>> initialisationData;
    };

    // The channel to the page. The default one starts the helper process; tests give their own.
    class Transport
    {
    public:
        virtual ~Transport() = default;
        // Starts the session; frames from the page and the end of the session are reported on the
        // message thread. Returns false if it could not start.
        virtual bool start (std::function<void (const protocol::Frame&)> onFrame, std::function<void()> onClosed) = 0;
        // Never blocks. A frame with a key is a state that a newer frame with the same key makes
        // obsolete: a peer that stops reading gets only the newest of each (see FrameWriter).
        virtual void send (const protocol::Frame&, std::string_view key) = 0;
        virtual int getProcessId() const { return -1; }
    };

    explicit WebBrowserComponent (const Options&);
    WebBrowserComponent (const Options&, std::unique_ptr<Transport>);
    ~WebBrowserComponent() override;

    void goToURL (const juce::String& url);

    // Asked before every navigation and every request to open a window; false cancels it.
    virtual bool pageAboutToLoad (const juce::String& newURL);

    // Sends an event to the page's window.__JUCE__.backend listeners. Dropped (not queued) while the
    // component is not visible; held until the page's scripts have spoken if they have not yet; and
    // while the page cannot be seen (below), only the newest of each id and type waits.
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);

    // Whether the page can be seen: this component and its parents visible and its window mapped, not
    // minimised (see VisibilityWatch). While it cannot, events to it wait, and go together, one
    // script, as soon as it can again.
    bool isPageVisible() const noexcept { return visibility.isVisible(); }

    // Called when isPageVisible() changes (after the waiting events went out): whoever feeds the
    // page may rest while nobody sees it.
    std::function<void()> onPageVisibilityChange;

    // The size in physical pixels of the host's window that this component's window was put in (a
    // plug-in editor's area), 0 by 0 for a window of its own; see VisibilityWatch.
    juce::Point<int> getHostArea() const noexcept { return visibility.getHostArea(); }
    std::function<void()> onHostAreaChange;

    // While one exists, events go out together, in one script, when it ends (or, if the page cannot
    // be seen then, when it can): each script costs the helper and the page far more than the events
    // in it. Of events with the same id and type only the newest goes. Each listener still runs on
    // its own: one that throws stops no other.
    class EventBatch
    {
    public:
        explicit EventBatch (WebBrowserComponent&);
        ~EventBatch();

    private:
        juce::WeakReference<WebBrowserComponent> browser;
        JUCE_DECLARE_NON_COPYABLE (EventBatch)
    };

    static juce::String getResourceProviderRoot();

    void setPageBackgroundColour (juce::Colour);

    // False once the helper or its web process has died (the component then paints a notice).
    bool isHelperRunning() const;

    // True once the page has loaded or spoken; until then the component shows its own painting.
    bool isPageShown() const { return pageShown; }

    // Device pixels per CSS pixel at which the view renders (1 until the helper has said).
    double getPageScale() const { return pageScale; }

    // The helper's process id, or -1 (for measurements and tests).
    int getHelperProcessId() const;

    // The path of the helper executable: beside the running binary (the plug-in's shared object or
    // the Standalone's executable).
    static juce::File getHelperExecutable();

    // The script the page gets at document start (exposed for tests).
    juce::String getUserScript() const;

    void paint (juce::Graphics&) override;
    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void focusGained (FocusChangeType) override;
    void focusLost (FocusChangeType) override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    void startSession();
    void handleFrame (const protocol::Frame&);
    void handlePageMessage (std::string_view json);
    void handleResourceRequest (const protocol::Frame&);
    void sessionEnded();
    void pageGone();
    void releaseEmbedded();
    void placeEmbedded();
    void focusPage();
    void tellEmbeddedItHasFocus (bool);
    void sendKey (const juce::KeyPress&);
    void markPageReady();
    void showPage();
    void embed (unsigned long windowId);
    struct HeldEvent
    {
        juce::String id, type, json;
    };
    void sendEvent (const juce::String& eventId, const juce::String& eventType, const juce::String& json);
    void sendEvents (const std::vector<HeldEvent>&);
    void releaseWaitingEvents();
    void pageVisibilityChanged();
    void send (protocol::Type, std::uint64_t id, std::string_view body, std::string_view key = {});

    Options options;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    bool running = false;
    bool pageReady = false;
    bool pageShown = false;
    unsigned long pendingWindow = 0;
    double pageScale = 1.0;
    juce::Colour background;
    std::vector<HeldEvent> heldEvents;
    int batchDepth = 0;
    // The newest of each id and type, waiting for the batch to end or the page to be seen again.
    std::vector<HeldEvent> waitingEvents;
    VisibilityWatch visibility { *this, [this] { pageVisibilityChanged(); } };

    // The helper's window is a native child of the editor's window: when the component moves within
    // that window (a parent moved it: the Standalone's notice bar coming or going), the framework's
    // XEmbed component is not told, and its window would stay where it was.
    struct MoveWatch : juce::ComponentMovementWatcher
    {
        explicit MoveWatch (WebBrowserComponent& b) : juce::ComponentMovementWatcher (&b), browser (b) {}
        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;
        void componentMovedOrResized (bool wasMoved, bool) override
        {
            if (wasMoved)
                browser.placeEmbedded();
        }
        void componentPeerChanged() override {}
        void componentVisibilityChanged() override {}
        WebBrowserComponent& browser;
    };
    MoveWatch moveWatch { *this };

    // Keyboard focus. The page has it once clicked (or the component focused) until another
    // component takes it; the view is told so with XEmbed's focus messages, and keys the framework
    // receives go on to it. A window losing the focus does not take it from the page: GTK hosts keep
    // the keyboard focus in their own window and send the plug-in's window the keys (jalv, Ardour).
    // Those keys reach the window's top-level component while nothing is focused, hence the
    // listener there.
    struct HostKeys : juce::KeyListener
    {
        explicit HostKeys (WebBrowserComponent& b) : browser (b) {}
        bool keyPressed (const juce::KeyPress&, juce::Component*) override;
        WebBrowserComponent& browser;
    };
    HostKeys hostKeys { *this };
    juce::Component::SafePointer<juce::Component> keySource;
    bool pageFocused = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WebBrowserComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebBrowserComponent)
};

// The helper process behind the default transport: posix_spawn, one end of a socketpair on fd 3,
// nothing else inherited; non-blocking sends with a queue.
std::unique_ptr<WebBrowserComponent::Transport> makeHelperTransport (const juce::File& executable);

// Escapes a string as a JavaScript string literal (double quotes), safe for evaluation.
juce::String toJavaScriptString (const juce::String&);
} // namespace qvn::web
