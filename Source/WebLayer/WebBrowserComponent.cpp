// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebBrowserComponent.h"
#include "PageJson.h"
#include "XEmbedMessage.h"
#include "XErrorTrap.h"

#include <algorithm>
#include <vector>

namespace qvn::web
{
namespace proto = protocol;

namespace
{
// More than any page needs before its first load completes; beyond it the oldest go.
constexpr std::size_t kMaxHeldEvents = 512;

juce::String colourHex (juce::Colour c)
{
    return juce::String::toHexString (static_cast<int> (c.getRed())).paddedLeft ('0', 2)
           + juce::String::toHexString (static_cast<int> (c.getGreen())).paddedLeft ('0', 2)
           + juce::String::toHexString (static_cast<int> (c.getBlue())).paddedLeft ('0', 2)
           + juce::String::toHexString (static_cast<int> (c.getAlpha())).paddedLeft ('0', 2);
}

std::string utf8 (const juce::String& s) { return s.toStdString(); }

// The X keysym of a key as the framework reports it, 0 for none. Its Linux key codes are a keysym's
// low byte, with a flag for the keys of the 0xff00 block (cursor, function and editing keys); a
// character is its own keysym (Latin-1) or Unicode's; with Ctrl the code is the key's plain keysym.
unsigned long keysymOf (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();
    const auto extended = juce::KeyPress::upKey & ~0xff;
    if ((code & extended) != 0)
        return 0xff00u | static_cast<unsigned long> (code & 0xff);
    for (const auto control : { juce::KeyPress::returnKey, juce::KeyPress::escapeKey, juce::KeyPress::tabKey, juce::KeyPress::backspaceKey })
        if (code == control)
            return 0xff00u | static_cast<unsigned long> (code);

    const auto character = static_cast<unsigned long> (key.getTextCharacter());
    if (character >= 0x20 && ! key.getModifiers().isCtrlDown())
        return character < 0x100 ? character : 0x01000000u | character;
    return code > 0x20 && code < 0x100 ? static_cast<unsigned long> (juce::CharacterFunctions::toLowerCase (static_cast<juce::juce_wchar> (code))) : 0;
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing beyond U+10FFFF.
// The framework's String and File code trusts its input to be valid and, given anything else, reads
// past its end, writes out of bounds or loops for ever.
bool isValidUtf8 (std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = static_cast<unsigned char> (text[i]);

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        // The sequence's length, and the range its second byte must lie in.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf) length = 2;
        else if (lead == 0xe0) { length = 3; low = 0xa0; }
        else if (lead == 0xed) { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) length = 3;
        else if (lead == 0xf0) { length = 4; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3) length = 4;
        else if (lead == 0xf4) { length = 4; high = 0x8f; }
        else return false;

        if (text.size() - i < length)
            return false;

        const auto second = static_cast<unsigned char> (text[i + 1]);

        if (second < low || second > high)
            return false;

        for (std::size_t k = 2; k < length; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xc0) != 0x80)
                return false;

        i += length;
    }

    return true;
}

// Text from the helper as a String, if it is valid UTF-8.
std::optional<juce::String> textFrom (std::string_view bytes)
{
    if (! isValidUtf8 (bytes))
        return std::nullopt;

    return juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()));
}

// The path of a resource request as the page's URL spells it, percent-decoded. Nothing if it is not
// printable ASCII, has a broken escape, or decodes to invalid UTF-8, a control character or a
// backslash: no file the page may load has such a name, and such paths are what the framework's
// file code breaks on.
std::optional<juce::String> resourcePathFrom (std::string_view raw)
{
    std::string decoded;
    decoded.reserve (raw.size());

    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        auto c = static_cast<unsigned char> (raw[i]);

        if (c <= 0x20 || c >= 0x7f)
            return std::nullopt;

        if (c == '%')
        {
            if (raw.size() - i < 3)
                return std::nullopt;

            const auto high = juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (raw[i + 1]));
            const auto low = juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (raw[i + 2]));

            if (high < 0 || low < 0)
                return std::nullopt;

            c = static_cast<unsigned char> (high * 16 + low);
            i += 2;
        }

        if (c < 0x20 || c == 0x7f || c == '\\')
            return std::nullopt;

        decoded += static_cast<char> (c);
    }

    return textFrom (decoded);
}

