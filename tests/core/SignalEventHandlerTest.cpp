/*
 * Tests a SIGTERM handler registered on a real select reactor: raising the signal must set the
 * shared stop flag and wake a blocked handle_events early, and a handler removed and destroyed
 * after the signal must get no later dispatch. SetUp registers it while keeping the earlier signal
 * action, which TearDown restores only while the handler still exists.
 */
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
        ASSERT_EQ(0, m_reactor->register_handler(SIGTERM, m_handler.get(), nullptr, nullptr, &m_oldAction));
    }

    void TearDown() override
    {
        // A test that already removed and destroyed the handler has restored the old action
        // itself.
        if (m_handler)
            m_reactor->remove_handler(SIGTERM, &m_oldAction);
        m_handler.reset();
        m_reactor.reset();
    }

    std::atomic<bool> m_stop{false};
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<SignalEventHandler> m_handler;
    ACE_Sig_Action m_oldAction;
};

TEST_F(SignalEventHandlerTest, SigtermSetsTheStopFlagAndWakesTheLoop)
{
    // Nothing pending: a wait runs out without dispatching anything.
    ACE_Time_Value idle(0, 20000);
    EXPECT_EQ(0, m_reactor->handle_events(idle));

    ASSERT_EQ(0, raise(SIGTERM));
    EXPECT_TRUE(m_stop.load());

    // The loop wakes up well before its time-out.
    ACE_Time_Value limit(30);
    EXPECT_GT(m_reactor->handle_events(limit), 0);
    // handle_events lowers the time value by what it waited, so a limit still above zero shows it
    // returned on the wake-up, not after 30 seconds.
    EXPECT_NE(ACE_Time_Value::zero, limit) << "the wait ran out instead of waking up";
}

TEST_F(SignalEventHandlerTest, DestroyedHandlerGetsNoPendingWakeUp)
{
    ASSERT_EQ(0, raise(SIGTERM));
    EXPECT_TRUE(m_stop.load());
    // Removal comes before the reset so the reactor holds no pointer to the freed handler when it
    // is pumped.
    m_reactor->remove_handler(SIGTERM, &m_oldAction);
    m_handler.reset();

    // The wake-up was for the destroyed handler: nothing may reach it.
    PumpRounds(*m_reactor, 3);
}

} // namespace
