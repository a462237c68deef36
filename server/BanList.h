#ifndef VELMORAN_SERVER_BANLIST_H
#define VELMORAN_SERVER_BANLIST_H

#include "server/BannedUser.h"

#include <ace/Time_Value.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// The server's bans by address, and the failed logins by address that may
// lead to one. Bans an administrator made are kept until unbanned; bans that
// failed logins made live in a pool of their own that expires, so that no
// number of guessers can push a chosen ban out. Owned by the node and used
// under its lock; every call that may forget something is given the time.
class BanList
{
public:
    // Past this many bans made by hand (or loaded from the settings) a new
    // one is refused: the settings file and a "listbans" answer stay a
    // bounded size, and an old ban is never lost to a new one.
    static constexpr size_t MAX_BANS = 1000;
    // Bans made by failed logins: past this many the oldest goes, and each
    // lasts AUTOMATIC_BAN_SECONDS from its time.
    static constexpr size_t MAX_AUTOMATIC_BANS = 1000;
    static constexpr time_t AUTOMATIC_BAN_SECONDS = 60 * 60;
    // An address's failed logins are forgotten this long after its last
    // one, and at most this many addresses are counted (the one whose last
    // failure is oldest is forgotten first).
    static constexpr time_t FAILED_LOGIN_SECONDS = 60 * 60;
    static constexpr size_t MAX_FAILED_ADDRESSES = 10000;

    // Bans `address` by hand, replacing its earlier ban. False, with nothing
    // changed, when the list of such bans is full and `address` is not in it.
    bool Add(const std::string& address, const BannedUser& ban);
    // Bans `address` for its failed logins; a ban by hand of the address
    // stays as it is.
    void AddAutomatic(const std::string& address, const BannedUser& ban, const ACE_Time_Value& now);
    // False when the address was not banned.
    bool Remove(const std::string& address);
    bool IsBanned(const std::string& address, const ACE_Time_Value& now);
    // Every ban that holds at `now`, of both kinds.
    std::map<std::string, BannedUser> GetBans(const ACE_Time_Value& now);
    const std::map<std::string, BannedUser>& GetKeptBans() const { return m_bans; }
    size_t GetAutomaticBanCount() const { return m_automatic.size(); }

    // Counts a failed login from `address` at `now`; `admin` marks one on
    // the administrator account. True when the address has now failed
    // `attempts` times (0: never), so that it is to be banned.
    bool AddFailedLogin(const std::string& address, bool admin, const ACE_Time_Value& now, int attempts);
    // A successful login from `address`: an administrator's clears every
    // failure, a user's only the failed user logins, so that it never hides
    // password guessing on the administrator account.
    void ClearFailedLogins(const std::string& address, bool admin);
    size_t GetFailedAddressCount() const { return m_failedLogins.size(); }
    // Forgets the automatic bans and failed logins that have run out.
    void Expire(const ACE_Time_Value& now);

private:
    void ExpireAutomatic(const ACE_Time_Value& now);
    void EraseAutomatic(const std::string& address);
    void ExpireFailedLogins(const ACE_Time_Value& now);
    void EraseFailedLogins(const std::string& address);

    std::map<std::string, BannedUser> m_bans;

    struct AutomaticBan
    {
        BannedUser ban;
        std::multimap<ACE_Time_Value, std::string>::iterator order;
    };
    std::map<std::string, AutomaticBan> m_automatic;
    // By ban time: the front is the first to expire or to go.
    std::multimap<ACE_Time_Value, std::string> m_automaticOrder;
    bool m_bAutomaticFullLogged = false;

    struct FailedLogin
    {
        ACE_Time_Value time;
        bool admin;
    };
    struct FailedLogins
    {
        std::vector<FailedLogin> failures;
        std::multimap<ACE_Time_Value, std::string>::iterator order;
    };
    std::map<std::string, FailedLogins> m_failedLogins;
    // By last failure: the front is the first to be forgotten.
    std::multimap<ACE_Time_Value, std::string> m_failedOrder;
};

} // namespace server
} // namespace velmoran

#endif
