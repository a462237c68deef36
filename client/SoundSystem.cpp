#include "client/SoundSystem.h"

#include "client/InputLevelMeter.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace portaudio {

struct SoundSystem::InputStream
{
    // Cleared before the close, so a callback that comes late touches nothing.
    std::atomic<AudioAcceptor*> acceptor{nullptr};
    std::atomic<bool> inCallback{false};
    PaStream* stream = nullptr;
    int32_t samplesPerBuffer = 0;
    int32_t sampleRate = 0;
    int32_t soundSystem = 0;
    InputLevelMeter meter;
    // Steady-clock ms of the open or of the last callback.
    std::atomic<int64_t> lastCallbackMsec{0};
    // The acceptor's block as the device's periods fill it.
    std::vector<int16_t> block;
    int32_t filled = 0;
};

struct SoundSystem::OutputStream
{
    SoundSystem* owner = nullptr;
    // Null while pooled and idle, and before a close.
    std::atomic<StreamPlayer*> player{nullptr};
    std::atomic<bool> inCallback{false};
    PaStream* stream = nullptr;
    // Pooled: runs from its open to its close; the player is fed only while
    // started, and its end is told from the callback.
    bool pooled = false;
    int32_t device = -1;
    std::atomic<bool> started{false};
    int64_t idleSinceMsec = 0;
    std::atomic<int32_t> volume{VOLUME_MAX};
    std::atomic<bool> mute{false};
    std::atomic<bool> autoPosition{true};
    // The player ended the stream (OnPlayback returned false); only that is
    // reported as finished, never a stop or close asked for by a host thread.
    std::atomic<bool> playerEnded{false};
    std::atomic<bool> stopping{false};
    int32_t samplesPerBuffer = 0;
    int32_t channels = 1;
    int32_t sampleRate = 0;
    int32_t soundSystem = 0;
    std::atomic<int64_t> lastCallbackMsec{0};
    // The player's last block and the frames of it not yet handed to the device.
    std::vector<int16_t> block;
    int32_t pending = 0;
    // Mixed onto this shared stream instead of a device stream of its own
    // (stream is null then); set while the shared stream's callback plays it.
    SharedOutput* shared = nullptr;
    std::atomic<bool> inSharedCallback{false};
};

struct SoundSystem::SharedOutput
{
    SoundSystem* owner = nullptr;
    PaStream* stream = nullptr;
    int32_t device = -1;
    int32_t sampleRate = 0;
    int32_t channels = 1;
    // Under the output lock.
    int32_t holders = 0;
    bool opening = false;
    // The players mixed onto it. The callback only copies them under this
    // lock (and marks each as played), so a caller may take it under the
    // output lock.
    std::mutex guestLock;
    std::vector<OutputStream*> guests;
    // The audio thread's own: this period's copy of the guests and one
    // guest's buffer, sized ahead so a period allocates nothing (past
    // PLAYING_RESERVE guests at once the copy grows there). No other thread
    // may touch them while the stream runs: the callback walks the copy
    // outside the guest lock.
    std::vector<OutputStream*> playing;
    std::vector<int16_t> block;
    std::atomic<int64_t> lastCallbackMsec{0};
};

