// The node's sound settings and the playback of the users it hears.

#include "client/ClientNode.h"

#include "core/vqassert.h"

namespace velmoran {
namespace client {

void ClientNode::CloseSoundSystem()
{
    if (!m_bSoundInitialized)
        return;
    m_bSoundInitialized = false;
}

bool ClientNode::IsTransmitting() const
{
    return m_soundprop.transmitting || m_soundprop.wavefiletransmitting;
}

ClientNode::LoginCodec ClientNode::GetLoginCodec() const
{
    return LoginCodec();
}

void ClientNode::OpenUserStreams(const clientuser_t& user)
{
    if (!user)
        return;
    user->SetPlaybackMode(m_soundprop.playbackmode);
    m_udpConnector.AddDestination(user->GetUserID(), GetUserID(), user->GetUdpAddress());
}

void ClientNode::CloseUserStreams(const clientuser_t& user)
{
    if (!user)
        return;
    m_udpKeepAlive.RemoveDestination(user->GetUserID());
    m_udpConnector.RemoveDestination(user->GetUserID());
}

} // namespace client
} // namespace velmoran
