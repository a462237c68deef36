// The client node against a scripted fake server: the connection states,
// the hello and acknowledgement, liveness, the command lines it writes and
// the server lines it reads.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace clienttest;
using velmoran::client::ClientNode;
using velmoran::client::clientchannel_t;
using velmoran::client::clientuser_t;
using velmoran::client::ServerInfo;
using velmoran::TextMessage;

namespace {


// Initialises the sound system with no device for capture or output (both -1). Connect refuses to
// start until this has succeeded, as the first test shows, so every session that connects calls
// this first.
bool PrepareSound(ClientNode& node)
{
    return node.InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2);
}

// One node and the fake server it talks to.
struct Session
{
    explicit Session(ACE_Reactor* reactor) : node(new ClientNode(L"3.0.0.1", reactor, &events)) {}
    ~Session()
    {
        // Disconnects while the server and listener still exist. Disconnect is also called on
        // sessions that never connected or already disconnected; the first test shows a second
        // Disconnect is harmless and reports no event.
        node->Disconnect();
        node.reset();
    }

    bool Connect()
    {
        // Short-circuits: no TCP attempt is made if sound setup fails. It returns true only once
        // the fake server has accepted the TCP connection, so a caller can send server lines right
        // away.
        return PrepareSound(*node) &&
               node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0) && server.Accept();
    }

    // The next hello at the server; records the node's UDP port.
    std::string NextDatagram(milliseconds limit = milliseconds(2000))
    {
        // Fills `nodeUdpPort` with the sending port as a side effect. MakeConnected and the hello
        // tests later aim the acknowledgement at that port, so this must run before any reply is
        // sent to the node.
        return server.udp.Receive(limit, &nodeUdpPort);
    }

    // Connect, welcome, the first hello, the acknowledgement: connected.
    bool MakeConnected(const std::string& welcomeName = "welcome")
    {
        // The steps must run in this order: the welcome gives the node its id, the id is what the
        // first hello carries, and only the server's reply to that hello completes the connection.
        if (!Connect())
            return false;
        // The default name goes through the helper's full welcome. Any other spelling, such as
        // "WELCOME", sends a bare line with only the id and protocol, which is enough for the node
        // to start its hellos.
        if (welcomeName == "welcome")
            server.SendWelcome(OWN_ID);
        else
            server.Send(welcomeName + " userid=" + std::to_string(OWN_ID) + " protocol=\"3.9\"");
        // The hello is a kind-1 short packet carrying our id. Anything else, or nothing within the
        // default two seconds, fails the setup rather than waiting on.
        if (NextDatagram() != ShortPacket(1, OWN_ID))
            return false;
        // The acknowledgement must come from the server's own UDP socket. A reply from another
        // port is ignored, as HellosUntilTheServerAcknowledgesFromItsOwnAddress shows.
        server.udp.SendTo(ShortPacket(2, 0), nodeUdpPort);
        return events.WaitFor("OnConnectSuccess");
    }

    // Sends the lines, then "done", and waits until the node has read them all.
    bool Script(const std::vector<std::string>& lines)
    {
        // Counts completions first, so a "done" from an earlier script cannot satisfy this wait.
        // The count rises only when this "done" is read, and it follows the other lines on the
        // same TCP stream.
        const size_t before = events.Count("OnListCommandCompleted");
        for (const std::string& line : lines)
            server.Send(line);
        server.Send("done");
        return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; });
    }

    // Member order matters: the node holds a pointer to `events` and talks to `server`, and
    // reverse destruction removes `node` before either of them.
    RecordingListener events;
    FakeServer server;
    std::unique_ptr<ClientNode> node;
    // Zero until NextDatagram has seen a hello. Acknowledgements and own-user announcements sent
    // before that would name port 0.
    uint16_t nodeUdpPort = 0;
};

class ClientNodeTest : public ::testing::Test
{
protected:
    // Drops the session, and with it the node and its disconnect, while the reactor thread it was
    // built on still runs. Only then is the reactor stopped.
    ~ClientNodeTest() override
    {
        session.reset();
        reactor.Stop();
    }

    ReactorThread reactor;
    // Built after `reactor` because of declaration order, so the reactor exists when its pointer
    // is taken. The reference members below alias the session's parts, so tests can write `node`
    // rather than `session->node`.
    std::unique_ptr<Session> session{new Session(reactor.Reactor())};
    ClientNode& node = *session->node;
    FakeServer& server = session->server;
    RecordingListener& events = session->events;
};

