// The node's sound settings and the playback of the users it hears.

#include "client/ClientNode.h"

#include "client/codec/Codec.h"
#include "core/vqassert.h"

#include <ace/Guard_T.h>

#include <algorithm>

namespace velmoran {
namespace client {

using velmoran::sound::SoundDevice;
using velmoran::sound::SoundSystem;

namespace {

// The first listed device where the caller asked for the default (-1).
int FirstDevice(SoundSystem* sound, int soundSystem, int device, bool input)
{
    if (device >= 0)
        return device;
    std::vector<SoundDevice> devices;
    if (input)
        sound->GetInputDevices(soundSystem, devices);
    else
        sound->GetOutputDevices(soundSystem, devices);
    return devices.empty() ? device : devices.front().deviceID;
}

} // namespace

bool ClientNode::InitSoundSystem(int soundSystem, int inputDevice, int outputDevice, int bandMode, int channels,
                                 int quality, int complexity)
{
    // A second sound system would leave the first one's streams behind.
    if (m_bSoundInitialized)
        return false;

    // "No sound" asks nothing of the sound system: fetching it would start
    // the audio library, which probes every device, for nothing.
    if (soundSystem != SOUNDSYSTEM_NOSOUND)
    {
        // The library's start probes every device: a sound server that
        // stopped holds it, and the host hears why nothing came back.
        bool unanswered = false;
        if (!Sound()->Start(&unanswered))
        {
            if (unanswered && m_pListener)
                m_pListener->OnSoundDeviceError(inputDevice);
            return m_bSoundInitialized;
        }
        inputDevice = FirstDevice(Sound(), soundSystem, inputDevice, true);
        outputDevice = FirstDevice(Sound(), soundSystem, outputDevice, false);
        if (!Sound()->CheckDevices(soundSystem, inputDevice, outputDevice))
            return m_bSoundInitialized;
    }

    const int rate = GetBandModeFrequency(bandMode);
    if (rate <= 0 || quality < 1 || quality > 10 || complexity < 0 || complexity > 5 || (channels != 1 && channels != 2))
        return false;

    int32_t samples = 0;
    CalcFramesPerPacket(bandMode, quality, &samples, nullptr, nullptr);
    if (samples == 0)
    {
        VQFAIL("callback_samples");
        return false;
    }

    // The reactor reads these when members come (and the capture thread the
    // rate): they change under the lock, before capture starts.
    const bool nosound = soundSystem == SOUNDSYSTEM_NOSOUND;
    const DeviceProperties before = {m_soundprop.soundsystem,     m_soundprop.inputdeviceid,
                                     m_soundprop.outputdeviceid,  m_soundprop.framesperbuffer,
                                     m_soundprop.samplerate,      m_soundprop.channels};
    const DeviceProperties after = {soundSystem, nosound ? SOUNDDEVICE_NONE : inputDevice,
                                    nosound ? SOUNDDEVICE_NONE : outputDevice, samples, rate, channels};
    SetDeviceProperties(after);
    if (!nosound)
    {
        SoundSystem* sound = Sound();
        bool unanswered = false;
        if (!sound->OpenInputStream(&m_captureRelay, inputDevice, rate, samples, &unanswered))
        {
            SetDeviceProperties(before);
            // A device that refuses says so by the failure; one that hangs
            // would leave the host guessing why nothing came back.
            if (unanswered && m_pListener)
                m_pListener->OnSoundDeviceError(inputDevice);
            return m_bSoundInitialized;
        }
        m_soundprop.soundgroupid = sound->NewSoundGroup();
        TalkingUsers::Instance()->AddListener(&m_talkRelay);
    }

    m_encoderThread.SetListener(&m_encodedRelay);
    if (!m_encoderThread.Start(bandMode, quality, complexity))
        VQFAIL("b");

    m_bSoundDeviceLost = false;
    if (soundSystem != SOUNDSYSTEM_NOSOUND)
        m_nSoundWatchdogTimerID = ScheduleTimer(TIMER_SOUND_WATCHDOG, ACE_Time_Value(1), ACE_Time_Value(1));
    m_bSoundInitialized = true;
    return true;
}

void ClientNode::SetDeviceProperties(const DeviceProperties& values)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_soundprop.soundsystem = values.soundsystem;
    m_soundprop.inputdeviceid = values.inputdeviceid;
    m_soundprop.outputdeviceid = values.outputdeviceid;
    m_soundprop.framesperbuffer = values.framesperbuffer;
    m_soundprop.samplerate = values.samplerate;
    m_soundprop.channels = values.channels;
}

// A device that stops delivering or playing (its server stopped, the card
// pulled) is told once, the microphone or the speaker, whichever is found
// first; shutting the sound system down still ends in bounded time.
void ClientNode::OnSoundWatchdogTimer()
{
    if (!m_bSoundInitialized || m_bSoundDeviceLost || m_soundprop.soundsystem == SOUNDSYSTEM_NOSOUND)
        return;
    int lostDevice = m_soundprop.inputdeviceid;
    if (!Sound()->IsInputStalled(&m_captureRelay))
    {
        lostDevice = m_soundprop.outputdeviceid;
        if (!Sound()->IsOutputStalled(lostDevice))
            return;
    }
    m_bSoundDeviceLost = true;
    if (m_pListener)
        m_pListener->OnSoundDeviceError(lostDevice);
    // The members' voices stopped with it: no silence will end their talks.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_mirror.GetMyChannel())
        return;
    for (const clientuser_t& user : m_mirror.GetMyChannel()->GetUsers())
    {
        if (user->GetUserID() != GetUserID())
            user->EndTalk();
    }
}

bool ClientNode::SetEncoderComplexity(int complexity)
{
    if (complexity < 0 || complexity > 5 || !m_bSoundInitialized)
        return false;
    m_encoderThread.SetComplexity(complexity);
    return true;
}

void ClientNode::CloseSoundSystem()
{
    if (!m_bSoundInitialized)
        return;
    CancelTimer(m_nSoundWatchdogTimerID);
    if (m_soundprop.soundsystem != SOUNDSYSTEM_NOSOUND)
    {
        SoundSystem* sound = Sound();
        sound->CloseInputStream(&m_captureRelay);
        // A sound system shut down frees its device: no stream kept for reuse
        // runs on (one still playing goes back and closes after a while).
        sound->CloseIdleStreams();
        TalkingUsers::Instance()->RemoveListener(&m_talkRelay);
        sound->RemoveSoundGroup(m_soundprop.soundgroupid);
        m_soundprop.soundgroupid = 0;
    }
    m_encoderThread.Stop();
    m_encoderThread.SetListener(nullptr);
    m_bSoundInitialized = false;
}

bool ClientNode::RestartSoundSystem(int soundSystem, int inputDevice, int outputDevice)
{
    if (!m_bSoundInitialized)
        return false;
    const int quality = m_encoder.GetQuality();
    const int bandMode = m_encoder.GetBandMode();
    const int complexity = m_encoder.GetComplexity();
    const int channels = m_soundprop.channels;

    // The members' playback ends under the lock; their devices close on the
    // opener's thread, which is waited for outside the lock before the sound
    // group goes.
    std::vector<clientuser_t> members;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (m_mirror.GetMyChannel())
        {
            for (const clientuser_t& user : m_mirror.GetMyChannel()->GetUsers())
            {
                if (user->GetUserID() != GetUserID())
                {
                    user->ReleaseSoundStream();
                    members.push_back(user);
                }
            }
        }
    }
    for (const clientuser_t& user : members)
        user->CloseSoundStream();

