#ifndef VELMORAN_CLIENT_SOUNDSYSTEM_H
#define VELMORAN_CLIENT_SOUNDSYSTEM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef void PaStream;
struct PaStreamCallbackTimeInfo;

namespace portaudio {

// Sound system ids as the host application names them.
const int32_t PORTAUDIO_NOSOUND = 0;
const int32_t SOUNDSYSTEM_MME = 1;
const int32_t SOUNDSYSTEM_DSOUND = 2;
const int32_t SOUNDSYSTEM_ALSA = 3;

// Device -1 opens the library's default device.
const int32_t DEFAULT_DEVICE = -1;

const int32_t VOLUME_MAX = 255;
const int32_t INPUT_LEVEL_MAX = 20;

// One entry of a device list.
struct SoundDevice
{
    std::wstring deviceName;
    int32_t deviceID = -1;
    int32_t maxInputChannels = 0;
    int32_t maxOutputChannels = 0;
};

// Receives captured audio; called on the capture stream's audio thread.
class AudioAcceptor
{
public:
    virtual void OnCapturedAudio(const int16_t* samples, int32_t count) = 0;

protected:
    virtual ~AudioAcceptor() = default;
};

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

// The process-wide owner of the audio device library: device lists, one
// capture stream per acceptor with its level meter, one playback stream per
// player with software volume and mute, and sound groups with a master volume.
//
// Streams are stopped and closed with none of this object's locks held, since
// the library's stop waits for the audio thread, which takes them. Callers
// must not hold a lock that their own audio callbacks wait for either.
//
// A close never waits for ever: a device whose server hangs keeps the
// library's close waiting, so each close runs on a thread of its own and is
// left to it when it does not end in time (the process may end with it).
class SoundSystem
{
public:
    // Running playback streams a player gave back stay this long for the next.
    static constexpr int64_t POOL_IDLE_MSEC = 5000;
    // How long a close is waited for; a device known lost gets the short one.
    static constexpr int64_t CLOSE_WAIT_MSEC = 1500;
    static constexpr int64_t LOST_CLOSE_WAIT_MSEC = 50;

    static SoundSystem* Instance();

    bool GetInputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices);
    bool GetOutputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices);
    bool CheckDevices(int32_t soundSystem, int32_t inputDevice, int32_t outputDevice);

    // Capture: one mono 16-bit stream per acceptor, started at once.
    bool OpenInputStream(AudioAcceptor* acceptor, int32_t device, int32_t sampleRate,
                         int32_t samplesPerBuffer);
    bool CloseInputStream(AudioAcceptor* acceptor);
    int32_t GetInputLevel(AudioAcceptor* acceptor);
    int32_t GetVoiceActivationLevel(AudioAcceptor* acceptor);
    void SetVoiceActivationLevel(AudioAcceptor* acceptor, int32_t level);
    bool IsVoiceActive(AudioAcceptor* acceptor);
    // The capture stream runs but its device has delivered nothing for a
    // second: the device went away (its server stopped, a card pulled).
    bool IsInputStalled(AudioAcceptor* acceptor);

    // Playback: one 16-bit stream per player.
    bool OpenOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels,
                          int32_t samplesPerBuffer, bool stopped);
    bool CloseOutputStream(StreamPlayer* player);
    // A stopped playback stream for the player, which StartStream starts at
    // once: mixed onto the shared stream of this device and format when one
    // is held (see HoldSharedOutput), else taken from the streams that run
    // idle for it, else opened (and started, silent). Each keeps its own
    // volume, mute and start. A stream of its own goes back, running, for
    // the next player at its close, and closes after POOL_IDLE_MSEC unused.
    // Mono or stereo 16-bit at the device's own period. An open may block:
    // never on the reactor thread or under the engine's lock.
    bool OpenPooledOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels);
    // Keeps one device stream of this device and format running, silent,
    // for pooled players to be mixed onto, so no talk waits for a device to
    // open (a sound server may take tens of milliseconds for each, one after
    // another, and a few threads and files). Counted: the last release
    // closes it. The first hold opens it and may block like an open.
    bool HoldSharedOutput(int32_t device, int32_t sampleRate, int32_t channels);
    void ReleaseSharedOutput(int32_t device, int32_t sampleRate, int32_t channels);
    // Shared streams running, and players mixed onto them (for tests and benchmarks).
    size_t GetSharedStreamCount();
    size_t GetSharedPlayerCount();
    // Idle pooled streams (for tests and benchmarks).
    size_t GetIdleStreamCount();
    // Closes every idle pooled stream now.
    void CloseIdleStreams();
    // Whether the device (or the default, -1) is listed for output; only
    // looks at the list, opens nothing.
    bool IsOutputDevice(int32_t device);
    // A stream that completed is stopped first, so it can run again.
    bool StartStream(StreamPlayer* player);
    bool StopStream(StreamPlayer* player);
    bool IsStreamStopped(StreamPlayer* player);

    void SetVolume(StreamPlayer* player, int32_t volume);
    int32_t GetVolume(StreamPlayer* player);
    void SetMute(StreamPlayer* player, bool mute);
    bool IsMute(StreamPlayer* player);
    void SetAutoPosition(StreamPlayer* player, bool enable);
    bool IsAutoPosition(StreamPlayer* player);
    // Placement and rate change of running streams have no effect here.
    void SetPosition(StreamPlayer* player, float x, float y, float z);
    bool GetPosition(StreamPlayer* player, float& x, float& y, float& z);
    void SetSampleRate(StreamPlayer* player, int32_t sampleRate);
    int32_t GetSampleRate(StreamPlayer* player);

    // Sound groups; group 0 always exists.
    int32_t NewSoundGroup();
    void RemoveSoundGroup(int32_t groupID);
    void SetMasterVolume(int32_t groupID, int32_t volume);
    int32_t GetMasterVolume(int32_t groupID);
    void SetAllMute(int32_t groupID, bool mute);
    bool IsAllMute(int32_t groupID);
    void SetAutoPositioning(int32_t groupID, bool enable);
    bool IsAutoPositioning(int32_t groupID);
    // Spreads the group's auto-positioned players over a half circle in
    // front of the listener (all of its players when forced) and returns
    // where each went; placement itself has no effect on these streams.
    struct Placement
    {
        StreamPlayer* player;
        float x, y, z;
    };
    std::vector<Placement> AutoPositionPlayers(int32_t groupID, bool force);

    struct InputStream;
    struct OutputStream;
    struct SharedOutput;

