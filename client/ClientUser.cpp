#include "client/ClientUser.h"

#include "client/ClientListener.h"
#include "client/codec/Codec.h"
#include "client/sound/StreamOpener.h"
#include "client/sound/TalkingUsers.h"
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
    m_figures->volume = m_nVolume;
    m_figures->gainLevel = m_playback.GetGain();
    m_figures->speakers = m_nSpeakers;
}

ClientUser::~ClientUser()
{
    VQASSERT(m_pPortAudio == NULL);
    if (m_pHeldSound)
        m_pHeldSound->ReleaseSharedOutput(m_nHeldDevice, m_nHeldRate, m_nHeldChannels);
}

void ClientUser::SetChannel(const std::shared_ptr<ClientChannel>& channel)
{
    m_channel = channel;
}

std::shared_ptr<ClientChannel> ClientUser::GetChannel() const
{
    return m_channel.lock();
}

bool ClientUser::OpenSoundStream(velmoran::sound::SoundSystem* sound, int soundgroup, int outputdevice,
                                 int channels)
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    VQASSERT(sound);
    VQASSERT(GetBandMode() != UNDEFINED);
    VQASSERT(GetFrameSize() > 0);
    VQASSERT(GetEncodedFrameSize() > 0);
    VQASSERT(GetFramesPerPacket() > 0);
    VQASSERT(channels >= 1);
    if (!sound || channels < 1 || m_pSound)
        return false;
    // The values come from a peer: a frame size other than the band's would
    // make the decoder write past the buffer.
    if (!UserPlayback::IsPlayableCodec(GetBandMode(), GetFrameSize(), GetEncodedFrameSize(),
                                       GetFramesPerPacket()))
    {
        VQFAIL("UserPlayback::IsPlayableCodec()");
        return false;
    }
    // Only a look at the device list: the device opens when voice comes.
    if (!sound->IsOutputDevice(outputdevice))
    {
        lock.unlock();
        TellDeviceError(outputdevice);
        return false;
    }
    const bool b = m_playback.Open(GetBandMode(), GetFrameSize(), GetEncodedFrameSize(),
                                   GetFramesPerPacket());
    VQASSERT(b);
    PublishFigures();
    m_pSound = sound;
    m_nOutputDevice = outputdevice;
    m_nSoundGroupID = soundgroup;
    m_nChannels = channels;
    m_figures->channels = channels;
    ++m_nGeneration;
    m_bWantDevice = false;
    m_bDeviceFailed = false;
    // The shared stream is taken now, before any voice comes.
    if (!weak_from_this().expired())
        RequestSettle();
    return true;
}

void ClientUser::ReleaseSoundStream()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_pSound)
            return;
        // A talk cut short gets the end of its voice told as the silence would.
        if (m_figures->talking.exchange(false))
            TalkingUsers::Instance()->Post(m_nSoundGroupID, GetUserID(), m_playback.GetSampleRate(), nullptr, 0);
        m_pSound = nullptr;
        m_bWantDevice = false;
        m_playback.Close();
        PublishFigures();
        m_nChannels = 1;
        m_figures->channels = 1;
        m_nSoundGroupID = 0;
        if ((m_pPortAudio || m_pHeldSound) && !weak_from_this().expired())
            RequestSettle();
    }
    // Before the caller tells the member's removal (or whatever ended it).
    TellTalkEnded();
}

void ClientUser::CloseSoundStream()
{
    ReleaseSoundStream();
    // A host called from the opener's own events, or a user nobody shares,
    // settles here and now.
    if (StreamOpener::Instance()->IsOwnThread() || weak_from_this().expired())
    {
        SettleDevice();
        return;
    }
    // Bounded: an open the sound server never answers keeps its pass for good.
    // A queued pass with no device to close only lets the shared stream go:
    // not waited for (a big channel's members leave at once).
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    m_settled.wait_for(lock, SETTLE_WAIT, [this] {
        return !m_bSettling && (!m_bSettleQueued || !m_pPortAudio) && (m_pSound || !m_pPortAudio);
    });
}

void ClientUser::DetachListener()
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerMutex);
    m_pListener = nullptr;
}

ClientUserListener* ClientUser::GetListener() const
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerMutex);
    return m_pListener;
}

