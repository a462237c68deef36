#include "client/UdpConnector.h"

#include "SenderTestSupport.h"

using velmoran::client::UdpConnector;
using namespace sendertest;

class UdpConnectorTest : public SenderTest
{
};

TEST_F(UdpConnectorTest, HellosEveryHalfSecondUntilRemoved)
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

