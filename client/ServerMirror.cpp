/*
 * Keeps the reactor thread's picture of the server's channel tree and users, and copies each
 * change into MirrorRecords so host threads can read value records by id without the reactor lock.
 * Users and channels enter through AddUser and IndexChannel, and RefreshUser and RefreshChannel
 * re-copy a record only when the object given is the one kept under its id. Changes to the own
 * channel's members are noted per user by MarkVoiceRouteUser, or as a whole by
 * MarkVoiceRouteStale. PublishVoiceRoute then rebuilds the targets, patches only the noted users,
 * or defers, and swaps in a fresh immutable VoiceRoute for the voice path. Strangers form a
 * most-recently-heard list with an index of iterators, and broadcast texts wait in a map until
 * taken.
 */
#include "client/ServerMirror.h"

#include "client/ReactorCall.h"
#include "client/TextConversion.h"
#include "core/Commands.h"
#include "core/vqassert.h"

namespace velmoran {
namespace client {

namespace {

// Builds the value record from the user's current fields; AddUser and RefreshUser both use it, so
// a refresh replaces the whole record.
UserRecord MakeUserRecord(const ClientUser& user)
{
    UserRecord record;
    record.userid = user.GetUserID();
    record.nickname = Utf8ToWide(user.GetNickname());
    record.statusMode = user.GetStatusMode();
    record.statusMessage = user.GetStatusMessage();
    // A user without a channel keeps channelid 0.
    if (clientchannel_t channel = user.GetChannel())
        record.channelid = channel->GetChannelID();
    // Kept small: a large server's users each have one. Only the server's
    // dotted IPv4 texts are taken; a user not told of yet has none.
    const ACE_INET_Addr& udp = user.GetUdpAddress();
    // Any other address type leaves udpKnown false and the port and address at 0; get_ip_address
    // gives the address in host order, as the record expects.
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
    // The figures object is shared, not copied, so a record read later still shows live playback
    // values.
    record.playback = user.GetPlaybackFigures();
    return record;
}

// Fills only the fields that may change; name, parent, path and depth are set once by
// IndexChannel, and RefreshChannel keeps them from the stored record.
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

// Also true without a reactor or once its loop has ended, as IsReactorThread decides.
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
    // The id is atomic so GetMyChannelId may be read off the reactor thread; a new channel changes
    // every voice target, so the whole route is redone.
    m_myChannelId = channel ? channel->GetChannelID() : 0;
    MarkVoiceRouteStale();
}

// No owner assert: host threads read the maps while holding the reactor lock.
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
    // A second user under a kept id is neither stored nor recorded, but its voice target is still
    // redone.
    if (m_users.emplace(user->GetUserID(), user).second)
        m_records.PutUser(MakeUserRecord(*user));
    MarkVoiceRouteUser(user->GetUserID());
}

void ServerMirror::RefreshUser(const clientuser_t& user)
{
    VQASSERT(IsOwnerThread());
    auto ite = m_users.find(user->GetUserID());
    // Pointer equality: a user object that was replaced under the same id cannot overwrite the
    // kept one's record.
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
    // The user may have been a target in the own channel, so its place in the route is redone.
    MarkVoiceRouteUser(userid);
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
        // Example: a parent record with path L"lobby/" and depth 1 gives a child named games the
        // path L"lobby/games/" and depth 2.
        if (m_records.GetChannel(record.parentid, parent))
        {
            record.path = parent.path;
            record.depth = parent.depth + 1;
        }
        else
        {
            // Without the parent's record, the path comes from the tree and the depth counts every
            // ancestor by walking up.
            record.path = Utf8ToWide(up->GetChannelPath());
            for (; up; up = up->GetParentChannel())
                ++record.depth;
        }
    }
    // A root has no parent, so its path is its name and a '/'.
    record.path += record.name + L"/";
    m_records.PutChannel(std::move(record));
}

void ServerMirror::RefreshChannel(const clientchannel_t& channel)
{
    VQASSERT(IsOwnerThread());
    auto ite = m_channels.find(channel->GetChannelID());
    ChannelRecord record;
    // Needs both the kept object and an existing record: the fixed fields are taken from that
    // record.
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
    // Descends even when the channel itself was not kept, so a whole removed subtree leaves the
    // index.
    for (const clientchannel_t& sub : channel->GetSubChannels())
        UnindexChannel(sub);
}

// An empty list returns `start`; the first name with no match yields null, which the loop then
// carries to the end.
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
    // splice moves the node without invalidating iterators, so the index entry stays valid.
    m_strangers.splice(m_strangers.begin(), m_strangers, stranger->second);
    return true;
}

int ServerMirror::AddStranger(int userid, bool& firstOverflow)
{
    VQASSERT(IsOwnerThread());
    firstOverflow = false;
    m_strangers.push_front(userid);
    m_strangerIndex[userid] = m_strangers.begin();
    // Example: with MAX_STRANGERS at 256, the 257th add drops the least recently heard id and
    // returns it; firstOverflow is true only for the first such drop since Clear.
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
    // Ids count up from 1 in a 16-bit counter.
    const int msgid = ++m_nBroadcastCounter;
    m_broadcastMessages[msgid] = msg;
    return msgid;
}

