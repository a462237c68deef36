#include "client/UdpConnector.h"
#include "client/UdpKeepAlive.h"

#include "client/ClientReactor.h"
#include "core/PacketLayout.h"

#include <ace/Reactor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using velmoran::client::UdpConnector;
using velmoran::client::UdpKeepAlive;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records what the senders hand over instead of sending it.
class RecordingSender : public velmoran::PacketListener
{
public:
    struct Sent
    {
        std::string bytes;
        int port;
        Clock::time_point when;
    };

    void ReceivedPacket(const char*, int, const ACE_INET_Addr&) override {}
    int SendPacket(const char* data, int len, const ACE_INET_Addr& to) override
    {
        sent.push_back(Sent{std::string(data, static_cast<size_t>(len)), to.get_port_number(), Clock::now()});
        return len;
    }

    size_t CountTo(int port) const
    {
        size_t count = 0;
        for (const Sent& s : sent)
            count += s.port == port ? 1 : 0;
        return count;
    }

    std::vector<Sent> sent;
};

ACE_INET_Addr At(u_short port)
{
    return ACE_INET_Addr(port, "127.0.0.1", AF_INET);
}

std::string Packet(int kind, int userid)
{
    std::string bytes(6, '\0');
    bytes[0] = static_cast<char>(kind);
    bytes[1] = 7;
    bytes[2] = 6;
    bytes[4] = static_cast<char>(userid & 0xFF);
    bytes[5] = static_cast<char>(userid >> 8);
    return bytes;
}

class SenderTest : public ::testing::Test
{
protected:
    // Runs the reactor on this thread for a while.
    void Pump(milliseconds span)
    {
        const Clock::time_point end = Clock::now() + span;
        for (int round = 0; round < 10000 && Clock::now() < end; ++round)
        {
            ACE_Time_Value slice(0, 5000);
            reactor->handle_events(slice);
        }
    }

    std::unique_ptr<ACE_Reactor> reactor{velmoran::client::CreateClientReactor()};
    RecordingSender sender;
};

} // namespace

TEST_F(SenderTest, ConnectorHellosEveryHalfSecondUntilRemoved)
{
    UdpConnector connector(reactor.get());
    connector.SetListener(&sender);
    connector.AddDestination(0, 5, At(1000));
    connector.AddDestination(0, 5, At(1000));  // replaces, one timer
    connector.AddDestination(9, 5, At(1009));
    EXPECT_TRUE(connector.GetExpiredDestinations(milliseconds(3000)).empty());
    EXPECT_EQ(std::vector<int>({0, 9}), connector.GetExpiredDestinations(milliseconds(0)));

    Pump(milliseconds(1150));
    EXPECT_EQ(2u, sender.CountTo(1000));
    EXPECT_EQ(2u, sender.CountTo(1009));
    EXPECT_EQ(Packet(1, 5), sender.sent.front().bytes);

    connector.RemoveDestination(0);
    connector.RemoveDestination(9);
    sender.sent.clear();
    Pump(milliseconds(700));
    EXPECT_TRUE(sender.sent.empty());

    // A fresh timer for a fresh destination.
    connector.AddDestination(3, 5, At(1003));
    Pump(milliseconds(650));
    EXPECT_EQ(1u, sender.CountTo(1003));
    connector.RemoveAll();
}

TEST_F(SenderTest, KeepAliveProbesUntilAnswered)
{
    UdpKeepAlive keepAlive(reactor.get());
    keepAlive.SetListener(&sender);
    keepAlive.SetRoundInterval(ACE_Time_Value(2));

    // Added and removed within a round: never sent to.
    keepAlive.AddDestination(4, 5, At(1004));
    keepAlive.RemoveDestination(4);
    EXPECT_FALSE(keepAlive.HasDestination(4));

    keepAlive.AddDestination(0, 5, At(1000));
    keepAlive.AddDestination(7, 5, At(1007));
    EXPECT_TRUE(keepAlive.HasDestination(7));
    Pump(milliseconds(2200));
    // The round began at 2 s, the first probe half a second later.
    EXPECT_TRUE(sender.sent.empty());
    Pump(milliseconds(500));
    ASSERT_EQ(1u, sender.CountTo(1000));
    EXPECT_EQ(1u, sender.CountTo(1007));
    EXPECT_EQ(Packet(3, 5), sender.sent.front().bytes);
    EXPECT_EQ(0u, sender.CountTo(1004));

    // 0 answers; 7 does not and is probed every half second.
    keepAlive.RemoveActiveDestination(0);
    Pump(milliseconds(1000));
    EXPECT_EQ(1u, sender.CountTo(1000));
    EXPECT_GE(sender.CountTo(1007), 2u);
    keepAlive.RemoveAll();
}
