#ifndef VELMORAN_CORE_SIGNALEVENTHANDLER_H
#define VELMORAN_CORE_SIGNALEVENTHANDLER_H

#include <ace/Event_Handler.h>

#include <atomic>

// Turns the stop signals into a flag that the event loop checks. It runs in
// signal context, so it only sets the flag and wakes the reactor up.
class SignalEventHandler : public ACE_Event_Handler
{
public:
    // `reactor` is the one to wake up; registering for a signal does not set it.
    SignalEventHandler(std::atomic<bool>* stop, ACE_Reactor* reactor);
    // Drops a wake-up still pending for this handler, so the reactor never
    // dispatches to a destroyed handler. Remove the signal registrations first.
    ~SignalEventHandler() override;

    int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* context = nullptr) override;
    // The wake-up's own callback: the loop only needs to return and look at the flag.
    int handle_exception(ACE_HANDLE handle) override;

private:
    std::atomic<bool>* m_pStop;
};

#endif
