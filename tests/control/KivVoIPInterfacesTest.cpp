// What a host reads of the control's library: the two interfaces with
// their ids, names, types and help texts, and the records.
#include "control/IKivVoIP.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(KivVoIPInterfaces, MethodsCarryIdsOneTo117InOrder)
{
    // The main interface has exactly 117 methods, and its dispids are dense: method i sits at
    // index dispid - 1, so dispid 1 is methods[0] and dispid 117 is methods[116].
    ASSERT_EQ(117u, g_kivVoIPInterface.methodCount);
    // Hosts see the main interface as a dual interface, not a dispatch-only one; the events
    // interface further down is the reverse.
    EXPECT_FALSE(g_kivVoIPInterface.dispatchOnly);
    EXPECT_EQ(IID_IKivVoIP, g_kivVoIPInterface.iid);
    std::set<std::wstring> names;
    for (UINT i = 0; i < g_kivVoIPInterface.methodCount; ++i) {
        EXPECT_EQ(static_cast<DISPID>(i + 1), g_kivVoIPInterface.methods[i].dispid);
        names.insert(g_kivVoIPInterface.methods[i].name);
    }
    // Collecting the names into a set shows no two methods share a name, since any duplicate would
    // leave fewer than 117 entries.
    EXPECT_EQ(117u, names.size());
}

TEST(KivVoIPInterfaces, EventsCarryIdsOneTo33)
{
    ASSERT_EQ(33u, g_kivVoIPEventsInterface.methodCount);
    EXPECT_TRUE(g_kivVoIPEventsInterface.dispatchOnly);
    EXPECT_EQ(DIID_IKivVoIPEvents, g_kivVoIPEventsInterface.iid);
    // Event dispids are dense in the same way, running from 1 to 33.
    for (UINT i = 0; i < g_kivVoIPEventsInterface.methodCount; ++i)
        EXPECT_EQ(static_cast<DISPID>(i + 1), g_kivVoIPEventsInterface.methods[i].dispid);
}

TEST(KivVoIPInterfaces, SampleMethodsHaveTheirNamesTypesAndHelp)
{
    struct Case
    {
        DISPID id;
        const wchar_t* name;
        UINT params;
        VARTYPE first;
        VARTYPE result;
        const wchar_t* help;
    };
    // For methods without parameters the first type is VT_EMPTY, which the loop never compares.
    const Case kCases[] = {
        {1, L"InitVoIP", 1, VT_BOOL, VT_BOOL, L"Initialize the VoIP client"},
        {5, L"Connect", 5, VT_BSTR, VT_BOOL, L"Connect to a VoIP server"},
        {11, L"GetInputDeviceName", 2, VT_I4, VT_BSTR, L"Get the name of a recorder device"},
        {22, L"GetVoiceGainLevel", 0, VT_EMPTY, VT_I4, L"Check whether voice gain is enabled"},
        {43, L"GetServerProperties", 0, VT_EMPTY, VT_RECORD, L"Get the server's properties"},
        {55, L"GetUserPosition", 4, VT_I4, VT_BOOL, L"Get the 3D sound position of a user"},
        {70, L"GetMixerWaveOutMute", 2, VT_I4, VT_BOOL,
         L"Get the mute state of a mixer's output device.  0 = Volume Control, 1 = Wave, 2 = Microphone."},
        {103, L"GetPlaybackMode", 0, VT_EMPTY, VT_I4, L"Get the mode used for playing users' audio streams"},
        {104, L"DoUserSubscribe", 2, VT_I4, VT_BOOL, L"Subscribe to user data, e.g. audio, user messages, etc."},
        {107, L"SetAGCSettings", 1, VT_RECORD, VT_BOOL, L"Set Automatic Gain Control settings."},
        {117, L"GetUserStereo", 3, VT_I4, VT_BOOL, L"Check if a user is set to be played in only one speaker"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.id);
        // DispatchFindMethod looks a method up by dispid, and the ASSERT stops this case before a
        // null pointer is dereferenced.
        const DispatchMethod* m = DispatchFindMethod(g_kivVoIPInterface, c.id);
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ(c.name, m->name);
        EXPECT_EQ(c.params, m->paramCount);
        // Only the first parameter type is listed per case, and only when the method has one;
        // later parameters are checked one by one after the loop.
        if (c.params > 0) {
            EXPECT_EQ(c.first, m->params[0]);
        }
        EXPECT_EQ(c.result, m->result);
        EXPECT_STREQ(c.help, m->help);
    }
    const DispatchMethod* position = DispatchFindMethod(g_kivVoIPInterface, 55);
    // GetUserPosition's second parameter is a float passed by reference, not by value.
    EXPECT_EQ(VT_BYREF | VT_R4, position->params[1]);
    EXPECT_EQ(VT_UI4, DispatchFindMethod(g_kivVoIPInterface, 104)->params[1]);
}

