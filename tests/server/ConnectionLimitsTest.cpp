// The per-address limits driven from plain values: connections that are
// nothing but their standing, no node, users or sockets.

#include "server/ConnectionLimits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using velmoran::server::ConnectionLimits;

namespace {

// A connection as the limits see it: its standing, which the test changes.
class FakeConnection : public ConnectionLimits::Connection
{
public:
    ConnectionLimits::Standing GetStanding() const override { return standing; }

    ConnectionLimits::Standing standing;
};

ACE_INET_Addr Peer(const char* ip)
{
    return ACE_INET_Addr(static_cast<u_short>(40000), ip);
}

// Far below any descriptor limit the test sets.
const ACE_HANDLE LOW_HANDLE = 3;

class ConnectionLimitsTest : public ::testing::Test
{
protected:
    // Admits and adds a connection from `ip`; null when refused.
    std::shared_ptr<FakeConnection> Connect(const char* ip, ACE_HANDLE handle = LOW_HANDLE)
    {
        if (!limits.Admit(Peer(ip), handle))
            return nullptr;
        auto connection = std::make_shared<FakeConnection>();
        limits.Add(Peer(ip), connection);
        held.push_back(connection);
        return connection;
    }

    // Fills `ip` with the connections it may hold before logging in.
    void FillWaiting(const char* ip)
    {
        for (int i = 0; i < ConnectionLimits::MAX_WAITING_PER_ADDRESS; ++i)
            ASSERT_NE(nullptr, Connect(ip)) << i;
    }

    ConnectionLimits limits;
    std::vector<std::shared_ptr<FakeConnection>> held;
};

// Only connections that have neither logged in nor serve a transfer count
// against an address's waiting room; one that leaves it, by its standing
// or by going, makes room at once.
TEST_F(ConnectionLimitsTest, TheWaitingRoomCountsOnlyConnectionsThatHaveNotLoggedIn)
{
    struct Case
    {
        const char* what;
        bool loggedIn;
        bool transfer;
        bool gone;
        bool roomAfter;
    };
    const Case kCases[] = {
        {"still waiting", false, false, false, false},
        {"logged in", true, false, false, true},
        {"serving a transfer", false, true, false, true},
        {"gone", false, false, true, true},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        ConnectionLimits fresh;
        std::swap(limits, fresh);
        held.clear();
        FillWaiting("127.0.0.2");
        EXPECT_EQ(nullptr, Connect("127.0.0.2")) << "past the waiting room";
        EXPECT_NE(nullptr, Connect("127.0.0.3")) << "another address has its own";

        held.front()->standing.loggedIn = c.loggedIn;
        held.front()->standing.transfer = c.transfer;
        if (c.gone)
            held.erase(held.begin());
        EXPECT_EQ(c.roomAfter, Connect("127.0.0.2") != nullptr);
    }
}

// The logged-in users of an address, administrators left out, counted as
// their standings are at the count.
TEST_F(ConnectionLimitsTest, LoggedInUsersAreCountedPerAddressWithoutAdministrators)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(nullptr, Connect("127.0.0.2"));
    ASSERT_NE(nullptr, Connect("127.0.0.3"));
    EXPECT_EQ(0, limits.CountLoggedIn(Peer("127.0.0.2")));

    for (const auto& connection : held)
        connection->standing.loggedIn = true;
    EXPECT_EQ(5, limits.CountLoggedIn(Peer("127.0.0.2")));
    EXPECT_EQ(1, limits.CountLoggedIn(Peer("127.0.0.3")));
    EXPECT_EQ(0, limits.CountLoggedIn(Peer("127.0.0.4")));

    held[0]->standing.admin = true;
    held[1]->standing.loggedIn = false;
    held.erase(held.begin() + 2);
    EXPECT_EQ(2, limits.CountLoggedIn(Peer("127.0.0.2")));
}

// Near the descriptor limit an address that holds RESERVE_SHARE
// connections is refused, one that holds fewer is not; the very last
// descriptors go only to an address that holds none.
TEST_F(ConnectionLimitsTest, TheLastDescriptorsGoOnlyToAddressesHoldingFew)
{
    const int limit = 1000;
    limits.SetDescriptorLimit(limit);
    const ACE_HANDLE inReserve = limit - ConnectionLimits::DESCRIPTOR_RESERVE;
    const ACE_HANDLE forNewcomers = limit - ConnectionLimits::NEWCOMER_RESERVE;
    static_assert(ConnectionLimits::NEWCOMER_RESERVE < ConnectionLimits::DESCRIPTOR_RESERVE, "a reserve within");
    for (int i = 0; i < ConnectionLimits::RESERVE_SHARE; ++i)
        ASSERT_NE(nullptr, Connect("127.0.0.2", inReserve - 1)) << i;
    EXPECT_EQ(nullptr, Connect("127.0.0.2", inReserve));
    EXPECT_NE(nullptr, Connect("127.0.0.2", inReserve - 1)) << "below the reserve";
    for (int i = 0; i < ConnectionLimits::RESERVE_SHARE; ++i)
        EXPECT_NE(nullptr, Connect("127.0.0.3", inReserve)) << i;
    EXPECT_EQ(nullptr, Connect("127.0.0.3", inReserve));

    // Addresses holding a connection or a few each fill the reserve but
    // its last part: a newcomer still gets in there, once.
    std::vector<std::string> few;
    for (int i = 0; i < 25; ++i)
    {
        few.push_back("127.0.1." + std::to_string(i + 1));
        ASSERT_NE(nullptr, Connect(few.back().c_str(), inReserve - 1));
        EXPECT_NE(nullptr, Connect(few.back().c_str(), inReserve)) << few.back();
        EXPECT_EQ(nullptr, Connect(few.back().c_str(), forNewcomers)) << few.back();
    }
    EXPECT_NE(nullptr, Connect("127.0.0.4", forNewcomers));
    EXPECT_EQ(nullptr, Connect("127.0.0.4", forNewcomers)) << "a newcomer no more";
}

} // namespace
