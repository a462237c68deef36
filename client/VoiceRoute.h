#ifndef VELMORAN_CLIENT_VOICEROUTE_H
#define VELMORAN_CLIENT_VOICEROUTE_H

#include "client/ClientChannel.h"

#include <ace/INET_Addr.h>

#include <vector>

namespace velmoran {
namespace client {

// Where the own voice goes, taken from the mirror at one moment. The
// reactor thread builds it under the engine's lock and never changes it
// afterwards; the capture and encoder threads send by it without that lock,
// and any change of what it holds replaces it.
struct VoiceRoute
{
    // A member of the own channel other than the own user.
    struct Target
    {
        int userid = 0;
        ACE_INET_Addr udp;
        // Not heard straight yet: its voice goes through the server.
        bool forwarded = false;
    };

    int ownUserId = 0;
    // The own user as the mirror holds it; null before it is announced.
    clientuser_t ownUser;
    // 0 outside a channel.
    int channelId = 0;
    bool inChannel = false;
    ACE_INET_Addr server;
    // One packet to the server for the whole channel.
    bool forwardToAll = true;
    // The members, in no particular order; left empty while forwardToAll is
    // set, where nobody reads them.
    std::vector<Target> targets;
};

} // namespace client
} // namespace velmoran

#endif
