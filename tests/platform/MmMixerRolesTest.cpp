// Which element of a card plays which part, for the ways cards name their
// elements: the speakers with their fallbacks, the recording lines from the
// capture elements and from the capture-source enumeration.
#include "platform/MmMixer.h"
#include "platform/MmMixerRoles.h"

#include <gtest/gtest.h>

namespace {

// "PV" playback volume, "PS" playback switch, "CV", "CS" capture volume and
// switch, "E" a capture enumeration (its items follow in the name: "E:a|b").
MixerElementInfo Element(const char* name, const char* offers)
{
    // Flags are found by substring search anywhere in offers, so order and spacing don't matter:
    // "PV PS" sets both playback flags, and "" sets none.
    MixerElementInfo info;
    info.name = name;
    std::string has = offers;
    info.playbackVolume = has.find("PV") != std::string::npos;
    info.playbackSwitch = has.find("PS") != std::string::npos;
    info.captureVolume = has.find("CV") != std::string::npos;
    info.captureSwitch = has.find("CS") != std::string::npos;
    // For "E:Mic|Line|Stereo Mix", rest starts as "Mic|Line|Stereo Mix". The loop takes "Mic" and
    // "Line" at each bar, and the push after the loop adds "Stereo Mix".
    size_t items = has.find("E:");
    if (items != std::string::npos) {
        info.captureEnum = true;
        std::string rest = has.substr(items + 2);
        for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest = rest.substr(bar + 1))
            info.enumItems.push_back(rest.substr(0, bar));
        info.enumItems.push_back(rest);
    }
    return info;
}

// A role map written out: speakers element name, playback sources
// "name:type", recording sources "name:type:element?:item", boost owner.
std::string Describe(const std::vector<MixerElementInfo>& elements, const MixerCardRoles& roles)
{
    // Role indexes below 0 mean no element and print as "-".
    auto name = [&](int index) { return index < 0 ? std::string("-") : elements[static_cast<size_t>(index)].name; };
    // Component types other than the four named print as "other".
    auto type = [](DWORD t) {
        switch (t) {
        case MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE: return std::string("mic");
        case MIXERLINE_COMPONENTTYPE_SRC_LINE: return std::string("line");
        case MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT: return std::string("wave");
        case MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC: return std::string("cd");
        default: return std::string("other");
        }
    };
    std::string out = "speakers=" + name(roles.speakers) + " plays=";
    for (const MixerPlaybackSource& s : roles.playbackSources)
        out += name(s.element) + ":" + type(s.componentType) + ",";
    out += " capture=" + name(roles.recordingVolume) + " enum=" + name(roles.captureEnum) + " records=";
    for (const MixerRecordingSource& s : roles.recordingSources) {
        // Prints "element" when the source has an element index of its own and "item" when it
        // comes only from the enumeration. "#n" adds the enumeration item and "+name" the boost
        // element, as in "Mic:mic:element#0+Mic Boost".
        out += s.name + ":" + type(s.componentType) + ":" + (s.element < 0 ? "item" : "element");
        if (s.enumItem >= 0)
            out += "#" + std::to_string(s.enumItem);
        if (s.boost >= 0)
            out += "+" + name(s.boost);
        // Every entry ends with a comma, so an empty list prints nothing after "plays=" or
        // "records=".
        out += ",";
    }
    return out;
}

TEST(MmMixerRolesTest, ElementsTakenByRoleWithFallbacks)
{
    struct Case
    {
        const char* what;
        std::vector<MixerElementInfo> elements;
        const char* roles;
    };
    // Going by the expected strings, Master is the speakers when present. Otherwise Speaker wins
    // over Headphone even when listed after it, then Headphone, then PCM, then the first element
    // with a playback volume: Digital Out is taken over the later Loudness and the switch-only
    // Front. Enumeration items with no element of their own, such as Stereo Mix or CD, are listed
    // as items.
    const Case kCases[] = {
        {"a desktop codec",
         {Element("Master", "PV PS"), Element("PCM", "PV"), Element("Mic", "PV PS CV CS"), Element("Line", "PV PS CV CS"),
          Element("Capture", "CV CS"), Element("Capture Source", "E:Mic|Line|Stereo Mix"), Element("Mic Boost", "PS")},
         "speakers=Master plays=PCM:wave,Mic:mic,Line:line, capture=Capture enum=Capture Source "
         "records=Mic:mic:element#0+Mic Boost,Line:line:element#1,Stereo Mix:wave:item#2,"},
        {"a laptop without Master: Speaker before Headphone and PCM",
         {Element("Headphone", "PV PS"), Element("Speaker", "PV PS"), Element("PCM", "PV"),
          Element("Internal Mic", "CV CS"), Element("Capture", "CV CS"),
          Element("Input Source", "E:Internal Mic|Headset Mic")},
         "speakers=Speaker plays=PCM:wave, capture=Capture enum=Input Source "
         "records=Internal Mic:mic:element#0,Headset Mic:mic:item#1,"},
        {"a headset: Headphone",
         {Element("PCM", "PV PS"), Element("Headphone", "PV PS"), Element("Mic", "CV CS")},
         "speakers=Headphone plays=PCM:wave, capture=- enum=- records=Mic:mic:element,"},
        {"a USB headset with PCM only",
         {Element("PCM", "PV PS"), Element("Mic", "CV CS")},
         "speakers=PCM plays=PCM:wave, capture=- enum=- records=Mic:mic:element,"},
        {"names of the card's own: the first playback volume",
         {Element("Auto-Mute Mode", ""), Element("Mic Boost", "CV"), Element("Front", "PS"),
          Element("Digital Out", "PV PS"), Element("Loudness", "PV")},
         "speakers=Digital Out plays=Digital Out:wave, capture=- enum=- records="},
        {"a sound server: one capture element is the microphone",
         {Element("Master", "PV PS"), Element("Capture", "CV CS")},
         "speakers=Master plays=Master:wave, capture=Capture enum=- records=Capture:mic:element,"},
        {"capture only, the enumeration under any name",
         {Element("ADC Mux", "E:Line|CD|Aux"), Element("Line", "CV")},
         "speakers=- plays= capture=- enum=ADC Mux records=Line:line:element#0,CD:cd:item#1,Aux:line:item#2,"},
        {"nothing at all", {}, "speakers=- plays= capture=- enum=- records="},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Roles are compared in their printed form, so a failure shows the whole map next to the
        // case's trace label.
        EXPECT_EQ(c.roles, Describe(c.elements, MixerMapRoles(c.elements)));
    }
}

}  // namespace
