#include "server/ServerNode.h"

#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

#include <pthread.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace velmoran {
namespace server {

namespace {

// Receivers of file streams must know the "openstream" line.
const char* const FILESTREAM_PROTOCOL = "3.9";

} // namespace

void ServerNode::PrepareUdpThread()
{
    ::pthread_setname_np(::pthread_self(), "server-udp");
}

void ServerNode::ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    // We are the socket's only listener: what else already waits is ours.
    m_relay.Receive(m_packetHandler.GetSocket().get_handle(), data, len, from);
}

void ServerNode::OnHandedOver()
{
    m_workSignal.Raise();
}

// Only the host of the user's TCP connection may speak for it on UDP; the
// port may differ and may change.
bool ServerNode::IsUserHost(const ServerUser& user, const ACE_INET_Addr& from) const
{
    const ACE_UINT32 ip = GetIPv4Address(from);
    if (ip == 0)
        return false;
    const ACE_INET_Addr& udp = user.GetUdpAddress();
    // A known UDP address passed this test when it was taken, and asking
    // the TCP socket costs a system call a packet.
    if (udp.get_port_number() != 0 && GetIPv4Address(udp) == ip)
        return true;
    return GetIPv4Address(user.GetRemoteAddress()) == ip;
}

// The other users learn of the move at the next tick.
void ServerNode::FollowUdpAddress(ServerUser& user, const ACE_INET_Addr& from)
{
    if (from == user.GetUdpAddress())
        return;
    if (MoveUdpAddress(user, from))
        m_setUpdateUsers.insert(user.GetUserID());
}

bool ServerNode::MoveUdpAddress(ServerUser& user, const ACE_INET_Addr& from)
{
    // The first address is no move: a NAT rebinding right after it still
    // moves at once.
    if (user.GetUdpAddress().get_port_number() != 0)
    {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::milliseconds interval(UDP_MOVE_INTERVAL_MS);
        if (now - user.GetUdpMoveTime() < interval)
        {
            // The rest of a flood from other ports goes no further than the UDP thread.
            m_relay.HoldAddress(user.GetUserID(), user.GetUdpAddress(), user.GetUdpMoveTime() + interval);
            return false;
        }
        user.SetUdpMoveTime(now);
        m_relay.FollowHeldAddress(user.GetUserID(), from, now + interval);
    }
    user.SetUdpAddress(from);
    // Only a logged-in user's address is in the routes.
    if (user.IsAuthorized())
        RoutesChanged();
    return true;
}

void ServerNode::SendNodeAnswer(const char* data, int len, const ACE_INET_Addr& to)
{
    if (m_nRoutesBatches == 0)
    {
        SendPacket(data, len, to);
        return;
    }
    m_vecNodeAnswers.push_back(NodeAnswer{std::vector<char>(data, data + len), to});
}

void ServerNode::ReceivedHelloPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (GetPacketKind(data, len) != PACKET_KIND_HELLO)
        return;
    HelloPacket hello(data, len);
    ServerUserPtr user = GetUser(hello.GetUserID());
    if (!user || !IsUserHost(*user, from))
        return;

    // A move refused is not answered: hellos flipping between ports get
    // neither acknowledgements nor rebuilt routes. Routes to a new address
    // are out before the acknowledgement.
    if (from != user->GetUdpAddress() && !MoveUdpAddress(*user, from))
        return;
    user->SetPacketProtocol(hello.GetPacketProtocol());
    if (user->IsHelloReceived())
        m_setUpdateUsers.insert(user->GetUserID());
    else
        user->SetHelloReceived();

    AcknowledgePacket ack(0);
    SendNodeAnswer(ack.GetPacket(), ack.GetPacketSize(), user->GetUdpAddress());
}

