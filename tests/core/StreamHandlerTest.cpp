/*
 * Drives StreamHandler connections through a real select reactor on loopback: a counting acceptor
 * creates CountedStreamHandler objects, the far end is a non-blocking Peer, and a
 * RecordingStreamListener records what each handler reports. Accept connects a Peer and pumps the
 * reactor until the accept listener has seen one more handler, having first given it the
 * connection's listener. The tests cover read chunking and fairness, each way a connection ends,
 * the send queue's limit and drain notice, packed output, direct and sendfile sends ordered after
 * queued data, pausing, and SendData from another thread. TearDown expects the count of live
 * handlers back at zero.
 */
#include "core/StreamHandler.h"
#include "StreamTestSupport.h"
#include "support/LogCapture.h"

#include <ace/Connector.h>
#include <ace/SOCK_Connector.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

using namespace reactortest;

namespace {

// One accepted connection: the far end, our handler and its listener.
struct Connection
{
    Peer peer;
    RecordingStreamListener listener;
    // Not owned here: the tests wait for CountedStreamHandler::s_live to reach zero rather than
    // deleting it.
    CountedStreamHandler* handler = nullptr;
};

class StreamHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // s_live is static and shared by all tests, so it is reset before this test's handlers are
        // counted.
        CountedStreamHandler::s_live = 0;
        m_reactor = MakeReactor();
        m_acceptor.reset(new CountingAcceptor(m_reactor.get()));
        // Port 0 lets the system pick a free port; Accept reads it back through LocalAddress.
        ASSERT_EQ(0, m_acceptor->open(Loopback(), m_reactor.get(), ACE_NONBLOCK, 1, 1));
        m_acceptor->SetListener(&m_accepted);
    }

    void TearDown() override
    {
        // Connections a test left open are closed by the reactor's shutdown,
        // which still reports to their listeners.
        m_acceptor.reset();
        // The reactor's shutdown closes handlers a test left open, so the live count is checked
        // only after it.
        m_reactor.reset();
        EXPECT_EQ(0, CountedStreamHandler::s_live);
        // Connections are cleared last because the shutdown above still reports to their listeners
        // and peers.
        m_connections.clear();
    }

    Connection* Accept()
    {
        m_connections.emplace_back(new Connection);
        Connection* c = m_connections.back().get();
        // Set before connecting so the acceptor hands this listener to the new handler.
        m_accepted.listener = &c->listener;
        size_t before = m_accepted.handlers.size();
        EXPECT_TRUE(c->peer.Connect(LocalAddress(*m_acceptor)));
        EXPECT_TRUE(PumpUntil(*m_reactor, [&] { return m_accepted.handlers.size() > before; }));
        // On a time-out `handler` stays null, which each test asserts against before using it.
        if (m_accepted.handlers.size() > before)
            c->handler = static_cast<CountedStreamHandler*>(m_accepted.handlers.back());
        return c;
    }

    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<CountingAcceptor> m_acceptor;
    RecordingAcceptListener m_accepted;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

TEST_F(StreamHandlerTest, LargeWriteArrivesInOrderInChunksOfAtMostTheBuffer)
{
    Connection* c = Accept();
    ASSERT_NE(nullptr, c->handler);
    // Room for the whole write at once, so reads find the buffer's worth waiting.
    int big = 1 << 20;
    c->handler->peer().set_option(SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Large buffers on both ends let about a megabyte wait at once, so a read can find a full
    // buffer's worth.
    c->peer.SetBuffer(SO_SNDBUF, big);

    const std::string data = Pattern(200000);
    // The first send may be partial; the rest goes out after each reactor slice.
    size_t sent = c->peer.SendSome(data.data(), data.size());
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->listener.received.size() >= data.size(); },
                          [&] { sent += c->peer.SendSome(data.data() + sent, data.size() - sent); }));

    EXPECT_TRUE(c->listener.received == data) << "bytes lost or out of order";
    ASSERT_FALSE(c->listener.chunks.empty());
    int largest = *std::max_element(c->listener.chunks.begin(), c->listener.chunks.end());
    // The largest chunk equals RECV_BUFFER_SIZE: no read delivers more, and with this much waiting
    // at least one fills the buffer.
    EXPECT_EQ(static_cast<int>(StreamHandler::RECV_BUFFER_SIZE), largest);
    EXPECT_EQ(data.size(), c->handler->GetBytesReceived());
}