double SecondsBetween(Clock::time_point a, Clock::time_point b)
{
    // Returns b minus a as fractional seconds. For example, hellos at 0 s and 1.02 s give 1.02; a
    // negative value means b came first.
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

TEST_F(ClientNodeTest, ConnectNeedsSoundAndOneAttemptAtATime)
{
    // Without PrepareSound the connect is refused at once and leaves no attempt pending.
    EXPECT_FALSE(node.Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
    EXPECT_FALSE(node.IsConnecting());

    ASSERT_TRUE(session->Connect());
    EXPECT_TRUE(node.IsConnecting());
    // While an attempt is pending, a second Connect is refused. The server properties are not
    // available either, because no welcome has arrived yet.
    EXPECT_FALSE(node.Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
    ServerInfo info;
    EXPECT_FALSE(node.GetServerProperties(info));

    node.Disconnect();
    EXPECT_FALSE(node.IsConnecting());
    EXPECT_TRUE(server.WaitClosed());
    node.Disconnect();
    // Neither Disconnect, nor the closed TCP connection it caused, is reported to the host: the
    // listener recorded nothing at all.
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(ClientNodeTest, UdpPortInUseRefusesTheConnectWithoutAnEvent)
{
    ASSERT_TRUE(PrepareSound(node));
    UdpSocket taken;
    const uint32_t loopback = 0x7f000001;
    EXPECT_FALSE(node.Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, taken.Port(), loopback));
    EXPECT_FALSE(node.IsConnecting());
    // The TCP attempt it had started is abandoned.
    if (server.Accept(milliseconds(500)))
    {
        EXPECT_TRUE(server.WaitClosed());
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(events.Events().empty());

    // The node can connect again afterwards.
    EXPECT_TRUE(node.Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, loopback));
    EXPECT_TRUE(node.IsConnecting());
}

TEST_F(ClientNodeTest, RefusedConnectionFailsAfterConnectReturned)
{
    // A port bound but never listened on refuses connections; held to the
    // end, no other program running beside can take it meanwhile.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the system choose a free port. getsockname then reads that port back
    // into `addr`.
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length));
    const uint16_t closedPort = ntohs(addr.sin_port);
    ASSERT_TRUE(PrepareSound(node));
    // A refusal may be found during the call itself, which returns false, or later, which is
    // reported as OnConnectFailed. Either way the node ends up neither connecting nor connected.
    if (node.Connect(L"127.0.0.1", closedPort, server.UdpPort(), 0, 0, 0))
    {
        EXPECT_TRUE(events.WaitFor("OnConnectFailed"));
    }
    EXPECT_FALSE(node.IsConnecting());
    EXPECT_FALSE(node.IsConnected());
    ::close(holder);
}

TEST_F(ClientNodeTest, HellosUntilTheServerAcknowledgesFromItsOwnAddress)
{
    ASSERT_TRUE(session->Connect());
    server.SendWelcome(OWN_ID);

    // Every half second, the own id little-endian.
    std::vector<Clock::time_point> arrivals;
    // Three hellos span two intervals. At a half-second interval that is about 1.0 s, hence the
    // 0.8 to 1.4 bounds.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(ShortPacket(1, OWN_ID), session->NextDatagram());
        arrivals.push_back(Clock::now());
    }
    const double span = SecondsBetween(arrivals.front(), arrivals.back());
    EXPECT_GT(span, 0.8);
    EXPECT_LT(span, 1.4);

    // An acknowledgement from anywhere but the server's port is not believed.
    UdpSocket forger;
    // A forged acknowledgement from another local port. The 600 ms wait is longer than one hello
    // interval, giving the node time to act on it wrongly if it were going to.
    forger.SendTo(ShortPacket(2, 0), session->nodeUdpPort);
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_FALSE(node.IsConnected());
    EXPECT_EQ(0u, events.Count("OnConnectSuccess"));

    server.udp.SendTo(ShortPacket(2, 0), session->nodeUdpPort);
    ASSERT_TRUE(events.WaitFor("OnConnectSuccess"));
    EXPECT_TRUE(node.IsConnected());
    EXPECT_FALSE(node.IsConnecting());
    EXPECT_EQ(OWN_ID, node.GetUserID());

    // A second acknowledgement after success must not raise a second OnConnectSuccess, as checked
    // below.
    server.udp.SendTo(ShortPacket(2, 0), session->nodeUdpPort);
    // The hellos stop: only what was already on its way may still come.
    while (!server.udp.Receive(milliseconds(100)).empty())
    {
    }
    // 1.2 s is more than two hello intervals, so silence here means the hellos have stopped, not
    // that one merely fell between two receives.
    EXPECT_EQ("", server.udp.Receive(milliseconds(1200)));
    EXPECT_EQ(1u, events.Count("OnConnectSuccess"));

    ServerInfo info;
    ASSERT_TRUE(node.GetServerProperties(info));
    EXPECT_EQ(L"fake", info.servername);
    EXPECT_EQ(L"hello", info.motd);
    EXPECT_EQ(L"3.9", info.protocol);
    EXPECT_EQ(100, info.maxUsers);
    // The server's UDP port comes from the connect arguments, not from the welcome. It is the port
    // the acknowledgement had to come from.
    EXPECT_EQ(server.UdpPort(), info.udpaddr.get_port_number());
}

