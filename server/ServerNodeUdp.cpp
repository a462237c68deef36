#include "server/ServerNode.h"

#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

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

} // namespace

void ServerNode::PrepareUdpThread()
{
    ::pthread_setname_np(::pthread_self(), "server-udp");
}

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
    // pass; what needs the node is handed to the command thread, after the
    // voice before it is out.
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
    case PACKET_KIND_KEEPALIVE:
        HandToNode(data, len, from, false, 0, 0);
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
        if (now - user.GetUdpMoveTime() < std::chrono::milliseconds(UDP_MOVE_INTERVAL_MS))
            return false;
        user.SetUdpMoveTime(now);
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
    const char* data = packet.GetPacket();
    const int size = packet.GetPacketSize();
    if (data != nullptr && size > 0)
        HandToNode(data, size, from, true, srcuserid, destuserid);
}

const RelayRoutes* ServerNode::UdpRoutes()
{
    if (m_routesVersion.load(std::memory_order_acquire) != m_udpRoutesVersion)
    {
        // The queue points into the routes it was made by.
        SendRelayed();
        std::lock_guard<std::mutex> lock(m_routesMutex);
        m_returnedRoutes = std::move(m_udpRoutes);
        m_udpRoutes = m_routes;
        m_udpRoutesVersion = m_routesVersion.load(std::memory_order_relaxed);
    }
    return m_udpRoutes.get();
}

bool ServerNode::RelayByRoutes(int srcuserid, int destuserid, Packet& packet, const ACE_INET_Addr& from)
{
    const RelayRoutes* routes = UdpRoutes();
    if (routes == nullptr)
        return false;
    switch (routes->CheckSender(srcuserid, from))
    {
    case RelayRoutes::Sender::ASK_NODE:
        return false;
    case RelayRoutes::Sender::DROP:
        return true;
    case RelayRoutes::Sender::RELAY:
        if (m_nQueuedVoice.load(std::memory_order_acquire) > 0 && HasQueuedVoice(srcuserid))
            return false; // behind its packets the node still holds
        break;
    }
    // The packet borrows the read buffer, which lasts until the pass has sent its voice.
    const char* data = packet.GetPacket();
    const int size = packet.GetPacketSize();
    if (data == nullptr || size <= 0)
        return true;
    m_vecRouteAddrs.clear();
    routes->CollectReceivers(srcuserid, destuserid, m_vecRouteAddrs);
    for (const ACE_INET_Addr* to : m_vecRouteAddrs)
        m_vecRelayed.push_back(OutgoingDatagram{data, size, to});
    m_nRelayedBytes += static_cast<uint64_t>(size) * m_vecRouteAddrs.size();
    if (m_vecRelayed.size() >= SEND_BATCH)
        SendRelayed();
    return true;
}

void ServerNode::SendRelayed()
{
    if (m_vecRelayed.empty())
        return;
    SendDatagrams(m_vecRelayed);
    m_nVoiceTX += m_nRelayedBytes;
    m_vecRelayed.clear();
    m_nRelayedBytes = 0;
}

void ServerNode::HandToNode(const char* data, int len, const ACE_INET_Addr& from, bool voice, int srcuserid,
                            int destuserid)
{
    // Whatever came before is out first, so that order holds per sender.
    SendRelayed();
    {
        std::lock_guard<std::mutex> lock(m_nodeDatagramsMutex);
        // A flood the command thread cannot follow is dropped, as a full socket would.
        if (m_nodeDatagrams.size() >= MAX_NODE_DATAGRAMS)
            return;
        NodeDatagram datagram;
        datagram.bytes.assign(data, data + len);
        datagram.from = from;
        datagram.voice = voice;
        datagram.srcuserid = srcuserid;
        datagram.destuserid = destuserid;
        m_nodeDatagrams.push_back(std::move(datagram));
        if (voice)
        {
            ++m_queuedVoice[srcuserid];
            m_nQueuedVoice.fetch_add(1, std::memory_order_release);
        }
    }
    m_workSignal.Raise();
}

void ServerNode::HandleNodeDatagrams()
{
    std::vector<NodeDatagram> datagrams;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_nodeDatagramsMutex);
        const size_t count = std::min(m_nodeDatagrams.size(), NODE_DATAGRAM_BATCH);
        datagrams.reserve(count);
        for (size_t i = 0; i < count; ++i)
        {
            datagrams.push_back(std::move(m_nodeDatagrams.front()));
            m_nodeDatagrams.pop_front();
        }
        more = !m_nodeDatagrams.empty();
    }
    if (more)
        m_workSignal.Raise(); // the rest after the connections' turn
    // Taken voice still holds its senders' later packets back until it is relayed.
    struct Release
    {
        ServerNode& node;
        const std::vector<NodeDatagram>& taken;
        ~Release() { node.ReleaseQueuedVoice(taken); }
    } release{*this, datagrams};
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!IsHosting())
        return;
    const RoutesBatch batch(*this);
    for (const NodeDatagram& datagram : datagrams)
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

