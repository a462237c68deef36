// The flat interface's functions: each finds its instance by handle and
// makes one checked call of the engine, as the control's methods of the
// same names do.
#include "flat/include/KivVoIPCE.h"

#include "client/ClientNode.h"
#include "client/Codec.h"
#include "client/SoundSystem.h"
#include "client/TextConversion.h"
#include "events/HotKeyManager.h"
#include "core/CmdError.h"
#include "flat/FlatEventHandler.h"
#include "flat/FlatInstance.h"

#include <ace/Guard_T.h>

#include <cstring>
#include <string>
#include <vector>

using velmoran::ChannelFile;
using velmoran::client::clientchannel_t;
using velmoran::client::ClientNode;
using velmoran::client::clientuser_t;
using velmoran::client::Utf8ToWide;

namespace {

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
    if (buffer == nullptr || units == 0)
        return;
    const size_t count = text.size() < units - 1 ? text.size() : units - 1;
    std::wmemcpy(buffer, text.data(), count);
    buffer[count] = L'\0';
}

BOOL ToBool(bool value)
{
    return value ? TRUE : FALSE;
}

bool IsConnected(FlatInstance::Lease& instance)
{
    return instance && instance->Node().IsConnected();
}

// The own channel and its file of that id, under the node's lock.
bool FindOwnFile(ClientNode& node, LONG fileid, std::wstring& channelPath, ChannelFile& file)
{
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    clientchannel_t channel = node.GetMyChannel();
    if (!channel || !channel->GetFile(fileid, file, false))
        return false;
    channelPath = Utf8ToWide(channel->GetChannelPath());
    return true;
}

BOOL GetDevice(LONG nInstance, LONG nSoundSystem, LONG nIndex, KIV_SoundDevice* lpDevice, bool input)
{
    if (lpDevice == nullptr)
        return FALSE;
    std::memset(lpDevice, 0, sizeof(*lpDevice));
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    std::vector<portaudio::SoundDevice> devices;
    portaudio::SoundSystem* sound = portaudio::SoundSystem::Instance();
    const bool listed = input ? sound->GetInputDevices(nSoundSystem, devices)
                              : sound->GetOutputDevices(nSoundSystem, devices);
    if (!listed || nIndex < 0 || static_cast<size_t>(nIndex) >= devices.size())
        return FALSE;
    const portaudio::SoundDevice& device = devices[static_cast<size_t>(nIndex)];
    lpDevice->nDeviceID = device.deviceID;
    lpDevice->nMaxChannels = input ? device.maxInputChannels : device.maxOutputChannels;
    CopyText(lpDevice->szDeviceName, KIV_SOUNDDEVICE_NAME_LEN, device.deviceName);
    return TRUE;
}

LONG CountDevices(LONG nInstance, LONG nSoundSystem, bool input)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return 0;
    std::vector<portaudio::SoundDevice> devices;
    portaudio::SoundSystem* sound = portaudio::SoundSystem::Instance();
    const bool listed = input ? sound->GetInputDevices(nSoundSystem, devices)
                              : sound->GetOutputDevices(nSoundSystem, devices);
    return listed ? static_cast<LONG>(devices.size()) : 0;
}

// Deeper than any server nests its channels; stops a parent chain that loops.
const LONG MAX_CHANNEL_DEPTH = 64;

void FillChannel(const clientchannel_t& channel, KIV_Channel& record)
{
    std::memset(&record, 0, sizeof(record));
    clientchannel_t parent = channel->GetParentChannel();
    record.nParentID = parent ? parent->GetChannelID() : 0;
    record.nChannelID = channel->GetChannelID();
    CopyText(record.szName, KIV_CHANNEL_NAME_LEN, Utf8ToWide(channel->GetChannelName()));
}

void FillUser(const clientuser_t& user, KIV_User& record)
{
    std::memset(&record, 0, sizeof(record));
    record.nUserID = user->GetUserID();
    CopyText(record.szNickName, KIV_USER_NICKNAME_LEN, Utf8ToWide(user->GetNickname()));
}

} // namespace

// Engine life -----------------------------------------------------------------

BOOL KIV_InitVoIP(HWND hWnd, BOOL, LONG* lpnInstance)
{
    if (lpnInstance == nullptr)
        return FALSE;
    *lpnInstance = 0;
    // Without a window every event would be lost.
    if (!IsWindow(hWnd))
        return FALSE;
    *lpnInstance = FlatInstance::Create(hWnd);
    return ToBool(*lpnInstance != 0);
}