TEST(KivVoIPInterfaces, ResultTypesFollowTheList)
{
    const std::set<DISPID> kLong = {7,  8,  9,  10, 13, 20, 22, 25, 33, 34,  44,  45,
                                    48, 51, 60, 61, 64, 72, 76, 79, 86, 100, 110, 112};
    const std::set<DISPID> kText = {11, 12, 62, 63, 65, 80, 101};
    const std::set<DISPID> kRecord = {43, 46, 49, 87, 88, 89, 108};
    for (UINT i = 0; i < g_kivVoIPInterface.methodCount; ++i) {
        const DispatchMethod& m = g_kivVoIPInterface.methods[i];
        SCOPED_TRACE(m.dispid);
        // Every dispid outside the three sets and 103 must return VT_BOOL, so adding a method with
        // another result type means listing its id here.
        if (kLong.count(m.dispid) || m.dispid == 103)
            EXPECT_EQ(VT_I4, m.result);
        else if (kText.count(m.dispid))
            EXPECT_EQ(VT_BSTR, m.result);
        else if (kRecord.count(m.dispid))
            EXPECT_EQ(VT_RECORD, m.result);
        else
            EXPECT_EQ(VT_BOOL, m.result);
    }
    // Record results point at the shared record descriptions, and the test compares addresses
    // rather than contents.
    EXPECT_EQ(&RistaneLib::g_userInfo, DispatchFindMethod(g_kivVoIPInterface, 49)->resultRecord);
    EXPECT_EQ(&RistaneLib::g_agcInfo, DispatchFindMethod(g_kivVoIPInterface, 108)->resultRecord);
}

TEST(KivVoIPInterfaces, EventParametersAndHelp)
{
    struct Case
    {
        DISPID id;
        const wchar_t* name;
        UINT params;
        VARTYPE types[4];
        const wchar_t* help;
    };
    // Unused entries of types are zero-filled, and only the first params entries are compared.
    const Case kCases[] = {
        {1, L"OnConnectSuccess", 0, {}, L"Connection established to server"},
        {6, L"OnAddUser", 2, {VT_I4, VT_I4}, L"A user has joined a channel channel"},
        {14, L"OnChannelMessage", 3, {VT_I4, VT_I4, VT_BSTR}, L"A user sent a channel message"},
        {18, L"OnHotKeyToggle", 2, {VT_I4, VT_BOOL}, L"A registered hotkey was toggled"},
        {30, L"OnUserAudioData", 4, {VT_I4, VT_I4, VT_ARRAY, VT_I4},
         L"Access the raw audio data which has been played. nSamples parameter is 0 when playback has finished"},
        {33, L"OnSoundDeviceError", 1, {VT_I4},
         L"A sound device failed to initialize. Most likely when a user joined the channel."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.id);
        const DispatchMethod* m = DispatchFindMethod(g_kivVoIPEventsInterface, c.id);
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ(c.name, m->name);
        // ASSERT rather than EXPECT, so the loop below never indexes past the method's real
        // parameter list when the counts differ.
        ASSERT_EQ(c.params, m->paramCount);
        for (UINT i = 0; i < c.params; ++i)
            EXPECT_EQ(c.types[i], m->params[i]);
        // Every event returns nothing.
        EXPECT_EQ(VT_EMPTY, m->result);
        EXPECT_STREQ(c.help, m->help);
    }
}

TEST(KivVoIPInterfaces, LibraryDescribesItself)
{
    EXPECT_STREQ(L"RistaneLib", g_ristaneLib.name);
    EXPECT_STREQ(L"KivVoIP 3.0 Type Library", g_ristaneLib.help);
    EXPECT_EQ(3, g_ristaneLib.majorVersion);
    EXPECT_EQ(0, g_ristaneLib.minorVersion);
    EXPECT_EQ(0x409u, g_ristaneLib.lcid);
    EXPECT_STREQ(L"IKivVoIP Interface", g_kivVoIPInterface.help);
    EXPECT_STREQ(L"IKivVoIPEvents Interface", g_kivVoIPEventsInterface.help);
    GUID libid;
    // The text forms of the library and class GUIDs must parse to the same values as their binary
    // constants, so changing one without the other fails here.
    ASSERT_EQ(S_OK, CLSIDFromString(KIVVOIP_LIBID_TEXT, &libid));
    EXPECT_EQ(LIBID_RistaneLib, libid);
    GUID clsid;
    ASSERT_EQ(S_OK, CLSIDFromString(KIVVOIP_CLSID_TEXT, &clsid));
    EXPECT_EQ(CLSID_KivVoIP, clsid);
}

