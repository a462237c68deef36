#include "core/Acceptor.h"
#include "StreamTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

using namespace reactortest;

namespace {

class AcceptorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CountedStreamHandler::s_live = 0;
        m_reactor = MakeReactor();
        m_acceptor.reset(new CountingAcceptor(m_reactor.get()));
        ASSERT_EQ(0, m_acceptor->open(Loopback(), m_reactor.get(), ACE_NONBLOCK, 1, 1));
    }

    void TearDown() override
    {
        m_acceptor.reset();
        m_reactor.reset();
        EXPECT_EQ(0, CountedStreamHandler::s_live);
    }

    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<CountingAcceptor> m_acceptor;
};

TEST_F(AcceptorTest, NewConnectionIsReportedAndCarriesDataBothWays)
{
    RecordingAcceptListener accepted;
    RecordingStreamListener connection;
    accepted.listener = &connection;
    m_acceptor->SetListener(&accepted);

    Peer peer;
    ASSERT_TRUE(peer.Connect(LocalAddress(*m_acceptor)));
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return !accepted.handlers.empty(); }));
    ASSERT_EQ(1u, accepted.handlers.size());
    StreamHandler* handler = accepted.handlers[0];
    ASSERT_NE(nullptr, handler);
    // The listener is set only after open, so the server side hears no OnOpened.
    EXPECT_EQ(0, connection.opened);

    EXPECT_EQ(0, handler->SendData("welcome\r\n", 9, &ACE_Time_Value::zero));
    peer.SendSome("login\r\n", 7);
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return connection.received == "login\r\n" && peer.received == "welcome\r\n"; },
                          [&] { peer.ReadAvailable(); }));

    peer.Close();
    ASSERT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 0; }));
    EXPECT_EQ(1, connection.closed);
}

TEST_F(AcceptorTest, EachConnectionGetsItsOwnHandler)
{
    RecordingAcceptListener accepted;
    m_acceptor->SetListener(&accepted);
    Peer first, second;
    ASSERT_TRUE(first.Connect(LocalAddress(*m_acceptor)));
    ASSERT_TRUE(second.Connect(LocalAddress(*m_acceptor)));
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return accepted.handlers.size() == 2; }));
    EXPECT_NE(accepted.handlers[0], accepted.handlers[1]);
    EXPECT_EQ(2, CountedStreamHandler::s_live);
    // Nobody listens to them: the reactor's shutdown closes them.
}

// A handler that receives data with nobody to take it ends the connection
// for good instead of lingering half closed.
TEST_F(AcceptorTest, ConnectionWithoutListenerIsEndedWhenDataArrives)
{
    Peer peer;
    ASSERT_TRUE(peer.Connect(LocalAddress(*m_acceptor)));
    ASSERT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 1; }));

    LogCapture log;
    peer.SendSome("hello\r\n", 7);
    ASSERT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 0; }));
    EXPECT_NE(std::string::npos, log.Text().find("Failed assertion 0 in file")) << log.Text();
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return !peer.ReadAvailable(); }));
    EXPECT_TRUE(peer.closed);
}

// With no descriptor left the waiting connection cannot be taken; accepting
// rests instead of spinning on it, and takes it once a descriptor is free.
TEST_F(AcceptorTest, OutOfDescriptorsRestsAndAcceptsLater)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime opens descriptors of its own while it checks
    // calls, and reports false faults when the tight limit below refuses them.
    GTEST_SKIP() << "needs a process without a sanitizer runtime";
#endif
    RecordingAcceptListener accepted;
    m_acceptor->SetListener(&accepted);
    const ACE_INET_Addr address = LocalAddress(*m_acceptor);
    sockaddr_in to{};
    std::memcpy(&to, address.get_addr(), sizeof to);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);

    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));

    int passes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end && passes < 100000)
    {
        ACE_Time_Value wait(0, 10 * 1000);
        if (m_reactor->handle_events(wait) > 0)
            ++passes;
    }
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_TRUE(accepted.handlers.empty());
    // A few tries a pause, not one per loop pass.
    EXPECT_LT(passes, 20);

    EXPECT_TRUE(PumpUntil(*m_reactor, [&] { return accepted.handlers.size() == 1; }));
    ::close(client);
    EXPECT_TRUE(PumpUntil(*m_reactor, [] { return CountedStreamHandler::s_live == 0; }));
}

} // namespace