// XEmbed components let go of their windows, each waiting for the calls the framework queued for
// it on the message thread to run before it is deleted; any left at shutdown go while the
// display is still open (this is made after the window system, so it is deleted before it).
class ReleasedEmbeds : public juce::DeletedAtShutdown
{
public:
    ~ReleasedEmbeds() override
    {
        clearSingletonInstance();

        for (auto* component : waiting)
            destroy (component);
    }

    void add (juce::XEmbedComponent* component) { waiting.push_back (component); }

    void remove (juce::XEmbedComponent* component)
    {
        if (const auto it = std::find (waiting.begin(), waiting.end(), component); it != waiting.end())
        {
            waiting.erase (it);
            destroy (component);
        }
    }

    JUCE_DECLARE_SINGLETON (ReleasedEmbeds, false)

private:
    // The helper's window may already be gone; the framework's XEmbed code would still touch it.
    static void destroy (juce::XEmbedComponent* component)
    {
        detail::withXErrorsIgnored ([component] { delete component; });
    }

    std::vector<juce::XEmbedComponent*> waiting;
};

JUCE_IMPLEMENT_SINGLETON (ReleasedEmbeds)
} // namespace

//==============================================================================
using Options = WebBrowserComponent::Options;

Options Options::withBackend (Backend) const { return *this; }

Options Options::withNativeIntegrationEnabled (bool enabled) const
{
    auto o = *this;
    o.nativeIntegration = enabled;
    return o;
}

Options Options::withOptionsFrom (OptionsBuilder<Options>& builder) const { return builder.buildOptions (*this); }

Options Options::withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const
{
    auto o = *this;
    o.listeners.emplace_back (eventId, std::move (listener));
    return o;
}

Options Options::withResourceProvider (ResourceProvider p, const juce::String& origin) const
{
    auto o = *this;
    o.provider = std::move (p);
    o.allowedOrigin = origin;
    return o;
}

Options Options::withPageBackgroundColour (juce::Colour c) const
{
    auto o = *this;
    o.background = c;
    return o;
}

Options Options::withInitialisationData (const juce::String& name, const juce::var& value) const
{
    auto o = *this;
    for (auto& [key, list] : o.initialisationData)
        if (key == name)
        {
            list.add (value);
            return o;
        }
    o.initialisationData.emplace_back (name, juce::Array<juce::var> { value });
    return o;
}

Options Options::withWebViewLifetimeListener (WebViewLifetimeListener* l) const
{
    auto o = *this;
    if (l != nullptr)
        o.lifetimeListeners.push_back (l);
    return o;
}

//==============================================================================
juce::String toJavaScriptString (const juce::String& s)
{
    juce::String out;
    out.preallocateBytes (static_cast<size_t> (s.getNumBytesAsUTF8()) + 16);
    out << '"';
    for (auto p = s.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        switch (c)
        {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            case '<': out << "\\u003c"; break; // harmless anywhere, and no "</script>" surprises
            default:
                if (c < 0x20 || c == 0x2028 || c == 0x2029 || c == 0x7f)
                    out << "\\u" << juce::String::toHexString (static_cast<int> (c)).paddedLeft ('0', 4);
                else
                    out << juce::String::charToString (c);
        }
    }
    out << '"';
    return out;
}

//==============================================================================
WebBrowserComponent::WebBrowserComponent (const Options& o)
    : WebBrowserComponent (o, makeHelperTransport (getHelperExecutable()))
{
}

