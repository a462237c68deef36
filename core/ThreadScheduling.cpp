#include "core/ThreadScheduling.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmoran {

namespace {

// The kernel's scheduling attributes (first version of the layout); glibc
// has no wrapper, and the kernel's header clashes with glibc's.
struct SchedAttr
{
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
    uint32_t utilMin;
    uint32_t utilMax;
};

bool GetAttr(SchedAttr& attr)
{
    attr = SchedAttr();
    return ::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U) == 0;
}

} // namespace

bool RequestShortTimeSlices(std::chrono::microseconds slice)
{
    SchedAttr attr;
    if (!GetAttr(attr))
        return false;
    // Real-time and idle threads are scheduled otherwise: leave them be.
    if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)
        return true;
    attr.size = sizeof attr;
    attr.runtime = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
    return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

std::chrono::microseconds CurrentTimeSlice()
{
    SchedAttr attr;
    if (!GetAttr(attr))
        return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(attr.runtime));
}

} // namespace velmoran
