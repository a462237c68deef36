// The mixer methods: thin calls of the mixer functions, by mixer index,
// with no engine needed.
#include "control/MixerControls.h"
#include "control/Velmoran3.h"

#include <cstring>

namespace {

// Output lines of the speakers: the master line, its wave-output and microphone sources.
const LONG OUTPUT_LINES[] = {MIXER_OUT_SPEAKERS, MIXER_OUT_WAVEOUT, MIXER_OUT_MICROPHONE};
// Recording lines, numbered after the output lines.
const LONG FIRST_RECORDING_DEVICE = 3;
const LONG RECORDING_LINES[] = {MIXER_IN_MICROPHONE, MIXER_IN_LINEIN, MIXER_IN_WAVEOUT};
const LONG LINE_COUNT = 3;

// The buffer the functions fill, zeroed, with the value in its first word.
struct MixerBuffer
{
    explicit MixerBuffer(LONG value = 0)
    {
        std::memset(bytes, 0, sizeof(bytes));
        std::memcpy(bytes, &value, sizeof(value));
    }
    LONG Value() const
    {
        LONG value = 0;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    BSTR Text() const { return SysAllocString(reinterpret_cast<const WCHAR*>(bytes)); }

    alignas(8) unsigned char bytes[MIXER_BUFFER_BYTES];
};

bool OutputLine(LONG nDevice, DWORD& line)
{
    if (nDevice < 0 || nDevice >= LINE_COUNT)
        return false;
    line = static_cast<DWORD>(OUTPUT_LINES[nDevice]);
    return true;
}

bool RecordingLine(LONG nDevice, DWORD& line)
{
    const LONG index = nDevice - FIRST_RECORDING_DEVICE;
    if (index < 0 || index >= LINE_COUNT)
        return false;
    line = static_cast<DWORD>(RECORDING_LINES[index]);
    return true;
}

VARIANT_BOOL ToVariantBool(bool value)
{
    return value ? VARIANT_TRUE : VARIANT_FALSE;
}

UINT Index(LONG nMixerIndex)
{
    return static_cast<UINT>(nMixerIndex);
}

} // namespace

HRESULT CVelmoran3::GetMixerName(LONG nMixerID, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer;
    ::GetMixerName(Index(nMixerID), buffer.bytes);
    *ret = buffer.Text();
    return S_OK;
}

HRESULT CVelmoran3::GetMixerCount(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    LONG count = 0;
    MixerBuffer buffer;
    while (::GetMixerName(Index(count), buffer.bytes))
        ++count;
    *ret = count;
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL bMute, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    DWORD line = 0;
    if (!OutputLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer(bMute);
    *ret = ToVariantBool(MixerWaveOut(Index(nMixerIndex), line | MIXER_OUT_MUTE | MIXER_OUT_SET, buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    DWORD line = 0;
    if (!OutputLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer;
    MixerWaveOut(Index(nMixerIndex), line | MIXER_OUT_MUTE | MIXER_OUT_GET, buffer.bytes);
    *ret = ToVariantBool(buffer.Value() != 0);
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    DWORD line = 0;
    if (!OutputLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer(nVolume);
    *ret = ToVariantBool(MixerWaveOut(Index(nMixerIndex), line | MIXER_OUT_VOLUME | MIXER_OUT_SET, buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    DWORD line = 0;
    if (!OutputLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer;
    MixerWaveOut(Index(nMixerIndex), line | MIXER_OUT_VOLUME | MIXER_OUT_GET, buffer.bytes);
    *ret = buffer.Value();
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    DWORD line = 0;
    if (!RecordingLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer(1);
    *ret = ToVariantBool(MixerWaveIn(Index(nMixerIndex), line | MIXER_IN_SELECT | MIXER_IN_SET, buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    DWORD line = 0;
    if (!RecordingLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer;
    MixerWaveIn(Index(nMixerIndex), line | MIXER_IN_SELECT | MIXER_IN_GET, buffer.bytes);
    *ret = ToVariantBool(buffer.Value() != 0);
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    DWORD line = 0;
    if (!RecordingLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer(nVolume);
    *ret = ToVariantBool(MixerWaveIn(Index(nMixerIndex), line | MIXER_IN_VOLUME | MIXER_IN_SET, buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    DWORD line = 0;
    if (!RecordingLine(nDevice, line))
        return S_OK;
    MixerBuffer buffer;
    MixerWaveIn(Index(nMixerIndex), line | MIXER_IN_VOLUME | MIXER_IN_GET, buffer.bytes);
    *ret = buffer.Value();
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer(bEnable);
    *ret = ToVariantBool(
        MixerWaveIn(Index(nMixerIndex), MIXER_IN_MICROPHONE | MIXER_IN_ONOFF | MIXER_IN_SET, buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer;
    MixerWaveIn(Index(nMixerIndex), MIXER_IN_MICROPHONE | MIXER_IN_ONOFF | MIXER_IN_GET, buffer.bytes);
    *ret = ToVariantBool(buffer.Value() != 0);
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceCount(LONG nMixerIndex, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer;
    MixerWaveIn(Index(nMixerIndex), MIXER_IN_COUNT, buffer.bytes);
    *ret = buffer.Value();
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceName(LONG nMixerIndex, LONG nDeviceIndex, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer(nDeviceIndex);
    if (!MixerWaveIn(Index(nMixerIndex), MIXER_IN_BY_INDEX | MIXER_IN_NAME | MIXER_IN_GET, buffer.bytes))
        buffer = MixerBuffer();
    *ret = buffer.Text();
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInDeviceSelected(LONG nMixerIndex, LONG nDeviceIndex, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer(nDeviceIndex);
    *ret = ToVariantBool(MixerWaveIn(Index(nMixerIndex), MIXER_IN_BY_INDEX | MIXER_IN_SELECT | MIXER_IN_SET,
                                     buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceSelected(LONG nMixerIndex, LONG nDeviceIndex, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer(nDeviceIndex);
    if (!MixerWaveIn(Index(nMixerIndex), MIXER_IN_BY_INDEX | MIXER_IN_SELECT | MIXER_IN_GET, buffer.bytes))
        buffer = MixerBuffer();
    *ret = ToVariantBool(buffer.Value() != 0);
    return S_OK;
}
