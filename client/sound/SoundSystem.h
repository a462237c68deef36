#ifndef VELMORAN_CLIENT_SOUND_SOUNDSYSTEM_H
#define VELMORAN_CLIENT_SOUND_SOUNDSYSTEM_H

#include "client/sound/AudioBackend.h"
#include "client/sound/CaptureStreams.h"
#include "client/sound/DeviceCaller.h"
#include "client/sound/PlaybackMixer.h"
#include "client/sound/SoundDevices.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace velmoran {
namespace sound {

const int32_t INPUT_LEVEL_MAX = 20;

// The engine's sound over one audio backend: the device lists, the capture
// streams and the playback mixer, which share the backend and what is known
// of lost devices. The engine is handed one; the process's default runs on
// PortAudio (the control and the flat library use it).
//
// A close never waits for ever: a device whose server hangs keeps the
// library's close waiting, so each close runs on a thread of its own and is
// left to it when it does not end in time (the process may end with it).
class SoundSystem
{
public:
    static constexpr int64_t POOL_IDLE_MSEC = PlaybackMixer::POOL_IDLE_MSEC;
    static constexpr int64_t CLOSE_WAIT_MSEC = DeviceCaller::CLOSE_WAIT_MSEC;
    static constexpr int64_t LOST_CLOSE_WAIT_MSEC = DeviceCaller::LOST_CLOSE_WAIT_MSEC;
    typedef PlaybackMixer::Placement Placement;

    // The process's default, on PortAudio.
    static SoundSystem* Instance();

    explicit SoundSystem(AudioBackend& backend);
    ~SoundSystem();
    SoundSystem(const SoundSystem&) = delete;
    SoundSystem& operator=(const SoundSystem&) = delete;

    SoundDevices& Devices() { return m_devices; }
    CaptureStreams& Capture() { return m_capture; }
    PlaybackMixer& Mixer() { return *m_mixer; }

    // Starts the audio library unless it runs: bounded as an open is (it
    // probes every device, and a sound server that stopped holds it there).
    // False when it did not start; `unanswered` says it did not answer in
    // time. The lists (which wait longer, see
    // DeviceCaller::LIST_START_WAIT_MSEC), the check and the opens start it
    // themselves.
    bool Start(bool* unanswered = nullptr);

