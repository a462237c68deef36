#include "client/sound/PlaybackMixer.h"

#include "client/sound/CallbackScope.h"
#include "client/sound/DeviceCaller.h"
#include "client/sound/PlaybackResampler.h"
#include "client/sound/SoftLimiter.h"
#include "client/sound/SoundDevices.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace velmoran {
namespace sound {

struct PlaybackMixer::OutputStream
{
    PlaybackMixer* owner = nullptr;
    // Null while pooled and idle, and before a close.
    std::atomic<StreamPlayer*> player{nullptr};
    std::atomic<bool> inCallback{false};
    AudioStream* stream = nullptr;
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
    std::atomic<int64_t> lastCallbackMsec{0};
    // The player's last block and the frames of it not yet handed to the device.
    std::vector<int16_t> block;
    int32_t pending = 0;
    // Mixed onto this shared stream instead of a device stream of its own
    // (stream is null then); set while the shared stream's callback plays it.
    SharedOutput* shared = nullptr;
    std::atomic<bool> inSharedCallback{false};
    // The device plays at another rate than the player's: converted there.
    // Set before the record plays; reset on the audio thread when a start
    // asked for it.
    std::unique_ptr<PlaybackResampler> resampler;
    std::atomic<bool> resetResampler{false};

    // A player of fixed blocks, seen as one that fills any number of frames:
    // what the device's periods and the resampler take from it.
    struct BlockReader : StreamPlayer
    {
        explicit BlockReader(OutputStream& output) : stream(output) {}
        // False once the player ended and its last block went out.
        bool OnPlayback(int16_t* buffer, int32_t frames) override;
        void OnStreamFinished() override {}
        int32_t GetSoundGroupID() override { return 0; }

        OutputStream& stream;
    };
    BlockReader blocks{*this};
};

struct PlaybackMixer::SharedOutput
{
    PlaybackMixer* owner = nullptr;
    AudioStream* stream = nullptr;
    int32_t device = -1;
    int32_t sampleRate = 0;
    int32_t channels = 1;
    // What the device took: the players' rate, or one they are converted to.
    // Written before each open, so the callback (the limiter's clock) reads
    // a settled value.
    int32_t deviceRate = 0;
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
    // The period's sum, before the limiter brings it into 16 bits.
    std::vector<int32_t> mix;
    SoftLimiter limiter;
    std::atomic<int64_t> lastCallbackMsec{0};
};

namespace {

const float HALF_CIRCLE = 3.1415f;

const int64_t DEVICE_STALL_MSEC = DeviceCaller::DEVICE_STALL_MSEC;

// Rates a device that refuses the players' own is asked for.
const int32_t COMMON_RATES[] = {48000, 44100, 32000, 16000, 8000};

// Players a shared stream's period takes without allocating.
const size_t PLAYING_RESERVE = 256;

// Frames of a shared stream's period that it mixes without allocating.
const size_t PERIOD_RESERVE = 8192;

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

} // namespace

PlaybackMixer::PlaybackMixer(AudioBackend& backend, SoundDevices& devices, DeviceCaller& caller)
    : m_backend(backend), m_devices(devices), m_caller(caller)
{
    m_soundGroups[0].reset(new SoundGroup);
}

PlaybackMixer::~PlaybackMixer()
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
}

