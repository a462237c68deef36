#include "core/SignalEventHandler.h"
#include "ReactorTestSupport.h"

#include <ace/Sig_Handler.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>

using namespace reactortest;

namespace {

class SignalEventHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_reactor = MakeReactor();
        m_handler.reset(new SignalEventHandler(&m_stop, m_reactor.get()));
        ASSERT_EQ(0, m_reactor->register_handler(SIGTERM, m_handler.get(), nullptr, nullptr, &m_oldTerm));
        ASSERT_EQ(0, m_reactor->register_handler(SIGINT, m_handler.get(), nullptr, nullptr, &m_oldInt));
    }

    void TearDown() override
    {
        RemoveSignals();
        m_handler.reset();
        m_reactor.reset();
    }

    void RemoveSignals()
    {
        if (!m_registered)
            return;
        m_reactor->remove_handler(SIGTERM, &m_oldTerm);
        m_reactor->remove_handler(SIGINT, &m_oldInt);
        m_registered = false;
    }

    std::atomic<bool> m_stop{false};
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<SignalEventHandler> m_handler;
    ACE_Sig_Action m_oldTerm;
    ACE_Sig_Action m_oldInt;
    bool m_registered = true;
};

TEST_F(SignalEventHandlerTest, StopSignalSetsTheFlagAndWakesTheLoop)
{
    struct Case
    {
        const char* name;
        int signum;
    };
    const Case kCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const Case& k : kCases)
    {
        SCOPED_TRACE(k.name);
        m_stop = false;
        // Nothing pending: a wait runs out without dispatching anything.
        ACE_Time_Value idle(0, 20000);
        EXPECT_EQ(0, m_reactor->handle_events(idle));
        EXPECT_FALSE(m_stop.load());

        ASSERT_EQ(0, raise(k.signum));
        EXPECT_TRUE(m_stop.load());

        // The loop wakes up long before its time-out.
        ACE_Time_Value limit(30);
        EXPECT_GT(m_reactor->handle_events(limit), 0);
        EXPECT_NE(ACE_Time_Value::zero, limit) << "the wait ran out instead of waking up";
    }
}

TEST_F(SignalEventHandlerTest, DestroyedHandlerLeavesTheReactor)
{
    ASSERT_EQ(0, raise(SIGTERM));
    EXPECT_TRUE(m_stop.load());
    RemoveSignals();
    m_handler.reset();

    // The wake-up was for the destroyed handler: nothing may reach it.
    PumpRounds(*m_reactor, 3);
}

TEST_F(SignalEventHandlerTest, ReactorMayShutDownFirst)
{
    RemoveSignals();
    m_reactor.reset();
    m_handler.reset();
}

} // namespace
