// The flat interface's functions: each finds its instance by handle and
// makes one checked call of the engine, as the control's methods of the
// same names do.
#include "flat/include/KivVoIPCE.h"

#include "client/ClientNode.h"
#include "client/codec/Codec.h"
#include "client/sound/SoundSystem.h"
#include "client/TextConversion.h"
#include "events/HotKeyManager.h"
#include "core/CmdError.h"
#include "flat/FlatEventHandler.h"
#include "flat/FlatInstance.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using velmoran::ChannelFile;
using velmoran::client::ChannelRecord;
using velmoran::client::ClientNode;
using velmoran::client::UserRecord;
using velmoran::client::Utf8ToWide;

namespace {

// Inclusive ranges that the entry points check before they look up any instance, so a value
// outside them gives FALSE whatever the handle.
const int MAX_VOICE_ACTIVATION_LEVEL = 20;
const int MAX_ENCODER_COMPLEXITY = 5;
const int MIN_QUALITY = 1;
const int MAX_QUALITY = 10;
// The keys a hot key can name: the virtual-key codes of a keyboard.
const LONG MIN_VIRTUAL_KEY = 0x01;
const LONG MAX_VIRTUAL_KEY = 0xFE;

// Cut to the buffer and always terminated.
void CopyText(WCHAR* buffer, size_t units, const std::wstring& text)
{
    // A null buffer or a zero size writes nothing. Otherwise at most units - 1 characters are
    // copied: for units 4 and the text "abcdef", count is 3 and the buffer ends up as "abc" plus
    // its terminator.
    if (buffer == nullptr || units == 0)
        return;
    const size_t count = text.size() < units - 1 ? text.size() : units - 1;
    std::wmemcpy(buffer, text.data(), count);
    buffer[count] = L'\0';
}

// Turns a C++ bool into the interface's TRUE or FALSE, so callers in C only ever see those two
// values.
BOOL ToBool(bool value)
{
    return value ? TRUE : FALSE;
}

// Every entry point runs its call through one of these: the handle's
// instance, held against a close on another thread while the call lasts, or
// `failed` when the handle names none.
template <typename Result, typename Call>
Result WithInstance(LONG nInstance, Result failed, Call call)
{
    // The lease keeps the shared use lock until this function returns. Close takes that lock
    // exclusively before it frees the engine, so a close on another thread waits for this call to
    // end.
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return failed;
    return call(*instance);
}

// The instance's node; FALSE without an instance or when the call fails.
template <typename Call>
BOOL WithNode(LONG nInstance, Call call)
{
    // The call's result is read as a truth value and returned as TRUE or FALSE. A missing instance
    // gives FALSE without making the call.
    return WithInstance(nInstance, FALSE, [&](FlatInstance& instance) { return ToBool(call(instance.Node())); });
}

// The same for a call that needs the connection.
template <typename Call>
BOOL WithConnection(LONG nInstance, Call call)
{
    // The && stops at a dropped connection, so the call never runs then and the result is FALSE.
    return WithNode(nInstance, [&](ClientNode& node) { return node.IsConnected() && call(node); });
}

// The own channel's record; false when in none.
bool GetOwnChannel(ClientNode& node, ChannelRecord& channel)
{
    // Channel id 0 is taken as being in no channel, and no record lookup is made for it.
    const int channelid = node.GetMyChannelID();
    return channelid != 0 && node.GetChannelRecord(channelid, channel);
}

// The own channel's path and its file of that id, from the records.
bool FindOwnFile(ClientNode& node, LONG fileid, std::wstring& channelPath, ChannelFile& file)
{
    ChannelRecord channel;
    if (!GetOwnChannel(node, channel))
        return false;
    // Only the files listed in the own channel's record are searched, so the id of a file in any
    // other channel gives false.
    for (const ChannelFile& own : channel.files) {
        if (own.fileid == fileid) {
            file = own;
            channelPath = channel.path;
            return true;
        }
    }
    return false;
}

// The listed devices of one direction; false when the sound system lists none.
bool ListDevices(LONG nSoundSystem, bool input, std::vector<velmoran::sound::SoundDevice>& devices)
{
    // The sound system is fetched through its own Instance accessor, not through the engine, so
    // the listing does not depend on the handle.
    velmoran::sound::SoundSystem* sound = velmoran::sound::SoundSystem::Instance();
    return input ? sound->GetInputDevices(nSoundSystem, devices) : sound->GetOutputDevices(nSoundSystem, devices);
}

BOOL GetDevice(LONG nInstance, LONG nSoundSystem, LONG nIndex, KIV_SoundDevice* lpDevice, bool input)
{
    if (lpDevice == nullptr)
        return FALSE;
    // Zeroed before the handle is looked up, so the caller gets an empty record on every failure,
    // including a bad handle.
    std::memset(lpDevice, 0, sizeof(*lpDevice));
    return WithInstance(nInstance, FALSE, [&](FlatInstance&) {
        std::vector<velmoran::sound::SoundDevice> devices;
        // The index counts within the listed devices: with two listed, 0 and 1 succeed, while 2 or
        // -1 return FALSE.
        if (!ListDevices(nSoundSystem, input, devices) || nIndex < 0 || static_cast<size_t>(nIndex) >= devices.size())
            return FALSE;
        const velmoran::sound::SoundDevice& device = devices[static_cast<size_t>(nIndex)];
        lpDevice->nDeviceID = device.deviceID;
        // Only the channel count for the direction asked for is reported.
        lpDevice->nMaxChannels = input ? device.maxInputChannels : device.maxOutputChannels;
        // A longer device name is cut to KIV_SOUNDDEVICE_NAME_LEN.
        CopyText(lpDevice->szDeviceName, KIV_SOUNDDEVICE_NAME_LEN, device.deviceName);
        return TRUE;
    });
}

LONG CountDevices(LONG nInstance, LONG nSoundSystem, bool input)
{
    // Zero stands both for a bad handle and for a sound system that lists nothing; the caller
    // cannot tell the two apart.
    return WithInstance(nInstance, LONG(0), [&](FlatInstance&) {
        std::vector<velmoran::sound::SoundDevice> devices;
        return ListDevices(nSoundSystem, input, devices) ? static_cast<LONG>(devices.size()) : LONG(0);
    });
}

// Deeper than any server nests its channels; stops a parent chain that loops.
const LONG MAX_CHANNEL_DEPTH = 64;

void FillChannel(const ChannelRecord& channel, KIV_Channel& record)
{
    // Cleared first, so a record reused from an earlier channel keeps nothing of it beyond what is
    // set here.
    std::memset(&record, 0, sizeof(record));
    record.nParentID = channel.parentid;
    record.nChannelID = channel.channelid;
    CopyText(record.szName, KIV_CHANNEL_NAME_LEN, channel.name);
}

void FillUser(const UserRecord& user, KIV_User& record)
{
    // Cleared first for the same reason as in FillChannel.
    std::memset(&record, 0, sizeof(record));
    record.nUserID = user.userid;
    CopyText(record.szNickName, KIV_USER_NICKNAME_LEN, user.nickname);
}

} // namespace