WebBrowserComponent::WebBrowserComponent (const Options& o, std::unique_ptr<Transport> t)
    : options (o), transport (std::move (t)), background (o.getPageBackgroundColour())
{
    setOpaque (true);
    setWantsKeyboardFocus (true);
    visibility.onHostAreaChange = [this]
    {
        if (onHostAreaChange != nullptr)
            onHostAreaChange();
    };
    for (auto* l : options.getLifetimeListeners())
        l->webViewConstructed (this);
    startSession();
}

WebBrowserComponent::~WebBrowserComponent()
{
    if (keySource != nullptr)
        keySource->removeKeyListener (&hostKeys);
    for (auto* l : options.getLifetimeListeners())
        l->webViewDestructed (this);
    releaseEmbedded();
    transport.reset(); // closes the socket: the helper and its web processes leave
}

juce::String WebBrowserComponent::getResourceProviderRoot() { return proto::kResourceRoot; }

juce::File WebBrowserComponent::getHelperExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentApplicationFile)
        .getSiblingFile ("qvn-webview-helper");
}

juce::String WebBrowserComponent::getUserScript() const
{
    if (! options.isNativeIntegrationEnabled())
        return {};

    auto* data = new juce::DynamicObject();
    const auto list = [] (std::initializer_list<juce::var> items) { return juce::var (juce::Array<juce::var> (items)); };
    data->setProperty ("__juce__platform", list ({ "linux" }));
    data->setProperty ("__juce__functions", list ({}));

    juce::Array<juce::var> eventIds;
    for (const auto& [id, fn] : options.getEventListeners())
        if (! id.toString().startsWith ("__juce__"))
            eventIds.addIfNotAlreadyThere (id.toString());
    data->setProperty ("__juce__registeredGlobalEventIds", eventIds);
    data->setProperty ("__juce__sliders", list ({}));
    data->setProperty ("__juce__toggles", list ({}));
    data->setProperty ("__juce__comboBoxes", list ({}));

    for (const auto& [name, values] : options.getInitialisationData())
        data->setProperty (name, values);

    const juce::var dataVar (data);
    return "window.__JUCE__ = {\n"
           "  initialisationData: " + juce::JSON::toString (dataVar, true) + ",\n"
           "  postMessage: function (message) { window.webkit.messageHandlers."
           + juce::String (proto::kMessageHandlerName) + ".postMessage (String (message)); }\n"
           "};\n";
}

void WebBrowserComponent::startSession()
{
    if (transport == nullptr)
        return;

    juce::Component::SafePointer<WebBrowserComponent> safeThis (this);
    running = transport->start (
        [safeThis] (const proto::Frame& f)
        {
            if (safeThis != nullptr)
                safeThis->handleFrame (f);
        },
        [safeThis]
        {
            if (safeThis != nullptr)
                safeThis->sessionEnded();
        });

    if (! running)
        return;

    send (proto::Type::init, 0, utf8 (getUserScript()));
    send (proto::Type::origin, 0, utf8 (options.getAllowedOrigin()));
    send (proto::Type::background, 0, utf8 (colourHex (background)), "background");
}

void WebBrowserComponent::send (proto::Type type, std::uint64_t id, std::string_view body, std::string_view key)
{
    if (running && transport != nullptr)
        transport->send (proto::Frame { type, id, std::string (body) }, key);
}

void WebBrowserComponent::goToURL (const juce::String& url)
{
    send (proto::Type::navigate, 0, utf8 (url));
}

bool WebBrowserComponent::pageAboutToLoad (const juce::String&) { return true; }

bool WebBrowserComponent::isHelperRunning() const { return running; }

int WebBrowserComponent::getHelperProcessId() const
{
    return running && transport != nullptr ? transport->getProcessId() : -1;
}

void WebBrowserComponent::setPageBackgroundColour (juce::Colour c)
{
    background = c;
    send (proto::Type::background, 0, utf8 (colourHex (c)), "background");
    repaint();
}

