#include "client/sound/CaptureStreams.h"

#include "client/sound/CallbackScope.h"
#include "client/sound/DeviceCaller.h"
#include "client/sound/InputLevelMeter.h"
#include "client/sound/SoundDevices.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace velmoran {
namespace sound {

struct CaptureStreams::InputStream
{
    // Cleared before the close, so a callback that comes late touches nothing.
    std::atomic<AudioAcceptor*> acceptor{nullptr};
    std::atomic<bool> inCallback{false};
    AudioStream* stream = nullptr;
    int32_t samplesPerBuffer = 0;
    int32_t sampleRate = 0;
    InputLevelMeter meter;
    // Steady-clock ms of the open or of the last callback.
    std::atomic<int64_t> lastCallbackMsec{0};
    // The acceptor's block as the device's periods fill it.
    std::vector<int16_t> block;
    int32_t filled = 0;
};

CaptureStreams::CaptureStreams(AudioBackend& backend, SoundDevices& devices, DeviceCaller& caller)
    : m_backend(backend), m_devices(devices), m_caller(caller)
{
}

CaptureStreams::~CaptureStreams() = default;

bool CaptureStreams::OpenInputStream(AudioAcceptor* acceptor, int32_t device, int32_t sampleRate,
                                     int32_t samplesPerBuffer, bool* unanswered)
{
    if (unanswered)
        *unanswered = false;
    if (!acceptor || !m_backend.IsInitialized() || samplesPerBuffer < 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_inputLock);
        if (m_inputStreams.count(acceptor))
            return false;
    }
    device = m_devices.ResolveInput(device);
    if (device < 0)
        return false;

    InputStream* record = new InputStream;
    record->samplesPerBuffer = samplesPerBuffer;
    record->sampleRate = sampleRate;
    record->block.resize(size_t(samplesPerBuffer));

    AudioStreamParams params;
    params.device = device;
    params.inputChannels = 1;
    params.sampleRate = sampleRate;
    // Capture is handed over a period at a time whatever the buffer, so a
    // longer one adds no delay, only slack for a late wake-up on a busy
    // machine: on ALSA's JACK plugin a capture that overruns stalls for good,
    // and the low setting overran there after 90 ms, the high one after 150.
    params.highLatency = true;
    // The device's own periods: asked for blocks that are no multiple of its
    // period, the library picks periods of whole blocks (two 40 ms packets on
    // a 16 ms device), which the audio waits through. The blocks are cut here.
    params.callback = &CaptureStreams::InputCallback;
    params.userData = record;
    // Started where it opens, under the same bound (its result is not
    // looked at). A start that ends late calls no acceptor: it is set only
    // once the open has answered.
    const DeviceCaller::Opened opened =
        m_caller.OpenBounded(m_backend, params, nullptr, true, [record] { delete record; });
    if (!opened.stream) {
        if (opened.answered)
            delete record;
        if (unanswered)
            *unanswered = !opened.answered;
        return false;
    }
    record->stream = opened.stream;
    record->lastCallbackMsec = DeviceCaller::NowMsec();
    record->acceptor = acceptor;
    std::lock_guard<std::mutex> guard(m_inputLock);
    m_inputStreams[acceptor] = record;
    return true;
}

bool CaptureStreams::CloseInputStream(AudioAcceptor* acceptor)
{
    InputStream* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_inputLock);
        record = FindInput(acceptor);
        if (!record)
            return false;
        m_inputStreams.erase(acceptor);
    }
    // No lock here: the stop waits for the audio thread. Aborted, not
    // drained: a stop waits for ever on a device that went away.
    if (m_caller.IsStalled(record->stream, record->lastCallbackMsec))
        m_caller.MarkLost();
    record->acceptor = nullptr;
    CallbackScope::WaitOut(record->inCallback);
    m_caller.CloseBounded(record->stream, [record](bool closed) {
        if (closed)
            delete record;
    });
    return true;
}

bool CaptureStreams::IsInputStalled(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    const bool stalled = record && m_caller.IsStalled(record->stream, record->lastCallbackMsec);
    if (stalled)
        m_caller.MarkLost();
    return stalled;
}

CaptureStreams::InputStream* CaptureStreams::FindInput(AudioAcceptor* acceptor)
{
    auto it = m_inputStreams.find(acceptor);
    return it == m_inputStreams.end() ? nullptr : it->second;
}

int32_t CaptureStreams::GetInputLevel(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    return record ? record->meter.GetLevel() : 0;
}

int32_t CaptureStreams::GetVoiceActivationLevel(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    return record ? record->meter.GetThreshold() : 0;
}

void CaptureStreams::SetVoiceActivationLevel(AudioAcceptor* acceptor, int32_t level)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    if (record)
        record->meter.SetThreshold(level);
}

bool CaptureStreams::IsVoiceActive(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    return record ? record->meter.IsVoiceActive() : false;
}

int CaptureStreams::InputCallback(const void* input, void*, unsigned long frames, void* userData)
{
    InputStream* stream = static_cast<InputStream*>(userData);
    const int16_t* samples = static_cast<const int16_t*>(input);
    stream->lastCallbackMsec = DeviceCaller::NowMsec();
    CallbackScope scope(stream->inCallback);
    AudioAcceptor* acceptor = stream->acceptor;
    if (!samples || !acceptor)
        return AUDIO_CONTINUE;
    if (stream->samplesPerBuffer == 0) {
        stream->meter.Update(samples, int32_t(frames), stream->sampleRate);
        acceptor->OnCapturedAudio(samples, int32_t(frames));
        return AUDIO_CONTINUE;
    }
    // A block goes on as soon as its last sample is in.
    for (int32_t left = int32_t(frames); left > 0;) {
        const int32_t take = std::min(left, stream->samplesPerBuffer - stream->filled);
        std::memcpy(stream->block.data() + stream->filled, samples, size_t(take) * sizeof(int16_t));
        stream->filled += take;
        samples += take;
        left -= take;
        if (stream->filled == stream->samplesPerBuffer) {
            stream->filled = 0;
            stream->meter.Update(stream->block.data(), stream->samplesPerBuffer, stream->sampleRate);
            acceptor->OnCapturedAudio(stream->block.data(), stream->samplesPerBuffer);
        }
    }
    return AUDIO_CONTINUE;
}

} // namespace sound
} // namespace velmoran