private:
    struct SoundGroup
    {
        std::atomic<int32_t> masterVolume{VOLUME_MAX};
        std::atomic<bool> muteAll{false};
        bool autoPosition = false;
    };

    SoundSystem();
    ~SoundSystem();
    SoundSystem(const SoundSystem&) = delete;
    SoundSystem& operator=(const SoundSystem&) = delete;

    bool ListDevices(int32_t soundSystem, bool input, std::vector<SoundDevice>& devices);
    InputStream* FindInput(AudioAcceptor* acceptor);
    OutputStream* FindOutput(StreamPlayer* player);
    PaStream* OutputStreamOf(StreamPlayer* player);
    OutputStream* OpenOutputRecord(int32_t device, int32_t sampleRate, int32_t channels, int32_t samplesPerBuffer);
    // Aborts and closes on a thread of its own; false when it was left there.
    bool CloseBounded(PaStream* stream, std::function<void(bool)> done);
    void CloseOutputRecord(OutputStream* record);
    void RunReaper();

    static int InputCallback(const void* input, void* output, unsigned long frames,
                             const ::PaStreamCallbackTimeInfo* time, unsigned long flags,
                             void* userData);
    static int OutputCallback(const void* input, void* output, unsigned long frames,
                              const ::PaStreamCallbackTimeInfo* time, unsigned long flags,
                              void* userData);
    static void StreamFinishedCallback(void* userData);
    static int SharedCallback(const void* input, void* output, unsigned long frames,
                              const ::PaStreamCallbackTimeInfo* time, unsigned long flags,
                              void* userData);
    SharedOutput* FindShared(int32_t device, int32_t sampleRate, int32_t channels);
    // Removes a player's mix record from its shared stream; returns the
    // shared stream when that was the last use of it (the caller closes it).
    SharedOutput* LeaveShared(OutputStream* record);
    void CloseShared(SharedOutput* shared);
    void ApplySoftwareVolume(OutputStream* stream, StreamPlayer* player, int16_t* buffer, int32_t samples);

    std::mutex m_outputLock; // output streams and sound groups
    std::mutex m_inputLock;  // input streams
    std::map<StreamPlayer*, OutputStream*> m_outputStreams;
    std::map<AudioAcceptor*, InputStream*> m_inputStreams;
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
    int32_t m_groupCounter;
    bool m_initialized;
    std::atomic<bool> m_deviceLost{false};
};

} // namespace portaudio

#endif
