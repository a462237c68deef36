/*
 * Checks that RequestShortTimeSlices shortens a thread's slice but keeps its policy and niceness,
 * and that it leaves SCHED_IDLE threads alone. Each case runs in a fresh std::thread so its
 * scheduling changes end with that thread. An ASSERT inside a lambda returns only from the lambda.
 */
#include "core/ThreadScheduling.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

using velmoran::CurrentTimeSlice;
using velmoran::RequestShortTimeSlices;

namespace {

// Kernels before 6.12 take the request and ignore it.
bool KernelHonoursSlices()
{
    // The release string starts with major.minor, so "6.11.3" reads as 6 and 11 and gives false. A
    // failed uname or unreadable release also gives false.
    utsname name{};
    int major = 0;
    int minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 12));
}

struct SliceCase
{
    int policy;
    int niceness;
};

} // namespace

// The request must not reset what the thread was started with: a daemon run
// under `nice` stays nice, and no privilege is needed for it.
TEST(ThreadSchedulingTest, ShortSlicesKeepThePolicyAndTheNiceness)
{
    // Each case uses priority 0 and raises niceness from the default, which needs no privilege.
    const SliceCase cases[] = {{SCHED_OTHER, 0}, {SCHED_OTHER, 5}, {SCHED_BATCH, 3}};
    for (const SliceCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", niceness " << c.niceness);
        std::thread([&] {
            sched_param param{};
            ASSERT_EQ(0, ::sched_setscheduler(0, c.policy, &param));
            ASSERT_EQ(0, ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), c.niceness));

            EXPECT_TRUE(RequestShortTimeSlices(std::chrono::microseconds(100)));

            EXPECT_EQ(c.policy, ::sched_getscheduler(0));
            EXPECT_EQ(c.niceness, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
            if (KernelHonoursSlices())
            {
                EXPECT_EQ(100, CurrentTimeSlice().count());
            }
        }).join();
    }
}

TEST(ThreadSchedulingTest, IdleThreadsAreLeftAsTheyAre)
{
    std::thread([] {
        sched_param param{};
        ASSERT_EQ(0, ::sched_setscheduler(0, SCHED_IDLE, &param));
        // The slice before the request is the baseline; the request still reports success but must
        // leave it as it was.
        const std::chrono::microseconds before = CurrentTimeSlice();

        EXPECT_TRUE(RequestShortTimeSlices(std::chrono::microseconds(100)));

        EXPECT_EQ(SCHED_IDLE, ::sched_getscheduler(0));
        EXPECT_EQ(before.count(), CurrentTimeSlice().count());
    }).join();
}