void ServerNode::ReceivedKeepAlivePacket(const char* data, int len, const ACE_INET_Addr& from)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (GetPacketKind(data, len) != PACKET_KIND_KEEPALIVE)
        return;
    KeepAlivePacket keepalive(data, len);
    ServerUserPtr user = GetUser(keepalive.GetUserID());
    if (!user)
    {
        SendPacket(keepalive.GetPacket(), keepalive.GetPacketSize(), from);
        return;
    }
    if (!IsUserHost(*user, from))
        return;

    if (from != user->GetUdpAddress())
    {
        if (!MoveUdpAddress(*user, from))
            return;
        m_setUpdateUsers.insert(user->GetUserID());
    }
    keepalive.SetReply(true);
    keepalive.SetPacketProtocol(PACKET_PROTOCOL);
    keepalive.SetUserID(0);
    SendNodeAnswer(keepalive.GetPacket(), keepalive.GetPacketSize(), user->GetUdpAddress());
    user->SetIdleSeconds(0);
}

void ServerNode::HandleNodeDatagrams()
{
    std::vector<VoiceRelay::NodeDatagram> datagrams;
    if (m_relay.TakeHandedOver(datagrams))
        m_workSignal.Raise(); // the rest after the connections' turn
    // Taken voice still holds its senders' later packets back until it is relayed.
    struct Release
    {
        VoiceRelay& relay;
        const std::vector<VoiceRelay::NodeDatagram>& taken;
        ~Release() { relay.ReleaseTaken(taken); }
    } release{m_relay, datagrams};
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!IsHosting())
        return;
    const RoutesBatch batch(*this);
    for (const VoiceRelay::NodeDatagram& datagram : datagrams)
    {
        const char* data = datagram.bytes.data();
        const int len = static_cast<int>(datagram.bytes.size());
        if (datagram.voice)
            RelayAtNode(datagram);
        else if (GetPacketKind(data, len) == PACKET_KIND_HELLO)
            ReceivedHelloPacket(data, len, datagram.from);
        else if (GetPacketKind(data, len) == PACKET_KIND_KEEPALIVE)
            ReceivedKeepAlivePacket(data, len, datagram.from);
    }
}

void ServerNode::QueueLineWork(std::weak_ptr<ServerUser> user)
{
    m_lineWork.push_back(std::move(user));
    m_workSignal.Raise();
}

bool ServerNode::DoPendingWork()
{
    VQASSERT(IsInReactorThread());
    HandleNodeDatagrams();
    // Each connection waiting with lines gets one share, in turn; those
    // with more queue again behind the others.
    std::deque<std::weak_ptr<ServerUser>> work;
    work.swap(m_lineWork);
    for (const std::weak_ptr<ServerUser>& entry : work)
    {
        if (ServerUserPtr user = entry.lock())
            user->ContinueLines();
    }
    // Output in turn: a pass writes a bounded number of connections, so
    // that an event for everybody does not hold up the answers behind it.
    for (size_t i = 0; i < OUTPUT_FLUSH_BATCH && !m_outputWork.empty(); ++i)
    {
        const std::weak_ptr<ServerUser> entry = std::move(m_outputWork.front());
        m_outputWork.pop_front();
        if (ServerUserPtr user = entry.lock())
            user->FlushOutput();
    }
    if (!m_outputWork.empty())
        m_workSignal.Raise();
    return !m_lineWork.empty() || !m_outputWork.empty() || m_relay.HasHandedOver();
}

void ServerNode::QueueOutput(std::weak_ptr<ServerUser> user)
{
    m_outputWork.push_back(std::move(user));
    m_workSignal.Raise();
}

void ServerNode::OnWorkSignal()
{
    DoPendingWork();
}

// Voice the routes could not place: the node checks its sender, relays it
// by the routes as they stand, then follows the new address, so that the
// next packets, relayed by the UDP thread again, come after it.
void ServerNode::RelayAtNode(const VoiceRelay::NodeDatagram& datagram)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr sender = GetUser(datagram.srcuserid);
    const RelayRoutes* routes = m_relay.GetRoutes();
    if (!sender || !sender->IsAuthorized() || !IsUserHost(*sender, datagram.from) || routes == nullptr)
        return;
    m_vecNodeRouteAddrs.clear();
    routes->CollectReceivers(datagram.srcuserid, datagram.destuserid, m_vecNodeRouteAddrs);
    m_vecNodeRelayed.clear();
    const int size = static_cast<int>(datagram.bytes.size());
    for (const ACE_INET_Addr* to : m_vecNodeRouteAddrs)
        m_vecNodeRelayed.push_back(VoiceRelay::OutgoingDatagram{datagram.bytes.data(), size, to});
    VoiceRelay::SendDatagrams(m_packetHandler.GetSocket().get_handle(), m_vecNodeRelayed);
    m_relay.CountVoiceTX(static_cast<uint64_t>(size) * m_vecNodeRouteAddrs.size());
    FollowUdpAddress(*sender, datagram.from);
}

