#ifndef VELMORAN_CLIENT_SOUND_CAPTURESTREAMS_H
#define VELMORAN_CLIENT_SOUND_CAPTURESTREAMS_H

#include "client/sound/AudioBackend.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace velmoran {
namespace sound {

class DeviceCaller;
class SoundDevices;

// Receives captured audio; called on the capture stream's audio thread.
class AudioAcceptor
{
public:
    virtual void OnCapturedAudio(const int16_t* samples, int32_t count) = 0;

protected:
    virtual ~AudioAcceptor() = default;
};

// Capture: one mono 16-bit stream per acceptor, started at its open, cut
// into the acceptor's blocks, with a level meter each.
class CaptureStreams
{
public:
    CaptureStreams(AudioBackend& backend, SoundDevices& devices, DeviceCaller& caller);
    ~CaptureStreams();
    CaptureStreams(const CaptureStreams&) = delete;
    CaptureStreams& operator=(const CaptureStreams&) = delete;

    // Bounded: a device that does not answer within DeviceCaller::OPEN_WAIT_MSEC
    // fails it, and `unanswered` says so.
    bool OpenInputStream(AudioAcceptor* acceptor, int32_t device, int32_t sampleRate, int32_t samplesPerBuffer,
                         bool* unanswered = nullptr);
    bool CloseInputStream(AudioAcceptor* acceptor);
    int32_t GetInputLevel(AudioAcceptor* acceptor);
    int32_t GetVoiceActivationLevel(AudioAcceptor* acceptor);
    void SetVoiceActivationLevel(AudioAcceptor* acceptor, int32_t level);
    bool IsVoiceActive(AudioAcceptor* acceptor);
    // The capture stream runs but its device has delivered nothing for a
    // second: the device went away (its server stopped, a card pulled).
    bool IsInputStalled(AudioAcceptor* acceptor);

private:
    struct InputStream;

    InputStream* FindInput(AudioAcceptor* acceptor);
    static int InputCallback(const void* input, void* output, unsigned long frames, void* userData);

    AudioBackend& m_backend;
    SoundDevices& m_devices;
    DeviceCaller& m_caller;
    std::mutex m_inputLock;
    std::map<AudioAcceptor*, InputStream*> m_inputStreams;
};

} // namespace sound
} // namespace velmoran

#endif
