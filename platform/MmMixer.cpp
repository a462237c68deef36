/*
 * Implements the Windows multimedia mixer calls over either an installed in-memory device model or
 * the ALSA sound cards, chosen by a flag in one mutex-guarded global state. Each call goes through
 * Resolve, which takes an open handle from the handle map or else treats the value as a device
 * index. For a card, Resolve opens it with ALSA and builds a snapshot of Speakers and Recording
 * Control lines, giving each control an AlsaBinding. Control ids count from 1 across every line in
 * ForEachLine order (each destination, then its sources), and bindings are stored in that same
 * order, so a control's binding sits at its id minus one. Reads refresh a control from the card
 * before answering, and writes go to the card, restoring the stored values if ALSA refuses. An
 * open handle keeps its card open until mixerClose, while a target resolved for a single call is
 * closed when that call ends.
 */
#include "platform/MmMixer.h"

#include "platform/MmMixerRoles.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Destination line ids are this base OR'd with the destination index, while source ids put the
// source index in the high 16 bits: destination 1 is 0xFFFF0001 and its source 2 is 0x00020001.
const DWORD DESTINATION_LINE_BASE = 0xFFFF0000u;
// Model volume controls span 0 to this value; ScaleFromAlsa and ScaleToAlsa map each card
// element's own range onto it.
const LONG MODEL_VOLUME_MAX = 65535;
// Reported as the driver version both in the device caps and in each line's target.
const MMVERSION DRIVER_VERSION = 0x0100;

// How a control of a sound card reads and writes its ALSA element.
enum class AlsaKind
{
    // No card element behind the control: ReadAlsa leaves its values alone and WriteAlsa reports
    // success.
    NONE,
    // Reads the element's front-left playback volume and writes all its channels, rescaled to and
    // from 0..65535.
    PLAYBACK_VOLUME,
    PLAYBACK_MUTE,  // the playback switch, inverted
    CAPTURE_VOLUME,
    // Boost as the element's capture switch, read as 1 when the switch is on.
    CAPTURE_SWITCH,
    ENUM_SELECT,     // one item of an enumerated element
    SWITCH_SELECT    // one capture switch per item
};

// One per control of a sound card, in the same order as control ids. The single-element kinds use
// element; the selector kinds use the vector that runs parallel to the selector's itemSources and
// values.
struct AlsaBinding
{
    AlsaKind kind = AlsaKind::NONE;
    snd_mixer_elem_t* element = nullptr;
    std::vector<snd_mixer_elem_t*> items;  // SWITCH_SELECT: the element of each item
    std::vector<unsigned> enumItems;       // ENUM_SELECT: the enumerated index of each item
};

// One open mixer (or one looked at for a single call).
struct Target
{
    // Points at snapshot once OpenCard succeeds, or into MixerState::model for an installed model;
    // a Target is only created through make_shared in Resolve, so its address, and with it this
    // self-pointer, stays fixed.
    MixerModelDevice* device = nullptr;
    // A sound card: its snapshot, its controls' bindings in id order.
    MixerModelDevice snapshot;
    // Null for a model target; Release, MixerInstallDeviceModel and MixerUseSoundCards tell card
    // targets from model ones by this field.
    snd_mixer_t* alsa = nullptr;
    std::vector<AlsaBinding> bindings;
};

struct OpenMixer
{
    // The device index the handle was opened from, reported back as the line target's dwDeviceID.
    size_t index;
    // Shared with every per-call lookup through this handle, so their reads and writes land in the
    // same snapshot.
    std::shared_ptr<Target> target;
};

struct MixerState
{
    // Guards every field; each public call, directly or through WithMixer, holds it for its whole
    // run.
    std::mutex lock;
    // True after MixerInstallDeviceModel: device indices then name entries of model instead of the
    // enumerated cards.
    bool useModel = false;
    std::vector<MixerModelDevice> model;
    // Open handles by the value given to the caller; Resolve looks here before treating a value as
    // a device index, so an open handle's value is never read as an index.
    std::map<uintptr_t, OpenMixer> handles;
    // Handle values start here and step by 4 per mixerOpen; they only grow, so a closed handle's
    // value is not handed out again.
    uintptr_t nextHandle = 0x40040;
};

MixerState& GetMixerState()
{
    // Allocated once and never deleted, so the state stays usable even from calls made during
    // static destruction; the function-local static makes the first call's initialisation
    // thread-safe.
    static MixerState* state = new MixerState;
    return *state;
}

void CopyName(WCHAR* to, size_t room, const std::wstring& from)
{
    // Copies at most room - 1 characters and always terminates, so room must be at least 1; a
    // 40-character name into 32 slots keeps 31 characters plus the terminator.
    size_t count = std::min(from.size(), room - 1);
    std::wmemcpy(to, from.data(), count);
    to[count] = L'\0';
}

bool IsSelector(DWORD type)
{
    // The top four bits are the control class of a Windows mixer control type; 0x70000000 is the
    // list class, which holds the MUX and MIXER selectors that carry one value per item.
    return (type & 0xF0000000u) == 0x70000000u;
}

// Sound cards --------------------------------------------------------------

