// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The web-view helper: a separate process that owns GTK and WebKitGTK so that the plug-in (and the
// host that loads it) never does. It shows one web view in a GtkPlug, which the plug-in embeds by
// XEmbed, and talks to the plug-in over the socket on fd 3 (see WebProtocol.h). It exits when that
// socket closes.

#include "../WebProtocol.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>

namespace
{
namespace proto = qvn::web::protocol;

struct PendingNavigation
{
    WebKitPolicyDecision* decision = nullptr;
    bool newWindow = false;
    std::string uri;
};

struct Helper
{
    int fd = proto::kHelperSocketFd;
    proto::FrameDecoder decoder;
    proto::FrameWriter writer;
    guint writeWatch = 0;

    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    GdkRGBA background { 27.0 / 255.0, 27.0 / 255.0, 27.0 / 255.0, 1.0 };
    GtkCssProvider* plugStyle = nullptr;
    std::string allowedOrigin;

    double reportedScale = 0.0;

    std::uint64_t nextId = 1;
    std::map<std::uint64_t, WebKitURISchemeRequest*> resourceRequests;
    std::map<std::uint64_t, PendingNavigation> navigations;
    bool quitting = false;
};

Helper helper;

void quit()
{
    if (! helper.quitting)
    {
        helper.quitting = true;
        gtk_main_quit();
    }
}

gboolean onWritable (gint, GIOCondition, gpointer);

void flushWrites()
{
    const auto result = helper.writer.flush (helper.fd);
    if (result == proto::FrameWriter::Result::closed)
        return quit();
    if (result == proto::FrameWriter::Result::wouldBlock && helper.writeWatch == 0)
        helper.writeWatch = g_unix_fd_add (helper.fd, G_IO_OUT, onWritable, nullptr);
}

gboolean onWritable (gint, GIOCondition, gpointer)
{
    helper.writeWatch = 0;
    flushWrites();
    return G_SOURCE_REMOVE;
}

void send (proto::Type type, std::uint64_t id, std::string_view body)
{
    helper.writer.queue (type, id, body);
    flushWrites();
}

//==============================================================================
void finishResource (WebKitURISchemeRequest* request, int status, const std::string& mimeType, std::string_view bytes)
{
    auto* data = g_bytes_new (bytes.data(), bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes (data);
    g_bytes_unref (data);

    auto* response = webkit_uri_scheme_response_new (stream, static_cast<gint64> (bytes.size()));
    g_object_unref (stream);
    webkit_uri_scheme_response_set_status (response, static_cast<guint> (status), nullptr);
    webkit_uri_scheme_response_set_content_type (response, mimeType.empty() ? "application/octet-stream" : mimeType.c_str());

    auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append (headers, "Content-Security-Policy", proto::kContentSecurityPolicy);
    soup_message_headers_append (headers, "Cache-Control", "no-store");
    if (! helper.allowedOrigin.empty())
        soup_message_headers_append (headers, "Access-Control-Allow-Origin", helper.allowedOrigin.c_str());
    webkit_uri_scheme_response_set_http_headers (response, headers); // takes the headers

    webkit_uri_scheme_request_finish_with_response (request, response);
    g_object_unref (response);
}

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const std::string uri = webkit_uri_scheme_request_get_uri (request);

    // Only the resource root is answered by the host; any other juce: address does not exist.
    if (uri.rfind (proto::kResourceRoot, 0) != 0 && uri + "/" != proto::kResourceRoot)
        return finishResource (request, 404, "text/plain", {});

    const char* path = webkit_uri_scheme_request_get_path (request);
    const auto id = helper.nextId++;
    helper.resourceRequests[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));
    send (proto::Type::resourceRequest, id, (path != nullptr && *path != 0) ? path : "/");
}

void answerResource (const proto::Frame& f)
{
    const auto it = helper.resourceRequests.find (f.id);
    if (it == helper.resourceRequests.end())
        return;
    auto* request = it->second;
    helper.resourceRequests.erase (it);

    proto::ResourceAnswer answer;
    if (proto::parseResourceBody (f.body, answer))
        finishResource (request, answer.status, answer.mimeType, answer.bytes);
    else
        finishResource (request, 404, "text/plain", {});
    g_object_unref (request);
}

