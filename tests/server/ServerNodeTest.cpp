/*
 * Tests the server node through a ServerHarness, which owns the node and its two reactors and runs
 * them on the test's own thread. The clients pump the harness while they wait for bytes, so the
 * server's work and the client's reads interleave on one thread. A RecordingListener turns the
 * node's callbacks into texts such as "connected 1", and the tests compare those texts. The tests
 * cover start and stop, port clashes, user-id allocation, server updates, uptime text, the
 * file-sharing root and the idle timeout. The idle tests use a fixture that sets the timeout
 * before the node starts.
 */
#include "server/PasswordGuesses.h"
#include "server/ServerTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

using namespace servertest;
using velmoran::server::FormatUptime;
using velmoran::server::ServerChannel;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;

namespace {

// A socket holding a port on 127.0.0.1 for as long as it lives.
class PortHolder
{
public:
    // Binds a loopback socket of the given type to `port` so that the node cannot take it; Bound
    // reports false when socket, bind or listen failed.
    PortHolder(int type, uint16_t port)
    {
        m_fd = ::socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // Only a stream socket is put into listening, and listen runs only after bind has
        // succeeded; for a datagram socket, the bind alone holds the port.
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  (type != SOCK_STREAM || ::listen(m_fd, 1) == 0);
    }
    // Closing at scope end gives the port back, so each loop case in the port-clash test frees its
    // ports before the next case starts.
    ~PortHolder() { ::close(m_fd); }
    bool Bound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound;
};

// The node is never started here, yet it already reports exactly one event, the creation of
// channel 1, and it resolves "/" to id 1 and an unknown path to 0.
TEST(ServerNodeTest, ANewNodeHasTheStaticRootChannel)
{
    ServerHarness server;
    auto root = server.node.GetRootChannel();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetChannelID(), 1);
    EXPECT_TRUE(root->IsStaticChannel());
    EXPECT_EQ(root->GetChannelPath(), "/");
    EXPECT_EQ(server.listener.events, std::vector<std::string>{"channelcreated 1"});
    EXPECT_FALSE(server.node.IsHosting());
    EXPECT_EQ(server.node.GetProperties().version, "3.0.0.1");
    EXPECT_EQ(server.node.GetChannelID("/"), 1);
    EXPECT_EQ(server.node.GetChannelID("/nowhere/"), 0);
}

// The first block is the baseline: the same two entry points, called on the test thread after
// Start, must log nothing containing "IsInReactorThread".
TEST(ServerNodeTest, ReactorEntryPointsReportACallFromAnotherThread)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    {
        LogCapture log;
        server.node.OnTimer(1, 0);
        server.node.DoPendingWork();
        EXPECT_EQ(log.Text().find("IsInReactorThread"), std::string::npos) << log.Text();
    }
    std::string reported;
    std::thread other([&] {
        LogCapture log;
        server.node.OnTimer(1, 0);
        server.node.DoPendingWork();
        reported = log.Text();
    });
    other.join();
    EXPECT_NE(reported.find("IsInReactorThread"), std::string::npos) << reported;
}

// A zero TCP or UDP port is refused before anything starts, and a second start on fresh ports
// fails while leaving the first ports in the properties.
TEST(ServerNodeTest, StartRefusesZeroPortsAndASecondStart)
{
    LogCapture log;
    ServerHarness server;
    EXPECT_FALSE(server.node.StartServer(0, FreePort(SOCK_DGRAM), INADDR_LOOPBACK));
    EXPECT_FALSE(server.node.StartServer(FreePort(SOCK_STREAM), 0, INADDR_LOOPBACK));
    EXPECT_FALSE(server.node.IsHosting());
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(server.node.StartServer(FreePort(SOCK_STREAM), FreePort(SOCK_DGRAM), INADDR_LOOPBACK));
    EXPECT_TRUE(server.node.IsHosting());
    EXPECT_EQ(server.node.GetProperties().hostaddr.get_port_number(), server.tcpPort);
    EXPECT_EQ(server.node.GetProperties().soundaddr.get_port_number(), server.udpPort);
}

