#include "server/VoiceRelay.h"

#include "core/vqassert.h"

#include <algorithm>

namespace velmoran {
namespace server {

namespace {

// Receivers handed to the kernel in one system call.
const size_t SEND_BATCH = 64;

// Voice is relayed from the receive buffer as it lies: only the kind byte
// changes. The packet handler's buffer and our own read buffers are both
// writable arrays; the reader hands them over as const.
char* RelayBytes(const char* data)
{
    return const_cast<char*>(data);
}

} // namespace

VoiceRelay::VoiceRelay(Listener& listener) : m_listener(listener)
{
}

void VoiceRelay::ResetCounters()
{
    m_nVoiceTX = 0;
    m_nVoiceRX = 0;
}

void VoiceRelay::Receive(ACE_HANDLE socket, const char* data, int len, const ACE_INET_Addr& from)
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

    // Voice goes by the published routes, sent together at the end of the
    // pass; what needs the node is handed over after the voice before it
    // is out.
    m_passSocket = socket;
    const int waiting = ReadWaiting(socket);
    HandleDatagram(data, len, from);
    for (int i = 0; i < waiting; ++i)
        HandleDatagram(m_buffers[i], static_cast<int>(m_messages[i].msg_len), m_froms[i]);
    SendRelayed();
}

int VoiceRelay::ReadWaiting(ACE_HANDLE socket)
{
    for (int i = 0; i < READ_BATCH; ++i)
    {
        // The senders' addresses land in the address objects, as ACE's own
        // recv does it; the socket is IPv4.
        m_vectors[i] = iovec{m_buffers[i], sizeof m_buffers[i]};
        m_messages[i] = mmsghdr();
        m_messages[i].msg_hdr.msg_name = m_froms[i].get_addr();
        m_messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sizeof(sockaddr_in));
        m_messages[i].msg_hdr.msg_iov = &m_vectors[i];
        m_messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(socket, m_messages, READ_BATCH, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i)
    {
        m_froms[i].set_size(static_cast<int>(m_messages[i].msg_hdr.msg_namelen));
        m_froms[i].set_type(static_cast<const sockaddr*>(m_froms[i].get_addr())->sa_family);
    }
    return std::max(0, got);
}

void VoiceRelay::HandleDatagram(const char* data, int len, const ACE_INET_Addr& from)
{
    if (len < MINIMUM_PACKET_SIZE)
        return;

    const uint8_t kind = static_cast<unsigned char>(data[PACKET_INDEX_KIND]);
    switch (kind)
    {
    case PACKET_KIND_HELLO:
    case PACKET_KIND_KEEPALIVE:
        if (m_nHolds.load(std::memory_order_acquire) != 0 && IsHeld(ShortPacketUserID(data, len), from))
            return;
        HandToNode(data, len, from, false, 0, 0);
        return;
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_AUDIO_FORWARD:
    case PACKET_KIND_CRYPTAUDIO_FORWARD:
    case PACKET_KIND_FILESTREAM:
    case PACKET_KIND_CRYPTFILESTREAM:
        break;
    default:
        return;
    }
    m_nVoiceRX += static_cast<uint64_t>(len);
    if (GetPacketKind(data, len) != kind)
        return;
    switch (kind)
    {
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_AUDIO_FORWARD:
    {
        AudioPacket packet(RelayBytes(data), len);
        packet.SetForward(false);
        ReceivedVoice(packet, packet.GetSrcUserID(), packet.GetDestUserID(), from);
        break;
    }
    case PACKET_KIND_CRYPTAUDIO_FORWARD:
    {
        CryptAudioPacket packet(RelayBytes(data), len, true);
        packet.SetForward(false);
        ReceivedVoice(packet, packet.GetSrcUserID(), packet.GetDestUserID(), from);
        break;
    }
    case PACKET_KIND_FILESTREAM:
    {
        FileStreamPacket packet(RelayBytes(data), len);
        ReceivedVoice(packet, packet.GetSrcUserID(), packet.GetDestUserID(), from);
        break;
    }
    case PACKET_KIND_CRYPTFILESTREAM:
    {
        CryptFileStreamPacket packet(RelayBytes(data), len, true);
        ReceivedVoice(packet, packet.GetSrcUserID(), packet.GetDestUserID(), from);
        break;
    }
    default:
        break;
    }
}

// Voice comes only from logged-in users, and only from their own host:
// what the routes cannot tell, the node checks.
void VoiceRelay::ReceivedVoice(Packet& packet, int srcuserid, int destuserid, const ACE_INET_Addr& from)
{
    if (RelayByRoutes(srcuserid, destuserid, packet, from))
        return;
    const char* data = packet.GetPacket();
    const int size = packet.GetPacketSize();
    if (data != nullptr && size > 0)
        HandToNode(data, size, from, true, srcuserid, destuserid);
}

const RelayRoutes* VoiceRelay::CurrentRoutes()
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

bool VoiceRelay::RelayByRoutes(int srcuserid, int destuserid, Packet& packet, const ACE_INET_Addr& from)
{
    const RelayRoutes* routes = CurrentRoutes();
    if (routes == nullptr)
        return false;
    switch (routes->CheckSender(srcuserid, from))
    {
    case RelayRoutes::Sender::ASK_NODE:
        // From where the node refused to follow the sender: dropped here.
        return m_nHolds.load(std::memory_order_acquire) != 0 && IsHeld(srcuserid, from);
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
    m_routeAddrs.clear();
    routes->CollectReceivers(srcuserid, destuserid, m_routeAddrs);
    for (const ACE_INET_Addr* to : m_routeAddrs)
        m_relayed.push_back(OutgoingDatagram{data, size, to});
    m_nRelayedBytes += static_cast<uint64_t>(size) * m_routeAddrs.size();
    if (m_relayed.size() >= SEND_BATCH)
        SendRelayed();
    return true;
}

void VoiceRelay::SendRelayed()
{
    if (m_relayed.empty())
        return;
    SendDatagrams(m_passSocket, m_relayed);
    m_nVoiceTX += m_nRelayedBytes;
    m_relayed.clear();
    m_nRelayedBytes = 0;
}

void VoiceRelay::SendDatagrams(ACE_HANDLE socket, const std::vector<OutgoingDatagram>& datagrams)
{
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
        const int sent = std::max(0, ::sendmmsg(socket, messages, static_cast<unsigned>(count), 0));
        for (int i = 0; i < sent; ++i)
        {
            if (messages[i].msg_len == 0)
                VQFAIL("sendMPacket");
        }
        // The kernel stops at a receiver it failed to send to: pass it over.
        next += static_cast<size_t>(sent) < count ? sent + 1 : sent;
    }
}

void VoiceRelay::HandToNode(const char* data, int len, const ACE_INET_Addr& from, bool voice, int srcuserid,
                            int destuserid)
{
    // Whatever came before is out first, so that order holds per sender.
    SendRelayed();
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        if (m_handedOver.size() >= MAX_NODE_DATAGRAMS)
            return;
        NodeDatagram datagram;
        datagram.bytes.assign(data, data + len);
        datagram.from = from;
        datagram.voice = voice;
        datagram.srcuserid = srcuserid;
        datagram.destuserid = destuserid;
        m_handedOver.push_back(std::move(datagram));
        m_nHandedOver.fetch_add(1, std::memory_order_relaxed);
        if (voice)
        {
            ++m_queuedVoice[srcuserid];
            m_nQueuedVoice.fetch_add(1, std::memory_order_release);
        }
    }
    m_listener.OnHandedOver();
}

