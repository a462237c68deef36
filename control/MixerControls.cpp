/*
 * Reads and writes one mixer's playback and recording controls through the Windows multimedia
 * mixer API. Each call is steered by a command word of MIXER_OUT_* or MIXER_IN_* bits and a caller
 * buffer that carries the input (a position or a new value) and receives the output (a value, a
 * count or a name). MixerWaveOut and MixerWaveIn open the mixer by index through OpenMixer, which
 * closes it on every return path, and then find the speakers or wave-in destination line. From
 * there a call either narrows to one source line and its volume, mute or single control, or, for
 * recording, works on the destination's list selector. GetMixerName only reads the device
 * capabilities.
 */
#include "control/MixerControls.h"

#include "platform/MmMixer.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// Opens the mixer for one call and closes it whatever the call's end.
class OpenMixer
{
public:
    // index is a mixer device number, as MIXER_OBJECTF_MIXER says. On failure the handle stays
    // null and IsOpen reports false, which MixerWaveOut and MixerWaveIn check before anything
    // else.
    explicit OpenMixer(UINT index)
    {
        if (mixerOpen(&m_handle, index, 0, 0, MIXER_OBJECTF_MIXER) != MMSYSERR_NOERROR)
            m_handle = nullptr;
    }
    ~OpenMixer()
    {
        if (m_handle != nullptr)
            mixerClose(m_handle);
    }
    // Copying is deleted so that a handle is never closed twice.
    OpenMixer(const OpenMixer&) = delete;
    OpenMixer& operator=(const OpenMixer&) = delete;

    bool IsOpen() const { return m_handle != nullptr; }
    // The handle as the line and control calls take it, with or without the handle flag.
    HMIXEROBJ Object() const { return reinterpret_cast<HMIXEROBJ>(m_handle); }

private:
    HMIXER m_handle = nullptr;
};

MIXERLINEW EmptyLine()
{
    MIXERLINEW line;
    std::memset(&line, 0, sizeof(line));
    // The mixer API requires cbStruct to be set to the structure's size, so every line query
    // starts from this.
    line.cbStruct = sizeof(line);
    return line;
}

// Looks up the destination line by component type. On success, line.dwDestination and
// line.cConnections give the index and number of its sources, which GetSource and the source loops
// rely on.
bool GetDestination(const OpenMixer& mixer, DWORD componentType, MIXERLINEW& line)
{
    line = EmptyLine();
    line.dwComponentType = componentType;
    return mixerGetLineInfoW(mixer.Object(), &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) ==
           MMSYSERR_NOERROR;
}

bool GetSource(const OpenMixer& mixer, const MIXERLINEW& destination, DWORD source, MIXERLINEW& line)
{
    line = EmptyLine();
    line.dwDestination = destination.dwDestination;
    line.dwSource = source;
    return mixerGetLineInfoW(mixer.Object(), &line, MIXER_GETLINEINFOF_SOURCE) == MMSYSERR_NOERROR;
}

// Asks for the first control of the given type on a line; flags carries whatever object flag the
// caller chooses.
bool GetControlByType(const OpenMixer& mixer, DWORD lineID, DWORD type, DWORD flags, MIXERCONTROLW& control)
{
    std::memset(&control, 0, sizeof(control));
    control.cbStruct = sizeof(control);
    MIXERLINECONTROLSW query;
    std::memset(&query, 0, sizeof(query));
    query.cbStruct = sizeof(query);
    query.dwLineID = lineID;
    query.dwControlType = type;
    query.cControls = 1;
    query.cbmxctrl = sizeof(control);
    query.pamxctrl = &control;
    return mixerGetLineControlsW(mixer.Object(), &query, flags | MIXER_GETLINECONTROLSF_ONEBYTYPE) ==
           MMSYSERR_NOERROR;
}

// A line's controls all at once with room for one: a line with a single
// control (a microphone's boost switch) yields it.
bool GetOnlyControl(const OpenMixer& mixer, DWORD lineID, MIXERCONTROLW& control)
{
    std::memset(&control, 0, sizeof(control));
    control.cbStruct = sizeof(control);
    MIXERLINECONTROLSW query;
    std::memset(&query, 0, sizeof(query));
    query.cbStruct = sizeof(query);
    query.dwLineID = lineID;
    query.cControls = 1;
    query.cbmxctrl = sizeof(control);
    query.pamxctrl = &control;
    return mixerGetLineControlsW(mixer.Object(), &query, MIXER_GETLINECONTROLSF_ALL) == MMSYSERR_NOERROR;
}

// A cChannels of 1 treats the control as uniform across channels. items is 0 for a single-value
// control or the item count for a list control, and itemBytes is the size of one item.
MIXERCONTROLDETAILS Details(DWORD controlID, DWORD items, DWORD itemBytes, void* data)
{
    MIXERCONTROLDETAILS details;
    std::memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    details.dwControlID = controlID;
    details.cChannels = 1;
    details.cMultipleItems = items;
    details.cbDetails = itemBytes;
    details.paDetails = data;
    return details;
}