// The player's blocks are served from its callback, so the output ring stays
// the device's smallest. Bounded, as every open.
DeviceCaller::Opened PlaybackMixer::OpenPlayback(int32_t device, int32_t sampleRate, int32_t channels,
                                                 AudioCallback callback, void* userData, AudioFinishedCallback finished,
                                                 int32_t* openedRate, bool start, std::function<void()> release)
{
    AudioStreamParams params;
    params.device = device;
    params.outputChannels = channels;
    params.callback = callback;
    params.userData = userData;
    // A device may take one rate only (a USB headset's 48 kHz): the players'
    // rate first, then the device's own, then the common ones.
    std::vector<int32_t> rates{sampleRate};
    if (openedRate) {
        AudioDeviceInfo info;
        if (m_backend.GetDeviceInfo(device, info) && info.defaultSampleRate > 0)
            rates.push_back(info.defaultSampleRate);
        for (int32_t common : COMMON_RATES)
            rates.push_back(common);
    }
    std::vector<int32_t> tried;
    for (int32_t rate : rates) {
        if (std::find(tried.begin(), tried.end(), rate) != tried.end())
            continue;
        tried.push_back(rate);
        params.sampleRate = rate;
        // Before the open: a stream that starts there may read it at once.
        if (openedRate)
            *openedRate = rate;
        const DeviceCaller::Opened opened = m_caller.OpenBounded(m_backend, params, finished, start, release);
        // A device that does not answer is not asked again.
        if (opened.stream || !opened.answered)
            return opened;
    }
    return DeviceCaller::Opened();
}

PlaybackMixer::OutputStream* PlaybackMixer::OpenOutputRecord(int32_t device, int32_t sampleRate, int32_t channels,
                                                             int32_t samplesPerBuffer, bool pooled, bool start)
{
    OutputStream* record = new OutputStream;
    record->owner = this;
    record->device = device;
    record->samplesPerBuffer = samplesPerBuffer;
    record->channels = channels;
    record->sampleRate = sampleRate;
    record->pooled = pooled;
    record->block.resize(size_t(samplesPerBuffer) * size_t(channels));

    // The stream starts where it opens, with no player yet: silent until
    // the caller sets one, so a start that ends late calls no player.
    int32_t deviceRate = sampleRate;
    const DeviceCaller::Opened opened =
        OpenPlayback(device, sampleRate, channels, &PlaybackMixer::OutputCallback, record,
                     &PlaybackMixer::StreamFinishedCallback, &deviceRate, start,
                     [record] { delete record; });
    if (!opened.stream) {
        if (opened.answered)
            delete record;
        return nullptr;
    }
    record->stream = opened.stream;
    record->lastCallbackMsec = DeviceCaller::NowMsec();
    if (start && !opened.started) {
        CloseOutputRecord(record);
        return nullptr;
    }
    if (deviceRate != sampleRate)
        record->resampler.reset(new PlaybackResampler(channels, sampleRate, deviceRate));
    return record;
}

bool PlaybackMixer::OpenOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels,
                                   int32_t samplesPerBuffer, bool stopped)
{
    if (!player || !m_backend.IsInitialized() || channels < 1 || samplesPerBuffer < 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player))
            return false;
    }
    device = m_devices.ResolveOutput(device);
    if (device < 0)
        return false;
    OutputStream* record = OpenOutputRecord(device, sampleRate, channels, samplesPerBuffer, false, !stopped);
    if (!record)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player)) {
            CloseOutputRecord(record);
            return false;
        }
        m_outputStreams[player] = record;
    }
    record->player = player;
    SetVolume(player, VOLUME_MAX);
    return true;
}

bool PlaybackMixer::OpenPooledOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels)
{
    if (!player || !m_backend.IsInitialized() || channels < 1)
        return false;
    device = m_devices.ResolveOutput(device);
    if (device < 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player))
            return false;
        const int64_t now = DeviceCaller::NowMsec();
        // Mixed onto the shared stream when it runs: nothing to open. One
        // whose device stopped calling takes no one new.
        SharedOutput* shared = FindShared(device, sampleRate, channels);
        if (shared && !shared->opening && now - shared->lastCallbackMsec.load() <= DEVICE_STALL_MSEC) {
            OutputStream* record = new OutputStream;
            record->owner = this;
            record->device = device;
            record->channels = channels;
            record->sampleRate = sampleRate;
            record->pooled = true;
            record->shared = shared;
            if (shared->deviceRate != sampleRate)
                record->resampler.reset(new PlaybackResampler(channels, sampleRate, shared->deviceRate));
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
    // Running from here on: silent until the player is started.
    OutputStream* record = OpenOutputRecord(device, sampleRate, channels, 0, true, true);
    if (!record)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (m_outputStreams.count(player)) {
            CloseOutputRecord(record);
            return false;
        }
        m_outputStreams[player] = record;
    }
    record->player = player;
    return true;
}