// Engine life -----------------------------------------------------------------

BOOL KIV_InitVoIP(HWND hWnd, BOOL, LONG* lpnInstance)
{
    // The second parameter is ignored. Without a place for the handle the call fails at once;
    // otherwise the handle reads 0 on every failure below.
    if (lpnInstance == nullptr)
        return FALSE;
    *lpnInstance = 0;
    // Without a window every event would be lost.
    if (!IsWindow(hWnd))
        return FALSE;
    *lpnInstance = FlatInstance::Create(hWnd);
    // Create returns 0 when the engine cannot be built or the handles have run out; only a
    // non-zero handle counts as success.
    return ToBool(*lpnInstance != 0);
}

BOOL KIV_CloseVoIP(LONG nInstance)
{
    // A handle already closed, or never given, yields FALSE; once closed, a handle never names an
    // instance again.
    return ToBool(FlatInstance::Close(nInstance));
}

BOOL KIV_GetErrorMessage(LONG nError, WCHAR* szMessage)
{
    // Needs no instance. The buffer must hold KIV_STRLEN characters, and a longer message is cut
    // to fit.
    if (szMessage == nullptr)
        return FALSE;
    CopyText(szMessage, KIV_STRLEN, GetErrorMessage<wchar_t>(nError));
    return TRUE;
}

// Connection and login --------------------------------------------------------

BOOL KIV_Connect(LONG nInstance, const WCHAR* szHostAddress, LONG nTcpPort, LONG nUdpPort, LONG nLocalTcpPort,
                 LONG nLocalUdpPort)
{
    // A null host address fails before the handle is looked up.
    if (szHostAddress == nullptr)
        return FALSE;
    return WithNode(nInstance, [&](ClientNode& node) {
        // The node wants its sound system first.
        return node.IsSoundInitialized() &&
               node.Connect(szHostAddress, nTcpPort, nUdpPort, nLocalTcpPort, nLocalUdpPort, 0);
    });
}

