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


// A member added a quarter second after another gets its hellos on its own
// half second, not in the other's round: a burst of adds is answered a
// slice at a time instead of by one round over every member at once.
TEST_F(UdpConnectorTest, EachDestinationWaitsItsOwnHalfSecond)
{
    const milliseconds interval(UdpConnector::HELLO_INTERVAL.msec());
    const milliseconds slice(UdpConnector::HELLO_SLICE.msec());
    ASSERT_LT(slice, interval / 2);
    UdpConnector connector(reactor.get());
    connector.SetListener(&sender);
    const Clock::time_point firstAdded = Clock::now();
    connector.AddDestination(1, 5, At(1001));
    Pump(interval / 2);
    const Clock::time_point secondAdded = Clock::now();
    connector.AddDestination(2, 5, At(1002));
    for (int round = 0; round < 200 && sender.CountTo(1002) < 2; ++round)
        Pump(slice);
    ASSERT_EQ(2u, sender.CountTo(1002));

    std::vector<Clock::time_point> first, second;
    for (const RecordingSender::Sent& s : sender.sent)
        (s.port == 1001 ? first : second).push_back(s.when);
    ASSERT_FALSE(first.empty());
    auto apart = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration_cast<milliseconds>(to - from).count();
    };
    // Never early, however late a loaded machine runs the rounds.
    EXPECT_GE(apart(firstAdded, first[0]), interval.count());
    EXPECT_GE(apart(secondAdded, second[0]), interval.count());
    EXPECT_GE(apart(second[0], second[1]), (interval / 2).count());
    connector.RemoveAll();
}
