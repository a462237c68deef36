/*
 * Forwards each expiry to the listener with the ids fixed at construction; handle_close, run by
 * the reactor on cancellation, deletes the handler.
 */
#include "core/TimerHandler.h"

TimerHandler::TimerHandler(TimerListener* listener, int timerId, int userData)
    : m_pListener(listener)
    , m_nTimerID(timerId)
    , m_nUserData(userData)
{
}

int TimerHandler::handle_timeout(const ACE_Time_Value&, const void*)
{
    return m_pListener->OnTimer(m_nTimerID, m_nUserData);
}

int TimerHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
    delete this;
    return -1;
}
