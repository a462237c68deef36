// The wave-file source: a file's samples go the way captured ones go, in
// place of the microphone, paced by a timer of one capture buffer.

#include "client/ClientNode.h"

#include "core/vqassert.h"

namespace velmoran {
namespace client {

using velmoran::sound::SoundSystem;

bool ClientNode::StartTransmittingWaveFile(const std::wstring& path, bool echo)
{
    bool closeCapture = false;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (m_soundprop.wavefiletransmitting || !m_bSoundInitialized)
            return false;
        if (m_wavefile)
            VQFAIL("m_wavefile.null()");
        clientuser_t self = GetUser(GetUserID());
        if (!self)
            return false;

        auto wave = std::make_shared<WaveFileTransmission>();
        if (!wave->Open(path, m_soundprop.samplerate, m_soundprop.framesperbuffer))
            return false;
        const ACE_Time_Value interval(0, static_cast<suseconds_t>(wave->GetBlockIntervalMs()) * 1000);
        wave->timer_id = ScheduleTimer(TIMER_WAVEFILE, interval, interval);
        if (wave->timer_id < 0)
        {
            VQFAIL("m_wavefile->timer_id>=0");
            return false;
        }
        m_wavefile = wave;
        OpenUserStreams(self);
        m_soundprop.wavefileecho = echo;
        m_soundprop.wavefiletransmitting = true;
        closeCapture = m_soundprop.soundsystem != SOUNDSYSTEM_NOSOUND;
    }
    // The microphone is off while the file plays. Its stream closes outside
    // the lock: closing waits for the capture callback.
    if (closeCapture)
        Sound()->CloseInputStream(&m_captureRelay);
    return true;
}

void ClientNode::StopTransmittingWaveFile(bool cancelTimer)
{
    bool deviceError = false;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (!m_soundprop.wavefiletransmitting)
            return;
        // Sound system 0 has no microphone to give back.
        if (m_soundprop.soundsystem != SOUNDSYSTEM_NOSOUND &&
            !Sound()->OpenInputStream(&m_captureRelay, m_soundprop.inputdeviceid, m_soundprop.samplerate,
                                                      m_soundprop.framesperbuffer))
            deviceError = true;
        if (!m_wavefile)
            VQFAIL("!m_wavefile.null()");
        else if (cancelTimer)
            CancelTimer(m_wavefile->timer_id);
        m_soundprop.wavefileecho = false;
        m_soundprop.wavefiletransmitting = false;
        m_wavefile.reset();
        // What the reactor owns changes under the lock; the own playback's
        // device closes on the opener's thread.
        if (clientuser_t self = GetUser(GetUserID()))
            CloseUserStreams(self);
    }
    if (deviceError && m_pListener)
        m_pListener->OnSoundDeviceError(m_soundprop.inputdeviceid);
}

int ClientNode::OnWaveFileTimer()
{
    std::shared_ptr<WaveFileTransmission> wave;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        wave = m_wavefile;
    }
    if (!wave)
    {
        VQFAIL("!m_wavefile.null()");
        return -1;
    }
    const int16_t* samples = nullptr;
    int32_t count = 0;
    const bool more = wave->ReadBlock(samples, count);
    if (!wave->started)
    {
        wave->started = true;
        if (m_pListener)
            m_pListener->OnUserTalking(GetUserID());
    }
    if (!more)
    {
        // Returning -1 ends this timer: nothing to cancel.
        wave->timer_id = -1;
        StopTransmittingWaveFile(false);
        if (m_pListener)
            m_pListener->OnUserStoppedTalking(GetUserID());
        return -1;
    }
    OnCapturedAudio(samples, count);
    return 0;
}

} // namespace client
} // namespace velmoran
