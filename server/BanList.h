#ifndef VELMORAN_SERVER_BANLIST_H
#define VELMORAN_SERVER_BANLIST_H

#include "server/BannedUser.h"

#include <ace/Time_Value.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// The server's bans by address, and the failed logins by address that may
// lead to one. Owned by the node and used under its lock.
class BanList
{
public:
    // Past this many bans the oldest goes, logged: the settings file and a
    // "listbans" answer stay a bounded size however many bans are made.
    static constexpr size_t MAX_BANS = 1000;

    // Bans `address`, replacing its earlier ban.
    void Add(const std::string& address, const BannedUser& ban);
    // False when the address was not banned.
    bool Remove(const std::string& address);
    bool IsBanned(const std::string& address) const;
    const std::map<std::string, BannedUser>& GetBans() const { return m_bans; }

    // Counts a failed login from `address` at `now`; `admin` marks one on
    // the administrator account. True when the address has now failed
    // `attempts` times (0: never), so that it is to be banned.
    bool AddFailedLogin(const std::string& address, bool admin, const ACE_Time_Value& now, int attempts);
    // A successful login from `address`: an administrator's clears every
    // failure, a user's only the failed user logins, so that it never hides
    // password guessing on the administrator account.
    void ClearFailedLogins(const std::string& address, bool admin);

private:
    // Drops the ban with the oldest time other than `kept`'s.
    void DropOldest(const std::string& kept);

    std::map<std::string, BannedUser> m_bans;
    struct FailedLogin
    {
        ACE_Time_Value time;
        bool admin;
    };
    std::map<std::string, std::vector<FailedLogin>> m_failedLogins;
};

} // namespace server
} // namespace velmoran

#endif
