#include "server/ServerNode.h"

#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace velmoran {
namespace server {

namespace {

// Receivers handed to the kernel in one system call.
const size_t SEND_BATCH = 64;

// Receivers of file streams must know the "openstream" line.
const char* const FILESTREAM_PROTOCOL = "3.9";

// Voice is relayed from the receive buffer as it lies: only the kind byte
// changes. The packet handler's buffer and our own drain buffer are both
// writable arrays; the listener interface merely hands them over as const.
char* RelayBytes(const char* data)
{
    return const_cast<char*>(data);
}

bool HearsSender(const ServerUser& receiver, const ServerUser& sender)
{
    if (receiver.GetSubscriptions(sender) & SUBSCRIBE_AUDIO)
        return true;
    return receiver.IsAdmin() && (receiver.GetInterceptFlags() & SUBSCRIBE_AUDIO);
}

} // namespace

void ServerNode::ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    if (data == nullptr)
    {
        VQFAIL("packet_data");
        return;
    }
    if (len < 1)
    {
        VQFAIL("packet_size>0");
        return;
    }

    // We are the socket's only listener: what else already waits is ours.
    // Voice goes by the published routes, sent together at the end of the
    // pass; each datagram that needs the node takes the reactor's lock for
    // itself, after the voice before it is out.
    const int waiting = ReadWaitingDatagrams();
    HandleDatagram(data, len, from);
    for (int i = 0; i < waiting; ++i)
        HandleDatagram(m_udpBuffers[i], static_cast<int>(m_udpMessages[i].msg_len), m_udpFroms[i]);
    SendRelayed();
}

int ServerNode::ReadWaitingDatagrams()
{
    for (int i = 0; i < UDP_READ_BATCH; ++i)
    {
        // The senders' addresses land in the address objects, as ACE's own
        // recv does it; the socket is IPv4.
        m_udpVectors[i] = iovec{m_udpBuffers[i], sizeof m_udpBuffers[i]};
        m_udpMessages[i] = mmsghdr();
        m_udpMessages[i].msg_hdr.msg_name = m_udpFroms[i].get_addr();
        m_udpMessages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sizeof(sockaddr_in));
        m_udpMessages[i].msg_hdr.msg_iov = &m_udpVectors[i];
        m_udpMessages[i].msg_hdr.msg_iovlen = 1;
    }
    const ACE_HANDLE handle = m_packetHandler.GetSocket().get_handle();
    const int got = ::recvmmsg(handle, m_udpMessages, UDP_READ_BATCH, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i)
    {
        m_udpFroms[i].set_size(static_cast<int>(m_udpMessages[i].msg_hdr.msg_namelen));
        m_udpFroms[i].set_type(static_cast<const sockaddr*>(m_udpFroms[i].get_addr())->sa_family);
    }
    return std::max(0, got);
}