// One 4-byte value of one channel, read into or written from the caller's word.
bool ReadOrWriteValue(const OpenMixer& mixer, const MIXERCONTROLW& control, bool set, void* value)
{
    // The caller's bytes are first copied into an aligned local. On a write they are the new
    // value; on a read the caller's word is overwritten only when the read succeeds.
    LONG word = 0;
    std::memcpy(&word, value, sizeof(word));
    MIXERCONTROLDETAILS details = Details(control.dwControlID, 0, sizeof(word), &word);
    MMRESULT result;
    if (set) {
        result = mixerSetControlDetails(mixer.Object(), &details, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
    } else {
        result = mixerGetControlDetailsW(mixer.Object(), &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
        if (result == MMSYSERR_NOERROR)
            std::memcpy(value, &word, sizeof(word));
    }
    return result == MMSYSERR_NOERROR;
}

// Whether a source line is the one a recording command's line bits name.
bool MatchesRecordingLine(DWORD componentType, DWORD command)
{
    return (componentType == MIXERLINE_COMPONENTTYPE_SRC_LINE && (command & MIXER_IN_LINEIN) != 0) ||
           (componentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE && (command & MIXER_IN_MICROPHONE) != 0) ||
           (componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT && (command & MIXER_IN_WAVEOUT) != 0);
}

// ReadWord and WriteWord go through memcpy because the caller's buffer is a void* with no
// alignment promise.
LONG ReadWord(const void* value)
{
    LONG word = 0;
    std::memcpy(&word, value, sizeof(word));
    return word;
}

void WriteWord(void* value, LONG word)
{
    std::memcpy(value, &word, sizeof(word));
}

bool RecordingLineControl(const OpenMixer& mixer, const MIXERLINEW& destination, DWORD command, void* value)
{
    // With MIXER_IN_BY_INDEX, the caller's word is read here as the source position, and the same
    // word then serves below as the value read or written.
    const bool byIndex = (command & MIXER_IN_BY_INDEX) != 0;
    const LONG wanted = ReadWord(value);
    MIXERLINEW line;
    bool found = false;
    // The loop stops right after a match, so line still holds the matched source. A failed source
    // query ends the whole call rather than skipping that source.
    for (DWORD source = 0; source < destination.cConnections && !found; ++source) {
        if (!GetSource(mixer, destination, source, line))
            return false;
        found = byIndex ? static_cast<LONG>(source) == wanted : MatchesRecordingLine(line.dwComponentType, command);
    }
    if (!found)
        return false;
    MIXERCONTROLW control;
    // MIXER_IN_VOLUME picks the line's volume control. Otherwise (MIXER_IN_ONOFF, as MixerWaveIn
    // routes it) the line's only control is used.
    const bool ok = (command & MIXER_IN_VOLUME) != 0
                        ? GetControlByType(mixer, line.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, 0, control)
                        : GetOnlyControl(mixer, line.dwLineID, control);
    if (!ok)
        return false;
    return ReadOrWriteValue(mixer, control, (command & MIXER_IN_SET) != 0, value);
}

bool RecordingSelector(const OpenMixer& mixer, const MIXERLINEW& destination, DWORD command, void* value)
{
    MIXERCONTROLW selector;
    bool single = false;
    // A MIXER-type control lets several inputs be selected together, while a MUX allows only one.
    // single records which kind was found, and SET relies on it below.
    if (!GetControlByType(mixer, destination.dwLineID, MIXERCONTROL_CONTROLTYPE_MIXER, MIXER_OBJECTF_HMIXER,
                          selector)) {
        if (!GetControlByType(mixer, destination.dwLineID, MIXERCONTROL_CONTROLTYPE_MUX, MIXER_OBJECTF_HMIXER,
                              selector))
            return false;
        single = true;
    }
    if ((command & MIXER_IN_COUNT) != 0) {
        WriteWord(value, static_cast<LONG>(selector.cMultipleItems));
        return true;
    }

    // The mixer answers for all its items at once, so the buffers hold them
    // all; only the first hundred are looked at.
    const DWORD items = selector.cMultipleItems;
    if (items == 0)
        return false;
    const DWORD walked = items < MIXER_MAX_SELECTOR_ITEMS ? items : MIXER_MAX_SELECTOR_ITEMS;
    std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(items);
    MIXERCONTROLDETAILS listDetails =
        Details(selector.dwControlID, items, sizeof(MIXERCONTROLDETAILS_LISTTEXTW), texts.data());
    if (mixerGetControlDetailsW(mixer.Object(), &listDetails,
                                MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_LISTTEXT) != MMSYSERR_NOERROR)
        return false;

    const bool byIndex = (command & MIXER_IN_BY_INDEX) != 0;
    const LONG wanted = ReadWord(value);
    for (DWORD item = 0; item < walked; ++item) {
        MIXERLINEW line = EmptyLine();
        line.dwLineID = texts[item].dwParam1;
        const bool lineRead =
            mixerGetLineInfoW(mixer.Object(), &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_LINEID) ==
            MMSYSERR_NOERROR;
        bool match = lineRead && MatchesRecordingLine(line.dwComponentType, command);
        // Without line-type bits in the command, only the item at the wanted position matches.
        // With them, an earlier item of a matching type is taken first.
        if (byIndex && static_cast<LONG>(item) == wanted) {
            if ((command & MIXER_IN_NAME) != 0) {
                if (!lineRead)
                    return false;
                // The caller's buffer must hold MIXER_LONG_NAME_CHARS + 1 WCHARs. Zeroing it first
                // keeps the copied name terminated even when the name fills all
                // MIXER_LONG_NAME_CHARS.
                std::memset(value, 0, (MIXER_LONG_NAME_CHARS + 1) * sizeof(WCHAR));
                std::wcsncpy(static_cast<WCHAR*>(value), line.szName, MIXER_LONG_NAME_CHARS);
                return true;
            }
            match = true;
        }
        if (!match)
            continue;

        std::vector<LONG> values(items, 0);
        MIXERCONTROLDETAILS valueDetails = Details(selector.dwControlID, items, sizeof(LONG), values.data());
        if (mixerGetControlDetailsW(mixer.Object(), &valueDetails,
                                    MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR)
            return false;
        // GET takes precedence when both GET and SET are set.
        if ((command & MIXER_IN_GET) != 0) {
            WriteWord(value, values[item]);
            return true;
        }
        if ((command & MIXER_IN_SET) == 0)
            return false;
        // For a MUX every other item is cleared first, so with three items and item 2 chosen,
        // {1,0,0} becomes {0,0,1}. A MIXER control instead turns {1,0,0} into {1,0,1}. SET only
        // ever selects an item and never deselects one.
        if (single)
            std::fill(values.begin(), values.end(), 0);
        values[item] = 1;
        return mixerSetControlDetails(mixer.Object(), &valueDetails,
                                      MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
    }
    return false;
}

} // namespace

bool GetMixerName(UINT mixerIndex, void* buffer)
{
    MIXERCAPSW caps;
    std::memset(&caps, 0, sizeof(caps));
    if (mixerGetDevCapsW(mixerIndex, &caps, sizeof(caps)) != MMSYSERR_NOERROR)
        return false;
    // buffer must hold MAXPNAMELEN + 1 WCHARs, and the zero fill keeps the name terminated when
    // szPname is full. The mixer is queried by index for its capabilities and is never opened.
    std::memset(buffer, 0, (MAXPNAMELEN + 1) * sizeof(WCHAR));
    std::wcsncpy(static_cast<WCHAR*>(buffer), caps.szPname, MAXPNAMELEN);
    return true;
}

bool MixerWaveOut(UINT mixerIndex, DWORD command, void* value)
{
    OpenMixer mixer(mixerIndex);
    if (!mixer.IsOpen())
        return false;
    MIXERLINEW destination;
    if (!GetDestination(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, destination))
        return false;
    // Even MIXER_OUT_SPEAKERS, which acts on the destination line itself, fails when the speakers
    // line has no sources.
    if (destination.cConnections == 0)
        return false;

    MIXERLINEW line = destination;
    const bool onDestination = (command & MIXER_OUT_SPEAKERS) != 0;
    if (!onDestination) {
        DWORD wanted;
        // MIXER_OUT_WAVEOUT is checked before MIXER_OUT_MICROPHONE, so with both bits set the
        // wave-out source is used.
        if ((command & MIXER_OUT_WAVEOUT) != 0)
            wanted = MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
        else if ((command & MIXER_OUT_MICROPHONE) != 0)
            wanted = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        else
            return false;
        bool found = false;
        for (DWORD source = 0; source < destination.cConnections && !found; ++source) {
            if (!GetSource(mixer, destination, source, line))
                return false;
            found = line.dwComponentType == wanted;
        }
        if (!found)
            return false;
    }

    DWORD type;
    // MUTE likewise wins over VOLUME, and below SET wins over GET. A command with neither SET nor
    // GET fails, but only after the control lookup.
    if ((command & MIXER_OUT_MUTE) != 0)
        type = MIXERCONTROL_CONTROLTYPE_MUTE;
    else if ((command & MIXER_OUT_VOLUME) != 0)
        type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    else
        return false;
    MIXERCONTROLW control;
    if (!GetControlByType(mixer, line.dwLineID, type, onDestination ? MIXER_OBJECTF_HMIXER : 0, control))
        return false;
    if ((command & (MIXER_OUT_SET | MIXER_OUT_GET)) == 0)
        return false;
    return ReadOrWriteValue(mixer, control, (command & MIXER_OUT_SET) != 0, value);
}

bool MixerWaveIn(UINT mixerIndex, DWORD command, void* value)
{
    OpenMixer mixer(mixerIndex);
    if (!mixer.IsOpen())
        return false;
    MIXERLINEW destination;
    if (!GetDestination(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, destination))
        return false;
    // Per-source volume and on/off commands go to the source walk. Everything else (COUNT, or
    // NAME, GET or SET of a selector item) goes to the recording selector.
    if ((command & (MIXER_IN_VOLUME | MIXER_IN_ONOFF)) != 0)
        return RecordingLineControl(mixer, destination, command, value);
    return RecordingSelector(mixer, destination, command, value);
}