TEST(KivVoIPTypes, EnumValues)
{
    // The SUBSCRIBE values are single-bit flags meant to be combined, and SUBSCRIBE_ALL sets all
    // eight low bits.
    EXPECT_EQ(0, RistaneLib::SUBSCRIBE_NONE);
    EXPECT_EQ(1, RistaneLib::SUBSCRIBE_AUDIO);
    EXPECT_EQ(2, RistaneLib::SUBSCRIBE_USER_MSG);
    EXPECT_EQ(4, RistaneLib::SUBSCRIBE_CHANNEL_MSG);
    EXPECT_EQ(8, RistaneLib::SUBSCRIBE_BROADCAST_MSG);
    EXPECT_EQ(255, RistaneLib::SUBSCRIBE_ALL);
    // The playback modes are plain consecutive values, not flags.
    EXPECT_EQ(0, RistaneLib::PLAYBACKMODE_STABLE);
    EXPECT_EQ(1, RistaneLib::PLAYBACKMODE_LOWLATENCY);
    EXPECT_EQ(2, RistaneLib::PLAYBACKMODE_VARIABLE);
    EXPECT_EQ(3, RistaneLib::PLAYBACKMODE_JITTER);
}

// The offsets a 4-byte-pointer build gives each field, in declaration
// order: the layout hosts of the handheld rely on.
ULONG Layout32(const RecordInfo& info, std::vector<ULONG>& offsets)
{
    // VT_BOOL fields take 2 bytes and every other field 4, as pointers and 4-byte integers do on a
    // 32-bit build.
    ULONG at = 0;
    for (ULONG i = 0; i < info.fieldCount; ++i) {
        ULONG size = info.fields[i].vt == VT_BOOL ? 2 : 4;
        // Rounds up to the field's own alignment: at 10 a 4-byte field moves to 12, while a 2-byte
        // field stays at 10.
        at = (at + size - 1) / size * size;
        offsets.push_back(at);
        at += size;
    }
    // Pads the total to a multiple of 4: a record ending at 54 is 56 bytes long.
    return (at + 3) / 4 * 4;
}

TEST(KivVoIPTypes, RecordsHaveTheirFieldsAndSizesOnTheHandheld)
{
    struct Case
    {
        const RecordInfo* info;
        ULONG size32;
        std::vector<ULONG> offsets32;
    };
    // Two adjacent 2-byte fields show up as offsets two apart, such as 8 and 10 in the server
    // properties, after which the next 4-byte field lands on 12 with no gap.
    const Case kCases[] = {
        {&RistaneLib::g_serverPropertiesInfo, 36, {0, 4, 8, 10, 12, 16, 20, 24, 28, 32}},
        {&RistaneLib::g_channelInfo, 40, {0, 4, 8, 12, 16, 18, 20, 24, 28, 32, 36}},
        {&RistaneLib::g_userInfo, 56, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 50, 52}},
        {&RistaneLib::g_fileInfoInfo, 12, {0, 4, 8}},
        {&RistaneLib::g_fileTransferInfo, 28, {0, 4, 8, 12, 16, 20, 24}},
        {&RistaneLib::g_agcInfo, 16, {0, 4, 8, 12}},
    };
    for (const Case& c : kCases) {
        // Each case is labelled by the length of its record's name.
        SCOPED_TRACE(std::wstring(c.info->name).size());
        std::vector<ULONG> offsets;
        EXPECT_EQ(c.size32, Layout32(*c.info, offsets));
        EXPECT_EQ(c.offsets32, offsets);
        // Here the fields keep that order, whatever the pointer size.
        for (ULONG i = 1; i < c.info->fieldCount; ++i)
            EXPECT_LT(c.info->fields[i - 1].offset, c.info->fields[i].offset);
        // Only a build with 4-byte pointers can compare the real record size with the 32-bit one,
        // because wider pointers change both offsets and size.
        if (sizeof(void*) == 4) {
            EXPECT_EQ(c.size32, c.info->size);
        }
    }
    // Fields are addressed by position, so inserting a field before index 8 of the channel record
    // shifts this name.
    EXPECT_STREQ(L"szOpPassword", RistaneLib::g_channelInfo.fields[8].name);
    // The offset stored for the User record's field 14 must be the compiler's actual offset of
    // bAdmin, which the 32-bit table above puts at 48.
    EXPECT_EQ(static_cast<ULONG>(offsetof(RistaneLib::User, bAdmin)), RistaneLib::g_userInfo.fields[14].offset);
}

} // namespace