//==============================================================================
void WebBrowserComponent::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    if (! isVisible() || ! running || ! options.isNativeIntegrationEnabled())
        return;

    // A relay's events differ by their type ("valueChanged", "propertiesChanged"); a newer event of
    // the same id and type supersedes an older one.
    const auto type = object.getProperty ("eventType", {});
    sendEvent (eventId.toString(), type.isString() ? type.toString() : juce::String(), juce::JSON::toString (object, true));
}

void WebBrowserComponent::sendEvent (const juce::String& eventId, const juce::String& eventType, const juce::String& json)
{
    if (! pageReady)
    {
        // The page's backend object does not exist before its scripts have run; calling it would throw.
        if (heldEvents.size() >= kMaxHeldEvents)
            heldEvents.erase (heldEvents.begin());
        heldEvents.push_back ({ eventId, eventType, json });
        return;
    }

    if (batchDepth > 0 || ! isPageVisible())
    {
        waitingEvents.erase (std::remove_if (waitingEvents.begin(), waitingEvents.end(),
                                             [&] (const HeldEvent& e) { return e.id == eventId && e.type == eventType; }),
                             waitingEvents.end());
        waitingEvents.push_back ({ eventId, eventType, json });
        return;
    }

    sendEvents ({ { eventId, eventType, json } });
}

// One script for all; a listener that throws is reported after the others have run.
void WebBrowserComponent::sendEvents (const std::vector<HeldEvent>& events)
{
    if (events.empty())
        return;

    juce::String script ("if (window.__JUCE__ !== undefined && window.__JUCE__.backend !== undefined) {");
    // A newer script with the same events supersedes one the helper has not read yet.
    juce::String key ("event");

    for (const auto& e : events)
    {
        script << " try { window.__JUCE__.backend.emitByBackend (" << toJavaScriptString (e.id) << ", "
               << toJavaScriptString (e.json) << "); } catch (e) { setTimeout (() => { throw e; }); }";
        key << " " << e.id << " " << e.type;
    }

    send (proto::Type::evaluate, 0, utf8 (script + " }"), utf8 (key));
}

WebBrowserComponent::EventBatch::EventBatch (WebBrowserComponent& b) : browser (&b)
{
    ++b.batchDepth;
}

WebBrowserComponent::EventBatch::~EventBatch()
{
    if (browser != nullptr && --browser->batchDepth == 0)
        browser->releaseWaitingEvents();
}

void WebBrowserComponent::releaseWaitingEvents()
{
    if (batchDepth > 0 || ! isPageVisible())
        return;

    const auto events = std::move (waitingEvents);
    waitingEvents.clear();
    sendEvents (events);
}

void WebBrowserComponent::pageVisibilityChanged()
{
    releaseWaitingEvents();
    if (onPageVisibilityChange != nullptr)
        onPageVisibilityChange();
}

void WebBrowserComponent::markPageReady()
{
    if (pageReady)
        return;
    pageReady = true;
    auto held = std::move (heldEvents);
    heldEvents.clear();
    for (const auto& e : held)
        sendEvent (e.id, e.type, e.json);
}

void WebBrowserComponent::showPage()
{
    if (pageShown)
        return;
    pageShown = true;
    embed (pendingWindow);
}

void WebBrowserComponent::embed (unsigned long windowId)
{
    if (windowId == 0)
        return;
    releaseEmbedded();
    detail::withXErrorsIgnored ([&]
    {
        // The framework's own focus handling would move the X focus into the helper's window, which a
        // host or window manager takes back at once, and tell the view it lost the focus whenever the
        // editor's window did: this component looks after the focus instead.
        embedded = std::make_unique<juce::XEmbedComponent> (windowId, false, false);
        addAndMakeVisible (*embedded);
        embedded->setBounds (getLocalBounds());
    });
}

void WebBrowserComponent::visibilityChanged()
{
    if (! isVisible())
    {
        // Nothing is delivered to a hidden browser, not even later.
        heldEvents.clear();
        waitingEvents.clear();
    }
}

