// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The wire framing between the plug-in and its helper: any split of the stream, large bodies,
// corrupt input refused, and a sender that never blocks.

#include "WebLayer/WebProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
namespace proto = qvn::web::protocol;

// Fills a body with (i * 131 + 7) mod 256, so i = 0, 1, 2 gives 7, 138, 13; because 131 is odd,
// any 256 consecutive bytes hold every value once, and the 3000-byte bodies below cover all of
// them.
std::string binaryBody (std::size_t size)
{
    std::string s (size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char> ((i * 131u + 7u) & 0xffu); // every byte value, newlines included
    return s;
}

// Builds three frames per entry of kTypeNames: an empty body, a body that looks like a frame
// header, and 3000 binary bytes with the largest possible id.
std::vector<proto::Frame> sampleFrames()
{
    std::vector<proto::Frame> frames;
    std::uint64_t id = 0;
    for (const auto& tn : proto::kTypeNames)
    {
        frames.push_back ({ tn.type, id++, "" });
        frames.push_back ({ tn.type, id++, "EVAL 0 3\nabc" }); // a frame header inside a body is just bytes
        frames.push_back ({ tn.type, UINT64_MAX, binaryBody (3000) });
    }
    return frames;
}

// Feeds the wire in slices of chunk bytes, the last slice shorter (a 10-byte wire at chunk 7 goes
// as 7 then 3), and drains complete frames after each slice; zero pendingBytes at the end means no
// partial frame is left behind.
std::vector<proto::Frame> decodeInChunks (const std::string& wire, std::size_t chunk)
{
    proto::FrameDecoder decoder;
    std::vector<proto::Frame> out;
    for (std::size_t pos = 0; pos < wire.size(); pos += chunk)
    {
        EXPECT_TRUE (decoder.feed (wire.data() + pos, std::min (chunk, wire.size() - pos)));
        while (decoder.hasFrame())
            out.push_back (decoder.next());
    }
    EXPECT_EQ (decoder.pendingBytes(), 0u);
    return out;
}

TEST (WebProtocolFraming, EveryTypeSurvivesAnySplitOfTheStream)
{
    const auto frames = sampleFrames();
    std::string wire;
    for (const auto& f : frames)
        wire += proto::encode (f);

    // Sizes 1, 2 and 7 cut headers and bodies at many different points; 4096 and the full wire
    // size test large and single feeds.
    for (const std::size_t chunk : { std::size_t { 1 }, std::size_t { 2 }, std::size_t { 7 }, std::size_t { 4096 }, wire.size() })
    {
        SCOPED_TRACE ("chunk size " + std::to_string (chunk));
        EXPECT_EQ (decodeInChunks (wire, chunk), frames);
    }
}

TEST (WebProtocolFraming, LargeBodyArrivesWhole)
{
    // The decoder must accept a 24 MiB body fed in 64 KiB slices and deliver it only once it is
    // whole.
    const proto::Frame big { proto::Type::resource, 42, binaryBody (24u * 1024u * 1024u) };
    // The short trailing frame checks that parsing resumes exactly at the first byte after the
    // large body.
    const auto wire = proto::encode (big) + proto::encode (proto::Type::loadState, 0, "finished");
    const auto frames = decodeInChunks (wire, 65536);
    ASSERT_EQ (frames.size(), 2u);
    EXPECT_TRUE (frames[0] == big);
    EXPECT_EQ (frames[1].body, "finished");
}

TEST (WebProtocolFraming, CorruptInputIsRefusedAndStaysRefused)
{
    const struct
    {
        const char* what;
        std::string wire;
    } cases[] = {
        { "unknown type", "HELLO 0 3\nabc" },
        { "lower-case type", "eval 0 1\nx" },
        { "id not a number", "EVAL x 3\nabc" },
        { "signed length", "EVAL 0 -1\n" },
        { "plus sign", "EVAL 0 +1\nx" },
        { "length overflows 64 bits", "EVAL 0 99999999999999999999\n" },
        { "length beyond the limit", "EVAL 0 " + std::to_string (proto::kMaxBodyBytes + 1) + "\n" },
        { "missing length", "EVAL 0\n" },
        { "empty header", "\n" },
        { "extra field", "EVAL 0 1 2\nx" },
        { "endless header", std::string (proto::kMaxHeaderBytes + 1, 'A') },
        { "binary noise", binaryBody (200) },
    };

    // Each case gets a fresh decoder and one valid frame first, so the test can check what
    // survives a fault.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        proto::FrameDecoder decoder;
        const auto good = proto::encode (proto::Type::message, 0, "before");
        EXPECT_TRUE (decoder.feed (good.data(), good.size()));
        // Corrupt input must make feed return false and leave the decoder marked as failed.
        EXPECT_FALSE (decoder.feed (c.wire.data(), c.wire.size()));
        EXPECT_TRUE (decoder.hasFailed());

        // Frames completed before the fault are still delivered; nothing after it is.
        ASSERT_TRUE (decoder.hasFrame());
        EXPECT_EQ (decoder.next().body, "before");
        EXPECT_FALSE (decoder.hasFrame());
        const auto later = proto::encode (proto::Type::message, 0, "after");
        // Once failed, the decoder refuses even valid input; it has no way to resynchronise.
        EXPECT_FALSE (decoder.feed (later.data(), later.size()));
        EXPECT_FALSE (decoder.hasFrame());
    }
}

