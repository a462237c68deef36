// The node's UDP socket: the hello and acknowledgement that make the node
// connected, the keep-alives that keep the paths open, and every send.

#include "client/ClientNode.h"

#include "client/ReactorCall.h"

#include "client/sound/TalkingUsers.h"

#include "core/PacketLayout.h"
#include "core/vqassert.h"

#include <ace/Guard_T.h>

namespace velmoran {
namespace client {

bool ClientNode::IsFromServer(const ACE_INET_Addr& from) const
{
    return from == m_serverinfo.udpaddr;
}

void ClientNode::ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    m_nUdpBytesReceived += static_cast<uint32_t>(len);
    if (len < MINIMUM_PACKET_SIZE)
        return;

    const int kind = static_cast<unsigned char>(data[PACKET_INDEX_KIND]);
    const int source = ReadUInt16(data + PACKET_INDEX_USERID);
    // Anyone can send to our port: a datagram counts only from the server,
    // or from the address the server gave for the user it names.
    if (!IsFromServer(from) && !IsFromUser(source, from))
        return;
    m_lastUdpPacket = std::chrono::steady_clock::now();

    switch (kind)
    {
    case PACKET_KIND_HELLO:
        HandleHelloPacket(source, from);
        break;
    case PACKET_KIND_ACK:
        HandleAckPacket(source, static_cast<unsigned char>(data[PACKET_INDEX_PROTOCOL]), from);
        break;
    case PACKET_KIND_KEEPALIVE:
        HandleKeepAlivePacket(source, from);
        break;
    case PACKET_KIND_KEEPALIVE_REPLY:
        HandleKeepAliveReply(source, from);
        break;
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_FILESTREAM:
        HandleAudioPacket(data, len, from);
        break;
    case PACKET_KIND_CRYPTAUDIO:
    case PACKET_KIND_CRYPTFILESTREAM:
        HandleCryptAudioPacket(data, len);
        break;
    default:
        // Packets for the server to forward, and unknown kinds.
        break;
    }
    PublishVoiceRoute();
}

void ClientNode::PublishVoiceRoute()
{
    if (!m_mirror.HasVoiceRouteChanges())
        return;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const std::chrono::milliseconds wait =
        m_mirror.PublishVoiceRoute(GetUserID(), m_serverinfo.udpaddr, m_bForwardToAll);
    // The last changes of a burst are published though no line or datagram follows.
    if (wait.count() > 0 && m_nVoiceRouteTimerID == -1)
    {
        ACE_Time_Value delay;
        delay.msec(static_cast<long>(wait.count()));
        m_nVoiceRouteTimerID = ScheduleTimer(TIMER_VOICE_ROUTE, delay, ACE_Time_Value::zero);
    }
}

void ClientNode::SetForwardToAll(bool forward)
{
    m_bForwardToAll = forward;
    // The route is the reactor thread's to publish; the next voice goes by
    // the new one. Marked there: a publication that thread had under way
    // may have taken the old value and cleared a mark made here.
    ReactorCall::Run(m_pReactor, [this] {
        m_mirror.MarkVoiceRouteStale();
        PublishVoiceRoute();
    });
}

bool ClientNode::IsFromUser(int userid, const ACE_INET_Addr& from)
{
    if (userid == 0)
        return false;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    clientuser_t user = GetUser(userid);
    return user && user->GetUdpAddress() == from;
}

int ClientNode::SendPacket(const char* data, int len, const ACE_INET_Addr& to)
{
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    if (!IsConnected() && !IsConnecting())
    {
        VQFAIL("IsConnected() || IsConnecting()");
        return -1;
    }
    ssize_t sent = m_packetHandler.GetSocket().send(data, static_cast<size_t>(len), to);
    if (sent > 0)
        m_nUdpBytesSent += static_cast<uint32_t>(len);
    return static_cast<int>(sent);
}

void ClientNode::HandleHelloPacket(int source, const ACE_INET_Addr& from)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    clientuser_t user = GetUser(source);
    if (!user || from != user->GetUdpAddress())
        return;
    AcknowledgePacket ack(GetUserID());
    SendPacket(ack.GetPacket(), ack.GetPacketSize(), user->GetUdpAddress());
}

void ClientNode::HandleAckPacket(int source, int packetProtocol, const ACE_INET_Addr& from)
{
    bool nowConnected = false;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (source == 0)
        {
            // Only an answer to our own hellos counts.
            if (!m_bWelcomeAccepted)
                return;
            m_udpKeepAlive.AddDestination(0, GetUserID(), m_serverinfo.udpaddr);
            StartUdpSilenceTimer();
            m_udpConnector.RemoveDestination(0);
            if (!IsConnected() && IsConnecting())
            {
                m_bConnected = true;
                m_bConnecting = false;
                nowConnected = true;
            }
        }
        else if (IsConnected())
        {
            clientuser_t user = GetUser(source);
            if (user && from != user->GetUdpAddress())
                return;
            if (user)
            {
                user->SetForwarding(false);
                m_mirror.RefreshUser(user);
                m_mirror.MarkVoiceRouteUser(source);
                if (packetProtocol >= 5)
                    m_udpKeepAlive.AddDestination(source, GetUserID(), user->GetUdpAddress());
            }
            m_udpConnector.RemoveDestination(source);
        }
    }
    if (nowConnected && m_pListener)
        m_pListener->OnConnectSuccess();
}