bool VoiceRelay::HasQueuedVoice(int srcuserid)
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    return m_queuedVoice.count(srcuserid) != 0;
}

int VoiceRelay::ShortPacketUserID(const char* data, int len)
{
    switch (GetPacketKind(data, len))
    {
    case PACKET_KIND_HELLO:
        return HelloPacket(data, len).GetUserID();
    case PACKET_KIND_KEEPALIVE:
        return KeepAlivePacket(data, len).GetUserID();
    default:
        return 0;
    }
}

bool VoiceRelay::IsHeld(int userid, const ACE_INET_Addr& from)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_holdsMutex);
    auto hold = m_holds.find(userid);
    if (hold == m_holds.end())
        return false;
    if (now >= hold->second.until)
    {
        if (now - hold->second.until > HOLD_MEMORY)
        {
            m_holds.erase(hold);
            m_nHolds.fetch_sub(1, std::memory_order_release);
        }
        return false;
    }
    if (from == hold->second.current)
        return false;
    m_nHeldDrops.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void VoiceRelay::HoldAddress(int userid, const ACE_INET_Addr& current, Clock::time_point until)
{
    std::lock_guard<std::mutex> lock(m_holdsMutex);
    if (m_holds.find(userid) == m_holds.end())
        m_nHolds.fetch_add(1, std::memory_order_release);
    m_holds[userid] = Hold{current, until};
}

void VoiceRelay::FollowHeldAddress(int userid, const ACE_INET_Addr& current, Clock::time_point until)
{
    if (m_nHolds.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> lock(m_holdsMutex);
    auto hold = m_holds.find(userid);
    if (hold == m_holds.end())
        return;
    // A sender flipping between ports is held again at once; one that
    // settled long ago is not held for its next move.
    if (Clock::now() - hold->second.until > HOLD_MEMORY)
    {
        m_holds.erase(hold);
        m_nHolds.fetch_sub(1, std::memory_order_release);
        return;
    }
    hold->second = Hold{current, until};
}

void VoiceRelay::ForgetHold(int userid)
{
    if (m_nHolds.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> lock(m_holdsMutex);
    if (m_holds.erase(userid) != 0)
        m_nHolds.fetch_sub(1, std::memory_order_release);
}

void VoiceRelay::Publish(std::shared_ptr<const RelayRoutes> routes)
{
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

bool VoiceRelay::TakeHandedOver(std::vector<NodeDatagram>& taken)
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    const size_t count = std::min(m_handedOver.size(), NODE_DATAGRAM_BATCH);
    taken.reserve(taken.size() + count);
    for (size_t i = 0; i < count; ++i)
    {
        taken.push_back(std::move(m_handedOver.front()));
        m_handedOver.pop_front();
    }
    return !m_handedOver.empty();
}

void VoiceRelay::ReleaseTaken(const std::vector<NodeDatagram>& taken)
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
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

bool VoiceRelay::HasHandedOver()
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    return !m_handedOver.empty();
}

void VoiceRelay::ClearHandedOver()
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    m_handedOver.clear();
}

} // namespace server
} // namespace velmoran
