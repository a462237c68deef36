#ifndef VELMORAN_CLIENT_SOUND_PORTAUDIOBACKEND_H
#define VELMORAN_CLIENT_SOUND_PORTAUDIOBACKEND_H

#include "client/sound/AudioBackend.h"

#include <atomic>

namespace velmoran {
namespace sound {

// The sound system's real backend: PortAudio over the machine's sound systems.
class PortAudioBackend : public AudioBackend
{
public:
    PortAudioBackend() = default;
    ~PortAudioBackend() override = default;
    PortAudioBackend(const PortAudioBackend&) = delete;
    PortAudioBackend& operator=(const PortAudioBackend&) = delete;

    bool Initialize() override;
    bool IsInitialized() override { return m_initialized; }
    bool HasSoundSystem(int32_t soundSystem) override;
    int32_t GetDeviceCount() override;
    bool GetDeviceInfo(int32_t device, AudioDeviceInfo& info) override;
    int32_t GetDefaultInputDevice() override;
    int32_t GetDefaultOutputDevice() override;
    AudioStream* OpenStream(const AudioStreamParams& params) override;
    void Terminate() override;

private:
    // Set by the thread that started the library, read by any.
    std::atomic<bool> m_initialized{false};
};

} // namespace sound
} // namespace velmoran

#endif
