/*
 * Checks the client side of the settings store against real XML files in a temporary directory.
 * Three tables pair each client element name with its getter and setter through member pointers,
 * so one loop per table covers the defaults and a save-and-reload round trip. The fixture can
 * write a hand-made file under a kivvoip root and load it, so readers meet missing, uppercase,
 * unparsable or commented values. Other tests build the tree through setters and compare a
 * compacted serialization of one section. The tests for hot keys, shortcuts, font, window
 * placement and both host lists pin what each reader does with the caller's struct when parts are
 * missing.
 */
#include "settings/SettingsTestSupport.h"
#include "settings/VelmoranSettings.h"

#include <gtest/gtest.h>

using velmoran::FontSetting;
using velmoran::HostEntry;
using velmoran::HotKeySetting;
using velmoran::VelmoranSettings;
using velmoran::WindowPlacement;

namespace {

// One yes/no client key: its element, its getter and setter as member pointers, and the value the
// getter reports on a freshly created default file.
struct ClientBooleanKey
{
    const char* element;
    bool (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(bool);
    bool missing;
};
// One integer client key; its default is -1 for every key but inactivity-delay, whose default is
// 0.
struct ClientIntegerKey
{
    const char* element;
    int (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(int);
    int missing;
};
// One text client key; it has no default field because every text getter must return an empty
// string on a default file.
struct ClientTextKey
{
    const char* element;
    std::string (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(const std::string&);
};

// The round trip writes !missing for each key, so a getter that ignored the file and returned its
// default would fail there.
const ClientBooleanKey kClientBooleanKeys[] = {
    {"lowlevel-mousehook", &VelmoranSettings::GetLowLevelMouseHook, &VelmoranSettings::SetLowLevelMouseHook, false},
    {"mixer-boost-bug", &VelmoranSettings::GetMixerBoostBug, &VelmoranSettings::SetMixerBoostBug, false},
    {"mixer-auto-select", &VelmoranSettings::GetMixerAutoSelect, &VelmoranSettings::SetMixerAutoSelect, false},
    {"speech-events", &VelmoranSettings::GetSpeechEvents, &VelmoranSettings::SetSpeechEvents, false},
    {"voice-gain", &VelmoranSettings::GetVoiceGain, &VelmoranSettings::SetVoiceGain, false},
    {"denoise", &VelmoranSettings::GetDenoise, &VelmoranSettings::SetDenoise, false},
    {"auto-positioning", &VelmoranSettings::GetAutoPositioning, &VelmoranSettings::SetAutoPositioning, false},
    {"always-forward", &VelmoranSettings::GetAlwaysForward, &VelmoranSettings::SetAlwaysForward, true},
    {"auto-join-root", &VelmoranSettings::GetAutoJoinRoot, &VelmoranSettings::SetAutoJoinRoot, true},
    {"reconnect", &VelmoranSettings::GetReconnect, &VelmoranSettings::SetReconnect, false},
    {"auto-connect", &VelmoranSettings::GetAutoConnect, &VelmoranSettings::SetAutoConnect, false},
    {"close-transferdlg", &VelmoranSettings::GetCloseTransferDialog, &VelmoranSettings::SetCloseTransferDialog, false},
    {"message-timestamp", &VelmoranSettings::GetMessageTimestamp, &VelmoranSettings::SetMessageTimestamp, false},
    {"quit-clear-channels", &VelmoranSettings::GetQuitClearChannels, &VelmoranSettings::SetQuitClearChannels, true},
    {"join-dbclick", &VelmoranSettings::GetJoinDoubleClick, &VelmoranSettings::SetJoinDoubleClick, true},
    {"show-user-count", &VelmoranSettings::GetShowUserCount, &VelmoranSettings::SetShowUserCount, true},
    {"always-on-top", &VelmoranSettings::GetAlwaysOnTop, &VelmoranSettings::SetAlwaysOnTop, false},
    {"message-popup", &VelmoranSettings::GetMessagePopup, &VelmoranSettings::SetMessagePopup, true},
    {"idle-disable-vad", &VelmoranSettings::GetIdleDisableVoiceActivation, &VelmoranSettings::SetIdleDisableVoiceActivation, false},
    {"prevent-standby", &VelmoranSettings::GetPreventStandby, &VelmoranSettings::SetPreventStandby, false},
    {"x-should-close", &VelmoranSettings::GetXShouldClose, &VelmoranSettings::SetXShouldClose, false},
    {"voice-activated", &VelmoranSettings::GetVoiceActivated, &VelmoranSettings::SetVoiceActivated, true},
    {"push-to-talk", &VelmoranSettings::GetPushToTalk, &VelmoranSettings::SetPushToTalk, false},
    {"minimize-to-tray", &VelmoranSettings::GetMinimizeToTray, &VelmoranSettings::SetMinimizeToTray, false},
    {"start-minimized", &VelmoranSettings::GetStartMinimized, &VelmoranSettings::SetStartMinimized, false},
    {"show-dircon-dlg", &VelmoranSettings::GetShowDirectConnectDialog, &VelmoranSettings::SetShowDirectConnectDialog, true},
};
// The round trip gives these keys 100, 101, … in table order, so soundport gets 114 and port 115;
// two keys sharing an element would read back each other's number.
const ClientIntegerKey kClientIntegerKeys[] = {
    {"mixer-select-input", &VelmoranSettings::GetMixerSelectInput, &VelmoranSettings::SetMixerSelectInput, -1},
    {"msg-flash", &VelmoranSettings::GetEventMessageFlash, &VelmoranSettings::SetEventMessageFlash, -1},
    {"msg-vibrate", &VelmoranSettings::GetEventMessageVibrate, &VelmoranSettings::SetEventMessageVibrate, -1},
    {"playback-mode", &VelmoranSettings::GetPlaybackMode, &VelmoranSettings::SetPlaybackMode, -1},
    {"gain-level", &VelmoranSettings::GetGainLevel, &VelmoranSettings::SetGainLevel, -1},
    {"complexity", &VelmoranSettings::GetComplexity, &VelmoranSettings::SetComplexity, -1},
    {"quality", &VelmoranSettings::GetQuality, &VelmoranSettings::SetQuality, -1},
    {"bandmode", &VelmoranSettings::GetBandMode, &VelmoranSettings::SetBandMode, -1},
    {"soft-gain-level", &VelmoranSettings::GetSoftGainLevel, &VelmoranSettings::SetSoftGainLevel, -1},
    {"volume", &VelmoranSettings::GetVolume, &VelmoranSettings::SetVolume, -1},
    {"mixer-input", &VelmoranSettings::GetMixerInput, &VelmoranSettings::SetMixerInput, -1},
    {"output-driver", &VelmoranSettings::GetOutputDriver, &VelmoranSettings::SetOutputDriver, -1},
    {"input-driver", &VelmoranSettings::GetInputDriver, &VelmoranSettings::SetInputDriver, -1},
    {"output-system", &VelmoranSettings::GetOutputSystem, &VelmoranSettings::SetOutputSystem, -1},
    {"soundport", &VelmoranSettings::GetClientSoundPort, &VelmoranSettings::SetClientSoundPort, -1},
    {"port", &VelmoranSettings::GetClientPort, &VelmoranSettings::SetClientPort, -1},
    {"inactivity-delay", &VelmoranSettings::GetInactivityDelay, &VelmoranSettings::SetInactivityDelay, 0},
    {"voice-activation-level", &VelmoranSettings::GetVoiceActivationLevel, &VelmoranSettings::SetVoiceActivationLevel, -1},
};
// Each key saves its own element name plus ".wav", for example "nickname.wav", so keys mapped to
// one element would show up as swapped text.
const ClientTextKey kClientTextKeys[] = {
    {"serverlost", &VelmoranSettings::GetEventServerLost, &VelmoranSettings::SetEventServerLost},
    {"removeduser", &VelmoranSettings::GetEventRemovedUser, &VelmoranSettings::SetEventRemovedUser},
    {"newmessage", &VelmoranSettings::GetEventNewMessage, &VelmoranSettings::SetEventNewMessage},
    {"newuser", &VelmoranSettings::GetEventNewUser, &VelmoranSettings::SetEventNewUser},
    {"transferend", &VelmoranSettings::GetEventTransferEnd, &VelmoranSettings::SetEventTransferEnd},
    {"filesupdates", &VelmoranSettings::GetEventFilesUpdates, &VelmoranSettings::SetEventFilesUpdates},
    {"channelmessage", &VelmoranSettings::GetEventChannelMessage, &VelmoranSettings::SetEventChannelMessage},
    {"hotkeypressed", &VelmoranSettings::GetEventHotKeyPressed, &VelmoranSettings::SetEventHotKeyPressed},
    {"userstoppedtalking", &VelmoranSettings::GetEventUserStoppedTalking, &VelmoranSettings::SetEventUserStoppedTalking},
    {"userreturned", &VelmoranSettings::GetEventUserReturned, &VelmoranSettings::SetEventUserReturned},
    {"language-file", &VelmoranSettings::GetLanguageFile, &VelmoranSettings::SetLanguageFile},
    {"nickname", &VelmoranSettings::GetNickname, &VelmoranSettings::SetNickname},
};

// Password and channel fields are fixed so readers can be checked on fields the caller never
// varied; the name passes through, but the latest-hosts list does not store it as an attribute.
HostEntry Host(const std::string& name, const std::string& address, int hostPort, int soundPort)
{
    HostEntry host;
    host.name = name;
    host.address = address;
    host.password = "pw";
    host.hostPort = hostPort;
    host.soundPort = soundPort;
    host.channel = "/room/";
    host.channelPassword = "cpw";
    return host;
}

// Each test gets a new temporary directory, a file path inside it and a settings object rooted at
// kivvoip.
class ClientSettings : public testing::Test
{
protected:
    ClientSettings()
        : m_fileName(m_dir.Path("KivVoIP.xml")), m_settings("kivvoip")
    {
    }