namespace {

const float HALF_CIRCLE = 3.1415f;

int64_t NowMsec()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A running stream with no callback for this long has lost its device.
const int64_t DEVICE_STALL_MSEC = 1000;

// Players a shared stream's period takes without allocating.
const size_t PLAYING_RESERVE = 256;

// Marks a callback under way, so a close can wait until it has left.
class CallbackScope
{
public:
    explicit CallbackScope(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~CallbackScope() { m_flag = false; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// A callback only copies and decodes: it leaves within a period. Bounded all
// the same, as a close must be.
void WaitOutOfCallback(const std::atomic<bool>& inCallback)
{
    for (int i = 0; i < 1000 && inCallback.load(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

bool Stalled(PaStream* stream, const std::atomic<int64_t>& lastCallbackMsec)
{
    return Pa_IsStreamActive(stream) == 1 && NowMsec() - lastCallbackMsec.load() > DEVICE_STALL_MSEC;
}

PaHostApiTypeId HostApiOf(int32_t soundSystem)
{
    switch (soundSystem) {
    case SOUNDSYSTEM_MME: return paMME;
    case SOUNDSYSTEM_DSOUND: return paDirectSound;
    case SOUNDSYSTEM_ALSA: return paALSA;
    default: return paInDevelopment;
    }
}

int32_t SoundSystemOf(PaDeviceIndex device)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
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

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

std::wstring Widen(const char* text)
{
    // Device names are ALSA's: plain ASCII in practice; other bytes pass as they are.
    std::wstring wide;
    for (const char* p = text ? text : ""; *p; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}

// A 16-bit playback stream at the device's own periods (the player's blocks
// are served from its callback, so the output ring stays the device's
// smallest), with the device's low latency.
PaError OpenPlayback(PaStream** stream, PaDeviceIndex device, int32_t sampleRate, int32_t channels,
                     PaStreamCallback* callback, void* userData)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxOutputChannels <= 0)
        return paInvalidDevice;
    PaStreamParameters params;
    std::memset(&params, 0, sizeof(params));
    params.device = device;
    params.channelCount = channels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info->defaultLowOutputLatency;
    return Pa_OpenStream(stream, nullptr, &params, sampleRate, paFramesPerBufferUnspecified, paClipOff, callback,
                         userData);
}

} // namespace

SoundSystem* SoundSystem::Instance()
{
    static SoundSystem instance;
    return &instance;
}

SoundSystem::SoundSystem() : m_groupCounter(0), m_initialized(Pa_Initialize() == paNoError)
{
    m_soundGroups[0].reset(new SoundGroup);
}

SoundSystem::~SoundSystem()
{
    std::vector<OutputStream*> idle;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        m_stopping = true;
        idle.swap(m_idle);
    }
    m_idleChanged.notify_all();
    if (m_reaper.joinable())
        m_reaper.join();
    for (OutputStream* record : idle)
        CloseOutputRecord(record);
    std::vector<SharedOutput*> shared;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        // One still opening is its holder's to finish.
        for (SharedOutput* running : m_shared) {
            if (!running->opening)
                shared.push_back(running);
        }
        for (SharedOutput* running : shared)
            m_shared.erase(std::find(m_shared.begin(), m_shared.end(), running));
    }
    for (SharedOutput* running : shared)
        CloseShared(running);
    // After a device was lost the library's ending waits on, or asserts
    // about, the server that went away; the process ends anyway.
    if (m_initialized && !m_deviceLost)
        Pa_Terminate();
}

bool SoundSystem::CloseBounded(PaStream* stream, std::function<void(bool)> done)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    const int64_t wait = m_deviceLost ? LOST_CLOSE_WAIT_MSEC : CLOSE_WAIT_MSEC;
    std::thread([stream, state, done] {
        if (Pa_IsStreamStopped(stream) == 0)
            Pa_AbortStream(stream);
        Pa_SetStreamFinishedCallback(stream, nullptr);
        const bool closed = Pa_CloseStream(stream) == paNoError;
        done(closed);
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->done = true;
        }
        state->finished.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->finished.wait_for(lock, std::chrono::milliseconds(wait), [&] { return state->done; }))
        return true;
    // The server hangs: the library waits in its read. Its thread keeps the close.
    m_deviceLost = true;
    return false;
}

bool SoundSystem::ListDevices(int32_t soundSystem, bool input, std::vector<SoundDevice>& devices)
{
    if (soundSystem != SOUNDSYSTEM_MME && soundSystem != SOUNDSYSTEM_DSOUND && soundSystem != SOUNDSYSTEM_ALSA)
        return false;
    if (!m_initialized)
        return true;
    PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(HostApiOf(soundSystem));
    if (api < 0)
        return true; // this machine has no such sound system: an empty list
    PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->hostApi != api)
            continue;
        if ((input ? info->maxInputChannels : info->maxOutputChannels) <= 0)
            continue;
        SoundDevice device;
        device.deviceName = Widen(info->name);
        device.deviceID = i;
        device.maxInputChannels = info->maxInputChannels;
        device.maxOutputChannels = info->maxOutputChannels;
        devices.push_back(device);
    }
    return true;
}

bool SoundSystem::GetInputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices)
{
    return ListDevices(soundSystem, true, devices);
}

bool SoundSystem::GetOutputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices)
{
    return ListDevices(soundSystem, false, devices);
}

bool SoundSystem::CheckDevices(int32_t /*soundSystem*/, int32_t inputDevice, int32_t outputDevice)
{
    if (!m_initialized || inputDevice < 0 || outputDevice < 0 || inputDevice >= Pa_GetDeviceCount() ||
        outputDevice >= Pa_GetDeviceCount())
        return false;
    const PaDeviceInfo* in = Pa_GetDeviceInfo(inputDevice);
    const PaDeviceInfo* out = Pa_GetDeviceInfo(outputDevice);
    return in && out && in->maxInputChannels > 0 && out->maxOutputChannels > 0;
}

