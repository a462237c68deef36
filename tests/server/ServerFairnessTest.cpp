// One connection that misbehaves with a plain login (pipelined commands,
// hellos from two ports, peers that never read) must not take the command
// thread, the routes or the memory from everybody else.

#include "ServerTestSupport.h"

#include "server/TextShares.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace servertest;
using velmoran::server::LineIntake;
using velmoran::server::TextShares;
using velmoran::server::ServerUser;
using velmoran::server::ServerUserPtr;

const std::chrono::milliseconds NO_WAIT(0);
// Generous for a loaded 2-core machine under sanitizers; a starved
// connection waits for as long as the abuse goes on.
const std::chrono::milliseconds ANSWER_BOUND(2000);

// A logged-in connection that writes one pattern of lines as fast as its
// socket takes them and reads whatever comes back, counting some lines.
class Flooder : public LineClient
{
public:
    Flooder(ServerHarness& server, const std::string& nickname) : LineClient(server), udp(server)
    {
        userid = ReadWelcome();
        udp.SendHello(userid);
        hello = !udp.ReadDatagram().empty();
        Send(LoginLine(nickname));
        loggedIn = ReadUntil("done").back() == "done";
    }

    // Writes the pattern, repeated, until the socket is full.
    void Fill(const std::string& pattern)
    {
        for (;;)
        {
            if (m_out.empty())
            {
                for (int i = 0; i < 64; ++i)
                    m_out += pattern;
            }
            const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            m_out.erase(0, static_cast<size_t>(n));
        }
    }

    // Reads what waits; counts the lines whose command is `counted`.
    void Discard(const std::string& counted)
    {
        Receive();
        std::string line;
        while (m_buffer.TakeLine(line))
        {
            if (line.compare(0, counted.size(), counted) == 0 &&
                (line.size() == counted.size() || line[counted.size()] == ' '))
                ++answers;
        }
    }

    // The client's end closes, whatever the server still has to read.
    void Close()
    {
        ::close(m_fd);
        m_fd = -1;
    }

    UdpClient udp;
    int userid = 0;
    bool hello = false;
    bool loggedIn = false;
    size_t answers = 0;

private:
    std::string m_out;
};

// A logged-in user that reads its connection no faster than a given rate,
// as a client behind a slow link would, and looks for texts of one sender.
class PacedReader : public LineClient
{
public:
    PacedReader(ServerHarness& server, const std::string& nickname, double bytesPerSecond)
        : LineClient(server, 4096), udp(server), m_rate(bytesPerSecond)
    {
        userid = ReadWelcome();
        udp.SendHello(userid);
        hello = !udp.ReadDatagram().empty();
        Send(LoginLine(nickname));
        loggedIn = ReadUntil("done").back() == "done";
        m_start = Clock::now();
    }

    // Reads what its rate allows by now; counts texts, and those of `from`.
    void ReadPaced(int from)
    {
        const double allowed = m_rate * std::chrono::duration<double>(Clock::now() - m_start).count();
        char buffer[0x4000];
        while (!closed && static_cast<double>(m_read) < allowed)
        {
            const size_t want = std::min(sizeof buffer, static_cast<size_t>(allowed - static_cast<double>(m_read)) + 1);
            const ssize_t n = ::recv(m_fd, buffer, want, 0);
            if (n > 0)
            {
                m_read += static_cast<size_t>(n);
                m_buffer.Append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
            break;
        }
        const std::string mark = " from=" + std::to_string(from) + " ";
        const std::string numbered = "content=\"honest ";
        std::string line;
        while (m_buffer.TakeLine(line))
        {
            if (line.compare(0, 11, "updateuser ") == 0 || line.compare(0, 14, "updatechannel ") == 0)
                updates.push_back(line);
            if (line.compare(0, 15, "messagedeliver ") != 0)
                continue;
            ++texts;
            if (line.find(mark) == std::string::npos)
                continue;
            ++textsFrom;
            const size_t at = line.find(numbered);
            if (at != std::string::npos)
                heard[std::atoi(line.c_str() + at + numbered.size())] = Clock::now();
        }
    }

    void SetRate(double bytesPerSecond)
    {
        m_rate = bytesPerSecond;
        m_start = Clock::now();
        m_read = 0;
    }

    UdpClient udp;
    int userid = 0;
    bool hello = false;
    bool loggedIn = false;
    bool closed = false;
    size_t texts = 0;
    size_t textsFrom = 0;
    // When the texts "honest <n>" of that sender came, by n.
    std::map<int, Clock::time_point> heard;
    std::vector<std::string> updates;

private:
    double m_rate;
    Clock::time_point m_start;
    size_t m_read = 0;
};

// A connection that never logs in and writes one pattern as fast as its
// socket takes it. Its send buffer is fixed, so that what the kernel holds
// for it is known.
class RawFlooder : public LineClient
{
public:
    static constexpr int SEND_BUFFER = 0x10000;