    // Stops the test before any file is written when the temporary directory could not be made.
    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    // Wraps the given XML in the versioned kivvoip root, writes it and loads it; a failed parse
    // ends the test.
    void Load(const std::string& inner)
    {
        WriteText(m_fileName, "<kivvoip version=\"3.5\">" + inner + "</kivvoip>");
        ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    }

    // Declaration order matters: m_dir is constructed before m_fileName, whose initializer calls
    // m_dir.Path.
    TempDir m_dir;
    std::string m_fileName;
    VelmoranSettings m_settings;
};

} // namespace

// A created file given the defaults reports each table's missing column and empty text for every
// text key.
TEST_F(ClientSettings, ServerFileGivesTheDefaults)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    ASSERT_TRUE(m_settings.CreateDefaultSettings());
    for (const ClientBooleanKey& key : kClientBooleanKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.missing, (m_settings.*key.get)());
    }
    for (const ClientIntegerKey& key : kClientIntegerKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.missing, (m_settings.*key.get)());
    }
    for (const ClientTextKey& key : kClientTextKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ("", (m_settings.*key.get)());
    }
    // The server's section is not touched; readers left empty sections.
    EXPECT_EQ("Velmoran Server", m_settings.GetServerName());
    // The compression element exists but has no children.
    EXPECT_NE(nullptr, m_settings.GetRootElement()->FirstChildElement("compression"));
    EXPECT_EQ(nullptr, m_settings.GetRootElement()->FirstChildElement("compression")->FirstChild());
}