PlaybackMixer::SharedOutput* PlaybackMixer::FindShared(int32_t device, int32_t sampleRate, int32_t channels)
{
    for (SharedOutput* shared : m_shared) {
        if (shared->device == device && shared->sampleRate == sampleRate && shared->channels == channels)
            return shared;
    }
    return nullptr;
}

bool PlaybackMixer::HoldSharedOutput(int32_t device, int32_t sampleRate, int32_t channels)
{
    device = m_devices.ResolveOutput(device);
    if (channels < 1 || sampleRate <= 0 || device < 0)
        return false;
    std::unique_lock<std::mutex> lock(m_outputLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DeviceCaller::CLOSE_WAIT_MSEC);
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
    shared->block.resize(PERIOD_RESERVE * size_t(channels));
    shared->mix.resize(shared->block.size());
    shared->limiter.Reserve(PERIOD_RESERVE);
    shared->playing.reserve(PLAYING_RESERVE);
    m_shared.push_back(shared);
    lock.unlock();

    // Started where it opens, under the same bound.
    shared->deviceRate = sampleRate;
    const DeviceCaller::Opened open = OpenPlayback(device, sampleRate, channels, &PlaybackMixer::SharedCallback, shared,
                                                   nullptr, &shared->deviceRate, true, [shared] { delete shared; });
    shared->stream = open.stream;
    shared->lastCallbackMsec = DeviceCaller::NowMsec();
    bool opened = open.stream && open.started;
    if (open.stream && !open.started)
        m_caller.CloseBounded(shared->stream, [](bool) {});
    lock.lock();
    shared->opening = false;
    if (!opened) {
        m_shared.erase(std::find(m_shared.begin(), m_shared.end(), shared));
        // One that did not answer is the open's to free, once it is closed.
        if (open.answered)
            delete shared;
    } else {
        ++shared->holders;
    }
    lock.unlock();
    m_sharedChanged.notify_all();
    return opened;
}

void PlaybackMixer::ReleaseSharedOutput(int32_t device, int32_t sampleRate, int32_t channels)
{
    if (device == DEFAULT_DEVICE && m_backend.IsInitialized())
        device = m_backend.GetDefaultOutputDevice();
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

PlaybackMixer::SharedOutput* PlaybackMixer::LeaveShared(OutputStream* record)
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

void PlaybackMixer::CloseShared(SharedOutput* shared)
{
    if (m_caller.IsStalled(shared->stream, shared->lastCallbackMsec))
        m_caller.MarkLost();
    m_caller.CloseBounded(shared->stream, [shared](bool closed) {
        if (closed)
            delete shared;
    });
}

bool PlaybackMixer::IsOutputStalled(int32_t device)
{
    device = m_devices.ResolveOutput(device);
    if (device < 0)
        return false;
    bool stalled = false;
    {
        // Only the times the callbacks leave: a stream's own calls could
        // wait for a period, whose volume step takes this lock.
        std::lock_guard<std::mutex> guard(m_outputLock);
        const int64_t now = DeviceCaller::NowMsec();
        for (SharedOutput* shared : m_shared) {
            if (!shared->opening && shared->device == device &&
                now - shared->lastCallbackMsec.load() > DEVICE_STALL_MSEC)
                stalled = true;
        }
        for (const auto& entry : m_outputStreams) {
            const OutputStream* record = entry.second;
            if (record->pooled && !record->shared && record->device == device &&
                now - record->lastCallbackMsec.load() > DEVICE_STALL_MSEC)
                stalled = true;
        }
    }
    if (stalled)
        m_caller.MarkLost();
    return stalled;
}

size_t PlaybackMixer::GetSharedStreamCount()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    size_t running = 0;
    for (SharedOutput* shared : m_shared)
        running += shared->opening ? 0 : 1;
    return running;
}

