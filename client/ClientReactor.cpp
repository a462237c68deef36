/*
 * Creates the engine's reactor and bounds the wait for the process's threads at shutdown. The two
 * functions are independent and share no state.
 */
#include "client/ClientReactor.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Queue.h>

#include <ctime>
#include <new>

namespace velmoran {
namespace client {

namespace {

ACE_Time_Value MonotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return ACE_Time_Value(now);
}

} // namespace

ACE_Reactor* CreateClientReactor()
{
    ACE_Select_Reactor* impl = new (std::nothrow) ACE_Select_Reactor;
    if (!impl)
        return nullptr;
    // The true flag hands impl to the reactor to delete; impl is deleted here only when the
    // reactor itself cannot be allocated.
    ACE_Reactor* reactor = new (std::nothrow) ACE_Reactor(impl, true);
    if (!reactor)
    {
        delete impl;
        return nullptr;
    }
    if (ACE_Timer_Queue* timers = reactor->timer_queue())
        timers->gettimeofday(&MonotonicNow);
    return reactor;
}

bool WaitForEngineThreads(int seconds)
{
    ACE_Time_Value limit(seconds);
    // The last false makes the limit relative, so 5 waits up to five seconds from now; a result of
    // 0 means every managed thread ended in time.
    return ACE_Thread_Manager::instance()->wait(&limit, false, false) == 0;
}

} // namespace client
} // namespace velmoran
