// The node's sound settings and the playback of the users it hears.

#include "client/ClientNode.h"

#include "core/vqassert.h"

namespace velmoran {
namespace client {

bool ClientNode::InitSoundSystem(int soundSystem, int, int, int bandMode, int channels, int quality,
                                 int complexity)
{
    if (bandMode < 0 || bandMode > 2 || quality < 1 || quality > 10 || complexity < 0 || complexity > 5 ||
        (channels != 1 && channels != 2) || soundSystem != SOUNDSYSTEM_NOSOUND)
        return false;
    m_soundprop.soundsystem = soundSystem;
    m_soundprop.inputdeviceid = SOUNDDEVICE_NONE;
    m_soundprop.outputdeviceid = SOUNDDEVICE_NONE;
    m_soundprop.channels = channels;
    m_bSoundInitialized = true;
    return true;
}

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
