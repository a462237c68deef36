#include "server/ServerNode.h"

#include "server/ServerUser.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmoran {
namespace server {

// The ban table itself: the logins consult it.
void ServerNode::AddBan(const std::string& address, const BannedUser& ban)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_mBannedUsers[address] = ban;
}

void ServerNode::RemoveBan(const std::string& address)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_mBannedUsers.erase(address);
}

bool ServerNode::IsBanned(const std::string& address)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mBannedUsers.find(address) != m_mBannedUsers.end();
}

std::map<std::string, BannedUser> ServerNode::GetBannedUsers()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mBannedUsers;
}

CmdError ServerNode::Unban(const std::string& address)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!IsBanned(address))
        return VQ3_ERR_BAN_NOT_FOUND;
    RemoveBan(address);
    SaveBansLater();
    return VQ3_SUCCESS;
}

CmdError ServerNode::BanUser(int userid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr user = GetUser(userid);
    // Only logged-in users are banned; a transfer connection never is.
    if (!user || !user->IsAuthorized())
        return VQ3_ERR_USER_NOT_FOUND;

    // An administrator is never heard on UDP: its logins come from the TCP
    // peer's address, so that is the one to ban.
    ACE_INET_Addr address = user->GetUdpAddress();
    if (GetIPv4Address(address) == 0)
        address = user->GetRemoteAddress();

    BannedUser ban;
    ban.userid = userid;
    ban.nickname = user->GetNickname();
    ban.ipaddr = GetIPAddressText(address);
    ServerChannelPtr channel = user->GetChannel();
    if (channel)
        ban.chanpath = channel->GetChannelPath();
    ban.bantime = ACE_OS::gettimeofday();
    AddBan(ban.ipaddr, ban);
    SaveBansLater();
    return VQ3_SUCCESS;
}

CmdError ServerNode::ListBans(int userid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr user = GetUser(userid);
    if (!user)
        return VQ3_SUCCESS;
    const std::map<std::string, BannedUser> bans = m_mBannedUsers;
    for (const auto& entry : bans)
        user->DoUserBanned(entry.second);
    user->DoDone();
    return VQ3_SUCCESS;
}

void ServerNode::AddFailedLogin(const ServerUserPtr& user, const std::string& address, bool admin)
{
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    std::vector<FailedLogin>& failures = m_mFailedLogins[address];
    failures.push_back(FailedLogin{now, admin});
    // No ban is considered at the first failure.
    if (failures.size() == 1)
        return;
    // Only the count up to the limit matters: keep no more than that.
    const size_t keep = static_cast<size_t>(std::max(m_properties.loginattempts, 1));
    if (failures.size() > keep)
        failures.erase(failures.begin(), failures.end() - static_cast<std::ptrdiff_t>(keep));

    const int attempts = m_properties.loginattempts;
    if (attempts > 0 && failures.size() >= static_cast<size_t>(attempts))
    {
        BannedUser ban;
        ban.userid = user ? user->GetUserID() : 0;
        ban.ipaddr = address;
        ban.bantime = now;
        AddBan(address, ban);
        SaveBansLater();
    }
}

void ServerNode::ClearFailedLogins(const std::string& address, bool admin)
{
    auto entry = m_mFailedLogins.find(address);
    if (entry == m_mFailedLogins.end())
        return;
    std::vector<FailedLogin>& failures = entry->second;
    // The administrator's password proves the failures were typing errors;
    // a user's login says nothing about the administrator account.
    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [admin](const FailedLogin& failure) { return admin || !failure.admin; }),
                   failures.end());
    if (failures.empty())
        m_mFailedLogins.erase(entry);
}

void ServerNode::SaveBansLater()
{
    if (IsAutoSave())
        m_bBanSavePending = true;
}

void ServerNode::SavePendingBans()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (m_bBanSavePending)
        SaveConfig();
}

} // namespace server
} // namespace velmoran