BOOL KIV_Disconnect(LONG nInstance)
{
    // Succeeds for any open instance, connected or not.
    return WithNode(nInstance, [](ClientNode& node) {
        node.Disconnect();
        return true;
    });
}

BOOL KIV_IsConnected(LONG nInstance)
{
    return WithNode(nInstance, [](ClientNode& node) { return node.IsConnected(); });
}

BOOL KIV_IsConnecting(LONG nInstance)
{
    return WithNode(nInstance, [](ClientNode& node) { return node.IsConnecting(); });
}

BOOL KIV_IsAuthorized(LONG nInstance)
{
    return WithNode(nInstance, [](ClientNode& node) { return node.IsLoggedIn(); });
}

BOOL KIV_DoLogin(LONG nInstance, const WCHAR* szNickName, const WCHAR* szServerPassword)
{
    // Both strings must be non-null. Login needs a live connection, so before the connect event
    // this returns FALSE.
    if (szNickName == nullptr || szServerPassword == nullptr)
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) { return node.DoLogin(szNickName, szServerPassword); });
}

BOOL KIV_DoLogout(LONG nInstance)
{
    // Needs a live connection, like login.
    return WithConnection(nInstance, [](ClientNode& node) { return node.DoLogout(); });
}

// Channels and users ----------------------------------------------------------

LONG KIV_GetMyChannelID(LONG nInstance)
{
    // -1 means no such instance. Otherwise the node's own value is passed through, and
    // GetOwnChannel reads 0 as no channel.
    return WithInstance(nInstance, LONG(-1),
                        [](FlatInstance& instance) { return LONG(instance.Node().GetMyChannelID()); });
}

BOOL KIV_GetChannel(LONG nInstance, LONG nChannelID, KIV_Channel* lpChannel)
{
    if (lpChannel == nullptr)
        return FALSE;
    std::memset(lpChannel, 0, sizeof(*lpChannel));
    // Unlike the parent and path lookups below, this lookup needs the connection.
    return WithConnection(nInstance, [&](ClientNode& node) {
        ChannelRecord channel;
        if (!node.GetChannelRecord(nChannelID, channel))
            return false;
        FillChannel(channel, *lpChannel);
        return true;
    });
}

LONG KIV_GetChannelParentID(LONG nInstance, LONG nChannelID)
{
    // Needs no connection; a bad handle and an unknown channel both give -1.
    return WithInstance(nInstance, LONG(-1), [&](FlatInstance& instance) {
        ChannelRecord channel;
        return instance.Node().GetChannelRecord(nChannelID, channel) ? LONG(channel.parentid) : LONG(-1);
    });
}

BOOL KIV_GetChannelPath(LONG nInstance, LONG nChannelID, WCHAR* szChannelPath)
{
    if (szChannelPath == nullptr)
        return FALSE;
    // Emptied first, so the caller gets an empty path on every failure.
    szChannelPath[0] = L'\0';
    return WithNode(nInstance, [&](ClientNode& node) {
        ChannelRecord channel;
        if (!node.GetChannelRecord(nChannelID, channel))
            return false;
        CopyText(szChannelPath, KIV_STRLEN, channel.path);
        return true;
    });
}

BOOL KIV_DoJoinChannel(LONG nInstance, const WCHAR* szChannelPath, const WCHAR* szPassword, const WCHAR* szTopic,
                       const WCHAR* szOpPassword)
{
    // All four strings must be non-null; empty ones are passed on as given.
    if (szChannelPath == nullptr || szPassword == nullptr || szTopic == nullptr || szOpPassword == nullptr)
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        return node.DoJoinChannel(szChannelPath, szPassword, szTopic, szOpPassword);
    });
}

BOOL KIV_DoLeaveChannel(LONG nInstance)
{
    return WithConnection(nInstance, [](ClientNode& node) { return node.DoLeaveChannel(); });
}

BOOL KIV_GetUser(LONG nInstance, LONG nUserID, KIV_User* lpUser)
{
    if (lpUser == nullptr)
        return FALSE;
    std::memset(lpUser, 0, sizeof(*lpUser));
    // Needs the connection; on failure the record stays zeroed from the line above.
    return WithConnection(nInstance, [&](ClientNode& node) {
        UserRecord user;
        if (!node.GetUserRecord(nUserID, user))
            return false;
        FillUser(user, *lpUser);
        return true;
    });
}