bool LoadMixer(const std::string& device, snd_mixer_t** mixer)
{
    *mixer = nullptr;
    // On every failure *mixer ends up null, so a caller only closes what a true result gave it.
    if (snd_mixer_open(mixer, 0) < 0)
        return false;
    // Registers the simple-element layer before loading; a device that loads but has no elements
    // is rejected the same as one that fails, so it is never listed as a mixer.
    if (snd_mixer_attach(*mixer, device.c_str()) < 0 || snd_mixer_selem_register(*mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(*mixer) < 0 || snd_mixer_first_elem(*mixer) == nullptr) {
        snd_mixer_close(*mixer);
        *mixer = nullptr;
        return false;
    }
    return true;
}

// The mixers, by ALSA control device name: the default one first when it
// is not simply a card (a sound server's, which is what the user's volume
// is on such a system), then every card with a mixer.
// Whether the configuration makes ALSA's default control device one of its
// own (a sound server's, a plugin's) rather than a card's. Read, not opened:
// on a machine without cards opening the stock default only fails, noisily.
bool DefaultMixerOfItsOwn()
{
    // Takes a counted reference to the top configuration, released below once the lookups are
    // done.
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return false;
    snd_config_t* node = nullptr;
    snd_config_t* type = nullptr;
    const char* typeName = nullptr;
    // True only when ctl.default is a compound node with a string type other than hw; a missing
    // node, a non-compound node or a type that is not a string all count as a plain card.
    bool ofItsOwn = snd_config_search(top, "ctl.default", &node) == 0 &&
                    snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND &&
                    snd_config_search(node, "type", &type) == 0 && snd_config_get_string(type, &typeName) == 0 &&
                    std::strcmp(typeName, "hw") != 0;
    snd_config_unref(top);
    return ofItsOwn;
}

// Enumerated afresh on every call, and device indices are positions in this list, so an index
// names a different card if cards appear or go between calls.
std::vector<std::string> MixerDevices()
{
    std::vector<std::string> devices;
    snd_ctl_t* ctl = nullptr;
    if (DefaultMixerOfItsOwn() && snd_ctl_open(&ctl, "default", 0) == 0) {
        // The configuration check is confirmed against the opened control itself: a default that
        // still opens as a hardware control is left out, and cards are listed by their hw:N names
        // below.
        bool ofItsOwn = snd_ctl_type(ctl) != SND_CTL_TYPE_HW;
        snd_ctl_close(ctl);
        snd_mixer_t* mixer = nullptr;
        // Loaded only to prove it has mixer elements, then closed; OpenCard loads it again when
        // the device is used.
        if (ofItsOwn && LoadMixer("default", &mixer)) {
            snd_mixer_close(mixer);
            devices.push_back("default");
        }
    }
    int card = -1;
    // snd_card_next sets card to -1 after the last card, ending the loop.
    while (snd_card_next(&card) == 0 && card >= 0) {
        std::string name = "hw:" + std::to_string(card);
        snd_mixer_t* mixer = nullptr;
        if (LoadMixer(name, &mixer)) {
            snd_mixer_close(mixer);
            devices.push_back(name);
        }
    }
    return devices;
}

std::wstring Wide(const char* text)
{
    // Each byte becomes one wide character of the same value; no multibyte decoding is done, so a
    // UTF-8 name's non-ASCII letters come out as one character per byte.
    std::wstring out;
    for (const char* p = text; *p != '\0'; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

std::wstring CardName(const std::string& device)
{
    // Falls back to the device string itself, such as hw:0 or default, when the control cannot be
    // opened, the info query fails or the card name is empty.
    std::wstring name = Wide(device.c_str());
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, device.c_str(), 0) == 0) {
        snd_ctl_card_info_t* info = nullptr;
        if (snd_ctl_card_info_malloc(&info) == 0) {
            if (snd_ctl_card_info(ctl, info) == 0 && *snd_ctl_card_info_get_name(info) != '\0')
                name = Wide(snd_ctl_card_info_get_name(info));
            snd_ctl_card_info_free(info);
        }
        snd_ctl_close(ctl);
    }
    return name;
}

void AddControl(MixerModelLine& line, std::vector<AlsaBinding>& bindings, DWORD type, const wchar_t* name,
                AlsaBinding binding)
{
    // A control and its binding are always appended together, keeping the line's controls and the
    // binding list in step.
    MixerModelControl control;
    control.type = type;
    control.name = name;
    control.minimum = 0;
    // Volume spans 0 to 65535; every other control added here is a 0-or-1 switch.
    control.maximum = type == MIXERCONTROL_CONTROLTYPE_VOLUME ? MODEL_VOLUME_MAX : 1;
    // One value until ReadAlsa refreshes it from the card.
    control.values = {0};
    line.controls.push_back(control);
    bindings.push_back(binding);
}

// Bindings are kept in the order the controls get their ids: each
// destination's own controls, then its sources' controls.
struct LineBindings
{
    MixerModelLine line;
    std::vector<AlsaBinding> bindings;
};

// Volume is added before Mute, so on a line with both the volume control gets the lower id; a line
// whose element has neither ends up with no controls.
LineBindings PlaybackLine(snd_mixer_elem_t* e, DWORD componentType)
{
    LineBindings out;
    out.line.componentType = componentType;
    out.line.name = Wide(snd_mixer_selem_get_name(e));
    if (snd_mixer_selem_has_playback_volume(e))
        AddControl(out.line, out.bindings, MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume",
                   AlsaBinding{AlsaKind::PLAYBACK_VOLUME, e, {}, {}});
    if (snd_mixer_selem_has_playback_switch(e))
        AddControl(out.line, out.bindings, MIXERCONTROL_CONTROLTYPE_MUTE, L"Mute",
                   AlsaBinding{AlsaKind::PLAYBACK_MUTE, e, {}, {}});
    return out;
}

LineBindings CaptureLine(const MixerRecordingSource& source, snd_mixer_elem_t* e, snd_mixer_elem_t* boost)
{
    LineBindings out;
    out.line.componentType = source.componentType;
    out.line.name = Wide(source.name.c_str());
    // The source may have no element of its own, leaving a line with only Boost or with no
    // controls at all.
    if (e != nullptr && snd_mixer_selem_has_capture_volume(e))
        AddControl(out.line, out.bindings, MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume",
                   AlsaBinding{AlsaKind::CAPTURE_VOLUME, e, {}, {}});
    // Boost binds to the boost element's capture switch when it has one, otherwise to its playback
    // switch through PLAYBACK_MUTE's inversion.
    if (boost != nullptr)
        AddControl(out.line, out.bindings, MIXERCONTROL_CONTROLTYPE_ONOFF, L"Boost",
                   AlsaBinding{snd_mixer_selem_has_capture_switch(boost) ? AlsaKind::CAPTURE_SWITCH
                                                                          : AlsaKind::PLAYBACK_MUTE,
                               boost, {}, {}});
    return out;
}

void AddDestination(Target& target, const LineBindings& destination, const std::vector<LineBindings>& sources)
{
    MixerModelDestination made;
    made.line = destination.line;
    // The destination's bindings go first, then each source's in order, matching ForEachLine's
    // walk; calling this once per destination, in the order destinations are pushed, keeps a
    // binding's position equal to its control id minus one.
    target.bindings.insert(target.bindings.end(), destination.bindings.begin(), destination.bindings.end());
    for (const LineBindings& source : sources) {
        made.sources.push_back(source.line);
        target.bindings.insert(target.bindings.end(), source.bindings.begin(), source.bindings.end());
    }
    target.snapshot.destinations.push_back(made);
}

MixerElementInfo DescribeElement(snd_mixer_elem_t* e)
{
    MixerElementInfo info;
    info.name = snd_mixer_selem_get_name(e);
    info.playbackVolume = snd_mixer_selem_has_playback_volume(e) != 0;
    info.playbackSwitch = snd_mixer_selem_has_playback_switch(e) != 0;
    info.captureVolume = snd_mixer_selem_has_capture_volume(e) != 0;
    info.captureSwitch = snd_mixer_selem_has_capture_switch(e) != 0;
    info.captureEnum = snd_mixer_selem_is_enum_capture(e) != 0;
    if (info.captureEnum) {
        // Each item's name is kept at its enumeration index; a name that cannot be read is stored
        // empty so the positions still line up.
        int count = snd_mixer_selem_get_enum_items(e);
        for (int i = 0; i < count; ++i) {
            char itemName[64] = {};
            if (snd_mixer_selem_get_enum_item_name(e, static_cast<unsigned>(i), sizeof(itemName), itemName) < 0)
                itemName[0] = '\0';
            info.enumItems.push_back(itemName);
        }
    }
    return info;
}

void AddRecording(Target& target, const MixerCardRoles& roles, const std::vector<snd_mixer_elem_t*>& elements)
{
    // Role indices point into the card's active elements; MIXER_NO_ELEMENT becomes null.
    auto element = [&](int index) { return index == MIXER_NO_ELEMENT ? nullptr : elements[static_cast<size_t>(index)]; };
    LineBindings recording;
    recording.line.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    recording.line.name = L"Recording Control";
    snd_mixer_elem_t* volume = element(roles.recordingVolume);
    if (volume != nullptr && snd_mixer_selem_has_capture_volume(volume))
        AddControl(recording.line, recording.bindings, MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume",
                   AlsaBinding{AlsaKind::CAPTURE_VOLUME, volume, {}, {}});

    MixerModelControl selector;
    AlsaBinding selectorBinding;
    // With an enumerated capture element the selector is a single-choice MUX over its items;
    // otherwise it is a MIXER over each source's own capture switch, letting several be on at
    // once.
    if (roles.captureEnum != MIXER_NO_ELEMENT) {
        // The items in the enumeration's order, each naming its source line.
        int items = snd_mixer_selem_get_enum_items(element(roles.captureEnum));
        // itemSources holds indices into roles.recordingSources. A source whose enumItem matches
        // no item is left out of the selector, and sources sharing an item each get an entry. A
        // negative item count adds nothing.
        for (int item = 0; item < items; ++item) {
            for (size_t s = 0; s < roles.recordingSources.size(); ++s) {
                if (roles.recordingSources[s].enumItem == item) {
                    selector.itemSources.push_back(static_cast<DWORD>(s));
                    selectorBinding.enumItems.push_back(static_cast<unsigned>(item));
                }
            }
        }
        selector.type = MIXERCONTROL_CONTROLTYPE_MUX;
        selectorBinding.kind = AlsaKind::ENUM_SELECT;
        selectorBinding.element = element(roles.captureEnum);
    } else {
        for (size_t s = 0; s < roles.recordingSources.size(); ++s) {
            snd_mixer_elem_t* e = element(roles.recordingSources[s].element);
            // Sources without an element or without a capture switch are not selector items,
            // though their lines are still added below.
            if (e != nullptr && snd_mixer_selem_has_capture_switch(e)) {
                selector.itemSources.push_back(static_cast<DWORD>(s));
                selectorBinding.items.push_back(e);
            }
        }
        selector.type = MIXERCONTROL_CONTROLTYPE_MIXER;
        selectorBinding.kind = AlsaKind::SWITCH_SELECT;
    }
    // With no items the selector is left out entirely, so the line then has at most its volume
    // control.
    if (!selector.itemSources.empty()) {
        selector.name = L"Recording Source";
        selector.maximum = 1;
        // One value per item, all 0 until ReadAlsa marks the selected ones.
        selector.values.assign(selector.itemSources.size(), 0);
        recording.line.controls.push_back(selector);
        recording.bindings.push_back(selectorBinding);
    }
    std::vector<LineBindings> sources;
    // Source lines follow recordingSources' order, so each itemSources entry is also the index of
    // its source line within this destination.
    for (const MixerRecordingSource& source : roles.recordingSources)
        sources.push_back(CaptureLine(source, element(source.element), element(source.boost)));
    AddDestination(target, recording, sources);
}

bool OpenCard(const std::string& device, Target* target)
{
    // On failure the target is left untouched; on success it holds the ALSA mixer, which Release
    // closes.
    snd_mixer_t* mixer = nullptr;
    if (!LoadMixer(device, &mixer))
        return false;
    target->alsa = mixer;
    target->snapshot.name = CardName(device);

    std::vector<snd_mixer_elem_t*> elements;
    std::vector<MixerElementInfo> infos;
    // Only active elements are kept, and elements and infos stay parallel, so the indices
    // MixerMapRoles returns address both.
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e))
            continue;
        elements.push_back(e);
        infos.push_back(DescribeElement(e));
    }
    const MixerCardRoles roles = MixerMapRoles(infos);

    // The Speakers destination, when the roles name one, is pushed first and so becomes
    // destination 0; the recording destination follows. A card with neither still opens, with no
    // destinations.
    if (roles.speakers != MIXER_NO_ELEMENT) {
        std::vector<LineBindings> sources;
        for (const MixerPlaybackSource& source : roles.playbackSources)
            sources.push_back(PlaybackLine(elements[static_cast<size_t>(source.element)], source.componentType));
        LineBindings speakers =
            PlaybackLine(elements[static_cast<size_t>(roles.speakers)], MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
        // The destination line is named Speakers whatever its element is called; source lines keep
        // their element names.
        speakers.line.name = L"Speakers";
        AddDestination(*target, speakers, sources);
    }
    if (!roles.recordingSources.empty() || roles.recordingVolume != MIXER_NO_ELEMENT)
        AddRecording(*target, roles, elements);
    // Set only once the snapshot is complete.
    target->device = &target->snapshot;
    return true;
}