// Every key is changed from its default, saved, then read through a second settings object loaded
// from the same file.
TEST_F(ClientSettings, EveryKeyRoundTripsThroughTheFile)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    int next = 100;
    for (const ClientBooleanKey& key : kClientBooleanKeys)
        EXPECT_TRUE((m_settings.*key.set)(!key.missing));
    for (const ClientIntegerKey& key : kClientIntegerKeys)
        EXPECT_TRUE((m_settings.*key.set)(next++));
    for (const ClientTextKey& key : kClientTextKeys)
        EXPECT_TRUE((m_settings.*key.set)(std::string(key.element) + ".wav"));
    ASSERT_TRUE(m_settings.SaveFile());

    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(m_fileName));
    next = 100;
    for (const ClientBooleanKey& key : kClientBooleanKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(!key.missing, (loaded.*key.get)());
    }
    for (const ClientIntegerKey& key : kClientIntegerKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(next++, (loaded.*key.get)());
    }
    for (const ClientTextKey& key : kClientTextKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(std::string(key.element) + ".wav", (loaded.*key.get)());
    }
    // The client's ports live in its own section, apart from the server's.
    EXPECT_EQ(-1, loaded.GetHostPort());
    EXPECT_EQ(-1, loaded.GetSoundPort());
}

// The second hot key replaces the first whole: control, set only in the first, is written as
// false, and all five children are always written.
TEST_F(ClientSettings, HotKeyIsWrittenWholeAndReplaced)
{
    HotKeySetting first;
    first.control = true;
    first.other = 65;
    HotKeySetting second;
    second.alt = true;
    second.win = true;
    second.other = 66;
    ASSERT_TRUE(m_settings.SetHotKey(first));
    ASSERT_TRUE(m_settings.SetHotKey(second));
    TiXmlElement* general = m_settings.GetRootElement()->FirstChildElement("general");
    ASSERT_NE(nullptr, general);
    EXPECT_EQ("<general><hotkey><win>true</win><control>false</control><alt>true</alt>"
              "<shift>false</shift><other>66</other></hotkey></general>",
              Compact(*general));

    // shift is preset to true, but the reader assigns every flag from the file, so it comes back
    // false rather than kept.
    HotKeySetting read;
    read.shift = true;
    ASSERT_TRUE(m_settings.GetHotKey(read));
    EXPECT_TRUE(read.win);
    EXPECT_FALSE(read.control);
    EXPECT_TRUE(read.alt);
    EXPECT_FALSE(read.shift);
    EXPECT_EQ(66, read.other);
}