void ServerNode::HandleDatagram(const char* data, int len, const ACE_INET_Addr& from)
{
    if (len < MINIMUM_PACKET_SIZE)
        return;

    switch (static_cast<unsigned char>(data[PACKET_INDEX_KIND]))
    {
    case PACKET_KIND_HELLO:
        SendRelayed();
        ReceivedHelloPacket(data, len, from);
        break;
    case PACKET_KIND_KEEPALIVE:
        SendRelayed();
        ReceivedKeepAlivePacket(data, len, from);
        break;
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_AUDIO_FORWARD:
        ReceivedAudioPacket(data, len, from);
        break;
    case PACKET_KIND_CRYPTAUDIO_FORWARD:
        ReceivedCryptAudioPacket(data, len, from);
        break;
    case PACKET_KIND_FILESTREAM:
        ReceivedFileStreamPacket(data, len, from);
        break;
    case PACKET_KIND_CRYPTFILESTREAM:
        ReceivedCryptFileStreamPacket(data, len, from);
        break;
    default:
        break;
    }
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

// The other users learn of the move at the next tick, on the main thread.
void ServerNode::FollowUdpAddress(ServerUser& user, const ACE_INET_Addr& from)
{
    if (from == user.GetUdpAddress())
        return;
    RoutesChanged();
    user.SetUdpAddress(from);
    m_setUpdateUsers.insert(user.GetUserID());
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

    if (from != user->GetUdpAddress())
        RoutesChanged();
    user->SetUdpAddress(from);
    user->SetPacketProtocol(hello.GetPacketProtocol());
    if (user->IsHelloReceived())
        m_setUpdateUsers.insert(user->GetUserID());
    else
        user->SetHelloReceived();

    AcknowledgePacket ack(0);
    SendPacket(ack.GetPacket(), ack.GetPacketSize(), user->GetUdpAddress());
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

    FollowUdpAddress(*user, from);
    keepalive.SetReply(true);
    keepalive.SetPacketProtocol(PACKET_PROTOCOL);
    keepalive.SetUserID(0);
    SendPacket(keepalive.GetPacket(), keepalive.GetPacketSize(), user->GetUdpAddress());
    user->SetIdleSeconds(0);
}

void ServerNode::ReceivedAudioPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    m_nVoiceRX += static_cast<uint64_t>(len);
    const int kind = GetPacketKind(data, len);
    if (kind != PACKET_KIND_AUDIO && kind != PACKET_KIND_AUDIO_FORWARD)
        return;
    AudioPacket packet(RelayBytes(data), len);
    packet.SetForward(false);
    RelayVoice(packet.GetSrcUserID(), packet.GetDestUserID(), packet, from);
}

void ServerNode::ReceivedCryptAudioPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    m_nVoiceRX += static_cast<uint64_t>(len);
    if (GetPacketKind(data, len) != PACKET_KIND_CRYPTAUDIO_FORWARD)
        return;
    CryptAudioPacket packet(RelayBytes(data), len, true);
    packet.SetForward(false);
    RelayVoice(packet.GetSrcUserID(), packet.GetDestUserID(), packet, from);
}

void ServerNode::ReceivedFileStreamPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    m_nVoiceRX += static_cast<uint64_t>(len);
    if (GetPacketKind(data, len) != PACKET_KIND_FILESTREAM)
        return;
    FileStreamPacket packet(RelayBytes(data), len);
    RelayVoice(packet.GetSrcUserID(), packet.GetDestUserID(), packet, from);
}

void ServerNode::ReceivedCryptFileStreamPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    m_nVoiceRX += static_cast<uint64_t>(len);
    if (GetPacketKind(data, len) != PACKET_KIND_CRYPTFILESTREAM)
        return;
    CryptFileStreamPacket packet(RelayBytes(data), len, true);
    RelayVoice(packet.GetSrcUserID(), packet.GetDestUserID(), packet, from);
}

// Voice comes only from logged-in users, and only from their own host.
void ServerNode::RelayVoice(int srcuserid, int destuserid, Packet& packet, const ACE_INET_Addr& from)
{
    if (RelayByRoutes(srcuserid, destuserid, packet, from))
        return;

    // The command thread may wait for the routes while it holds the lock.
    SendRelayed();
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr sender = GetUser(srcuserid);
    if (sender && sender->IsAuthorized() && IsUserHost(*sender, from))
    {
        FollowUdpAddress(*sender, from);
        ForwardPacket(*sender, destuserid, packet);
    }
    // The next packets need not wait for the lock.
    PublishRoutes();
}