// The three ways a connection never completes, side by side, so the ten
// seconds are waited once.
TEST(ClientNodeConnectTimeout, NoAcknowledgementNoWelcomeOrAnOldProtocolFailAfterTenSeconds)
{
    // One reactor drives all three nodes. The inner block destroys the sessions, which disconnect
    // their nodes, before the reactor stops at the end.
    ReactorThread reactor;
    {
        Session noAck(reactor.Reactor());
        Session noWelcome(reactor.Reactor());
        Session oldProtocol(reactor.Reactor());
        // A one-second ping interval would make a ping show up well within the wait, so its
        // absence on the old-protocol server below means something.
        oldProtocol.node->SetTcpKeepAliveInterval(1);

        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(noWelcome.Connect());
        ASSERT_TRUE(noAck.Connect());
        ASSERT_TRUE(oldProtocol.Connect());
        noAck.server.SendWelcome(OWN_ID);
        // Taken right after the welcome, because noAck's ten seconds run from the welcome, while
        // noWelcome's run from `start`.
        const Clock::time_point welcomed = Clock::now();
        oldProtocol.server.SendWelcome(OWN_ID, "2.9");
        ASSERT_EQ(ShortPacket(1, OWN_ID), noAck.NextDatagram());

        EXPECT_TRUE(oldProtocol.events.WaitFor("OnCommandError"));
        // So far the old-protocol session has exactly this one event: the refusal comes before any
        // hello or ping, and the failure follows later.
        EXPECT_EQ(std::vector<std::string>{"OnCommandError 102 Incompatible protocols"},
                  oldProtocol.events.Events());

        // Ten seconds plus margin for a loaded machine. The bounds at 583 to 587 still hold the
        // failure to 9.9–11.5 s.
        const milliseconds limit(12500);
        ASSERT_TRUE(noAck.events.WaitFor("OnConnectFailed", limit));
        ASSERT_TRUE(noWelcome.events.WaitFor("OnConnectFailed", limit));
        ASSERT_TRUE(oldProtocol.events.WaitFor("OnConnectFailed", limit));

        const double afterWelcome = SecondsBetween(welcomed, noAck.events.TimeOf("OnConnectFailed"));
        EXPECT_GE(afterWelcome, 9.9);
        EXPECT_LE(afterWelcome, 11.5);
        const double silent = SecondsBetween(start, noWelcome.events.TimeOf("OnConnectFailed"));
        EXPECT_GE(silent, 9.9);
        EXPECT_LE(silent, 11.5);

        for (Session* s : {&noAck, &noWelcome, &oldProtocol})
        {
            EXPECT_FALSE(s->node->IsConnecting());
            EXPECT_TRUE(s->server.WaitClosed());
            EXPECT_EQ(1u, s->events.Count("OnConnectFailed"));
        }
        // The hellos stopped with the failure; the old server never got one, nor a ping.
        while (!noAck.server.udp.Receive(milliseconds(0)).empty())
        {
        }
        EXPECT_EQ("", noAck.server.udp.Receive(milliseconds(800)));
        EXPECT_EQ("", oldProtocol.server.udp.Receive(milliseconds(0)));
        EXPECT_EQ(0u, oldProtocol.events.Count("OnConnectSuccess"));
    }
    reactor.Stop();
}

TEST_F(ClientNodeTest, OldProtocolSendsNoPing)
{
    // The one-second interval means a 3.0 server would see a ping within the 1.6 s read below. The
    // old-protocol server sees no lines at all.
    node.SetTcpKeepAliveInterval(1);
    ASSERT_TRUE(session->Connect());
    server.SendWelcome(OWN_ID, "2.9");
    ASSERT_TRUE(events.WaitFor("OnCommandError 102"));
    EXPECT_TRUE(server.ReadLinesFor(milliseconds(1600)).empty());

    // 3.0 is the oldest accepted.
    Session current(reactor.Reactor());
    current.node->SetTcpKeepAliveInterval(1);
    ASSERT_TRUE(current.Connect());
    current.server.SendWelcome(OWN_ID, "3.0");
    // 3.0 passes the protocol check, so pinging starts within 2.5 s, one interval plus margin.
    EXPECT_EQ("ping", current.server.ReadLine(milliseconds(2500)));
    EXPECT_EQ(0u, current.events.Count("OnCommandError"));
}

// A welcome whose id is out of range names no user the client could be, and
// one whose counts are out of range no server: each is refused as one
// without an id (saturated, the id became user 2147483647).
TEST_F(ClientNodeTest, AWelcomeWithValuesOutOfRangeIsRefused)
{
    // 4294967307 is 2^32 + 11, so reading only its low 32 bits would give 11, a plausible id. The
    // test requires the whole welcome to be refused instead.
    const char* const values[] = {
        "userid=4294967307 maxusers=100",
        "userid=5 maxusers=-1",
        "userid=5 maxusers=100 usercount=4294967307",
    };
    for (const char* value : values)
    {
        SCOPED_TRACE(value);
        Session fresh(reactor.Reactor());
        ASSERT_TRUE(fresh.Connect());
        fresh.server.Send(std::string("welcome ") + value +
                          " servername=\"fake\" motd=\"\" channels=1 operators=1 showallusers=0 usertimeout=60"
                          " protocol=\"3.9\"");
        ASSERT_TRUE(fresh.events.WaitFor("OnCommandError 102"));
        // A refused welcome leaves the own id at 0, and no hello is sent within 800 ms, more than
        // one hello interval.
        EXPECT_EQ(0, fresh.node->GetUserID());
        EXPECT_EQ("", fresh.NextDatagram(milliseconds(800)));
    }
}

TEST_F(ClientNodeTest, UnfinishedLinePastTheLimitEndsTheConnection)
{
    ASSERT_TRUE(session->MakeConnected());
    // Long but whole: kept.
    ASSERT_TRUE(session->Script({"ok padding=\"" + std::string(60000, 'x') + "\""}));
    EXPECT_TRUE(node.IsConnected());

    // Sent raw, without a line ending, MAX_LINE_LENGTH + 100 bytes can never form a whole line.
    // Once the buffer passes the limit the node drops the connection.
    server.SendRaw("ok " + std::string(ClientNode::MAX_LINE_LENGTH + 100, 'y'));
    ASSERT_TRUE(events.WaitFor("OnConnectionLost"));
    EXPECT_TRUE(server.WaitClosed());
    EXPECT_FALSE(node.IsConnected());
}

TEST_F(ClientNodeTest, KickedDisconnectsAndKeepsTheOwnId)
{
    ASSERT_TRUE(session->MakeConnected());
    // A kick ends the connection with OnKicked alone, not also OnConnectionLost. GetUserID keeps
    // returning the id from the welcome.
    server.Send("kicked");
    ASSERT_TRUE(events.WaitFor("OnKicked"));
    EXPECT_FALSE(node.IsConnected());
    EXPECT_TRUE(server.WaitClosed());
    EXPECT_EQ(OWN_ID, node.GetUserID());
    EXPECT_EQ(0u, events.Count("OnConnectionLost"));
}