TEST(ServerNodeTest, APortInUseFailsTheStartAndFreesTheOtherPort)
{
    struct Case
    {
        const char* name;
        int takenType;
    };
    // One case per socket type: one of the node's two ports is held beforehand, and the start must
    // fail on it.
    const Case kCases[] = {{"TCP port taken", SOCK_STREAM}, {"UDP port taken", SOCK_DGRAM}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        ServerHarness server;
        const uint16_t tcp = FreePort(SOCK_STREAM);
        const uint16_t udp = FreePort(SOCK_DGRAM);
        const bool tcpTaken = c.takenType == SOCK_STREAM;
        // For "TCP port taken" the TCP port is held by a listening socket; for "UDP port taken"
        // the UDP port is held by a bound datagram socket.
        PortHolder holder(c.takenType, tcpTaken ? tcp : udp);
        ASSERT_TRUE(holder.Bound());
        EXPECT_FALSE(server.node.StartServer(tcp, udp, INADDR_LOOPBACK));
        EXPECT_FALSE(server.node.IsHosting());
        // Binds the other port of the pair, which succeeds only if the failed start gave back the
        // port it had already bound.
        PortHolder other(tcpTaken ? SOCK_DGRAM : SOCK_STREAM, tcpTaken ? udp : tcp);
        EXPECT_TRUE(other.Bound());
    }
}

// Ann is logged in while bob has only been welcomed; both connections must close, no listener
// event may follow, and the user table must empty while the channel tree stays as it was.
TEST(ServerNodeTest, StopServerClosesEveryConnectionWithoutTellingTheListener)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    TestClient ann(server);
    ASSERT_TRUE(ann.Hello());
    ann.tcp.Send(LoginLine("ann"));
    ASSERT_EQ(ann.tcp.ReadUntil("done").back(), "done");
    TestClient bob(server);
    auto a = std::make_shared<ServerChannel>(2, "A");
    a->SetParentChannel(server.node.GetRootChannel());
    server.node.GetRootChannel()->AddSubChannel(a);
    // A snapshot of the events taken before the stop; the 20 ms pump afterwards lets late reports
    // arrive so that the comparison below can catch them.
    const std::vector<std::string> before = server.listener.events;

    server.node.StopServer();
    EXPECT_FALSE(server.node.IsHosting());
    EXPECT_TRUE(ann.tcp.WaitClosed());
    EXPECT_TRUE(bob.tcp.WaitClosed());
    server.PumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(server.listener.events, before);
    EXPECT_EQ(ServerNodeInspector::UserCount(server.node), 0u);
    EXPECT_EQ(server.node.GetRootChannel()->GetSubChannel("A"), a);

    // A stopped node starts again.
    ASSERT_TRUE(server.Start());
    // After the restart on new ports, a fresh connection must be welcomed again.
    LineClient carol(server);
    EXPECT_EQ(carol.ReadCommand(), "welcome");
}

TEST(ServerNodeTest, StopServerWhileAKickIsStillClosingForgetsTheConnection)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    TestClient ann(server);
    ASSERT_TRUE(ann.Hello());
    ann.tcp.Send(LoginLine("ann"));
    ASSERT_EQ(ann.tcp.ReadUntil("done").back(), "done");

    // The kick closes the socket; its end is reported on a later pass of the
    // loop, by which time the stop has let go of the user.
    EXPECT_EQ(server.node.KickUser(server.node.GetUser(ann.userid)), 0);
    // The stop comes straight after the kick, before any pump, so the closing socket's end is only
    // seen after the stop has emptied the user table.
    server.node.StopServer();
    server.PumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(ann.tcp.WaitClosed());
    EXPECT_FALSE(server.listener.Has("disconnected " + std::to_string(ann.userid)));
    EXPECT_EQ(ServerNodeInspector::UserCount(server.node), 0u);
}

TEST(ServerNodeTest, NewUserIdsContinueAndSkipTakenIds)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    TestClient first(server);
    TestClient second(server);
    // Ids are handed out in connection order, starting at 1.
    EXPECT_EQ(first.userid, 1);
    EXPECT_EQ(second.userid, 2);
    EXPECT_EQ(server.node.GetNewUserID(), 3);

    // After the last id the count wraps, trying 2 first; taken ids are passed over.
    ServerNodeInspector::SetLastUserID(server.node, ServerNode::MAX_USER_ID - 1);
    EXPECT_EQ(server.node.GetNewUserID(), 3);
}

// Every id from 1 to MAX_USER_ID - 1 is taken by a connection-less user, so no id is free; the new
// connection is closed with no "connected" event, and GetNewUserID returns 0.
TEST(ServerNodeTest, AConnectionNoIdIsLeftForIsClosedAtOnce)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    for (int id = 1; id < ServerNode::MAX_USER_ID; ++id)
        ServerNodeInspector::AddIdleUser(server.node, id);
    LineClient client(server);
    EXPECT_EQ(client.ReadLine(), CLOSED);
    EXPECT_FALSE(server.listener.Has("connected 0"));
    EXPECT_EQ(server.node.GetNewUserID(), 0);
}