    explicit RawFlooder(ServerHarness& server) : LineClient(server)
    {
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
        userid = ReadWelcome();
    }

    // Writes the pattern, repeated while `repeat`, until the socket is
    // full or the pattern is out; the bytes it took.
    size_t Fill(const std::string& pattern, bool repeat)
    {
        size_t taken = 0;
        bool started = !m_out.empty();
        for (;;)
        {
            if (m_out.empty() && (repeat || !started))
                m_out = pattern;
            started = true;
            const ssize_t n = m_out.empty() ? 0 : ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return taken;
            m_out.erase(0, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
        }
    }

    bool Sending() const { return !m_out.empty(); }

    // Reads what waits; counts the error lines.
    void Discard()
    {
        Receive();
        std::string line;
        while (m_buffer.TakeLine(line))
            errors += line.compare(0, 6, "error ") == 0 ? 1 : 0;
    }

    int userid = 0;
    size_t errors = 0;

private:
    std::string m_out;
};

class ServerFairnessTest : public ServerTest
{
protected:
    // Sends a ping and runs `abuse` between pumps until the pong is read;
    // how long it took, or more than ANSWER_BOUND when it never came.
    template <typename Abuse>
    std::chrono::milliseconds TimePing(TestClient& pinger, Abuse abuse)
    {
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(pinger.tcp.Send("ping"));
        for (;;)
        {
            const std::string line = pinger.tcp.ReadLine(NO_WAIT);
            if (line == "pong")
                break;
            if (line == CLOSED || Clock::now() - start > ANSWER_BOUND)
                return ANSWER_BOUND + std::chrono::milliseconds(1);
            if (line == TIMED_OUT)
            {
                abuse();
                server.Pump(1);
            }
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    uint64_t RoutesVersion() { return server.node.GetRoutesVersion(); }
};

// The abuser keeps its socket full of one command and reads its answers;
// another user's pings are answered all the while, and the commands rebuild
// the routes at most once a share of lines (never, when they change nothing).
TEST_F(ServerFairnessTest, PipelinedCommandsLeaveOthersTheirTurn)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A share's time bound cuts it to a line or so under the sanitizers, so
    // a join and its leave may rebuild once each: judged as one a line.
    const double JOIN_LEAVE_REBUILDS = 2.0;
#else
    const double JOIN_LEAVE_REBUILDS = 1.5;
#endif
    struct Case
    {
        const char* what;
        std::string pattern;     // %ID% is the abuser's own id
        const char* counted;     // the answer counted
        double rebuildsPerAnswer; // at most; 0: no rebuild at all
    };
    const Case kCases[] = {
        {"unsubscribe without bits", "unsubscribe userid=%ID%\r\n", "ok", 0.0},
        // A join and a leave each change the routes, two rebuilds a pair
        // one at a time; a share of lines holds several and rebuilds once.
        {"join and leave", "join channel=\"/loop/\"\r\nleave\r\n", "left", JOIN_LEAVE_REBUILDS},
    };
    auto pinger = LoggedIn("pinger");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        Flooder abuser(server, std::string("abuser") + c.counted);
        ASSERT_TRUE(abuser.hello && abuser.loggedIn);
        std::string pattern = c.pattern;
        const size_t at = pattern.find("%ID%");
        if (at != std::string::npos)
            pattern.replace(at, 4, std::to_string(abuser.userid));
        auto abuse = [&] {
            abuser.Fill(pattern);
            abuser.Discard(c.counted);
        };
        // The pinger's own lines (channels coming and going) are read with the pongs.
        const uint64_t before = RoutesVersion();
        std::chrono::milliseconds slowest(0);
        // Pings until the abuser has had a good many answers too.
        for (int ping = 0; ping < 1000 && (ping < 5 || abuser.answers < 400); ++ping)
        {
            slowest = std::max(slowest, TimePing(*pinger, abuse));
            ASSERT_LE(slowest.count(), ANSWER_BOUND.count()) << "ping " << ping;
        }
        // Answers of lines handled meanwhile, not the whole backlog.
        for (int i = 0; i < 50; ++i)
        {
            server.Pump(1);
            abuser.Discard(c.counted);
        }
        const uint64_t rebuilds = RoutesVersion() - before;
        EXPECT_GT(abuser.answers, 100u);
        if (c.rebuildsPerAnswer == 0)
            EXPECT_EQ(rebuilds, 0u) << abuser.answers << " answers";
        else
            EXPECT_LE(static_cast<double>(rebuilds),
                      c.rebuildsPerAnswer * static_cast<double>(abuser.answers) + LineIntake::LINE_SHARE)
                << rebuilds << " rebuilds";
        std::cout << c.what << ": slowest ping " << slowest.count() << " ms, " << abuser.answers << " answers, "
                  << rebuilds << " rebuilds\n";
    }
}

// With every user shown everybody, a join or a leave writes a line or more
// to every user: a loop of them in a crowd is held to the lines its
// commands may write for others a second, while another user's pings are
// answered all along and the loop still goes on.
TEST_F(ServerFairnessTest, AJoinLeaveLoopInACrowdIsHeldToItsShareOfLines)
{
    SetShowAllUsers(true);
    const int kCrowd = 40;
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int i = 0; i < kCrowd; ++i)
        crowd.push_back(LoggedIn("crowd" + std::to_string(i)));
    auto pinger = LoggedIn("pinger");
    Flooder looper(server, "looper");
    ASSERT_TRUE(looper.hello && looper.loggedIn);