// Volumes round to the nearest step both ways, so a value written reads
// back the same wherever the card has at least as many steps.
LONG ScaleFromAlsa(long value, long minimum, long maximum)
{
    // A card with an empty or inverted range reads as 0. Otherwise the offset is scaled with
    // rounding: on a 0..31 range, 16 gives (16 × 65535 + 15) / 31 = 33825.
    if (maximum <= minimum)
        return 0;
    long long range = maximum - minimum;
    return static_cast<LONG>(((value - minimum) * static_cast<long long>(MODEL_VOLUME_MAX) + range / 2) / range);
}

long ScaleToAlsa(LONG value, long minimum, long maximum)
{
    // The inverse, also rounded: 33825 on 0..31 gives (33825 × 31 + 32767) / 65535 = 16, so the
    // value read back is the one written; 65535 gives the maximum exactly.
    long long range = maximum - minimum;
    return minimum + static_cast<long>((value * range + MODEL_VOLUME_MAX / 2) / MODEL_VOLUME_MAX);
}

void ReadAlsa(const AlsaBinding& binding, MixerModelControl& control)
{
    // Only the front-left channel is read and stands for the whole control. The variables start at
    // 0, so a read that fills nothing gives volume 0 and a Mute value of 1.
    long minimum = 0, maximum = 0, value = 0;
    int on = 0;
    unsigned item = 0;
    switch (binding.kind) {
    case AlsaKind::PLAYBACK_VOLUME:
        snd_mixer_selem_get_playback_volume_range(binding.element, &minimum, &maximum);
        snd_mixer_selem_get_playback_volume(binding.element, SND_MIXER_SCHN_FRONT_LEFT, &value);
        control.values = {ScaleFromAlsa(value, minimum, maximum)};
        break;
    case AlsaKind::CAPTURE_VOLUME:
        snd_mixer_selem_get_capture_volume_range(binding.element, &minimum, &maximum);
        snd_mixer_selem_get_capture_volume(binding.element, SND_MIXER_SCHN_FRONT_LEFT, &value);
        control.values = {ScaleFromAlsa(value, minimum, maximum)};
        break;
    case AlsaKind::PLAYBACK_MUTE:
        snd_mixer_selem_get_playback_switch(binding.element, SND_MIXER_SCHN_FRONT_LEFT, &on);
        // Inverted: Mute is 1 when the playback switch is off.
        control.values = {on ? 0 : 1};
        break;
    case AlsaKind::CAPTURE_SWITCH:
        snd_mixer_selem_get_capture_switch(binding.element, SND_MIXER_SCHN_FRONT_LEFT, &on);
        control.values = {on ? 1 : 0};
        break;
    case AlsaKind::ENUM_SELECT:
        snd_mixer_selem_get_enum_item(binding.element, SND_MIXER_SCHN_FRONT_LEFT, &item);
        // values must already hold one slot per item, as AddRecording sets up; the item whose
        // enumeration index is current gets 1, and if the current index is none of the mapped
        // items every slot reads 0.
        for (size_t i = 0; i < binding.enumItems.size(); ++i)
            control.values[i] = binding.enumItems[i] == item ? 1 : 0;
        break;
    case AlsaKind::SWITCH_SELECT:
        // Each item reads its own element's capture switch.
        for (size_t i = 0; i < binding.items.size(); ++i) {
            snd_mixer_selem_get_capture_switch(binding.items[i], SND_MIXER_SCHN_FRONT_LEFT, &on);
            control.values[i] = on ? 1 : 0;
        }
        break;
    case AlsaKind::NONE:
        break;
    }
}