TEST_F(ClientNodeTest, ServerThatClosesIsLost)
{
    ASSERT_TRUE(session->MakeConnected());
    // Closing from the server side is reported as OnConnectionLost and clears both connected and
    // logged-in.
    server.CloseClient();
    ASSERT_TRUE(events.WaitFor("OnConnectionLost"));
    EXPECT_FALSE(node.IsConnected());
    EXPECT_FALSE(node.IsLoggedIn());
}

// Liveness with short timers: one server answers nothing, one only the
// pings, one only the keep-alives. Run side by side.
TEST(ClientNodeLiveness, EitherAPongOrAKeepAliveReplyKeepsTheServer)
{
    struct Case
    {
        const char* name;
        bool answerPings;
        bool answerKeepAlives;
        bool lost;
    };
    const Case cases[] = {
        {"silent", false, false, true},
        {"pongs only", true, false, false},
        {"keep-alives only", false, true, false},
    };

    ReactorThread reactor;
    {
        std::vector<std::unique_ptr<Session>> sessions;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            sessions.emplace_back(new Session(reactor.Reactor()));
            Session& s = *sessions.back();
            // One-second pings, a three-second server timeout and one-second UDP keep-alives let
            // all three outcomes show within the five-second loop.
            s.node->SetTcpKeepAliveInterval(1);
            s.node->SetServerTimeout(3);
            s.node->SetUdpKeepAliveInterval(ACE_Time_Value(1));
            ASSERT_TRUE(s.MakeConnected());
        }

        // Counters are indexed like `cases` and `sessions`, one entry per server.
        std::vector<int> pings(3, 0), keepAlives(3, 0);
        const Clock::time_point end = Clock::now() + milliseconds(5000);
        while (Clock::now() < end)
        {
            for (size_t i = 0; i < sessions.size(); ++i)
            {
                Session& s = *sessions[i];
                // TCP is polled for 10 ms and UDP for 5 ms per server per round, so every server
                // is served several times a second while the loop runs.
                for (const std::string& line : s.server.ReadLinesFor(milliseconds(10)))
                {
                    if (line != "ping")
                        continue;
                    ++pings[i];
                    if (cases[i].answerPings)
                        s.server.Send("pong");
                }
                uint16_t from = 0;
                std::string datagram = s.server.udp.Receive(milliseconds(5), &from);
                // Kind 3 carrying our id is the node's UDP keep-alive. A kind-6 reply goes back to
                // the sending port, the one the node listens on.
                if (datagram == ShortPacket(3, OWN_ID))
                {
                    ++keepAlives[i];
                    if (cases[i].answerKeepAlives)
                        s.server.udp.SendTo(ShortPacket(6, 0), from);
                }
            }
        }

        for (size_t i = 0; i < sessions.size(); ++i)
        {
            SCOPED_TRACE(cases[i].name);
            Session& s = *sessions[i];
            // Only the server that answers nothing is lost, about three seconds in. Answering
            // either pings or keep-alives is enough to keep the connection.
            EXPECT_EQ(cases[i].lost ? 1u : 0u, s.events.Count("OnConnectionLost"));
            EXPECT_EQ(!cases[i].lost, s.node->IsConnected());
            // A ping a second while the connection lasts.
            EXPECT_GE(pings[i], 2);
            EXPECT_GE(keepAlives[i], 1);
        }
        // Unanswered keep-alives repeat every half second; answered ones once a round.
        EXPECT_GT(keepAlives[1], keepAlives[2]);
        // Answered keep-alives come about once a second, so five seconds allow roughly five. Six
        // is the ceiling the test allows.
        EXPECT_LE(keepAlives[2], 6);
    }
    reactor.Stop();
}

TEST_F(ClientNodeTest, SetTimersKeepSaneBounds)
{
    // Non-positive values are raised to 1: 0 and -5 both read back as 1, while 180 is kept as
    // given.
    node.SetTcpKeepAliveInterval(0);
    EXPECT_EQ(1, node.GetTcpKeepAliveInterval());
    node.SetServerTimeout(0);
    EXPECT_EQ(1, node.GetServerTimeout());
    node.SetServerTimeout(-5);
    EXPECT_EQ(1, node.GetServerTimeout());
    node.SetServerTimeout(180);
    EXPECT_EQ(180, node.GetServerTimeout());
}

TEST_F(ClientNodeTest, LinesAreCutAcrossReadsAndNamesIgnoreCase)
{
    // The welcome's name is matched without regard to case, and so are the line names in the raw
    // chunk below.
    ASSERT_TRUE(session->MakeConnected("WELCOME"));
    // One write holds CRLF-ended lines, an uppercase name, an unknown line, an empty line, and the
    // start of a line with no ending. The unknown and empty lines give no event.
    server.SendRaw("ADDCHANNEL channel=\"/\" channelid=1\r\naddchannel channel=\"/a/\" channelid=2\r\n"
                   "unknownline x=1\r\n\r\naddchan");
    ASSERT_TRUE(events.WaitFor("OnAddChannel 2"));
    std::this_thread::sleep_for(milliseconds(100));
    // After 100 ms the partial "addchan" has still produced nothing: a line without its ending is
    // held back.
    EXPECT_EQ(2u, events.Count("OnAddChannel"));
    // The rest of the line completes "addchannel" for id 3, so a line cut across two reads is
    // processed once it is whole.
    server.SendRaw("nel channel=\"/a/b/\" channelid=3\r\n");
    ASSERT_TRUE(events.WaitFor("OnAddChannel 3"));
    EXPECT_EQ((std::vector<std::string>{"OnAddChannel 1", "OnAddChannel 2", "OnAddChannel 3"}),
              events.Matching("OnAddChannel"));
}