// ---- capture ----

bool SoundSystem::OpenInputStream(AudioAcceptor* acceptor, int32_t device, int32_t sampleRate,
                                  int32_t samplesPerBuffer)
{
    if (!acceptor || !m_initialized || samplesPerBuffer < 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_inputLock);
        if (m_inputStreams.count(acceptor))
            return false;
    }
    if (device == DEFAULT_DEVICE)
        device = Pa_GetDefaultInputDevice();
    if (device < 0 || device >= Pa_GetDeviceCount())
        return false;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels <= 0)
        return false;

    InputStream* record = new InputStream;
    record->acceptor = acceptor;
    record->samplesPerBuffer = samplesPerBuffer;
    record->sampleRate = sampleRate;
    record->soundSystem = SoundSystemOf(device);
    record->block.resize(size_t(samplesPerBuffer));

    PaStreamParameters params;
    std::memset(&params, 0, sizeof(params));
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    // Capture is handed over a period at a time whatever the buffer, so a
    // longer one adds no delay, only slack for a late wake-up on a busy
    // machine: on ALSA's JACK plugin a capture that overruns stalls for good,
    // and the low setting overran there after 90 ms, the high one after 150.
    params.suggestedLatency = info->defaultHighInputLatency;
    // The device's own periods: asked for blocks that are no multiple of its
    // period, the library picks periods of whole blocks (two 40 ms packets on
    // a 16 ms device), which the audio waits through. The blocks are cut here.
    PaError err = Pa_OpenStream(&record->stream, &params, nullptr, sampleRate, paFramesPerBufferUnspecified,
                                paClipOff, &SoundSystem::InputCallback, record);
    if (err != paNoError) {
        delete record;
        return false;
    }
    {
        // Stored before the start, so the level getters find it at the first callback.
        std::lock_guard<std::mutex> guard(m_inputLock);
        m_inputStreams[acceptor] = record;
    }
    record->lastCallbackMsec = NowMsec();
    Pa_StartStream(record->stream);
    return true;
}

bool SoundSystem::CloseInputStream(AudioAcceptor* acceptor)
{
    InputStream* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_inputLock);
        record = FindInput(acceptor);
    }
    if (!record)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_inputLock);
        m_inputStreams.erase(acceptor);
    }
    // No lock here: the stop waits for the audio thread. Aborted, not
    // drained: a stop waits for ever on a device that went away.
    if (Stalled(record->stream, record->lastCallbackMsec))
        m_deviceLost = true;
    record->acceptor = nullptr;
    WaitOutOfCallback(record->inCallback);
    CloseBounded(record->stream, [record](bool closed) {
        if (closed)
            delete record;
    });
    return true;
}

bool SoundSystem::IsInputStalled(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    const bool stalled = record && Stalled(record->stream, record->lastCallbackMsec);
    if (stalled)
        m_deviceLost = true;
    return stalled;
}

SoundSystem::InputStream* SoundSystem::FindInput(AudioAcceptor* acceptor)
{
    auto it = m_inputStreams.find(acceptor);
    return it == m_inputStreams.end() ? nullptr : it->second;
}

int32_t SoundSystem::GetInputLevel(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    return record ? record->meter.GetLevel() : 0;
}

int32_t SoundSystem::GetVoiceActivationLevel(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    return record ? record->meter.GetThreshold() : 0;
}

void SoundSystem::SetVoiceActivationLevel(AudioAcceptor* acceptor, int32_t level)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    if (record)
        record->meter.SetThreshold(level);
}

bool SoundSystem::IsVoiceActive(AudioAcceptor* acceptor)
{
    std::lock_guard<std::mutex> guard(m_inputLock);
    InputStream* record = FindInput(acceptor);
    return record ? record->meter.IsVoiceActive() : false;
}