bool WriteAlsa(const AlsaBinding& binding, const MixerModelControl& control)
{
    long minimum = 0, maximum = 0;
    switch (binding.kind) {
    // The _all setters write every channel, matching the single uniform value the model keeps.
    case AlsaKind::PLAYBACK_VOLUME:
        snd_mixer_selem_get_playback_volume_range(binding.element, &minimum, &maximum);
        return snd_mixer_selem_set_playback_volume_all(binding.element,
                                                       ScaleToAlsa(control.values[0], minimum, maximum)) == 0;
    case AlsaKind::CAPTURE_VOLUME:
        snd_mixer_selem_get_capture_volume_range(binding.element, &minimum, &maximum);
        return snd_mixer_selem_set_capture_volume_all(binding.element,
                                                      ScaleToAlsa(control.values[0], minimum, maximum)) == 0;
    case AlsaKind::PLAYBACK_MUTE:
        return snd_mixer_selem_set_playback_switch_all(binding.element, control.values[0] != 0 ? 0 : 1) == 0;
    case AlsaKind::CAPTURE_SWITCH:
        return snd_mixer_selem_set_capture_switch_all(binding.element, control.values[0] != 0 ? 1 : 0) == 0;
    case AlsaKind::ENUM_SELECT:
        // Selects the first nonzero item; with none set nothing is written and the write fails.
        // mixerSetControlDetails has already required exactly one for a MUX.
        for (size_t i = 0; i < binding.enumItems.size(); ++i) {
            if (control.values[i] != 0)
                return snd_mixer_selem_set_enum_item(binding.element, SND_MIXER_SCHN_FRONT_LEFT,
                                                     binding.enumItems[i]) == 0;
        }
        return false;
    case AlsaKind::SWITCH_SELECT:
        // Writes every item's switch in order and stops at the first one ALSA refuses, reporting
        // failure; items before it stay written on the card.
        for (size_t i = 0; i < binding.items.size(); ++i) {
            if (snd_mixer_selem_set_capture_switch_all(binding.items[i], control.values[i] != 0 ? 1 : 0) != 0)
                return false;
        }
        return true;
    case AlsaKind::NONE:
        // Nothing to write: only the stored value changes.
        return true;
    }
    return false;
}

