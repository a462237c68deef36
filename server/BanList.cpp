/*
 * Keeps bans by hand in one map and automatic bans in a second map that a multimap orders by ban
 * time, and counts failed logins per address in a map ordered the same way by last failure. Each
 * entry stores its iterator into the time index, so EraseAutomatic and EraseFailedLogins remove
 * both together. Expiry pops from the front of an index before each call that depends on the time.
 */
#include "server/BanList.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <cstddef>

namespace velmoran {
namespace server {

bool BanList::Add(const std::string& address, const BannedUser& ban)
{
    // Replacing the ban of an address already listed never counts against MAX_BANS; only a new
    // address is refused when full.
    if (m_bans.size() >= MAX_BANS && m_bans.find(address) == m_bans.end())
    {
        LogInfo("The ban list holds " + std::to_string(MAX_BANS) + " bans made by administrators: the ban of " +
                address + " is refused. Unban an address to make room.");
        return false;
    }
    m_bans[address] = ban;
    // A ban by hand supersedes any automatic ban of the same address, so the pool never holds
    // both.
    EraseAutomatic(address);
    return true;
}

void BanList::AddAutomatic(const std::string& address, const BannedUser& ban, const ACE_Time_Value& now)
{
    ExpireAutomatic(now);
    if (m_bans.find(address) != m_bans.end())
        return;
    // An address already in the pool is added again under its new ban time, so its old index entry
    // must go first.
    EraseAutomatic(address);
    // The logged flag is cleared only when at least two places are free before the add, so a pool
    // that hovers one under full does not log on each new ban.
    if (m_automatic.size() >= MAX_AUTOMATIC_BANS)
    {
        // Logged once a filling: a crowd of guessers must not fill the log.
        if (!m_bAutomaticFullLogged)
            LogInfo("The server holds " + std::to_string(MAX_AUTOMATIC_BANS) +
                    " bans for failed logins: the oldest of them go as new ones come.");
        m_bAutomaticFullLogged = true;
        // The front of the time index holds the earliest ban time, so the oldest automatic ban
        // makes room.
        EraseAutomatic(m_automaticOrder.begin()->second);
    }
    else if (m_automatic.size() + 1 < MAX_AUTOMATIC_BANS)
        m_bAutomaticFullLogged = false;
    AutomaticBan& entry = m_automatic[address];
    entry.ban = ban;
    // A multimap emplace never fails, so equal ban times each get their own entry; the returned
    // iterator is kept for erasure.
    entry.order = m_automaticOrder.emplace(ban.bantime, address);
}

void BanList::EraseAutomatic(const std::string& address)
{
    auto entry = m_automatic.find(address);
    if (entry == m_automatic.end())
        return;
    m_automaticOrder.erase(entry->second.order);
    m_automatic.erase(entry);
}

void BanList::ExpireAutomatic(const ACE_Time_Value& now)
{
    const ACE_Time_Value lasting(AUTOMATIC_BAN_SECONDS);
    // Example: a ban at time 1000 lasts 3600 seconds and is gone from now = 4600 on, since the
    // test is <=.
    while (!m_automaticOrder.empty() && m_automaticOrder.begin()->first + lasting <= now)
        EraseAutomatic(m_automaticOrder.begin()->second);
}

bool BanList::Remove(const std::string& address)
{
    const bool automatic = m_automatic.find(address) != m_automatic.end();
    EraseAutomatic(address);
    return m_bans.erase(address) != 0 || automatic;
}

bool BanList::IsBanned(const std::string& address, const ACE_Time_Value& now)
{
    ExpireAutomatic(now);
    return m_bans.find(address) != m_bans.end() || m_automatic.find(address) != m_automatic.end();
}

std::map<std::string, BannedUser> BanList::GetBans(const ACE_Time_Value& now)
{
    ExpireAutomatic(now);
    // emplace keeps a ban by hand should the same address also be in the pool.
    std::map<std::string, BannedUser> bans = m_bans;
    for (const auto& entry : m_automatic)
        bans.emplace(entry.first, entry.second.ban);
    return bans;
}

bool BanList::AddFailedLogin(const std::string& address, bool admin, const ACE_Time_Value& now, int attempts)
{
    ExpireFailedLogins(now);
    auto entry = m_failedLogins.find(address);
    if (entry == m_failedLogins.end())
    {
        if (m_failedLogins.size() >= MAX_FAILED_ADDRESSES)
            EraseFailedLogins(m_failedOrder.begin()->second);
        entry = m_failedLogins.emplace(address, FailedLogins()).first;
    }
    else
        m_failedOrder.erase(entry->second.order);
    // Reindexed under the latest failure, so FAILED_LOGIN_SECONDS counts from the last failure,
    // not the first.
    entry->second.order = m_failedOrder.emplace(now, address);

    std::vector<FailedLogin>& failures = entry->second.failures;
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
    std::vector<FailedLogin>& failures = entry->second.failures;
    // The administrator's password proves the failures were typing errors.
    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [admin](const FailedLogin& failure) { return admin || !failure.admin; }),
                   failures.end());
    if (failures.empty())
        EraseFailedLogins(address);
}

void BanList::EraseFailedLogins(const std::string& address)
{
    auto entry = m_failedLogins.find(address);
    if (entry == m_failedLogins.end())
        return;
    m_failedOrder.erase(entry->second.order);
    m_failedLogins.erase(entry);
}

void BanList::Expire(const ACE_Time_Value& now)
{
    ExpireAutomatic(now);
    ExpireFailedLogins(now);
}

void BanList::ExpireFailedLogins(const ACE_Time_Value& now)
{
    const ACE_Time_Value lasting(FAILED_LOGIN_SECONDS);
    while (!m_failedOrder.empty() && m_failedOrder.begin()->first + lasting <= now)
        EraseFailedLogins(m_failedOrder.begin()->second);
}

} // namespace server
} // namespace velmoran
