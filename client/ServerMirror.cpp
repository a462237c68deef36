#include "client/ServerMirror.h"

#include "client/ReactorCall.h"
#include "client/TextConversion.h"
#include "core/Commands.h"
#include "core/vqassert.h"

namespace velmoran {
namespace client {

namespace {

UserRecord MakeUserRecord(const ClientUser& user)
{
    UserRecord record;
    record.userid = user.GetUserID();
    record.nickname = Utf8ToWide(user.GetNickname());
    record.statusMode = user.GetStatusMode();
    record.statusMessage = user.GetStatusMessage();
    if (clientchannel_t channel = user.GetChannel())
        record.channelid = channel->GetChannelID();
    // Kept small: a large server's users each have one. Only the server's
    // dotted IPv4 texts are taken; a user not told of yet has none.
    const ACE_INET_Addr& udp = user.GetUdpAddress();
    if (udp.get_type() == AF_INET)
    {
        record.udpKnown = true;
        record.udpIp = udp.get_ip_address();
        record.udpPort = udp.get_port_number();
    }
    record.version = user.GetVersion();
    record.bandMode = user.GetBandMode();
    record.forwarding = user.IsForwarding();
    record.admin = user.IsAdmin();
    record.playback = user.GetPlaybackFigures();
    return record;
}

void FillChannelFields(const ClientChannel& channel, ChannelRecord& record)
{
    record.topic = Utf8ToWide(channel.GetTopic());
    record.passwordProtected = channel.IsPasswordProtected();
    record.staticChannel = channel.IsStaticChannel();
    record.diskQuota = channel.GetDiskQuota();
    record.diskUsage = channel.GetDiskUsage();
    record.maxUsers = channel.GetMaxUsers();
    record.userCount = channel.GetUserCount();
    record.operators = channel.GetOperators();
    record.files = channel.GetFiles();
    record.members = channel.GetMembers();
}

} // namespace

bool ServerMirror::IsOwnerThread() const
{
    return ReactorCall::IsReactorThread(m_pReactor);
}

void ServerMirror::SetRootChannel(const clientchannel_t& root)
{
    VQASSERT(IsOwnerThread());
    m_rootChannel = root;
}

void ServerMirror::SetMyChannel(const clientchannel_t& channel)
{
    VQASSERT(IsOwnerThread());
    m_myChannel = channel;
    m_myChannelId = channel ? channel->GetChannelID() : 0;
    MarkVoiceRouteStale();
}

clientchannel_t ServerMirror::GetChannel(int channelid) const
{
    auto ite = m_channels.find(channelid);
    return ite != m_channels.end() ? ite->second : clientchannel_t();
}

clientuser_t ServerMirror::GetUser(int userid) const
{
    auto ite = m_users.find(userid);
    return ite != m_users.end() ? ite->second : clientuser_t();
}

void ServerMirror::AddUser(const clientuser_t& user)
{
    VQASSERT(IsOwnerThread());
    if (m_users.emplace(user->GetUserID(), user).second)
        m_records.PutUser(MakeUserRecord(*user));
    MarkVoiceRouteStale();
}

void ServerMirror::RefreshUser(const clientuser_t& user)
{
    VQASSERT(IsOwnerThread());
    auto ite = m_users.find(user->GetUserID());
    if (ite != m_users.end() && ite->second == user)
        m_records.PutUser(MakeUserRecord(*user));
}

clientuser_t ServerMirror::RemoveUser(int userid)
{
    VQASSERT(IsOwnerThread());
    auto ite = m_users.find(userid);
    if (ite == m_users.end())
        return clientuser_t();
    clientuser_t user = ite->second;
    m_users.erase(ite);
    m_records.DropUser(userid);
    MarkVoiceRouteStale();
    return user;
}

void ServerMirror::IndexChannel(const clientchannel_t& channel)
{
    VQASSERT(IsOwnerThread());
    // An id announced twice is refused before it gets here.
    if (!m_channels.emplace(channel->GetChannelID(), channel).second)
        return;
    ChannelRecord record;
    record.channelid = channel->GetChannelID();
    record.name = Utf8ToWide(channel->GetChannelName());
    FillChannelFields(*channel, record);
    ChannelRecord parent;
    if (clientchannel_t up = channel->GetParentChannel())
    {
        // Parents are indexed first: a child's path and depth follow from its parent's.
        record.parentid = up->GetChannelID();
        if (m_records.GetChannel(record.parentid, parent))
        {
            record.path = parent.path;
            record.depth = parent.depth + 1;
        }
        else
        {
            record.path = Utf8ToWide(up->GetChannelPath());
            for (; up; up = up->GetParentChannel())
                ++record.depth;
        }
    }
    record.path += record.name + L"/";
    m_records.PutChannel(std::move(record));
}

void ServerMirror::RefreshChannel(const clientchannel_t& channel)
{
    VQASSERT(IsOwnerThread());
    auto ite = m_channels.find(channel->GetChannelID());
    ChannelRecord record;
    if (ite == m_channels.end() || ite->second != channel || !m_records.GetChannel(channel->GetChannelID(), record))
        return;
    FillChannelFields(*channel, record);
    m_records.PutChannel(std::move(record));
}

void ServerMirror::UnindexChannel(const clientchannel_t& channel)
{
    VQASSERT(IsOwnerThread());
    auto ite = m_channels.find(channel->GetChannelID());
    if (ite != m_channels.end() && ite->second == channel)
    {
        m_channels.erase(ite);
        m_records.DropChannel(channel->GetChannelID());
    }
    for (const clientchannel_t& sub : channel->GetSubChannels())
        UnindexChannel(sub);
}

clientchannel_t ServerMirror::WalkChannelPath(const clientchannel_t& start, const std::vector<std::wstring>& names)
{
    clientchannel_t channel = start;
    for (const std::wstring& name : names)
    {
        if (!channel)
            break;
        channel = channel->GetSubChannel(WideToUtf8(name));
    }
    return channel;
}

clientchannel_t ServerMirror::GetChannelFromPath(const clientchannel_t& start, const std::wstring& path)
{
    return WalkChannelPath(start, SplitChannelPath(path));
}

bool ServerMirror::HearStranger(int userid)
{
    VQASSERT(IsOwnerThread());
    auto stranger = m_strangerIndex.find(userid);
    if (stranger == m_strangerIndex.end())
        return false;
    m_strangers.splice(m_strangers.begin(), m_strangers, stranger->second);
    return true;
}

int ServerMirror::AddStranger(int userid, bool& firstOverflow)
{
    VQASSERT(IsOwnerThread());
    firstOverflow = false;
    m_strangers.push_front(userid);
    m_strangerIndex[userid] = m_strangers.begin();
    if (m_strangers.size() <= MAX_STRANGERS)
        return 0;
    const int oldest = m_strangers.back();
    m_strangers.pop_back();
    m_strangerIndex.erase(oldest);
    firstOverflow = !m_strangersOverflowed;
    m_strangersOverflowed = true;
    return oldest;
}

void ServerMirror::ForgetStranger(int userid)
{
    VQASSERT(IsOwnerThread());
    auto stranger = m_strangerIndex.find(userid);
    if (stranger == m_strangerIndex.end())
        return;
    m_strangers.erase(stranger->second);
    m_strangerIndex.erase(stranger);
}

int ServerMirror::StoreBroadcastMessage(const TextMessage& msg)
{
    VQASSERT(IsOwnerThread());
    const int msgid = ++m_nBroadcastCounter;
    m_broadcastMessages[msgid] = msg;
    return msgid;
}

bool ServerMirror::TakeBroadcastMessage(int msgid, TextMessage& msg)
{
    auto ite = m_broadcastMessages.find(msgid);
    if (ite == m_broadcastMessages.end())
        return false;
    msg = ite->second;
    m_broadcastMessages.erase(ite);
    return true;
}

void ServerMirror::Clear()
{
    VQASSERT(IsOwnerThread());
    m_myChannel.reset();
    m_myChannelId = 0;
    m_rootChannel.reset();
    m_channels.clear();
    m_users.clear();
    m_strangers.clear();
    m_strangerIndex.clear();
    m_strangersOverflowed = false;
    m_broadcastMessages.clear();
    m_records.Clear();
    MarkVoiceRouteStale();
}

void ServerMirror::PublishVoiceRoute(int ownUserId, const ACE_INET_Addr& server, bool forwardToAll)
{
    VQASSERT(IsOwnerThread());
    m_voiceRouteStale = false;
    std::shared_ptr<VoiceRoute> route = std::make_shared<VoiceRoute>();
    route->ownUserId = ownUserId;
    if (ownUserId != 0)
        route->ownUser = GetUser(ownUserId);
    route->server = server;
    route->forwardToAll = forwardToAll;
    if (m_myChannel)
    {
        route->inChannel = true;
        route->channelId = m_myChannel->GetChannelID();
        if (!forwardToAll)
        {
            const ClientChannel::users_t& members = m_myChannel->GetUsers();
            route->targets.reserve(members.size());
            for (const clientuser_t& member : members)
            {
                if (member->GetUserID() == ownUserId)
                    continue;
                VoiceRoute::Target target;
                target.userid = member->GetUserID();
                target.udp = member->GetUdpAddress();
                target.forwarded = member->IsForwarding();
                route->targets.push_back(target);
            }
        }
    }
    std::atomic_store(&m_voiceRoute, std::shared_ptr<const VoiceRoute>(std::move(route)));
}

} // namespace client
} // namespace velmoran