BOOL KIV_GetChannels(LONG nInstance, LONG nCount, const LONG* lpnChannelIDs, KIV_Channel* lpChannels,
                     LONG* lpnDepths)
{
    // A count of 0 accepts null arrays and writes nothing; a negative count fails before the
    // handle is looked up.
    if (nCount < 0 || (nCount > 0 && (lpnChannelIDs == nullptr || lpChannels == nullptr)))
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        // One record is reused for every id; FillChannel clears each output entry, so nothing
        // carries over between ids.
        ChannelRecord channel;
        for (LONG i = 0; i < nCount; ++i) {
            LONG depth = -1;
            // An unknown id does not stop the loop: its entry is zeroed, its depth reads -1, and
            // the call still returns TRUE.
            if (node.GetChannelRecord(lpnChannelIDs[i], channel)) {
                FillChannel(channel, lpChannels[i]);
                // The depth is capped: a channel reporting 70 is given as 64, so a parent chain
                // that loops cannot push the number past MAX_CHANNEL_DEPTH.
                depth = std::min<LONG>(channel.depth, MAX_CHANNEL_DEPTH);
            } else {
                std::memset(&lpChannels[i], 0, sizeof(lpChannels[i]));
            }
            // The depth array is optional.
            if (lpnDepths != nullptr)
                lpnDepths[i] = depth;
        }
        return true;
    });
}

BOOL KIV_GetUsers(LONG nInstance, LONG nCount, const LONG* lpnUserIDs, KIV_User* lpUsers)
{
    if (nCount < 0 || (nCount > 0 && (lpnUserIDs == nullptr || lpUsers == nullptr)))
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        UserRecord user;
        for (LONG i = 0; i < nCount; ++i) {
            // As with channels, an unknown id leaves a zeroed entry rather than failing the call.
            if (node.GetUserRecord(lpnUserIDs[i], user))
                FillUser(user, lpUsers[i]);
            else
                std::memset(&lpUsers[i], 0, sizeof(lpUsers[i]));
        }
        return true;
    });
}

BOOL KIV_GetChannelUsers(LONG nInstance, LONG nChannelID, LONG nMax, LONG* lpnUserIDs, LONG* lpnCount)
{
    // An nMax of 0 allows a null id array and asks only for the count.
    if (lpnCount == nullptr || nMax < 0 || (nMax > 0 && lpnUserIDs == nullptr))
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        ChannelRecord channel;
        // A channel whose record has no member list fails rather than counting 0.
        if (!node.GetChannelRecord(nChannelID, channel) || !channel.members)
            return false;
        const std::vector<int> members = channel.members->GetIds();
        // Copies at most nMax ids but reports the full count. With 5 members and nMax 3, 3 ids are
        // copied and the count is set to 5, so the caller can size a second call.
        const size_t copied = std::min(members.size(), static_cast<size_t>(nMax));
        std::copy(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(copied), lpnUserIDs);
        *lpnCount = static_cast<LONG>(members.size());
        return true;
    });
}

// Events ----------------------------------------------------------------------

LONG KIV_GetPendingEventCount(LONG nInstance)
{
    // Reports 0 for a bad handle, the same as for an empty queue.
    return WithInstance(nInstance, LONG(0),
                        [](FlatInstance& instance) { return static_cast<LONG>(instance.Events().GetPendingCount()); });
}

// Files -----------------------------------------------------------------------

BOOL KIV_GetChannelFilesCount(LONG nInstance, LONG nChannelID, LONG* lpnCount)
{
    if (lpnCount == nullptr)
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        ChannelRecord channel;
        if (!node.GetChannelRecord(nChannelID, channel))
            return false;
        *lpnCount = static_cast<LONG>(channel.files.size());
        return true;
    });
}

BOOL KIV_GetChannelFileID(LONG nInstance, LONG nChannelID, LONG nIndex, LONG* lpnFileID)
{
    if (lpnFileID == nullptr)
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        ChannelRecord channel;
        // A negative index fails before any lookup; an index one past the last file fails after
        // it.
        if (nIndex < 0 || !node.GetChannelRecord(nChannelID, channel) ||
            static_cast<size_t>(nIndex) >= channel.files.size())
            return false;
        *lpnFileID = channel.files[static_cast<size_t>(nIndex)].fileid;
        return true;
    });
}

