#include "server/ServerNode.h"

#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

namespace velmoran {
namespace server {

namespace {

// Answered until the UDP family is filled in.
const CmdError NOT_BUILT_YET = VQ3_ERR_UNKNOWN_COMMAND;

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
    if (len < MINIMUM_PACKET_SIZE)
        return;

    switch (data[PACKET_INDEX_KIND])
    {
    case PACKET_KIND_HELLO:
        ReceivedHelloPacket(data, len, from);
        break;
    case PACKET_KIND_KEEPALIVE:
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

void ServerNode::ReceivedHelloPacket(const char* data, int len, const ACE_INET_Addr& from)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    HelloPacket hello(data, len);
    ServerUserPtr user = GetUser(hello.GetUserID());
    if (!user)
        return;
    // Only the host of the user's own TCP connection may speak for it.
    const ACE_UINT32 host = GetIPv4Address(user->GetRemoteAddress());
    if (host == 0 || GetIPv4Address(from) != host)
        return;

    user->SetUdpAddress(from);
    user->SetPacketProtocol(hello.GetPacketProtocol());
    if (user->IsHelloReceived())
        m_setUpdateUsers.insert(user->GetUserID());
    else
        user->SetHelloReceived();

    AcknowledgePacket ack(0);
    SendPacket(ack.GetPacket(), ack.GetPacketSize(), user->GetUdpAddress());
}

void ServerNode::ReceivedKeepAlivePacket(const char* /*data*/, int /*len*/, const ACE_INET_Addr& /*from*/)
{
    // filled in with the UDP family
}

void ServerNode::ReceivedAudioPacket(const char* /*data*/, int /*len*/, const ACE_INET_Addr& /*from*/)
{
    // filled in with the UDP family
}

void ServerNode::ReceivedCryptAudioPacket(const char* /*data*/, int /*len*/, const ACE_INET_Addr& /*from*/)
{
    // filled in with the UDP family
}

void ServerNode::ReceivedFileStreamPacket(const char* /*data*/, int /*len*/, const ACE_INET_Addr& /*from*/)
{
    // filled in with the UDP family
}

void ServerNode::ReceivedCryptFileStreamPacket(const char* /*data*/, int /*len*/, const ACE_INET_Addr& /*from*/)
{
    // filled in with the UDP family
}

void ServerNode::ForwardPacket(ServerUser& /*sender*/, int /*destuserid*/, Packet& /*packet*/)
{
    // filled in with the UDP family
}

int ServerNode::SendPacket(const char* data, int len, const ACE_INET_Addr& to)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_sendMutex);
    ssize_t sent = m_packetHandler.GetSocket().send(data, len, to);
    if (sent == 0)
        VQFAIL("sendPacket");
    return static_cast<int>(sent);
}

void ServerNode::SendPackets(const char* /*data*/, int /*len*/, const std::vector<ACE_INET_Addr>& /*to*/)
{
    // filled in with the UDP family
}

CmdError ServerNode::OpenStream(int /*fromuserid*/, const FileStreamInfo& /*stream*/)
{
    return NOT_BUILT_YET; // filled in with the UDP family
}

CmdError ServerNode::CloseStream(int /*fromuserid*/, int /*touserid*/)
{
    return NOT_BUILT_YET; // filled in with the UDP family
}

} // namespace server
} // namespace velmoran
