#ifndef VELMORAN_CLIENT_SOUND_SOUNDDEVICES_H
#define VELMORAN_CLIENT_SOUND_SOUNDDEVICES_H

#include "client/sound/AudioBackend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmoran {
namespace sound {

// Sound system ids as the host application names them.
const int32_t PORTAUDIO_NOSOUND = 0;
const int32_t SOUNDSYSTEM_MME = 1;
const int32_t SOUNDSYSTEM_DSOUND = 2;
const int32_t SOUNDSYSTEM_ALSA = 3;

// Device -1 opens the library's default device.
const int32_t DEFAULT_DEVICE = -1;

// One entry of a device list.
struct SoundDevice
{
    std::wstring deviceName;
    int32_t deviceID = -1;
    int32_t maxInputChannels = 0;
    int32_t maxOutputChannels = 0;
};

// The backend's devices as the host sees them: lists per sound system, and
// the checks an open makes first. Opens nothing.
class SoundDevices
{
public:
    explicit SoundDevices(AudioBackend& backend) : m_backend(backend) {}

    bool GetInputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices);
    bool GetOutputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices);
    bool CheckDevices(int32_t soundSystem, int32_t inputDevice, int32_t outputDevice);
    // The device (DEFAULT_DEVICE: the default) when it is listed with the
    // direction's channels, else -1.
    int32_t ResolveInput(int32_t device);
    int32_t ResolveOutput(int32_t device);
    bool IsOutputDevice(int32_t device) { return ResolveOutput(device) >= 0; }

private:
    bool ListDevices(int32_t soundSystem, bool input, std::vector<SoundDevice>& devices);

    AudioBackend& m_backend;
};

} // namespace sound
} // namespace velmoran

#endif