int SoundSystem::InputCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                               PaStreamCallbackFlags, void* userData)
{
    InputStream* stream = static_cast<InputStream*>(userData);
    const int16_t* samples = static_cast<const int16_t*>(input);
    stream->lastCallbackMsec = NowMsec();
    CallbackScope scope(stream->inCallback);
    AudioAcceptor* acceptor = stream->acceptor;
    if (!samples || !acceptor)
        return paContinue;
    if (stream->samplesPerBuffer == 0) {
        stream->meter.Update(samples, int32_t(frames), stream->sampleRate);
        acceptor->OnCapturedAudio(samples, int32_t(frames));
        return paContinue;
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
    return paContinue;
}

// ---- playback ----

SoundSystem::OutputStream* SoundSystem::OpenOutputRecord(int32_t device, int32_t sampleRate, int32_t channels,
                                                         int32_t samplesPerBuffer)
{
    OutputStream* record = new OutputStream;
    record->owner = this;
    record->device = device;
    record->samplesPerBuffer = samplesPerBuffer;
    record->channels = channels;
    record->sampleRate = sampleRate;
    record->soundSystem = SoundSystemOf(device);
    record->block.resize(size_t(samplesPerBuffer) * size_t(channels));

    if (OpenPlayback(&record->stream, device, sampleRate, channels, &SoundSystem::OutputCallback, record) !=
        paNoError) {
        delete record;
        return nullptr;
    }
    if (Pa_SetStreamFinishedCallback(record->stream, &SoundSystem::StreamFinishedCallback) != paNoError) {
        Pa_CloseStream(record->stream);
        delete record;
        return nullptr;
    }
    return record;
}

bool SoundSystem::OpenOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels,
                                   int32_t samplesPerBuffer, bool stopped)
{
    if (!player || !m_initialized || channels < 1 || samplesPerBuffer < 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player))
            return false;
    }
    if (device == DEFAULT_DEVICE)
        device = Pa_GetDefaultOutputDevice();
    if (device < 0 || device >= Pa_GetDeviceCount())
        return false;
    OutputStream* record = OpenOutputRecord(device, sampleRate, channels, samplesPerBuffer);
    if (!record)
        return false;
    record->player = player;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        m_outputStreams[player] = record;
    }
    record->lastCallbackMsec = NowMsec();
    if (!stopped && Pa_StartStream(record->stream) != paNoError) {
        CloseOutputStream(player);
        return false;
    }
    SetVolume(player, VOLUME_MAX);
    return true;
}

bool SoundSystem::OpenPooledOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels)
{
    if (!player || !m_initialized || channels < 1)
        return false;
    if (device == DEFAULT_DEVICE)
        device = Pa_GetDefaultOutputDevice();
    if (device < 0 || device >= Pa_GetDeviceCount())
        return false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player))
            return false;
        const int64_t now = NowMsec();
        // Mixed onto the shared stream when it runs: nothing to open. One
        // whose device stopped calling takes no one new.
        SharedOutput* shared = FindShared(device, sampleRate, channels);
        if (shared && !shared->opening && now - shared->lastCallbackMsec.load() <= DEVICE_STALL_MSEC) {
            OutputStream* record = new OutputStream;
            record->owner = this;
            record->device = device;
            record->channels = channels;
            record->sampleRate = sampleRate;
            record->soundSystem = SoundSystemOf(device);
            record->pooled = true;
            record->shared = shared;
            record->lastCallbackMsec = now;
            record->player = player;
            {
                std::lock_guard<std::mutex> guests(shared->guestLock);
                shared->guests.push_back(record);
            }
            m_outputStreams[player] = record;
            return true;
        }
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
            OutputStream* record = *it;
            // One whose device stopped calling is left to the reaper.
            if (record->device != device || record->sampleRate != sampleRate || record->channels != channels ||
                now - record->lastCallbackMsec.load() > DEVICE_STALL_MSEC)
                continue;
            m_idle.erase(it);
            record->volume = VOLUME_MAX;
            record->mute = false;
            record->autoPosition = true;
            record->playerEnded = false;
            record->stopping = false;
            record->started = false;
            record->player = player;
            m_outputStreams[player] = record;
            return true;
        }
    }
    OutputStream* record = OpenOutputRecord(device, sampleRate, channels, 0);
    if (!record)
        return false;
    record->pooled = true;
    record->player = player;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player)) {
            record->player = nullptr;
            CloseOutputRecord(record);
            return false;
        }
        m_outputStreams[player] = record;
    }
    // Running from here on: silent until the player is started.
    record->lastCallbackMsec = NowMsec();
    if (Pa_StartStream(record->stream) != paNoError) {
        {
            std::lock_guard<std::mutex> guard(m_outputLock);
            m_outputStreams.erase(player);
        }
        record->player = nullptr;
        CloseOutputRecord(record);
        return false;
    }
    return true;
}

