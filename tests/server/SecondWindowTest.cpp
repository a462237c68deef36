#include "server/SecondWindow.h"

#include <gtest/gtest.h>

#include <chrono>

using velmoran::server::SecondWindow;

namespace {

using std::chrono::milliseconds;

const size_t ALLOWANCE = 100;

// The window rolls over with the first count a whole second after it began,
// not a moment before: a sender who spreads its bytes over the edge of a
// second is counted against the window it falls in.
TEST(SecondWindowTest, TheWindowRollsOverAtTheSecond)
{
    struct Case
    {
        int lastAfterMs;
        bool spent;
    };
    const Case kCases[] = {
        {0, true},
        {999, true},
        {1000, false},
        {1500, false},
    };
    const SecondWindow::Clock::time_point start = SecondWindow::Clock::now();
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.lastAfterMs);
        SecondWindow window(ALLOWANCE);
        ASSERT_FALSE(window.Count(ALLOWANCE - 1, start));
        EXPECT_EQ(window.Count(1, start + milliseconds(c.lastAfterMs)), c.spent);
    }
}

// Once held, more counts do not ask to hold again, even in a later window;
// the tick releases it and the fresh window begins at the tick, so the
// second that follows it is counted whole.
TEST(SecondWindowTest, AHeldWindowWaitsForTheTickAndStartsAfreshThere)
{
    const SecondWindow::Clock::time_point start = SecondWindow::Clock::now();
    SecondWindow window(ALLOWANCE);
    ASSERT_TRUE(window.Count(ALLOWANCE, start));
    window.Hold();
    EXPECT_FALSE(window.Count(ALLOWANCE, start + milliseconds(10)));
    EXPECT_FALSE(window.Count(ALLOWANCE, start + milliseconds(1200)));
    EXPECT_TRUE(window.IsHeld());

    // Not held: a release does not cut the running window short.
    SecondWindow free(ALLOWANCE);
    ASSERT_FALSE(free.Count(ALLOWANCE - 1, start));
    free.Release(start + milliseconds(500));
    EXPECT_TRUE(free.Count(1, start + milliseconds(600)));

    const SecondWindow::Clock::time_point tick = start + milliseconds(1300);
    window.Release(tick);
    EXPECT_FALSE(window.IsHeld());
    EXPECT_FALSE(window.Count(ALLOWANCE - 1, tick));
    EXPECT_TRUE(window.Count(1, tick + milliseconds(999))) << "one second from the tick, not from the old window";
}

} // namespace
