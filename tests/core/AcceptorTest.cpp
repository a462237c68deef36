#include "core/Acceptor.h"
#include "StreamTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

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

} // namespace
