/*
 * Tracks which directions, read and write, are still registered with the reactor. handle_close
 * clears the ones being closed and tears the connection down only when none is left. open arms a
 * fresh connection on the same handler.
 */
#include "client/ClientStreamHandler.h"

#include "core/vqassert.h"

#include <ace/Reactor.h>

namespace velmoran {
namespace client {

ClientStreamHandler::ClientStreamHandler(ACE_Reactor* reactor)
    : StreamHandler(reactor)
{
}

int ClientStreamHandler::open(void* arg)
{
    abort_ = false;
    m_nHeadSent = 0;
    return StreamHandler::open(arg);
}

int ClientStreamHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask)
{
    if (abort_)
        VQFAIL("!abort_");

    int closed = 0;
    if (mask & ACE_Event_Handler::WRITE_MASK)
        closed |= DIRECTION_WRITE;
    if (mask & ACE_Event_Handler::READ_MASK)
        closed |= DIRECTION_READ;
    // fetch_and returns the old bits, so masking that value with ~closed gives what is left. For
    // example, with READ and WRITE set, a write close leaves READ, which is nonzero, so the
    // descriptor stays open.
    if ((m_nDirections.fetch_and(~closed) & ~closed) != 0)
        return 0;

    DiscardQueuedData();
    // Both directions are off the reactor now: the descriptor can go.
    peer().close();
    StreamListener* listener = m_pListener.exchange(nullptr);
    if (listener)
        listener->OnClosed();
    return 0;
}

void ClientStreamHandler::CloseSocket()
{
    m_nDirections = 0;
    if (get_handle() != ACE_INVALID_HANDLE && reactor())
        reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    peer().close();
    DiscardQueuedData();
}

} // namespace client
} // namespace velmoran