    auto abuse = [&] {
        looper.Fill("join channel=\"/loop/\"\r\nleave\r\n");
        looper.Discard("left");
    };
    const Clock::time_point start = Clock::now();
    std::chrono::milliseconds slowest(0);
    while (Clock::now() - start < std::chrono::seconds(3))
    {
        slowest = std::max(slowest, TimePing(*pinger, abuse));
        ASSERT_LE(slowest.count(), ANSWER_BOUND.count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A pair writes at least two lines to each of the others (the channel's
    // user count goes up and down); the credit comes back on a one-second
    // timer, so allow one second more.
    const double othersLines = 2.0 * static_cast<double>(looper.answers) * (kCrowd + 1);
    EXPECT_LE(othersLines, LineIntake::OUTPUT_LINES_BURST + (seconds + 1) * LineIntake::OUTPUT_LINES_PER_SECOND)
        << looper.answers << " pairs in " << seconds << " s";
    EXPECT_GE(looper.answers, 2u);
    std::cout << "join/leave in a crowd of " << kCrowd << ": " << looper.answers << " pairs in " << seconds
              << " s, slowest ping " << slowest.count() << " ms\n";
}

// Commands and datagrams that change nothing about who hears whom leave
// the routes as they are; a change that does rebuilds them.
TEST_F(ServerFairnessTest, NoOpChangesRebuildNothing)
{
    auto ann = LoggedIn("ann");
    auto bob = LoggedIn("bob");
    for (auto* client : {ann.get(), bob.get()})
    {
        client->tcp.Send("join channel=\"/room/\"");
        ASSERT_EQ(client->tcp.ReadUntil("done").back(), "done");
    }
    const std::string bobId = Id(bob->userid);
    struct Case
    {
        const char* what;
        std::string line; // empty: a hello from ann's known address
        std::string answer;
        uint64_t rebuilds;
    };
    const Case kCases[] = {
        {"unsubscribe without bits", "unsubscribe userid=" + bobId, "ok", 0},
        {"subscribe to messages", "subscribe userid=" + bobId + " usermsg=1", "ok", 0},
        {"unsubscribe from messages", "unsubscribe userid=" + bobId + " usermsg=1", "ok", 0},
        {"join of the own channel", "join channel=\"/room/\"", "error", 0},
        {"hello from the known address", "", "", 0},
        {"unsubscribe from voice", "unsubscribe userid=" + bobId + " audio=1", "ok", 1},
        {"unsubscribe from voice again", "unsubscribe userid=" + bobId + " audio=1", "ok", 0},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        // Whatever the joins left to read goes first.
        while (ann->tcp.ReadLine(std::chrono::milliseconds(20)) != TIMED_OUT)
        {
        }
        const uint64_t before = RoutesVersion();
        if (c.line.empty())
        {
            ASSERT_TRUE(ann->Hello());
        }
        else
        {
            ann->tcp.Send(c.line);
            EXPECT_EQ(ann->tcp.ReadCommand(), c.answer);
        }
        server.PumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(RoutesVersion() - before, c.rebuilds);
    }
}

// A logged-in user sends hellos with its own id from two ports in turn: the
// address moves a few times a second at most, refused hellos get no answer,
// and the other users' commands are answered meanwhile.
TEST_F(ServerFairnessTest, HellosFromAlternatingPortsMoveTheAddressRarely)
{
    auto pinger = LoggedIn("pinger");
    auto flipper = LoggedIn("flipper");
    UdpClient otherPort(server);
    size_t hellos = 0, acks = 0;
    auto flip = [&] {
        for (UdpClient* port : {&otherPort, &flipper->udp})
        {
            port->SendHello(flipper->userid);
            ++hellos;
        }
        for (UdpClient* port : {&otherPort, &flipper->udp})
        {
            while (!port->ReadDatagram(NO_WAIT).empty())
                ++acks;
        }
    };
    const uint64_t before = RoutesVersion();
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(1200))
    {
        ASSERT_LE(TimePing(*pinger, flip).count(), ANSWER_BOUND.count());
        for (int i = 0; i < 20; ++i)
        {
            flip();
            server.Pump(1);
        }
    }
    server.PumpFor(std::chrono::milliseconds(50));
    flip();
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Each move rebuilds once; the first hello of each pair finds the
    // address elsewhere, so without the limit every hello would move it.
    const uint64_t moves = RoutesVersion() - before;
    const uint64_t allowed = 2 + static_cast<uint64_t>(elapsed / ServerNode::UDP_MOVE_INTERVAL_MS);
    EXPECT_GT(hellos, 100u);
    EXPECT_LE(moves, allowed) << hellos << " hellos in " << elapsed << " ms";
    EXPECT_LE(acks, hellos / 2 + moves + 2) << hellos << " hellos";
    // A move after a quiet while is taken at once, as after a NAT rebinding.
    server.PumpFor(std::chrono::milliseconds(ServerNode::UDP_MOVE_INTERVAL_MS + 50));
    UdpClient rebound(server);
    rebound.SendHello(flipper->userid);
    EXPECT_FALSE(rebound.ReadDatagram().empty());
}

// A logged-in user talks from two ports in turn: once the node refused to
// move its address, the voice from the other port stops at the UDP thread
// (counted) instead of reaching the command thread; after a quiet while a
// new port is still taken at once, as after a NAT rebinding.
TEST_F(ServerFairnessTest, VoiceFromARefusedPortStopsAtTheUdpThread)
{
    using velmoran::server::ServerNodeInspector;
    auto flipper = LoggedIn("flipper");
    UdpClient otherPort(server);
    const char payload[20] = {};
    size_t sent = 0;
    auto talk = [&](UdpClient& port, int packetno) {
        velmoran::AudioPacket voice(flipper->userid, 0, 1, packetno, payload, sizeof payload);
        voice.SetForward(true);
        port.Send(voice.GetPacket(), static_cast<size_t>(voice.GetPacketSize()));
        ++sent;
    };
    const uint64_t handedBefore = ServerNodeInspector::HandedOver(server.node);
    const Clock::time_point start = Clock::now();
    int packetno = 0;
    while (Clock::now() - start < std::chrono::milliseconds(1200))
    {
        talk(otherPort, ++packetno);
        talk(flipper->udp, ++packetno);
        server.Pump(1);
    }
    server.PumpFor(std::chrono::milliseconds(50));
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const uint64_t handedOver = ServerNodeInspector::HandedOver(server.node) - handedBefore;
    // A move a while, and the refusal that holds the old port, and what
    // the UDP thread read before the node's refusal was out (a little, with
    // the relay behind on a loaded machine): without the hold about every
    // packet from the port the address is not at would go over.
    const uint64_t windows = 1 + static_cast<uint64_t>(elapsed / ServerNode::UDP_MOVE_INTERVAL_MS);
    EXPECT_GT(sent, 200u);
    EXPECT_LE(handedOver, 4 * windows + sent / 50) << sent << " packets in " << elapsed << " ms";
    EXPECT_GT(ServerNodeInspector::HeldDrops(server.node), 0u);

    server.PumpFor(std::chrono::milliseconds(ServerNode::UDP_MOVE_INTERVAL_MS + 50));
    UdpClient rebound(server);
    rebound.SendHello(flipper->userid);
    EXPECT_FALSE(rebound.ReadDatagram().empty());
}

// Users that never read while another loops join and leave: each one's
// queued output stays within the outgoing limit plus a small constant,
// counting what the queue really holds, until it is dropped.
TEST_F(ServerFairnessTest, SlowReadersHoldNoMoreThanTheLimit)
{
    SetShowAllUsers(true);
    const size_t kSlack = 0x10000;
    std::vector<std::unique_ptr<TestClient>> readers;
    for (int i = 0; i < 3; ++i)
    {
        readers.push_back(std::make_unique<TestClient>(server, 4096));
        TestClient& reader = *readers.back();
        ASSERT_TRUE(reader.Hello());
        reader.tcp.Send(LoginLine("slow" + std::to_string(i)));
        ASSERT_EQ(reader.tcp.ReadUntil("done").back(), "done");
    }
    Flooder looper(server, "looper");
    ASSERT_TRUE(looper.hello && looper.loggedIn);

    size_t largest = 0;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    auto anyReaderLeft = [&] {
        for (const auto& reader : readers)
        {
            if (server.node.GetUser(reader->userid))
                return true;
        }
        return false;
    };
    // The looper's lines for others are bounded a second: a long name and
    // topic, carried by every line about the channel, fill the queues soon.
    const std::string loop = "join channel=\"/loop-" + std::string(400, 'c') + "/\" topic=\"" +
                             std::string(500, 't') + "\"\r\nleave\r\n";
    while (anyReaderLeft() && Clock::now() < end)
    {
        looper.Fill(loop);
        looper.Discard("left");
        server.Pump(1);
        for (const auto& reader : readers)
        {
            if (ServerUserPtr user = server.node.GetUser(reader->userid))
                largest = std::max(largest, user->GetQueuedFootprint());
        }
    }
    EXPECT_FALSE(anyReaderLeft()) << "slow readers still connected; pairs " << looper.answers;
    EXPECT_GT(largest, StreamHandler::MAX_QUEUED_BYTES / 2);
    EXPECT_LE(largest, StreamHandler::MAX_QUEUED_BYTES + kSlack);
}

// A user pipelines 4,000-byte texts at users who read 200 KB a second:
// their queues would pass the outgoing limit within a fraction of a second,
// so texts for them are dropped instead and they stay connected. Another
// user's text, sent in the middle of the flood and after it, reaches them.
// A connection that sends lines past the work bound without end is read no
// faster than its allowance of passed-over bytes, whether it keeps its
// socket full (its lines come in pieces) or sends each line once the last
// was answered (each comes whole in one read): the socket fills and holds
// it back, its lines are still answered in their turn, and another user's
// pings come back meanwhile.
TEST_F(ServerFairnessTest, EndlessLinesPastTheWorkBoundAreReadAtTheirAllowance)
{
    std::string line = "ping";
    while (line.size() + 6 <= 0xFFF0)
        line += " a=1";
    line += "\r\n";
    ASSERT_GT(line.size(), LineIntake::MAX_COMMAND_LENGTH);
    struct Case
    {
        const char* what;
        bool pipelined;
    };
    const Case kCases[] = {{"socket kept full", true}, {"one line after the other's answer", false}};
    auto pinger = LoggedIn("pinger");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        RawFlooder flooder(server);
        ASSERT_GT(flooder.userid, 0);
        size_t sent = 0;
        std::chrono::milliseconds slowest(0);
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(3))
        {
            slowest = std::max(slowest, TimePing(*pinger, [&] {
                                   if (c.pipelined || flooder.Sending() || flooder.errors * line.size() == sent)
                                       sent += flooder.Fill(line, c.pipelined);
                                   flooder.Discard();
                               }));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Read a second: the allowance, and the line or read that passed it.
        const double read = static_cast<double>(LineIntake::SKIPPED_BYTES_PER_SECOND + LineIntake::MAX_LINE_LENGTH);
        // What the sockets hold besides: the send buffer (the kernel doubles
        // it) and a receive window, with room to spare.
        const double held = 4.0 * 0x100000;
        EXPECT_LE(static_cast<double>(sent), read * (seconds + 1) + held)
            << "read at " << sent / seconds / 1e6 << " MB/s";
        EXPECT_LE(static_cast<double>(flooder.errors * line.size()), read * (seconds + 1));
        EXPECT_LE(slowest, ANSWER_BOUND);
        EXPECT_GE(flooder.errors, 2u) << "its lines were not answered";
        EXPECT_TRUE(server.node.GetUser(flooder.userid));
    }
}

TEST_F(ServerFairnessTest, TextFloodsAtSlowReadersDropTextsNotTheReaders)
{
    const double kReadRate = 200000;
    const std::string kContent(4000, 'x');
    struct Case
    {
        const char* what;
        bool channel; // a channel message to all, else a private message to the first reader
    };
    const Case kCases[] = {{"private messages", false}, {"channel messages", true}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        const std::string room = std::string("/") + (c.channel ? "flood" : "quiet") + "/";
        std::vector<std::unique_ptr<PacedReader>> readers;
        for (int i = 0; i < (c.channel ? 4 : 1); ++i)
        {
            readers.push_back(std::make_unique<PacedReader>(server, "slow" + std::to_string(i), kReadRate));
            PacedReader& reader = *readers.back();
            ASSERT_TRUE(reader.hello && reader.loggedIn);
            reader.Send("join channel=\"" + room + "\"");
        }
        Flooder flooder(server, std::string("flooder ") + c.what);
        auto normal = LoggedIn(std::string("normal ") + c.what);
        ASSERT_TRUE(flooder.hello && flooder.loggedIn);
        for (auto* client : {static_cast<LineClient*>(&flooder), static_cast<LineClient*>(&normal->tcp)})
        {
            client->Send("join channel=\"" + room + "\"");
            ASSERT_EQ(client->ReadUntil("done").back(), "done");
        }
        const std::string target = c.channel ? "type=2 channel=\"" + room + "\""
                                             : "type=1 to=" + Id(readers.front()->userid);
        const std::string flood = "message " + target + " content=\"" + kContent + "\"\r\n";
        const std::string hello = "message " + target + " content=\"hello\"";

        auto run = [&](std::chrono::milliseconds duration, bool flooding) {
            const Clock::time_point end = Clock::now() + duration;
            while (Clock::now() < end)
            {
                if (flooding)
                    flooder.Fill(flood);
                flooder.Discard("ok");
                normal->tcp.ReadLine(NO_WAIT);
                for (auto& reader : readers)
                    reader->ReadPaced(normal->userid);
                server.Pump(1);
            }
        };
        run(std::chrono::milliseconds(1500), true);
        ASSERT_TRUE(normal->tcp.Send(hello));
        run(std::chrono::milliseconds(1500), true);
        // The readers catch up (what the kernel holds for them alone may
        // be megabytes), then a last text.
        for (auto& reader : readers)
            reader->SetRate(1e9);
        run(std::chrono::milliseconds(1000), false);
        ASSERT_TRUE(normal->tcp.Send(hello));
        auto allHeard = [&] {
            for (auto& reader : readers)
            {
                if (reader->textsFrom < 2 && !reader->closed)
                    return false;
            }
            return true;
        };
        const Clock::time_point end = Clock::now() + WAIT_LIMIT;
        while (!allHeard() && Clock::now() < end)
            run(std::chrono::milliseconds(10), false);
        run(std::chrono::milliseconds(100), false);

        EXPECT_GT(flooder.answers, 200u) << "the flood did not go on";
        for (auto& reader : readers)
        {
            SCOPED_TRACE(reader->userid);
            EXPECT_FALSE(reader->closed);
            EXPECT_TRUE(server.node.GetUser(reader->userid));
            EXPECT_EQ(reader->textsFrom, 2u) << reader->texts << " texts in all";
        }
        std::cout << c.what << ": " << flooder.answers << " sent, first reader got " << readers.front()->texts
                  << "\n";
    }
}

// An honest user's texts to a slow reader while others flood it, each as
// fast as its credit lets it: the reader stays, and the texts reach it, at
// most a few lost and most within a couple of seconds.
class FloodedReaderTest : public ServerFairnessTest
{
protected:
    static constexpr double READ_RATE = 100000;
    static constexpr int TEXTS = 30;
    static constexpr std::chrono::milliseconds TEXT_INTERVAL{250};

