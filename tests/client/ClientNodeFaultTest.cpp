// The client node against servers that misbehave: one that goes silent in
// the middle of a line, one that closes in the middle of a line, one that
// stops reading what the node writes. Each time the host hears what
// happened, the node keeps nothing of the broken connection, and it
// connects again when told to.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "core/StreamHandler.h"

#include <gtest/gtest.h>

#include <memory>

#include <fcntl.h>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {


int OpenDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
}

// A node that has its sound set up, with short liveness timers.
struct Host
{
    explicit Host(ACE_Reactor* reactor) : node(new ClientNode(L"3.0.0.1", reactor, &events))
    {
        node->InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2);
        node->SetTcpKeepAliveInterval(1);
        node->SetServerTimeout(2);
        node->SetUdpKeepAliveInterval(ACE_Time_Value(1));
    }
    ~Host()
    {
        node->Disconnect();
        node.reset();
    }

    // Connect, welcome, hello, acknowledgement: connected to `server`.
    bool ConnectTo(FakeServer& server)
    {
        const size_t before = events.Count("OnConnectSuccess");
        if (!node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0) || !server.Accept())
            return false;
        server.SendWelcome(OWN_ID);
        uint16_t nodePort = 0;
        if (server.udp.Receive(milliseconds(2000), &nodePort) != ShortPacket(1, OWN_ID))
            return false;
        server.udp.SendTo(ShortPacket(2, 0), nodePort);
        return WaitUntil([&] { return events.Count("OnConnectSuccess") > before; });
    }

    // Whether the node has read every line sent so far.
    bool Synced(FakeServer& server)
    {
        const size_t before = events.Count("OnListCommandCompleted");
        server.Send("done");
        return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; });
    }

    RecordingListener events;
    std::unique_ptr<ClientNode> node;
};

class ClientNodeFaultTest : public ::testing::Test
{
protected:
    ~ClientNodeFaultTest() override
    {
        host.reset();
        reactor.Stop();
    }

    ReactorThread reactor;
    std::unique_ptr<Host> host{new Host(reactor.Reactor())};
};

// The server goes silent (no pong, no keep-alive reply) or closes after
// half a line: the host hears of the lost connection once, the mirror is
// gone, and the half line does not reach the next connection's first line.
TEST_F(ClientNodeFaultTest, ConnectionBrokenMidLineIsLostAndTheNextStartsClean)
{
    struct Case
    {
        const char* name;
        bool closes;
    };
    const Case cases[] = {{"silent", false}, {"closes", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClientNode& node = *host->node;
        const size_t lost = host->events.Count("OnConnectionLost");
        {
            FakeServer server;
            ASSERT_TRUE(host->ConnectTo(server));
            ASSERT_TRUE(server.Send("addchannel channel=\"/\" channelid=1"));
            ASSERT_TRUE(host->Synced(server));
            ASSERT_TRUE(node.GetRootChannel());
            ASSERT_TRUE(server.SendRaw("addchannel channel=\"/half"));
            if (c.closes)
                server.CloseClient();
            // Two seconds of silence on both paths end it.
            ASSERT_TRUE(WaitUntil([&] { return host->events.Count("OnConnectionLost") > lost; },
                                  milliseconds(8000)));
            EXPECT_FALSE(node.IsConnected());
            EXPECT_FALSE(node.IsConnecting());
            EXPECT_FALSE(node.GetRootChannel());
            EXPECT_FALSE(node.GetUser(OWN_ID));
        }

        FakeServer again;
        ASSERT_TRUE(host->ConnectTo(again));
        ASSERT_TRUE(again.Send("addchannel channel=\"/\" channelid=1"));
        ASSERT_TRUE(host->Synced(again));
        ASSERT_TRUE(node.GetRootChannel());
        EXPECT_TRUE(node.GetChannel(1));
        EXPECT_EQ(lost + 1, host->events.Count("OnConnectionLost"));
        EXPECT_EQ(0u, host->events.Count("OnConnectFailed"));
        node.Disconnect();
    }
}

// A server that stops reading: the node queues a bounded amount, then
// refuses further commands without dropping the connection; once the server
// reads again, every queued line arrives whole and in order.
TEST_F(ClientNodeFaultTest, ServerThatStopsReadingBoundsTheQueueAndKeepsTheOrder)
{
    FakeServer server;
    ClientNode& node = *host->node;
    // Long liveness: this server answers nothing while it does not read.
    node.SetServerTimeout(60);
    node.SetTcpKeepAliveInterval(60);
    ASSERT_TRUE(host->ConnectTo(server));

    const std::wstring padding(4000, L'p');
    int queued = 0;
    const int limit = 10000; // 40 MB: far past any bound the node may keep
    const Clock::time_point end = Clock::now() + milliseconds(10000);
    while (queued < limit && Clock::now() < end && node.DoChannelMessage(padding + std::to_wstring(queued)))
        ++queued;
    // The kernel's buffers and the node's queue hold a few MB at most.
    EXPECT_LT(queued, limit);
    EXPECT_GT(queued, 0);
    // What the node refused, it reports; it stays connected.
    EXPECT_TRUE(node.IsConnected());

    int seen = 0;
    bool inOrder = true;
    const Clock::time_point readEnd = Clock::now() + milliseconds(15000);
    while (seen < queued && Clock::now() < readEnd)
    {
        const std::string line = server.ReadLine(milliseconds(2000));
        if (line == TIMED_OUT || line == CLOSED)
            break;
        if (line.compare(0, 7, "message") != 0)
            continue;
        const std::string tail = std::to_string(seen) + "\"";
        inOrder = inOrder && line.find(std::string(4000, 'p') + tail) != std::string::npos;
        ++seen;
    }
    EXPECT_EQ(queued, seen);
    EXPECT_TRUE(inOrder);
    // The queue has room again.
    EXPECT_TRUE(node.DoPing());
    EXPECT_TRUE(node.IsConnected());
}

// The host renews the UDP socket while no connection is up: nothing opens,
// and a later connection and disconnection leave no descriptor behind.
TEST_F(ClientNodeFaultTest, RenewingUdpWithoutAConnectionOpensNothing)
{
    ClientNode& node = *host->node;
    const int before = OpenDescriptors();
    node.ResetUdpConnection();
    EXPECT_EQ(before, OpenDescriptors());
    {
        FakeServer server;
        const int withServer = OpenDescriptors();
        ASSERT_TRUE(host->ConnectTo(server));
        node.ResetUdpConnection();
        node.Disconnect();
        node.ResetUdpConnection();
        EXPECT_EQ(withServer + 1, OpenDescriptors()); // the server's accepted end
    }
    EXPECT_EQ(before, OpenDescriptors());
}

} // namespace
