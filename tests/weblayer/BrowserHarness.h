// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A browser component wired to a fake channel instead of the helper: the test plays the page.

#include "WebLayer/WebBrowserComponent.h"

#include <gtest/gtest.h>

namespace qvnweb::test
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

// The emit script passes the event id and the JSON text as two JavaScript string literals; written
// the way the component escapes them, the pair is also a valid JSON array.
inline std::optional<PageEvent> decodeEmitScript (const std::string& script)
{
    const std::string marker = "emitByBackend (";
    const auto start = script.find (marker);
    const auto end = script.rfind (");");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return std::nullopt;
    const auto args = script.substr (start + marker.size(), end - start - marker.size());
    juce::var pair;
    if (juce::JSON::parse ("[" + juce::String::fromUTF8 (args.data(), (int) args.size()) + "]", pair).failed()
        || ! pair.isArray() || pair.size() != 2)
        return std::nullopt;
    // fromString, unlike parse, also takes a bare number or string as the whole text.
    return PageEvent { pair[0].toString(), juce::JSON::fromString (pair[1].toString()) };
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
            auto e = decodeEmitScript (f.body);
            EXPECT_TRUE (e.has_value()) << "not an event script: " << f.body;
            if (e)
                out.push_back (*e);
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
} // namespace qvnweb::test
