/*
 * Returns, as indexes into a card's list of simple-mixer elements, the element that plays each
 * waveform-mixer role. MixerMapRoles picks the speakers with FindSpeakers and collects the
 * playback sources whose names suggest a type. When none of them is wave output, it adds the
 * speakers' own element as that source. It then finds the capture-source enumeration, a "Capture"
 * volume and a microphone boost, collects the other capture elements, matches the enumeration's
 * items to them by name, and gives the boost to the first microphone source.
 */
#include "platform/MmMixerRoles.h"

#include "platform/MmMixer.h"

#include <cctype>
#include <sstream>
#include <strings.h>

namespace {

// Lowercases the name and turns every non-alphanumeric character into a separator, so "Mic
// Boost-2" yields "mic", "boost" and "2". A name made only of punctuation yields no words.
std::vector<std::string> LowerWords(const std::string& name)
{
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c))
                                                                                 : ' ');
    std::istringstream in(lower);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Matches whole words only: "Mic Boost" has "mic", but "Microphone" does not.
bool HasWord(const std::string& name, const char* word)
{
    for (const std::string& w : LowerWords(name)) {
        if (w == word)
            return true;
    }
    return false;
}

// Compares the whole name without regard to case, so "master" matches "Master" but "Master Front"
// does not.
bool SameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool Plays(const MixerElementInfo& e)
{
    return e.playbackVolume || e.playbackSwitch;
}

bool Captures(const MixerElementInfo& e)
{
    return e.captureVolume || e.captureSwitch;
}

// "Mic Boost" and the like: a switch of the microphone, not a line.
bool IsBoost(const MixerElementInfo& e)
{
    return HasWord(e.name, "boost");
}

// Each name is tried against every element before the next name is tried, so a card with "PCM" at
// index 0 and "Master" at index 3 gets 3. The fallback needs a playback volume and skips boosts.
int FindSpeakers(const std::vector<MixerElementInfo>& elements)
{
    const char* const NAMES[] = {"Master", "Speaker", "Headphone", "PCM"};
    for (const char* name : NAMES) {
        for (size_t i = 0; i < elements.size(); ++i) {
            if (SameName(elements[i].name, name) && Plays(elements[i]))
                return static_cast<int>(i);
        }
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].playbackVolume && !IsBoost(elements[i]))
            return static_cast<int>(i);
    }
    return MIXER_NO_ELEMENT;
}

}  // namespace

// The first word that matches any list decides: "Line Mic" is a line and "Capture" is undefined.
DWORD MixerSourceTypeOfName(const std::string& name)
{
    for (const std::string& w : LowerWords(name)) {
        if (w == "mic" || w == "microphone")
            return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        if (w == "line" || w == "aux")
            return MIXERLINE_COMPONENTTYPE_SRC_LINE;
        if (w == "pcm" || w == "wave" || w == "mix")
            return MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
        if (w == "cd")
            return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    }
    return MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
}

MixerCardRoles MixerMapRoles(const std::vector<MixerElementInfo>& elements)
{
    MixerCardRoles roles;
    roles.speakers = FindSpeakers(elements);
    if (roles.speakers != MIXER_NO_ELEMENT) {
        for (size_t i = 0; i < elements.size(); ++i) {
            DWORD type = MixerSourceTypeOfName(elements[i].name);
            // Leaves out elements whose names suggest no type. The speakers' element can return
            // only as the wave-output fallback below.
            if (static_cast<int>(i) != roles.speakers && Plays(elements[i]) && !IsBoost(elements[i]) &&
                type != MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED)
                roles.playbackSources.push_back(MixerPlaybackSource{static_cast<int>(i), type});
        }
        // Without a wave-output element of its own (a sound server, a
        // headset) what the speakers play is the wave output: their element
        // is its line too, and a mixer's speakers always have a source.
        bool hasWave = false;
        for (const MixerPlaybackSource& source : roles.playbackSources)
            hasWave = hasWave || source.componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
        // The fallback goes to the front. A headset whose only element is "Speaker" gets speakers
        // 0 and a single wave-output source on element 0.
        if (!hasWave)
            roles.playbackSources.insert(roles.playbackSources.begin(),
                                         MixerPlaybackSource{roles.speakers, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT});
    }

    int boost = MIXER_NO_ELEMENT;
    for (size_t i = 0; i < elements.size(); ++i) {
        const MixerElementInfo& e = elements[i];
        // Because of the else-if chain an element takes at most one role in this pass, and the
        // first match for each role wins.
        if (roles.captureEnum == MIXER_NO_ELEMENT && e.captureEnum)
            roles.captureEnum = static_cast<int>(i);
        else if (roles.recordingVolume == MIXER_NO_ELEMENT && SameName(e.name, "Capture") && Captures(e))
            roles.recordingVolume = static_cast<int>(i);
        else if (boost == MIXER_NO_ELEMENT && IsBoost(e) && HasWord(e.name, "mic") &&
                 (e.playbackSwitch || e.captureSwitch))
            boost = static_cast<int>(i);
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        const MixerElementInfo& e = elements[i];
        int index = static_cast<int>(i);
        // The enumeration and the recording volume belong to the destination, and a boost is a
        // switch on a source, so all three are left out here.
        if (Captures(e) && !IsBoost(e) && index != roles.recordingVolume && index != roles.captureEnum)
            roles.recordingSources.push_back(
                MixerRecordingSource{e.name, MixerSourceTypeOfName(e.name), index, MIXER_NO_ELEMENT, -1});
    }
    if (roles.captureEnum != MIXER_NO_ELEMENT) {
        const std::vector<std::string>& items = elements[static_cast<size_t>(roles.captureEnum)].enumItems;
        for (size_t item = 0; item < items.size(); ++item) {
            MixerRecordingSource* match = nullptr;
            for (MixerRecordingSource& source : roles.recordingSources) {
                // Each item takes the first source of the same name that has no item yet, so
                // duplicate names pair off in order. With items "Mic" and "Line" and one capture
                // element "Mic", "Mic" gets item 0 and "Line" is added as an item-only source.
                if (source.enumItem < 0 && SameName(source.name, items[item].c_str())) {
                    match = &source;
                    break;
                }
            }
            if (match != nullptr)
                match->enumItem = static_cast<int>(item);
            else
                roles.recordingSources.push_back(MixerRecordingSource{
                    items[item], MixerSourceTypeOfName(items[item]), MIXER_NO_ELEMENT, MIXER_NO_ELEMENT,
                    static_cast<int>(item)});
        }
    }
    // A device with one capture element (a sound server's, a headset's
    // "Capture") records from its input, which is its microphone.
    if (roles.recordingSources.empty() && roles.recordingVolume != MIXER_NO_ELEMENT) {
        // A name that suggests no type, such as "Capture", is taken as a microphone.
        const MixerElementInfo& e = elements[static_cast<size_t>(roles.recordingVolume)];
        DWORD type = MixerSourceTypeOfName(e.name);
        roles.recordingSources.push_back(MixerRecordingSource{
            e.name, type == MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED ? MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE : type,
            roles.recordingVolume, MIXER_NO_ELEMENT, -1});
    }
    if (boost != MIXER_NO_ELEMENT) {
        for (MixerRecordingSource& source : roles.recordingSources) {
            // Only the first microphone source gets the boost. With no microphone source the boost
            // goes unused.
            if (source.componentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
                source.boost = boost;
                break;
            }
        }
    }
    return roles;
}