void ClientUser::TellTalkStarted()
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerMutex);
    int due = TALK_DUE;
    // An end that came first told the start with it.
    if (m_nTalkState.compare_exchange_strong(due, TALK_TOLD) && m_pListener)
        m_pListener->OnUserTalking(GetUserID());
}

void ClientUser::TellTalkEnded()
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerMutex);
    const int state = m_nTalkState.exchange(TALK_NONE);
    if (state == TALK_NONE || !m_pListener)
        return;
    // Ended before its start was told (the device started it, and the
    // opener's thread had not got to tell it): both, in order.
    if (state == TALK_DUE)
        m_pListener->OnUserTalking(GetUserID());
    m_pListener->OnUserStoppedTalking(GetUserID());
}

void ClientUser::EndTalk()
{
    TellTalkEnded();
}

void ClientUser::TellDeviceError(int device)
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerMutex);
    if (m_pListener)
        m_pListener->OnSoundDeviceError(device);
}

bool ClientUser::IsSoundStreamOpen() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pSound != nullptr;
}

bool ClientUser::IsDeviceOpen() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pPortAudio != nullptr;
}

void ClientUser::AddAudioPacket(const char* data, int len, int packetno)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_pSound || !m_playback.AddPacket(data, len, packetno))
        return;
    PublishFigures();
    // The packet waits in the ring while the device opens.
    m_bWantDevice = true;
    if (!m_bRunning || m_nDeviceGeneration != m_nGeneration)
        RequestSettle();
}

void ClientUser::RequestSettle()
{
    // A pass under way looks at the playback again before it ends; the
    // opener's threads never work on one user at once.
    if (m_bSettleQueued || m_bSettling)
        return;
    std::shared_ptr<ClientUser> self = weak_from_this().lock();
    if (!self)
    {
        VQFAIL("a shared ClientUser");
        return;
    }
    m_bSettleQueued = true;
    StreamOpener::Instance()->Post([self] { self->SettleDevice(); });
}

void ClientUser::SettleDevice()
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    m_bSettleQueued = false;
    m_bSettling = true;
    for (;;)
    {
        if (SettleHold(lock))
            continue;
        const bool want = m_pSound && m_bWantDevice && !m_bDeviceFailed;
        if (m_pPortAudio && (!want || !m_bRunning || m_nDeviceGeneration != m_nGeneration))
        {
            // Ended, released or opened for an earlier preparation. A close
            // is never reported as the end of a talk.
            velmoran::sound::SoundSystem* sound = m_pPortAudio;
            m_pPortAudio = nullptr;
            m_bRunning = false;
            m_bPlayerEnded = false;
            lock.unlock();
            sound->CloseOutputStream(this);
            // A close that came before the library's end-of-stream news
            // silences it: the end of the talk is told here then.
            TellTalkEnded();
            lock.lock();
            continue;
        }
        if (!want || m_pPortAudio)
        {
            // The talk is over and its device closed: a silent member keeps
            // no decoder.
            if (!m_pPortAudio)
            {
                m_playback.Idle();
                PublishFigures();
            }
            break;
        }

        velmoran::sound::SoundSystem* sound = m_pSound;
        const int generation = m_nGeneration;
        const int device = m_nOutputDevice;
        const int channels = m_nChannels;
        const int rate = m_playback.GetSampleRate();
        lock.unlock();
        // The library may call back while it opens the stream: not under our
        // mutex. The device's own period a callback: the playback cuts the
        // packets (see UserPlayback::FillFrames). A stream another talker gave
        // back runs already: this talk's first packet plays at its next period.
        const bool opened = sound->OpenPooledOutputStream(this, device, rate, channels);
        lock.lock();
        if (!opened)
        {
            if (generation == m_nGeneration)
                m_bDeviceFailed = true;
            lock.unlock();
            TellDeviceError(device);
            lock.lock();
            continue;
        }
        m_pPortAudio = sound;
        m_nDeviceGeneration = generation;
        m_nDeviceChannels = channels;
        if (!m_pSound || generation != m_nGeneration || !m_bWantDevice)
            continue; // wanted no more: the next pass closes it
        ApplySettings();
        m_bRunning = true;
        m_nTalkState = TALK_DUE;
        lock.unlock();
        const bool started = sound->StartStream(this);
        if (started)
            TellTalkStarted();
        lock.lock();
        if (!started)
        {
            m_nTalkState = TALK_NONE;
            m_bRunning = false;
            if (generation == m_nGeneration)
                m_bDeviceFailed = true;
            lock.unlock();
            TellDeviceError(device);
            lock.lock();
        }
    }
    m_bSettling = false;
    lock.unlock();
    m_settled.notify_all();
}

