#include "server/BanList.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <cstddef>

namespace velmoran {
namespace server {

void BanList::Add(const std::string& address, const BannedUser& ban)
{
    m_bans[address] = ban;
    if (m_bans.size() > MAX_BANS)
        DropOldest(address);
}

void BanList::DropOldest(const std::string& kept)
{
    auto oldest = m_bans.end();
    for (auto entry = m_bans.begin(); entry != m_bans.end(); ++entry)
    {
        if (entry->first != kept && (oldest == m_bans.end() || entry->second.bantime < oldest->second.bantime))
            oldest = entry;
    }
    if (oldest == m_bans.end())
        return;
    const BannedUser& ban = oldest->second;
    LogRecord("The ban list holds " + std::to_string(MAX_BANS) + " bans: the oldest, of " + oldest->first +
            (ban.nickname.empty() ? std::string() : " (\"" + ban.nickname + "\")") + " from " +
            DateTimeToString(ban.bantime.sec()) + ", is dropped.");
    m_bans.erase(oldest);
}

bool BanList::Remove(const std::string& address)
{
    return m_bans.erase(address) != 0;
}

bool BanList::IsBanned(const std::string& address) const
{
    return m_bans.find(address) != m_bans.end();
}

bool BanList::AddFailedLogin(const std::string& address, bool admin, const ACE_Time_Value& now, int attempts)
{
    std::vector<FailedLogin>& failures = m_failedLogins[address];
    failures.push_back(FailedLogin{now, admin});
    // No ban is considered at the first failure.
    if (failures.size() == 1)
        return false;
    // Only the count up to the limit matters: keep no more than that.
    const size_t keep = static_cast<size_t>(std::max(attempts, 1));
    if (failures.size() > keep)
        failures.erase(failures.begin(), failures.end() - static_cast<std::ptrdiff_t>(keep));
    return attempts > 0 && failures.size() >= static_cast<size_t>(attempts);
}

void BanList::ClearFailedLogins(const std::string& address, bool admin)
{
    auto entry = m_failedLogins.find(address);
    if (entry == m_failedLogins.end())
        return;
    std::vector<FailedLogin>& failures = entry->second;
    // The administrator's password proves the failures were typing errors.
    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [admin](const FailedLogin& failure) { return admin || !failure.admin; }),
                   failures.end());
    if (failures.empty())
        m_failedLogins.erase(entry);
}

} // namespace server
} // namespace velmoran
