#include "client/ClientReactor.h"

#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

// The engine's timers run on the monotonic clock: a wall clock set back
// (or forward) must neither stall nor fire the liveness timers.
TEST(ClientReactorTest, TimersFollowTheMonotonicClock)
{
    std::unique_ptr<ACE_Reactor> reactor(velmoran::client::CreateClientReactor());
    ASSERT_TRUE(reactor);
    ASSERT_TRUE(reactor->timer_queue());

    timespec before{}, after{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const ACE_Time_Value queueNow = reactor->timer_queue()->gettimeofday();
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(queueNow, ACE_Time_Value(before));
    EXPECT_LE(queueNow, ACE_Time_Value(after));
}
