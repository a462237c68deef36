#include "server/ServerNode.h"

#include "server/ServerUser.h"

#include <ace/Guard_T.h>

namespace velmoran {
namespace server {

namespace {

// Answered until the ban family is filled in.
const CmdError NOT_BUILT_YET = VQ3_ERR_UNKNOWN_COMMAND;

} // namespace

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

CmdError ServerNode::Unban(const std::string& /*address*/)
{
    return NOT_BUILT_YET; // filled in with the ban family
}

CmdError ServerNode::BanUser(int /*userid*/)
{
    return NOT_BUILT_YET; // filled in with the ban family
}

CmdError ServerNode::ListBans(int /*userid*/)
{
    return NOT_BUILT_YET; // filled in with the ban family
}

void ServerNode::AddFailedLogin(const ServerUserPtr& /*user*/, const std::string& /*address*/)
{
    // filled in with the ban family
}

} // namespace server
} // namespace velmoran
