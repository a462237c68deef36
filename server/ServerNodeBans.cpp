#include "server/ServerNode.h"

#include "core/Commands.h"
#include "core/StringUtils.h"
#include "core/TextMessage.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>

namespace velmoran {
namespace server {

// The ban table itself: the logins consult it.
void ServerNode::AddBan(const std::string& address, const BannedUser& ban)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_bans.Add(address, ban);
}

void ServerNode::RemoveBan(const std::string& address)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_bans.Remove(address);
}

bool ServerNode::IsBanned(const std::string& address)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_bans.IsBanned(address, ACE_OS::gettimeofday());
}

std::map<std::string, BannedUser> ServerNode::GetBannedUsers()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_bans.GetBans(ACE_OS::gettimeofday());
}

std::map<std::string, BannedUser> ServerNode::GetSavedBans()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_bans.GetKeptBans();
}

CmdError ServerNode::Unban(const std::string& address, const ServerUserPtr& by)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_bans.Remove(address))
        return VQ3_ERR_BAN_NOT_FOUND;
    SaveBansLater();
    if (m_pListener != nullptr)
        m_pListener->OnUserUnbanned(address, by);
    return VQ3_SUCCESS;
}

CmdError ServerNode::BanUser(const ServerUserPtr& user, const ServerUserPtr& by)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Only logged-in users are banned; a transfer connection never is.
    if (!user || !user->IsAuthorized())
        return VQ3_ERR_USER_NOT_FOUND;

    // An administrator is never heard on UDP: its logins come from the TCP
    // peer's address, so that is the one to ban.
    ACE_INET_Addr address = user->GetUdpAddress();
    if (GetIPv4Address(address) == 0)
        address = user->GetRemoteAddress();

    BannedUser ban;
    ban.userid = user->GetUserID();
    ban.nickname = user->GetNickname();
    ban.ipaddr = GetIPAddressText(address);
    ServerChannelPtr channel = user->GetChannel();
    if (channel)
        ban.chanpath = channel->GetChannelPath();
    ban.bantime = ACE_OS::gettimeofday();
    // A full list keeps every ban it holds: the administrator unbans one.
    if (!m_bans.Add(ban.ipaddr, ban))
        return VQ3_ERR_MAX_USERS_EXCEEDED;
    SaveBansLater();
    if (m_pListener != nullptr)
        m_pListener->OnUserBanned(ban, by);
    return VQ3_SUCCESS;
}

CmdError ServerNode::ListBans(ServerUser& user)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const std::map<std::string, BannedUser> bans = m_bans.GetBans(ACE_OS::gettimeofday());
    for (const auto& entry : bans)
        user.DoUserBanned(entry.second);
    user.DoDone();
    return VQ3_SUCCESS;
}

void ServerNode::AddFailedLogin(const ServerUserPtr& user, const std::string& address, bool admin)
{
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    if (!m_bans.AddFailedLogin(address, admin, now, m_properties.loginattempts))
        return;
    BannedUser ban;
    ban.userid = user ? user->GetUserID() : 0;
    ban.ipaddr = address;
    ban.bantime = now;
    // Not saved: it runs out within the hour, and a crowd of guessers must
    // not fill the settings file.
    m_bans.AddAutomatic(address, ban, now);
    if (m_pListener != nullptr)
        m_pListener->OnUserBanned(ban, ServerUserPtr());
}

void ServerNode::ClearFailedLogins(const std::string& address, bool admin)
{
    m_bans.ClearFailedLogins(address, admin);
}

bool ServerNode::ChecksPassword(const std::string& command, const PropertyMap& props, std::string& target,
                                CmdError& refusal)
{
    // A refused check is told apart from a wrong password: the address is
    // kept from that server-wide target, or from that channel, for now.
    refusal = VQ3_ERR_SERVER_BANNED;
    // A server without a password has nothing to guess at login: many users
    // behind one address must not wait for one who mistyped elsewhere.
    if (EqualsNoCase(command, "login"))
    {
        target = PasswordGuesses::ServerTarget();
        return !m_properties.serverpassword.empty();
    }
    if (EqualsNoCase(command, "admin"))
    {
        target = PasswordGuesses::AdminTarget();
        return true;
    }
    std::string path;
    if (EqualsNoCase(command, "join"))
    {
        ServerChannelPtr channel;
        if (GetProperty(props, "channel", path))
            channel = FindChannelByPath(GetRootChannel(), path);
        if (!channel || channel->GetPassword().empty())
            return false;
        target = PasswordGuesses::ChannelTarget(channel->GetChannelID());
        refusal = VQ3_ERR_CHANNEL_BANNED;
        return true;
    }
    if (EqualsNoCase(command, "message"))
    {
        int type = 0;
        std::string content;
        if (!m_properties.allowcommands || !GetProperty(props, "type", type) || type != TEXTMSG_CHANNEL ||
            !GetProperty(props, "content", content) || !IsPasswordCommand(content))
            return false;
        if (IsOpMeCommand(content))
        {
            target = PasswordGuesses::OpMeTarget();
            return true;
        }
        ServerChannelPtr channel;
        if (GetProperty(props, "channel", path))
            channel = FindChannelByPath(GetRootChannel(), path);
        if (!channel)
            return false; // refused for its path, nothing is checked
        target = PasswordGuesses::OperatorTarget(channel->GetChannelID());
        refusal = VQ3_ERR_CHANNEL_BANNED;
        return true;
    }
    return false;
}

bool ServerNode::TakePasswordTurn(const ServerUser& user, const std::string& target)
{
    return m_passwordGuesses.TakeTurn(GetIPAddressText(user.GetRemoteAddress()), target,
                                      PasswordGuesses::Clock::now());
}

void ServerNode::PasswordCheckFailed(const ServerUser& user, const std::string& target)
{
    m_passwordGuesses.Failed(GetIPAddressText(user.GetRemoteAddress()), target, PasswordGuesses::Clock::now());
}

bool ServerNode::SavedRecently() const
{
    return m_bSaved && std::chrono::steady_clock::now() - m_lastSave <
                           std::chrono::milliseconds(SAVE_INTERVAL_MS);
}

void ServerNode::SaveBansLater()
{
    if (!IsAutoSave())
        return;
    if (SavedRecently())
        m_bBanSavePending = true;
    else
        SaveConfig();
}

void ServerNode::SavePendingBans()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (m_bBanSavePending && !SavedRecently())
        SaveConfig();
}

} // namespace server
} // namespace velmoran
