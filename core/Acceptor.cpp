#include "core/Acceptor.h"

Acceptor::Acceptor(ACE_Reactor* reactor)
    : Base(reactor, 1)
    , m_pListener(nullptr)
{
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