bool ServerNode::RelayByRoutes(int srcuserid, int destuserid, Packet& packet, const ACE_INET_Addr& from)
{
    if (!m_routesHeld)
    {
        m_routesMutex.lock();
        m_routesHeld = true;
    }
    if (!m_routes)
        return false;
    switch (m_routes->CheckSender(srcuserid, from))
    {
    case RelayRoutes::Sender::ASK_NODE:
        return false;
    case RelayRoutes::Sender::DROP:
        return true;
    case RelayRoutes::Sender::RELAY:
        break;
    }
    // The packet borrows the read buffer, which lasts until the pass has sent its voice.
    const char* data = packet.GetPacket();
    const int size = packet.GetPacketSize();
    if (data == nullptr || size <= 0)
        return true;
    m_vecRouteAddrs.clear();
    m_routes->CollectReceivers(srcuserid, destuserid, m_vecRouteAddrs);
    for (const ACE_INET_Addr* to : m_vecRouteAddrs)
        m_vecRelayed.push_back(OutgoingDatagram{data, size, to});
    m_nRelayedBytes += static_cast<uint64_t>(size) * m_vecRouteAddrs.size();
    // A change of the routes waits for what is queued under them: a system call's worth at most.
    if (m_vecRelayed.size() >= SEND_BATCH)
        SendRelayed();
    return true;
}

void ServerNode::SendRelayed()
{
    if (!m_routesHeld)
        return;
    // Sent while the routes are held: a change waits until the packets are out.
    if (!m_vecRelayed.empty())
    {
        SendDatagrams(m_vecRelayed);
        m_nVoiceTX += m_nRelayedBytes;
        m_vecRelayed.clear();
        m_nRelayedBytes = 0;
    }
    m_routesHeld = false;
    m_routesMutex.unlock();
}

void ServerNode::RoutesChanged()
{
    std::unique_ptr<const RelayRoutes> old;
    std::lock_guard<std::mutex> lock(m_routesMutex);
    old = std::move(m_routes);
}

void ServerNode::PublishRoutes()
{
    {
        std::lock_guard<std::mutex> lock(m_routesMutex);
        if (m_routes)
            return;
    }
    // Built outside the routes' mutex; nothing changes them meanwhile, since
    // every change holds the reactor's lock as we do.
    auto routes = std::make_unique<const RelayRoutes>(m_mUsers, m_vecAdmins, m_properties.subscriptions);
    std::lock_guard<std::mutex> lock(m_routesMutex);
    m_routes = std::move(routes);
}

void ServerNode::AddRelayReceiver(const ServerUser& receiver)
{
    // Until its first hello a user has nowhere to be reached.
    const ACE_INET_Addr& addr = receiver.GetUdpAddress();
    if (addr.get_port_number() != 0)
        m_vecRelayAddrs.push_back(addr);
}

void ServerNode::ForwardPacket(ServerUser& sender, int destuserid, Packet& packet)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const char* data = packet.GetPacket();
    const int size = packet.GetPacketSize();
    if (data == nullptr || size <= 0)
        return;

    const bool subscriptions = m_properties.subscriptions;
    m_vecRelayAddrs.clear();
    if (destuserid != 0)
    {
        ServerUserPtr dest = GetUser(destuserid);
        if (!dest || !dest->IsAuthorized())
            return;
        if (!subscriptions)
        {
            AddRelayReceiver(*dest);
        }
        else
        {
            for (const ServerUserPtr& admin : m_vecAdmins)
            {
                if (HearsSender(*admin, sender))
                    AddRelayReceiver(*admin);
            }
            // An administrator destination was a candidate above already.
            if (!dest->IsAdmin() && (dest->GetSubscriptions(sender) & SUBSCRIBE_AUDIO))
                AddRelayReceiver(*dest);
        }
    }
    else
    {
        ServerChannelPtr channel = sender.GetChannel();
        if (!channel)
            return;
        for (const ServerUserPtr& member : channel->GetUsers())
        {
            if (member.get() == &sender)
                continue;
            if (!subscriptions || (member->GetSubscriptions(sender) & SUBSCRIBE_AUDIO))
                AddRelayReceiver(*member);
        }
        if (subscriptions)
        {
            // Administrators are never members, so none of them is here twice.
            for (const ServerUserPtr& admin : m_vecAdmins)
            {
                if (HearsSender(*admin, sender))
                    AddRelayReceiver(*admin);
            }
        }
    }

    if (m_vecRelayAddrs.empty())
        return;
    m_vecOutgoing.clear();
    for (const ACE_INET_Addr& to : m_vecRelayAddrs)
        m_vecOutgoing.push_back(OutgoingDatagram{data, size, &to});
    SendDatagrams(m_vecOutgoing);
    m_nVoiceTX += static_cast<uint64_t>(size) * m_vecRelayAddrs.size();
}