enum class Ending
{
    PeerCloses,
    ReceiveRefusesKeep,
    ReceivePausesAndRefusesKeep,
    OwnerCloses,
    OwnerDropsQuietly,
    OwnerDropsQuietlyInsideOnReceive,
    OwnerClosesInsideOnReceive,
    OwnerClosesAndRefusesKeepInsideOnReceive,
};

TEST_F(StreamHandlerTest, ConnectionEndsWithOneOnClosedAndTheHandlerGone)
{
    struct Case
    {
        const char* name;
        Ending ending;
        int onClosed;       // OnClosed calls expected
        // False for "peer closes", where the far end closed its own socket and reads nothing.
        bool peerSeesEnd;   // the far end reads the end of the stream
    };
    const Case kCases[] = {
        {"peer closes", Ending::PeerCloses, 1, false},
        {"OnReceive sets keep to false", Ending::ReceiveRefusesKeep, 1, true},
        // A line bound met in the same read that paused reading (a peer
        // sending too fast): the handler must still leave the reactor whole.
        {"OnReceive pauses reading and sets keep to false", Ending::ReceivePausesAndRefusesKeep, 1, true},
        {"owner closes", Ending::OwnerCloses, 1, true},
        {"owner clears the listener, then closes", Ending::OwnerDropsQuietly, 0, true},
        {"owner drops it from inside OnReceive", Ending::OwnerDropsQuietlyInsideOnReceive, 0, true},
        {"owner closes from inside OnReceive", Ending::OwnerClosesInsideOnReceive, 1, true},
        {"owner closes and refuses keep inside OnReceive", Ending::OwnerClosesAndRefusesKeepInsideOnReceive, 1, true},
    };

    for (const Case& k : kCases)
    {
        SCOPED_TRACE(k.name);
        LogCapture log;
        Connection* c = Accept();
        ASSERT_NE(nullptr, c->handler);
        ASSERT_EQ(1, CountedStreamHandler::s_live);
        CountedStreamHandler* handler = c->handler;

        bool listenerClearedFirst = false;
        // Records whether the handler had already dropped its listener when OnClosed ran, checked
        // for each case that expects OnClosed.
        c->listener.onClosed = [&] { listenerClearedFirst = handler->CurrentListener() == nullptr; };

        switch (k.ending)
        {
        case Ending::PeerCloses:
            c->peer.Close();
            break;
        case Ending::ReceiveRefusesKeep:
            c->listener.onReceive = [](bool& keep) { keep = false; };
            c->peer.SendSome("bye\n", 4);
            break;
        case Ending::ReceivePausesAndRefusesKeep:
            c->listener.onReceive = [handler](bool& keep) {
                handler->PauseReading(true);
                keep = false;
            };
            c->peer.SendSome("xxxx", 4);
            break;
        case Ending::OwnerCloses:
            EXPECT_TRUE(handler->Close());
            break;
        case Ending::OwnerDropsQuietly:
            // The listener is cleared before Close, so no OnClosed is expected.
            handler->SetListener(nullptr);
            EXPECT_TRUE(handler->Close());
            break;
        case Ending::OwnerDropsQuietlyInsideOnReceive:
            c->listener.onReceive = [handler](bool&) {
                handler->SetListener(nullptr);
                handler->Close();
            };
            c->peer.SendSome("quit\n", 5);
            break;
        case Ending::OwnerClosesInsideOnReceive:
            c->listener.onReceive = [handler](bool&) { handler->Close(); };
            c->peer.SendSome("quit\n", 5);
            break;
        case Ending::OwnerClosesAndRefusesKeepInsideOnReceive:
            c->listener.onReceive = [handler](bool& keep) {
                handler->Close();
                keep = false;
            };
            c->peer.SendSome("quit\n", 5);
            break;
        }

        // Waiting for s_live to reach zero shows the handler destroyed itself in each case.
        ASSERT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 0; }));
        // Extra passes give a late or second OnClosed the chance to show up.
        PumpRounds(*m_reactor, 5);
        EXPECT_EQ(k.onClosed, c->listener.closed);
        if (k.onClosed > 0)
        {
            EXPECT_TRUE(listenerClearedFirst);
        }
        if (k.peerSeesEnd)
        {
            c->peer.ReadAvailable();
            EXPECT_TRUE(c->peer.closed);
        }
        // Any failed assertion logged along the way fails the case, with the log shown.
        EXPECT_EQ(std::string::npos, log.Text().find("Failed assertion")) << log.Text();
    }
}

