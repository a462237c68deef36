// The mixer methods: thin calls of the mixer functions, by mixer index,
// with no engine needed.
#include "control/ControlValues.h"
#include "control/MixerControls.h"
#include "control/Velmoran3.h"

#include <cstring>

namespace {

// Output lines of the speakers: the master line, its wave-output and microphone sources.
const LONG OUTPUT_LINES[] = {MIXER_OUT_SPEAKERS, MIXER_OUT_WAVEOUT, MIXER_OUT_MICROPHONE};
// Recording lines, numbered after the output lines.
const LONG FIRST_RECORDING_DEVICE = 3;
// Recording devices are numbered 3 to 5 after the output devices 0 to 2. For example, device 4 in
// the wave-in direction is index 1, MIXER_IN_LINEIN.
const LONG RECORDING_LINES[] = {MIXER_IN_MICROPHONE, MIXER_IN_LINEIN, MIXER_IN_WAVEOUT};
// The length of both line arrays; MixerDirection::Line relies on it for its bounds check.
const LONG LINE_COUNT = 3;

// The buffer the functions fill, zeroed, with the value in its first word.
struct MixerBuffer
{
    // Zeroes the whole buffer, then stores the value in its first LONG. The mixer functions read
    // their input from this spot and write their output to the same bytes.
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
    // The bytes are read as wide text; the zero fill makes a buffer nothing was written to give an
    // empty string.
    BSTR Text() const { return SysAllocString(reinterpret_cast<const WCHAR*>(bytes)); }

    // The alignment lets the bytes be viewed as WCHAR text in Text().
    alignas(8) unsigned char bytes[MIXER_BUFFER_BYTES];
};

// Negative mixer indexes become large unsigned values; for example, -1 becomes the largest UINT.
UINT Index(LONG nMixerIndex)
{
    return static_cast<UINT>(nMixerIndex);
}

// The wave-out and wave-in halves differ only in the function they call, the
// lines they number and the bits that set or get.
struct MixerDirection
{
    // Gets one command word that ORs together the line, the control and the set or get bit.
    bool (*call)(UINT mixerIndex, DWORD command, void* value);
    const LONG* lines;
    LONG firstDevice;
    DWORD set;
    DWORD get;

    // Maps a device number to a line of this direction; numbers outside its three devices give
    // false.
    bool Line(LONG nDevice, DWORD& line) const
    {
        const LONG index = nDevice - firstDevice;
        if (index < 0 || index >= LINE_COUNT)
            return false;
        line = static_cast<DWORD>(lines[index]);
        return true;
    }
};

const MixerDirection WAVE_OUT = {MixerWaveOut, OUTPUT_LINES, 0, MIXER_OUT_SET, MIXER_OUT_GET};
const MixerDirection WAVE_IN = {MixerWaveIn, RECORDING_LINES, FIRST_RECORDING_DEVICE, MIXER_IN_SET, MIXER_IN_GET};

// False where the device names no line of this direction.
bool SetLineControl(const MixerDirection& direction, LONG nMixerIndex, LONG nDevice, DWORD control, LONG value)
{
    DWORD line = 0;
    if (!direction.Line(nDevice, line))
        return false;
    MixerBuffer buffer(value);
    return direction.call(Index(nMixerIndex), line | control | direction.set, buffer.bytes);
}

// 0 where the device names no line of this direction.
LONG GetLineControl(const MixerDirection& direction, LONG nMixerIndex, LONG nDevice, DWORD control)
{
    DWORD line = 0;
    if (!direction.Line(nDevice, line))
        return 0;
    MixerBuffer buffer;
    direction.call(Index(nMixerIndex), line | control | direction.get, buffer.bytes);
    return buffer.Value();
}

} // namespace

// The result of GetMixerName is not checked; the zeroed buffer gives empty text for an index it
// did not fill.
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
    // Counts consecutive indexes from 0 until the first failure, so a gap ends the count early.
    while (::GetMixerName(Index(count), buffer.bytes))
        ++count;
    *ret = count;
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL bMute, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = controlvalues::ToVariantBool(SetLineControl(WAVE_OUT, nMixerIndex, nDevice, MIXER_OUT_MUTE, bMute));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = controlvalues::ToVariantBool(GetLineControl(WAVE_OUT, nMixerIndex, nDevice, MIXER_OUT_MUTE) != 0);
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = controlvalues::ToVariantBool(SetLineControl(WAVE_OUT, nMixerIndex, nDevice, MIXER_OUT_VOLUME, nVolume));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = GetLineControl(WAVE_OUT, nMixerIndex, nDevice, MIXER_OUT_VOLUME);
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = controlvalues::ToVariantBool(SetLineControl(WAVE_IN, nMixerIndex, nDevice, MIXER_IN_SELECT, 1));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = controlvalues::ToVariantBool(GetLineControl(WAVE_IN, nMixerIndex, nDevice, MIXER_IN_SELECT) != 0);
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = controlvalues::ToVariantBool(SetLineControl(WAVE_IN, nMixerIndex, nDevice, MIXER_IN_VOLUME, nVolume));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = GetLineControl(WAVE_IN, nMixerIndex, nDevice, MIXER_IN_VOLUME);
    return S_OK;
}

HRESULT CVelmoran3::SetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    // Boost is the on/off control of the microphone line, whatever the device. As with mute,
    // VARIANT_TRUE is stored as -1.
    MixerBuffer buffer(bEnable);
    *ret = controlvalues::ToVariantBool(
        MixerWaveIn(Index(nMixerIndex), MIXER_IN_MICROPHONE | MIXER_IN_ONOFF | MIXER_IN_SET, buffer.bytes));
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer;
    MixerWaveIn(Index(nMixerIndex), MIXER_IN_MICROPHONE | MIXER_IN_ONOFF | MIXER_IN_GET, buffer.bytes);
    *ret = controlvalues::ToVariantBool(buffer.Value() != 0);
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceCount(LONG nMixerIndex, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    MixerBuffer buffer;
    // The count is read from the first word; a call that writes nothing reads as 0.
    MixerWaveIn(Index(nMixerIndex), MIXER_IN_COUNT, buffer.bytes);
    *ret = buffer.Value();
    return S_OK;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceName(LONG nMixerIndex, LONG nDeviceIndex, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    // The device index goes in through the first word. The name comes back in the same bytes.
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
    // Selects one recording device by its index, which the buffer carries in.
    MixerBuffer buffer(nDeviceIndex);
    *ret = controlvalues::ToVariantBool(MixerWaveIn(Index(nMixerIndex), MIXER_IN_BY_INDEX | MIXER_IN_SELECT | MIXER_IN_SET,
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
    *ret = controlvalues::ToVariantBool(buffer.Value() != 0);
    return S_OK;
}