int ServerNode::SendPacket(const char* data, int len, const ACE_INET_Addr& to)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_sendMutex);
    ssize_t sent = m_packetHandler.GetSocket().send(data, len, to);
    if (sent == 0)
        VQFAIL("sendPacket");
    return static_cast<int>(sent);
}

void ServerNode::SendDatagrams(const std::vector<OutgoingDatagram>& datagrams)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_sendMutex);
    const ACE_HANDLE handle = m_packetHandler.GetSocket().get_handle();
    // Many datagrams a system call.
    iovec payloads[SEND_BATCH];
    mmsghdr messages[SEND_BATCH];
    size_t next = 0;
    while (next < datagrams.size())
    {
        const size_t count = std::min(datagrams.size() - next, static_cast<size_t>(SEND_BATCH));
        for (size_t i = 0; i < count; ++i)
        {
            const OutgoingDatagram& datagram = datagrams[next + i];
            payloads[i] = iovec{const_cast<char*>(datagram.data), static_cast<size_t>(datagram.len)};
            messages[i] = mmsghdr();
            messages[i].msg_hdr.msg_name = datagram.to->get_addr();
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(datagram.to->get_size());
            messages[i].msg_hdr.msg_iov = &payloads[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = std::max(0, ::sendmmsg(handle, messages, static_cast<unsigned>(count), 0));
        for (int i = 0; i < sent; ++i)
        {
            if (messages[i].msg_len == 0)
                VQFAIL("sendMPacket");
        }
        // The kernel stops at a receiver it failed to send to: pass it over.
        next += static_cast<size_t>(sent) < count ? sent + 1 : sent;
    }
}

CmdError ServerNode::OpenStream(int fromuserid, const FileStreamInfo& stream)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr sender = GetUser(fromuserid);
    ServerUserPtr receiver = GetUser(stream.to);
    // The "openstream" line must never land in a transfer's raw data.
    if (!sender || !receiver || !receiver->IsAuthorized())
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
    if (!(receiver->GetSubscriptions(*sender) & SUBSCRIBE_AUDIO))
        return VQ3_ERR_NOT_SUBSCRIBING_AUDIO;

    m_mFileStreams.insert(std::make_pair(fromuserid, stream));
    receiver->DoOpenStream(fromuserid, stream);
    if (sender != receiver)
        sender->DoOpenStream(fromuserid, stream);
    for (const ServerUserPtr& admin : m_vecAdmins)
    {
        if (admin != sender && admin != receiver)
            admin->DoOpenStream(fromuserid, stream);
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::CloseStream(int fromuserid, int touserid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr sender = GetUser(fromuserid);
    ServerUserPtr receiver = GetUser(touserid);
    if (!sender || !receiver)
        return VQ3_ERR_USER_NOT_FOUND;

    auto range = m_mFileStreams.equal_range(fromuserid);
    auto stream = range.first;
    while (stream != range.second && stream->second.to != touserid)
        ++stream;
    if (stream == range.second)
        return VQ3_ERR_FILESTREAM_NOT_FOUND;

    receiver->DoCloseStream(fromuserid, touserid);
    if (sender != receiver)
        sender->DoCloseStream(fromuserid, touserid);
    for (const ServerUserPtr& admin : m_vecAdmins)
    {
        if (admin != sender && admin != receiver)
            admin->DoCloseStream(fromuserid, touserid);
    }
    m_mFileStreams.erase(stream);
    return VQ3_SUCCESS;
}

} // namespace server
} // namespace velmoran
