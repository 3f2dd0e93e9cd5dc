// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebBrowserComponent.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX defines this but no header declares it; the host's environment is copied from it for the
// child.
extern char** environ;

namespace qvn::web
{
namespace
{
namespace proto = protocol;

// Everything the event loop's callback touches; shared so that a callback already picked up by the
// loop finds it gone (or alive until it returns) rather than freed under it.
struct Session : std::enable_shared_from_this<Session>, private juce::Timer
{
    // This is the parent's end of the socket pair, made non-blocking by start(), or -1 once shut
    // down.
    int fd = -1;
    pid_t pid = -1;
    proto::FrameDecoder decoder;
    proto::FrameWriter writer;
    std::function<void (const proto::Frame&)> onFrame;
    std::function<void()> onClosed;
    // Set by shutDown() and never cleared, so a session is used for one helper process only.
    bool closed = false;

    // This can block for up to half a second while the helper is reaped.
    ~Session() override { shutDown(); }

    void readAvailable()
    {
        // onFrame or lost() may drop the owner's last reference to this session; this keeps it
        // alive until the loop ends.
        const auto keepAlive = shared_from_this();
        char buffer[65536];

        // The socket is drained until recv would block, and every complete frame is handed on as
        // soon as it is decoded.
        while (! closed)
        {
            const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
            if (n > 0)
            {
                // Input the decoder rejects is handled like a lost connection.
                if (! decoder.feed (buffer, static_cast<std::size_t> (n)))
                    return lost();
                // closed is checked again for each frame, because onFrame may shut the session
                // down.
                while (! closed && decoder.hasFrame())
                    if (onFrame != nullptr)
                        onFrame (decoder.next());
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // Reached when n is 0 (the helper closed its end) or on any other error.
            return lost(); // end of file: the helper is gone
        }
    }

    void send (const proto::Frame& f, std::string_view key)
    {
        if (closed)
            return;
        // Whatever the socket will not take now stays queued, and the timer retries every 5 ms
        // until the queue is empty.
        writer.queue (f, key);
        flush();
    }

    void flush()
    {
        switch (writer.flush (fd))
        {
            case proto::FrameWriter::Result::done: stopTimer(); break;
            case proto::FrameWriter::Result::wouldBlock: startTimer (5); break;
            case proto::FrameWriter::Result::closed: lost(); break;
        }
    }

    void timerCallback() override
    {
        const auto keepAlive = shared_from_this();
        flush();
    }

    void lost()
    {
        if (closed)
            return;
        const auto keepAlive = shared_from_this();
        shutDown();
        // The callback is moved out first, so it runs at most once even if it calls back into the
        // session.
        if (auto cb = std::move (onClosed))
            cb();
    }

    // Closes the socket (the helper exits on end of file) and reaps the process.
    void shutDown()
    {
        stopTimer();
        if (fd >= 0)
        {
            // The fd is unregistered before it is closed, so the event loop never polls a number
            // the system may hand out again.
            juce::LinuxEventLoop::unregisterFdCallback (fd);
            ::close (fd);
            fd = -1;
        }
        closed = true;

        if (pid > 0)
        {
            // Give it a moment to leave cleanly (it takes its web processes with it), then insist.
            for (int i = 0; i < 100; ++i)
            {
                const auto r = ::waitpid (pid, nullptr, WNOHANG);
                if (r == pid || (r < 0 && errno == ECHILD)) // ECHILD: the host reaped it for us
                {
                    pid = -1;
                    return;
                }
                ::usleep (5000);
            }
            ::kill (pid, SIGKILL);
            // After the kill this waits without a limit, retrying only when a signal interrupts
            // it.
            while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR) {}
            pid = -1;
        }
    }
};

class HelperTransport final : public WebBrowserComponent::Transport
{
public:
    explicit HelperTransport (juce::File exe) : executable (std::move (exe)) {}

