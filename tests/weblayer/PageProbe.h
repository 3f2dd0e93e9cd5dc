// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The real helper's channel with a tap for tests: a test runs a script in the page and reads the
// value it answers with, while the editor uses the channel as it always does.

#include "E2EScreen.h"
#include "WebLayer/WebBrowserComponent.h"

#include <map>
#include <memory>

namespace qvn::web::test
{
class PageProbe
{
public:
    // The channel to give the editor; the probe reaches the page through it while the editor lives.
    std::unique_ptr<WebBrowserComponent::Transport> makeTransport()
    {
        auto transport = std::make_unique<Tapped> (answers);
        channel = transport.get();
        return transport;
    }

    // The value of a JavaScript expression (a promise is awaited) in the page, as JSON gives it; void
    // if the page did not answer within the wait or the expression threw (then "error" holds why).
    juce::var ask (const juce::String& expression, int timeoutMs = kWaitMs)
    {
        const auto id = ++lastId;
        const juce::String script =
            "Promise.resolve().then(async () => (" + expression + "))"
            ".then((value) => ({ value }), (e) => ({ error: String(e) }))"
            ".then((answer) => window.__JUCE__.postMessage(JSON.stringify({ eventId: \"" + kAnswerId
            + "\", payload: { id: " + juce::String (id) + ", ...answer } })));";
        channel->send (protocol::Frame { protocol::Type::evaluate, 0, script.toStdString() }, {});
        if (! pumpUntil ([&] { return answers->count (id) > 0; }, timeoutMs))
            return {};
        const auto answer = (*answers)[id];
        error = answer.getProperty ("error", {}).toString();
        return answer.getProperty ("value", {});
    }

    juce::String error;

private:
    static constexpr const char* kAnswerId = "test/probe";
    using Answers = std::map<int, juce::var>;

    class Tapped : public WebBrowserComponent::Transport
    {
    public:
        explicit Tapped (std::shared_ptr<Answers> a) : answers (std::move (a)) {}

        bool start (std::function<void (const protocol::Frame&)> onFrame, std::function<void()> onClosed) override
        {
            return inner->start (
                [onFrame, a = answers] (const protocol::Frame& f)
                {
                    if (f.type == protocol::Type::message && f.body.find (kAnswerId) != std::string::npos)
                    {
                        const auto message = juce::JSON::fromString (juce::String::fromUTF8 (f.body.data(), (int) f.body.size()));
                        if (message["eventId"].toString() == kAnswerId)
                        {
                            (*a)[(int) message["payload"]["id"]] = message["payload"];
                            return;
                        }
                    }
                    onFrame (f);
                },
                std::move (onClosed));
        }

        void send (const protocol::Frame& f, std::string_view key) override { inner->send (f, key); }
        int getProcessId() const override { return inner->getProcessId(); }

    private:
        std::unique_ptr<WebBrowserComponent::Transport> inner = makeHelperTransport (WebBrowserComponent::getHelperExecutable());
        std::shared_ptr<Answers> answers;
    };

    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    WebBrowserComponent::Transport* channel = nullptr;
    int lastId = 0;
};
} // namespace qvn::web::test