ServerNode::RoutesChange::RoutesChange(ServerNode& node) : m_node(node)
{
    ++m_node.m_nRoutesChanges;
}

ServerNode::RoutesChange::~RoutesChange()
{
    if (--m_node.m_nRoutesChanges == 0)
        m_node.RoutesChanged();
}

void ServerNode::RoutesChanged()
{
    if (m_nRoutesChanges > 0)
        return; // the outermost change ends later
    if (m_nRoutesBatches > 0)
        m_bRoutesStale = true;
    else
        PublishRoutes();
}

ServerNode::RoutesBatch::RoutesBatch(ServerNode& node) : m_node(node)
{
    m_node.GetReactorLock().acquire();
    ++m_node.m_nRoutesBatches;
}

ServerNode::RoutesBatch::~RoutesBatch()
{
    if (--m_node.m_nRoutesBatches == 0)
    {
        if (m_node.m_bRoutesStale)
        {
            m_node.m_bRoutesStale = false;
            m_node.PublishRoutes();
        }
        std::vector<NodeAnswer> answers;
        answers.swap(m_node.m_vecNodeAnswers);
        for (const NodeAnswer& answer : answers)
            m_node.SendPacket(answer.bytes.data(), static_cast<int>(answer.bytes.size()), answer.to);
    }
    m_node.GetReactorLock().release();
}

void ServerNode::PublishRoutes()
{
    m_relay.Publish(TakeRoutes(m_mUsers, m_vecAdmins, m_properties.subscriptions));
}

std::shared_ptr<const RelayRoutes> ServerNode::TakeRoutes(const std::map<int, ServerUserPtr>& users,
                                                          const ServerUsers& admins, bool subscriptions)
{
    // Taken on every change, so in one pass over each list: members are
    // found by their ids, and only an object the user table does not hold
    // under its id (a channel member it lacks) is looked up by address.
    std::vector<RelayRoutes::Entry> entries;
    std::vector<const ServerUser*> sources;
    entries.reserve(users.size());
    sources.reserve(users.size());
    std::map<const ServerUser*, int> strangers;
    std::unordered_map<const ServerChannel*, int> channelOf;
    std::vector<std::vector<int>> channels;
    std::vector<int> adminIndexes;
    auto addEntry = [&](const ServerUser& user, bool listed) {
        RelayRoutes::Entry entry;
        entry.userid = user.GetUserID();
        entry.authorized = user.IsAuthorized();
        entry.admin = user.IsAdmin();
        entry.interceptFlags = user.GetInterceptFlags();
        entry.udp = user.GetUdpAddress();
        entry.audioExceptions = user.GetAudioExceptions();
        entry.listed = listed;
        const int index = static_cast<int>(entries.size());
        entries.push_back(std::move(entry));
        sources.push_back(&user);
        return index;
    };
    const int maxId = users.empty() ? 0 : std::max(0, users.rbegin()->first);
    // Kept from build to build, so that a build costs its users rather than
    // the highest id: the places set here are cleared again below.
    thread_local std::vector<int> byId;
    if (byId.size() < static_cast<size_t>(maxId) + 1)
        byId.resize(static_cast<size_t>(maxId) + 1, -1);
    auto entryIndex = [&](const ServerUser& user) {
        const int id = user.GetUserID();
        if (id >= 0 && id <= maxId)
        {
            const int listed = byId[static_cast<size_t>(id)];
            if (listed >= 0 && static_cast<size_t>(listed) < sources.size() &&
                sources[static_cast<size_t>(listed)] == &user)
                return listed;
        }
        auto found = strangers.find(&user);
        if (found != strangers.end())
            return found->second;
        const int index = addEntry(user, false);
        strangers.emplace(&user, index);
        return index;
    };

    for (const auto& entry : users)
    {
        if (entry.first >= 0 && entry.second)
            byId[static_cast<size_t>(entry.first)] = addEntry(*entry.second, true);
    }
    for (const ServerUserPtr& admin : admins)
        adminIndexes.push_back(entryIndex(*admin));

    // Channels of every member; their members may add members in turn.
    for (size_t i = 0; i < sources.size(); ++i)
    {
        const ServerChannel* channel = sources[i]->GetChannel().get();
        if (channel == nullptr)
            continue;
        auto found = channelOf.find(channel);
        if (found != channelOf.end())
        {
            entries[i].channel = found->second;
            continue;
        }
        const int index = static_cast<int>(channels.size());
        channelOf.emplace(channel, index);
        entries[i].channel = index;
        std::vector<int> members;
        members.reserve(channel->GetUsers().size());
        for (const ServerUserPtr& user : channel->GetUsers())
            members.push_back(entryIndex(*user));
        channels.push_back(std::move(members));
    }
    for (const auto& entry : users)
    {
        if (entry.first >= 0)
            byId[static_cast<size_t>(entry.first)] = -1;
    }
    return std::make_shared<const RelayRoutes>(std::move(entries), std::move(channels), std::move(adminIndexes),
                                               subscriptions);
}