    CloseSoundSystem();
    if (!InitSoundSystem(soundSystem, inputDevice, outputDevice, bandMode, channels, quality, complexity))
        return false;

    // Only those still in the own channel: the reactor may have removed some meanwhile.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    for (const clientuser_t& user : members)
    {
        if (m_mirror.GetMyChannel() && m_mirror.GetMyChannel()->GetUser(user->GetUserID(), false) == user)
            PrepareUserPlayback(user);
    }
    return true;
}

void ClientNode::SetPlaybackMode(int mode)
{
    // No device work here: a member's device follows its voice in the new mode.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_soundprop.playbackmode = mode;
    if (!m_mirror.GetMyChannel())
        return;
    for (const clientuser_t& user : m_mirror.GetMyChannel()->GetUsers())
    {
        if (user->GetUserID() == GetUserID())
            continue;
        user->ReleaseSoundStream();
        PrepareUserPlayback(user);
    }
}

bool ClientNode::SetMasterVolume(int volume)
{
    if (!m_bSoundInitialized)
        return false;
    Sound()->SetMasterVolume(m_soundprop.soundgroupid, volume);
    return true;
}

int ClientNode::GetMasterVolume()
{
    if (!m_bSoundInitialized)
        return velmoran::sound::VOLUME_MAX;
    return Sound()->GetMasterVolume(m_soundprop.soundgroupid);
}

bool ClientNode::SetMuteAll(bool mute)
{
    if (!m_bSoundInitialized)
        return false;
    Sound()->SetAllMute(m_soundprop.soundgroupid, mute);
    return true;
}

bool ClientNode::GetMuteAll()
{
    return Sound()->IsAllMute(m_soundprop.soundgroupid);
}

int ClientNode::GetCurrentInputLevel()
{
    return Sound()->GetInputLevel(&m_captureRelay);
}

void ClientNode::SetVoiceActivated(bool enable)
{
    m_soundprop.voiceactivated = enable;
    // Turned off while the voice was up: that talk ends here.
    if (!enable && m_soundprop.voiceactive.exchange(false) && m_pListener)
        m_pListener->OnUserStoppedTalking(GetUserID());
}

void ClientNode::SetVoiceActivationLevel(int level)
{
    Sound()->SetVoiceActivationLevel(&m_captureRelay, level);
}

int ClientNode::GetVoiceActivationLevel()
{
    return Sound()->GetVoiceActivationLevel(&m_captureRelay);
}

void ClientNode::StartTransmitting()
{
    m_soundprop.transmitting = true;
    if (clientuser_t user = GetUser(GetUserID()))
        user->SetTalking(IsTransmitting());
}