SoundSystem::SharedOutput* SoundSystem::FindShared(int32_t device, int32_t sampleRate, int32_t channels)
{
    for (SharedOutput* shared : m_shared) {
        if (shared->device == device && shared->sampleRate == sampleRate && shared->channels == channels)
            return shared;
    }
    return nullptr;
}

bool SoundSystem::HoldSharedOutput(int32_t device, int32_t sampleRate, int32_t channels)
{
    if (channels < 1 || sampleRate <= 0 || !IsOutputDevice(device))
        return false;
    if (device == DEFAULT_DEVICE)
        device = Pa_GetDefaultOutputDevice();
    std::unique_lock<std::mutex> lock(m_outputLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_WAIT_MSEC);
    for (;;) {
        if (m_stopping)
            return false;
        SharedOutput* shared = FindShared(device, sampleRate, channels);
        if (!shared)
            break;
        if (!shared->opening) {
            ++shared->holders;
            return true;
        }
        // Another holder opens it; a server that never answers that open
        // leaves this one to do without.
        if (m_sharedChanged.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
    SharedOutput* shared = new SharedOutput;
    shared->owner = this;
    shared->device = device;
    shared->sampleRate = sampleRate;
    shared->channels = channels;
    shared->opening = true;
    shared->block.resize(size_t(8192) * size_t(channels));
    shared->playing.reserve(PLAYING_RESERVE);
    m_shared.push_back(shared);
    lock.unlock();

    bool opened =
        OpenPlayback(&shared->stream, device, sampleRate, channels, &SoundSystem::SharedCallback, shared) == paNoError;
    shared->lastCallbackMsec = NowMsec();
    if (opened && Pa_StartStream(shared->stream) != paNoError) {
        CloseBounded(shared->stream, [](bool) {});
        opened = false;
    }
    lock.lock();
    shared->opening = false;
    if (!opened) {
        m_shared.erase(std::find(m_shared.begin(), m_shared.end(), shared));
        delete shared;
    } else {
        ++shared->holders;
    }
    lock.unlock();
    m_sharedChanged.notify_all();
    return opened;
}

void SoundSystem::ReleaseSharedOutput(int32_t device, int32_t sampleRate, int32_t channels)
{
    if (device == DEFAULT_DEVICE && m_initialized)
        device = Pa_GetDefaultOutputDevice();
    SharedOutput* closing = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        SharedOutput* shared = FindShared(device, sampleRate, channels);
        if (!shared || shared->opening || shared->holders == 0)
            return;
        --shared->holders;
        std::lock_guard<std::mutex> guests(shared->guestLock);
        if (shared->holders == 0 && shared->guests.empty()) {
            m_shared.erase(std::find(m_shared.begin(), m_shared.end(), shared));
            closing = shared;
        }
    }
    if (closing)
        CloseShared(closing);
}

SoundSystem::SharedOutput* SoundSystem::LeaveShared(OutputStream* record)
{
    SharedOutput* shared = record->shared;
    std::lock_guard<std::mutex> guard(m_outputLock);
    std::lock_guard<std::mutex> guests(shared->guestLock);
    shared->guests.erase(std::find(shared->guests.begin(), shared->guests.end(), record));
    if (shared->holders > 0 || !shared->guests.empty() || m_stopping)
        return nullptr;
    m_shared.erase(std::find(m_shared.begin(), m_shared.end(), shared));
    return shared;
}

void SoundSystem::CloseShared(SharedOutput* shared)
{
    if (Stalled(shared->stream, shared->lastCallbackMsec))
        m_deviceLost = true;
    CloseBounded(shared->stream, [shared](bool closed) {
        if (closed)
            delete shared;
    });
}

size_t SoundSystem::GetSharedStreamCount()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    size_t running = 0;
    for (SharedOutput* shared : m_shared)
        running += shared->opening ? 0 : 1;
    return running;
}

size_t SoundSystem::GetSharedPlayerCount()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    size_t players = 0;
    for (SharedOutput* shared : m_shared) {
        std::lock_guard<std::mutex> guests(shared->guestLock);
        players += shared->guests.size();
    }
    return players;
}

size_t SoundSystem::GetIdleStreamCount()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    return m_idle.size();
}

void SoundSystem::CloseIdleStreams()
{
    std::vector<OutputStream*> idle;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        idle.swap(m_idle);
    }
    for (OutputStream* record : idle)
        CloseOutputRecord(record);
}