//==============================================================================
gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;

    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    auto* request = webkit_navigation_action_get_request (action);
    const char* uri = webkit_uri_request_get_uri (request);

    const auto id = helper.nextId++;
    PendingNavigation pending;
    pending.decision = WEBKIT_POLICY_DECISION (g_object_ref (decision));
    pending.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    pending.uri = uri != nullptr ? uri : "";
    send (proto::Type::navigationQuestion, id, pending.uri);
    helper.navigations[id] = std::move (pending);
    return TRUE; // answered later, when the host has decided
}

void answerNavigation (const proto::Frame& f)
{
    const auto it = helper.navigations.find (f.id);
    if (it == helper.navigations.end())
        return;
    auto pending = std::move (it->second);
    helper.navigations.erase (it);

    const bool allowed = f.body == "1";
    if (pending.newWindow)
    {
        // The view never opens windows; an allowed one is shown in place.
        webkit_policy_decision_ignore (pending.decision);
        if (allowed && helper.view != nullptr)
            webkit_web_view_load_uri (helper.view, pending.uri.c_str());
    }
    else if (allowed)
        webkit_policy_decision_use (pending.decision);
    else
        webkit_policy_decision_ignore (pending.decision);

    g_object_unref (pending.decision);
}

//==============================================================================
void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    auto* value = webkit_javascript_result_get_js_value (result);
    if (! jsc_value_is_string (value))
        return;
    gchar* text = jsc_value_to_string (value);
    if (text != nullptr && std::strlen (text) <= proto::kMaxPageMessageBytes)
        send (proto::Type::message, 0, text);
    g_free (text);
}

void onLoadChanged (WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    switch (event)
    {
        case WEBKIT_LOAD_STARTED: send (proto::Type::loadState, 0, "started"); break;
        case WEBKIT_LOAD_COMMITTED: send (proto::Type::loadState, 0, "committed"); break;
        case WEBKIT_LOAD_FINISHED: send (proto::Type::loadState, 0, "finished"); break;
        case WEBKIT_LOAD_REDIRECTED: break;
    }
}

gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer)
{
    send (proto::Type::loadState, 0, "failed");
    return TRUE; // no error page: the view keeps showing what it had
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED          ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                          : "terminated";
    send (proto::Type::crash, 0, why);
    quit();
}