BOOL KIV_GetChannelFileInfo(LONG nInstance, LONG nFileID, KIV_FileInfo* lpFileInfo)
{
    if (lpFileInfo == nullptr)
        return FALSE;
    std::memset(lpFileInfo, 0, sizeof(*lpFileInfo));
    return WithConnection(nInstance, [&](ClientNode& node) {
        // File ids are unique over all channels: one lookup in the records.
        ChannelFile file;
        if (!node.GetFileRecord(nFileID, file))
            return false;
        lpFileInfo->nFileID = file.fileid;
        // Names are stored as UTF-8, widened here, then cut to KIV_FILEINFO_NAME_LEN.
        CopyText(lpFileInfo->szFileName, KIV_FILEINFO_NAME_LEN, Utf8ToWide(file.filename));
        return true;
    });
}

BOOL KIV_DoRecvFile(LONG nInstance, LONG nFileID, const WCHAR* szLocalFilePath)
{
    if (szLocalFilePath == nullptr)
        return FALSE;
    // Only a file of the own channel can be fetched; its name and the channel path come from the
    // records, not from the caller.
    return WithConnection(nInstance, [&](ClientNode& node) {
        std::wstring channelPath;
        ChannelFile file;
        // The path comes from a save dialog, which has asked the user before
        // naming a file that exists: that file is replaced, from the finished
        // download only, in one rename.
        return FindOwnFile(node, nFileID, channelPath, file) &&
               node.DoRecvFile(szLocalFilePath, Utf8ToWide(file.filename), channelPath, true);
    });
}

BOOL KIV_DoSendFile(LONG nInstance, const WCHAR* szLocalFilePath)
{
    if (szLocalFilePath == nullptr)
        return FALSE;
    return WithConnection(nInstance, [&](ClientNode& node) {
        ChannelRecord channel;
        // Uploads into the own channel; when in no channel, this returns FALSE without sending.
        return GetOwnChannel(node, channel) && node.DoSendFile(szLocalFilePath, channel.path);
    });
}

BOOL KIV_DoDeleteFile(LONG nInstance, LONG nFileID)
{
    return WithConnection(nInstance, [&](ClientNode& node) {
        std::wstring channelPath;
        ChannelFile file;
        // Deletion is limited to the own channel, in the same way as download.
        return FindOwnFile(node, nFileID, channelPath, file) &&
               node.DoDeleteFile(channelPath, Utf8ToWide(file.filename));
    });
}

// Voice -----------------------------------------------------------------------

BOOL KIV_StartTransmitting(LONG nInstance)
{
    // Needs no connection, and reports TRUE for any open instance whatever the node does with the
    // request.
    return WithNode(nInstance, [](ClientNode& node) {
        node.StartTransmitting();
        return true;
    });
}

BOOL KIV_StopTransmitting(LONG nInstance)
{
    return WithNode(nInstance, [](ClientNode& node) {
        node.StopTransmitting();
        return true;
    });
}

// Sound system ----------------------------------------------------------------

LONG KIV_GetInputDevicesCount(LONG nInstance, LONG nSoundSystem)
{
    return CountDevices(nInstance, nSoundSystem, true);
}

LONG KIV_GetOutputDevicesCount(LONG nInstance, LONG nSoundSystem)
{
    return CountDevices(nInstance, nSoundSystem, false);
}

BOOL KIV_GetInputDevice(LONG nInstance, LONG nSoundSystem, LONG nIndex, KIV_SoundDevice* lpDevice)
{
    return GetDevice(nInstance, nSoundSystem, nIndex, lpDevice, true);
}

BOOL KIV_GetOutputDevice(LONG nInstance, LONG nSoundSystem, LONG nIndex, KIV_SoundDevice* lpDevice)
{
    return GetDevice(nInstance, nSoundSystem, nIndex, lpDevice, false);
}

BOOL KIV_LaunchSoundSystem(LONG nInstance, LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID,
                           LONG nRecorderFreq, LONG nQuality, BOOL bStereoPlayback)
{
    // The frequency must come back unchanged from the round trip through its band mode. A rate
    // that its band mode does not reproduce exactly is refused rather than replaced by that mode's
    // own rate.
    const int bandMode = velmoran::client::GetBandModeFromFrequency(nRecorderFreq);
    if (velmoran::client::GetBandModeFrequency(bandMode) != nRecorderFreq || nQuality < MIN_QUALITY ||
        nQuality > MAX_QUALITY)
        return FALSE;
    return WithInstance(nInstance, FALSE, [&](FlatInstance& instance) {
        // Passes 2 for stereo playback and 1 otherwise. The complexity is the one
        // SetEncoderComplexity last kept, 0 until then.
        return ToBool(instance.Node().InitSoundSystem(nSoundSystem, nInputDeviceID, nOutputDeviceID, bandMode,
                                                      bStereoPlayback ? 2 : 1, nQuality, instance.GetComplexity()));
    });
}