size_t PlaybackMixer::GetSharedPlayerCount()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    size_t players = 0;
    for (SharedOutput* shared : m_shared) {
        std::lock_guard<std::mutex> guests(shared->guestLock);
        players += shared->guests.size();
    }
    return players;
}

size_t PlaybackMixer::GetIdleStreamCount()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    return m_idle.size();
}

void PlaybackMixer::CloseIdleStreams()
{
    std::vector<OutputStream*> idle;
    {
        std::lock_guard<std::mutex> guard(m_outputLock);
        idle.swap(m_idle);
    }
    for (OutputStream* record : idle)
        CloseOutputRecord(record);
}

void PlaybackMixer::RunReaper()
{
    std::unique_lock<std::mutex> lock(m_outputLock);
    while (!m_stopping && !m_idle.empty()) {
        OutputStream* oldest = m_idle.front();
        const int64_t left = oldest->idleSinceMsec + POOL_IDLE_MSEC - DeviceCaller::NowMsec();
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

void PlaybackMixer::CloseOutputRecord(OutputStream* record)
{
    record->stopping = true;
    if (m_caller.IsStalled(record->stream, record->lastCallbackMsec))
        m_caller.MarkLost();
    m_caller.CloseBounded(record->stream, [record](bool closed) {
        if (closed)
            delete record;
    });
}

bool PlaybackMixer::CloseOutputStream(StreamPlayer* player)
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
        // One the callback still holds is left to it rather than freed under it.
        if (CallbackScope::WaitOut(record->inSharedCallback))
            delete record;
        if (unused)
            CloseShared(unused);
        return true;
    }
    CallbackScope::WaitOut(record->inCallback);
    const bool healthy = !m_caller.IsLost() && DeviceCaller::NowMsec() - record->lastCallbackMsec.load() <= DEVICE_STALL_MSEC;
    if (record->pooled && healthy) {
        std::lock_guard<std::mutex> guard(m_outputLock);
        if (!m_stopping) {
            record->playerEnded = false;
            record->idleSinceMsec = DeviceCaller::NowMsec();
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

PlaybackMixer::OutputStream* PlaybackMixer::FindOutput(StreamPlayer* player)
{
    auto it = m_outputStreams.find(player);
    return it == m_outputStreams.end() ? nullptr : it->second;
}

bool PlaybackMixer::StartStream(StreamPlayer* player)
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
        record->resetResampler = true;
        record->playerEnded = false;
        record->stopping = false;
        record->started = true;
        return true;
    }
    // A stream whose player ended it has completed but is not stopped; the
    // library starts it again only after a stop.
    if (record->stream->IsStopped() == 0 && record->stream->IsActive() == 0) {
        record->stopping = true;
        record->stream->Stop();
    }
    record->playerEnded = false;
    record->stopping = false;
    record->pending = 0; // the audio thread is stopped: what was left is stale
    record->resetResampler = true;
    record->lastCallbackMsec = DeviceCaller::NowMsec();
    return record->stream->Start();
}

bool PlaybackMixer::StopStream(StreamPlayer* player)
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
    const bool lost = m_caller.IsStalled(record->stream, record->lastCallbackMsec);
    if (lost)
        m_caller.MarkLost();
    bool stopped = (lost ? record->stream->Abort() : record->stream->Stop());
    record->playerEnded = false;
    record->stopping = false;
    return stopped;
}

bool PlaybackMixer::IsStreamStopped(StreamPlayer* player)
{
    bool pooledStopped = false;
    AudioStream* stream = nullptr;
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
    return stream ? stream->IsStopped() == 1 : pooledStopped;
}

void PlaybackMixer::SetVolume(StreamPlayer* player, int32_t volume)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    if (record)
        record->volume = Clamp(volume, 0, VOLUME_MAX);
}

int32_t PlaybackMixer::GetVolume(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->volume.load() : 0;
}

void PlaybackMixer::SetMute(StreamPlayer* player, bool mute)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    if (record)
        record->mute = mute;
}

