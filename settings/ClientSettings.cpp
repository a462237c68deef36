// A client's sections of the settings document; the server never uses them.
#include "settings/VelmoranSettings.h"

#include "settings/XmlText.h"

namespace velmoran {

namespace {

// Element names of the client's sections. Each getter and setter below passes one of them with a
// key, so a getter and its setter must name the same section and key or a stored value is not
// found again.
const char* const ADVANCED = "advanced";
const char* const EVENTS = "events";
const char* const COMPRESSION = "compression";
const char* const SOUNDSYSTEM = "soundsystem";
const char* const CLIENT = "client";
const char* const WINDOW = "window";
const char* const GENERAL = "general";
const char* const MAIN = "main";
const char* const SHORTCUTS = "shortcuts";
// These two sections hold lists of HOST children rather than single keys. The helpers below count
// and index only children of that name and skip any others.
const char* const LATESTHOSTS = "latesthosts";
const char* const HOSTMANAGER = "hostmanager";
const char* const HOST = "host";

// Builds a detached element, named after the caller's key, with one child per field, returned by
// value for a setter to insert. The child names must stay the ones ReadHotKey looks for, or saved
// keys read back as incomplete.
TiXmlElement BuildHotKey(const char* name, const HotKeySetting& hotKey)
{
    TiXmlElement element(name);
    XMLDocument::PutBoolean(element, "win", hotKey.win);
    XMLDocument::PutBoolean(element, "control", hotKey.control);
    XMLDocument::PutBoolean(element, "alt", hotKey.alt);
    XMLDocument::PutBoolean(element, "shift", hotKey.shift);
    XMLDocument::PutInteger(element, "other", hotKey.other);
    return element;
}

// Clears the record first; true when all five values are present.
bool ReadHotKey(const TiXmlElement& element, HotKeySetting& hotKey)
{
    hotKey = HotKeySetting();
    // Each read comes before "&& complete", so every field is tried even after an earlier miss;
    // written the other way round, one miss would skip the remaining reads. Example: with only
    // "other" missing, the four modifiers come back as stored, other is 0, and the result is
    // false.
    bool complete = XMLDocument::GetBoolean(element, "win", hotKey.win);
    complete = XMLDocument::GetBoolean(element, "control", hotKey.control) && complete;
    complete = XMLDocument::GetBoolean(element, "alt", hotKey.alt) && complete;
    complete = XMLDocument::GetBoolean(element, "shift", hotKey.shift) && complete;
    complete = XMLDocument::GetInteger(element, "other", hotKey.other) && complete;
    return complete;
}

// named is true only for host manager entries, whose name goes into an attribute rather than a
// child; latest hosts are written without it. The channel password is stored as "cpassword", the
// name ReadHost reads.
TiXmlElement BuildHost(const HostEntry& host, bool named)
{
    TiXmlElement element(HOST);
    if (named)
        element.SetAttribute("name", host.name);
    XMLDocument::PutString(element, "address", host.address);
    XMLDocument::PutString(element, "password", host.password);
    XMLDocument::PutInteger(element, "hostport", host.hostPort);
    XMLDocument::PutInteger(element, "soundport", host.soundPort);
    XMLDocument::PutString(element, "channel", host.channel);
    XMLDocument::PutString(element, "cpassword", host.channelPassword);
    return element;
}

// Texts are taken as found; the ports only when all six values are present.
bool ReadHost(const TiXmlElement& element, HostEntry& host)
{
    // The ports go into locals and are copied only at the end. Example: an element without
    // soundport updates address, both passwords and channel, keeps both old ports, and returns
    // false.
    int hostPort = 0;
    int soundPort = 0;
    bool complete = XMLDocument::GetString(element, "address", host.address);
    complete = XMLDocument::GetString(element, "password", host.password) && complete;
    complete = XMLDocument::GetInteger(element, "hostport", hostPort) && complete;
    complete = XMLDocument::GetInteger(element, "soundport", soundPort) && complete;
    complete = XMLDocument::GetString(element, "channel", host.channel) && complete;
    complete = XMLDocument::GetString(element, "cpassword", host.channelPassword) && complete;
    if (complete)
    {
        host.hostPort = hostPort;
        host.soundPort = soundPort;
    }
    return complete;
}

// An element without the attribute gives an empty string, so callers see it the same as one with
// an empty name.
std::string HostName(const TiXmlElement& element)
{
    const std::string* name = element.Attribute(std::string("name"));
    return name ? *name : std::string();
}

// Returns the zero-based index-th host child in document order. Example: with three hosts, index 2
// gives the last and index 3 runs off the end and gives null; a null section or negative index
// gives null without walking.
TiXmlElement* NthHost(TiXmlElement* section, int index)
{
    if (!section || index < 0)
        return nullptr;
    TiXmlElement* host = section->FirstChildElement(HOST);
    for (int i = 0; host && i < index; ++i)
        host = host->NextSiblingElement(HOST);
    return host;
}

// A null section counts as zero, so callers can pass a lookup result straight in.
int CountHosts(const TiXmlElement* section)
{
    int count = 0;
    for (const TiXmlElement* host = section ? section->FirstChildElement(HOST) : nullptr; host;
         host = host->NextSiblingElement(HOST))
        ++count;
    return count;
}

} // namespace

// advanced
bool VelmoranSettings::GetLowLevelMouseHook() { return ReadBoolean(ADVANCED, "lowlevel-mousehook", false); }
// Each setter returns its Write call's result. The third argument of the Read calls differs by
// key: false here, true for some client, window, general and main flags, -1 for most integers.
bool VelmoranSettings::SetLowLevelMouseHook(bool enable) { return WriteBoolean(ADVANCED, "lowlevel-mousehook", enable); }
bool VelmoranSettings::GetMixerBoostBug() { return ReadBoolean(ADVANCED, "mixer-boost-bug", false); }
bool VelmoranSettings::SetMixerBoostBug(bool enable) { return WriteBoolean(ADVANCED, "mixer-boost-bug", enable); }
// "mixer-select-input" here and "mixer-input" in soundsystem are separate keys; writing one leaves
// the other as it was.
int VelmoranSettings::GetMixerSelectInput() { return ReadInteger(ADVANCED, "mixer-select-input", -1); }
bool VelmoranSettings::SetMixerSelectInput(int input) { return WriteInteger(ADVANCED, "mixer-select-input", input); }
bool VelmoranSettings::GetMixerAutoSelect() { return ReadBoolean(ADVANCED, "mixer-auto-select", false); }
bool VelmoranSettings::SetMixerAutoSelect(bool enable) { return WriteBoolean(ADVANCED, "mixer-auto-select", enable); }

// events
std::string VelmoranSettings::GetEventServerLost() { return ReadString(EVENTS, "serverlost", ""); }
// Event sounds are stored as strings, and the shared key text is the only link between each getter
// and its setter.
bool VelmoranSettings::SetEventServerLost(const std::string& sound) { return WriteString(EVENTS, "serverlost", sound); }
std::string VelmoranSettings::GetEventRemovedUser() { return ReadString(EVENTS, "removeduser", ""); }
bool VelmoranSettings::SetEventRemovedUser(const std::string& sound) { return WriteString(EVENTS, "removeduser", sound); }
std::string VelmoranSettings::GetEventNewMessage() { return ReadString(EVENTS, "newmessage", ""); }
bool VelmoranSettings::SetEventNewMessage(const std::string& sound) { return WriteString(EVENTS, "newmessage", sound); }
std::string VelmoranSettings::GetEventNewUser() { return ReadString(EVENTS, "newuser", ""); }
bool VelmoranSettings::SetEventNewUser(const std::string& sound) { return WriteString(EVENTS, "newuser", sound); }
std::string VelmoranSettings::GetEventTransferEnd() { return ReadString(EVENTS, "transferend", ""); }
bool VelmoranSettings::SetEventTransferEnd(const std::string& sound) { return WriteString(EVENTS, "transferend", sound); }
std::string VelmoranSettings::GetEventFilesUpdates() { return ReadString(EVENTS, "filesupdates", ""); }
bool VelmoranSettings::SetEventFilesUpdates(const std::string& sound) { return WriteString(EVENTS, "filesupdates", sound); }
std::string VelmoranSettings::GetEventChannelMessage() { return ReadString(EVENTS, "channelmessage", ""); }
bool VelmoranSettings::SetEventChannelMessage(const std::string& sound) { return WriteString(EVENTS, "channelmessage", sound); }
std::string VelmoranSettings::GetEventHotKeyPressed() { return ReadString(EVENTS, "hotkeypressed", ""); }
bool VelmoranSettings::SetEventHotKeyPressed(const std::string& sound) { return WriteString(EVENTS, "hotkeypressed", sound); }
std::string VelmoranSettings::GetEventUserStoppedTalking() { return ReadString(EVENTS, "userstoppedtalking", ""); }
bool VelmoranSettings::SetEventUserStoppedTalking(const std::string& sound) { return WriteString(EVENTS, "userstoppedtalking", sound); }
std::string VelmoranSettings::GetEventUserReturned() { return ReadString(EVENTS, "userreturned", ""); }
bool VelmoranSettings::SetEventUserReturned(const std::string& sound) { return WriteString(EVENTS, "userreturned", sound); }
// The two message modes are integers read with -1 as the third argument, unlike the sound entries
// above, which pass an empty string.
int VelmoranSettings::GetEventMessageFlash() { return ReadInteger(EVENTS, "msg-flash", -1); }
bool VelmoranSettings::SetEventMessageFlash(int mode) { return WriteInteger(EVENTS, "msg-flash", mode); }
int VelmoranSettings::GetEventMessageVibrate() { return ReadInteger(EVENTS, "msg-vibrate", -1); }
bool VelmoranSettings::SetEventMessageVibrate(int mode) { return WriteInteger(EVENTS, "msg-vibrate", mode); }
bool VelmoranSettings::GetSpeechEvents() { return ReadBoolean(EVENTS, "speech-events", false); }
bool VelmoranSettings::SetSpeechEvents(bool enable) { return WriteBoolean(EVENTS, "speech-events", enable); }

// compression
bool VelmoranSettings::GetVoiceGain() { return ReadBoolean(COMPRESSION, "voice-gain", false); }
// Same pattern for compression: voice-gain and denoise are booleans, and the rest are integers
// read with -1.
bool VelmoranSettings::SetVoiceGain(bool enable) { return WriteBoolean(COMPRESSION, "voice-gain", enable); }
bool VelmoranSettings::GetDenoise() { return ReadBoolean(COMPRESSION, "denoise", false); }
bool VelmoranSettings::SetDenoise(bool enable) { return WriteBoolean(COMPRESSION, "denoise", enable); }
int VelmoranSettings::GetPlaybackMode() { return ReadInteger(COMPRESSION, "playback-mode", -1); }
bool VelmoranSettings::SetPlaybackMode(int mode) { return WriteInteger(COMPRESSION, "playback-mode", mode); }
int VelmoranSettings::GetGainLevel() { return ReadInteger(COMPRESSION, "gain-level", -1); }
bool VelmoranSettings::SetGainLevel(int level) { return WriteInteger(COMPRESSION, "gain-level", level); }
int VelmoranSettings::GetComplexity() { return ReadInteger(COMPRESSION, "complexity", -1); }
bool VelmoranSettings::SetComplexity(int complexity) { return WriteInteger(COMPRESSION, "complexity", complexity); }
int VelmoranSettings::GetQuality() { return ReadInteger(COMPRESSION, "quality", -1); }
bool VelmoranSettings::SetQuality(int quality) { return WriteInteger(COMPRESSION, "quality", quality); }
int VelmoranSettings::GetBandMode() { return ReadInteger(COMPRESSION, "bandmode", -1); }
bool VelmoranSettings::SetBandMode(int mode) { return WriteInteger(COMPRESSION, "bandmode", mode); }

// soundsystem
bool VelmoranSettings::GetAutoPositioning() { return ReadBoolean(SOUNDSYSTEM, "auto-positioning", false); }
bool VelmoranSettings::SetAutoPositioning(bool enable) { return WriteBoolean(SOUNDSYSTEM, "auto-positioning", enable); }
// "soft-gain-level" here is a different key from "gain-level" in the compression section.
int VelmoranSettings::GetSoftGainLevel() { return ReadInteger(SOUNDSYSTEM, "soft-gain-level", -1); }
bool VelmoranSettings::SetSoftGainLevel(int level) { return WriteInteger(SOUNDSYSTEM, "soft-gain-level", level); }
int VelmoranSettings::GetVolume() { return ReadInteger(SOUNDSYSTEM, "volume", -1); }
bool VelmoranSettings::SetVolume(int volume) { return WriteInteger(SOUNDSYSTEM, "volume", volume); }
int VelmoranSettings::GetMixerInput() { return ReadInteger(SOUNDSYSTEM, "mixer-input", -1); }
bool VelmoranSettings::SetMixerInput(int input) { return WriteInteger(SOUNDSYSTEM, "mixer-input", input); }
int VelmoranSettings::GetOutputDriver() { return ReadInteger(SOUNDSYSTEM, "output-driver", -1); }
bool VelmoranSettings::SetOutputDriver(int driver) { return WriteInteger(SOUNDSYSTEM, "output-driver", driver); }
int VelmoranSettings::GetInputDriver() { return ReadInteger(SOUNDSYSTEM, "input-driver", -1); }
bool VelmoranSettings::SetInputDriver(int driver) { return WriteInteger(SOUNDSYSTEM, "input-driver", driver); }
int VelmoranSettings::GetOutputSystem() { return ReadInteger(SOUNDSYSTEM, "output-system", -1); }
bool VelmoranSettings::SetOutputSystem(int system) { return WriteInteger(SOUNDSYSTEM, "output-system", system); }

// client
bool VelmoranSettings::GetAlwaysForward() { return ReadBoolean(CLIENT, "always-forward", true); }
// always-forward and auto-join-root pass true as their third argument, while the other client
// flags pass false. The port keys are plain "soundport" and "port".
bool VelmoranSettings::SetAlwaysForward(bool enable) { return WriteBoolean(CLIENT, "always-forward", enable); }
bool VelmoranSettings::GetAutoJoinRoot() { return ReadBoolean(CLIENT, "auto-join-root", true); }
bool VelmoranSettings::SetAutoJoinRoot(bool enable) { return WriteBoolean(CLIENT, "auto-join-root", enable); }
bool VelmoranSettings::GetReconnect() { return ReadBoolean(CLIENT, "reconnect", false); }
bool VelmoranSettings::SetReconnect(bool enable) { return WriteBoolean(CLIENT, "reconnect", enable); }
bool VelmoranSettings::GetAutoConnect() { return ReadBoolean(CLIENT, "auto-connect", false); }
bool VelmoranSettings::SetAutoConnect(bool enable) { return WriteBoolean(CLIENT, "auto-connect", enable); }
int VelmoranSettings::GetClientSoundPort() { return ReadInteger(CLIENT, "soundport", -1); }
bool VelmoranSettings::SetClientSoundPort(int port) { return WriteInteger(CLIENT, "soundport", port); }
int VelmoranSettings::GetClientPort() { return ReadInteger(CLIENT, "port", -1); }
bool VelmoranSettings::SetClientPort(int port) { return WriteInteger(CLIENT, "port", port); }

// window
bool VelmoranSettings::GetCloseTransferDialog() { return ReadBoolean(WINDOW, "close-transferdlg", false); }
bool VelmoranSettings::SetCloseTransferDialog(bool enable) { return WriteBoolean(WINDOW, "close-transferdlg", enable); }
std::string VelmoranSettings::GetLanguageFile() { return ReadString(WINDOW, "language-file", ""); }
bool VelmoranSettings::SetLanguageFile(const std::string& fileName) { return WriteString(WINDOW, "language-file", fileName); }
bool VelmoranSettings::GetMessageTimestamp() { return ReadBoolean(WINDOW, "message-timestamp", false); }
bool VelmoranSettings::SetMessageTimestamp(bool enable) { return WriteBoolean(WINDOW, "message-timestamp", enable); }
// quit-clear-channels, join-dbclick, show-user-count and message-popup pass true as their third
// argument; the other window flags pass false.
bool VelmoranSettings::GetQuitClearChannels() { return ReadBoolean(WINDOW, "quit-clear-channels", true); }
bool VelmoranSettings::SetQuitClearChannels(bool enable) { return WriteBoolean(WINDOW, "quit-clear-channels", enable); }
bool VelmoranSettings::GetJoinDoubleClick() { return ReadBoolean(WINDOW, "join-dbclick", true); }
bool VelmoranSettings::SetJoinDoubleClick(bool enable) { return WriteBoolean(WINDOW, "join-dbclick", enable); }
bool VelmoranSettings::GetShowUserCount() { return ReadBoolean(WINDOW, "show-user-count", true); }
bool VelmoranSettings::SetShowUserCount(bool enable) { return WriteBoolean(WINDOW, "show-user-count", enable); }
bool VelmoranSettings::GetAlwaysOnTop() { return ReadBoolean(WINDOW, "always-on-top", false); }
bool VelmoranSettings::SetAlwaysOnTop(bool enable) { return WriteBoolean(WINDOW, "always-on-top", enable); }
bool VelmoranSettings::GetMessagePopup() { return ReadBoolean(WINDOW, "message-popup", true); }
bool VelmoranSettings::SetMessagePopup(bool enable) { return WriteBoolean(WINDOW, "message-popup", enable); }

// Fields are not reset first, so any value the font element lacks keeps what the caller put there.
// The result is true whenever the element exists, whether or not every value was found.
bool VelmoranSettings::GetFont(FontSetting& font)
{
    TiXmlElement* window = GetSection(WINDOW);
    TiXmlElement* element = window ? window->FirstChildElement("font") : nullptr;
    if (!element)
        return false;
    GetString(*element, "name", font.name);
    GetInteger(*element, "size", font.size);
    GetBoolean(*element, "bold", font.bold);
    GetBoolean(*element, "underline", font.underline);
    GetBoolean(*element, "italic", font.italic);
    return true;
}

// All five values are written into a fresh element each time, so GetFont finds every field after a
// call that returned true. Success means ReplaceOrAppendElement returned a non-null element.
bool VelmoranSettings::SetFont(const FontSetting& font)
{
    TiXmlElement* window = GetSection(WINDOW);
    if (!window)
        return false;
    TiXmlElement element("font");
    PutString(element, "name", font.name);
    PutInteger(element, "size", font.size);
    PutBoolean(element, "bold", font.bold);
    PutBoolean(element, "underline", font.underline);
    PutBoolean(element, "italic", font.italic);
    return ReplaceOrAppendElement(*window, element) != nullptr;
}

// general
bool VelmoranSettings::GetIdleDisableVoiceActivation() { return ReadBoolean(GENERAL, "idle-disable-vad", false); }
bool VelmoranSettings::SetIdleDisableVoiceActivation(bool enable) { return WriteBoolean(GENERAL, "idle-disable-vad", enable); }
// inactivity-delay passes 0 as its third argument, whereas the other integers in this file pass
// -1.
int VelmoranSettings::GetInactivityDelay() { return ReadInteger(GENERAL, "inactivity-delay", 0); }
bool VelmoranSettings::SetInactivityDelay(int delay) { return WriteInteger(GENERAL, "inactivity-delay", delay); }
bool VelmoranSettings::GetPreventStandby() { return ReadBoolean(GENERAL, "prevent-standby", false); }
bool VelmoranSettings::SetPreventStandby(bool enable) { return WriteBoolean(GENERAL, "prevent-standby", enable); }
bool VelmoranSettings::GetXShouldClose() { return ReadBoolean(GENERAL, "x-should-close", false); }
bool VelmoranSettings::SetXShouldClose(bool enable) { return WriteBoolean(GENERAL, "x-should-close", enable); }
int VelmoranSettings::GetVoiceActivationLevel() { return ReadInteger(GENERAL, "voice-activation-level", -1); }
bool VelmoranSettings::SetVoiceActivationLevel(int level) { return WriteInteger(GENERAL, "voice-activation-level", level); }
// voice-activated passes true and push-to-talk false. They are separate keys, and nothing here
// keeps both from being set.
bool VelmoranSettings::GetVoiceActivated() { return ReadBoolean(GENERAL, "voice-activated", true); }
bool VelmoranSettings::SetVoiceActivated(bool enable) { return WriteBoolean(GENERAL, "voice-activated", enable); }
bool VelmoranSettings::GetPushToTalk() { return ReadBoolean(GENERAL, "push-to-talk", false); }
bool VelmoranSettings::SetPushToTalk(bool enable) { return WriteBoolean(GENERAL, "push-to-talk", enable); }
bool VelmoranSettings::GetMinimizeToTray() { return ReadBoolean(GENERAL, "minimize-to-tray", false); }
bool VelmoranSettings::SetMinimizeToTray(bool enable) { return WriteBoolean(GENERAL, "minimize-to-tray", enable); }
bool VelmoranSettings::GetStartMinimized() { return ReadBoolean(GENERAL, "start-minimized", false); }
bool VelmoranSettings::SetStartMinimized(bool enable) { return WriteBoolean(GENERAL, "start-minimized", enable); }
std::string VelmoranSettings::GetNickname() { return ReadString(GENERAL, "nickname", ""); }
bool VelmoranSettings::SetNickname(const std::string& nickname) { return WriteString(GENERAL, "nickname", nickname); }

// Clears the record, then looks up the general section through FindSection, while SetHotKey uses
// GetSection. The result is true whenever a hotkey element exists, even if ReadHotKey reports
// missing values; GetShortcut returns ReadHotKey's own result instead.
bool VelmoranSettings::GetHotKey(HotKeySetting& hotKey)
{
    hotKey = HotKeySetting();
    TiXmlElement* general = FindSection(GENERAL);
    TiXmlElement* element = general ? general->FirstChildElement("hotkey") : nullptr;
    if (!element)
        return false;
    ReadHotKey(*element, hotKey);
    return true;
}

bool VelmoranSettings::SetHotKey(const HotKeySetting& hotKey)
{
    TiXmlElement* general = GetSection(GENERAL);
    // The element name "hotkey" is the one GetHotKey looks for under general.
    return general && ReplaceOrAppendElement(*general, BuildHotKey("hotkey", hotKey)) != nullptr;
}

// main
bool VelmoranSettings::GetShowDirectConnectDialog() { return ReadBoolean(MAIN, "show-dircon-dlg", true); }
bool VelmoranSettings::SetShowDirectConnectDialog(bool enable) { return WriteBoolean(MAIN, "show-dircon-dlg", enable); }

// Like GetFont, this keeps the caller's value in any field the element lacks and returns true as
// soon as the element exists.
bool VelmoranSettings::GetWindowPlacement(WindowPlacement& placement)
{
    TiXmlElement* main = FindSection(MAIN);
    TiXmlElement* element = main ? main->FirstChildElement("windowplacement") : nullptr;
    if (!element)
        return false;
    GetInteger(*element, "left", placement.left);
    GetInteger(*element, "top", placement.top);
    GetInteger(*element, "width", placement.width);
    GetInteger(*element, "height", placement.height);
    return true;
}

// All four integers are written into a fresh element, so a later GetWindowPlacement finds every
// field.
bool VelmoranSettings::SetWindowPlacement(const WindowPlacement& placement)
{
    TiXmlElement* main = GetSection(MAIN);
    if (!main)
        return false;
    TiXmlElement element("windowplacement");
    PutInteger(element, "left", placement.left);
    PutInteger(element, "top", placement.top);
    PutInteger(element, "width", placement.width);
    PutInteger(element, "height", placement.height);
    return ReplaceOrAppendElement(*main, element) != nullptr;
}

// shortcuts
bool VelmoranSettings::GetShortcut(const char* key, HotKeySetting& hotKey)
{
    // The key is used directly as the element name inside the shortcuts section. The result is
    // false when any of the five values is missing, yet the values found are already in the
    // record. Example: a shortcut without "other" comes back with its modifiers set, other 0, and
    // false.
    hotKey = HotKeySetting();
    TiXmlElement* shortcuts = GetSection(SHORTCUTS);
    TiXmlElement* element = shortcuts ? shortcuts->FirstChildElement(key) : nullptr;
    return element && ReadHotKey(*element, hotKey);
}

bool VelmoranSettings::SetShortcut(const char* key, const HotKeySetting& hotKey)
{
    TiXmlElement* shortcuts = GetSection(SHORTCUTS);
    // The key passes through to BuildHotKey as the element name, so GetShortcut with the same key
    // finds it.
    return shortcuts && ReplaceOrAppendElement(*shortcuts, BuildHotKey(key, hotKey)) != nullptr;
}

// These key strings are the element names in the stored document. Renaming one leaves shortcuts
// saved under the old name unread.
bool VelmoranSettings::GetLowerGainKey(HotKeySetting& hotKey) { return GetShortcut("lower-gain", hotKey); }
bool VelmoranSettings::SetLowerGainKey(const HotKeySetting& hotKey) { return SetShortcut("lower-gain", hotKey); }
bool VelmoranSettings::GetIncreaseGainKey(HotKeySetting& hotKey) { return GetShortcut("increase-gain", hotKey); }
bool VelmoranSettings::SetIncreaseGainKey(const HotKeySetting& hotKey) { return SetShortcut("increase-gain", hotKey); }
bool VelmoranSettings::GetMuteAllKey(HotKeySetting& hotKey) { return GetShortcut("mute-all", hotKey); }
bool VelmoranSettings::SetMuteAllKey(const HotKeySetting& hotKey) { return SetShortcut("mute-all", hotKey); }
bool VelmoranSettings::GetLowerVolumeKey(HotKeySetting& hotKey) { return GetShortcut("lower-volume", hotKey); }
bool VelmoranSettings::SetLowerVolumeKey(const HotKeySetting& hotKey) { return SetShortcut("lower-volume", hotKey); }
bool VelmoranSettings::GetIncreaseVolumeKey(HotKeySetting& hotKey) { return GetShortcut("increase-volume", hotKey); }
bool VelmoranSettings::SetIncreaseVolumeKey(const HotKeySetting& hotKey) { return SetShortcut("increase-volume", hotKey); }
bool VelmoranSettings::GetVoiceActKey(HotKeySetting& hotKey) { return GetShortcut("voice-act", hotKey); }
bool VelmoranSettings::SetVoiceActKey(const HotKeySetting& hotKey) { return SetShortcut("voice-act", hotKey); }

// latesthosts
int VelmoranSettings::GetLatestHostsCount()
{
    // Counts only the host children of the latest-hosts section.
    return CountHosts(GetSection(LATESTHOSTS));
}

bool VelmoranSettings::GetLatestHost(int index, HostEntry& host)
{
    // The index is zero-based in document order. The host's name is left untouched, since latest
    // hosts are written without one.
    TiXmlElement* element = NthHost(GetSection(LATESTHOSTS), index);
    return element && ReadHost(*element, host);
}

bool VelmoranSettings::AddLatestHost(const HostEntry& host)
{
    TiXmlElement* section = GetSection(LATESTHOSTS);
    // Appends at the end without looking for an equal entry, so the same server can be listed more
    // than once; RemoveLatestHost removes one copy per call.
    return section && AppendElement(*section, BuildHost(host, false)) != nullptr;
}

bool VelmoranSettings::RemoveLatestHost(const HostEntry& host)
{
    // An entry matches on address, host port and sound port only; passwords, channel and name are
    // not compared.
    TiXmlElement* section = GetSection(LATESTHOSTS);
    for (TiXmlElement* element = section ? section->FirstChildElement(HOST) : nullptr; element;
         element = element->NextSiblingElement(HOST))
    {
        std::string address;
        int hostPort = 0;
        int soundPort = 0;
        // The conditions run left to right, so an element missing any of the three values never
        // matches. The method returns straight after removing, so the loop never steps on from a
        // removed element.
        if (GetString(*element, "address", address) && address == host.address &&
            GetInteger(*element, "hostport", hostPort) && hostPort == host.hostPort &&
            GetInteger(*element, "soundport", soundPort) && soundPort == host.soundPort)
            return section->RemoveChild(element);
    }
    // Reached when the section is missing or no entry matches.
    return false;
}

// hostmanager
int VelmoranSettings::GetHostManagerEntryCount()
{
    // Uses FindSection, whereas the latest-hosts count uses GetSection.
    return CountHosts(FindSection(HOSTMANAGER));
}

bool VelmoranSettings::GetHostManagerEntry(int index, HostEntry& host)
{
    // Same zero-based, document-order indexing as the latest hosts.
    TiXmlElement* element = NthHost(FindSection(HOSTMANAGER), index);
    if (!element)
        return false;
    // The name is set before ReadHost, so it is filled in even when ReadHost returns false for
    // missing values.
    host.name = HostName(*element);
    return ReadHost(*element, host);
}

bool VelmoranSettings::FindHostManagerEntry(const std::string& name, HostEntry& host)
{
    TiXmlElement* section = FindSection(HOSTMANAGER);
    for (TiXmlElement* element = section ? section->FirstChildElement(HOST) : nullptr; element;
         element = element->NextSiblingElement(HOST))
    {
        // An exact comparison with the first match in document order wins, so with duplicate names
        // the later entries are never returned here.
        if (HostName(*element) == name)
        {
            host.name = name;
            return ReadHost(*element, host);
        }
    }
    return false;
}

bool VelmoranSettings::AddHostManagerEntry(const HostEntry& host)
{
    TiXmlElement* section = GetSection(HOSTMANAGER);
    // Appends without checking for an entry of the same name; FindHostManagerEntry would then
    // return only the first.
    return section && AppendElement(*section, BuildHost(host, true)) != nullptr;
}

bool VelmoranSettings::RemoveHostManagerEntry(const std::string& name)
{
    TiXmlElement* section = FindSection(HOSTMANAGER);
    for (TiXmlElement* element = section ? section->FirstChildElement(HOST) : nullptr; element;
         element = element->NextSiblingElement(HOST))
    {
        // Compares with xmltext::EqualsNoCase rather than the == that FindHostManagerEntry uses,
        // so the two can pick out different entries for the same name. Only the first match is
        // removed, and the loop returns at once.
        if (xmltext::EqualsNoCase(HostName(*element), name))
            return section->RemoveChild(element);
    }
    return false;
}

} // namespace velmoran