TEST (WebProtocolFraming, ResourceAnswerBodies)
{
    proto::ResourceAnswer a;
    // The explicit length keeps the embedded NUL; a plain C-string constructor would stop before
    // it.
    const auto body = proto::resourceBody (200, "text/javascript", std::string ("x\n\0y", 4));
    ASSERT_TRUE (proto::parseResourceBody (body, a));
    EXPECT_EQ (a.status, 200);
    EXPECT_EQ (a.mimeType, "text/javascript");
    EXPECT_EQ (a.bytes, std::string_view ("x\n\0y", 4));

    // Each of these bodies must be rejected; the last line checks that the second argument a is
    // not trusted after a failure only by the return value.
    for (const char* bad : { "", "200 text/html", "abc text/html\n", " text/html\n", "20000 x\n" })
        EXPECT_FALSE (proto::parseResourceBody (bad, a)) << bad;
}

// A connected Unix stream pair with both ends non-blocking, so a full buffer makes writes return
// instead of waiting and recv returns -1 when nothing is there.
struct SocketPair
{
    SocketPair()
    {
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ::fcntl (fds[0], F_SETFL, ::fcntl (fds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl (fds[1], F_SETFL, ::fcntl (fds[1], F_GETFL) | O_NONBLOCK);
    }
    // Closes only descriptors still set, so a test that closed one end itself and stored -1 avoids
    // a double close.
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close (fd);
    }
    int fds[2] { -1, -1 };
};

TEST (WebProtocolWriter, QueuesWhatTheSocketCannotTakeAndDeliversItLater)
{
    SocketPair sp;
    proto::FrameWriter writer;
    std::vector<proto::Frame> frames;
    // Eight bodies of slightly over 1 MiB each, differing in size, are meant to exceed what the
    // socket buffer holds, so the first flush stops part way.
    for (int i = 0; i < 8; ++i)
        frames.push_back ({ proto::Type::evaluate, static_cast<std::uint64_t> (i), binaryBody (1024u * 1024u + static_cast<std::size_t> (i)) });
    for (const auto& f : frames)
        writer.queue (f);

    // Nobody reads yet: the socket fills and the writer returns instead of blocking.
    EXPECT_EQ (writer.flush (sp.fds[0]), proto::FrameWriter::Result::wouldBlock);
    EXPECT_TRUE (writer.hasPending());

    proto::FrameDecoder decoder;
    std::vector<proto::Frame> received;
    char buffer[65536];
    // The rounds cap makes a writer that never drains fail the test instead of hanging it.
    for (int rounds = 0; rounds < 100000 && received.size() < frames.size(); ++rounds)
    {
        writer.flush (sp.fds[0]);
        // Only positive counts are fed; -1 from an empty non-blocking socket is skipped and the
        // loop flushes again.
        const auto n = ::recv (sp.fds[1], buffer, sizeof (buffer), 0);
        if (n > 0)
        {
            ASSERT_TRUE (decoder.feed (buffer, static_cast<std::size_t> (n)));
        }
        while (decoder.hasFrame())
            received.push_back (decoder.next());
    }
    EXPECT_EQ (received, frames);
    EXPECT_FALSE (writer.hasPending());
}

// Lets the reader catch up: flushes and reads until everything the writer holds has arrived.
std::vector<proto::Frame> deliverEverything (proto::FrameWriter& writer, const SocketPair& sp)
{
    proto::FrameDecoder decoder;
    std::vector<proto::Frame> received;
    char buffer[65536];
    // Stops only when a read finds nothing and the flush of that same round reported done, so
    // bytes still in the socket are read first.
    for (int rounds = 0; rounds < 100000; ++rounds)
    {
        const auto result = writer.flush (sp.fds[0]);
        const auto n = ::recv (sp.fds[1], buffer, sizeof (buffer), MSG_DONTWAIT);
        if (n > 0)
            EXPECT_TRUE (decoder.feed (buffer, static_cast<std::size_t> (n)));
        else if (result == proto::FrameWriter::Result::done)
            break;
    }
    // Frames are drained once at the end; the decoder keeps every completed frame until then.
    while (decoder.hasFrame())
        received.push_back (decoder.next());
    EXPECT_FALSE (writer.hasPending());
    return received;
}

// A peer that stops reading (a stopped helper) while curves and relay values keep coming: the queue
// holds only the newest frame of each key besides what never may be dropped, and once the peer reads
// again it gets every answer and the newest of each key.
TEST (WebProtocolWriter, AStoppedReaderGetsOnlyTheNewestOfEachKey)
{
    SocketPair sp;
    proto::FrameWriter writer;
    const auto curves = binaryBody (20000);
    std::size_t largestQueue = 0;

    // Each round queues one curves frame and one value frame under fixed keys, plus an unkeyed
    // answer every 500 rounds, giving six answers at 0, 500, …, 2500.
    for (int i = 0; i < 3000; ++i)
    {
        writer.queue ({ proto::Type::evaluate, static_cast<std::uint64_t> (i), curves }, "event qvn/curves");
        writer.queue ({ proto::Type::evaluate, 0, "phon " + std::to_string (i) }, "event phon valueChanged");
        if (i % 500 == 0)
            writer.queue ({ proto::Type::resource, static_cast<std::uint64_t> (i), "answer " + std::to_string (i) });
        writer.flush (sp.fds[0]);
        largestQueue = std::max (largestQueue, writer.pendingBytes());
    }

    // The socket took some early frames; besides them, one of each key and the answers wait.
    EXPECT_LT (largestQueue, 2 * curves.size() + 4096);

    const auto received = deliverEverything (writer, sp);

    std::vector<std::string> answers, values;
    std::vector<std::uint64_t> curveFrames;
    for (const auto& f : received)
    {
        if (f.type == proto::Type::resource)
            answers.push_back (f.body);
        else if (f.body.rfind ("phon ", 0) == 0)
            values.push_back (f.body);
        else
            curveFrames.push_back (f.id);
    }
    EXPECT_EQ (answers, (std::vector<std::string> { "answer 0", "answer 500", "answer 1000", "answer 1500", "answer 2000", "answer 2500" }));
    ASSERT_FALSE (values.empty());
    EXPECT_EQ (values.back(), "phon 2999");
    ASSERT_FALSE (curveFrames.empty());
    // Most of the 3000 curve frames must have been replaced, and the last one delivered must be
    // the newest.
    EXPECT_LT (curveFrames.size(), 100u);
    EXPECT_EQ (curveFrames.back(), 2999u);
}

// Beyond the cap the oldest keyed frames go, whatever their keys; frames without a key never do.
TEST (WebProtocolWriter, KeyedFramesBeyondTheCapAreDroppedOldestFirst)
{
    SocketPair sp;
    proto::FrameWriter writer;
    const auto body = binaryBody (100000);

    // The unkeyed frame goes first, and each keyed frame below has its own key, so only the byte
    // cap, not replacement by key, can bound the queue.
    writer.queue ({ proto::Type::resource, 1000, body });
    for (int i = 0; i < 400; ++i)
    {
        writer.queue ({ proto::Type::evaluate, static_cast<std::uint64_t> (i), body }, "key " + std::to_string (i));
        writer.flush (sp.fds[0]);
        EXPECT_LE (writer.pendingBytes(), proto::FrameWriter::kMaxQueuedBytes);
    }

    std::vector<std::uint64_t> keyed, unkeyed;
    for (const auto& f : deliverEverything (writer, sp))
        (f.type == proto::Type::resource ? unkeyed : keyed).push_back (f.id);
    EXPECT_EQ (unkeyed, std::vector<std::uint64_t> { 1000 });
    ASSERT_FALSE (keyed.empty());
    EXPECT_LT (keyed.size(), 400u);
    EXPECT_EQ (keyed.back(), 399u);
    // Dropped frames leave gaps, but the survivors must keep their queue order.
    EXPECT_TRUE (std::is_sorted (keyed.begin(), keyed.end()));

    // 200 unkeyed bodies of 100000 bytes, 20 MB in all, must push the queue past the cap, because
    // frames without a key are never dropped.
    for (int i = 0; i < 200; ++i)
        writer.queue ({ proto::Type::resource, static_cast<std::uint64_t> (i), body });
    EXPECT_GT (writer.pendingBytes(), proto::FrameWriter::kMaxQueuedBytes);
    EXPECT_EQ (deliverEverything (writer, sp).size(), 200u);
}

TEST (WebProtocolWriter, PeerGoneIsReportedWithoutSignal)
{
    // A raised SIGPIPE would end this test process.
    SocketPair sp;
    ::close (sp.fds[1]);
    // Marks the end as closed so the destructor does not close it again.
    sp.fds[1] = -1;
    proto::FrameWriter writer;
    writer.queue (proto::Type::evaluate, 0, "x");
    // Writing to a socket whose peer is closed must come back as closed; the process must not be
    // ended by SIGPIPE.
    EXPECT_EQ (writer.flush (sp.fds[0]), proto::FrameWriter::Result::closed);
}
} // namespace