bool PlaybackMixer::IsMute(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->mute.load() : false;
}

void PlaybackMixer::SetAutoPosition(StreamPlayer* player, bool enable)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    if (record)
        record->autoPosition = enable;
}

bool PlaybackMixer::IsAutoPosition(StreamPlayer* player)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    OutputStream* record = FindOutput(player);
    return record ? record->autoPosition.load() : false;
}

void PlaybackMixer::SetPosition(StreamPlayer*, float, float, float)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
}

bool PlaybackMixer::GetPosition(StreamPlayer*, float&, float&, float&)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    return false;
}

void PlaybackMixer::SetSampleRate(StreamPlayer*, int32_t)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
}

int32_t PlaybackMixer::GetSampleRate(StreamPlayer*)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    return 0;
}

void PlaybackMixer::ApplySoftwareVolume(OutputStream* stream, StreamPlayer* player, int16_t* buffer, int32_t samples)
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

int PlaybackMixer::OutputCallback(const void*, void* output, unsigned long frames, void* userData)
{
    OutputStream* stream = static_cast<OutputStream*>(userData);
    int16_t* buffer = static_cast<int16_t*>(output);
    stream->lastCallbackMsec = DeviceCaller::NowMsec();
    CallbackScope scope(stream->inCallback);
    StreamPlayer* player = stream->player;
    if (!player || (stream->pooled && (!stream->started || stream->playerEnded))) {
        // Idle in the pool, or let go before a close.
        std::memset(buffer, 0, size_t(frames) * size_t(stream->channels) * sizeof(int16_t));
        return AUDIO_CONTINUE;
    }
    if (stream->samplesPerBuffer == 0) {
        if (stream->resampler && stream->resetResampler.exchange(false))
            stream->resampler->Reset();
        bool goOn = stream->resampler ? stream->resampler->Fill(player, buffer, int32_t(frames))
                                      : player->OnPlayback(buffer, int32_t(frames));
        // Volume and mute are ours on every sound system: ALSA has no per-stream volume.
        stream->owner->ApplySoftwareVolume(stream, player, buffer, int32_t(frames) * stream->channels);
        if (goOn)
            return AUDIO_CONTINUE;
        stream->playerEnded = true;
        if (!stream->pooled)
            return AUDIO_COMPLETE;
        // A pooled stream runs on for the next player: the end is told here.
        stream->started = false;
        if (!stream->stopping)
            player->OnStreamFinished();
        return AUDIO_CONTINUE;
    }
    if (stream->resampler && stream->resetResampler.exchange(false))
        stream->resampler->Reset();
    const bool goOn = stream->resampler ? stream->resampler->Fill(&stream->blocks, buffer, int32_t(frames))
                                        : stream->blocks.OnPlayback(buffer, int32_t(frames));
    return goOn ? AUDIO_CONTINUE : AUDIO_COMPLETE;
}

// The player fills a block when the device needs its first frame, not
// before; the rest of it serves the next periods.
bool PlaybackMixer::OutputStream::BlockReader::OnPlayback(int16_t* buffer, int32_t frames)
{
    StreamPlayer* player = stream.player;
    const int32_t channels = stream.channels;
    for (int32_t left = frames; left > 0;) {
        if (stream.pending == 0) {
            if (stream.playerEnded || !player) {
                std::memset(buffer, 0, size_t(left) * size_t(channels) * sizeof(int16_t));
                return false;
            }
            int16_t* block = stream.block.data();
            if (!player->OnPlayback(block, stream.samplesPerBuffer))
                stream.playerEnded = true;
            stream.owner->ApplySoftwareVolume(&stream, player, block, stream.samplesPerBuffer * channels);
            stream.pending = stream.samplesPerBuffer;
        }
        const int32_t take = std::min(left, stream.pending);
        const int32_t from = stream.samplesPerBuffer - stream.pending;
        std::memcpy(buffer, stream.block.data() + size_t(from) * size_t(channels),
                    size_t(take) * size_t(channels) * sizeof(int16_t));
        buffer += size_t(take) * size_t(channels);
        stream.pending -= take;
        left -= take;
    }
    return !(stream.playerEnded && stream.pending == 0);
}