// Lines and controls -------------------------------------------------------

struct Found
{
    // Points into the device's vectors, so it is valid only until they next change.
    MixerModelLine* line = nullptr;
    DWORD lineId = 0;
    // Indices of the destination and, for a source line, of the source within it; isSource says
    // which id form lineId uses.
    DWORD destination = 0;
    DWORD source = 0;
    bool isSource = false;
};

DWORD LineId(DWORD destination, DWORD source, bool isSource)
{
    // The source argument is ignored for a destination line.
    return isSource ? (source << 16) | destination : DESTINATION_LINE_BASE | destination;
}

// Walks every line in control-id order.
template <class Visit>
bool ForEachLine(MixerModelDevice& device, Visit visit)
{
    // visit returns true to stop the walk, and the result says whether it stopped. Control ids and
    // card bindings follow this same order, each destination's line and then its sources, so
    // changing it renumbers every control.
    for (DWORD d = 0; d < device.destinations.size(); ++d) {
        MixerModelDestination& destination = device.destinations[d];
        if (visit(Found{&destination.line, LineId(d, 0, false), d, 0, false}))
            return true;
        for (DWORD s = 0; s < destination.sources.size(); ++s) {
            if (visit(Found{&destination.sources[s], LineId(d, s, true), d, s, true}))
                return true;
        }
    }
    return false;
}

bool FindLine(MixerModelDevice& device, DWORD lineId, Found* found)
{
    // A linear search by id; an id that matches no line gives false and leaves *found untouched.
    return ForEachLine(device, [&](const Found& line) {
        if (line.lineId != lineId)
            return false;
        *found = line;
        return true;
    });
}

// The control with the given id, its line and its place among the bindings.
bool FindControl(MixerModelDevice& device, DWORD controlId, Found* line, MixerModelControl** control, size_t* index)
{
    // Ids count from 1 over every control in walk order, so id 0 never matches and the binding
    // index is the id minus one. Example: Speakers with Volume and Mute holds ids 1 and 2, and the
    // first source's first control is id 3.
    DWORD next = 1;
    return ForEachLine(device, [&](const Found& candidate) {
        for (MixerModelControl& c : candidate.line->controls) {
            if (next++ == controlId) {
                *line = candidate;
                *control = &c;
                *index = controlId - 1;
                return true;
            }
        }
        return false;
    });
}

DWORD FirstControlId(MixerModelDevice& device, DWORD lineId)
{
    // Adds up the controls of every line walked before the wanted one; a line id that matches
    // nothing returns 0, which is no valid control id.
    DWORD next = 1, first = 0;
    ForEachLine(device, [&](const Found& candidate) {
        if (candidate.lineId == lineId) {
            first = next;
            return true;
        }
        next += static_cast<DWORD>(candidate.line->controls.size());
        return false;
    });
    return first;
}

void FillLine(MixerModelDevice& device, const Found& found, DWORD deviceIndex, LPMIXERLINEW info)
{
    // The caller's cbStruct and dwUser survive; everything else in MIXERLINEW is cleared before
    // being filled.
    DWORD cbStruct = info->cbStruct;
    DWORD_PTR user = info->dwUser;
    std::memset(info, 0, sizeof(MIXERLINEW));
    info->cbStruct = cbStruct;
    info->dwUser = user;
    info->dwDestination = found.destination;
    info->dwSource = found.source;
    info->dwLineID = found.lineId;
    info->fdwLine = MIXERLINE_LINEF_ACTIVE | (found.isSource ? MIXERLINE_LINEF_SOURCE : 0);
    info->dwComponentType = found.line->componentType;
    // One channel, since every control is uniform and keeps a single value per item.
    info->cChannels = 1;
    // A destination reports its source count as its connections; a source has none.
    info->cConnections = found.isSource ? 0 : static_cast<DWORD>(device.destinations[found.destination].sources.size());
    info->cControls = static_cast<DWORD>(found.line->controls.size());
    CopyName(info->szShortName, MIXER_SHORT_NAME_CHARS, found.line->name);
    CopyName(info->szName, MIXER_LONG_NAME_CHARS, found.line->name);
    // dwDeviceID is the index the mixer was resolved from, not the handle value.
    info->Target.dwDeviceID = deviceIndex;
    info->Target.vDriverVersion = DRIVER_VERSION;
    CopyName(info->Target.szPname, MAXPNAMELEN, device.name);
}

void FillControl(const MixerModelControl& control, DWORD id, LPMIXERCONTROLW info)
{
    std::memset(info, 0, sizeof(MIXERCONTROLW));
    // cbStruct is set to this structure's size even when the caller's element stride is larger.
    info->cbStruct = sizeof(MIXERCONTROLW);
    info->dwControlID = id;
    info->dwControlType = control.type;
    info->fdwControl = MIXERCONTROL_CONTROLF_UNIFORM;
    // Selectors report one value per item: MULTIPLE, with cMultipleItems equal to the number of
    // sources they list.
    if (IsSelector(control.type)) {
        info->fdwControl |= MIXERCONTROL_CONTROLF_MULTIPLE;
        info->cMultipleItems = static_cast<DWORD>(control.itemSources.size());
    }
    CopyName(info->szShortName, MIXER_SHORT_NAME_CHARS, control.name);
    CopyName(info->szName, MIXER_LONG_NAME_CHARS, control.name);
    info->Bounds.lMinimum = control.minimum;
    info->Bounds.lMaximum = control.maximum;
    // For the controls a card snapshot builds with AddControl, volumes report 65535 steps and
    // switches 1.
    info->Metrics.cSteps = static_cast<DWORD>(control.maximum - control.minimum);
}

// Looking a mixer up -------------------------------------------------------

