// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The wire protocol between the plug-in and its web-view helper process. Shared verbatim by both
// sides, so it depends on nothing but the C++ standard library and POSIX.
//
// Framing: every message is one frame,
//
//     <TYPE> ' ' <ID> ' ' <LENGTH> '\n' <LENGTH bytes of body>
//
// TYPE is one of the words below (upper-case ASCII letters), ID and LENGTH are unsigned decimal
// numbers without sign or leading "+". ID pairs a question with its answer (resource and navigation
// requests); other frames carry 0. Anything else on the wire is a protocol error: the reader stops
// and the connection is dropped.
//
// Messages, host -> helper:
//   INIT      the user script run at document start of every page (defines window.__JUCE__); sent
//             once, first
//   ORIGIN    value of the Access-Control-Allow-Origin header on served resources (may be empty)
//   BACKGROUND the view's colour before the page paints, "RRGGBBAA" in hex
//   NAVIGATE  load this URL
//   EVAL      evaluate this script in the page
//   RESOURCE  answer to RESOURCEQ with the same ID: "<status> <mime type>\n" then the bytes
//   NAVANSWER answer to NAVQ with the same ID: "1" lets the navigation go ahead, "0" cancels it
//   KEY       a key the host received for the page: "<press|release> <keysym> <state>", decimal, the
//             state in X's modifier bits (shift 1, control 4, mod1 8); the helper hands it to the view
//             as if it had reached its window
// Messages, helper -> host:
//   WINDOW    the X11 window id of the helper's GtkPlug, decimal
//   MESSAGE   a string the page posted with window.__JUCE__.postMessage
//   RESOURCEQ the page asks for juce://juce.backend<path>; body is the path ("/" for the root)
//   NAVQ      may the view navigate (or open a window) to this URL?
//   LOAD      "started", "committed", "finished" or "failed"
//   CRASH     the web process died (body: reason); the helper exits after sending it
//   SCALE     device pixels per CSS pixel at which the view renders the page, as a decimal number
//             (the desktop's window scale times its font resolution over 96 dpi); sent when known and
//             whenever it changes
//   FOCUS     "request": the page was clicked while the view does not have the keyboard focus; the
//             host gives it the focus (XEmbed focus messages to the window) and sends it the keys
// End of file on either side ends the session: the helper exits, the host shows the view as gone.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace qvn::web::protocol
{
enum class Type
{
    init,
    origin,
    background,
    navigate,
    evaluate,
    resource,
    navigationAnswer,
    window,
    message,
    resourceRequest,
    navigationQuestion,
    loadState,
    crash,
    scale,
    key,
    focus,
};

struct TypeName
{
    Type type;
    const char* name;
};

inline constexpr TypeName kTypeNames[] = {
    { Type::init, "INIT" },           { Type::origin, "ORIGIN" },
    { Type::background, "BACKGROUND" }, { Type::navigate, "NAVIGATE" },
    { Type::evaluate, "EVAL" },       { Type::resource, "RESOURCE" },
    { Type::navigationAnswer, "NAVANSWER" }, { Type::window, "WINDOW" },
    { Type::message, "MESSAGE" },     { Type::resourceRequest, "RESOURCEQ" },
    { Type::navigationQuestion, "NAVQ" }, { Type::loadState, "LOAD" },
    { Type::crash, "CRASH" },         { Type::scale, "SCALE" },
    { Type::key, "KEY" },             { Type::focus, "FOCUS" },
};

// Bodies beyond this are refused as corrupt rather than buffered (assets are small files).
inline constexpr std::uint64_t kMaxBodyBytes = 256u * 1024u * 1024u;
inline constexpr std::size_t kMaxHeaderBytes = 64;

// A page's messages are relay events and small payloads. The helper drops bigger ones: the host
// parses every message on its message thread, and a page must not be able to stall that thread.
inline constexpr std::size_t kMaxPageMessageBytes = 1024u * 1024u;

// The helper finds its end of the socket here.
inline constexpr int kHelperSocketFd = 3;

inline const char* typeName (Type t)
{
    for (const auto& n : kTypeNames)
        if (n.type == t)
            return n.name;
    return "?";
}

inline bool typeFromName (std::string_view word, Type& out)
{
    for (const auto& n : kTypeNames)
        if (word == n.name)
        {
            out = n.type;
            return true;
        }
    return false;
}

struct Frame
{
    Type type = Type::message;
    std::uint64_t id = 0;
    std::string body;

    bool operator== (const Frame& o) const { return type == o.type && id == o.id && body == o.body; }
};

inline std::string encode (const Frame& f)
{
    std::string out = typeName (f.type);
    out += ' ';
    out += std::to_string (f.id);
    out += ' ';
    out += std::to_string (f.body.size());
    out += '\n';
    out += f.body;
    return out;
}

inline std::string encode (Type t, std::uint64_t id, std::string_view body)
{
    return encode (Frame { t, id, std::string (body) });
}

// Incremental reader: feed it whatever arrived (any split), take complete frames out.
class FrameDecoder
{
public:
    // Appends bytes; returns false (and stays failed) once the stream is corrupt.
    bool feed (const char* data, std::size_t size)
    {
        if (failed)
            return false;
        buffer.append (data, size);
        return parseAvailable();
    }

    bool hasFailed() const { return failed; }
    bool hasFrame() const { return ! ready.empty(); }

    Frame next()
    {
        Frame f = std::move (ready.front());
        ready.pop_front();
        return f;
    }

    // Bytes held for a frame that has not fully arrived.
    std::size_t pendingBytes() const { return buffer.size() - consumed; }

private:
    static bool parseNumber (std::string_view s, std::uint64_t& out)
    {
        if (s.empty() || s.size() > 20)
            return false;
        std::uint64_t v = 0;
        for (char c : s)
        {
            if (c < '0' || c > '9')
                return false;
            const auto digit = static_cast<std::uint64_t> (c - '0');
            if (v > (UINT64_MAX - digit) / 10)
                return false;
            v = v * 10 + digit;
        }
        out = v;
        return true;
    }

    bool fail()
    {
        failed = true;
        buffer.clear();
        consumed = 0;
        return false;
    }

    bool parseAvailable()
    {
        for (;;)
        {
            if (! haveHeader)
            {
                const auto available = std::string_view (buffer).substr (consumed);
                const auto newline = available.find ('\n');
                if (newline == std::string_view::npos)
                {
                    if (available.size() > kMaxHeaderBytes)
                        return fail();
                    break;
                }
                if (newline > kMaxHeaderBytes)
                    return fail();

                const auto line = available.substr (0, newline);
                const auto s1 = line.find (' ');
                const auto s2 = s1 == std::string_view::npos ? s1 : line.find (' ', s1 + 1);
                if (s2 == std::string_view::npos)
                    return fail();
                if (! typeFromName (line.substr (0, s1), current.type)
                    || ! parseNumber (line.substr (s1 + 1, s2 - s1 - 1), current.id)
                    || ! parseNumber (line.substr (s2 + 1), bodyLength)
                    || bodyLength > kMaxBodyBytes)
                    return fail();

                consumed += newline + 1;
                haveHeader = true;
            }

            if (buffer.size() - consumed < bodyLength)
                break;

            current.body.assign (buffer, consumed, static_cast<std::size_t> (bodyLength));
            consumed += static_cast<std::size_t> (bodyLength);
            ready.push_back (std::move (current));
            current = {};
            haveHeader = false;
        }

        // Drop what has been parsed once it is worth the copy.
        if (consumed > 0 && (consumed == buffer.size() || consumed > 65536))
        {
            buffer.erase (0, consumed);
            consumed = 0;
        }
        return true;
    }

    std::string buffer;
    std::size_t consumed = 0;
    bool haveHeader = false;
    bool failed = false;
    std::uint64_t bodyLength = 0;
    Frame current;
    std::deque<Frame> ready;
};

// Outgoing frames for a non-blocking socket: never blocks, never raises SIGPIPE; what the socket
// does not take now stays queued for the next flush. A peer that stops reading (a stopped helper)
// must not make the queue grow for ever, so a frame may be queued under a key: it replaces a queued
// frame with the same key that has not started going out (a newer state of the same thing), and
// keyed frames are dropped, oldest first, while more than kMaxQueuedBytes wait. Frames without a key
// (answers, navigation) are never dropped.
class FrameWriter
{
public:
    static constexpr std::size_t kMaxQueuedBytes = 8u * 1024u * 1024u;

    void queue (const Frame& f, std::string_view key = {})
    {
        if (! key.empty())
            dropWaiting ([key] (const Entry& e) { return e.key == key; });

        entries.push_back ({ encode (f), std::string (key) });
        queuedBytes += entries.back().bytes.size();

        dropWaiting ([this] (const Entry& e) { return ! e.key.empty() && queuedBytes > kMaxQueuedBytes; });
    }

    void queue (Type t, std::uint64_t id, std::string_view body) { queue (Frame { t, id, std::string (body) }); }

    enum class Result
    {
        done,       // everything written
        wouldBlock, // the socket is full; flush again later
        closed      // the peer is gone or the socket failed
    };

    Result flush (int fd)
    {
        while (! entries.empty())
        {
            const auto& bytes = entries.front().bytes;
            const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                sent += static_cast<std::size_t> (n);
                queuedBytes -= static_cast<std::size_t> (n);
                if (sent == bytes.size())
                {
                    entries.pop_front();
                    sent = 0;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Result::wouldBlock;
            return Result::closed;
        }
        return Result::done;
    }

    bool hasPending() const { return ! entries.empty(); }
    std::size_t pendingBytes() const { return queuedBytes; }

private:
    struct Entry
    {
        std::string bytes;
        std::string key;
    };

    // Drops, oldest first, the frames that have not started going out (one that has must finish, or
    // the stream would be corrupt) for which shouldDrop says so.
    template <typename Predicate>
    void dropWaiting (Predicate shouldDrop)
    {
        for (auto i = static_cast<std::size_t> (sent > 0 ? 1 : 0); i < entries.size();)
        {
            if (! shouldDrop (entries[i]))
            {
                ++i;
                continue;
            }
            queuedBytes -= entries[i].bytes.size();
            entries.erase (entries.begin() + static_cast<std::ptrdiff_t> (i));
        }
    }

    std::deque<Entry> entries;
    std::size_t sent = 0; // bytes of the first entry already written
    std::size_t queuedBytes = 0;
};

// The body of a RESOURCE answer.
inline std::string resourceBody (int status, std::string_view mimeType, std::string_view bytes)
{
    std::string out = std::to_string (status);
    out += ' ';
    out += mimeType;
    out += '\n';
    out += bytes;
    return out;
}

struct ResourceAnswer
{
    int status = 404;
    std::string mimeType;
    std::string_view bytes;
};

inline bool parseResourceBody (std::string_view body, ResourceAnswer& out)
{
    const auto newline = body.find ('\n');
    if (newline == std::string_view::npos)
        return false;
    const auto line = body.substr (0, newline);
    const auto space = line.find (' ');
    if (space == std::string_view::npos || space == 0 || space > 3)
        return false;
    int status = 0;
    for (char c : line.substr (0, space))
    {
        if (c < '0' || c > '9')
            return false;
        status = status * 10 + (c - '0');
    }
    out.status = status;
    out.mimeType = std::string (line.substr (space + 1));
    out.bytes = body.substr (newline + 1);
    return true;
}
} // namespace qvn::web::protocol

namespace qvn::web::protocol
{
// The page posts its messages to this script-message handler (window.webkit.messageHandlers.<name>).
inline constexpr const char* kMessageHandlerName = "qvnweb";

// The only origin the helper serves from the host's resources.
inline constexpr const char* kResourceRoot = "juce://juce.backend/";

// Limits every sub-resource of a page (scripts, styles, images, fetch, frames) to the juce: scheme, so
// nothing reaches the network even where no navigation is involved.
inline constexpr const char* kContentSecurityPolicy =
    "default-src juce: data: blob: 'unsafe-inline' 'unsafe-eval'; form-action juce:";
} // namespace qvn::web::protocol