BOOL KIV_CloseVoIP(LONG nInstance)
{
    return ToBool(FlatInstance::Close(nInstance));
}

BOOL KIV_GetErrorMessage(LONG nError, WCHAR* szMessage)
{
    if (szMessage == nullptr)
        return FALSE;
    CopyText(szMessage, KIV_STRLEN, GetErrorMessage<wchar_t>(nError));
    return TRUE;
}

// Connection and login --------------------------------------------------------

BOOL KIV_Connect(LONG nInstance, const WCHAR* szHostAddress, LONG nTcpPort, LONG nUdpPort, LONG nLocalTcpPort,
                 LONG nLocalUdpPort)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    // The node wants its sound system first.
    if (!instance || szHostAddress == nullptr || !instance->Node().IsSoundInitialized())
        return FALSE;
    return ToBool(instance->Node().Connect(szHostAddress, nTcpPort, nUdpPort, nLocalTcpPort, nLocalUdpPort, 0));
}

BOOL KIV_Disconnect(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    instance->Node().Disconnect();
    return TRUE;
}

BOOL KIV_IsConnected(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    return ToBool(IsConnected(instance));
}

BOOL KIV_IsConnecting(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    return ToBool(instance && instance->Node().IsConnecting());
}

BOOL KIV_IsAuthorized(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    return ToBool(instance && instance->Node().IsLoggedIn());
}

BOOL KIV_DoLogin(LONG nInstance, const WCHAR* szNickName, const WCHAR* szServerPassword)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (szNickName == nullptr || szServerPassword == nullptr || !IsConnected(instance))
        return FALSE;
    return ToBool(instance->Node().DoLogin(szNickName, szServerPassword));
}

BOOL KIV_DoLogout(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    return ToBool(instance->Node().DoLogout());
}

// Channels and users ----------------------------------------------------------

LONG KIV_GetMyChannelID(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return -1;
    clientchannel_t channel = instance->Node().GetMyChannel();
    return channel ? channel->GetChannelID() : 0;
}

BOOL KIV_GetChannel(LONG nInstance, LONG nChannelID, KIV_Channel* lpChannel)
{
    if (lpChannel == nullptr)
        return FALSE;
    std::memset(lpChannel, 0, sizeof(*lpChannel));
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    clientchannel_t channel = node.GetChannel(nChannelID);
    if (!channel)
        return FALSE;
    FillChannel(channel, *lpChannel);
    return TRUE;
}

LONG KIV_GetChannelParentID(LONG nInstance, LONG nChannelID)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return -1;
    return instance->Node().GetChannelParentID(nChannelID);
}

BOOL KIV_GetChannelPath(LONG nInstance, LONG nChannelID, WCHAR* szChannelPath)
{
    if (szChannelPath == nullptr)
        return FALSE;
    szChannelPath[0] = L'\0';
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    clientchannel_t channel = node.GetChannel(nChannelID);
    if (!channel)
        return FALSE;
    CopyText(szChannelPath, KIV_STRLEN, Utf8ToWide(channel->GetChannelPath()));
    return TRUE;
}

BOOL KIV_DoJoinChannel(LONG nInstance, const WCHAR* szChannelPath, const WCHAR* szPassword, const WCHAR* szTopic,
                       const WCHAR* szOpPassword)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (szChannelPath == nullptr || szPassword == nullptr || szTopic == nullptr || szOpPassword == nullptr ||
        !IsConnected(instance))
        return FALSE;
    return ToBool(instance->Node().DoJoinChannel(szChannelPath, szPassword, szTopic, szOpPassword));
}

BOOL KIV_DoLeaveChannel(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    return ToBool(instance->Node().DoLeaveChannel());
}

BOOL KIV_GetUser(LONG nInstance, LONG nUserID, KIV_User* lpUser)
{
    if (lpUser == nullptr)
        return FALSE;
    std::memset(lpUser, 0, sizeof(*lpUser));
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    clientuser_t user = node.GetUser(nUserID);
    if (!user)
        return FALSE;
    FillUser(user, *lpUser);
    return TRUE;
}

