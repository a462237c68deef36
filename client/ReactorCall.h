#ifndef VELMORAN_CLIENT_REACTORCALL_H
#define VELMORAN_CLIENT_REACTORCALL_H

#include <chrono>
#include <functional>

class ACE_Reactor;

namespace velmoran {
namespace client {

// Work that belongs to a reactor's own thread, asked for from any thread.
class ReactorCall
{
public:
    // How long a caller waits for the reactor thread before it reports the
    // thread stuck and goes on without the work.
    static constexpr std::chrono::seconds WAIT_LIMIT{10};

    // Whether the calling thread may do the reactor's work itself: the
    // reactor's own thread, or any thread once the reactor's loop has ended
    // (nobody else dispatches then) or without a reactor.
    static bool IsReactorThread(ACE_Reactor* reactor);

    // Runs `work` on the reactor's thread, under its lock, and returns once
    // it ran: at once on that thread. The caller must not hold the reactor's
    // lock (the reactor thread needs it to dispatch). False when the work
    // could not be handed over or did not start within WAIT_LIMIT; then it
    // never starts.
    static bool Run(ACE_Reactor* reactor, const std::function<void()>& work);
};

} // namespace client
} // namespace velmoran

#endif
