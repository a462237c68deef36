/*
 * Lists the backend's devices for one sound system and one direction, and checks or resolves
 * device ids before an open, without opening anything; the backend's device index doubles as each
 * listed device's id.
 */
#include "client/sound/SoundDevices.h"

namespace velmoran {
namespace sound {

namespace {

// Each byte becomes one wide character of the same value (0 to 255), with no UTF-8 decoding, so a
// multibyte name comes out one character per byte.
std::wstring Widen(const std::string& text)
{
    // Device names are ALSA's: plain ASCII in practice; other bytes pass as they are.
    std::wstring wide;
    for (char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

} // namespace

bool SoundDevices::ListDevices(int32_t soundSystem, bool input, std::vector<SoundDevice>& devices)
{
    // An unknown sound system id fails outright, unlike a known one this machine lacks, which
    // succeeds with nothing added.
    if (soundSystem != SOUNDSYSTEM_MME && soundSystem != SOUNDSYSTEM_DSOUND && soundSystem != SOUNDSYSTEM_ALSA)
        return false;
    if (!m_backend.IsInitialized() || !m_backend.HasSoundSystem(soundSystem))
        return true; // this machine has no such sound system: an empty list
    const int32_t count = m_backend.GetDeviceCount();
    // Devices of other sound systems are skipped, so the ids in a list can have gaps; entries are
    // appended to whatever `devices` already holds.
    for (int32_t i = 0; i < count; ++i) {
        AudioDeviceInfo info;
        if (!m_backend.GetDeviceInfo(i, info) || info.soundSystem != soundSystem)
            continue;
        if ((input ? info.maxInputChannels : info.maxOutputChannels) <= 0)
            continue;
        SoundDevice device;
        device.deviceName = Widen(info.name);
        device.deviceID = i;
        device.maxInputChannels = info.maxInputChannels;
        device.maxOutputChannels = info.maxOutputChannels;
        devices.push_back(device);
    }
    return true;
}

bool SoundDevices::GetInputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices)
{
    return ListDevices(soundSystem, true, devices);
}

bool SoundDevices::GetOutputDevices(int32_t soundSystem, std::vector<SoundDevice>& devices)
{
    return ListDevices(soundSystem, false, devices);
}

// The sound system is not consulted, and a negative id, DEFAULT_DEVICE included, fails here before
// either id is resolved.
bool SoundDevices::CheckDevices(int32_t /*soundSystem*/, int32_t inputDevice, int32_t outputDevice)
{
    if (inputDevice < 0 || outputDevice < 0)
        return false;
    return ResolveInput(inputDevice) >= 0 && ResolveOutput(outputDevice) >= 0;
}

int32_t SoundDevices::ResolveInput(int32_t device)
{
    if (!m_backend.IsInitialized())
        return -1;
    // The backend's default replaces DEFAULT_DEVICE; a negative default then yields -1 like an
    // unknown id.
    if (device == DEFAULT_DEVICE)
        device = m_backend.GetDefaultInputDevice();
    AudioDeviceInfo info;
    return device >= 0 && m_backend.GetDeviceInfo(device, info) && info.maxInputChannels > 0 ? device : -1;
}

int32_t SoundDevices::ResolveOutput(int32_t device)
{
    if (!m_backend.IsInitialized())
        return -1;
    if (device == DEFAULT_DEVICE)
        device = m_backend.GetDefaultOutputDevice();
    AudioDeviceInfo info;
    return device >= 0 && m_backend.GetDeviceInfo(device, info) && info.maxOutputChannels > 0 ? device : -1;
}

} // namespace sound
} // namespace velmoran