void SoundSystem::RunReaper()
{
    std::unique_lock<std::mutex> lock(m_outputLock);
    while (!m_stopping && !m_idle.empty()) {
        OutputStream* oldest = m_idle.front();
        const int64_t left = oldest->idleSinceMsec + POOL_IDLE_MSEC - NowMsec();
        if (left > 0) {
            m_idleChanged.wait_for(lock, std::chrono::milliseconds(left));
            continue;
        }
        m_idle.erase(m_idle.begin());
        lock.unlock();
        CloseOutputRecord(oldest);
        lock.lock();
    }
    m_reaperRunning = false;
}

void SoundSystem::CloseOutputRecord(OutputStream* record)
{
    record->stopping = true;
    if (Stalled(record->stream, record->lastCallbackMsec))
        m_deviceLost = true;
    CloseBounded(record->stream, [record](bool closed) {
        if (closed)
            delete record;
    });
}

bool SoundSystem::IsOutputDevice(int32_t device)
{
    if (!m_initialized)
        return false;
    if (device == DEFAULT_DEVICE)
        device = Pa_GetDefaultOutputDevice();
    if (device < 0 || device >= Pa_GetDeviceCount())
        return false;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    return info && info->maxOutputChannels > 0;
}

bool SoundSystem::CloseOutputStream(StreamPlayer* player)
{
    OutputStream* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        record = FindOutput(player);
        if (!record)
            return false;
        m_outputStreams.erase(player);
    }
    // No lock here: the stop waits for the audio thread, whose volume step
    // takes the output lock. The player is let go first: a close that the
    // library does not finish must not call it later.
    record->started = false;
    record->player = nullptr;
    if (record->shared) {
        // Mixed onto a shared stream: once its callback has let go of the
        // record, nothing else has it.
        SharedOutput* unused = LeaveShared(record);
        WaitOutOfCallback(record->inSharedCallback);
        delete record;
        if (unused)
            CloseShared(unused);
        return true;
    }
    WaitOutOfCallback(record->inCallback);
    const bool healthy = !m_deviceLost && NowMsec() - record->lastCallbackMsec.load() <= DEVICE_STALL_MSEC;
    if (record->pooled && healthy) {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (!m_stopping) {
            record->playerEnded = false;
            record->idleSinceMsec = NowMsec();
            m_idle.push_back(record);
            if (!m_reaperRunning) {
                // A reaper that ended has left the lock for good: the join is quick.
                if (m_reaper.joinable())
                    m_reaper.join();
                m_reaperRunning = true;
                m_reaper = std::thread([this] { RunReaper(); });
            }
            return true;
        }
    }
    CloseOutputRecord(record);
    return true;
}

SoundSystem::OutputStream* SoundSystem::FindOutput(StreamPlayer* player)
{
    auto it = m_outputStreams.find(player);
    return it == m_outputStreams.end() ? nullptr : it->second;
}

PaStream* SoundSystem::OutputStreamOf(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->stream : nullptr;
}

bool SoundSystem::StartStream(StreamPlayer* player)
{
    OutputStream* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        record = FindOutput(player);
    }
    if (!record)
        return false;
    if (record->pooled) {
        // It runs already: the player's first buffer is the next period.
        record->playerEnded = false;
        record->stopping = false;
        record->started = true;
        return true;
    }
    // A stream whose player ended it has completed but is not stopped; the
    // library starts it again only after a stop.
    if (Pa_IsStreamStopped(record->stream) == 0 && Pa_IsStreamActive(record->stream) == 0) {
        record->stopping = true;
        Pa_StopStream(record->stream);
    }
    record->playerEnded = false;
    record->stopping = false;
    record->pending = 0; // the audio thread is stopped: what was left is stale
    record->lastCallbackMsec = NowMsec();
    return Pa_StartStream(record->stream) == paNoError;
}

bool SoundSystem::StopStream(StreamPlayer* player)
{
    OutputStream* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        record = FindOutput(player);
    }
    if (!record)
        return false;
    if (record->pooled) {
        record->started = false;
        return true;
    }
    record->stopping = true;
    // Played out, unless the device went away: then that would never end.
    const bool lost = Stalled(record->stream, record->lastCallbackMsec);
    if (lost)
        m_deviceLost = true;
    bool stopped = (lost ? Pa_AbortStream(record->stream) : Pa_StopStream(record->stream)) == paNoError;
    record->playerEnded = false;
    record->stopping = false;
    return stopped;
}

bool SoundSystem::IsStreamStopped(StreamPlayer* player)
{
    bool pooledStopped = false;
    PaStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        OutputStream* record = FindOutput(player);
        if (!record)
            return false;
        if (record->pooled)
            pooledStopped = !record->started;
        else
            stream = record->stream;
    }
    return stream ? Pa_IsStreamStopped(stream) == 1 : pooledStopped;
}