int ServerNode::SendPacket(const char* data, int len, const ACE_INET_Addr& to)
{
    ssize_t sent = m_packetHandler.GetSocket().send(data, len, to);
    if (sent == 0)
        VQFAIL("sendPacket");
    return static_cast<int>(sent);
}

CmdError ServerNode::OpenStream(ServerUser& sender, const ServerUserPtr& receiver, const FileStreamInfo& stream)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const int fromuserid = sender.GetUserID();
    // The "openstream" line must never land in a transfer's raw data.
    if (!receiver || !receiver->IsAuthorized())
        return VQ3_ERR_USER_NOT_FOUND;
    if (!VersionSameOrNewer(receiver->GetProtocol(), FILESTREAM_PROTOCOL))
        return VQ3_ERR_NO_FILESTREAM_SUPPORT;

    auto range = m_mFileStreams.equal_range(fromuserid);
    for (auto ite = range.first; ite != range.second; ++ite)
    {
        if (ite->first != fromuserid)
            VQFAIL("ite->first == from_userid");
        if (ite->second.to == stream.to)
            return VQ3_ERR_MAX_FILESTREAMS_EXCEEDED;
    }
    if (!(receiver->GetSubscriptions(sender) & SUBSCRIBE_AUDIO))
        return VQ3_ERR_NOT_SUBSCRIBING_AUDIO;

    m_mFileStreams.insert(std::make_pair(fromuserid, stream));
    receiver->DoOpenStream(fromuserid, stream);
    if (&sender != receiver.get())
        sender.DoOpenStream(fromuserid, stream);
    for (const ServerUserPtr& admin : m_vecAdmins)
    {
        if (admin.get() != &sender && admin != receiver)
            admin->DoOpenStream(fromuserid, stream);
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::CloseStream(ServerUser& sender, const ServerUserPtr& receiver)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!receiver)
        return VQ3_ERR_USER_NOT_FOUND;
    const int fromuserid = sender.GetUserID();
    const int touserid = receiver->GetUserID();

    auto range = m_mFileStreams.equal_range(fromuserid);
    auto stream = range.first;
    while (stream != range.second && stream->second.to != touserid)
        ++stream;
    if (stream == range.second)
        return VQ3_ERR_FILESTREAM_NOT_FOUND;

    receiver->DoCloseStream(fromuserid, touserid);
    if (&sender != receiver.get())
        sender.DoCloseStream(fromuserid, touserid);
    for (const ServerUserPtr& admin : m_vecAdmins)
    {
        if (admin.get() != &sender && admin != receiver)
            admin->DoCloseStream(fromuserid, touserid);
    }
    m_mFileStreams.erase(stream);
    return VQ3_SUCCESS;
}

} // namespace server
} // namespace velmoran
