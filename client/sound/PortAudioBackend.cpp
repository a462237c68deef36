/*
 * Implements AudioBackend over PortAudio. It maps the program's sound system ids to PortAudio host
 * API types and back, describes devices, and opens streams that run in one direction only, with
 * 16-bit samples. Streams are wrapped in PortAudioStream, which forwards PortAudio's callbacks to
 * the caller's AudioCallback and finished callback with the caller's userData. Every query gives
 * an empty answer (0, -1, false or null) until Initialize succeeds, and again after Terminate.
 */
#include "client/sound/PortAudioBackend.h"

#include "client/sound/SoundDevices.h"

#include <portaudio.h>

#include <cstring>

namespace velmoran {
namespace sound {

namespace {

// Ids other than the three handled here map to paInDevelopment.
PaHostApiTypeId HostApiOf(int32_t soundSystem)
{
    switch (soundSystem) {
    case SOUNDSYSTEM_MME: return paMME;
    case SOUNDSYSTEM_DSOUND: return paDirectSound;
    case SOUNDSYSTEM_ALSA: return paALSA;
    default: return paInDevelopment;
    }
}

// Null info, an unknown host API or an unhandled API type all give PORTAUDIO_NOSOUND.
int32_t SoundSystemOf(const PaDeviceInfo* info)
{
    const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    if (!api)
        return PORTAUDIO_NOSOUND;
    switch (api->type) {
    case paMME: return SOUNDSYSTEM_MME;
    case paDirectSound: return SOUNDSYSTEM_DSOUND;
    case paALSA: return SOUNDSYSTEM_ALSA;
    default: return PORTAUDIO_NOSOUND;
    }
}

// PortAudio gets this object as its userData, so the static trampolines below can reach the stored
// callbacks.
class PortAudioStream : public AudioStream
{
public:
    PortAudioStream(AudioCallback callback, void* userData) : m_callback(callback), m_userData(userData) {}

    PaError Open(const AudioStreamParams& params)
    {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(params.device);
        // Any input channel count picks input; the device must then have channels in that
        // direction, or paInvalidDevice is returned.
        const bool input = params.inputChannels > 0;
        if (!info || (input ? info->maxInputChannels : info->maxOutputChannels) <= 0)
            return paInvalidDevice;
        PaStreamParameters device;
        std::memset(&device, 0, sizeof(device));
        device.device = params.device;
        device.channelCount = input ? params.inputChannels : params.outputChannels;
        device.sampleFormat = paInt16;
        // Latency is the device's default, low or high as asked. Clipping is turned off.
        if (input)
            device.suggestedLatency =
                params.highLatency ? info->defaultHighInputLatency : info->defaultLowInputLatency;
        else
            device.suggestedLatency =
                params.highLatency ? info->defaultHighOutputLatency : info->defaultLowOutputLatency;
        // The device's own periods: the callers cut their blocks themselves.
        return Pa_OpenStream(&m_stream, input ? &device : nullptr, input ? nullptr : &device, params.sampleRate,
                             paFramesPerBufferUnspecified, paClipOff, &PortAudioStream::Callback, this);
    }

    bool SetFinishedCallback(AudioFinishedCallback finished) override
    {
        // This is stored before registering with PortAudio, so Finished finds it if it fires. A
        // null callback unregisters it.
        m_finished = finished;
        return Pa_SetStreamFinishedCallback(m_stream, finished ? &PortAudioStream::Finished : nullptr) ==
               paNoError;
    }
    bool Start() override { return Pa_StartStream(m_stream) == paNoError; }
    bool Stop() override { return Pa_StopStream(m_stream) == paNoError; }
    bool Abort() override { return Pa_AbortStream(m_stream) == paNoError; }
    bool Close() override { return Pa_CloseStream(m_stream) == paNoError; }
    // Both pass PortAudio's result through: 1, 0, or a negative error code.
    int IsStopped() override { return Pa_IsStreamStopped(m_stream); }
    int IsActive() override { return Pa_IsStreamActive(m_stream); }

private:
    static int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* userData)
    {
        PortAudioStream* stream = static_cast<PortAudioStream*>(userData);
        // Only AUDIO_COMPLETE ends the stream; any other result keeps it running.
        return stream->m_callback(input, output, frames, stream->m_userData) == AUDIO_COMPLETE ? paComplete
                                                                                               : paContinue;
    }
    static void Finished(void* userData)
    {
        PortAudioStream* stream = static_cast<PortAudioStream*>(userData);
        if (stream->m_finished)
            stream->m_finished(stream->m_userData);
    }

    PaStream* m_stream = nullptr;
    AudioCallback m_callback;
    AudioFinishedCallback m_finished = nullptr;
    void* m_userData;
};

} // namespace

bool PortAudioBackend::Initialize()
{
    // A failed Pa_Initialize leaves the flag false, so a later call tries again. A successful one
    // is not repeated.
    if (!m_initialized)
        m_initialized = Pa_Initialize() == paNoError;
    return m_initialized;
}

bool PortAudioBackend::HasSoundSystem(int32_t soundSystem)
{
    // PortAudio gives a negative index for a host API it does not have.
    return m_initialized && Pa_HostApiTypeIdToHostApiIndex(HostApiOf(soundSystem)) >= 0;
}

int32_t PortAudioBackend::GetDeviceCount()
{
    return m_initialized ? Pa_GetDeviceCount() : 0;
}

bool PortAudioBackend::GetDeviceInfo(int32_t device, AudioDeviceInfo& info)
{
    // The count is checked on each call because devices are numbered from 0 up to PortAudio's
    // current count.
    if (!m_initialized || device < 0 || device >= Pa_GetDeviceCount())
        return false;
    const PaDeviceInfo* pa = Pa_GetDeviceInfo(device);
    if (!pa)
        return false;
    info.name = pa->name ? pa->name : "";
    info.soundSystem = SoundSystemOf(pa);
    info.maxInputChannels = pa->maxInputChannels;
    info.maxOutputChannels = pa->maxOutputChannels;
    // The default rate is truncated to a whole number, so 44100.0 becomes 44100.
    info.defaultSampleRate = int32_t(pa->defaultSampleRate);
    return true;
}

int32_t PortAudioBackend::GetDefaultInputDevice()
{
    return m_initialized ? Pa_GetDefaultInputDevice() : -1;
}

int32_t PortAudioBackend::GetDefaultOutputDevice()
{
    return m_initialized ? Pa_GetDefaultOutputDevice() : -1;
}

AudioStream* PortAudioBackend::OpenStream(const AudioStreamParams& params)
{
    // A callback is required, and exactly one direction must have channels. For example, 2 in and
    // 2 out, or 0 and 0, are refused.
    if (!m_initialized || !params.callback || (params.inputChannels > 0) == (params.outputChannels > 0))
        return nullptr;
    PortAudioStream* stream = new PortAudioStream(params.callback, params.userData);
    // When opening fails, the wrapper is deleted here; otherwise it is handed to the caller.
    if (stream->Open(params) != paNoError) {
        delete stream;
        return nullptr;
    }
    return stream;
}

void PortAudioBackend::Terminate()
{
    // Terminate runs only after a successful Initialize; the flag is cleared either way.
    if (m_initialized)
        Pa_Terminate();
    m_initialized = false;
}

} // namespace sound
} // namespace velmoran