    // Runs `flood` for TEXTS texts of `honest` to `reader`, then waits for
    // the last ones; the delays of the texts that came, in order.
    template <typename Flood>
    std::vector<double> Delays(PacedReader& reader, TestClient& honest, std::vector<std::unique_ptr<Flooder>>& flooders,
                               Flood flood)
    {
        std::map<int, Clock::time_point> sent;
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(500);
        const Clock::time_point end = Clock::now() + TEXT_INTERVAL * TEXTS + std::chrono::milliseconds(500) + WAIT_LIMIT;
        while (Clock::now() < end && !reader.closed &&
               (sent.size() < static_cast<size_t>(TEXTS) || reader.heard.size() < sent.size()))
        {
            const bool flooding = sent.size() < static_cast<size_t>(TEXTS);
            for (auto& flooder : flooders)
            {
                if (flooding)
                    flooder->Fill(flood(*flooder));
                flooder->Discard(m_counted);
            }
            if (flooding && Clock::now() >= next)
            {
                const int n = static_cast<int>(sent.size());
                honest.tcp.Send("message type=1 to=" + Id(reader.userid) + " content=\"honest " + std::to_string(n) +
                                "\"");
                sent[n] = Clock::now();
                next += TEXT_INTERVAL;
            }
            while (honest.tcp.ReadLine(NO_WAIT) != TIMED_OUT)
            {
            }
            reader.ReadPaced(honest.userid);
            server.Pump(1);
        }
        std::vector<double> delays;
        for (const auto& entry : reader.heard)
        {
            auto when = sent.find(entry.first);
            if (when != sent.end())
                delays.push_back(std::chrono::duration<double>(entry.second - when->second).count());
        }
        return delays;
    }