// Under the lock: the mixer that hmxobj names, kept for this call.
MMRESULT Resolve(MixerState& state, HMIXEROBJ hmxobj, DWORD flags, std::shared_ptr<Target>* target, DWORD* index)
{
    // An open handle wins: its target is shared, not rebuilt.
    auto open = state.handles.find(reinterpret_cast<uintptr_t>(hmxobj));
    if (open != state.handles.end()) {
        *target = open->second.target;
        *index = static_cast<DWORD>(open->second.index);
        return MMSYSERR_NOERROR;
    }
    // With MIXER_OBJECTF_HANDLE the caller promised a handle, so an unknown value is not retried
    // as a device index.
    if (flags & MIXER_OBJECTF_HANDLE)
        return MMSYSERR_INVALHANDLE;
    uintptr_t id = reinterpret_cast<uintptr_t>(hmxobj);
    auto made = std::make_shared<Target>();
    // A model device is used in place, so writes through it change state.model and outlive the
    // call.
    if (state.useModel) {
        if (id >= state.model.size())
            return MMSYSERR_BADDEVICEID;
        made->device = &state.model[id];
    } else {
        // A card is enumerated and opened afresh for this lookup; Release closes it when the call
        // ends unless mixerOpen keeps a reference.
        std::vector<std::string> cards = MixerDevices();
        if (id >= cards.size())
            return MMSYSERR_BADDEVICEID;
        if (!OpenCard(cards[id], made.get()))
            return MMSYSERR_NODRIVER;
    }
    *target = made;
    *index = static_cast<DWORD>(id);
    return MMSYSERR_NOERROR;
}

void Release(std::shared_ptr<Target>& target)
{
    // Closes the card only when this is the last reference: for an open handle the map holds
    // another, so the card stays open until mixerClose. Model targets have no card to close.
    if (target.use_count() == 1 && target->alsa != nullptr) {
        snd_mixer_close(target->alsa);
        target->alsa = nullptr;
    }
    target.reset();
}

// A call on a looked-up mixer, which is let go afterwards.
template <class Body>
MMRESULT WithMixer(HMIXEROBJ hmxobj, DWORD flags, Body body)
{
    MixerState& state = GetMixerState();
    // The lock is held across Resolve, the body and Release, so a body must not call anything here
    // that takes it again; std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(state.lock);
    std::shared_ptr<Target> target;
    DWORD index = 0;
    MMRESULT result = Resolve(state, hmxobj, flags, &target, &index);
    if (result != MMSYSERR_NOERROR)
        return result;
    result = body(*target, index);
    Release(target);
    return result;
}

}  // namespace

UINT mixerGetNumDevs()
{
    MixerState& state = GetMixerState();
    std::lock_guard<std::mutex> guard(state.lock);
    // With cards, counting enumerates and loads every card's mixer on each call.
    return static_cast<UINT>(state.useModel ? state.model.size() : MixerDevices().size());
}

MMRESULT mixerGetDevCapsW(UINT_PTR uMxId, LPMIXERCAPSW pmxcaps, UINT cbmxcaps)
{
    if (pmxcaps == nullptr || cbmxcaps < sizeof(MIXERCAPSW))
        return MMSYSERR_INVALPARAM;
    // Flags 0: the value may be an open handle or a device index, tried in that order.
    return WithMixer(reinterpret_cast<HMIXEROBJ>(uMxId), 0, [&](Target& target, DWORD) {
        std::memset(pmxcaps, 0, sizeof(MIXERCAPSW));
        pmxcaps->vDriverVersion = DRIVER_VERSION;
        CopyName(pmxcaps->szPname, MAXPNAMELEN, target.device->name);
        pmxcaps->cDestinations = static_cast<DWORD>(target.device->destinations.size());
        return static_cast<MMRESULT>(MMSYSERR_NOERROR);
    });
}