TEST(ServerNodeTest, UpdateServerAnnouncesAndSavesWhenAutosaveWasOrIsOn)
{
    LogCapture log;
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    LineClient client(server);
    ASSERT_EQ(client.ReadCommand(), "welcome");

    struct Case
    {
        bool before;
        bool after;
        bool saves;
    };
    // Each case gives autosave before and after the update and whether the update saves; only
    // false to false saves nothing.
    const Case kCases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after));
        // SetAutoSave sets the "before" state directly, while the properties passed to
        // UpdateServer carry the "after" state.
        server.node.SetAutoSave(c.before);
        ServerNodeProperties properties = server.node.GetProperties();
        properties.autosave = c.after;
        properties.servername = "Velmoran";
        // The events are cleared in every case so that Has("save") sees only this update's save.
        server.listener.events.clear();
        server.node.UpdateServer(properties);
        EXPECT_EQ(server.listener.Has("save"), c.saves);
        // Also a connection that has not logged in hears of the change.
        EXPECT_EQ(client.ReadLine(), "serverupdate servername=\"Velmoran\" motd=\"\" forwarding=1 channels=1"
                                     " operators=1 maxusers=1000 showallusers=1 usertimeout=60 subscriptions=1");
    }
}

TEST(ServerNodeTest, FormatUptimeDoesNotWrapHours)
{
    struct Case
    {
        int seconds;
        const char* text;
    };
    // Worked values: 3725 is 3600 + 120 + 5, giving 1:02:05; 90061 is 90000 + 60 + 1, giving
    // 25:01:01, so hours are not taken modulo 24.
    const Case kCases[] = {{0, "0:00:00"}, {59, "0:00:59"}, {3725, "1:02:05"}, {90061, "25:01:01"}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(FormatUptime(c.seconds), c.text);
    }
}

TEST(ServerNodeTest, FileSharingTakesATidiedExistingDirectoryWhileStopped)
{
    char dir[] = "/tmp/velmoran-files-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ServerHarness server;
    // A directory that does not exist is refused, and the root stays empty.
    EXPECT_FALSE(server.node.SetFileSharing(std::string(dir) + "/missing"));
    EXPECT_EQ(server.node.GetFilesRoot(), "");
    // The trailing slashes are dropped, so the stored root equals the bare directory name.
    EXPECT_TRUE(server.node.SetFileSharing(std::string(dir) + "//"));
    EXPECT_EQ(server.node.GetFilesRoot(), dir);
    ASSERT_TRUE(server.Start());
    // Once the node is hosting, any change of root is refused and the old root is kept.
    EXPECT_FALSE(server.node.SetFileSharing("/tmp"));
    EXPECT_EQ(server.node.GetFilesRoot(), dir);
    ::rmdir(dir);
}

TEST(ServerNodeTest, FileSharingRemovesUploadsThatWereCutOff)
{
    char dir[] = "/tmp/velmoran-files-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    // Only "tmp_3.dat" is expected to go; the names with a letter or nothing after "tmp_", a
    // different prefix, or text before "tmp_" must stay.
    const char* const names[] = {"tmp_3.dat", "tmp_x.dat", "data_1.dat", "tmp_.dat", "mytmp_3.dat"};
    for (const char* name : names)
    {
        FILE* file = std::fopen((root + "/" + name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("bytes", file);
        std::fclose(file);
    }
    ServerHarness server;
    EXPECT_TRUE(server.node.SetFileSharing(root));
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        const bool gone = std::string(name) == "tmp_3.dat";
        // access returns nonzero when the file is missing; every file is then unlinked so that
        // rmdir can remove the directory.
        EXPECT_EQ(gone, ::access((root + "/" + name).c_str(), F_OK) != 0);
        ::unlink((root + "/" + name).c_str());
    }
    ::rmdir(dir);
}

TEST(ServerNodeTest, AFurtherHelloIsAnnouncedAtTheNextTick)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());
    TestClient ann(server);
    ASSERT_TRUE(ann.Hello());
    ann.tcp.Send(LoginLine("ann"));
    ASSERT_EQ(ann.tcp.ReadUntil("done").back(), "done");

    ASSERT_TRUE(ann.Hello());
    // The 2500 ms wait leaves room for the next tick, and the expected line carries the client's
    // own UDP port.
    EXPECT_EQ(ann.tcp.ReadLine(std::chrono::milliseconds(2500)),
              "updateuser userid=" + Id(ann.userid) + " nickname=\"ann\" address=\"127.0.0.1\" soundport=" +
                  ann.Port() +
                  " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
                  " version=\"3.0.0.1\" packetprotocol=7");
}

class IdleTimeoutTest : public ::testing::Test
{
protected:
    // The timeout of 2 is set before Start; the harness member is already built when SetUp runs.
    void SetUp() override
    {
        ServerNodeProperties properties = server.node.GetProperties();
        properties.usertimeout = 2;
        server.node.UpdateServer(properties);
        ASSERT_TRUE(server.Start());
    }

