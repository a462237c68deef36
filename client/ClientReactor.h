#ifndef VELMORAN_CLIENT_CLIENTREACTOR_H
#define VELMORAN_CLIENT_CLIENTREACTOR_H

class ACE_Reactor;

namespace velmoran {
namespace client {

// A reactor over a select reactor of its own (which it deletes), its timers
// on the monotonic clock so that a change of the wall clock neither fires
// nor stalls them. Null when it cannot be made.
ACE_Reactor* CreateClientReactor();

} // namespace client
} // namespace velmoran

#endif
