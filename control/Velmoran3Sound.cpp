// The sound methods: the sound system and its devices, levels and audio
// processing, the loopback test and the codec's packet sizes.
#include "control/ControlValues.h"
#include "control/ControlEventHandler.h"
#include "control/Velmoran3.h"

#include "client/ClientNode.h"
#include "client/codec/Codec.h"
#include "client/sound/SoundLoopback.h"
#include "client/sound/SoundSystem.h"

#include <vector>

using namespace controlvalues;
using velmoran::client::ClientNode;

namespace {

// Quality must be 1 to 10 inclusive; LaunchSoundSystem refuses other values before the engine is
// called.
const LONG QUALITY_MIN = 1;
const LONG QUALITY_MAX = 10;
// SetMasterVolume accepts 0 through 255.
const LONG VOLUME_MAX = 255;
// SetVoiceActivationLevel accepts 0 through 20.
const LONG VOICE_ACTIVATION_LEVEL_MAX = 20;
// SetVoiceGainLevel accepts 100 through 8000 inclusive.
const LONG VOICE_GAIN_MIN = 100;
const LONG VOICE_GAIN_MAX = 8000;
// The header that every voice packet carries before its encoded frames.
const LONG VOICE_PACKET_HEADER_BYTES = 14;

// On the control's own sound system when it was given one.
velmoran::sound::SoundSystem* Sound(velmoran::sound::SoundSystem* given)
{
    // Falls back on the process-wide instance when m_pSound is null, so device lists and the
    // loopback test need no sound system of their own.
    return given != nullptr ? given : velmoran::sound::SoundSystem::Instance();
}

bool GetDevices(velmoran::sound::SoundSystem* sound, bool input, LONG nSoundSystem,
                std::vector<velmoran::sound::SoundDevice>& devices)
{
    // Both callers ignore the boolean and use only the list that was filled.
    return input ? sound->GetInputDevices(nSoundSystem, devices) : sound->GetOutputDevices(nSoundSystem, devices);
}

LONG DeviceCount(velmoran::sound::SoundSystem* sound, bool input, LONG nSoundSystem)
{
    // The list is fetched anew on each call, so a count and a later lookup by index each see the
    // devices present at their own time.
    std::vector<velmoran::sound::SoundDevice> devices;
    GetDevices(sound, input, nSoundSystem, devices);
    return static_cast<LONG>(devices.size());
}

bool DeviceAt(velmoran::sound::SoundSystem* sound, bool input, LONG nSoundSystem, LONG nIndex,
              velmoran::sound::SoundDevice& device)
{
    std::vector<velmoran::sound::SoundDevice> devices;
    GetDevices(sound, input, nSoundSystem, devices);
    // With three devices, indexes 0 to 2 succeed, while 3 and -1 answer false.
    if (nIndex < 0 || nIndex >= static_cast<LONG>(devices.size()))
        return false;
    device = devices[static_cast<size_t>(nIndex)];
    return true;
}

} // namespace

HRESULT CVelmoran3::LaunchSoundSystem(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID,
                                      LONG nRecorderFreq, LONG nQuality, VARIANT_BOOL bStereoPlayback,
                                      VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr)
        return S_OK;
    // A negative band mode means the frequency is not supported; the method then answers FALSE
    // without touching the engine.
    const int bandMode = velmoran::client::GetBandModeFromFrequency(nRecorderFreq);
    if (bandMode < 0 || nQuality < QUALITY_MIN || nQuality > QUALITY_MAX)
        return S_OK;
    // Any nonzero VARIANT_BOOL counts as stereo, not only VARIANT_TRUE.
    const int channels = bStereoPlayback != VARIANT_FALSE ? 2 : 1;
    // Taking the node off the notification thread's listeners must not wait
    // for audio data the thread is sending to this one.
    AudioDataHold hold(m_pEventHandler);
    *ret = ToVariantBool(m_pClientNode->InitSoundSystem(nSoundSystem, nInputDeviceID, nOutputDeviceID, bandMode,
                                                         channels, nQuality, 0));
    return S_OK;
}

HRESULT CVelmoran3::ShutdownSoundSystem(VARIANT_BOOL* ret)
{
    // The hold is taken before the engine call and released only when the method returns, after
    // the sound system is closed.
    AudioDataHold hold(m_pEventHandler);
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        // Any connection, finished or being set up, is ended first, so the sound system closes
        // with no connection active.
        if (node.IsConnected() || node.IsConnecting())
            node.Disconnect();
        node.CloseSoundSystem();
        return true;
    });
}

HRESULT CVelmoran3::IsSoundSystemInitialized(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->IsSoundInitialized());
    return S_OK;
}

HRESULT CVelmoran3::RestartSoundSystem(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID,
                                       VARIANT_BOOL* ret)
{
    AudioDataHold hold(m_pEventHandler);
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        // Answers the engine's own result, unlike the setters whose lambdas always answer true.
        return node.RestartSoundSystem(nSoundSystem, nInputDeviceID, nOutputDeviceID);
    });
}

