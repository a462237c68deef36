#ifndef VELMORAN_CLIENT_SOUND_PLAYBACKMIXER_H
#define VELMORAN_CLIENT_SOUND_PLAYBACKMIXER_H

#include "client/sound/AudioBackend.h"
#include "client/sound/DeviceCaller.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran {
namespace sound {

class SoundDevices;

const int32_t VOLUME_MAX = 255;

// Fills a playback stream; called on the stream's audio thread.
class StreamPlayer
{
public:
    // Fills `frames` frames (frames x channels samples); false ends the stream.
    virtual bool OnPlayback(int16_t* buffer, int32_t frames) = 0;
    // The stream ended because OnPlayback returned false (a stop or close
    // asked for by a host thread is not reported). Called on the stream's
    // audio thread, which a stop, start or close of the stream waits for:
    // it must not wait for a lock that such a caller may hold (the client
    // node's reactor lock): hand the news on without waiting.
    virtual void OnStreamFinished() = 0;
    virtual int32_t GetSoundGroupID() = 0;

protected:
    virtual ~StreamPlayer() = default;
};

// Playback: a record per player (volume, mute, start and stop), played on a
// device stream of its own or mixed onto one shared stream per device and
// format; the streams players gave back, kept running a while for the next;
// sound groups with a master volume.
//
// Streams are stopped and closed with none of this object's locks held, since
// a stop waits for the audio thread, which takes them.
class PlaybackMixer
{
public:
    // Running playback streams a player gave back stay this long for the next.
    static constexpr int64_t POOL_IDLE_MSEC = 5000;

    PlaybackMixer(AudioBackend& backend, SoundDevices& devices, DeviceCaller& caller);
    ~PlaybackMixer();
    PlaybackMixer(const PlaybackMixer&) = delete;
    PlaybackMixer& operator=(const PlaybackMixer&) = delete;

    bool OpenOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels,
                          int32_t samplesPerBuffer, bool stopped);
    bool CloseOutputStream(StreamPlayer* player);
    bool OpenPooledOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels);
    bool HoldSharedOutput(int32_t device, int32_t sampleRate, int32_t channels);
    void ReleaseSharedOutput(int32_t device, int32_t sampleRate, int32_t channels);
    // A shared stream of the device, or a member's stream of its own there,
    // has not called for DeviceCaller::DEVICE_STALL_MSEC: these run from
    // their open to their close, so the device went away (its server
    // stopped, the library stopped the stream on an error, a card pulled).
    bool IsOutputStalled(int32_t device);
    size_t GetSharedStreamCount();
    size_t GetSharedPlayerCount();
    size_t GetIdleStreamCount();
    void CloseIdleStreams();
    bool StartStream(StreamPlayer* player);
    bool StopStream(StreamPlayer* player);
    bool IsStreamStopped(StreamPlayer* player);

    void SetVolume(StreamPlayer* player, int32_t volume);
    int32_t GetVolume(StreamPlayer* player);
    void SetMute(StreamPlayer* player, bool mute);
    bool IsMute(StreamPlayer* player);
    void SetAutoPosition(StreamPlayer* player, bool enable);
    bool IsAutoPosition(StreamPlayer* player);
    void SetPosition(StreamPlayer* player, float x, float y, float z);
    bool GetPosition(StreamPlayer* player, float& x, float& y, float& z);
    void SetSampleRate(StreamPlayer* player, int32_t sampleRate);
    int32_t GetSampleRate(StreamPlayer* player);

    int32_t NewSoundGroup();
    void RemoveSoundGroup(int32_t groupID);
    void SetMasterVolume(int32_t groupID, int32_t volume);
    int32_t GetMasterVolume(int32_t groupID);
    void SetAllMute(int32_t groupID, bool mute);
    bool IsAllMute(int32_t groupID);
    void SetAutoPositioning(int32_t groupID, bool enable);
    bool IsAutoPositioning(int32_t groupID);
    struct Placement
    {
        StreamPlayer* player;
        float x, y, z;
    };
    std::vector<Placement> AutoPositionPlayers(int32_t groupID, bool force);

    struct OutputStream;
    struct SharedOutput;

private:
    struct SoundGroup
    {
        std::atomic<int32_t> masterVolume{VOLUME_MAX};
        std::atomic<bool> muteAll{false};
        bool autoPosition = false;
    };

    OutputStream* FindOutput(StreamPlayer* player);
    // A 16-bit playback stream at the device's own periods with its low
    // latency, started there with `start` (see DeviceCaller::OpenBounded,
    // also for `release`); none when the device refused it or did not
    // answer in time. With `openedRate`, a rate the device accepts when it
    // refuses this one (said there).
    DeviceCaller::Opened OpenPlayback(int32_t device, int32_t sampleRate, int32_t channels, AudioCallback callback,
                                      void* userData, AudioFinishedCallback finished, int32_t* openedRate, bool start,
                                      std::function<void()> release);
    // Null when the device refused, did not answer or would not start.
    OutputStream* OpenOutputRecord(int32_t device, int32_t sampleRate, int32_t channels, int32_t samplesPerBuffer,
                                   bool pooled, bool start);
    void CloseOutputRecord(OutputStream* record);
    void RunReaper();

    static int OutputCallback(const void* input, void* output, unsigned long frames, void* userData);
    static void StreamFinishedCallback(void* userData);
    static int SharedCallback(const void* input, void* output, unsigned long frames, void* userData);
    SharedOutput* FindShared(int32_t device, int32_t sampleRate, int32_t channels);
    // Removes a player's mix record from its shared stream; returns the
    // shared stream when that was the last use of it (the caller closes it).
    SharedOutput* LeaveShared(OutputStream* record);
    void CloseShared(SharedOutput* shared);
    void ApplySoftwareVolume(OutputStream* stream, StreamPlayer* player, int16_t* buffer, int32_t samples);

    AudioBackend& m_backend;
    SoundDevices& m_devices;
    DeviceCaller& m_caller;
    std::mutex m_outputLock; // output streams and sound groups
    std::map<StreamPlayer*, OutputStream*> m_outputStreams;
    std::map<int32_t, std::unique_ptr<SoundGroup>> m_soundGroups;
    // Idle pooled streams, oldest first; the reaper closes them when unused
    // long enough and ends when there are none.
    std::vector<OutputStream*> m_idle;
    // Shared streams by device and format; waited for while one opens.
    std::vector<SharedOutput*> m_shared;
    std::condition_variable m_sharedChanged;
    std::condition_variable m_idleChanged;
    std::thread m_reaper;
    bool m_reaperRunning = false;
    bool m_stopping = false;
    int32_t m_groupCounter = 0;
};

} // namespace sound
} // namespace velmoran

#endif