void SoundSystem::SetVolume(StreamPlayer* player, int32_t volume)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    if (record)
        record->volume = Clamp(volume, 0, VOLUME_MAX);
}

int32_t SoundSystem::GetVolume(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->volume.load() : 0;
}

void SoundSystem::SetMute(StreamPlayer* player, bool mute)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    if (record)
        record->mute = mute;
}

bool SoundSystem::IsMute(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->mute.load() : false;
}

void SoundSystem::SetAutoPosition(StreamPlayer* player, bool enable)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    if (record)
        record->autoPosition = enable;
}

bool SoundSystem::IsAutoPosition(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->autoPosition.load() : false;
}

void SoundSystem::SetPosition(StreamPlayer*, float, float, float)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
}

bool SoundSystem::GetPosition(StreamPlayer*, float&, float&, float&)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    return false;
}

void SoundSystem::SetSampleRate(StreamPlayer*, int32_t)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
}

int32_t SoundSystem::GetSampleRate(StreamPlayer*)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    return 0;
}

void SoundSystem::ApplySoftwareVolume(OutputStream* stream, StreamPlayer* player, int16_t* buffer, int32_t samples)
{
    int32_t group = player->GetSoundGroupID();
    int32_t master = VOLUME_MAX;
    bool muteAll = false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        auto it = m_soundGroups.find(group);
        if (it != m_soundGroups.end()) {
            master = it->second->masterVolume;
            muteAll = it->second->muteAll;
        }
    }
    int32_t volume = stream->volume;
    if (master == 0 || volume == 0 || stream->mute || muteAll) {
        std::memset(buffer, 0, size_t(samples) * sizeof(int16_t));
        return;
    }
    if (master == VOLUME_MAX && volume == VOLUME_MAX)
        return;
    // Both volumes scale linearly; their product is below 1, so no clipping.
    const int32_t full = VOLUME_MAX * VOLUME_MAX;
    int32_t factor = volume * master;
    for (int32_t i = 0; i < samples; ++i)
        buffer[i] = static_cast<int16_t>(int32_t(buffer[i]) * factor / full);
}

int SoundSystem::OutputCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                PaStreamCallbackFlags, void* userData)
{
    OutputStream* stream = static_cast<OutputStream*>(userData);
    int16_t* buffer = static_cast<int16_t*>(output);
    stream->lastCallbackMsec = NowMsec();
    CallbackScope scope(stream->inCallback);
    StreamPlayer* player = stream->player;
    if (!player || (stream->pooled && (!stream->started || stream->playerEnded))) {
        // Idle in the pool, or let go before a close.
        std::memset(buffer, 0, size_t(frames) * size_t(stream->channels) * sizeof(int16_t));
        return paContinue;
    }
    if (stream->samplesPerBuffer == 0) {
        bool goOn = player->OnPlayback(buffer, int32_t(frames));
        // Volume and mute are ours on every sound system: ALSA has no per-stream volume.
        stream->owner->ApplySoftwareVolume(stream, player, buffer, int32_t(frames) * stream->channels);
        if (goOn)
            return paContinue;
        stream->playerEnded = true;
        if (!stream->pooled)
            return paComplete;
        // A pooled stream runs on for the next player: the end is told here.
        stream->started = false;
        if (!stream->stopping)
            player->OnStreamFinished();
        return paContinue;
    }
    // The player fills a block when the device needs its first frame, not
    // before; the rest of it serves the next periods.
    const int32_t channels = stream->channels;
    for (int32_t left = int32_t(frames); left > 0;) {
        if (stream->pending == 0) {
            if (stream->playerEnded) {
                std::memset(buffer, 0, size_t(left) * size_t(channels) * sizeof(int16_t));
                return paComplete;
            }
            int16_t* block = stream->block.data();
            if (!player->OnPlayback(block, stream->samplesPerBuffer))
                stream->playerEnded = true;
            stream->owner->ApplySoftwareVolume(stream, player, block, stream->samplesPerBuffer * channels);
            stream->pending = stream->samplesPerBuffer;
        }
        const int32_t take = std::min(left, stream->pending);
        const int32_t from = stream->samplesPerBuffer - stream->pending;
        std::memcpy(buffer, stream->block.data() + size_t(from) * size_t(channels),
                    size_t(take) * size_t(channels) * sizeof(int16_t));
        buffer += size_t(take) * size_t(channels);
        stream->pending -= take;
        left -= take;
    }
    return stream->playerEnded && stream->pending == 0 ? paComplete : paContinue;
}