void ClientNode::HandleKeepAlivePacket(int source, const ACE_INET_Addr& from)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (source == 0)
        m_nUdpSilence = 0;
    clientuser_t user = source != 0 ? GetUser(source) : clientuser_t();
    if (user && from == user->GetUdpAddress())
    {
        KeepAlivePacket reply(GetUserID(), true);
        SendPacket(reply.GetPacket(), reply.GetPacketSize(), user->GetUdpAddress());
    }
    if (source == 0)
        m_udpKeepAlive.RemoveActiveDestination(0);
}

void ClientNode::HandleKeepAliveReply(int source, const ACE_INET_Addr& from)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (source == 0)
    {
        m_nUdpSilence = 0;
    }
    else
    {
        clientuser_t user = GetUser(source);
        if (!user || from != user->GetUdpAddress())
            return;
    }
    m_udpKeepAlive.RemoveActiveDestination(source);
}

void ClientNode::HandleAudioPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    // Only read: the packet borrows the received bytes.
    AudioPacket packet(const_cast<char*>(data), len);
    if (!packet.IsValid() || packet.GetEncodedAudioSize() <= 0)
        return;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const int source = packet.GetSrcUserID();
    clientuser_t user = GetUser(source);
    // Voice comes straight from the talker or relayed by the server.
    if (!user || (!IsFromServer(from) && from != user->GetUdpAddress()))
        return;
    user->AddAudioPacket(packet.GetEncodedAudio(), packet.GetEncodedAudioSize(), packet.GetPacketNumber());
}

void ClientNode::HandleCryptAudioPacket(const char* data, int len)
{
    // Enciphered voice is not played; it is only read.
    CryptAudioPacket packet(const_cast<char*>(data), len, true);
    if (!packet.IsValid())
        return;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    GetUser(packet.GetSrcUserID());
    GetUser(packet.GetDestUserID());
}

void ClientNode::OnEncodedAudio(const char* data, int32_t len)
{
    // The encoder thread never waits for the engine's lock (the reactor
    // holds it through a burst of lines): it sends by the route the mirror
    // published last.
    if (!IsConnected())
        return;
    const std::shared_ptr<const VoiceRoute> route = m_mirror.GetVoiceRoute();
    if (!route)
        return;
    const int number = m_nAudioPacketCounter++;
    AudioPacket packet(route->ownUserId, 0, route->channelId, number, data, len);
    if (!packet.IsValid())
        return;

    // The wave file we send is heard here too.
    if (m_soundprop.wavefileecho && route->ownUser)
        route->ownUser->AddAudioPacket(data, len, m_nAudioPacketCounter);

    if (route->forwardToAll)
    {
        packet.SetForward(true);
        packet.SetDestUserID(0);
        SendPacket(packet.GetPacket(), packet.GetPacketSize(), route->server);
        return;
    }
    if (!route->inChannel)
        return;
    for (const VoiceRoute::Target& target : route->targets)
    {
        packet.SetDestUserID(target.userid);
        packet.SetForward(target.forwarded);
        SendPacket(packet.GetPacket(), packet.GetPacketSize(), target.forwarded ? route->server : target.udp);
    }
}

void ClientNode::ResetUdpConnection()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Without a connection there is no socket to renew: one opened now would
    // stay registered with the reactor past Disconnect and the next Connect.
    if (!IsConnecting() && !IsConnected())
        return;
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    m_packetHandler.Close();
    if (m_packetHandler.Open(m_localUdpAddr))
        m_packetHandler.AddListener(this);
    m_udpKeepAlive.RemoveDestination(0);
    m_udpConnector.AddDestination(0, GetUserID(), m_serverinfo.udpaddr);
}

void ClientNode::OnCapturedAudio(const int16_t* samples, int32_t count)
{
    const bool active = Sound()->IsVoiceActive(&m_captureRelay);
    const int ownid = GetUserID();
    // The capture thread never waits for the reactor: a late capture buffer
    // overruns the device. The own user comes from the mirror's voice route.
    const std::shared_ptr<const VoiceRoute> route = m_mirror.GetVoiceRoute();
    const clientuser_t own = route && route->ownUserId == ownid ? route->ownUser : clientuser_t();

    if (m_soundprop.voiceactivated && !m_soundprop.transmitting && !m_soundprop.wavefiletransmitting)
    {
        if (active)
        {
            if (own)
                own->SetTalking(true);
            if (!m_soundprop.voiceactive.exchange(true) && m_pListener)
                m_pListener->OnUserTalking(ownid);
        }
        else
        {
            if (own)
                own->SetTalking(false);
            if (m_soundprop.voiceactive.exchange(false) && m_pListener)
                m_pListener->OnUserStoppedTalking(ownid);
            // Every quiet buffer tells the host that the own voice is silent.
            TalkingUsers::Instance()->Post(m_soundprop.soundgroupid, ownid, m_soundprop.samplerate, nullptr, 0);
        }
    }
    else if (!m_soundprop.wavefileecho && own)
        own->SetTalking(IsTransmitting());

    if (IsTransmitting())
    {
        m_encoderThread.QueueAudio(samples, count);
        TalkingUsers::Instance()->Post(m_soundprop.soundgroupid, ownid, m_soundprop.samplerate, samples, count);
    }
}

} // namespace client
} // namespace velmoran
