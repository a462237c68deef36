#ifndef VELMORAN_SERVER_CONNECTIONLIMITS_H
#define VELMORAN_SERVER_CONNECTIONLIMITS_H

#include <ace/INET_Addr.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// Connections counted by the address they come from, so that no address
// takes every descriptor the server has while others wait for a "welcome":
// - one address holds at most MAX_WAITING_PER_ADDRESS connections that have
//   not logged in (a logged-in connection and one serving a file transfer
//   do not count; a connection counts again once it has logged out or its
//   transfer has ended);
// - its logged-in users are capped by the node's setting (CountLoggedIn);
// - near the process's descriptor limit, the last DESCRIPTOR_RESERVE
//   descriptors go only to addresses holding fewer than RESERVE_SHARE
//   connections, and the last NEWCOMER_RESERVE of them only to addresses
//   holding none, so that many addresses with a few connections each
//   still leave a newcomer its welcome.
class ConnectionLimits
{
public:
    // Room for a crowd behind one NAT reconnecting at once after a restart;
    // about 15 addresses together would still be needed to fill the server.
    static const int MAX_WAITING_PER_ADDRESS = 64;
    // A refused address is logged at most once in this time.
    static constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{60};
    static const int DESCRIPTOR_RESERVE = 32;
    static const int RESERVE_SHARE = 4;
    static const int NEWCOMER_RESERVE = 16;

    // What the limits read of a connection, each time they count.
    struct Standing
    {
        bool loggedIn = false;
        bool admin = false;
        bool transfer = false; // serving a file transfer
    };
    // A counted connection; it counts while it lives.
    class Connection
    {
    public:
        virtual Standing GetStanding() const = 0;

    protected:
        ~Connection() = default;
    };

    // The descriptors the process may open; 0 (the default): its own limit
    // (RLIMIT_NOFILE) as it is at each arrival.
    void SetDescriptorLimit(int limit) { m_nDescriptorLimit = limit; }
    // Whether a new connection from `peer`, accepted on `handle`, may be
    // served. A refusal is logged once for a burst of them, not for each
    // connection.
    bool Admit(const ACE_INET_Addr& peer, ACE_HANDLE handle);
    // The users logged in from `peer`'s address, administrators not counted.
    int CountLoggedIn(const ACE_INET_Addr& peer);
    // Logs, once for a burst, that a login from `peer` was refused at `cap`.
    void NoteLoginRefused(const ACE_INET_Addr& peer, int cap);
    // Counts `connection`, just admitted from `peer`, from now on.
    void Add(const ACE_INET_Addr& peer, const std::weak_ptr<const Connection>& connection);

private:
    typedef std::chrono::steady_clock Clock;
    struct Address
    {
        std::vector<std::weak_ptr<const Connection>> connections;
        Clock::time_point lastLogged;
        bool logged = false;
        uint64_t refusedSinceLog = 0;
    };
    // Counts a refusal and logs `reason` unless the address was logged lately.
    static void Refuse(Address& address, const std::string& reason);
    // Whether `handle` lies among the last `reserve` descriptors.
    bool InReserve(ACE_HANDLE handle, int reserve) const;
    // Drops the connections that are gone; the number of those still waiting.
    static int CountWaiting(Address& address);
    // Forgets the addresses with no connection left, now and then.
    void SweepNow();

    std::map<uint32_t, Address> m_addresses;
    unsigned m_nAdmitsSinceSweep = 0;
    int m_nDescriptorLimit = 0;
};

} // namespace server
} // namespace velmoran

#endif
