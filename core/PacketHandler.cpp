/*
 * Ties one UDP socket to an ACE reactor and passes each received datagram to every listener in a
 * set. Registration is tracked in m_bRegistered. Whichever of Close, the destructor or
 * handle_close clears it first is the one that removes the handler from the reactor. The recursive
 * mutex guards the listener set against other threads, while still letting a listener change the
 * set from inside its own callback.
 */
#include "core/PacketHandler.h"

#include "core/vqassert.h"

#include <ace/Reactor.h>

namespace velmoran {

PacketHandler::PacketHandler(ACE_Reactor* reactor)
    : ACE_Event_Handler(reactor, PRIORITY)
    , m_bRegistered(false)
{
    if (!reactor)
        VQFAIL("r");
}

PacketHandler::~PacketHandler()
{
    if (m_bRegistered.exchange(false) && reactor())
        reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    m_socket.close();
}

bool PacketHandler::Open(const ACE_INET_Addr& local)
{
    if (m_socket.open(local, PF_INET, 0, 0) == -1)
        return false;

    // Without a reactor this counts as a failed registration; Open then returns false, but the
    // socket stays open and its buffer sizes are still set.
    int nRet = reactor() ? reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) : -1;
    if (nRet == -1)
        VQFAIL("nRet != -1");
    else
        m_bRegistered = true;
    priority(PRIORITY);

    // The receive and send buffers each ask for 0x20000 bytes, which is 131072.
    int size = SOCKET_BUFFER_SIZE;
    int ret = m_socket.set_option(SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (ret != 0)
        VQFAIL("ret == 0");
    ret = m_socket.set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (ret != 0)
        VQFAIL("ret == 0");

    return nRet != -1;
}

bool PacketHandler::Close()
{
    // Without a reactor it returns false and leaves the socket open for the destructor to close.
    if (!reactor())
        return false;
    if (m_bRegistered.exchange(false))
        reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    return m_socket.close() == 0;
}

void PacketHandler::AddListener(PacketListener* listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listeners.insert(listener);
}

void PacketHandler::RemoveListener(PacketListener* listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listeners.erase(listener);
}

ACE_HANDLE PacketHandler::get_handle() const
{
    return m_socket.get_handle();
}

int PacketHandler::handle_input(ACE_HANDLE)
{
    char buffer[MAX_DATAGRAM_SIZE];
    ACE_INET_Addr sender;
    ssize_t len = m_socket.recv(buffer, sizeof buffer, sender);
    // Returning 0 rather than -1 keeps the handler registered, because in ACE a -1 from
    // handle_input makes the reactor remove the handler.
    if (len <= 0)
        return 0;

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A listener may add or remove listeners (itself included) while it is
    // called; continuing after the one just called keeps the walk valid and
    // never calls a listener that has been removed.
    for (auto it = m_listeners.begin(); it != m_listeners.end();)
    {
        PacketListener* listener = *it;
        listener->ReceivedPacket(buffer, static_cast<int>(len), sender);
        // The set is ordered by address, and the walk resumes past the address just called. A
        // listener added during the call is therefore reached in this walk only if its address is
        // higher.
        it = m_listeners.upper_bound(listener);
    }
    return 0;
}

int PacketHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
    VQFAIL("false");
    // Cleared before the removal so that the destructor and Close do not remove the handler a
    // second time.
    m_bRegistered = false;
    if (reactor())
        reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    return 0;
}

} // namespace velmoran