// An owner that drops a connection and at once opens a file must keep its
// file: the reactor still knows the connection's descriptor number until
// it has seen the end.
TEST_F(StreamHandlerTest, DescriptorStaysWithTheHandlerUntilItIsGone)
{
    Connection* c = Accept();
    ASSERT_NE(nullptr, c->handler);
    CountedStreamHandler* handler = c->handler;
    std::string pattern = testing::TempDir() + "streamhandlertest-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int file = -1;
    c->listener.onReceive = [&](bool&) {
        handler->SetListener(nullptr);
        handler->Close();
        // Opened right after Close, the file may get the lowest free descriptor number; the write
        // below checks that number still belongs to the file once the handler is gone.
        file = mkstemp(path.data());
    };
    c->peer.SendSome("quit\n", 5);

    ASSERT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 0; }));
    ASSERT_NE(-1, file);
    EXPECT_EQ(4, write(file, "data", 4)) << "the file's descriptor was closed under it";
    close(file);
    unlink(path.data());
}

TEST_F(StreamHandlerTest, SendDataIsRefusedWhileTheQueueIsFullAndAcceptedOnceItDrains)
{
    Connection* c = Accept();
    ASSERT_NE(nullptr, c->handler);
    CountedStreamHandler* handler = c->handler;
    // A small send buffer, so a peer that does not read soon stops the writes.
    int small = 4096;
    // A 4096-byte send buffer and a peer that does not read make the queue grow instead of
    // draining.
    handler->peer().set_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    const size_t block = 0x10000;
    std::string accepted;
    int result = 0;
    // One reactor slice a round, then a 64 KiB block with a zero wait, until SendData refuses or
    // 400 rounds pass.
    for (int i = 0; i < 400 && result == 0; ++i)
    {
        PumpRounds(*m_reactor, 1);
        // Each block continues the pattern at the accepted length, so the peer's bytes can be
        // compared in one piece.
        std::string chunk = Pattern(block, accepted.size());
        result = handler->SendData(chunk.data(), static_cast<int>(chunk.size()), &ACE_Time_Value::zero);
        if (result == 0)
            accepted += chunk;
    }
    ASSERT_EQ(-1, result) << "the queue never filled";
    size_t queued = handler->QueuedBytes();
    // The queue is refused only once it holds at least the limit; the last accepted block may
    // carry it past.
    EXPECT_GE(queued, StreamHandler::MAX_QUEUED_BYTES);

    // Refused again: nothing is added.
    std::string more = Pattern(100, accepted.size());
    EXPECT_EQ(-1, handler->SendData(more.data(), static_cast<int>(more.size()), &ACE_Time_Value::zero));
    EXPECT_EQ(queued, handler->QueuedBytes());

    // The peer reads; the queue drains and tells the owner.
    int big = 1 << 20;
    // A larger send buffer lets the queue drain quickly once the peer reads.
    handler->peer().set_option(SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    int readyBefore = c->listener.sendReady;
    // Both the empty queue and a new OnSendReady are required, so the drain notice is checked, not
    // only the drain.
    ASSERT_TRUE(PumpUntil(*m_reactor,
                          [&] { return handler->QueuedBytes() == 0 && c->listener.sendReady > readyBefore; },
                          [&] { c->peer.ReadAvailable(); }));
    EXPECT_EQ(0, handler->SendData(more.data(), static_cast<int>(more.size()), &ACE_Time_Value::zero));
    accepted += more;

    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->peer.received.size() >= accepted.size(); },
                          [&] { c->peer.ReadAvailable(); }));
    EXPECT_TRUE(c->peer.received == accepted) << "bytes lost or out of order";
    // Every accepted byte is counted as sent, and no refused one.
    EXPECT_EQ(accepted.size(), handler->GetBytesSent());
}