BOOL KIV_GetChannels(LONG nInstance, LONG nCount, const LONG* lpnChannelIDs, KIV_Channel* lpChannels,
                     LONG* lpnDepths)
{
    if (nCount < 0 || (nCount > 0 && (lpnChannelIDs == nullptr || lpChannels == nullptr)))
        return FALSE;
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    for (LONG i = 0; i < nCount; ++i) {
        clientchannel_t channel = node.GetChannel(lpnChannelIDs[i]);
        LONG depth = -1;
        if (channel) {
            FillChannel(channel, lpChannels[i]);
            depth = 0;
            // Only for a caller that asks: a page that knows the parents'
            // depths walks no chain per row.
            for (clientchannel_t up = channel->GetParentChannel();
                 lpnDepths != nullptr && up && depth < MAX_CHANNEL_DEPTH; up = up->GetParentChannel())
                ++depth;
        } else {
            std::memset(&lpChannels[i], 0, sizeof(lpChannels[i]));
        }
        if (lpnDepths != nullptr)
            lpnDepths[i] = depth;
    }
    return TRUE;
}

BOOL KIV_GetUsers(LONG nInstance, LONG nCount, const LONG* lpnUserIDs, KIV_User* lpUsers)
{
    if (nCount < 0 || (nCount > 0 && (lpnUserIDs == nullptr || lpUsers == nullptr)))
        return FALSE;
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    for (LONG i = 0; i < nCount; ++i) {
        if (clientuser_t user = node.GetUser(lpnUserIDs[i]))
            FillUser(user, lpUsers[i]);
        else
            std::memset(&lpUsers[i], 0, sizeof(lpUsers[i]));
    }
    return TRUE;
}

BOOL KIV_GetChannelUsers(LONG nInstance, LONG nChannelID, LONG nMax, LONG* lpnUserIDs, LONG* lpnCount)
{
    if (lpnCount == nullptr || nMax < 0 || (nMax > 0 && lpnUserIDs == nullptr))
        return FALSE;
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    clientchannel_t channel = node.GetChannel(nChannelID);
    if (!channel)
        return FALSE;
    const velmoran::client::ClientChannel::users_t& members = channel->GetUsers();
    LONG count = 0;
    for (const clientuser_t& member : members) {
        if (count < nMax)
            lpnUserIDs[count] = member->GetUserID();
        ++count;
    }
    *lpnCount = count;
    return TRUE;
}

// Events ----------------------------------------------------------------------

LONG KIV_GetPendingEventCount(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return 0;
    return static_cast<LONG>(instance->Events().GetPendingCount());
}

// Files -----------------------------------------------------------------------

BOOL KIV_GetChannelFilesCount(LONG nInstance, LONG nChannelID, LONG* lpnCount)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (lpnCount == nullptr || !IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    clientchannel_t channel = node.GetChannel(nChannelID);
    if (!channel)
        return FALSE;
    *lpnCount = channel->GetFilesCount(false);
    return TRUE;
}

BOOL KIV_GetChannelFileID(LONG nInstance, LONG nChannelID, LONG nIndex, LONG* lpnFileID)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (lpnFileID == nullptr || !IsConnected(instance))
        return FALSE;
    int fileid = 0;
    if (!instance->Node().GetChannelFileID(nChannelID, nIndex, fileid))
        return FALSE;
    *lpnFileID = fileid;
    return TRUE;
}

BOOL KIV_GetChannelFileInfo(LONG nInstance, LONG nFileID, KIV_FileInfo* lpFileInfo)
{
    if (lpFileInfo == nullptr)
        return FALSE;
    std::memset(lpFileInfo, 0, sizeof(*lpFileInfo));
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    ClientNode& node = instance->Node();
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    // File ids are the server's, unique over all channels: the own channel
    // is looked at first, then the whole tree.
    ChannelFile file;
    clientchannel_t own = node.GetMyChannel();
    clientchannel_t root = node.GetRootChannel();
    if (!(own && own->GetFile(nFileID, file, false)) && !(root && root->GetFile(nFileID, file, true)))
        return FALSE;
    lpFileInfo->nFileID = file.fileid;
    CopyText(lpFileInfo->szFileName, KIV_FILEINFO_NAME_LEN, Utf8ToWide(file.filename));
    return TRUE;
}

BOOL KIV_DoRecvFile(LONG nInstance, LONG nFileID, const WCHAR* szLocalFilePath)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (szLocalFilePath == nullptr || !IsConnected(instance))
        return FALSE;
    std::wstring channelPath;
    ChannelFile file;
    if (!FindOwnFile(instance->Node(), nFileID, channelPath, file))
        return FALSE;
    // The path comes from a save dialog, which has asked the user before
    // naming a file that exists: that file is replaced, from the finished
    // download only, in one rename.
    return ToBool(instance->Node().DoRecvFile(szLocalFilePath, Utf8ToWide(file.filename), channelPath, true));
}