int SoundSystem::SharedCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                PaStreamCallbackFlags, void* userData)
{
    SharedOutput* shared = static_cast<SharedOutput*>(userData);
    int16_t* buffer = static_cast<int16_t*>(output);
    const int64_t now = NowMsec();
    shared->lastCallbackMsec = now;
    const size_t samples = size_t(frames) * size_t(shared->channels);
    std::memset(buffer, 0, samples * sizeof(int16_t));
    {
        // Marked under the lock: a close that removed a guest after this
        // waits until the period has let go of it.
        std::lock_guard<std::mutex> guests(shared->guestLock);
        shared->playing.assign(shared->guests.begin(), shared->guests.end());
        for (OutputStream* guest : shared->playing)
            guest->inSharedCallback = true;
    }
    if (shared->block.size() < samples)
        shared->block.resize(samples);
    int16_t* block = shared->block.data();
    for (OutputStream* guest : shared->playing) {
        guest->lastCallbackMsec = now;
        StreamPlayer* player = guest->player;
        if (player && guest->started && !guest->playerEnded) {
            const bool goOn = player->OnPlayback(block, int32_t(frames));
            shared->owner->ApplySoftwareVolume(guest, player, block, int32_t(samples));
            for (size_t i = 0; i < samples; ++i) {
                const int32_t sum = int32_t(buffer[i]) + int32_t(block[i]);
                buffer[i] = int16_t(sum > INT16_MAX ? INT16_MAX : (sum < INT16_MIN ? INT16_MIN : sum));
            }
            if (!goOn) {
                // As on a pooled stream of its own: the end is told here.
                guest->playerEnded = true;
                guest->started = false;
                if (!guest->stopping)
                    player->OnStreamFinished();
            }
        }
        guest->inSharedCallback = false;
    }
    return paContinue;
}

void SoundSystem::StreamFinishedCallback(void* userData)
{
    OutputStream* stream = static_cast<OutputStream*>(userData);
    CallbackScope scope(stream->inCallback);
    StreamPlayer* player = stream->player;
    if (player && stream->playerEnded && !stream->stopping)
        player->OnStreamFinished();
}

// ---- sound groups ----

int32_t SoundSystem::NewSoundGroup()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    int32_t id = ++m_groupCounter;
    m_soundGroups[id].reset(new SoundGroup);
    return id;
}

void SoundSystem::RemoveSoundGroup(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (groupID != 0)
        m_soundGroups.erase(groupID);
}

void SoundSystem::SetMasterVolume(int32_t groupID, int32_t volume)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    if (it != m_soundGroups.end())
        it->second->masterVolume = Clamp(volume, 0, VOLUME_MAX);
}

int32_t SoundSystem::GetMasterVolume(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    return it == m_soundGroups.end() ? VOLUME_MAX : it->second->masterVolume.load();
}

void SoundSystem::SetAllMute(int32_t groupID, bool mute)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    if (it != m_soundGroups.end())
        it->second->muteAll = mute;
}

bool SoundSystem::IsAllMute(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    return it != m_soundGroups.end() && it->second->muteAll;
}

void SoundSystem::SetAutoPositioning(int32_t groupID, bool enable)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    if (it != m_soundGroups.end())
        it->second->autoPosition = enable;
}

bool SoundSystem::IsAutoPositioning(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    return it != m_soundGroups.end() && it->second->autoPosition;
}

std::vector<SoundSystem::Placement> SoundSystem::AutoPositionPlayers(int32_t groupID, bool force)
{
    std::vector<Placement> placements;
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto group = m_soundGroups.find(groupID);
    if (group == m_soundGroups.end() || !group->second->autoPosition)
        return placements;
    std::vector<StreamPlayer*> players;
    for (const auto& entry : m_outputStreams) {
        if (entry.first->GetSoundGroupID() == groupID && (force || entry.second->autoPosition))
            players.push_back(entry.first);
    }
    float n = float(players.size());
    for (size_t i = 0; i < players.size(); ++i) {
        float angle = float(i + 1) / (n + 1.0f) * HALF_CIRCLE;
        Placement p{players[i], std::cos(angle), std::sin(angle), 0.0f};
        placements.push_back(p);
    }
    // Placement has no effect on these streams; the positions are only reported.
    return placements;
}

} // namespace portaudio
