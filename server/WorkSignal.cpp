/*
 * Wakes a reactor from any thread through an eventfd: Raise writes to it at most once until
 * handle_input drains it, lowers the flag and calls the listener on the reactor's thread. Raise
 * does nothing until Open has created the descriptor.
 */
#include "server/WorkSignal.h"

#include "core/vqassert.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmoran {
namespace server {

WorkSignal::~WorkSignal()
{
    Close();
}

bool WorkSignal::Open(ACE_Reactor* reactor)
{
    Close();
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd == ACE_INVALID_HANDLE || reactor == nullptr)
        return false;
    this->reactor(reactor);
    m_raised = false;
    return reactor->register_handler(this, ACE_Event_Handler::READ_MASK) == 0;
}

void WorkSignal::Close()
{
    if (m_fd == ACE_INVALID_HANDLE)
        return;
    if (reactor() != nullptr)
        reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    ::close(m_fd);
    m_fd = ACE_INVALID_HANDLE;
    this->reactor(nullptr);
}

void WorkSignal::Raise()
{
    // Only the first raise since the last lowering writes; later ones rely on the readable event
    // already pending.
    if (m_fd == ACE_INVALID_HANDLE || m_raised.exchange(true))
        return;
    const uint64_t one = 1;
    // A failed write lowers the flag again, so the next Raise retries rather than being swallowed.
    if (::write(m_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        m_raised = false;
}

int WorkSignal::handle_input(ACE_HANDLE)
{
    // Emptied, then lowered, then the work: a raise after the lowering
    // writes again, one before it finds its work done below.
    uint64_t count = 0;
    // The descriptor is nonblocking, so EAGAIN on an empty counter is not a failure.
    if (::read(m_fd, &count, sizeof count) < 0 && errno != EAGAIN)
        VQFAIL("read(eventfd)");
    m_raised = false;
    m_listener.OnWorkSignal();
    return 0;
}

} // namespace server
} // namespace velmoran