// Each reader answers a missing part in its own way, checked with a struct preset to values the
// file would overwrite.
TEST_F(ClientSettings, HotKeyReadersDifferOnMissingParts)
{
    Load("<general><hotkey><control>true</control></hotkey></general>"
         "<shortcuts><mute-all><control>true</control></mute-all>"
         "<voice-act><win>false</win><control>TRUE</control><alt>false</alt><shift>false</shift>"
         "<other>9</other></voice-act></shortcuts>");
    HotKeySetting hotKey;
    hotKey.other = 5;
    // The general hot key counts as found with only control present and resets other from 5 to 0.
    EXPECT_TRUE(m_settings.GetHotKey(hotKey));
    EXPECT_TRUE(hotKey.control);
    EXPECT_EQ(0, hotKey.other);

    HotKeySetting shortcut;
    // An incomplete shortcut reports failure yet still fills the parts it found, so control is
    // true.
    EXPECT_FALSE(m_settings.GetMuteAllKey(shortcut));
    EXPECT_TRUE(shortcut.control);
    // "TRUE" in capitals reads as true.
    EXPECT_TRUE(m_settings.GetVoiceActKey(shortcut));
    EXPECT_TRUE(shortcut.control);
    EXPECT_EQ(9, shortcut.other);
    shortcut.alt = true;
    // An absent shortcut returns false and clears alt rather than keeping the caller's true.
    EXPECT_FALSE(m_settings.GetLowerGainKey(shortcut));
    EXPECT_FALSE(shortcut.alt);

    // Reading a hot key from an empty object fails, and the lookup creates no section.
    VelmoranSettings empty("kivvoip");
    EXPECT_FALSE(empty.GetHotKey(hotKey));
    // Only looked: no general section appears.
    EXPECT_EQ(nullptr, empty.GetRootElement()->FirstChildElement("general"));
}

// Each setter writes its own child of shortcuts; key codes 1 to 6 in table order make a crossed
// element show as a wrong code.
TEST_F(ClientSettings, ShortcutsRoundTrip)
{
    using Setter = bool (VelmoranSettings::*)(const HotKeySetting&);
    using Getter = bool (VelmoranSettings::*)(HotKeySetting&);
    struct Case { const char* name; Setter set; Getter get; };
    const Case kCases[] = {
        {"lower-gain", &VelmoranSettings::SetLowerGainKey, &VelmoranSettings::GetLowerGainKey},
        {"increase-gain", &VelmoranSettings::SetIncreaseGainKey, &VelmoranSettings::GetIncreaseGainKey},
        {"mute-all", &VelmoranSettings::SetMuteAllKey, &VelmoranSettings::GetMuteAllKey},
        {"lower-volume", &VelmoranSettings::SetLowerVolumeKey, &VelmoranSettings::GetLowerVolumeKey},
        {"increase-volume", &VelmoranSettings::SetIncreaseVolumeKey, &VelmoranSettings::GetIncreaseVolumeKey},
        {"voice-act", &VelmoranSettings::SetVoiceActKey, &VelmoranSettings::GetVoiceActKey},
    };
    int code = 1;
    for (const Case& c : kCases)
    {
        HotKeySetting hotKey;
        hotKey.shift = true;
        hotKey.other = code++;
        EXPECT_TRUE((m_settings.*c.set)(hotKey));
    }
    code = 1;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        HotKeySetting hotKey;
        ASSERT_TRUE((m_settings.*c.get)(hotKey));
        EXPECT_TRUE(hotKey.shift);
        EXPECT_EQ(code++, hotKey.other);
        EXPECT_NE(nullptr, m_settings.GetRootElement()->FirstChildElement("shortcuts")->FirstChildElement(c.name));
    }
}