HRESULT CVelmoran3::GetInputDeviceCount(LONG nSoundSystem, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? DeviceCount(Sound(m_pSound), true, nSoundSystem) : 0;
    return S_OK;
}

HRESULT CVelmoran3::GetOutputDeviceCount(LONG nSoundSystem, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? DeviceCount(Sound(m_pSound), false, nSoundSystem) : 0;
    return S_OK;
}

HRESULT CVelmoran3::GetInputDeviceID(LONG nSoundSystem, LONG nIndex, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = -1;
    velmoran::sound::SoundDevice device;
    if (m_pClientNode != nullptr && DeviceAt(Sound(m_pSound), true, nSoundSystem, nIndex, device))
        *ret = device.deviceID;
    return S_OK;
}

HRESULT CVelmoran3::GetOutputDeviceID(LONG nSoundSystem, LONG nIndex, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = -1;
    velmoran::sound::SoundDevice device;
    if (m_pClientNode != nullptr && DeviceAt(Sound(m_pSound), false, nSoundSystem, nIndex, device))
        *ret = device.deviceID;
    return S_OK;
}

HRESULT CVelmoran3::GetInputDeviceName(LONG nSoundSystem, LONG nIndex, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = nullptr;
    velmoran::sound::SoundDevice device;
    if (m_pClientNode != nullptr && DeviceAt(Sound(m_pSound), true, nSoundSystem, nIndex, device))
        *ret = AllocText(device.deviceName);
    return S_OK;
}

HRESULT CVelmoran3::GetOutputDeviceName(LONG nSoundSystem, LONG nIndex, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = nullptr;
    velmoran::sound::SoundDevice device;
    if (m_pClientNode != nullptr && DeviceAt(Sound(m_pSound), false, nSoundSystem, nIndex, device))
        *ret = AllocText(device.deviceName);
    return S_OK;
}

HRESULT CVelmoran3::StartSoundLoopbackTest(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID,
                                           LONG nRecorderFreq, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    // Only one test at a time: starting while one is held is refused.
    if (m_pClientNode == nullptr || m_pSoundLoopback != nullptr)
        return S_OK;
    // The control owns the test through m_pSoundLoopback until StopSoundLoopbackTest deletes it.
    SoundLoopback* loopback = new SoundLoopback(Sound(m_pSound));
    if (!loopback->StartTest(nSoundSystem, nInputDeviceID, nOutputDeviceID, nRecorderFreq)) {
        // Held after a failed start, it would keep every later test from starting.
        loopback->StopTest();
        delete loopback;
        return S_OK;
    }
    // Stored only once the test has started.
    m_pSoundLoopback = loopback;
    *ret = VARIANT_TRUE;
    return S_OK;
}

HRESULT CVelmoran3::StopSoundLoopbackTest(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pSoundLoopback == nullptr)
        return S_OK;
    *ret = ToVariantBool(m_pSoundLoopback->StopTest());
    // Whatever the stop answered, a test kept here could never be replaced.
    delete m_pSoundLoopback;
    m_pSoundLoopback = nullptr;
    return S_OK;
}

HRESULT CVelmoran3::GetSamplesPerPacket(LONG nRecorderFreq, LONG nQuality, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    if (m_pClientNode == nullptr)
        return S_OK;
    const int bandMode = velmoran::client::GetBandModeFromFrequency(nRecorderFreq);
    int32_t framesPerPacket = 0;
    // Samples per packet are the band mode's frame size times the frames per packet: a frame size
    // of 320 with 2 frames gives 640. Only the frame count is asked for; the other outputs are
    // passed null.
    if (bandMode >= 0 &&
        velmoran::client::CalcFramesPerPacket(bandMode, nQuality, nullptr, &framesPerPacket, nullptr))
        *ret = velmoran::client::GetBandModeFrameSize(bandMode) * framesPerPacket;
    return S_OK;
}

HRESULT CVelmoran3::GetPacketSize(LONG nRecorderFreq, LONG nQuality, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    if (m_pClientNode == nullptr)
        return S_OK;
    const int bandMode = velmoran::client::GetBandModeFromFrequency(nRecorderFreq);
    int32_t bytesPerPacket = 0;
    // An unusable frequency or quality leaves 0 payload bytes, so the answer is just the 14-byte
    // header; 40 payload bytes give 54. With no node the answer is 0.
    if (bandMode < 0 ||
        !velmoran::client::CalcFramesPerPacket(bandMode, nQuality, nullptr, nullptr, &bytesPerPacket))
        bytesPerPacket = 0;
    *ret = bytesPerPacket + VOICE_PACKET_HEADER_BYTES;
    return S_OK;
}

HRESULT CVelmoran3::GetMasterVolume(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetMasterVolume() : 0;
    return S_OK;
}

