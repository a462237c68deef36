// The device's hardware mixer, reached through the platform's waveform
// mixer calls. Nothing is kept between calls: each opens the mixer by its
// index, finds one line and one control, reads or writes one value and
// closes the mixer again.
#pragma once

#include "platform/WinTypes.h"

// Bits of MixerWaveOut's command word.
enum MixerWaveOutCommand : DWORD
{
    MIXER_OUT_SET = 0x01,
    MIXER_OUT_GET = 0x02,
    MIXER_OUT_MUTE = 0x10,
    MIXER_OUT_VOLUME = 0x20,
    MIXER_OUT_SPEAKERS = 0x100,
    MIXER_OUT_WAVEOUT = 0x200,
    MIXER_OUT_MICROPHONE = 0x400
};

// Bits of MixerWaveIn's command word. A command without MIXER_IN_VOLUME and
// MIXER_IN_ONOFF works on the recording selector.
enum MixerWaveInCommand : DWORD
{
    MIXER_IN_SET = 0x01,
    MIXER_IN_GET = 0x02,
    MIXER_IN_COUNT = 0x04,
    MIXER_IN_VOLUME = 0x10,
    MIXER_IN_ONOFF = 0x20,
    MIXER_IN_SELECT = 0x40,
    MIXER_IN_NAME = 0x80,
    MIXER_IN_MICROPHONE = 0x100,
    MIXER_IN_LINEIN = 0x200,
    MIXER_IN_WAVEOUT = 0x400,
    MIXER_IN_BY_INDEX = 0x800
};

// The buffer the callers pass: its first 32-bit word carries the value in
// and out; a name is written there as wide text.
const size_t MIXER_BUFFER_BYTES = 1024;
const size_t MIXER_NAME_CHARS = MIXER_BUFFER_BYTES / sizeof(WCHAR) - 1;
// A selector's items beyond this are not looked at.
const DWORD MIXER_MAX_SELECTOR_ITEMS = 100;

// The mixer's product name into the buffer; false when there is no such mixer.
bool GetMixerName(UINT mixerIndex, void* buffer);
bool MixerWaveOut(UINT mixerIndex, DWORD command, void* value);
bool MixerWaveIn(UINT mixerIndex, DWORD command, void* value);