    // The flooders' answers counted, by command.
    std::string m_counted = "ok";

    static double Median(std::vector<double> values)
    {
        if (values.empty())
            return 1e9;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    void ExpectServed(PacedReader& reader, const std::vector<double>& delays)
    {
        EXPECT_FALSE(reader.closed);
        EXPECT_TRUE(server.node.GetUser(reader.userid));
        EXPECT_GE(delays.size(), static_cast<size_t>(TEXTS * 95 / 100)) << reader.texts << " texts in all";
        EXPECT_LT(Median(delays), 2.0);
        std::cout << delays.size() << " of " << TEXTS << " honest texts, median delay " << Median(delays) << " s\n";
    }
};

TEST_F(FloodedReaderTest, StatusFloodsNeitherDropASlowReaderNorHoldUpItsTexts)
{
    PacedReader reader(server, "slow", READ_RATE);
    ASSERT_TRUE(reader.hello && reader.loggedIn);
    reader.Send("join channel=\"/room/\"");
    auto honest = LoggedIn("honest");
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 4; ++i)
    {
        flooders.push_back(std::make_unique<Flooder>(server, "status" + std::to_string(i)));
        ASSERT_TRUE(flooders.back()->loggedIn);
        flooders.back()->Send("join channel=\"/room/\"");
        ASSERT_EQ(flooders.back()->ReadUntil("done").back(), "done");
    }
    // A changing 128-byte status message, so that every line is a change.
    const std::string a(128, 'a'), b(128, 'b');
    const std::string flood = "changestatus statusmode=1 statusmessage=\"" + a + "\"\r\n" +
                              "changestatus statusmode=2 statusmessage=\"" + b + "\"\r\n";
    m_counted = "updateuser";
    const std::vector<double> delays = Delays(reader, *honest, flooders, [&](Flooder&) { return flood; });
    ExpectServed(reader, delays);
    EXPECT_GT(flooders.front()->answers, 20u) << "the flood did not go on";
}

TEST_F(FloodedReaderTest, TwentyTextFloodersLeaveAnHonestSenderItsShare)
{
    PacedReader reader(server, "slow", READ_RATE);
    ASSERT_TRUE(reader.hello && reader.loggedIn);
    auto honest = LoggedIn("honest");
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 20; ++i)
    {
        flooders.push_back(std::make_unique<Flooder>(server, "texts" + std::to_string(i)));
        ASSERT_TRUE(flooders.back()->loggedIn);
    }
    const std::string flood =
        "message type=1 to=" + Id(reader.userid) + " content=\"" + std::string(4000, 'x') + "\"\r\n";
    const std::vector<double> delays = Delays(reader, *honest, flooders, [&](Flooder&) { return flood; });
    ExpectServed(reader, delays);
    EXPECT_GT(reader.texts, reader.textsFrom) << "the flood did not reach the reader";
}

// A sender whose texts keep meeting a full receiver is read no further
// until the node's next tick: its texts are not parsed only to be dropped.
// Nobody else waits for that: an honest user texting the same receiver gets
// its texts through and its pings answered. A connection held so is still
// closed when its peer ends it or an administrator kicks it.
TEST_F(FloodedReaderTest, ASenderWhoseTextsKeepBeingDroppedIsReadNoFurtherForAWhile)
{
    PacedReader reader(server, "slow", 2000);
    ASSERT_TRUE(reader.hello && reader.loggedIn);
    auto honest = LoggedIn("honest");
    auto admin = Admin();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 2; ++i)
    {
        flooders.push_back(std::make_unique<Flooder>(server, "texts" + std::to_string(i)));
        ASSERT_TRUE(flooders.back()->loggedIn);
    }
    const std::string flood =
        "message type=1 to=" + Id(reader.userid) + " content=\"" + std::string(4000, 'x') + "\"\r\n";
    auto pass = [&] {
        for (auto& flooder : flooders)
        {
            flooder->Fill(flood);
            flooder->Discard("ok");
        }
        admin->tcp.ReadLine(NO_WAIT);
        reader.ReadPaced(honest->userid);
        server.Pump(1);
    };
    // A pause of the honest user's reading would hold a ping up to a tick.
    const std::chrono::milliseconds kPongBound(500);
    const int kSeconds = 3;
    int honestTexts = 0;
    std::chrono::duration<double> slowestPong(0);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(kSeconds);
    while (Clock::now() < end)
    {
        ASSERT_TRUE(honest->tcp.Send("message type=1 to=" + Id(reader.userid) + " content=\"honest " +
                                     std::to_string(honestTexts++) + "\""));
        const Clock::time_point pinged = Clock::now();
        ASSERT_TRUE(honest->tcp.Send("ping"));
        std::string line;
        while ((line = honest->tcp.ReadLine(NO_WAIT)) != "pong" && line != CLOSED && Clock::now() - pinged < WAIT_LIMIT)
            pass();
        ASSERT_EQ(line, "pong");
        slowestPong = std::max<std::chrono::duration<double>>(slowestPong, Clock::now() - pinged);
        const Clock::time_point next = pinged + std::chrono::milliseconds(200);
        while (Clock::now() < next)
            pass();
    }
    for (auto& flooder : flooders)
    {
        // The texts that fit an empty room, then a few shares a second.
        const size_t kTaken =
            TextShares::TEXT_ROOM / 4000 +
            (kSeconds + 1) * (LineIntake::DROPPED_TEXT_BYTES_PER_SECOND / flood.size() + 1 + LineIntake::LINE_SHARE);
        EXPECT_LE(flooder->answers, kTaken) << "the flood was read on";
        EXPECT_GT(flooder->answers, 0u);
    }
    EXPECT_LT(slowestPong.count(), std::chrono::duration<double>(kPongBound).count()) << "the honest user waited";
    std::cout << "texts taken in " << kSeconds << " s: " << flooders[0]->answers << " and " << flooders[1]->answers
              << "; the honest user's slowest pong " << slowestPong.count() << " s\n";

