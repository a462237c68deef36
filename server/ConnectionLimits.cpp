/*
 * Keeps, per IPv4 address, weak references to its connections and the timing of its last refusal
 * line. Admit checks the waiting count and then the two descriptor reserves; Add starts counting
 * an admitted connection. Each count reads every connection's standing anew and skips those that
 * have died. A sweep every ADMITS_PER_SWEEP arrivals forgets addresses with no live connection and
 * no recent refusal line.
 */
#include "server/ConnectionLimits.h"

#include "core/Log.h"
#include "server/IPv4Address.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <string>

namespace velmoran {
namespace server {

namespace {

// A full sweep after this many arrivals keeps the table near the number of
// open connections, at a constant cost per arrival.
const unsigned ADMITS_PER_SWEEP = 1024;

} // namespace

int ConnectionLimits::CountWaiting(Address& address)
{
    int waiting = 0;
    auto& connections = address.connections;
    // remove_if drops expired weak references and, along the way, counts the live ones that are
    // neither logged in nor transferring.
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&waiting](const std::weak_ptr<const Connection>& entry) {
                                         std::shared_ptr<const Connection> connection = entry.lock();
                                         if (!connection)
                                             return true;
                                         const Standing standing = connection->GetStanding();
                                         if (!standing.loggedIn && !standing.transfer)
                                             ++waiting;
                                         return false;
                                     }),
                      connections.end());
    return waiting;
}

bool ConnectionLimits::Admit(const ACE_INET_Addr& peer, ACE_HANDLE handle)
{
    // The 1024th call since the last sweep sweeps before it counts.
    if (++m_nAdmitsSinceSweep >= ADMITS_PER_SWEEP)
        SweepNow();
    // operator[] makes an empty entry for a new address; SweepNow later drops it if nothing was
    // added.
    Address& address = m_addresses[peer.get_ip_address()];
    const int waiting = CountWaiting(address);
    // Example: with 64 already waiting the new connection is refused; with 63 it passes this
    // check.
    if (waiting >= MAX_WAITING_PER_ADDRESS)
    {
        Refuse(address, "Connections from " + GetIPAddressText(peer) + " are closed at once: " +
                            std::to_string(waiting) + " from that address have not logged in, the most one " +
                            "address may hold");
        return false;
    }
    // The narrower reserve is checked first. Example: with a limit of 1024, handle 1008 meets 1008
    // + 16 >= 1024, so any address already holding a connection is refused.
    if (!address.connections.empty() && InReserve(handle, NEWCOMER_RESERVE))
    {
        Refuse(address, "Connections from " + GetIPAddressText(peer) + " are closed at once: the server is near " +
                            "its limit of open files, and the last ones are kept for addresses holding no " +
                            "connection; that address holds " + std::to_string(address.connections.size()));
        return false;
    }
    // Example: with a limit of 1024, handle 992 meets 992 + 32 >= 1024, so an address holding 4 or
    // more connections is refused.
    if (address.connections.size() >= static_cast<size_t>(RESERVE_SHARE) && InReserve(handle, DESCRIPTOR_RESERVE))
    {
        Refuse(address, "Connections from " + GetIPAddressText(peer) + " are closed at once: the server is near " +
                            "its limit of open files, and the last ones are kept for addresses holding fewer than " +
                            std::to_string(RESERVE_SHARE) + " connections; that address holds " +
                            std::to_string(address.connections.size()));
        return false;
    }
    return true;
}

void ConnectionLimits::Refuse(Address& address, const std::string& reason)
{
    ++address.refusedSinceLog;
    const Clock::time_point now = Clock::now();
    // Refusals within REFUSAL_LOG_INTERVAL of the last logged line are only counted; the next
    // logged line reports the total.
    if (address.logged && now - address.lastLogged < REFUSAL_LOG_INTERVAL)
        return;
    std::string text = reason;
    if (address.refusedSinceLog > 1)
        text += " (" + std::to_string(address.refusedSinceLog) + " refused since the last such line)";
    LogInfo(text + ".");
    address.logged = true;
    address.lastLogged = now;
    address.refusedSinceLog = 0;
}

bool ConnectionLimits::InReserve(ACE_HANDLE handle, int reserve) const
{
    int limit = m_nDescriptorLimit;
    // A limit of 0 or less reads the process's soft limit on each call; an unlimited or oversize
    // limit means no reserve applies.
    if (limit <= 0)
    {
        struct rlimit own;
        if (getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur == RLIM_INFINITY ||
            own.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
            return false;
        limit = static_cast<int>(own.rlim_cur);
    }
    // A new descriptor is the lowest free one, so every one below it is
    // open: its number is how many the process holds, or fewer.
    return static_cast<int>(handle) + reserve >= limit;
}

int ConnectionLimits::CountLoggedIn(const ACE_INET_Addr& peer)
{
    auto entry = m_addresses.find(peer.get_ip_address());
    if (entry == m_addresses.end())
        return 0;
    // Dead connections are skipped but not erased here, and administrators do not count toward the
    // cap.
    int loggedIn = 0;
    for (const std::weak_ptr<const Connection>& weak : entry->second.connections)
    {
        std::shared_ptr<const Connection> connection = weak.lock();
        if (!connection)
            continue;
        const Standing standing = connection->GetStanding();
        if (standing.loggedIn && !standing.admin)
            ++loggedIn;
    }
    return loggedIn;
}

void ConnectionLimits::NoteLoginRefused(const ACE_INET_Addr& peer, int cap)
{
    // Shares the address's log timing with connection refusals, so a burst of either kind gives
    // one line per interval.
    Refuse(m_addresses[peer.get_ip_address()], "Logins from " + GetIPAddressText(peer) + " are refused: " +
                                                   std::to_string(cap) + " users from that address are logged in, " +
                                                   "the most one address may hold");
}

void ConnectionLimits::Add(const ACE_INET_Addr& peer, const std::weak_ptr<const Connection>& connection)
{
    // Only a weak reference is kept: the entry stops counting once the last owner releases the
    // connection.
    m_addresses[peer.get_ip_address()].connections.push_back(connection);
}

void ConnectionLimits::SweepNow()
{
    m_nAdmitsSinceSweep = 0;
    const Clock::time_point now = Clock::now();
    for (auto entry = m_addresses.begin(); entry != m_addresses.end();)
    {
        // Called for its pruning of dead connections; the waiting count it returns is not needed.
        CountWaiting(entry->second);
        // An address logged lately is kept, so its interval and its count of refusals survive the
        // sweep.
        const bool quiet = !entry->second.logged || now - entry->second.lastLogged >= REFUSAL_LOG_INTERVAL;
        if (entry->second.connections.empty() && quiet)
            entry = m_addresses.erase(entry);
        else
            ++entry;
    }
}

} // namespace server
} // namespace velmoran
