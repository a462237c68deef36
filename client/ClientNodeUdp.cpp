// The node's UDP socket: the hello and acknowledgement that make the node
// connected, the keep-alives that keep the paths open, and every send.

#include "client/ClientNode.h"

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
    // A datagram that claims to be the server's counts only from there.
    if (source == 0 && !IsFromServer(from))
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
    default:
        break;
    }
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

void ClientNode::ResetUdpConnection()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    m_packetHandler.Close();
    if (m_packetHandler.Open(m_localUdpAddr))
        m_packetHandler.AddListener(this);
    m_udpKeepAlive.RemoveDestination(0);
    m_udpConnector.AddDestination(0, GetUserID(), m_serverinfo.udpaddr);
}

void ClientNode::OnEncodedAudio(const char* data, int len)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!IsConnected())
        return;
    const int channelid = m_myChannel ? m_myChannel->GetChannelID() : 0;
    AudioPacket packet(GetUserID(), 0, channelid, m_nAudioPacketCounter++, data, len);
    packet.SetForward(true);
    SendPacket(packet.GetPacket(), packet.GetPacketSize(), m_serverinfo.udpaddr);
}

void ClientNode::OnCapturedAudio(const int16_t* samples, int32_t count)
{
    if (IsTransmitting())
        m_encoderThread.QueueAudio(samples, count);
}

} // namespace client
} // namespace velmoran