// Small lines to a peer that does not read: packed, the queue's limit is
// what it holds, bookkeeping included; one block a line costs several times
// the line bytes the limit counts.
TEST_F(StreamHandlerTest, PackedLinesCostTheLimitAndArriveInOrder)
{
    for (bool packed : {false, true})
    {
        SCOPED_TRACE(packed ? "packed" : "a block a line");
        Connection* c = Accept();
        ASSERT_NE(nullptr, c->handler);
        CountedStreamHandler* handler = c->handler;
        handler->SetPackedOutput(packed);
        int small = 4096;
        handler->peer().set_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

        std::string accepted;
        int result = 0;
        for (int i = 0; i < 200000 && result == 0; ++i)
        {
            // Pumping only every 1000 lines lets the queue fill faster than it drains.
            if (i % 1000 == 0)
                PumpRounds(*m_reactor, 1);
            const std::string line = "updatechannel channel=\"/" + std::to_string(i) + "/\"\r\n";
            result = handler->SendData(line.data(), static_cast<int>(line.size()), &ACE_Time_Value::zero);
            if (result == 0)
                accepted += line;
        }
        ASSERT_EQ(-1, result) << "the queue never filled";
        const size_t footprint = handler->GetQueuedFootprint();
        if (packed)
            EXPECT_LE(footprint, StreamHandler::MAX_QUEUED_BYTES + StreamHandler::PACKED_BLOCK_SIZE + 256);
        else
            EXPECT_GT(footprint, 2 * StreamHandler::MAX_QUEUED_BYTES);

        int big = 1 << 20;
        handler->peer().set_option(SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->peer.received.size() >= accepted.size(); },
                              [&] { c->peer.ReadAvailable(); }));
        EXPECT_TRUE(c->peer.received == accepted) << "bytes lost or out of order";
        // The queue must be empty once the peer has read all accepted lines.
        EXPECT_EQ(0u, handler->QueuedBytes());
    }
}

// A peer that keeps its socket full gets one read a reactor pass: another
// connection's bytes are read in the same passes, not after it.
TEST_F(StreamHandlerTest, OneReadPerPassLeavesOtherConnectionsTheirTurn)
{
    for (bool fair : {false, true})
    {
        SCOPED_TRACE(fair ? "one read a pass" : "reads repeated at once");
        Connection* flood = Accept();
        Connection* other = Accept();
        ASSERT_NE(nullptr, flood->handler);
        ASSERT_NE(nullptr, other->handler);
        flood->handler->SetOneReadPerPass(fair);
        int big = 1 << 20;
        flood->handler->peer().set_option(SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        flood->peer.SetBuffer(SO_SNDBUF, big);
        // One megabyte, refilled each pass below, keeps the flood's socket from running dry.
        const std::string data = Pattern(big);
        flood->peer.SendSome(data.data(), data.size());
        // The flood is being read before the other connection's single byte is sent.
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return !flood->listener.received.empty(); }));
        other->peer.SendSome("x", 1);
        // Passes of the reactor while the flood's socket is kept full.
        int passes = 0;
        // Passes are counted until the other connection's byte reaches its listener.
        for (; passes < 200 && other->listener.received.empty(); ++passes)
        {
            flood->peer.SendSome(data.data(), data.size());
            ACE_Time_Value wait(0, 1000);
            m_reactor->handle_events(wait);
        }
        if (fair)
            EXPECT_LE(passes, 3);
        else
            EXPECT_GT(passes, 100) << "the flood no longer holds the reactor: the test shows nothing";
        flood->peer.Close();
        other->peer.Close();
        // Both ends close and both handlers must report it before the next round reuses the
        // reactor.
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return flood->listener.closed > 0 && other->listener.closed > 0; }));
    }
}

