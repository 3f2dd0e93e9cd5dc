// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A browser component wired to a fake channel instead of the helper: the test plays the page.

#include "WebLayer/WebBrowserComponent.h"

#include <gtest/gtest.h>

namespace qvn::web::test
{
namespace proto = protocol;

class FakeTransport : public WebBrowserComponent::Transport
{
public:
    explicit FakeTransport (std::vector<proto::Frame>& log, bool startsOk = true) : sent (log), ok (startsOk) {}

    bool start (std::function<void (const proto::Frame&)> frameCallback, std::function<void()> closedCallback) override
    {
        onFrame = std::move (frameCallback);
        onClosed = std::move (closedCallback);
        return ok;
    }

    void send (const proto::Frame& f, std::string_view) override { sent.push_back (f); }

    std::vector<proto::Frame>& sent;
    bool ok;
    std::function<void (const proto::Frame&)> onFrame;
    std::function<void()> onClosed;
};

// An event the component sent to the page, decoded from the script it asked the page to run.
struct PageEvent
{
    juce::String id;
    juce::var payload;
};

// The events of a script the component sent to the page, in order; empty if it is none.
inline std::vector<PageEvent> decodeEmitScript (const std::string& script)
{
    // Both arguments are JavaScript string literals that JSON reads too; each ends at its first
    // unescaped quote. Reads one at `at` and moves `at` past it.
    const auto literal = [&] (std::size_t& at) -> std::optional<juce::var>
    {
        if (at >= script.size() || script[at] != '"')
            return std::nullopt;
        for (auto i = at + 1; i < script.size(); ++i)
        {
            if (script[i] == '\\')
                ++i;
            else if (script[i] == '"')
            {
                // parse, unlike fromString, reports a failure; it reads only objects and arrays.
                juce::var array;
                if (juce::JSON::parse ("[" + juce::String::fromUTF8 (script.data() + at, (int) (i + 1 - at)) + "]", array).failed())
                    return std::nullopt;
                at = i + 1;
                return array[0];
            }
        }
        return std::nullopt;
    };

    std::vector<PageEvent> events;
    const std::string marker = "emitByBackend (", comma = ", ";
    for (auto at = script.find (marker); at != std::string::npos; at = script.find (marker, at))
    {
        at += marker.size();
        const auto id = literal (at);
        if (! id || script.compare (at, comma.size(), comma) != 0)
            return {};
        at += comma.size();
        const auto json = literal (at);
        if (! json)
            return {};
        // fromString, unlike parse, also takes a bare number or string as the whole text.
        events.push_back ({ id->toString(), juce::JSON::fromString (json->toString()) });
    }
    return events;
}

template <typename Browser = WebBrowserComponent>
struct Harness
{
    explicit Harness (const WebBrowserComponent::Options& options, bool startsOk = true)
    {
        auto t = std::make_unique<FakeTransport> (sent, startsOk);
        transport = t.get();
        browser = std::make_unique<Browser> (options, std::move (t));
        browser->setVisible (true);
    }

    void fromPage (proto::Type type, std::uint64_t id, const std::string& body)
    {
        transport->onFrame (proto::Frame { type, id, body });
    }

    void pageMessage (const juce::String& eventId, const juce::var& payload)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("eventId", eventId);
        o->setProperty ("payload", payload);
        fromPage (proto::Type::message, 0, juce::JSON::toString (juce::var (o), true).toStdString());
    }

    void pageLoaded() { fromPage (proto::Type::loadState, 0, "finished"); }

    // Loaded, and its scripts have run: a page speaks first (the library asks for its relays' values).
    void pageReady()
    {
        pageLoaded();
        pageMessage ("test/ready", {});
    }

    std::vector<proto::Frame> framesOfType (proto::Type type) const
    {
        std::vector<proto::Frame> out;
        for (const auto& f : sent)
            if (f.type == type)
                out.push_back (f);
        return out;
    }

    // Every event sent to the page so far, in order; clears them when asked to.
    std::vector<PageEvent> pageEvents (bool clear = true)
    {
        std::vector<PageEvent> out;
        for (const auto& f : framesOfType (proto::Type::evaluate))
        {
            const auto events = decodeEmitScript (f.body);
            EXPECT_FALSE (events.empty()) << "not an event script: " << f.body;
            out.insert (out.end(), events.begin(), events.end());
        }
        if (clear)
            sent.erase (std::remove_if (sent.begin(), sent.end(), [] (auto& f) { return f.type == proto::Type::evaluate; }), sent.end());
        return out;
    }

    std::vector<proto::Frame> sent;
    FakeTransport* transport = nullptr;
    std::unique_ptr<Browser> browser;
};

inline juce::var obj (std::initializer_list<std::pair<const char*, juce::var>> props)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [k, v] : props)
        o->setProperty (k, v);
    return juce::var (o);
}

inline juce::var parseJson (const juce::String& text) { return juce::JSON::fromString (text); }

inline std::string json (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }
} // namespace qvn::web::test
