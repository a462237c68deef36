#ifndef VELMORAN_CLIENT_CLIENTREACTOR_H
#define VELMORAN_CLIENT_CLIENTREACTOR_H

class ACE_Reactor;

namespace velmoran {
namespace client {

// A reactor over a select reactor of its own (which it deletes), its timers
// on the monotonic clock so that a change of the wall clock neither fires
// nor stalls them. Null when it cannot be made.
ACE_Reactor* CreateClientReactor();

// Waits for the threads of the process's ACE thread manager to end, at most
// `seconds`: false when some still run (a host must not hang in its close
// for a thread that is stuck or not ours).
bool WaitForEngineThreads(int seconds);

} // namespace client
} // namespace velmoran

#endif
