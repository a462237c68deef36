#include "server/ServerChannel.h"

#include "core/Commands.h"

namespace velmoran {
namespace server {

ServerChannel::ServerChannel(int channelid) : Channel(channelid)
{
}

ServerChannel::ServerChannel(int channelid, const std::string& name) : Channel(channelid, name)
{
}

// Unlike the tree's own version this leaves the members' channel pointers
// alone: they are weak and expire with the channel.
void ServerChannel::ClearAll()
{
    // The copy keeps the sub-channels alive while they clear themselves.
    const channels_t subChannels = GetSubChannels();
    for (const channel_t& sub : subChannels)
        RemoveSubChannel(sub->GetChannelName());
    for (const channel_t& sub : subChannels)
        sub->ClearAll();
    RemoveAllUsers();
    SetStaticChannel(false);
    SetPasswordProtected(false);
    SetChannelName(std::string());
    SetTopic(std::string());
    m_password.clear();
}

bool ServerChannel::IsPasswordProtected() const
{
    return !m_password.empty();
}

void ServerChannel::SetPassword(const std::string& password)
{
    m_password = password;
}

const std::string& ServerChannel::GetPassword() const
{
    return m_password;
}

void ServerChannel::SetOpPassword(const std::string& oppassword)
{
    m_oppassword = oppassword;
}

const std::string& ServerChannel::GetOpPassword() const
{
    return m_oppassword;
}

ServerChannelPtr FindSubChannel(const ServerChannelPtr& channel, const std::vector<std::string>& names)
{
    ServerChannelPtr found = channel;
    for (const std::string& name : names)
    {
        if (!found)
            break;
        found = found->GetSubChannel(name);
    }
    return found;
}

ServerChannelPtr FindChannelByPath(const ServerChannelPtr& channel, const std::string& path)
{
    return FindSubChannel(channel, SplitChannelPath(path));
}

} // namespace server
} // namespace velmoran
