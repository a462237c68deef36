#ifndef VELMORAN_CLIENT_CLIENTSTREAMHANDLER_H
#define VELMORAN_CLIENT_CLIENTSTREAMHANDLER_H

#include "core/StreamHandler.h"

namespace velmoran {
namespace client {

// The client's line connection (the command connection and each file
// transfer's). Unlike the server's handler it never deletes itself: its
// owner keeps it across connections and destroys it. When both directions
// have closed it drops what is still queued, lets go of its listener and
// tells that listener once.
class ClientStreamHandler : public StreamHandler
{
public:
    explicit ClientStreamHandler(ACE_Reactor* reactor = nullptr);

    int open(void* arg = nullptr) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // Leaves the reactor and closes the socket without telling the
    // listener; queued data is dropped. The handler can connect again.
    // Under the reactor's lock (or on its thread).
    void CloseSocket();
};

} // namespace client
} // namespace velmoran

#endif
