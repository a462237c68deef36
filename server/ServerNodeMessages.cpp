#include "server/ServerNode.h"

#include "core/StringUtils.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

namespace velmoran {
namespace server {

namespace {

// Answered until the message family is filled in.
const CmdError NOT_BUILT_YET = VQ3_ERR_UNKNOWN_COMMAND;

} // namespace

bool IsServerCommand(const std::string& /*text*/)
{
    return false; // filled in with the message family
}

CmdError ServerNode::SendTextMessage(const TextMessage& /*msg*/)
{
    return NOT_BUILT_YET; // filled in with the message family
}

std::string ServerNode::HandleServerCommand(const TextMessage& /*msg*/)
{
    return std::string(); // filled in with the message family
}

// The welcome and "serverupdate" lines carry the message of the day.
std::string ServerNode::GetMessageOfTheDay()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    int users = 0;
    int admins = 0;
    ServerUserPtr lastUser;
    for (const auto& entry : m_mUsers)
    {
        const ServerUserPtr& user = entry.second;
        if (!user->IsAuthorized())
            continue;
        ++users;
        if (user->IsAdmin())
            ++admins;
        else if (!lastUser || user->GetLoginDuration() < lastUser->GetLoginDuration())
            lastUser = user;
    }

    std::string motd = m_properties.motd;
    ReplaceAll(motd, std::string("%users%"), IntToStr(users));
    ReplaceAll(motd, std::string("%admins%"), IntToStr(admins));
    ReplaceAll(motd, std::string("%uptime%"), FormatUptime(static_cast<int>(GetUptime().sec())));
    ReplaceAll(motd, std::string("%voicetx%"), Int64ToStr(static_cast<int64_t>(m_nVoiceTX >> 10)));
    ReplaceAll(motd, std::string("%voicerx%"), Int64ToStr(static_cast<int64_t>(m_nVoiceRX >> 10)));
    ReplaceAll(motd, std::string("%lastuser%"), lastUser ? lastUser->GetNickname() : std::string());
    return motd;
}

// The login counts logged-in users with it.
int ServerNode::GetAuthUserCount()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    int count = 0;
    for (const auto& entry : m_mUsers)
    {
        if (entry.second->IsAuthorized())
            ++count;
    }
    return count;
}

int ServerNode::GetActiveFileTransfers(int& uploads, int& downloads)
{
    uploads = 0;
    downloads = 0;
    return 0; // filled in with the message family
}

} // namespace server
} // namespace velmoran