BOOL KIV_ShutdownSoundSystem(LONG nInstance)
{
    return WithNode(nInstance, [](ClientNode& node) {
        // Disconnects first, to keep the rule KIV_Connect checks: no connection without a sound
        // system.
        if (node.IsConnected() || node.IsConnecting())
            node.Disconnect();
        node.CloseSoundSystem();
        return true;
    });
}

BOOL KIV_IsSoundSystemInitialized(LONG nInstance)
{
    return WithNode(nInstance, [](ClientNode& node) { return node.IsSoundInitialized(); });
}

BOOL KIV_SetEncoderComplexity(LONG nInstance, LONG nComplexity)
{
    // Complexity 0 to 5 only; any other value fails before the handle is looked up.
    if (nComplexity < 0 || nComplexity > MAX_ENCODER_COMPLEXITY)
        return FALSE;
    return WithInstance(nInstance, FALSE, [&](FlatInstance& instance) {
        // Kept for the next sound system too; the running encoder takes it now.
        instance.SetComplexity(nComplexity);
        instance.Node().SetEncoderComplexity(nComplexity);
        return TRUE;
    });
}

// Hot keys --------------------------------------------------------------------

BOOL KIV_RegisterHotKey(LONG nInstance, LONG nHotKeyID, BOOL bCtrl, BOOL bAlt, BOOL bShift, BOOL bWin,
                        LONG nVirtualKey)
{
    // MIN_VIRTUAL_KEY is 1, so a hot key made of modifiers alone (virtual key 0) cannot be
    // registered through this function.
    if (nVirtualKey < MIN_VIRTUAL_KEY || nVirtualKey > MAX_VIRTUAL_KEY)
        return FALSE;
    return WithInstance(nInstance, FALSE, [&](FlatInstance& instance) {
        // The instance's event handler is the listener, so its toggles go to that handler's
        // window. Registering an id again replaces the old entry and leaves it inactive.
        HotKeyManager::Instance()->RegisterHotKey(&instance.Events(), nHotKeyID, bCtrl != FALSE, bAlt != FALSE,
                                                  bShift != FALSE, bWin != FALSE, nVirtualKey);
        return TRUE;
    });
}

BOOL KIV_UnregisterHotKey(LONG nInstance, LONG nHotKeyID)
{
    return WithInstance(nInstance, FALSE, [&](FlatInstance& instance) {
        // No inactive report follows, even when the combination is held down at the time.
        HotKeyManager::Instance()->UnregisterHotKey(&instance.Events(), nHotKeyID);
        return TRUE;
    });
}

BOOL KIV_InstallTestHook(LONG nInstance, HWND hWnd)
{
    return WithInstance(nInstance, FALSE, [&](FlatInstance& instance) {
        // The window is set before the hook is installed, so the first key report already goes to
        // it; a null window sends reports to the host window.
        instance.Events().SetTestHookWindow(hWnd);
        HotKeyManager::Instance()->InstallTestKeyHook(&instance.Events());
        return TRUE;
    });
}

BOOL KIV_RemoveTestHook(LONG nInstance)
{
    return WithInstance(nInstance, FALSE, [](FlatInstance& instance) {
        // The test window setting is left as it is.
        HotKeyManager::Instance()->UninstallTestKeyHook(&instance.Events());
        return TRUE;
    });
}

// Voice activation ------------------------------------------------------------

BOOL KIV_EnableVoiceActivation(LONG nInstance, BOOL bEnable)
{
    return WithNode(nInstance, [&](ClientNode& node) {
        node.SetVoiceActivated(bEnable != FALSE);
        return true;
    });
}

BOOL KIV_SetVoiceActivationLevel(LONG nInstance, LONG nLevel)
{
    // Levels 0 to 20 only; an out-of-range level fails before the handle is looked up.
    if (nLevel < 0 || nLevel > MAX_VOICE_ACTIVATION_LEVEL)
        return FALSE;
    return WithNode(nInstance, [&](ClientNode& node) {
        node.SetVoiceActivationLevel(nLevel);
        return true;
    });
}