// A paused connection with nothing to write has no event left at the
// reactor; once the handles above it have gone, the select reactor no
// longer counts its handle among those it watches. Resuming it, and
// closing it, must still bring it back: its bytes are read, its end seen.
TEST_F(StreamHandlerTest, APausedConnectionResumesAndClosesAfterTheHandlesAboveItWent)
{
    for (bool close : {false, true})
    {
        SCOPED_TRACE(close ? "closed while paused" : "resumed");
        Connection* paused = Accept();
        Connection* above = Accept();
        ASSERT_NE(nullptr, paused->handler);
        ASSERT_NE(nullptr, above->handler);
        // Its handle must be numerically below the other's for the closing above it to shrink what
        // the select reactor watches.
        ASSERT_LT(paused->handler->get_handle(), above->handler->get_handle());
        paused->handler->PauseReading(true);
        for (int i = 0; i < 5; ++i)
        {
            ACE_Time_Value wait(0, 2000);
            m_reactor->handle_events(wait); // its write event goes once nothing is queued
        }
        above->peer.Close();
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return above->listener.closed > 0; }));
        // A byte waits while reading is paused; resuming must deliver it.
        paused->peer.SendSome("x", 1);
        if (close)
        {
            paused->handler->Close();
            EXPECT_TRUE(PumpUntil(*m_reactor, [&] { return paused->listener.closed > 0; }));
        }
        else
        {
            paused->handler->PauseReading(false);
            EXPECT_TRUE(PumpUntil(*m_reactor, [&] { return !paused->listener.received.empty(); }));
            paused->peer.Close();
            EXPECT_TRUE(PumpUntil(*m_reactor, [&] { return paused->listener.closed > 0; }));
        }
    }
}

TEST_F(StreamHandlerTest, OnSendReadyMayQueueTheNextBlock)
{
    Connection* c = Accept();
    ASSERT_NE(nullptr, c->handler);
    CountedStreamHandler* handler = c->handler;

    // A download fed block by block from OnSendReady.
    const size_t total = 5 * 0x10000 + 123;
    const std::string file = Pattern(total);
    size_t offset = 0;
    // Queues 64 KiB blocks until SendData refuses or the data ends; the next OnSendReady resumes
    // from `offset`.
    c->listener.onSendReady = [&] {
        while (offset < total)
        {
            size_t n = std::min<size_t>(0x10000, total - offset);
            if (handler->SendData(file.data() + offset, static_cast<int>(n), &ACE_Time_Value::zero) != 0)
                break;
            offset += n;
        }
    };
    // This empty send queues no bytes; the test relies on it alone to start the OnSendReady calls
    // that queue the data.
    handler->SendData("", 0, &ACE_Time_Value::zero);

    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->peer.received.size() >= total; },
                          [&] { c->peer.ReadAvailable(); }));
    EXPECT_TRUE(c->peer.received == file);
}