    // Its peer gone, the first is closed; the second is kicked.
    flooders[0]->Close();
    ASSERT_TRUE(admin->tcp.Send("kick userid=" + Id(flooders[1]->userid)));
    EXPECT_TRUE(flooders[1]->WaitClosed());
    const Clock::time_point gone = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < gone &&
           (server.node.GetUser(flooders[0]->userid) || server.node.GetUser(flooders[1]->userid)))
    {
        admin->tcp.ReadLine(NO_WAIT);
        server.Pump(1);
    }
    EXPECT_FALSE(server.node.GetUser(flooders[0]->userid));
    EXPECT_FALSE(server.node.GetUser(flooders[1]->userid));

    // Every honest text reaches the reader once it reads.
    reader.SetRate(1e9);
    const Clock::time_point heard = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < heard && reader.heard.size() < static_cast<size_t>(honestTexts))
    {
        reader.ReadPaced(honest->userid);
        honest->tcp.ReadLine(NO_WAIT);
        admin->tcp.ReadLine(NO_WAIT);
        server.Pump(1);
    }
    EXPECT_FALSE(reader.closed);
    EXPECT_EQ(reader.heard.size(), static_cast<size_t>(honestTexts));
    EXPECT_GT(reader.texts, reader.textsFrom) << "the flood did not reach the reader";
}