//==============================================================================
void WebBrowserComponent::handleFrame (const proto::Frame& f)
{
    switch (f.type)
    {
        case proto::Type::window:
        {
            // Embedded once the page is there, so that until then the component's own painting shows
            // rather than an empty view.
            pendingWindow = std::strtoul (f.body.c_str(), nullptr, 10);
            if (pageShown)
                embed (pendingWindow);
            break;
        }
        case proto::Type::message:
            if (isValidUtf8 (f.body))
                handlePageMessage (f.body);
            break;
        case proto::Type::resourceRequest: handleResourceRequest (f); break;
        case proto::Type::navigationQuestion:
        {
            juce::Component::SafePointer<WebBrowserComponent> safeThis (this);
            const auto url = textFrom (f.body);
            const bool allowed = url.has_value() && pageAboutToLoad (*url);
            if (safeThis != nullptr)
                send (proto::Type::navigationAnswer, f.id, allowed ? "1" : "0");
            break;
        }
        case proto::Type::loadState:
            // A page's backend object exists once its scripts have run, which may be after it has
            // loaded (module scripts): events wait for the page to speak (handlePageMessage).
            if (f.body == "started")
            {
                pageReady = false;
                pageGone();
            }
            else if (f.body == "finished" || f.body == "failed")
                showPage();
            break;
        case proto::Type::crash: sessionEnded(); break;
        case proto::Type::focus: focusPage(); break;
        case proto::Type::scale:
            if (const auto text = textFrom (f.body))
                if (const auto scale = text->getDoubleValue(); scale >= 0.25 && scale <= 16.0)
                    pageScale = scale;
            break;
        case proto::Type::init:
        case proto::Type::origin:
        case proto::Type::background:
        case proto::Type::navigate:
        case proto::Type::evaluate:
        case proto::Type::resource:
        case proto::Type::navigationAnswer:
        case proto::Type::key:
            break; // the helper never sends these
    }
}

void WebBrowserComponent::handlePageMessage (std::string_view message)
{
    if (! options.isNativeIntegrationEnabled())
        return;

    const auto parsed = parsePageJson (message);
    auto* object = parsed.has_value() ? parsed->getDynamicObject() : nullptr;
    if (object == nullptr || ! object->hasProperty ("eventId") || ! object->getProperty ("eventId").isString())
        return;

    // Whoever posted this has the backend object: the page's scripts are running.
    markPageReady();
    showPage();

    const auto eventId = object->getProperty ("eventId").toString();
    const auto payload = object->getProperty ("payload");

    juce::Component::SafePointer<WebBrowserComponent> safeThis (this);
    for (const auto& [id, listener] : options.getEventListeners())
    {
        if (safeThis == nullptr)
            return;
        if (id.toString() == eventId && listener != nullptr)
            listener (payload);
    }
}

void WebBrowserComponent::handleResourceRequest (const proto::Frame& f)
{
    const auto path = resourcePathFrom (f.body);
    std::optional<Resource> resource;
    if (const auto& provider = options.getResourceProvider(); provider != nullptr && path.has_value())
        resource = provider (path->isEmpty() ? juce::String ("/") : *path);

    if (! resource.has_value())
    {
        send (proto::Type::resource, f.id, proto::resourceBody (404, "text/plain", {}));
        return;
    }

    const std::string_view bytes (reinterpret_cast<const char*> (resource->data.data()), resource->data.size());
    send (proto::Type::resource, f.id, proto::resourceBody (200, utf8 (resource->mimeType), bytes));
}

void WebBrowserComponent::sessionEnded()
{
    running = false;
    pageReady = false;
    pendingWindow = 0;
    heldEvents.clear();
    releaseEmbedded();
    repaint(); // the transport stays: it is closed already and may be the caller
    pageGone();
}

void WebBrowserComponent::pageGone()
{
    pageFocused = false;
    juce::Component::SafePointer<WebBrowserComponent> safeThis (this);
    for (auto* l : options.getLifetimeListeners())
        if (safeThis != nullptr)
            l->webViewPageGone (this);
}