bool ServerMirror::TakeBroadcastMessage(int msgid, TextMessage& msg)
{
    // No owner assert; erasing on take makes each text available once.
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
    m_voiceTargets.clear();
    m_voiceTargetIndex.clear();
    m_voiceRouteUsers.clear();
    // The channels' own member lists are untouched; the route is rebuilt on the next publication.
    MarkVoiceRouteStale();
}

void ServerMirror::MarkVoiceRouteUser(int userid)
{
    // The waiting set has no lock of its own, so other threads only raise the atomic stale flag.
    if (!IsOwnerThread())
    {
        MarkVoiceRouteStale();
        return;
    }
    // The delay is measured from the first user of a batch, not the latest.
    if (m_voiceRouteUsers.empty())
        m_voiceRouteWaitingSince = std::chrono::steady_clock::now();
    m_voiceRouteUsers.insert(userid);
}

void ServerMirror::RebuildVoiceTargets(int ownUserId, bool forwardToAll)
{
    m_voiceTargets.clear();
    m_voiceTargetIndex.clear();
    m_voiceRouteUsers.clear();
    if (!m_myChannel || forwardToAll)
        return;
    const ClientChannel::users_t& members = m_myChannel->GetUsers();
    m_voiceTargets.reserve(members.size());
    for (const clientuser_t& member : members)
    {
        // The own user never becomes a target.
        if (member->GetUserID() == ownUserId)
            continue;
        VoiceRoute::Target target;
        target.userid = member->GetUserID();
        target.udp = member->GetUdpAddress();
        target.forwarded = member->IsForwarding();
        m_voiceTargetIndex[target.userid] = m_voiceTargets.size();
        m_voiceTargets.push_back(target);
    }
}

void ServerMirror::ApplyVoiceRouteUsers(int ownUserId)
{
    for (int userid : m_voiceRouteUsers)
    {
        // The channel's own record of the member: the one a full rebuild takes.
        const clientuser_t member =
            m_myChannel && userid != ownUserId ? m_myChannel->GetUser(userid, false) : clientuser_t();
        auto place = m_voiceTargetIndex.find(userid);
        if (member)
        {
            if (place == m_voiceTargetIndex.end())
            {
                place = m_voiceTargetIndex.emplace(userid, m_voiceTargets.size()).first;
                m_voiceTargets.emplace_back();
            }
            VoiceRoute::Target& target = m_voiceTargets[place->second];
            target.userid = userid;
            target.udp = member->GetUdpAddress();
            target.forwarded = member->IsForwarding();
        }
        else if (place != m_voiceTargetIndex.end())
        {
            // The last target takes the place of the one that goes.
            const size_t at = place->second;
            m_voiceTargetIndex.erase(place);
            if (at + 1 != m_voiceTargets.size())
            {
                m_voiceTargets[at] = m_voiceTargets.back();
                m_voiceTargetIndex[m_voiceTargets[at].userid] = at;
            }
            m_voiceTargets.pop_back();
        }
    }
    m_voiceRouteUsers.clear();
}

std::chrono::milliseconds ServerMirror::PublishVoiceRoute(int ownUserId, const ACE_INET_Addr& server,
                                                          bool forwardToAll)
{
    VQASSERT(IsOwnerThread());
    const std::shared_ptr<const VoiceRoute> last = GetVoiceRoute();
    // A whole rebuild also follows the first publication and any change of own id, server or
    // forward-to-all since the last route.
    const bool whole = m_voiceRouteStale.exchange(false) || !last || last->ownUserId != ownUserId ||
                       last->server != server || last->forwardToAll != forwardToAll;
    if (whole)
    {
        RebuildVoiceTargets(ownUserId, forwardToAll);
    }
    else if (m_voiceRouteUsers.empty())
    {
        // Nothing waits, so nothing is published and the caller has no deadline.
        return std::chrono::milliseconds(0);
    }
    else if (forwardToAll)
    {
        // No targets are kept: only the own user may have changed.
        m_voiceRouteUsers.clear();
    }
    else
    {
        // A copy per batch is cheap for a small channel; a large one waits
        // until enough has changed to pay for its copy, or not much longer
        // than a member may wait for voice.
        const auto waited = std::chrono::steady_clock::now() - m_voiceRouteWaitingSince;
        const size_t size = m_voiceTargets.size();
        // Example: 1000 targets, 100 waiting and 20 ms waited: 800 is below 1000 and 20 ms below
        // 50, so 30 ms is returned; with 125 waiting the batch is applied at once.
        if (size > VOICE_ROUTE_COPY_FREE && m_voiceRouteUsers.size() * VOICE_ROUTE_BATCH_SHARE < size &&
            waited < MAX_VOICE_ROUTE_DELAY)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(MAX_VOICE_ROUTE_DELAY - waited);
            // At least 1 ms, so a deferral is never read as zero, which means nothing waits.
            return std::max(left, std::chrono::milliseconds(1));
        }
        ApplyVoiceRouteUsers(ownUserId);
    }
    // Each publication is a new object: a reader still holding the last route keeps it unchanged.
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
        // The targets are copied, so later edits of m_voiceTargets in place never reach a
        // published route.
        route->targets = m_voiceTargets;
    }
    // Pairs with the atomic_load in GetVoiceRoute, so readers on any thread see either the old
    // route or the new one whole.
    std::atomic_store(&m_voiceRoute, std::shared_ptr<const VoiceRoute>(std::move(route)));
    return std::chrono::milliseconds(0);
}

} // namespace client
} // namespace velmoran