// A reader far behind gets, of the state changes of one subject made
// meanwhile (a user's status, a channel's settings), the latest rather than
// every one: a newer state replaces the one still waiting for it.
TEST_F(FloodedReaderTest, StatesWaitingForAReaderThatIsBehindAreReplacedByNewerOnes)
{
    struct Case
    {
        const char* what;
        const char* room;
        bool admin;   // the changes are an administrator's, else a member's
        int changes;  // "state 0" to "state <changes - 1>", one per interval
        std::chrono::milliseconds interval;
        const char* change; // the line, before the state's number
        const char* after;  // and after it
        const char* event;  // the line that tells the receiver the state
        const char* told;   // what the state is there, before its number
    };
    const Case kCases[] = {
        // A user's own changes are taken a couple of times a second.
        {"a user's status", "/status/", false, 6,
         std::chrono::milliseconds(ServerNode::USER_UPDATE_INTERVAL_MS + 100),
         "changestatus statusmode=1 statusmessage=\"state ", "\"", "updateuser ", "statusmessage=\"state "},
        {"a channel's settings", "/settings/", true, 40, std::chrono::milliseconds(50),
         "updatechannel channel=\"/settings/\" password=\"\" topic=\"state ", "\" static=0", "updatechannel ",
         "topic=\"state "},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        PacedReader reader(server, std::string("slow ") + c.what, 2000);
        ASSERT_TRUE(reader.hello && reader.loggedIn);
        reader.Send(std::string("join channel=\"") + c.room + "\"");
        std::unique_ptr<TestClient> changer;
        if (c.admin)
            changer = Admin();
        else
        {
            changer = LoggedIn(std::string("changer ") + c.what);
            changer->tcp.Send(std::string("join channel=\"") + c.room + "\"");
            ASSERT_EQ(changer->tcp.ReadUntil("done").back(), "done");
        }
        std::vector<std::unique_ptr<Flooder>> flooders;
        flooders.push_back(std::make_unique<Flooder>(server, std::string("texts ") + c.what));
        ASSERT_TRUE(flooders.back()->loggedIn);
        const std::string flood =
            "message type=1 to=" + Id(reader.userid) + " content=\"" + std::string(4000, 'x') + "\"\r\n";
        auto run = [&](std::chrono::milliseconds duration, bool flooding) {
            const Clock::time_point end = Clock::now() + duration;
            while (Clock::now() < end)
            {
                if (flooding)
                    flooders.front()->Fill(flood);
                flooders.front()->Discard("ok");
                while (changer->tcp.ReadLine(NO_WAIT) != TIMED_OUT)
                {
                }
                reader.ReadPaced(changer->userid);
                server.Pump(1);
            }
        };
        run(std::chrono::milliseconds(1000), true);
        for (int i = 0; i < c.changes; ++i)
        {
            changer->tcp.Send(c.change + std::to_string(i) + c.after);
            run(c.interval, true);
        }
        reader.SetRate(1e9);
        const std::string last = std::string(c.told) + std::to_string(c.changes - 1) + "\"";
        auto told = [&] {
            std::vector<std::string> lines;
            for (const std::string& line : reader.updates)
            {
                if (line.compare(0, std::strlen(c.event), c.event) == 0)
                    lines.push_back(line);
            }
            return lines;
        };
        const Clock::time_point end = Clock::now() + WAIT_LIMIT;
        while (Clock::now() < end && (told().empty() || told().back().find(last) == std::string::npos))
            run(std::chrono::milliseconds(10), false);
        EXPECT_FALSE(reader.closed);
        EXPECT_TRUE(server.node.GetUser(reader.userid));
        const std::vector<std::string> lines = told();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(last), std::string::npos) << lines.back();
        EXPECT_LE(lines.size(), 2u) << "each state came, not the latest";
    }
}

} // namespace
