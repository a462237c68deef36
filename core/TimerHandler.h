#ifndef VELMORAN_CORE_TIMERHANDLER_H
#define VELMORAN_CORE_TIMERHANDLER_H

#include <ace/Event_Handler.h>

// Receives the expiries of the timers an owner schedules.
class TimerListener
{
public:
    // 0 keeps a repeating timer running, -1 ends it.
    virtual int OnTimer(int timerId, int userData) = 0;

protected:
    ~TimerListener() = default;
};

// One scheduled timer. Create it with new and hand it to the reactor: the
// reactor deletes it when the timer is cancelled (by the owner with
// handle_close enabled, or by OnTimer returning -1). Never delete it yourself.
class TimerHandler : public ACE_Event_Handler
{
public:
    TimerHandler(TimerListener* listener, int timerId, int userData);

    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

protected:
    ~TimerHandler() override = default;

private:
    TimerListener* m_pListener;
    int m_nTimerID;
    int m_nUserData;
};

#endif
