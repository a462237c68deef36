/*
 * A signal stores true in the shared stop flag, then an EXCEPT_MASK notification wakes the
 * reactor, whose dispatch to handle_exception does nothing.
 */
#include "core/SignalEventHandler.h"

#include <ace/Reactor.h>

SignalEventHandler::SignalEventHandler(std::atomic<bool>* stop, ACE_Reactor* reactor)
    : ACE_Event_Handler(reactor)
    , m_pStop(stop)
{
}

SignalEventHandler::~SignalEventHandler()
{
    if (reactor())
        reactor()->purge_pending_notifications(this, ACE_Event_Handler::ALL_EVENTS_MASK);
}

int SignalEventHandler::handle_signal(int, siginfo_t*, ucontext_t*)
{
    // Stored before the wake-up, so the woken loop already sees the flag.
    m_pStop->store(true);
    if (reactor())
        reactor()->notify(this, ACE_Event_Handler::EXCEPT_MASK);
    return 0;
}

int SignalEventHandler::handle_exception(ACE_HANDLE)
{
    return 0;
}
