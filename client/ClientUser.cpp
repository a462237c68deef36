#include "client/ClientUser.h"

#include "client/ClientListener.h"
#include "client/Codec.h"
#include "client/TalkingUsers.h"
#include "core/vqassert.h"

#include <algorithm>
#include <chrono>

namespace velmoran {
namespace client {

namespace {

int64_t NowMsec()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

ClientUser::ClientUser(ACE_Reactor* reactor, int userid, ClientUserListener* listener)
    : User(userid)
    , m_pListener(listener)
    , reactor_(reactor)
{
}

ClientUser::~ClientUser()
{
    VQASSERT(m_pPortAudio == NULL);
}

void ClientUser::SetChannel(const std::shared_ptr<ClientChannel>& channel)
{
    m_channel = channel;
}

std::shared_ptr<ClientChannel> ClientUser::GetChannel() const
{
    return m_channel.lock();
}

bool ClientUser::OpenSoundStream(portaudio::SoundSystem* sound, int soundgroup, int outputdevice,
                                 int channels)
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    VQASSERT(sound);
    VQASSERT(GetBandMode() != UNDEFINED);
    VQASSERT(GetFrameSize() > 0);
    VQASSERT(GetEncodedFrameSize() > 0);
    VQASSERT(GetFramesPerPacket() > 0);
    VQASSERT(channels >= 1);
    if (!sound || channels < 1 || m_pPortAudio)
        return false;
    // The values come from a peer: a frame size other than the band's would
    // make the decoder write past the buffer.
    if (!UserPlayback::IsPlayableCodec(GetBandMode(), GetFrameSize(), GetEncodedFrameSize(),
                                       GetFramesPerPacket()))
    {
        VQFAIL("UserPlayback::IsPlayableCodec()");
        return false;
    }
    const bool b = m_playback.Open(GetBandMode(), GetFrameSize(), GetEncodedFrameSize(),
                                   GetFramesPerPacket());
    VQASSERT(b);
    m_pPortAudio = sound;
    m_nSoundGroupID = soundgroup;
    m_nChannels = channels;
    m_bStarted = false;
    const int rate = m_playback.GetSampleRate();
    // The audio thread takes our mutex; the library may call back while it
    // opens the stream. The device's own period a callback: the playback cuts
    // the packets (see UserPlayback::FillFrames).
    lock.unlock();
    if (!sound->OpenOutputStream(this, outputdevice, rate, channels, 0, true))
    {
        CloseSoundStream();
        if (m_pListener)
            m_pListener->OnSoundDeviceError(outputdevice);
        return false;
    }
    sound->SetAutoPosition(this, true);
    if (sound->IsAutoPositioning(soundgroup))
        sound->AutoPositionPlayers(soundgroup, false);
    lock.lock();
    if (m_nSettings & SET_POSITION)
        SetPosition(m_x, m_y, m_z);
    if (m_nSettings & SET_VOLUME)
        SetVolume(m_nVolume);
    if (m_nSettings & SET_MUTE)
        SetMute(m_bMute);
    return true;
}

void ClientUser::CloseSoundStream()
{
    portaudio::SoundSystem* sound;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        sound = m_pPortAudio;
        if (!sound)
            return;
        m_pPortAudio = nullptr;
    }
    // Not under our mutex: closing waits for the audio thread, which takes it.
    sound->CloseOutputStream(this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bStarted = false;
    m_bTalking = false;
    m_playback.Close();
    m_nChannels = 1;
    m_nSoundGroupID = 0;
}

bool ClientUser::IsSoundStreamOpen() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pPortAudio != nullptr;
}

void ClientUser::AddAudioPacket(const char* data, int len, int packetno)
{
    portaudio::SoundSystem* sound;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        sound = m_pPortAudio;
        if (!sound)
            return;
        if (!m_playback.AddPacket(data, len, packetno))
            return;
    }
    if (!m_bStarted && sound->StartStream(this))
    {
        m_bStarted = true;
        if (m_pListener)
            m_pListener->OnUserTalking(GetUserID());
    }
}