TEST_F(ClientNodeTest, CommandLinesCarryTheirKeysInOrder)
{
    ASSERT_TRUE(session->MakeConnected());
    struct Case
    {
        std::function<bool()> send;
        std::string line;
    };
    // Each case is checked against the exact line the server reads, so key order is part of the
    // format. Subscription flags map to keys: 5, which is 1+4, gives audio and channelmsg, and 0
    // gives none.
    const std::vector<Case> outside = {
        {[&] { return node.DoUserSubscribe(7, 5); }, "subscribe userid=7 audio=1 channelmsg=1"},
        {[&] { return node.DoUserSubscribe(7, 0); }, "subscribe userid=7"},
        {[&] { return node.DoUserUnsubscribe(7, 31); },
         "unsubscribe userid=7 audio=1 usermsg=1 channelmsg=1 broadcastmsg=1"},
        {[&] { return node.DoChannelMessage(L"hi"); }, "message content=\"hi\" channel=\"\" type=2"},
        {[&] { return node.DoUserMessage(4, L"yo"); }, "message type=1 content=\"yo\" to=4 channel=\"\""},
        {[&] { return node.DoBroadcastMessage(L"all"); }, "message content=\"all\" type=3"},
        {[&] { return node.DoKickUser(3); }, "kick userid=3"},
        {[&] { return node.DoChannelOp(3); }, "op userid=3"},
        {[&] { return node.DoJoinChannel(L"/a/", L"pw", L"t", L"op"); },
         "join channel=\"/a/\" password=\"pw\" topic=\"t\" oppassword=\"op\""},
        {[&] { return node.DoLeaveChannel(); }, "leave"},
        {[&] { return node.DoLogout(); }, "logout"},
        {[&] { return node.DoPing(); }, "ping"},
        {[&] { return node.DoChangeNick(L"n\"q\\"); }, "changenick nickname=\"n\\\"q\\\\\""},
        {[&] { return node.DoChangeNick(L"Zo\u00eb\U0001F600"); },
         "changenick nickname=\"Zo\xc3\xab\xf0\x9f\x98\x80\""},
        {[&] { return node.DoChangeStatus(2, L"away"); }, "changestatus statusmode=2 statusmessage=\"away\""},
        {[&] { return node.DoDeleteFile(L"/a/", L"f.txt"); }, "deletefile channel=\"/a/\" filename=\"f.txt\""},
    };
    for (const Case& c : outside)
    {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(c.send());
        EXPECT_EQ(c.line, server.ReadLine());
    }

    // Inside a channel the own channel's path goes along.
    ASSERT_TRUE(session->Script({"addchannel channel=\"/\" channelid=1", "addchannel channel=\"/a/\" channelid=2",
                                 "joined channel=\"/a/\" channelid=2"}));
    // After joining /a/, kick and op gain a channel key ahead of userid, and both message forms
    // name /a/ where they named "" before.
    const std::vector<Case> inside = {
        {[&] { return node.DoKickUser(3); }, "kick channel=\"/a/\" userid=3"},
        {[&] { return node.DoChannelOp(3); }, "op channel=\"/a/\" userid=3"},
        {[&] { return node.DoChannelMessage(L"hi"); }, "message content=\"hi\" channel=\"/a/\" type=2"},
        {[&] { return node.DoUserMessage(4, L"yo"); }, "message type=1 content=\"yo\" to=4 channel=\"/a/\""},
    };
    for (const Case& c : inside)
    {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(c.send());
        EXPECT_EQ(c.line, server.ReadLine());
    }

    node.Disconnect();
    // Once disconnected, commands return false instead of writing.
    EXPECT_FALSE(node.DoPing());
}

