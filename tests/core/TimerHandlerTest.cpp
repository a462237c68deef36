/*
 * Checks that a periodic timer handler stops firing and is deleted exactly once, whichever way its
 * timer ends: the listener returns -1, the owner cancels it, or the reactor is destroyed. The
 * handler's destructor bumps g_deleted, which each case resets to 0 and then expects to be 1.
 */
#include "core/TimerHandler.h"
#include "ReactorTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace reactortest;

namespace {

int g_deleted = 0;

class CountedTimerHandler : public TimerHandler
{
public:
    using TimerHandler::TimerHandler;

protected:
    ~CountedTimerHandler() override { ++g_deleted; }
};

// Keeps the timer for a given number of expiries, then ends it.
class CountingTimerListener : public TimerListener
{
public:
    int OnTimer(int timerId, int userData) override
    {
        ++fired;
        lastTimerId = timerId;
        lastUserData = userData;
        // The default endAfter is large, so only the case that lowers it ends the timer by
        // returning -1.
        return fired >= endAfter ? -1 : 0;
    }

    int endAfter = 1000000;
    int fired = 0;
    int lastTimerId = 0;
    int lastUserData = 0;
};

enum class TimerEnd
{
    ListenerReturnsMinusOne,
    OwnerCancels,
    ReactorShutsDown,
};

TEST(TimerHandler, EndedTimerFiresNoMoreAndItsHandlerIsDeletedOnce)
{
    struct Case
    {
        const char* name;
        TimerEnd end;
    };
    const Case kCases[] = {
        {"OnTimer returns -1", TimerEnd::ListenerReturnsMinusOne},
        {"owner cancels", TimerEnd::OwnerCancels},
        {"reactor shuts down", TimerEnd::ReactorShutsDown},
    };

    for (const Case& k : kCases)
    {
        SCOPED_TRACE(k.name);
        g_deleted = 0;
        std::unique_ptr<ACE_Reactor> reactor = MakeReactor();
        CountingTimerListener listener;
        if (k.end == TimerEnd::ListenerReturnsMinusOne)
            listener.endAfter = 3;

        ACE_Time_Value every(0, 1000);
        // The reactor is given a raw new handler with a 1 ms interval; the test never deletes it,
        // so the count of 1 must come from the handler's own teardown.
        long id = reactor->schedule_timer(new CountedTimerHandler(&listener, 7, 42), nullptr, every, every);
        ASSERT_NE(-1, id);
        ASSERT_TRUE(PumpUntil(*reactor, [&] { return listener.fired >= 3; }));
        EXPECT_EQ(7, listener.lastTimerId);
        EXPECT_EQ(42, listener.lastUserData);

        if (k.end == TimerEnd::OwnerCancels)
            reactor->cancel_timer(id, nullptr, 0);
        if (k.end == TimerEnd::ReactorShutsDown)
            reactor.reset();
        else
        {
            int firedAtEnd = listener.fired;
            // With a 1 ms interval, twenty more rounds would fire again if the timer were still
            // scheduled.
            PumpRounds(*reactor, 20);
            EXPECT_EQ(firedAtEnd, listener.fired);
        }
        if (k.end == TimerEnd::ListenerReturnsMinusOne)
        {
            EXPECT_EQ(3, listener.fired);
        }
        EXPECT_EQ(1, g_deleted);
    }
}

} // namespace
