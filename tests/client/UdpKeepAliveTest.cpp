#include "client/UdpKeepAlive.h"

#include "SenderTestSupport.h"

using velmoran::client::UdpKeepAlive;
using namespace sendertest;

class UdpKeepAliveTest : public SenderTest
{
};

TEST_F(UdpKeepAliveTest, ProbesUntilAnswered)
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
