#ifndef VELMORAN_CORE_SIGNALEVENTHANDLER_H
#define VELMORAN_CORE_SIGNALEVENTHANDLER_H

#include <ace/Event_Handler.h>
#include <ace/Pipe.h>

#include <atomic>

// Turns the stop signals into a flag that the event loop checks.
// handle_signal runs in signal context, where the reactor's own notify is not
// safe (it takes a mutex the interrupted thread may hold), so the handler
// wakes the reactor through a pipe of its own that the reactor watches.
class SignalEventHandler : public ACE_Event_Handler
{
public:
    // Watches its pipe on `reactor` from here on; register it with the same
    // reactor for the signals.
    SignalEventHandler(std::atomic<bool>* stop, ACE_Reactor* reactor);
    // Remove the signal registrations first.
    ~SignalEventHandler() override;

    SignalEventHandler(const SignalEventHandler&) = delete;
    SignalEventHandler& operator=(const SignalEventHandler&) = delete;

    int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* context = nullptr) override;
    // The wake-up: the loop only needs to return and look at the flag.
    int handle_input(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    ACE_HANDLE get_handle() const override;

private:
    std::atomic<bool>* m_pStop;
    ACE_Pipe m_wakeup;
    std::atomic<bool> m_bRegistered;
};

#endif
