#include "server/ConnectionLimits.h"

#include "core/Log.h"
#include "server/ServerUser.h"

#include <algorithm>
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
    auto& users = address.users;
    users.erase(std::remove_if(users.begin(), users.end(),
                               [&waiting](const std::weak_ptr<ServerUser>& entry) {
                                   ServerUserPtr user = entry.lock();
                                   if (!user)
                                       return true;
                                   if (!user->IsAuthorized() && user->GetTransferID() == 0)
                                       ++waiting;
                                   return false;
                               }),
                users.end());
    return waiting;
}

bool ConnectionLimits::Admit(const ACE_INET_Addr& peer)
{
    if (++m_nAdmitsSinceSweep >= ADMITS_PER_SWEEP)
        SweepNow();
    Address& address = m_addresses[peer.get_ip_address()];
    const int waiting = CountWaiting(address);
    if (waiting < MAX_WAITING_PER_ADDRESS)
        return true;

    ++address.refusedSinceLog;
    const Clock::time_point now = Clock::now();
    if (!address.logged || now - address.lastLogged >= REFUSAL_LOG_INTERVAL)
    {
        std::string text = "Connections from " + GetIPAddressText(peer) + " are closed at once: " +
                           std::to_string(waiting) + " from that address have not logged in, the most one address " +
                           "may hold";
        if (address.refusedSinceLog > 1)
            text += " (" + std::to_string(address.refusedSinceLog) + " closed since the last such line)";
        LogInfo(text + ".");
        address.logged = true;
        address.lastLogged = now;
        address.refusedSinceLog = 0;
    }
    return false;
}

void ConnectionLimits::Add(const ACE_INET_Addr& peer, const ServerUserPtr& user)
{
    m_addresses[peer.get_ip_address()].users.push_back(user);
}

void ConnectionLimits::SweepNow()
{
    m_nAdmitsSinceSweep = 0;
    const Clock::time_point now = Clock::now();
    for (auto entry = m_addresses.begin(); entry != m_addresses.end();)
    {
        CountWaiting(entry->second);
        const bool quiet = !entry->second.logged || now - entry->second.lastLogged >= REFUSAL_LOG_INTERVAL;
        if (entry->second.users.empty() && quiet)
            entry = m_addresses.erase(entry);
        else
            ++entry;
    }
}

} // namespace server
} // namespace velmoran