// A file of its own under the system's temporary directory, gone at the end.
class TempFile
{
public:
    explicit TempFile(const std::string& bytes)
    {
        char path[] = "/tmp/velmoran-stream-XXXXXX";
        m_fd = ::mkstemp(path);
        // Unlinked at once, so the file disappears when the descriptor closes, even if the test
        // fails.
        if (m_fd >= 0)
        {
            ::unlink(path);
            // Rewound after writing, since SendFile reads from the descriptor's current position.
            m_complete = ::write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::lseek(m_fd, 0, SEEK_SET) == 0;
        }
    }
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool IsComplete() const { return m_complete; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_complete = false;
};

// Sends from a file by sendfile, or from the caller's buffer, without the
// queue: both follow queued data and wait for a slow reader.
TEST_F(StreamHandlerTest, DirectSendsFollowQueuedDataAndWaitForASlowReader)
{
    for (const bool fromFile : {true, false})
    {
        SCOPED_TRACE(fromFile ? "sendfile" : "from a buffer");
        Connection* c = Accept();
        ASSERT_NE(nullptr, c->handler);
        CountedStreamHandler* handler = c->handler;
        // A small send buffer, so the socket fills long before the file ends.
        int small = 4096;
        handler->peer().set_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

        const std::string header = "filedeliver\r\n";
        const std::string bytes = Pattern(3 * 0x10000 + 77);
        TempFile file(bytes);
        ASSERT_TRUE(file.IsComplete());
        // The next share of the bytes; 0 at their end.
        size_t offset = 0;
        // SendFile moves the file's own position; the buffer variant keeps `offset`. Both return 0
        // at the end of the bytes.
        auto sendNext = [&](size_t count) -> ssize_t {
            if (fromFile)
                return handler->SendFile(file.Fd(), count);
            if (offset == bytes.size())
                return 0;
            const ssize_t n = handler->SendDirect(bytes.data() + offset, std::min(count, bytes.size() - offset));
            if (n > 0)
                offset += static_cast<size_t>(n);
            return n;
        };

        // Queued data goes first: the bytes may not overtake it.
        ASSERT_EQ(0, handler->SendData(header.data(), static_cast<int>(header.size()), &ACE_Time_Value::zero));
        // Cleared so an errno left from earlier calls cannot make the check pass.
        errno = 0;
        // The header is still queued, so either direct send must refuse with EBUSY rather than
        // overtake it.
        EXPECT_EQ(-1, sendNext(bytes.size()));
        EXPECT_EQ(EBUSY, errno);
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->peer.received.size() >= header.size(); },
                              [&] { c->peer.ReadAvailable(); }));

        // A socket full from before: nothing goes now, OnSendReady brings the rest.
        std::string filler;
        // Bytes written straight to the socket, past the handler, until it is full; they arrive
        // between header and data.
        for (int i = 0; i < 1000; ++i)
        {
            const std::string chunk = Pattern(1000, filler.size());
            ssize_t n = handler->peer().send(chunk.data(), chunk.size());
            if (n <= 0)
                break;
            filler += chunk.substr(0, static_cast<size_t>(n));
        }
        errno = 0;
        EXPECT_EQ(-1, sendNext(0x10000));
        EXPECT_EQ(EAGAIN, errno);

        // Fed from OnSendReady as a transfer is, until the end of the bytes;
        // the reader takes a little per pump.
        int ends = 0;
        c->listener.onSendReady = [&] {
            // `ends` stops further calls once the end of the bytes has been seen.
            if (ends == 0 && sendNext(0x10000) == 0)
                ++ends;
        };
        const std::string expected = header + filler + bytes;
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->peer.received.size() >= expected.size() && ends > 0; },
                              [&] {
                                  char sip[1000];
                                  ssize_t n = c->peer.Stream().recv(sip, sizeof sip);
                                  if (n > 0)
                                      c->peer.received.append(sip, static_cast<size_t>(n));
                              }));
        EXPECT_TRUE(c->peer.received == expected) << "bytes lost, reordered or added";
        // The filler went around the handler, so only header and data count as sent.
        EXPECT_EQ(header.size() + bytes.size(), handler->GetBytesSent());

        // Nothing more asked: the handler stops asking for output.
        const int readyBefore = c->listener.sendReady;
        PumpRounds(*m_reactor, 20);
        // After the end, no further OnSendReady may arrive.
        EXPECT_EQ(readyBefore, c->listener.sendReady);
        c->listener.onSendReady = nullptr;
    }
}

TEST_F(StreamHandlerTest, ALargerReceiveBufferServesTheNextReads)
{
    Connection* c = Accept();
    ASSERT_NE(nullptr, c->handler);
    // Four-megabyte buffers let more than the enlarged receive buffer wait at once.
    int big = 4 << 20;
    c->handler->peer().set_option(SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    c->peer.SetBuffer(SO_SNDBUF, big);
    const size_t larger = 4 * StreamHandler::RECV_BUFFER_SIZE;
    c->handler->SetRecvBufferSize(larger);

    const std::string data = Pattern(3 * larger);
    size_t sent = c->peer.SendSome(data.data(), data.size());
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return c->listener.received.size() >= data.size(); },
                          [&] { sent += c->peer.SendSome(data.data() + sent, data.size() - sent); }));
    EXPECT_TRUE(c->listener.received == data) << "bytes lost or out of order";
    const int largest = *std::max_element(c->listener.chunks.begin(), c->listener.chunks.end());
    // Reads larger than the default buffer show the larger one is used, and none exceed it.
    EXPECT_GT(largest, static_cast<int>(StreamHandler::RECV_BUFFER_SIZE));
    EXPECT_LE(largest, static_cast<int>(larger));
}