    ~HelperTransport() override
    {
        // The callbacks are cleared first, so shutting down from here never calls back into an
        // owner that is being destroyed.
        if (session != nullptr)
        {
            session->onFrame = nullptr;
            session->onClosed = nullptr;
            session->shutDown();
        }
    }

    bool start (std::function<void (const proto::Frame&)> onFrame, std::function<void()> onClosed) override
    {
        if (! executable.existsAsFile())
            return false;

        int sv[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return false;

        // Keep the child's end clear of fd 3 and below so the dup2 below always really duplicates.
        int childEnd = sv[1];
        // dup2 onto its own number changes nothing, so the close-on-exec flag would stay set and
        // the child would lose the socket; moving it to 10 or above avoids that.
        if (childEnd <= proto::kHelperSocketFd)
        {
            childEnd = ::fcntl (sv[1], F_DUPFD_CLOEXEC, 10);
            ::close (sv[1]);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // The child finds its end at kHelperSocketFd, and every descriptor above that is closed in
        // the child.
        posix_spawn_file_actions_adddup2 (&actions, childEnd, proto::kHelperSocketFd);
        posix_spawn_file_actions_addclosefrom_np (&actions, proto::kHelperSocketFd + 1);

        // Default signal mask and handlers: a host may block or catch signals on its message thread.
        posix_spawnattr_t attr;
        posix_spawnattr_init (&attr);
        sigset_t none, all;
        sigemptyset (&none);
        sigfillset (&all);
        posix_spawnattr_setsigmask (&attr, &none);
        posix_spawnattr_setsigdefault (&attr, &all);
        posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // GtkPlug is X11-only: an inherited GDK_BACKEND=wayland would stop gtk_init.
        std::vector<std::string> envStrings;
        // Every entry except GDK_BACKEND is copied, and GDK_BACKEND is then set to x11.
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            if (std::strncmp (*e, "GDK_BACKEND=", 12) != 0)
                envStrings.emplace_back (*e);
        envStrings.emplace_back ("GDK_BACKEND=x11");
        std::vector<char*> envp;
        for (auto& s : envStrings)
            envp.push_back (s.data());
        envp.push_back (nullptr);

        std::string path = executable.getFullPathName().toStdString();
        char* argv[] = { path.data(), nullptr };

        pid_t child = -1;
        // The parent closes the child's end whether or not the spawn worked, so it sees end of
        // file once the helper exits.
        const auto rc = ::posix_spawn (&child, path.c_str(), &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attr);
        ::close (childEnd);

        if (rc != 0)
        {
            ::close (sv[0]);
            return false;
        }

        ::fcntl (sv[0], F_SETFL, ::fcntl (sv[0], F_GETFL) | O_NONBLOCK);

        session = std::make_shared<Session>();
        session->fd = sv[0];
        session->pid = child;
        session->onFrame = std::move (onFrame);
        session->onClosed = std::move (onClosed);

        // The event loop holds only a weak reference, so a callback fired after the session is
        // gone does nothing.
        std::weak_ptr<Session> weak = session;
        juce::LinuxEventLoop::registerFdCallback (
            sv[0],
            [weak] (int)
            {
                if (auto s = weak.lock())
                    s->readAvailable();
            },
            POLLIN);
        return true;
    }

    void send (const proto::Frame& f, std::string_view key) override
    {
        if (session != nullptr)
            session->send (f, key);
    }

    // Returns -1 before start() and after the connection is lost.
    int getProcessId() const override { return session != nullptr && ! session->closed ? static_cast<int> (session->pid) : -1; }

private:
    juce::File executable;
    std::shared_ptr<Session> session;
};
} // namespace

// send() does nothing until start() has returned true.
std::unique_ptr<WebBrowserComponent::Transport> makeHelperTransport (const juce::File& executable)
{
    return std::make_unique<HelperTransport> (executable);
}
} // namespace qvn::web