TEST_F(ClientNodeTest, ChannelTreeFollowsTheLines)
{
    ASSERT_TRUE(session->MakeConnected());
    ASSERT_TRUE(session->Script({
        "addchannel channel=\"/\" channelid=100 topic=\"root\"",
        "addchannel channel=\"/\" channelid=9",                         // a second root changes nothing
        "addchannel channel=\"/x/y/\" channelid=8",                     // no parent: nothing
        "addchannel channel=\"/a/\" topic=\"made here\"",              // no id: the client makes one
        "addchannel channel=\"/a/b/\" channelid=5 maxusers=20 protected=1 operators=[3,4] usercount=2",
        "addchannel channel=\"/c/\" channelid=6 maxusers=20 diskquota=5000000000",
        "updatechannel channel=\"/c/\" topic=\"new\"",                   // no maxusers: back to 128
        "updatechannel channel=\"/nowhere/\" topic=\"x\"",
    }));

    clientchannel_t root = node.GetRootChannel();
    ASSERT_TRUE(root);
    EXPECT_EQ(100, root->GetChannelID());
    EXPECT_EQ("root", root->GetTopic());
    EXPECT_FALSE(node.GetChannel(9));
    EXPECT_FALSE(node.GetChannel(8));

    clientchannel_t a;
    {
        // Path lookups are made while holding the node's reactor lock. Matching ignores case and
        // surrounding slashes, "" and "/" both give the root, and a null start channel gives null.
        ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
        a = node.GetChannelFromPath(root, L"a");
        EXPECT_EQ(node.GetChannelFromPath(root, L"/A/B/"), node.GetChannelFromPath(root, L"a/b"));
        EXPECT_EQ(root, node.GetChannelFromPath(root, L"/"));
        EXPECT_EQ(root, node.GetChannelFromPath(root, L""));
        EXPECT_FALSE(node.GetChannelFromPath(root, L"/a/zz/"));
        EXPECT_FALSE(node.GetChannelFromPath(clientchannel_t(), L"/a/"));
    }
    ASSERT_TRUE(a);
    // A channel announced without an id is given one here, at least 1, and it is reported under
    // that id.
    EXPECT_GE(a->GetChannelID(), 1);
    EXPECT_EQ("made here", a->GetTopic());

    clientchannel_t b = node.GetChannel(5);
    ASSERT_TRUE(b);
    EXPECT_EQ(20, b->GetMaxUsers());
    EXPECT_TRUE(b->IsPasswordProtected());
    EXPECT_EQ((std::set<int>{3, 4}), b->GetOperators());
    EXPECT_EQ(2, b->GetUserCount());
    EXPECT_EQ("/a/b/", b->GetChannelPath());

    clientchannel_t c = node.GetChannel(6);
    ASSERT_TRUE(c);
    EXPECT_EQ("new", c->GetTopic());
    // The update carried no maxusers, so the limit returns to 128. After it, the disk quota reads
    // 0.
    EXPECT_EQ(128, c->GetMaxUsers());
    EXPECT_EQ(0, c->GetDiskQuota());

    // Only the four accepted channels were reported; the second root and the orphan were dropped
    // without an event.
    EXPECT_EQ((std::vector<std::string>{"OnAddChannel 100", "OnAddChannel " + std::to_string(a->GetChannelID()),
                                        "OnAddChannel 5", "OnAddChannel 6"}),
              events.Matching("OnAddChannel"));
    EXPECT_EQ(std::vector<std::string>{"OnUpdateChannel 6"}, events.Matching("OnUpdateChannel"));

    // The second removal names only the path, with no id, and still removes /a/ and reports its
    // id.
    ASSERT_TRUE(session->Script({"removechannel channel=\"/a/b/\" channelid=5", "removechannel channel=\"/a/\""}));
    EXPECT_FALSE(node.GetChannel(5));
    EXPECT_FALSE(node.GetChannel(a->GetChannelID()));
    EXPECT_EQ((std::vector<std::string>{"OnRemoveChannel 5", "OnRemoveChannel " + std::to_string(a->GetChannelID())}),
              events.Matching("OnRemoveChannel"));
    // The host's reference stays valid after the mirror dropped it.
    EXPECT_EQ("made here", a->GetTopic());
}

TEST_F(ClientNodeTest, ChannelsAreFoundByIdUntilTheirParentGoes)
{
    ASSERT_TRUE(session->MakeConnected());
    ASSERT_TRUE(session->Script({"addchannel channel=\"/\" channelid=1", "addchannel channel=\"/a/\" channelid=2",
                                 "addchannel channel=\"/a/b/\" channelid=3", "addchannel channel=\"/a/b/c/\" channelid=4",
                                 "addchannel channel=\"/d/\" channelid=5"}));
    for (int id : {1, 2, 3, 4, 5})
        EXPECT_TRUE(node.GetChannel(id)) << id;
    // The parent's id is 2; for a channel that is no longer known, -1 is returned, as at 913.
    EXPECT_EQ(2, node.GetChannelParentID(3));

    // The whole subtree leaves with its top; the rest stays.
    ASSERT_TRUE(session->Script({"removechannel channel=\"/a/\" channelid=2"}));
    // Removing /a/ also removes /a/b/ and /a/b/c/, leaving /d/ in place.
    for (int id : {2, 3, 4})
        EXPECT_FALSE(node.GetChannel(id)) << id;
    EXPECT_EQ(-1, node.GetChannelParentID(4));
    EXPECT_TRUE(node.GetChannel(5));

    // A channel announced again under the same name is the new one.
    ASSERT_TRUE(session->Script({"addchannel channel=\"/A/\" channelid=7", "addchannel channel=\"/a/b/\" channelid=8"}));
    // /A/ and /a/b/ resolve to the same new tree, because path lookup ignores case. The channel
    // under id 8 is the one just added.
    EXPECT_EQ(node.GetChannel(8), node.GetChannelFromPath(node.GetRootChannel(), L"/A/B/"));
    EXPECT_EQ(7, node.GetChannelParentID(8));

    // A logout line with no userid is our own, and it clears the whole channel tree.
    ASSERT_TRUE(session->Script({"loggedout"}));
    EXPECT_FALSE(node.GetChannel(1));
    EXPECT_FALSE(node.GetChannel(8));
}

