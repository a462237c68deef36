#include "core/Acceptor.h"

#include <cerrno>

const ACE_Time_Value Acceptor::ACCEPT_PAUSE(0, 100 * 1000);

Acceptor::Acceptor(ACE_Reactor* reactor)
    : Base(reactor, 1)
    , m_pListener(nullptr)
    , m_bPaused(false)
{
}

Acceptor::~Acceptor()
{
    // The base's destructor closes without reaching our handle_close.
    if (reactor() != nullptr)
        reactor()->cancel_timer(this);
}

void Acceptor::SetListener(AcceptListener* listener)
{
    m_pListener = listener;
}

int Acceptor::activate_svc_handler(StreamHandler* handler)
{
    // On failure the base has already closed (and deleted) the handler.
    int result = Base::activate_svc_handler(handler);
    if (result != -1 && m_pListener)
        m_pListener->OnNewConnection(handler);
    return result;
}

int Acceptor::handle_accept_error()
{
    const bool outOfResources = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    if (!outOfResources || m_bPaused || reactor() == nullptr)
        return 0;
    // The waiting connection keeps the socket readable: without a rest the
    // loop would spin on it until a descriptor comes free. It waits in the
    // backlog meanwhile.
    if (reactor()->suspend_handler(this) == -1)
        return 0;
    m_bPaused = true;
    if (reactor()->schedule_timer(this, nullptr, ACCEPT_PAUSE) == -1)
    {
        reactor()->resume_handler(this);
        m_bPaused = false;
    }
    return 0;
}

int Acceptor::handle_timeout(const ACE_Time_Value&, const void*)
{
    if (m_bPaused)
    {
        m_bPaused = false;
        reactor()->resume_handler(this);
    }
    return 0;
}

int Acceptor::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask)
{
    if (reactor() != nullptr)
        reactor()->cancel_timer(this);
    m_bPaused = false;
    return Base::handle_close(handle, mask);
}