HRESULT CVelmoran3::SetMasterVolume(LONG nVolume, VARIANT_BOOL* ret)
{
    // The range test is handed to CallEngine along with the lambda: 0 and 255 are accepted, 256 is
    // not.
    const bool inRange = nVolume >= 0 && nVolume <= VOLUME_MAX;
    return CallEngine(m_pClientNode, inRange, ret, [&](ClientNode& node) { return node.SetMasterVolume(nVolume); });
}

HRESULT CVelmoran3::SetMuteAll(VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) { return node.SetMuteAll(bEnable != VARIANT_FALSE); });
}

HRESULT CVelmoran3::GetMuteAll(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->GetMuteAll());
    return S_OK;
}

HRESULT CVelmoran3::SetVoiceActivated(VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        // The lambda always answers true; the engine's setter returns nothing to pass on.
        node.SetVoiceActivated(bEnable != VARIANT_FALSE);
        return true;
    });
}

HRESULT CVelmoran3::GetVoiceActivated(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->GetVoiceActivated());
    return S_OK;
}

HRESULT CVelmoran3::SetVoiceActivationLevel(LONG nLevel, VARIANT_BOOL* ret)
{
    const bool inRange = nLevel >= 0 && nLevel <= VOICE_ACTIVATION_LEVEL_MAX;
    // Levels 0 through 20 pass the test; 21 does not.
    return CallEngine(m_pClientNode, inRange, ret, [&](ClientNode& node) {
        node.SetVoiceActivationLevel(nLevel);
        return true;
    });
}

HRESULT CVelmoran3::GetVoiceActivationLevel(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetVoiceActivationLevel() : 0;
    return S_OK;
}

HRESULT CVelmoran3::SetVoiceGainLevel(LONG nLevel, VARIANT_BOOL* ret)
{
    const bool inRange = nLevel >= VOICE_GAIN_MIN && nLevel <= VOICE_GAIN_MAX;
    // The bounds are inclusive: 100 and 8000 pass, 99 does not.
    return CallEngine(m_pClientNode, inRange, ret, [&](ClientNode& node) {
        node.SetVoiceGainLevel(nLevel);
        return true;
    });
}

HRESULT CVelmoran3::GetVoiceGainLevel(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetVoiceGainLevel() : 0;
    return S_OK;
}

HRESULT CVelmoran3::SetDenoising(VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        // Answers the engine's own result.
        return node.SetDenoising(bEnable != VARIANT_FALSE);
    });
}

HRESULT CVelmoran3::GetDenoising(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->GetDenoising());
    return S_OK;
}

HRESULT CVelmoran3::GetCurrentInputLevel(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    // The level is read only once sound is initialized; otherwise the answer stays 0.
    if (m_pClientNode != nullptr && m_pClientNode->IsSoundInitialized())
        *ret = m_pClientNode->GetCurrentInputLevel();
    return S_OK;
}

HRESULT CVelmoran3::EnableAGC(VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) { return node.EnableAGC(bEnable != VARIANT_FALSE); });
}

HRESULT CVelmoran3::SetAGCSettings(AGC* pAGC, VARIANT_BOOL* ret)
{
    // The lambda reads pAGC, and its null test is the condition passed with it. The && means that
    // while AGC is off, SetAGCSettings is never called and the answer is FALSE.
    return CallEngine(m_pClientNode, pAGC != nullptr, ret, [&](ClientNode& node) {
        return node.IsAGCEnabled() &&
               node.SetAGCSettings(pAGC->nGainLevel, pAGC->nMaxIncrement, pAGC->nMaxDecrement, pAGC->nMaxGain);
    });
}

HRESULT CVelmoran3::GetAGCSettings(AGC* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (m_pClientNode == nullptr)
        return S_OK;
    int gainLevel = 0, maxIncrement = 0, maxDecrement = 0, maxGain = 0;
    // Fields are copied only when the engine read succeeds; otherwise ret keeps what ClearRecord
    // left.
    if (m_pClientNode->GetAGCSettings(gainLevel, maxIncrement, maxDecrement, maxGain)) {
        ret->nGainLevel = gainLevel;
        ret->nMaxIncrement = maxIncrement;
        ret->nMaxDecrement = maxDecrement;
        ret->nMaxGain = maxGain;
    }
    return S_OK;
}

HRESULT CVelmoran3::SetPlaybackMode(_PlaybackMode nPlaybackMode, VARIANT_BOOL* ret)
{
    // The accepted range runs from PLAYBACKMODE_STABLE through PLAYBACKMODE_JITTER inclusive, so
    // it relies on the order of those values in the enum.
    const bool inRange = nPlaybackMode >= RistaneLib::PLAYBACKMODE_STABLE &&
                         nPlaybackMode <= RistaneLib::PLAYBACKMODE_JITTER;
    return CallEngine(m_pClientNode, inRange, ret, [&](ClientNode& node) {
        node.SetPlaybackMode(nPlaybackMode);
        return true;
    });
}

HRESULT CVelmoran3::GetPlaybackMode(_PlaybackMode* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? static_cast<_PlaybackMode>(m_pClientNode->GetPlaybackMode())
                                    : RistaneLib::PLAYBACKMODE_STABLE;
    return S_OK;
}