TEST_F(ClientNodeTest, UsersMessagesAndFiles)
{
    ASSERT_TRUE(session->MakeConnected());
    UdpSocket peer;
    const std::string peerPort = std::to_string(peer.Port());
    // Besides the valid announcements, the script sends lines with missing keys, unknown senders
    // and channels, a message with no type, and a duplicate file. Each is checked below for what
    // it adds.
    ASSERT_TRUE(session->Script({
        "addchannel channel=\"/\" channelid=1",
        "addchannel channel=\"/a/\" channelid=2",
        "loggedin userid=7 nickname=\"bob\" address=\"127.0.0.1\" soundport=" + peerPort +
            " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=1 statusmessage=\"busy\""
            " version=\"3.0.0.1\" admin=1",
        "adduser userid=7 nickname=\"bob\" address=\"127.0.0.1\" soundport=" + peerPort +
            " channel=\"/a/\" channelid=2 bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=1"
            " statusmessage=\"busy\" version=\"3.0.0.1\" packetprotocol=7",
        "adduser userid=8 nickname=\"half\" channel=\"/a/\"",  // keys missing: ignored
        "messagedeliver type=1 from=7 content=\"hi\" admin=0",
        "messagedeliver type=1 from=99 content=\"stranger\"",
        "messagedeliver type=2 from=98 channel=\"/nochan/\" content=\"lost\"",
        "messagedeliver type=2 from=7 channel=\"/a/\" content=\"to all of a\"",
        "messagedeliver type=3 from=7 content=\"everyone\"",
        "messagedeliver from=7 content=\"no type\"",
        "addfile channel=\"/a/\" filename=\"f.txt\" filesize=9",
        "addfile channel=\"/nochan/\" filename=\"g.txt\" filesize=1",
        // The same name again is the same file, with the size last told.
        "addfile channel=\"/a/\" filename=\"f.txt\" filesize=10",
    }));

    clientuser_t bob = node.GetUser(7);
    ASSERT_TRUE(bob);
    EXPECT_EQ("bob", bob->GetNickname());
    EXPECT_EQ(peer.Port(), bob->GetUdpAddress().get_port_number());
    EXPECT_EQ(7, bob->GetPacketProtocol());
    EXPECT_EQ(node.GetChannel(2), bob->GetChannel());
    // The message's admin flag overrides the one from loggedin, so the user reads as not admin.
    EXPECT_FALSE(bob->IsAdmin());  // the user message said admin=0
    EXPECT_FALSE(node.GetUser(8));
    // User 8 lacked required keys, so only user 7 was added to channel 2.
    EXPECT_EQ(std::vector<std::string>{"OnAddUser 7 2"}, events.Matching("OnAddUser"));

    // Each message can be taken once.
    std::vector<std::string> userMessages = events.Matching("OnUserMessage");
    ASSERT_EQ(2u, userMessages.size());
    // The message id is the number after the event's prefix. Taking a message removes it, so the
    // second GetTextMessage fails.
    const int bobMsg = std::stoi(userMessages[0].substr(std::string("OnUserMessage 7 ").size()));
    TextMessage msg;
    ASSERT_TRUE(bob->GetTextMessage(bobMsg, msg));
    EXPECT_EQ("hi", msg.content);
    EXPECT_EQ(OWN_ID, msg.to);
    EXPECT_FALSE(bob->GetTextMessage(bobMsg, msg));

    // A message from an unknown id adds that user, with an empty nickname, and is still reported:
    // there are two user messages.
    clientuser_t stranger = node.GetUser(99);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(0u, stranger->GetNickname().size());
    // A channel message naming an unknown channel gives no event, but its sender becomes known all
    // the same.
    EXPECT_TRUE(node.GetUser(98));  // no channel, no event, but the sender is known now
    std::vector<std::string> channelMessages = events.Matching("OnChannelMessage");
    ASSERT_EQ(1u, channelMessages.size());
    const int chanMsg = std::stoi(channelMessages[0].substr(std::string("OnChannelMessage 2 ").size()));
    ASSERT_TRUE(node.GetChannel(2)->GetTextMessage(chanMsg, msg));
    EXPECT_EQ("to all of a", msg.content);
    EXPECT_EQ("/a/", msg.channel);

    std::vector<std::string> broadcasts = events.Matching("OnBroadcastMessage");
    ASSERT_EQ(1u, broadcasts.size());
    const int castMsg = std::stoi(broadcasts[0].substr(std::string("OnBroadcastMessage 7 ").size()));
    ASSERT_TRUE(node.GetBroadcastMessage(castMsg, msg));
    EXPECT_EQ("everyone", msg.content);
    EXPECT_FALSE(node.GetBroadcastMessage(castMsg, msg));

    // One OnAddFile is recorded. The file in an unknown channel was dropped, and the repeated name
    // only updated the size from 9 to 10.
    std::vector<std::string> files = events.Matching("OnAddFile");
    ASSERT_EQ(1u, files.size());
    const int fileid = std::stoi(files[0].substr(std::string("OnAddFile 2 ").size()));
    ASSERT_EQ(1u, node.GetChannel(2)->GetFiles().size());
    EXPECT_EQ("f.txt", node.GetChannel(2)->GetFiles()[0].filename);
    EXPECT_EQ(10, node.GetChannel(2)->GetFiles()[0].filesize);
    EXPECT_EQ(fileid, node.GetChannel(2)->GetFiles()[0].fileid);

    ASSERT_TRUE(session->Script({"removefile channel=\"/a/\" filename=\"f.txt\"",
                                 "removefile channel=\"/a/\" filename=\"f.txt\"",
                                 "updateuser userid=7 nickname=\"robert\" address=\"127.0.0.1\" soundport=" +
                                     peerPort +
                                     " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0"
                                     " statusmessage=\"\" channel=\"/a/\"",
                                 "removeuser userid=7 channel=\"/a/\" channelid=2", "loggedout userid=7"}));
    // The second removal of the same file is not reported again.
    EXPECT_EQ(std::vector<std::string>{"OnRemoveFile 2 " + std::to_string(fileid)}, events.Matching("OnRemoveFile"));
    EXPECT_TRUE(node.GetChannel(2)->GetFiles().empty());
    EXPECT_EQ(std::vector<std::string>{"OnUpdateUser 7 2"}, events.Matching("OnUpdateUser"));
    // `bob` reflects the update, so the node changed the user object the host already held rather
    // than replacing it.
    EXPECT_EQ("robert", bob->GetNickname());
    EXPECT_EQ(std::vector<std::string>{"OnRemoveUser 7 2"}, events.Matching("OnRemoveUser"));
    // After removeuser the channel has no users, and after loggedout the user is gone from the
    // node.
    EXPECT_EQ(0, node.GetChannel(2)->GetUsersCount());
    EXPECT_EQ(std::vector<std::string>{"OnUserLoggedOut 7"}, events.Matching("OnUserLoggedOut"));
    EXPECT_FALSE(node.GetUser(7));

    // A logout without an id is the own: the whole mirror goes.
    ASSERT_TRUE(session->Script({"loggedout"}));
    EXPECT_EQ(1u, events.Count("OnLoggedOut"));
    EXPECT_FALSE(node.GetRootChannel());
    EXPECT_FALSE(node.GetUser(99));
    // A logout without an id clears users and channels, but the TCP connection stays up.
    EXPECT_TRUE(node.IsConnected());
}