bool ServerNode::HasQueuedVoice(int srcuserid)
{
    std::lock_guard<std::mutex> lock(m_nodeDatagramsMutex);
    return m_queuedVoice.count(srcuserid) != 0;
}

void ServerNode::ReleaseQueuedVoice(const std::vector<NodeDatagram>& taken)
{
    std::lock_guard<std::mutex> lock(m_nodeDatagramsMutex);
    for (const NodeDatagram& datagram : taken)
    {
        if (!datagram.voice)
            continue;
        auto held = m_queuedVoice.find(datagram.srcuserid);
        if (held != m_queuedVoice.end() && --held->second == 0)
            m_queuedVoice.erase(held);
        m_nQueuedVoice.fetch_sub(1, std::memory_order_release);
    }
}

void ServerNode::QueueLineWork(std::weak_ptr<ServerUser> user)
{
    m_lineWork.push_back(std::move(user));
    m_workSignal.Raise();
}

bool ServerNode::DoPendingWork()
{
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
    std::lock_guard<std::mutex> lock(m_nodeDatagramsMutex);
    return !m_lineWork.empty() || !m_outputWork.empty() || !m_nodeDatagrams.empty();
}

void ServerNode::QueueOutput(std::weak_ptr<ServerUser> user)
{
    m_outputWork.push_back(std::move(user));
    m_workSignal.Raise();
}

ServerNode::WorkSignal::~WorkSignal()
{
    Close();
}

bool ServerNode::WorkSignal::Open(ACE_Reactor* reactor)
{
    Close();
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd == ACE_INVALID_HANDLE || reactor == nullptr)
        return false;
    this->reactor(reactor);
    m_raised = false;
    return reactor->register_handler(this, ACE_Event_Handler::READ_MASK) == 0;
}

void ServerNode::WorkSignal::Close()
{
    if (m_fd == ACE_INVALID_HANDLE)
        return;
    if (reactor() != nullptr)
        reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    ::close(m_fd);
    m_fd = ACE_INVALID_HANDLE;
    this->reactor(nullptr);
}

void ServerNode::WorkSignal::Raise()
{
    if (m_fd == ACE_INVALID_HANDLE || m_raised.exchange(true))
        return;
    const uint64_t one = 1;
    if (::write(m_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        m_raised = false;
}

int ServerNode::WorkSignal::handle_input(ACE_HANDLE)
{
    // Emptied, then lowered, then the work: a raise after the lowering
    // writes again, one before it finds its work done below.
    uint64_t count = 0;
    if (::read(m_fd, &count, sizeof count) < 0 && errno != EAGAIN)
        VQFAIL("read(eventfd)");
    m_raised = false;
    m_node.DoPendingWork();
    return 0;
}

// Voice the routes could not place: the node checks its sender, relays it
// by the routes as they stand, then follows the new address, so that the
// next packets, relayed by the UDP thread again, come after it.
void ServerNode::RelayAtNode(const NodeDatagram& datagram)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr sender = GetUser(datagram.srcuserid);
    if (!sender || !sender->IsAuthorized() || !IsUserHost(*sender, datagram.from) || !m_routes)
        return;
    m_vecNodeRouteAddrs.clear();
    m_routes->CollectReceivers(datagram.srcuserid, datagram.destuserid, m_vecNodeRouteAddrs);
    m_vecNodeRelayed.clear();
    const int size = static_cast<int>(datagram.bytes.size());
    for (const ACE_INET_Addr* to : m_vecNodeRouteAddrs)
        m_vecNodeRelayed.push_back(OutgoingDatagram{datagram.bytes.data(), size, to});
    SendDatagrams(m_vecNodeRelayed);
    m_nVoiceTX += static_cast<uint64_t>(size) * m_vecNodeRouteAddrs.size();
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
    std::shared_ptr<const RelayRoutes> routes =
        std::make_shared<const RelayRoutes>(m_mUsers, m_vecAdmins, m_properties.subscriptions);
    std::shared_ptr<const RelayRoutes> returned;
    {
        std::lock_guard<std::mutex> lock(m_routesMutex);
        m_routes.swap(routes);
        returned.swap(m_returnedRoutes);
        m_routesVersion.fetch_add(1, std::memory_order_release);
    }
    // The old routes, unless the UDP thread still holds them, and those it
    // let go are freed here, outside the mutex.
}

int ServerNode::SendPacket(const char* data, int len, const ACE_INET_Addr& to)
{
    ssize_t sent = m_packetHandler.GetSocket().send(data, len, to);
    if (sent == 0)
        VQFAIL("sendPacket");
    return static_cast<int>(sent);
}

void ServerNode::SendDatagrams(const std::vector<OutgoingDatagram>& datagrams)
{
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