TEST_F(StreamHandlerTest, SendDataFromAnotherThreadArrivesInOrder)
{
    Connection* c = Accept();
    ASSERT_NE(nullptr, c->handler);
    CountedStreamHandler* handler = c->handler;

    const int lines = 2000;
    std::string expected;
    for (int i = 0; i < lines; ++i)
        expected += "line " + std::to_string(i) + "\r\n";

    std::atomic<bool> refused(false);
    std::thread sender([&] {
        for (int i = 0; i < lines; ++i)
        {
            std::string line = "line " + std::to_string(i) + "\r\n";
            // SendData is called on this thread while the test thread runs the reactor; any
            // refusal is noted.
            if (handler->SendData(line.data(), static_cast<int>(line.size()), &ACE_Time_Value::zero) != 0)
                refused = true;
            if (i % 100 == 0)
                std::this_thread::yield();
        }
    });
    bool arrived = PumpUntil(*m_reactor, [&] { return c->peer.received.size() >= expected.size(); },
                             [&] { c->peer.ReadAvailable(); });
    sender.join();
    ASSERT_FALSE(refused);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(c->peer.received == expected);
}

TEST_F(StreamHandlerTest, ConnectedHandlerReportsOnOpenedAndCarriesData)
{
    RecordingStreamListener serverSide;
    m_accepted.listener = &serverSide;

    ACE_Connector<StreamHandler, ACE_SOCK_Connector> connector(m_reactor.get());
    RecordingStreamListener clientSide;
    StreamHandler* client = new CountedStreamHandler(m_reactor.get());
    client->SetListener(&clientSide);
    ASSERT_EQ(0, connector.connect(client, LocalAddress(*m_acceptor)));
    // The connector's handler reports OnOpened once, during connect.
    EXPECT_EQ(1, clientSide.opened);

    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return !m_accepted.handlers.empty(); }));
    // The accepted side reports no OnOpened.
    EXPECT_EQ(0, serverSide.opened);
    StreamHandler* server = m_accepted.handlers.back();

    EXPECT_EQ(0, client->SendData("login\r\n", 7, &ACE_Time_Value::zero));
    EXPECT_EQ(0, server->SendData("welcome\r\n", 9, &ACE_Time_Value::zero));
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] {
        return serverSide.received == "login\r\n" && clientSide.received == "welcome\r\n";
    }));

    // The client drops its listener before Close, so only the server's listener sees the end.
    client->SetListener(nullptr);
    client->Close();
    ASSERT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 0; }));
    EXPECT_EQ(1, serverSide.closed);
    EXPECT_EQ(0, clientSide.closed);
}

TEST(StreamHandler, SendDataBeforeOpenIsRefused)
{
    LogCapture log;
    // A handler never opened has neither handle nor reactor.
    StreamHandler handler;
    EXPECT_EQ(-1, handler.SendData("x", 1, &ACE_Time_Value::zero));
    EXPECT_EQ(0u, handler.msg_queue()->message_bytes());
    // The refusal logs failed checks naming the missing handle and reactor, and nothing is queued.
    EXPECT_NE(std::string::npos, log.Text().find("handler.get_handle() != ACE_INVALID_HANDLE"));
    EXPECT_NE(std::string::npos, log.Text().find("handler.reactor()"));
}

TEST(StreamHandler, DestroyedWithAListenerReportsIt)
{
    RecordingStreamListener listener;
    LogCapture log;
    {
        StreamHandler handler;
        handler.SetListener(&listener);
    }
    // Destroying a handler that still has a listener logs a failed check and does not call
    // OnClosed.
    EXPECT_NE(std::string::npos, log.Text().find("m_pListener == 0"));
    EXPECT_EQ(0, listener.closed);
}

} // namespace