TEST_F(ClientNodeTest, OwnChannelHellosPeersAndItsRemovalKicks)
{
    ASSERT_TRUE(session->MakeConnected());
    UdpSocket peer;
    const std::string peerPort = std::to_string(peer.Port());
    auto addUser = [&](int id, const std::string& port) {
        return "adduser userid=" + std::to_string(id) + " nickname=\"u" + std::to_string(id) +
               "\" address=\"127.0.0.1\" soundport=" + port +
               " channel=\"/a/\" channelid=2 bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0"
               " statusmessage=\"\" packetprotocol=7";
    };
    // Our own adduser comes after "joined", with the node's UDP port. That makes /a/ our channel,
    // and user 7 is a member we must reach.
    ASSERT_TRUE(session->Script({"addchannel channel=\"/\" channelid=1", "addchannel channel=\"/a/\" channelid=2",
                                 addUser(7, peerPort), "joined channel=\"/a/\" channelid=2",
                                 addUser(OWN_ID, std::to_string(session->nodeUdpPort))}));
    EXPECT_EQ(std::vector<std::string>{"OnJoinedChannel 2"}, events.Matching("OnJoinedChannel"));
    EXPECT_EQ(node.GetChannel(2), node.GetMyChannel());

    // The member gets hellos with our id; we never hello ourselves.
    uint16_t from = 0;
    // The member is helloed from the same UDP socket as the server was, and that hello carries our
    // id.
    EXPECT_EQ(ShortPacket(1, OWN_ID), peer.Receive(milliseconds(2000), &from));
    EXPECT_EQ(session->nodeUdpPort, from);
    // Already connected, so the server gets no hello within 700 ms, more than one hello interval.
    EXPECT_EQ("", server.udp.Receive(milliseconds(700)));

    // A member that never answers is reached through the server.
    ASSERT_TRUE(events.WaitFor("OnUserForwarded 7", milliseconds(5000)));
    EXPECT_TRUE(node.GetUser(7)->IsForwarding());

    server.Send("removechannel channel=\"/a/\" channelid=2");
    ASSERT_TRUE(events.WaitFor("OnKicked"));
    // Filters the record down to these two kinds; 15 is the length of "OnRemoveChannel". Removing
    // our own channel reports the removal first, then a kick that closes the connection and clears
    // the tree.
    EXPECT_EQ((std::vector<std::string>{"OnRemoveChannel 2", "OnKicked"}),
              [&] {
                  std::vector<std::string> tail;
                  for (const std::string& e : events.Events())
                      if (e == "OnKicked" || e.compare(0, 15, "OnRemoveChannel") == 0)
                          tail.push_back(e);
                  return tail;
              }());
    EXPECT_TRUE(server.WaitClosed());
    EXPECT_FALSE(node.IsConnected());
    EXPECT_FALSE(node.GetRootChannel());
}

TEST_F(ClientNodeTest, LoginAnnouncesTheEncodersCodec)
{
    ASSERT_TRUE(session->MakeConnected());
    ASSERT_TRUE(node.DoLogin(L"a", L""));
    // The login line carries the nickname, an empty server password, the codec keys, protocol 3.9
    // and the version given to the node's constructor, in this order.
    EXPECT_EQ("login nickname=\"a\" serverpassword=\"\" bandmode=1 framesize=320 encodedframesize=42 fpp=2"
              " protocol=\"3.9\" version=\"3.0.0.1\"",
              server.ReadLine());
}

TEST_F(ClientNodeTest, AcceptedNeedsAllItsKeys)
{
    ASSERT_TRUE(session->MakeConnected());
    // This accepted line lacks fpp. It is ignored, so the node is neither logged in nor reports
    // OnAccepted.
    ASSERT_TRUE(session->Script({"accepted userid=5 nickname=\"a\" address=\"127.0.0.1\" soundport=1 bandmode=1"
                                 " framesize=320 encodedframesize=42"}));
    EXPECT_FALSE(node.IsLoggedIn());
    EXPECT_EQ(0u, events.Count("OnAccepted"));
    // With fpp present, the login completes. The server update then renames the server and sets
    // its user count, and the error line is reported as OnCommandError with its number and
    // message.
    ASSERT_TRUE(session->Script({"accepted userid=5 nickname=\"a\" address=\"127.0.0.1\" soundport=1 bandmode=1"
                                 " framesize=320 encodedframesize=42 fpp=2",
                                 "serverupdate servername=\"renamed\" usercount=3", "error number=311 message=\"x\""}));
    EXPECT_TRUE(node.IsLoggedIn());
    EXPECT_EQ(std::vector<std::string>{"OnAccepted 5"}, events.Matching("OnAccepted"));
    EXPECT_EQ(1u, events.Count("OnServerUpdate"));
    EXPECT_EQ(std::vector<std::string>{"OnCommandError 311 x"}, events.Matching("OnCommandError"));
    ServerInfo info;
    ASSERT_TRUE(node.GetServerProperties(info));
    EXPECT_EQ(L"renamed", info.servername);
    EXPECT_EQ(3, info.userCount);
}