bool ClientUser::OnPlayback(int16_t* buffer, int32_t frames)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_pPortAudio)
    {
        std::fill(buffer, buffer + frames * m_nChannels, int16_t(0));
        return false;
    }
    const int rate = m_playback.GetSampleRate();
    switch (m_playback.FillFrames(buffer, frames, NowMsec(), this))
    {
    case UserPlayback::FILL_PLAYED:
        m_bTalking = true;
        TalkingUsers::Instance()->Post(m_nSoundGroupID, GetUserID(), rate, buffer, frames);
        if (m_nChannels == 2)
            UserPlayback::SpreadStereo(buffer, frames, m_nSpeakers);
        return true;
    case UserPlayback::FILL_SILENCE:
        std::fill(buffer, buffer + frames * m_nChannels, int16_t(0));
        return true;
    case UserPlayback::FILL_STOPPED:
        break;
    }
    std::fill(buffer, buffer + frames * m_nChannels, int16_t(0));
    TalkingUsers::Instance()->Post(m_nSoundGroupID, GetUserID(), rate, nullptr, 0);
    m_bTalking = false;
    return false;
}

// The stream completed (after the silence) or was stopped. No call into the
// reactor here: a thread holding the reactor lock may be waiting for this one
// in the library's stop; the next packet restarts the stream instead.
void ClientUser::OnStreamFinished()
{
    if (m_bStarted.exchange(false) && m_pListener)
        m_pListener->OnUserStoppedTalking(GetUserID());
}

int32_t ClientUser::GetSoundGroupID()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_nSoundGroupID;
}

void ClientUser::SetPlaybackMode(int mode)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_playback.SetMode(mode);
}

int ClientUser::GetPlaybackMode() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_playback.GetMode();
}

void ClientUser::SetGainLevel(int gain)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_playback.SetGain(gain);
}

int ClientUser::GetGainLevel() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_playback.GetGain();
}

void ClientUser::SetVolume(int volume)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pPortAudio)
        m_pPortAudio->SetVolume(this, volume);
    m_nVolume = std::clamp(volume, 0, portaudio::VOLUME_MAX);
    m_nSettings |= SET_VOLUME;
}

int ClientUser::GetVolume()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pPortAudio)
        m_nVolume = m_pPortAudio->GetVolume(this);
    m_nSettings |= SET_VOLUME;
    return m_nVolume;
}

void ClientUser::SetMute(bool mute)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pPortAudio)
        m_pPortAudio->SetMute(this, mute);
    m_bMute = mute;
    m_nSettings |= SET_MUTE;
}

bool ClientUser::GetMute()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pPortAudio)
        m_bMute = m_pPortAudio->IsMute(this);
    m_nSettings |= SET_MUTE;
    return m_bMute;
}

bool ClientUser::SetPosition(float x, float y, float z)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nChannels == 2)
        return false;
    if (m_pPortAudio)
    {
        m_pPortAudio->SetPosition(this, x, y, z);
        m_pPortAudio->SetAutoPosition(this, false);
    }
    m_x = x;
    m_y = y;
    m_z = z;
    m_nSettings |= SET_POSITION;
    return true;
}

bool ClientUser::GetPosition(float& x, float& y, float& z)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nChannels == 2)
        return false;
    x = m_x;
    y = m_y;
    z = m_z;
    m_nSettings |= SET_POSITION;
    return true;
}

bool ClientUser::SetStereo(bool left, bool right)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nChannels == 1)
        return false;
    m_nSpeakers = (left ? SPEAKER_LEFT : 0) | (right ? SPEAKER_RIGHT : 0);
    return true;
}

bool ClientUser::GetStereo(bool& left, bool& right)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nChannels == 1)
        return false;
    left = (m_nSpeakers & SPEAKER_LEFT) != 0;
    right = (m_nSpeakers & SPEAKER_RIGHT) != 0;
    return true;
}

int ClientUser::GetPacketsCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_playback.GetPacketsCount();
}

int ClientUser::GetPacketsLost() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_playback.GetPacketsLost();
}

int ClientUser::GetPlayingPacket() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_playback.GetCurrentPacket();
}

int ClientUser::GetSampleRate()
{
    return m_pPortAudio ? m_pPortAudio->GetSampleRate(this) : 0;
}

void ClientUser::SetSampleRate(int samplerate)
{
    if (m_pPortAudio)
        m_pPortAudio->SetSampleRate(this, samplerate);
}

} // namespace client
} // namespace velmoran