BOOL KIV_DoSendFile(LONG nInstance, const WCHAR* szLocalFilePath)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (szLocalFilePath == nullptr || !IsConnected(instance))
        return FALSE;
    clientchannel_t channel = instance->Node().GetMyChannel();
    if (!channel)
        return FALSE;
    std::wstring channelPath;
    {
        ACE_Guard<ACE_Lock> guard(instance->Node().GetReactorLock());
        channelPath = Utf8ToWide(channel->GetChannelPath());
    }
    return ToBool(instance->Node().DoSendFile(szLocalFilePath, channelPath));
}

BOOL KIV_DoDeleteFile(LONG nInstance, LONG nFileID)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!IsConnected(instance))
        return FALSE;
    std::wstring channelPath;
    ChannelFile file;
    if (!FindOwnFile(instance->Node(), nFileID, channelPath, file))
        return FALSE;
    return ToBool(instance->Node().DoDeleteFile(channelPath, Utf8ToWide(file.filename)));
}

// Voice -----------------------------------------------------------------------

BOOL KIV_StartTransmitting(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    instance->Node().StartTransmitting();
    return TRUE;
}

BOOL KIV_StopTransmitting(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    instance->Node().StopTransmitting();
    return TRUE;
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
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    const int bandMode = velmoran::client::GetBandModeFromFrequency(nRecorderFreq);
    if (velmoran::client::GetBandModeFrequency(bandMode) != nRecorderFreq || nQuality < MIN_QUALITY ||
        nQuality > MAX_QUALITY)
        return FALSE;
    return ToBool(instance->Node().InitSoundSystem(nSoundSystem, nInputDeviceID, nOutputDeviceID, bandMode,
                                                   bStereoPlayback ? 2 : 1, nQuality, instance->GetComplexity()));
}

BOOL KIV_ShutdownSoundSystem(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    ClientNode& node = instance->Node();
    if (node.IsConnected() || node.IsConnecting())
        node.Disconnect();
    node.CloseSoundSystem();
    return TRUE;
}

BOOL KIV_IsSoundSystemInitialized(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    return ToBool(instance && instance->Node().IsSoundInitialized());
}

BOOL KIV_SetEncoderComplexity(LONG nInstance, LONG nComplexity)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance || nComplexity < 0 || nComplexity > MAX_ENCODER_COMPLEXITY)
        return FALSE;
    // Kept for the next sound system too; the running encoder takes it now.
    instance->SetComplexity(nComplexity);
    instance->Node().SetEncoderComplexity(nComplexity);
    return TRUE;
}

// Hot keys --------------------------------------------------------------------

BOOL KIV_RegisterHotKey(LONG nInstance, LONG nHotKeyID, BOOL bCtrl, BOOL bAlt, BOOL bShift, BOOL bWin,
                        LONG nVirtualKey)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance || nVirtualKey < MIN_VIRTUAL_KEY || nVirtualKey > MAX_VIRTUAL_KEY)
        return FALSE;
    HotKeyManager::Instance()->RegisterHotKey(&instance->Events(), nHotKeyID, bCtrl != FALSE, bAlt != FALSE,
                                              bShift != FALSE, bWin != FALSE, nVirtualKey);
    return TRUE;
}

BOOL KIV_UnregisterHotKey(LONG nInstance, LONG nHotKeyID)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    HotKeyManager::Instance()->UnregisterHotKey(&instance->Events(), nHotKeyID);
    return TRUE;
}

BOOL KIV_InstallTestHook(LONG nInstance, HWND hWnd)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    instance->Events().SetTestHookWindow(hWnd);
    HotKeyManager::Instance()->InstallTestKeyHook(&instance->Events());
    return TRUE;
}

BOOL KIV_RemoveTestHook(LONG nInstance)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    HotKeyManager::Instance()->UninstallTestKeyHook(&instance->Events());
    return TRUE;
}

// Voice activation ------------------------------------------------------------

BOOL KIV_EnableVoiceActivation(LONG nInstance, BOOL bEnable)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance)
        return FALSE;
    instance->Node().SetVoiceActivated(bEnable != FALSE);
    return TRUE;
}

BOOL KIV_SetVoiceActivationLevel(LONG nInstance, LONG nLevel)
{
    FlatInstance::Lease instance = FlatInstance::Acquire(nInstance);
    if (!instance || nLevel < 0 || nLevel > MAX_VOICE_ACTIVATION_LEVEL)
        return FALSE;
    instance->Node().SetVoiceActivationLevel(nLevel);
    return TRUE;
}