//==============================================================================
void WebBrowserComponent::paint (juce::Graphics& g)
{
    g.fillAll (background);
    if (! running)
    {
        g.setColour (background.contrasting (0.6f));
        g.setFont (15.0f);
        g.drawFittedText ("The editor's web view has stopped.\nClose and reopen the editor to restart it.",
                          getLocalBounds().reduced (20), juce::Justification::centred, 3);
    }
}

void WebBrowserComponent::resized()
{
    if (embedded != nullptr)
        detail::withXErrorsIgnored ([this] { embedded->setBounds (getLocalBounds()); });
}

void WebBrowserComponent::placeEmbedded()
{
    if (embedded != nullptr)
        detail::withXErrorsIgnored ([this] { embedded->updateEmbeddedBounds(); });
}

//==============================================================================
void WebBrowserComponent::focusPage()
{
    pageFocused = true;
    grabKeyboardFocus();
    tellEmbeddedItHasFocus (true);
}

void WebBrowserComponent::focusGained (FocusChangeType)
{
    if (pageShown)
        focusPage();
}

void WebBrowserComponent::focusLost (FocusChangeType)
{
    // Nothing focused now: the window lost the focus, and the host may still send the keys.
    if (juce::Component::getCurrentlyFocusedComponent() == nullptr || ! pageFocused)
        return;
    pageFocused = false;
    tellEmbeddedItHasFocus (false);
}

void WebBrowserComponent::tellEmbeddedItHasFocus (bool focused)
{
    if (embedded == nullptr)
        return;
    if (focused)
    {
        detail::sendXEmbedMessage (pendingWindow, detail::XEmbedFocus::windowActivate);
        detail::sendXEmbedMessage (pendingWindow, detail::XEmbedFocus::focusIn);
    }
    else
        detail::sendXEmbedMessage (pendingWindow, detail::XEmbedFocus::focusOut);
}

bool WebBrowserComponent::keyPressed (const juce::KeyPress& key)
{
    if (! pageFocused)
        return false;
    sendKey (key);
    return true;
}

bool WebBrowserComponent::HostKeys::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    return juce::Component::getCurrentlyFocusedComponent() == nullptr && browser.keyPressed (key);
}

// The key as a press and a release: the framework reports no releases of its own.
void WebBrowserComponent::sendKey (const juce::KeyPress& key)
{
    const auto keysym = keysymOf (key);
    if (keysym == 0)
        return;
    const auto& modifiers = key.getModifiers();
    const auto state = (modifiers.isShiftDown() ? 1 : 0) | (modifiers.isCtrlDown() ? 4 : 0) | (modifiers.isAltDown() ? 8 : 0);
    for (const char* what : { "press", "release" })
        send (proto::Type::key, 0, std::string (what) + " " + std::to_string (keysym) + " " + std::to_string (state));
}

void WebBrowserComponent::parentHierarchyChanged()
{
    auto* top = getTopLevelComponent();
    if (top == keySource.getComponent())
        return;
    if (keySource != nullptr)
        keySource->removeKeyListener (&hostKeys);
    keySource = top != this ? top : nullptr;
    if (keySource != nullptr)
        keySource->addKeyListener (&hostKeys);
}

void WebBrowserComponent::releaseEmbedded()
{
    if (embedded == nullptr)
        return;

    // The framework's XEmbed component answers a resize of the helper's window with a call to
    // itself posted to the message thread; deleted before that call runs, it would be used after
    // its deletion. So it lets go of the window (which ends such posts) and is deleted by a call
    // queued after them.
    auto* released = embedded.release();
    removeChildComponent (released);
    detail::withXErrorsIgnored ([released] { released->removeClient(); });
    ReleasedEmbeds::getInstance()->add (released);
    juce::MessageManager::callAsync ([released]
    {
        if (auto* waiting = ReleasedEmbeds::getInstanceWithoutCreating())
            waiting->remove (released);
    });
}
} // namespace qvn::web
