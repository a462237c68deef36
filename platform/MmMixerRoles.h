// Which simple-mixer elements of a sound card play which part of the
// waveform mixer. Cards name their elements as they please ("Master" on
// one, only "Speaker" or "PCM" on a laptop codec or a headset), so the
// elements are taken by role, with fallbacks, rather than by fixed names.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// What one element offers, as ALSA's simple mixer shows it.
struct MixerElementInfo
{
    std::string name;
    bool playbackVolume = false;
    bool playbackSwitch = false;
    bool captureVolume = false;
    bool captureSwitch = false;
    bool captureEnum = false;             // an enumeration that chooses the capture source
    std::vector<std::string> enumItems;   // its items' names
};

const int MIXER_NO_ELEMENT = -1;

struct MixerPlaybackSource
{
    int element;
    DWORD componentType;  // MIXERLINE_COMPONENTTYPE_SRC_*
};

struct MixerRecordingSource
{
    std::string name;
    DWORD componentType;
    int element;      // its capture volume and switch; MIXER_NO_ELEMENT: an enumeration item only
    int boost;        // an on/off element for the microphone's boost, or MIXER_NO_ELEMENT
    int enumItem;     // its item of the capture-source enumeration, or -1
};

struct MixerCardRoles
{
    int speakers = MIXER_NO_ELEMENT;          // the speakers destination's volume and mute
    std::vector<MixerPlaybackSource> playbackSources;
    int recordingVolume = MIXER_NO_ELEMENT;   // the recording destination's own volume
    int captureEnum = MIXER_NO_ELEMENT;       // the capture-source enumeration, when the card has one
    std::vector<MixerRecordingSource> recordingSources;
};

// Speakers: "Master", else "Speaker", "Headphone", "PCM", else the first
// element with a playback volume; their wave-output source is "PCM" (or
// the like), else the speakers' element itself. Recording: every capture element, and
// every item of the capture-source enumeration whatever it is called; a
// card whose one capture element is its "Capture" records from that.
MixerCardRoles MixerMapRoles(const std::vector<MixerElementInfo>& elements);

// The source component type a line's name suggests (microphone, line in,
// wave output, compact disc), else MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED.
DWORD MixerSourceTypeOfName(const std::string& name);