// Font and placement readers keep the caller's values for absent children but overwrite present
// ones.
TEST_F(ClientSettings, FontAndPlacementKeepWhatIsMissing)
{
    Load("<window><font><name>Tahoma</name><bold>TRUE</bold></font></window>"
         "<main><windowplacement><left>10</left><width>x</width></windowplacement></main>");
    FontSetting font;
    font.size = 9;
    font.italic = true;
    // size 9 and italic true survive because the file has neither; bold "TRUE" reads as true.
    ASSERT_TRUE(m_settings.GetFont(font));
    EXPECT_EQ("Tahoma", font.name);
    EXPECT_EQ(9, font.size);
    EXPECT_TRUE(font.bold);
    EXPECT_TRUE(font.italic);

    WindowPlacement placement;
    placement.top = 3;
    placement.height = 4;
    // width holds "x", which is present but not a number and reads as 0, while the absent top and
    // height keep 3 and 4.
    ASSERT_TRUE(m_settings.GetWindowPlacement(placement));
    EXPECT_EQ(10, placement.left);
    EXPECT_EQ(3, placement.top);
    EXPECT_EQ(0, placement.width);
    EXPECT_EQ(4, placement.height);

    // The setters write every field; underline was never set and comes out as false.
    font.size = 12;
    ASSERT_TRUE(m_settings.SetFont(font));
    placement.width = 200;
    ASSERT_TRUE(m_settings.SetWindowPlacement(placement));
    EXPECT_EQ("<window><font><name>Tahoma</name><size>12</size><bold>true</bold>"
              "<underline>false</underline><italic>true</italic></font></window>",
              Compact(*m_settings.GetRootElement()->FirstChildElement("window")));
    EXPECT_EQ("<main><windowplacement><left>10</left><top>3</top><width>200</width>"
              "<height>4</height></windowplacement></main>",
              Compact(*m_settings.GetRootElement()->FirstChildElement("main")));

    // With no window or main section, both readers fail.
    VelmoranSettings empty("kivvoip");
    EXPECT_FALSE(empty.GetFont(font));
    EXPECT_FALSE(empty.GetWindowPlacement(placement));
}

// Duplicates are allowed: the first and third entries share address and ports, and all three are
// counted.
TEST_F(ClientSettings, LatestHosts)
{
    ASSERT_TRUE(m_settings.AddLatestHost(Host("ignored", "10.0.0.1", 10300, 10301)));
    ASSERT_TRUE(m_settings.AddLatestHost(Host("", "10.0.0.1", 10400, 10401)));
    ASSERT_TRUE(m_settings.AddLatestHost(Host("", "10.0.0.1", 10300, 10301)));
    EXPECT_EQ(3, m_settings.GetLatestHostsCount());
    EXPECT_EQ(nullptr, m_settings.GetRootElement()->FirstChildElement("latesthosts")
                           ->FirstChildElement("host")->Attribute("name"));

    HostEntry host;
    // Index 1 is the second entry added; index 3 is past the count and fails.
    ASSERT_TRUE(m_settings.GetLatestHost(1, host));
    EXPECT_EQ("10.0.0.1", host.address);
    EXPECT_EQ("pw", host.password);
    EXPECT_EQ(10400, host.hostPort);
    EXPECT_EQ(10401, host.soundPort);
    EXPECT_EQ("/room/", host.channel);
    EXPECT_EQ("cpw", host.channelPassword);
    EXPECT_FALSE(m_settings.GetLatestHost(3, host));

    // The first entry with that address and both ports goes.
    EXPECT_TRUE(m_settings.RemoveLatestHost(Host("", "10.0.0.1", 10300, 10301)));
    // A sound port that matches no entry removes nothing.
    EXPECT_FALSE(m_settings.RemoveLatestHost(Host("", "10.0.0.1", 10300, 9)));
    // The first 10300 entry went, so the survivors are 10400 and the later 10300, and index 0 is
    // 10400.
    EXPECT_EQ(2, m_settings.GetLatestHostsCount());
    ASSERT_TRUE(m_settings.GetLatestHost(0, host));
    EXPECT_EQ(10400, host.hostPort);
}