    ServerHarness server;
};

TEST_F(IdleTimeoutTest, AnIdleConnectionIsDroppedAtTheThirdTick)
{
    LineClient client(server);
    const Clock::time_point arrival = Clock::now();
    const int id = client.ReadWelcome();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); },
                                 std::chrono::milliseconds(6000)));
    // Counted up at two ticks after its arrival, dropped at the third.
    EXPECT_GE(Clock::now() - arrival, std::chrono::milliseconds(2000));
    // The exact list shows the order the node reports in: the connection is dropped first, then it
    // is disconnected.
    const std::vector<std::string> expected = {"channelcreated 1", "connected 1", "dropped 1", "disconnected 1"};
    EXPECT_EQ(server.listener.events, expected);
    EXPECT_TRUE(client.WaitClosed());
}

// A connection whose end is slow to come back after its drop (here one that
// never reports it) is dropped, and logged as such, once.
TEST_F(IdleTimeoutTest, AConnectionSlowToCloseIsDroppedOnce)
{
    // User 500 has no connection, so its disconnect never comes back after the drop.
    const int id = 500;
    ServerNodeInspector::AddIdleUser(server.node, id);
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("dropped " + Id(id)); },
                                 std::chrono::milliseconds(6000)));
    server.PumpFor(std::chrono::milliseconds(3000)); // three more ticks
    // The extra 3000 ms covers three more ticks, and the drop must still be counted only once.
    EXPECT_EQ(1, std::count(server.listener.events.begin(), server.listener.events.end(), "dropped " + Id(id)));
}

// Every connection of a guesser's storm is closed once dropped, whatever
// its reading waits for: a deferred password check with lines behind it,
// or siblings refused by the per-address cap beside it. Nothing is left
// held, so the process's descriptors come back to their count.
TEST_F(IdleTimeoutTest, DroppedConnectionsAreClosedWhateverTheirReadingWaitsFor)
{
    LogCapture log;
    server.node.UpdateAdmin("Admin", "pw");
    // Counted after the admin account is set and before any connection, so the final count must
    // return to this number.
    const size_t descriptorsBefore = OpenDescriptorCount();
    const std::string wrongAdmin = "admin username=\"Admin\" password=\"wrong\"";
    {
        // A few wrong passwords: the address is slowed from here on.
        LineClient guesser(server);
        guesser.ReadWelcome();
        // FREE_FAILURES wrong passwords, each answered at once with error 200; rfind(..., 0) == 0
        // checks that the line starts with that text.
        for (int i = 0; i < velmoran::server::PasswordGuesses::FREE_FAILURES; ++i)
        {
            ASSERT_TRUE(guesser.Send(wrongAdmin));
            ASSERT_EQ(guesser.ReadLine().rfind("error number=200", 0), 0u);
        }
    }
    const int kConnections = velmoran::server::ConnectionLimits::MAX_WAITING_PER_ADDRESS + 16;
    // One wrong admin line with 400 pings behind it, so a deferred password check has lines
    // waiting after it.
    std::string storm = wrongAdmin + "\r\n";
    for (int i = 0; i < 400; ++i)
        storm += "ping\r\n";
    {
        std::vector<std::unique_ptr<PumpedConnection>> connections;
        for (int i = 0; i < kConnections; ++i)
        {
            connections.emplace_back(new PumpedConnection(server, nullptr, 0));
            ASSERT_TRUE(connections.back()->IsConnected());
            connections.back()->SendRaw(storm);
        }
        server.PumpFor(std::chrono::milliseconds(500));
    } // every client closes its end
    // Up to 15 s for the node to drop and close every connection; both the user count and the
    // descriptor count must settle.
    const bool released = server.PumpUntil(
        [&] {
            return ServerNodeInspector::UserCount(server.node) == 0 &&
                   OpenDescriptorCount() <= descriptorsBefore;
        },
        std::chrono::milliseconds(15000));
    EXPECT_TRUE(released);
    EXPECT_EQ(ServerNodeInspector::UserCount(server.node), 0u);
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

TEST_F(IdleTimeoutTest, PingKeepsAConnectionAlive)
{
    LineClient client(server);
    const int id = client.ReadWelcome();
    // Pings about every 400 ms for 4.5 s, longer than two timeout periods, and a drop must never
    // be reported.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(4500);
    while (Clock::now() < end)
    {
        ASSERT_TRUE(client.Send("ping"));
        ASSERT_EQ(client.ReadLine(), "pong");
        server.PumpFor(std::chrono::milliseconds(400));
    }
    EXPECT_FALSE(server.listener.Has("dropped " + Id(id)));
}

} // namespace
