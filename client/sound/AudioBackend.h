#ifndef VELMORAN_CLIENT_SOUND_AUDIOBACKEND_H
#define VELMORAN_CLIENT_SOUND_AUDIOBACKEND_H

#include <cstdint>
#include <string>

namespace velmoran {
namespace sound {

// What an audio callback returns: go on, or end the stream after this buffer.
const int AUDIO_CONTINUE = 0;
const int AUDIO_COMPLETE = 1;

// Fills `output` and/or takes `input` (16-bit interleaved, `frames` frames);
// called on the stream's audio thread.
typedef int (*AudioCallback)(const void* input, void* output, unsigned long frames, void* userData);
// The stream ended after a callback returned AUDIO_COMPLETE (or was stopped).
typedef void (*AudioFinishedCallback)(void* userData);

struct AudioDeviceInfo
{
    std::string name;
    // The host's sound system id (SOUNDSYSTEM_*), PORTAUDIO_NOSOUND when none.
    int32_t soundSystem = 0;
    int32_t maxInputChannels = 0;
    int32_t maxOutputChannels = 0;
    // The rate the device works at by itself (0: unknown).
    int32_t defaultSampleRate = 0;
};

struct AudioStreamParams
{
    int32_t device = -1;
    // One of the two is 0: a stream either captures or plays.
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
    int32_t sampleRate = 0;
    // The device's high latency (capture: slack for a late wake-up) instead of its low one.
    bool highLatency = false;
    AudioCallback callback = nullptr;
    void* userData = nullptr;
};

// One open stream of a backend. Every call may block on a device that does
// not answer; the caller bounds them. Deleted after Close.
class AudioStream
{
public:
    virtual ~AudioStream() = default;
    virtual bool SetFinishedCallback(AudioFinishedCallback finished) = 0;
    virtual bool Start() = 0;
    // Plays out what is queued, then stops.
    virtual bool Stop() = 0;
    // Stops at once.
    virtual bool Abort() = 0;
    virtual bool Close() = 0;
    // 1 or 0; negative when the stream is unusable.
    virtual int IsStopped() = 0;
    virtual int IsActive() = 0;
};

// The device library under the sound system: lists devices and opens streams
// that call back. The real one is PortAudio; tests drive a fake with a clock
// of their own.
class AudioBackend
{
public:
    virtual ~AudioBackend() = default;
    // Starts the library, which probes every device: may block (a sound
    // server that stopped holds it). True when it runs.
    virtual bool Initialize() = 0;
    // False until the library started: no devices, nothing opens.
    virtual bool IsInitialized() = 0;
    // Whether this machine has the sound system at all (else its list is empty).
    virtual bool HasSoundSystem(int32_t soundSystem) = 0;
    virtual int32_t GetDeviceCount() = 0;
    virtual bool GetDeviceInfo(int32_t device, AudioDeviceInfo& info) = 0;
    // Negative when there is none.
    virtual int32_t GetDefaultInputDevice() = 0;
    virtual int32_t GetDefaultOutputDevice() = 0;
    // Null when the device refuses the stream. May block.
    virtual AudioStream* OpenStream(const AudioStreamParams& params) = 0;
    // Ends the library; only when no stream is left with a device that hangs.
    virtual void Terminate() = 0;
};

} // namespace sound
} // namespace velmoran

#endif