bool ClientUser::SettleHold(std::unique_lock<std::recursive_mutex>& lock)
{
    const int rate = m_playback.GetSampleRate();
    if (m_pHeldSound && (m_pHeldSound != m_pSound || m_nHeldDevice != m_nOutputDevice || m_nHeldRate != rate ||
                         m_nHeldChannels != m_nChannels))
    {
        velmoran::sound::SoundSystem* sound = m_pHeldSound;
        m_pHeldSound = nullptr;
        lock.unlock();
        sound->ReleaseSharedOutput(m_nHeldDevice, m_nHeldRate, m_nHeldChannels);
        lock.lock();
        return true;
    }
    // One try a preparation: a device that cannot hold one is played on
    // streams of each talker's own.
    if (m_pHeldSound || !m_pSound || m_nHoldGeneration == m_nGeneration)
        return false;
    velmoran::sound::SoundSystem* sound = m_pSound;
    const int generation = m_nGeneration;
    const int device = m_nOutputDevice;
    const int channels = m_nChannels;
    m_nHoldGeneration = generation;
    lock.unlock();
    const bool held = sound->HoldSharedOutput(device, rate, channels);
    lock.lock();
    if (held)
    {
        m_pHeldSound = sound;
        m_nHeldDevice = device;
        m_nHeldRate = rate;
        m_nHeldChannels = channels;
    }
    return true;
}

// Called with m_mutex held and the device open, before it starts.
void ClientUser::ApplySettings()
{
    m_pPortAudio->SetAutoPosition(this, true);
    if (m_pPortAudio->IsAutoPositioning(m_nSoundGroupID))
        m_pPortAudio->AutoPositionPlayers(m_nSoundGroupID, false);
    if (m_nSettings & SET_POSITION)
        SetPosition(m_x, m_y, m_z);
    if (m_nSettings & SET_VOLUME)
        SetVolume(m_nVolume);
    if (m_nSettings & SET_MUTE)
        SetMute(m_bMute);
}

bool ClientUser::OnPlayback(int16_t* buffer, int32_t frames)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Released or prepared anew: silence until the opener closes the device.
    if (!m_pSound || m_nDeviceGeneration != m_nGeneration)
    {
        std::fill(buffer, buffer + frames * m_nDeviceChannels, int16_t(0));
        return true;
    }
    const int rate = m_playback.GetSampleRate();
    const UserPlayback::FillResult filled = m_playback.FillFrames(buffer, frames, NowMsec(), this);
    PublishFigures();
    switch (filled)
    {
    case UserPlayback::FILL_PLAYED:
        m_figures->talking = true;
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
    m_figures->talking = false;
    // The talk is over: the device goes once the stream has ended, unless
    // voice comes meanwhile (the opener then opens a new one).
    m_bRunning = false;
    m_bPlayerEnded = true;
    m_bWantDevice = false;
    return false;
}

// The stream completed after the silence. No call into the reactor and no
// device work here (a stop or close waits for this thread): the opener closes it.
void ClientUser::OnStreamFinished()
{
    TellTalkEnded();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    RequestSettle();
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
    m_figures->gainLevel = gain;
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
    m_nVolume = std::clamp(volume, 0, velmoran::sound::VOLUME_MAX);
    m_figures->volume = m_nVolume;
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
    m_figures->mute = mute;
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
    m_figures->SetPosition(x, y, z);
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
    m_figures->speakers = m_nSpeakers;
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

void ClientUser::PublishFigures()
{
    m_figures->packetsCount.store(m_playback.GetPacketsCount(), std::memory_order_relaxed);
    m_figures->packetsLost.store(m_playback.GetPacketsLost(), std::memory_order_relaxed);
    m_figures->playingPacket.store(m_playback.GetCurrentPacket(), std::memory_order_relaxed);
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