// Unembedding (the plug-in reparents the window to the root when it lets go) would destroy the plug
// and the view with it; the session ends only when the socket closes.
gboolean onPlugDelete (GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

void onPlugDestroyed (GtkWidget*, gpointer)
{
    helper.plug = nullptr;
    helper.view = nullptr;
    quit();
}

GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Device pixels per CSS pixel: WebKitGTK renders at the window's scale factor and enlarges the page
// further by the font resolution over 96 dpi (the "Xft.dpi" of a scaled desktop).
void reportScale()
{
    if (helper.plug == nullptr)
        return;
    gint dpi = 0;
    g_object_get (gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
    const auto scale = gtk_widget_get_scale_factor (helper.plug) * (dpi > 0 ? dpi / (96.0 * 1024.0) : 1.0);
    if (scale == helper.reportedScale)
        return;
    helper.reportedScale = scale;
    gchar text[G_ASCII_DTOSTR_BUF_SIZE];
    send (proto::Type::scale, 0, g_ascii_dtostr (text, sizeof (text), scale));
}

void onScaleChanged (GObject*, GParamSpec*, gpointer) { reportScale(); }

// A click in the page while the plug lacks the keyboard focus: the embedder is asked for it. (The
// plug asks by XEmbed too, but an embedder that cannot take the X focus itself ignores that.)
gboolean onButtonPress (GtkWidget*, GdkEventButton*, gpointer)
{
    if (helper.plug != nullptr && ! gtk_window_has_toplevel_focus (GTK_WINDOW (helper.plug)))
        send (proto::Type::focus, 0, "request");
    return FALSE; // the page still gets the click
}

// A key the host received for the page, handed to the plug as if it had reached its window.
void deliverKey (const std::string& body)
{
    char what[8] = {};
    unsigned long keysym = 0, state = 0;
    if (helper.plug == nullptr || std::sscanf (body.c_str(), "%7s %lu %lu", what, &keysym, &state) != 3)
        return;
    auto* window = gtk_widget_get_window (helper.plug);
    if (window == nullptr)
        return;

    auto* event = gdk_event_new (std::strcmp (what, "press") == 0 ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    event->key.window = GDK_WINDOW (g_object_ref (window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = static_cast<guint> (keysym);
    event->key.state = static_cast<guint> (state) & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK);
    auto* display = gdk_window_get_display (window);
    GdkKeymapKey* keys = nullptr;
    gint numKeys = 0;
    if (gdk_keymap_get_entries_for_keyval (gdk_keymap_get_for_display (display), event->key.keyval, &keys, &numKeys) && numKeys > 0)
    {
        event->key.hardware_keycode = static_cast<guint16> (keys[0].keycode);
        event->key.group = static_cast<guint8> (keys[0].group);
    }
    g_free (keys);
    gdk_event_set_device (event, gdk_seat_get_keyboard (gdk_display_get_default_seat (display)));
    gtk_main_do_event (event);
    gdk_event_free (event);
}

gboolean onContextMenu (WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // a plug-in's page has no use for the browser's menu (reload, back, inspect)
}

// The plug's own background: its X window is cleared to it when it appears, before GTK or WebKit
// draws anything (GTK's theme would make that the theme's light grey).
void styleThePlug()
{
    if (helper.plugStyle == nullptr)
    {
        helper.plugStyle = gtk_css_provider_new();
        gtk_style_context_add_provider (gtk_widget_get_style_context (helper.plug), GTK_STYLE_PROVIDER (helper.plugStyle),
                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gchar* colour = gdk_rgba_to_string (&helper.background);
    gchar* css = g_strdup_printf ("window { background-color: %s; }", colour);
    gtk_css_provider_load_from_data (helper.plugStyle, css, -1, nullptr);
    g_free (css);
    g_free (colour);
}

//==============================================================================
void createView (const std::string& userScript)
{
    if (helper.view != nullptr)
        return;

    // Ephemeral: nothing (cache, cookies, local storage) is written under the user's home.
    helper.context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model (helper.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (helper.context, "juce", onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (helper.context);
    webkit_security_manager_register_uri_scheme_as_secure (security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, "juce");

    auto* content = webkit_user_content_manager_new();
    auto* script = webkit_user_script_new (userScript.c_str(),
                                           WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                           nullptr,
                                           nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);
    const std::string signal = std::string ("script-message-received::") + proto::kMessageHandlerName;
    g_signal_connect (content, signal.c_str(), G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, proto::kMessageHandlerName);

    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures (settings, FALSE);

    helper.view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                                 "web-context", helper.context,
                                                 "user-content-manager", content,
                                                 "settings", settings,
                                                 nullptr));
    g_object_unref (content);
    g_object_unref (settings);

    webkit_web_view_set_background_color (helper.view, &helper.background);

    g_signal_connect (helper.view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (helper.view, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (helper.view, "load-failed", G_CALLBACK (onLoadFailed), nullptr);
    g_signal_connect (helper.view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);
    g_signal_connect (helper.view, "create", G_CALLBACK (onCreate), nullptr);
    g_signal_connect (helper.view, "context-menu", G_CALLBACK (onContextMenu), nullptr);
    g_signal_connect (helper.view, "button-press-event", G_CALLBACK (onButtonPress), nullptr);

    helper.plug = gtk_plug_new (0);
    styleThePlug();
    g_signal_connect (helper.plug, "delete-event", G_CALLBACK (onPlugDelete), nullptr);
    g_signal_connect (helper.plug, "destroy", G_CALLBACK (onPlugDestroyed), nullptr);
    gtk_container_add (GTK_CONTAINER (helper.plug), GTK_WIDGET (helper.view));
    gtk_widget_show_all (helper.plug);
    gtk_widget_realize (helper.plug);

    g_signal_connect (helper.plug, "notify::scale-factor", G_CALLBACK (onScaleChanged), nullptr);
    g_signal_connect (gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK (onScaleChanged), nullptr);
    reportScale();

    send (proto::Type::window, 0, std::to_string (static_cast<unsigned long> (gtk_plug_get_id (GTK_PLUG (helper.plug)))));
}

bool parseColour (const std::string& hex, GdkRGBA& out)
{
    if (hex.size() != 8)
        return false;
    char* end = nullptr;
    const auto v = std::strtoul (hex.c_str(), &end, 16);
    if (end != hex.c_str() + 8)
        return false;
    out.red = static_cast<double> ((v >> 24) & 0xff) / 255.0;
    out.green = static_cast<double> ((v >> 16) & 0xff) / 255.0;
    out.blue = static_cast<double> ((v >> 8) & 0xff) / 255.0;
    out.alpha = static_cast<double> (v & 0xff) / 255.0;
    return true;
}

void handleFrame (const proto::Frame& f)
{
    switch (f.type)
    {
        case proto::Type::init: createView (f.body); break;
        case proto::Type::origin: helper.allowedOrigin = f.body; break;
        case proto::Type::background:
            if (parseColour (f.body, helper.background) && helper.view != nullptr)
            {
                webkit_web_view_set_background_color (helper.view, &helper.background);
                styleThePlug();
            }
            break;
        case proto::Type::navigate:
            if (helper.view != nullptr)
                webkit_web_view_load_uri (helper.view, f.body.c_str());
            break;
        case proto::Type::evaluate:
            if (helper.view != nullptr)
                webkit_web_view_evaluate_javascript (helper.view, f.body.data(), static_cast<gssize> (f.body.size()),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        case proto::Type::resource: answerResource (f); break;
        case proto::Type::navigationAnswer: answerNavigation (f); break;
        case proto::Type::key: deliverKey (f.body); break;
        case proto::Type::window:
        case proto::Type::message:
        case proto::Type::resourceRequest:
        case proto::Type::navigationQuestion:
        case proto::Type::loadState:
        case proto::Type::crash:
        case proto::Type::scale:
        case proto::Type::focus:
            break; // the host's messages only
    }
}

gboolean onReadable (gint fd, GIOCondition, gpointer)
{
    char buffer[65536];
    for (;;)
    {
        const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
        if (n > 0)
        {
            if (! helper.decoder.feed (buffer, static_cast<std::size_t> (n)))
            {
                quit();
                return G_SOURCE_REMOVE;
            }
            while (helper.decoder.hasFrame())
                handleFrame (helper.decoder.next());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return G_SOURCE_CONTINUE;

        quit(); // end of file or error: the host is gone
        return G_SOURCE_REMOVE;
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (fcntl (proto::kHelperSocketFd, F_GETFD) < 0)
    {
        std::fprintf (stderr, "qvn-webview-helper: started without its socket on fd %d\n", proto::kHelperSocketFd);
        return 2;
    }

    // GtkPlug exists only on X11; the host's environment may name another backend.
    setenv ("GDK_BACKEND", "x11", 1);
    // No GPU paths: the page is simple, and software rendering works on every X server (Xvfb too).
    setenv ("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv ("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // The page's scripts are small and run rarely: JavaScriptCore's JIT would only cost memory (about
    // 7 MB of the web process's, measured with bench/editor-cost.sh).
    setenv ("JSC_useJIT", "0", 1);
    // WebKit's own allocator keeps a thread in each process that sweeps its caches several times a
    // second while the page changes (meters): with the C library's allocator instead, helper and web
    // process together take about a quarter less CPU time, in the same memory (bench/editor-cost.sh
    // --playing). Set before WebKit allocates anything.
    setenv ("Malloc", "1", 1);

    fcntl (proto::kHelperSocketFd, F_SETFL, fcntl (proto::kHelperSocketFd, F_GETFL) | O_NONBLOCK);
    fcntl (proto::kHelperSocketFd, F_SETFD, FD_CLOEXEC); // the web processes must not inherit it

    if (! gtk_init_check (&argc, &argv))
    {
        std::fprintf (stderr, "qvn-webview-helper: cannot open the X display\n");
        return 3;
    }

    g_unix_fd_add (proto::kHelperSocketFd, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, nullptr);
    gtk_main();

    // Leaving: answer nothing further, let WebKit close its processes with the view.
    for (auto& [id, request] : helper.resourceRequests)
        g_object_unref (request);
    for (auto& [id, pending] : helper.navigations)
    {
        webkit_policy_decision_ignore (pending.decision);
        g_object_unref (pending.decision);
    }
    if (helper.plug != nullptr)
        gtk_widget_destroy (helper.plug);
    if (helper.context != nullptr)
        g_object_unref (helper.context);
    if (helper.plugStyle != nullptr)
        g_object_unref (helper.plugStyle);
    close (proto::kHelperSocketFd);
    return 0;
}