// An entry with no soundport, channel or channel password reports failure while still filling
// address and password.
TEST_F(ClientSettings, IncompleteHostKeepsItsPorts)
{
    Load("<latesthosts><host><address>a</address><password>p</password><hostport>1</hostport>"
         "</host></latesthosts>");
    HostEntry host;
    host.hostPort = 7;
    host.soundPort = 8;
    EXPECT_FALSE(m_settings.GetLatestHost(0, host));
    EXPECT_EQ("a", host.address);
    EXPECT_EQ("p", host.password);
    // Both ports keep the caller's 7 and 8, even though the file holds hostport 1.
    EXPECT_EQ(7, host.hostPort);
    EXPECT_EQ(8, host.soundPort);
}

// Finding matches the name exactly, but removing ignores case and takes the first match.
TEST_F(ClientSettings, HostManagerFindsExactlyAndRemovesIgnoringCase)
{
    ASSERT_TRUE(m_settings.AddHostManagerEntry(Host("HOME", "10.0.0.2", 2, 3)));
    ASSERT_TRUE(m_settings.AddHostManagerEntry(Host("Work", "10.0.0.3", 4, 5)));
    ASSERT_TRUE(m_settings.AddHostManagerEntry(Host("Home", "10.0.0.4", 6, 7)));
    EXPECT_EQ(3, m_settings.GetHostManagerEntryCount());

    HostEntry host;
    // "Home" finds the third entry, not "HOME"; "home" finds none.
    ASSERT_TRUE(m_settings.FindHostManagerEntry("Home", host));
    EXPECT_EQ("Home", host.name);
    EXPECT_EQ("10.0.0.4", host.address);
    EXPECT_FALSE(m_settings.FindHostManagerEntry("home", host));

    ASSERT_TRUE(m_settings.GetHostManagerEntry(1, host));
    EXPECT_EQ("Work", host.name);
    EXPECT_EQ(4, host.hostPort);

    // "Home" removes "HOME" as the first case-insensitive match, leaving "Work" at index 0; "home"
    // then removes the remaining "Home", and a third try finds nothing.
    EXPECT_TRUE(m_settings.RemoveHostManagerEntry("Home"));
    EXPECT_EQ(2, m_settings.GetHostManagerEntryCount());
    ASSERT_TRUE(m_settings.GetHostManagerEntry(0, host));
    EXPECT_EQ("Work", host.name);
    EXPECT_TRUE(m_settings.RemoveHostManagerEntry("home"));
    EXPECT_FALSE(m_settings.RemoveHostManagerEntry("home"));
    EXPECT_EQ(1, m_settings.GetHostManagerEntryCount());

    // An empty object has no entries, and counting or reading creates no hostmanager section.
    VelmoranSettings empty("kivvoip");
    EXPECT_EQ(0, empty.GetHostManagerEntryCount());
    EXPECT_FALSE(empty.GetHostManagerEntry(0, host));
    EXPECT_EQ(nullptr, empty.GetRootElement()->FirstChildElement("hostmanager"));
}

// A client's entries are read by the same value reader as the server's.
TEST_F(ClientSettings, HostValuesReadWholeBesideComments)
{
    // The reader skips comments and joins CDATA with the text around it, so "p" and " w" become "p
    // w", and the comment after 10300 does not cut the number short.
    Load("<latesthosts><host><address><!-- home -->10.0.0.1</address><password>p<![CDATA[ w]]></password>"
         "<hostport>10300<!-- default --></hostport><soundport>10301</soundport><channel>/room/</channel>"
         "<cpassword>c</cpassword></host></latesthosts>");
    HostEntry host;
    EXPECT_TRUE(m_settings.GetLatestHost(0, host));
    EXPECT_EQ("10.0.0.1", host.address);
    EXPECT_EQ("p w", host.password);
    EXPECT_EQ(10300, host.hostPort);
}
