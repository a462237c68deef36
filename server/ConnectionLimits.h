#ifndef VELMORAN_SERVER_CONNECTIONLIMITS_H
#define VELMORAN_SERVER_CONNECTIONLIMITS_H

#include "server/ServerPointers.h"

#include <ace/INET_Addr.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace velmoran {
namespace server {

class ServerUser;

// Connections that have not logged in, counted by the address they come
// from: one address holds at most MAX_WAITING_PER_ADDRESS of them, so that
// it cannot take every descriptor the server has while others wait for a
// "welcome". A logged-in connection and one serving a file transfer do not
// count; a connection counts again once it has logged out or its transfer
// has ended.
class ConnectionLimits
{
public:
    // Room for a crowd behind one NAT reconnecting at once after a restart;
    // about 15 addresses together would still be needed to fill the server.
    static const int MAX_WAITING_PER_ADDRESS = 64;
    // A refused address is logged at most once in this time.
    static constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{60};

    // Whether a new connection from `peer` may be served. A refusal is
    // logged once for a burst of them, not for each connection.
    bool Admit(const ACE_INET_Addr& peer);
    // Counts `user`, the connection just admitted from `peer`, from now on.
    void Add(const ACE_INET_Addr& peer, const ServerUserPtr& user);

private:
    typedef std::chrono::steady_clock Clock;
    struct Address
    {
        std::vector<std::weak_ptr<ServerUser>> users;
        Clock::time_point lastLogged;
        bool logged = false;
        uint64_t refusedSinceLog = 0;
    };
    // Drops the connections that are gone; the number of those still waiting.
    static int CountWaiting(Address& address);
    // Forgets the addresses with no connection left, now and then.
    void SweepNow();

    std::map<uint32_t, Address> m_addresses;
    unsigned m_nAdmitsSinceSweep = 0;
};

} // namespace server
} // namespace velmoran

#endif