    bool GetInputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices)
    {
        m_caller.StartBounded(m_backend, nullptr, DeviceCaller::LIST_START_WAIT_MSEC, true);
        return m_devices.GetInputDevices(soundSystem, devices);
    }
    bool GetOutputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices)
    {
        m_caller.StartBounded(m_backend, nullptr, DeviceCaller::LIST_START_WAIT_MSEC, true);
        return m_devices.GetOutputDevices(soundSystem, devices);
    }
    bool CheckDevices(int32_t soundSystem, int32_t inputDevice, int32_t outputDevice)
    {
        return Start() && m_devices.CheckDevices(soundSystem, inputDevice, outputDevice);
    }
    // Whether the device (or the default, -1) is listed for output; only
    // looks at the list, opens nothing and starts nothing: never blocks.
    bool IsOutputDevice(int32_t device) { return m_devices.IsOutputDevice(device); }

    // Capture: one mono 16-bit stream per acceptor, started at once.
    // Every open, with its start, is bounded (DeviceCaller::OPEN_WAIT_MSEC):
    // a device that does not answer fails it; `unanswered` says that was why.
    bool OpenInputStream(AudioAcceptor* acceptor, int32_t device, int32_t sampleRate, int32_t samplesPerBuffer,
                         bool* unanswered = nullptr)
    {
        return Start(unanswered) && m_capture.OpenInputStream(acceptor, device, sampleRate, samplesPerBuffer, unanswered);
    }
    bool CloseInputStream(AudioAcceptor* acceptor) { return m_capture.CloseInputStream(acceptor); }
    int32_t GetInputLevel(AudioAcceptor* acceptor) { return m_capture.GetInputLevel(acceptor); }
    int32_t GetVoiceActivationLevel(AudioAcceptor* acceptor) { return m_capture.GetVoiceActivationLevel(acceptor); }
    void SetVoiceActivationLevel(AudioAcceptor* acceptor, int32_t level)
    {
        m_capture.SetVoiceActivationLevel(acceptor, level);
    }
    bool IsVoiceActive(AudioAcceptor* acceptor) { return m_capture.IsVoiceActive(acceptor); }
    bool IsInputStalled(AudioAcceptor* acceptor) { return m_capture.IsInputStalled(acceptor); }
    // The members' voices on the device stopped playing: its device went away.
    bool IsOutputStalled(int32_t device) { return m_mixer->IsOutputStalled(device); }

    // Playback: one 16-bit stream per player.
    bool OpenOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels,
                          int32_t samplesPerBuffer, bool stopped)
    {
        return Start() && m_mixer->OpenOutputStream(player, device, sampleRate, channels, samplesPerBuffer, stopped);
    }
    bool CloseOutputStream(StreamPlayer* player) { return m_mixer->CloseOutputStream(player); }
    // A stopped playback stream for the player, which StartStream starts at
    // once: mixed onto the shared stream of this device and format when one
    // is held (see HoldSharedOutput), else taken from the streams that run
    // idle for it, else opened (and started, silent). Each keeps its own
    // volume, mute and start. A stream of its own goes back, running, for
    // the next player at its close, and closes after POOL_IDLE_MSEC unused.
    // Mono or stereo 16-bit at the device's own period. An open may block:
    // never on the reactor thread or under the engine's lock.
    bool OpenPooledOutputStream(StreamPlayer* player, int32_t device, int32_t sampleRate, int32_t channels)
    {
        return Start() && m_mixer->OpenPooledOutputStream(player, device, sampleRate, channels);
    }
    // Keeps one device stream of this device and format running, silent,
    // for pooled players to be mixed onto, so no talk waits for a device to
    // open (a sound server may take tens of milliseconds for each, one after
    // another, and a few threads and files). Counted: the last release
    // closes it. The first hold opens it and may block like an open.
    bool HoldSharedOutput(int32_t device, int32_t sampleRate, int32_t channels)
    {
        return Start() && m_mixer->HoldSharedOutput(device, sampleRate, channels);
    }
    void ReleaseSharedOutput(int32_t device, int32_t sampleRate, int32_t channels)
    {
        m_mixer->ReleaseSharedOutput(device, sampleRate, channels);
    }
    // Shared streams running, and players mixed onto them (for tests and benchmarks).
    size_t GetSharedStreamCount() { return m_mixer->GetSharedStreamCount(); }
    size_t GetSharedPlayerCount() { return m_mixer->GetSharedPlayerCount(); }
    // Idle pooled streams (for tests and benchmarks).
    size_t GetIdleStreamCount() { return m_mixer->GetIdleStreamCount(); }
    // Closes every idle pooled stream now.
    void CloseIdleStreams() { m_mixer->CloseIdleStreams(); }
    // A stream that completed is stopped first, so it can run again.
    bool StartStream(StreamPlayer* player) { return m_mixer->StartStream(player); }
    bool StopStream(StreamPlayer* player) { return m_mixer->StopStream(player); }
    bool IsStreamStopped(StreamPlayer* player) { return m_mixer->IsStreamStopped(player); }

    void SetVolume(StreamPlayer* player, int32_t volume) { m_mixer->SetVolume(player, volume); }
    int32_t GetVolume(StreamPlayer* player) { return m_mixer->GetVolume(player); }
    void SetMute(StreamPlayer* player, bool mute) { m_mixer->SetMute(player, mute); }
    bool IsMute(StreamPlayer* player) { return m_mixer->IsMute(player); }
    void SetAutoPosition(StreamPlayer* player, bool enable) { m_mixer->SetAutoPosition(player, enable); }
    bool IsAutoPosition(StreamPlayer* player) { return m_mixer->IsAutoPosition(player); }
    // Placement and rate change of running streams have no effect here.
    void SetPosition(StreamPlayer* player, float x, float y, float z) { m_mixer->SetPosition(player, x, y, z); }
    bool GetPosition(StreamPlayer* player, float& x, float& y, float& z)
    {
        return m_mixer->GetPosition(player, x, y, z);
    }
    void SetSampleRate(StreamPlayer* player, int32_t sampleRate) { m_mixer->SetSampleRate(player, sampleRate); }
    int32_t GetSampleRate(StreamPlayer* player) { return m_mixer->GetSampleRate(player); }

    // Sound groups; group 0 always exists.
    int32_t NewSoundGroup() { return m_mixer->NewSoundGroup(); }
    void RemoveSoundGroup(int32_t groupID) { m_mixer->RemoveSoundGroup(groupID); }
    void SetMasterVolume(int32_t groupID, int32_t volume) { m_mixer->SetMasterVolume(groupID, volume); }
    int32_t GetMasterVolume(int32_t groupID) { return m_mixer->GetMasterVolume(groupID); }
    void SetAllMute(int32_t groupID, bool mute) { m_mixer->SetAllMute(groupID, mute); }
    bool IsAllMute(int32_t groupID) { return m_mixer->IsAllMute(groupID); }
    void SetAutoPositioning(int32_t groupID, bool enable) { m_mixer->SetAutoPositioning(groupID, enable); }
    bool IsAutoPositioning(int32_t groupID) { return m_mixer->IsAutoPositioning(groupID); }
    // Spreads the group's auto-positioned players over a half circle in
    // front of the listener (all of its players when forced) and returns
    // where each went; placement itself has no effect on these streams.
    std::vector<Placement> AutoPositionPlayers(int32_t groupID, bool force)
    {
        return m_mixer->AutoPositionPlayers(groupID, force);
    }

private:
    AudioBackend& m_backend;
    DeviceCaller m_caller;
    SoundDevices m_devices;
    CaptureStreams m_capture;
    std::unique_ptr<PlaybackMixer> m_mixer;
};

} // namespace sound
} // namespace velmoran

#endif