int PlaybackMixer::SharedCallback(const void*, void* output, unsigned long frames, void* userData)
{
    SharedOutput* shared = static_cast<SharedOutput*>(userData);
    int16_t* buffer = static_cast<int16_t*>(output);
    const int64_t now = DeviceCaller::NowMsec();
    shared->lastCallbackMsec = now;
    const size_t samples = size_t(frames) * size_t(shared->channels);
    {
        // Marked under the lock: a close that removed a guest after this
        // waits until the period has let go of it.
        std::lock_guard<std::mutex> guests(shared->guestLock);
        shared->playing.assign(shared->guests.begin(), shared->guests.end());
        for (OutputStream* guest : shared->playing)
            guest->inSharedCallback = true;
    }
    if (shared->block.size() < samples) {
        shared->block.resize(samples);
        shared->mix.resize(samples);
    }
    int16_t* block = shared->block.data();
    int32_t* mix = shared->mix.data();
    std::memset(mix, 0, samples * sizeof(int32_t));
    for (OutputStream* guest : shared->playing) {
        guest->lastCallbackMsec = now;
        StreamPlayer* player = guest->player;
        if (player && guest->started && !guest->playerEnded) {
            if (guest->resampler && guest->resetResampler.exchange(false))
                guest->resampler->Reset();
            const bool goOn = guest->resampler ? guest->resampler->Fill(player, block, int32_t(frames))
                                               : player->OnPlayback(block, int32_t(frames));
            shared->owner->ApplySoftwareVolume(guest, player, block, int32_t(samples));
            for (size_t i = 0; i < samples; ++i)
                mix[i] += block[i];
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
    // Loud talkers at once are turned down together rather than clipped.
    shared->limiter.Process(mix, buffer, size_t(frames), shared->channels, shared->deviceRate);
    return AUDIO_CONTINUE;
}

void PlaybackMixer::StreamFinishedCallback(void* userData)
{
    OutputStream* stream = static_cast<OutputStream*>(userData);
    CallbackScope scope(stream->inCallback);
    StreamPlayer* player = stream->player;
    if (player && stream->playerEnded && !stream->stopping)
        player->OnStreamFinished();
}

// ---- sound groups ----

int32_t PlaybackMixer::NewSoundGroup()
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    int32_t id = ++m_groupCounter;
    m_soundGroups[id].reset(new SoundGroup);
    return id;
}

void PlaybackMixer::RemoveSoundGroup(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (groupID != 0)
        m_soundGroups.erase(groupID);
}

void PlaybackMixer::SetMasterVolume(int32_t groupID, int32_t volume)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    if (it != m_soundGroups.end())
        it->second->masterVolume = Clamp(volume, 0, VOLUME_MAX);
}

int32_t PlaybackMixer::GetMasterVolume(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    return it == m_soundGroups.end() ? VOLUME_MAX : it->second->masterVolume.load();
}

void PlaybackMixer::SetAllMute(int32_t groupID, bool mute)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    if (it != m_soundGroups.end())
        it->second->muteAll = mute;
}

bool PlaybackMixer::IsAllMute(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    return it != m_soundGroups.end() && it->second->muteAll;
}

void PlaybackMixer::SetAutoPositioning(int32_t groupID, bool enable)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    if (it != m_soundGroups.end())
        it->second->autoPosition = enable;
}

bool PlaybackMixer::IsAutoPositioning(int32_t groupID)
{
    std::lock_guard<std::mutex> guard(m_outputLock);
    auto it = m_soundGroups.find(groupID);
    return it != m_soundGroups.end() && it->second->autoPosition;
}

std::vector<PlaybackMixer::Placement> PlaybackMixer::AutoPositionPlayers(int32_t groupID, bool force)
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

} // namespace sound
} // namespace velmoran