// The callback, instance and open flags are not used.
MMRESULT mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR, DWORD_PTR, DWORD)
{
    if (phmx == nullptr)
        return MMSYSERR_INVALPARAM;
    *phmx = nullptr;
    MixerState& state = GetMixerState();
    std::lock_guard<std::mutex> guard(state.lock);
    std::shared_ptr<Target> target;
    DWORD index = 0;
    // uMxId goes through the same lookup, so a value equal to an open handle gives a second handle
    // sharing that handle's target.
    MMRESULT result = Resolve(state, reinterpret_cast<HMIXEROBJ>(static_cast<uintptr_t>(uMxId)), 0, &target, &index);
    if (result != MMSYSERR_NOERROR)
        return result;
    uintptr_t handle = state.nextHandle;
    state.nextHandle += 4;
    // Each open gets its own entry; for a card, this map reference keeps the ALSA mixer and
    // snapshot alive across calls.
    state.handles[handle] = OpenMixer{index, target};
    *phmx = reinterpret_cast<HMIXER>(handle);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER hmx)
{
    MixerState& state = GetMixerState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.handles.find(reinterpret_cast<uintptr_t>(hmx));
    if (it == state.handles.end())
        return MMSYSERR_INVALHANDLE;
    // The target is copied out before the entry is erased, so Release sees the last reference and
    // closes the card.
    std::shared_ptr<Target> target = it->second.target;
    state.handles.erase(it);
    Release(target);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoW(HMIXEROBJ hmxobj, LPMIXERLINEW pmxl, DWORD fdwInfo)
{
    if (pmxl == nullptr || pmxl->cbStruct < sizeof(MIXERLINEW))
        return MMSYSERR_INVALPARAM;
    // fdwInfo doubles as the object flags, so Resolve honours MIXER_OBJECTF_HANDLE in it.
    return WithMixer(hmxobj, fdwInfo, [&](Target& target, DWORD index) {
        MixerModelDevice& device = *target.device;
        Found found;
        bool ok = false;
        switch (fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) {
        case MIXER_GETLINEINFOF_DESTINATION:
            // The index is range-checked first; FindLine then builds the line id from it.
            ok = pmxl->dwDestination < device.destinations.size() &&
                 FindLine(device, LineId(pmxl->dwDestination, 0, false), &found);
            break;
        case MIXER_GETLINEINFOF_SOURCE:
            ok = pmxl->dwDestination < device.destinations.size() &&
                 pmxl->dwSource < device.destinations[pmxl->dwDestination].sources.size() &&
                 FindLine(device, LineId(pmxl->dwDestination, pmxl->dwSource, true), &found);
            break;
        case MIXER_GETLINEINFOF_LINEID:
            ok = FindLine(device, pmxl->dwLineID, &found);
            break;
        case MIXER_GETLINEINFOF_COMPONENTTYPE: {
            DWORD type = pmxl->dwComponentType;
            // Takes the first line of that type in walk order, a destination before its sources.
            ok = ForEachLine(device, [&](const Found& line) {
                if (line.line->componentType != type)
                    return false;
                found = line;
                return true;
            });
            break;
        }
        default:
            return static_cast<MMRESULT>(MMSYSERR_INVALFLAG);
        }
        if (!ok)
            return static_cast<MMRESULT>(MIXERR_INVALLINE);
        // The query fields read above are overwritten by FillLine.
        FillLine(device, found, index, pmxl);
        return static_cast<MMRESULT>(MMSYSERR_NOERROR);
    });
}

MMRESULT mixerGetLineControlsW(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSW pmxlc, DWORD fdwControls)
{
    if (pmxlc == nullptr || pmxlc->pamxctrl == nullptr || pmxlc->cbmxctrl < sizeof(MIXERCONTROLW))
        return MMSYSERR_INVALPARAM;
    return WithMixer(hmxobj, fdwControls, [&](Target& target, DWORD) {
        MixerModelDevice& device = *target.device;
        Found line;
        MixerModelControl* control = nullptr;
        size_t index = 0;
        switch (fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK) {
        // All controls of a line go into the caller's array, with consecutive ids starting at the
        // line's first.
        case MIXER_GETLINECONTROLSF_ALL: {
            if (!FindLine(device, pmxlc->dwLineID, &line))
                return static_cast<MMRESULT>(MIXERR_INVALLINE);
            // The caller makes room for exactly the line's controls.
            if (line.line->controls.empty() || pmxlc->cControls != line.line->controls.size())
                return static_cast<MMRESULT>(MMSYSERR_INVALPARAM);
            DWORD first = FirstControlId(device, pmxlc->dwLineID);
            for (size_t i = 0; i < line.line->controls.size(); ++i) {
                // Slots are spaced by the caller's cbmxctrl, which may exceed
                // sizeof(MIXERCONTROLW).
                auto* slot = reinterpret_cast<LPMIXERCONTROLW>(reinterpret_cast<char*>(pmxlc->pamxctrl) +
                                                               i * pmxlc->cbmxctrl);
                FillControl(line.line->controls[i], first + static_cast<DWORD>(i), slot);
            }
            return static_cast<MMRESULT>(MMSYSERR_NOERROR);
        }
        case MIXER_GETLINECONTROLSF_ONEBYID:
            if (!FindControl(device, pmxlc->dwControlID, &line, &control, &index))
                return static_cast<MMRESULT>(MIXERR_INVALCONTROL);
            // The line the control belongs to is reported back in dwLineID.
            pmxlc->dwLineID = line.lineId;
            FillControl(*control, pmxlc->dwControlID, pmxlc->pamxctrl);
            return static_cast<MMRESULT>(MMSYSERR_NOERROR);
        case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
            if (!FindLine(device, pmxlc->dwLineID, &line))
                return static_cast<MMRESULT>(MIXERR_INVALLINE);
            DWORD first = FirstControlId(device, pmxlc->dwLineID);
            for (size_t i = 0; i < line.line->controls.size(); ++i) {
                // The first control of the requested type on the line, with its id worked out from
                // its position.
                if (line.line->controls[i].type == pmxlc->dwControlType) {
                    FillControl(line.line->controls[i], first + static_cast<DWORD>(i), pmxlc->pamxctrl);
                    return static_cast<MMRESULT>(MMSYSERR_NOERROR);
                }
            }
            return static_cast<MMRESULT>(MIXERR_INVALCONTROL);
        }
        default:
            return static_cast<MMRESULT>(MMSYSERR_INVALFLAG);
        }
    });
}

MMRESULT mixerGetControlDetailsW(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails)
{
    if (pmxcd == nullptr || pmxcd->paDetails == nullptr || pmxcd->cChannels == 0)
        return MMSYSERR_INVALPARAM;
    return WithMixer(hmxobj, fdwDetails, [&](Target& target, DWORD) {
        MixerModelDevice& device = *target.device;
        Found line;
        MixerModelControl* control = nullptr;
        size_t index = 0;
        if (!FindControl(device, pmxcd->dwControlID, &line, &control, &index))
            return static_cast<MMRESULT>(MIXERR_INVALCONTROL);
        bool selector = IsSelector(control->type);
        DWORD items = selector ? static_cast<DWORD>(control->itemSources.size()) : 1;
        // A selector's detail array must be sized for exactly its items.
        if (selector && pmxcd->cMultipleItems != items)
            return static_cast<MMRESULT>(MMSYSERR_INVALPARAM);
        // Card targets are refreshed from ALSA before answering; model targets answer with their
        // stored values.
        if (target.alsa != nullptr && index < target.bindings.size()) {
            // Whatever changed the card since it was opened (another program, the sound server).
            snd_mixer_handle_events(target.alsa);
            ReadAlsa(target.bindings[index], *control);
        }
        switch (fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK) {
        case MIXER_GETCONTROLDETAILSF_VALUE: {
            if (pmxcd->cbDetails != sizeof(MIXERCONTROLDETAILS_UNSIGNED))
                return static_cast<MMRESULT>(MMSYSERR_INVALPARAM);
            // The array is laid out channel by channel, items within each; a selector fills only
            // one channel's worth.
            auto* values = static_cast<LONG*>(pmxcd->paDetails);
            // Uniform controls: every channel reads the same.
            DWORD channels = selector ? 1 : pmxcd->cChannels;
            for (DWORD c = 0; c < channels; ++c) {
                for (DWORD i = 0; i < items; ++i)
                    values[c * items + i] = i < control->values.size() ? control->values[i] : 0;
            }
            return static_cast<MMRESULT>(MMSYSERR_NOERROR);
        }
        case MIXER_GETCONTROLDETAILSF_LISTTEXT: {
            if (!selector || pmxcd->cbDetails != sizeof(MIXERCONTROLDETAILS_LISTTEXTW))
                return static_cast<MMRESULT>(MMSYSERR_INVALPARAM);
            auto* texts = static_cast<MIXERCONTROLDETAILS_LISTTEXTW*>(pmxcd->paDetails);
            // Items name sources of the destination that the control's line belongs to.
            MixerModelDestination& destination = device.destinations[line.destination];
            for (DWORD i = 0; i < items; ++i) {
                DWORD source = control->itemSources[i];
                std::memset(&texts[i], 0, sizeof(texts[i]));
                // dwParam1 carries the source's line id and dwParam2 its component type; an item
                // naming a source out of range stays zeroed.
                if (source < destination.sources.size()) {
                    texts[i].dwParam1 = LineId(line.destination, source, true);
                    texts[i].dwParam2 = destination.sources[source].componentType;
                    CopyName(texts[i].szName, MIXER_LONG_NAME_CHARS, destination.sources[source].name);
                }
            }
            return static_cast<MMRESULT>(MMSYSERR_NOERROR);
        }
        default:
            return static_cast<MMRESULT>(MMSYSERR_INVALFLAG);
        }
    });
}

MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails)
{
    // Only value writes are accepted, each value one MIXERCONTROLDETAILS_UNSIGNED read as a LONG.
    if (pmxcd == nullptr || pmxcd->paDetails == nullptr || pmxcd->cChannels == 0 ||
        pmxcd->cbDetails != sizeof(MIXERCONTROLDETAILS_UNSIGNED))
        return MMSYSERR_INVALPARAM;
    if ((fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_INVALFLAG;
    return WithMixer(hmxobj, fdwDetails, [&](Target& target, DWORD) {
        MixerModelDevice& device = *target.device;
        Found line;
        MixerModelControl* control = nullptr;
        size_t index = 0;
        if (!FindControl(device, pmxcd->dwControlID, &line, &control, &index))
            return static_cast<MMRESULT>(MIXERR_INVALCONTROL);
        bool selector = IsSelector(control->type);
        DWORD items = selector ? static_cast<DWORD>(control->itemSources.size()) : 1;
        if (selector && pmxcd->cMultipleItems != items)
            return static_cast<MMRESULT>(MMSYSERR_INVALPARAM);
        // Only the first channel's values are taken; for uniform controls any further channels are
        // ignored.
        const auto* given = static_cast<const LONG*>(pmxcd->paDetails);
        std::vector<LONG> values(items);
        int selected = 0;
        for (DWORD i = 0; i < items; ++i) {
            LONG v = given[i];
            // Volumes are clamped to the maximum as unsigned, so a negative value such as -1
            // becomes 0xFFFFFFFF and clamps to the maximum; every other control is normalised to 0
            // or 1.
            if (control->type == MIXERCONTROL_CONTROLTYPE_VOLUME)
                v = static_cast<LONG>(std::min<DWORD>(static_cast<DWORD>(v), static_cast<DWORD>(control->maximum)));
            else
                v = v != 0 ? 1 : 0;
            selected += v != 0 ? 1 : 0;
            values[i] = v;
        }
        // A single-select selector holds exactly one item.
        if (control->type == MIXERCONTROL_CONTROLTYPE_MUX && selected != 1)
            return static_cast<MMRESULT>(MIXERR_INVALVALUE);
        // The old values come back if the card refuses, so a refused write leaves the stored
        // values as they were.
        std::vector<LONG> before = control->values;
        control->values = values;
        // Model targets only store the values; a card target also writes them through the binding
        // at the control's index.
        if (target.alsa != nullptr && index < target.bindings.size() && !WriteAlsa(target.bindings[index], *control)) {
            control->values = before;
            return static_cast<MMRESULT>(MMSYSERR_ERROR);
        }
        return static_cast<MMRESULT>(MMSYSERR_NOERROR);
    });
}

void MixerInstallDeviceModel(const std::vector<MixerModelDevice>& devices)
{
    MixerState& state = GetMixerState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Handles into the old model would point at nothing.
    for (auto it = state.handles.begin(); it != state.handles.end();) {
        // Model handles point into state.model, which is replaced below; card handles own their
        // snapshot and stay open.
        if (it->second.target->alsa == nullptr)
            it = state.handles.erase(it);
        else
            ++it;
    }
    state.useModel = true;
    // The devices are copied in, so later changes to the caller's vector have no effect.
    state.model = devices;
    for (MixerModelDevice& device : state.model) {
        for (MixerModelDestination& destination : device.destinations) {
            auto fix = [](MixerModelLine& line) {
                for (MixerModelControl& control : line.controls) {
                    // Each control gets one value per item for a selector and one otherwise,
                    // padded with 0 or cut to fit.
                    size_t count = IsSelector(control.type) ? control.itemSources.size() : 1;
                    control.values.resize(count, 0);
                }
            };
            fix(destination.line);
            for (MixerModelLine& source : destination.sources)
                fix(source);
        }
    }
}

std::vector<MixerModelDevice> MixerGetDeviceModel()
{
    MixerState& state = GetMixerState();
    std::lock_guard<std::mutex> guard(state.lock);
    // A copy, including any values written through mixerSetControlDetails; empty after
    // MixerUseSoundCards.
    return state.model;
}

void MixerUseSoundCards()
{
    MixerState& state = GetMixerState();
    std::lock_guard<std::mutex> guard(state.lock);
    // As when a model is installed, handles into the model are dropped and card handles survive.
    for (auto it = state.handles.begin(); it != state.handles.end();) {
        if (it->second.target->alsa == nullptr)
            it = state.handles.erase(it);
        else
            ++it;
    }
    // Device indices name the enumerated cards again.
    state.useModel = false;
    state.model.clear();
}