void ClientNode::StopTransmitting()
{
    m_soundprop.transmitting = false;
    if (clientuser_t user = GetUser(GetUserID()))
        user->SetTalking(IsTransmitting());
}

bool ClientNode::IsTransmitting()
{
    return m_soundprop.transmitting || m_soundprop.wavefiletransmitting ||
           (m_soundprop.voiceactivated && Sound()->IsVoiceActive(&m_captureRelay));
}

bool ClientNode::SetDenoising(bool enable)
{
    return m_preprocessor.EnableDenoise(enable);
}

bool ClientNode::GetDenoising()
{
    return m_preprocessor.IsDenoising();
}

void ClientNode::SetVoiceGainLevel(int gainPerMille)
{
    m_preprocessor.SetGainLevel(gainPerMille);
}

int ClientNode::GetVoiceGainLevel()
{
    return m_preprocessor.GetGainLevel();
}

bool ClientNode::EnableAGC(bool enable)
{
    return m_preprocessor.EnableAGC(enable);
}

bool ClientNode::IsAGCEnabled()
{
    return m_preprocessor.IsAGCEnabled();
}

bool ClientNode::SetAGCSettings(int gainLevel, int maxIncrement, int maxDecrement, int maxGain)
{
    if (!m_preprocessor.IsAGCEnabled())
        return false;
    m_preprocessor.SetAGCLevel(gainLevel);
    return m_preprocessor.SetAGCSettings(maxIncrement, maxDecrement, maxGain);
}

bool ClientNode::GetAGCSettings(int& gainLevel, int& maxIncrement, int& maxDecrement, int& maxGain)
{
    if (!m_preprocessor.IsAGCEnabled())
        return false;
    gainLevel = m_preprocessor.GetAGCLevel();
    int32_t increment = 0, decrement = 0, gain = 0;
    const bool ok = m_preprocessor.GetAGCSettings(&increment, &decrement, &gain);
    maxIncrement = increment;
    maxDecrement = decrement;
    maxGain = gain;
    return ok;
}

void ClientNode::OnTalk(int32_t userID, int32_t sampleRate, const int16_t* samples, int32_t count)
{
    if (m_pListener)
        m_pListener->OnUserAudioData(userID, sampleRate, samples, count);
}

ClientNode::LoginCodec ClientNode::GetLoginCodec() const
{
    LoginCodec codec;
    codec.bandmode = m_encoder.GetBandMode();
    codec.framesize = GetBandModeFrameSize(codec.bandmode);
    codec.encodedframesize = GetBandModeEncodedFrameSize(codec.bandmode, m_encoder.GetQuality());
    int32_t fpp = 0;
    CalcFramesPerPacket(codec.bandmode, m_encoder.GetQuality(), nullptr, &fpp, nullptr);
    codec.framesperpacket = fpp;
    codec.valid = GetBandModeFrequency(codec.bandmode) > 0 && m_encoder.GetQuality() >= 0;
    return codec;
}

void ClientNode::PrepareUserPlayback(const clientuser_t& user)
{
    if (m_soundprop.soundgroupid <= 0 && m_soundprop.soundsystem != SOUNDSYSTEM_NOSOUND)
        VQFAIL("m_soundprop.soundgroupid > 0 || m_soundprop.soundsystem == PORTAUDIO_NOSOUND");
    if (m_soundprop.soundsystem != SOUNDSYSTEM_NOSOUND)
        user->OpenSoundStream(Sound(), m_soundprop.soundgroupid, m_soundprop.outputdeviceid,
                              m_soundprop.channels);
    user->SetPlaybackMode(m_soundprop.playbackmode);
}

void ClientNode::OpenUserStreams(const clientuser_t& user)
{
    if (!user)
        return;
    PrepareUserPlayback(user);
    m_udpConnector.AddDestination(user->GetUserID(), GetUserID(), user->GetUdpAddress());
    m_mirror.MarkVoiceRouteUser(user->GetUserID());
}

void ClientNode::CloseUserStreams(const clientuser_t& user)
{
    if (!user)
        return;
    // The device closes on the opener's thread: nothing here waits for it.
    user->ReleaseSoundStream();
    RemoveUserDestinations(user->GetUserID());
    m_mirror.MarkVoiceRouteUser(user->GetUserID());
}

void ClientNode::LetGoOfUser(const clientuser_t& user)
{
    if (!user)
        return;
    CloseUserStreams(user);
    const size_t MIN_PRUNE = 64;
    if (m_departedUsers.size() >= m_departedPruneAt)
    {
        m_departedUsers.erase(std::remove_if(m_departedUsers.begin(), m_departedUsers.end(),
                                             [](const std::weak_ptr<ClientUser>& gone) { return gone.expired(); }),
                              m_departedUsers.end());
        m_departedPruneAt = std::max(MIN_PRUNE, 2 * m_departedUsers.size());
    }
    m_departedUsers.push_back(user);
}

void ClientNode::RemoveUserDestinations(int userid)
{
    m_udpKeepAlive.RemoveDestination(userid);
    m_udpConnector.RemoveDestination(userid);
}

} // namespace client
} // namespace velmoran
