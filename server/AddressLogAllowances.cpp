/*
 * Keeps one allowance per IPv4 address, made on first request and drawing also from the shared
 * allowance of all connections.
 */
#include "server/AddressLogAllowances.h"

#include "server/IPv4Address.h"

namespace velmoran {
namespace server {

std::shared_ptr<LogAllowance> AddressLogAllowances::For(const ACE_INET_Addr& peer)
{
    std::shared_ptr<LogAllowance>& allowance = m_allowances[GetIPv4Address(peer)];
    if (!allowance)
    {
        allowance = LogAllowance::ForAddress(GetIPAddressText(peer));
        allowance->DrawAlsoFrom(m_all);
    }
    return allowance;
}

void AddressLogAllowances::Sweep()
{
    for (auto entry = m_allowances.begin(); entry != m_allowances.end();)
    {
        const bool settled = entry->second->Settle();
        // A use count of 1 means only this map still holds the allowance, so no connection does.
        if (settled && entry->second.use_count() == 1)
            entry = m_allowances.erase(entry);
        else
            ++entry;
    }
    m_all->Settle();
}

} // namespace server
} // namespace velmoran
