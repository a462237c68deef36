#include "client/SoundSystem.h"

#include "client/InputLevelMeter.h"

#include <portaudio.h>

#include <cmath>
#include <cstring>

namespace portaudio {

struct SoundSystem::InputStream
{
    AudioAcceptor* acceptor = nullptr;
    PaStream* stream = nullptr;
    int32_t samplesPerBuffer = 0;
    int32_t sampleRate = 0;
    int32_t soundSystem = 0;
    InputLevelMeter meter;
};

struct SoundSystem::OutputStream
{
    SoundSystem* owner = nullptr;
    StreamPlayer* player = nullptr;
    PaStream* stream = nullptr;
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
};

namespace {

const float HALF_CIRCLE = 3.1415f;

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
    if (m_initialized)
        Pa_Terminate();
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

    PaStreamParameters params;
    std::memset(&params, 0, sizeof(params));
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info->defaultLowInputLatency;
    PaError err = Pa_OpenStream(&record->stream, &params, nullptr, sampleRate, unsigned(samplesPerBuffer),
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
    // No lock here: the stop waits for the audio thread.
    Pa_StopStream(record->stream);
    PaError err = Pa_CloseStream(record->stream);
    {
        std::lock_guard<std::mutex> guard(m_inputLock);
        m_inputStreams.erase(acceptor);
    }
    if (err == paNoError)
        delete record;
    return true;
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
    if (!samples)
        return paContinue;
    stream->meter.Update(samples, int32_t(frames), stream->sampleRate);
    stream->acceptor->OnCapturedAudio(samples, int32_t(frames));
    return paContinue;
}

// ---- playback ----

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
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxOutputChannels <= 0)
        return false;

    OutputStream* record = new OutputStream;
    record->owner = this;
    record->player = player;
    record->samplesPerBuffer = samplesPerBuffer;
    record->channels = channels;
    record->sampleRate = sampleRate;
    record->soundSystem = SoundSystemOf(device);

    PaStreamParameters params;
    std::memset(&params, 0, sizeof(params));
    params.device = device;
    params.channelCount = channels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info->defaultLowOutputLatency;
    PaError err = Pa_OpenStream(&record->stream, nullptr, &params, sampleRate, unsigned(samplesPerBuffer),
                                paClipOff, &SoundSystem::OutputCallback, record);
    if (err != paNoError) {
        delete record;
        return false;
    }
    if (Pa_SetStreamFinishedCallback(record->stream, &SoundSystem::StreamFinishedCallback) != paNoError) {
        Pa_CloseStream(record->stream);
        delete record;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        m_outputStreams[player] = record;
    }
    if (!stopped && Pa_StartStream(record->stream) != paNoError) {
        CloseOutputStream(player);
        return false;
    }
    SetVolume(player, VOLUME_MAX);
    return true;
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
    }
    if (!record)
        return false;
    // No lock here: the stop waits for the audio thread, whose volume step
    // takes the output lock.
    record->stopping = true;
    if (Pa_IsStreamStopped(record->stream) == 0)
        Pa_StopStream(record->stream);
    Pa_SetStreamFinishedCallback(record->stream, nullptr);
    PaError err = Pa_CloseStream(record->stream);
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        m_outputStreams.erase(player);
    }
    if (err == paNoError)
        delete record;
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
    // A stream whose player ended it has completed but is not stopped; the
    // library starts it again only after a stop.
    if (Pa_IsStreamStopped(record->stream) == 0 && Pa_IsStreamActive(record->stream) == 0) {
        record->stopping = true;
        Pa_StopStream(record->stream);
    }
    record->playerEnded = false;
    record->stopping = false;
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
    record->stopping = true;
    bool stopped = Pa_StopStream(record->stream) == paNoError;
    record->playerEnded = false;
    record->stopping = false;
    return stopped;
}

bool SoundSystem::IsStreamStopped(StreamPlayer* player)
{
    PaStream* stream = OutputStreamOf(player);
    return stream && Pa_IsStreamStopped(stream) == 1;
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

void SoundSystem::ApplySoftwareVolume(OutputStream* stream, int16_t* buffer, int32_t samples)
{
    int32_t group = stream->player->GetSoundGroupID();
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
    bool goOn = stream->player->OnPlayback(buffer, int32_t(frames));
    // Volume and mute are ours on every sound system: ALSA has no per-stream volume.
    stream->owner->ApplySoftwareVolume(stream, buffer, int32_t(frames) * stream->channels);
    if (!goOn)
        stream->playerEnded = true;
    return goOn ? paContinue : paComplete;
}

void SoundSystem::StreamFinishedCallback(void* userData)
{
    OutputStream* stream = static_cast<OutputStream*>(userData);
    if (stream->playerEnded && !stream->stopping)
        stream->player->OnStreamFinished();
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
