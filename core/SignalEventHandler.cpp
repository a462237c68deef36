#include "core/SignalEventHandler.h"

#include "core/vqassert.h"

#include <ace/Flag_Manip.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <cerrno>

SignalEventHandler::SignalEventHandler(std::atomic<bool>* stop, ACE_Reactor* reactor)
    : ACE_Event_Handler(reactor)
    , m_pStop(stop)
    , m_bRegistered(false)
{
    if (m_wakeup.open() == -1)
    {
        VQFAIL("m_wakeup.open() == 0");
        return;
    }
    ACE::set_flags(m_wakeup.read_handle(), ACE_NONBLOCK);
    ACE::set_flags(m_wakeup.write_handle(), ACE_NONBLOCK);
    if (reactor && reactor->register_handler(this, ACE_Event_Handler::READ_MASK) != -1)
        m_bRegistered = true;
    else
        VQFAIL("reactor->register_handler(this, READ_MASK) != -1");
}

SignalEventHandler::~SignalEventHandler()
{
    if (m_bRegistered.exchange(false) && reactor())
        reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    m_wakeup.close();
}

int SignalEventHandler::handle_signal(int, siginfo_t*, ucontext_t*)
{
    m_pStop->store(true);
    // Only async-signal-safe calls here. A full pipe already holds a wake-up.
    int savedErrno = errno;
    char wake = 1;
    ssize_t written = ACE_OS::write(m_wakeup.write_handle(), &wake, 1);
    (void)written;
    errno = savedErrno;
    return 0;
}

int SignalEventHandler::handle_input(ACE_HANDLE)
{
    char drain[64];
    for (int i = 0; i < 16; ++i)
    {
        if (ACE_OS::read(m_wakeup.read_handle(), drain, sizeof drain) <= 0)
            break;
    }
    return 0;
}

int SignalEventHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask)
{
    // The reactor let go of the pipe (it is shutting down); removing a
    // signal registration comes here too and leaves the pipe watched.
    if (mask & ACE_Event_Handler::READ_MASK)
        m_bRegistered = false;
    return 0;
}

ACE_HANDLE SignalEventHandler::get_handle() const
{
    return m_wakeup.read_handle();
}
