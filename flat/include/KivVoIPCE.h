/* KivVoIPCE: the client engine as plain functions for host programs that
 * want no automation. KIV_InitVoIP gives an instance handle (never 0 for a
 * live engine) that every other function takes first; a handle that is 0 or
 * closed makes a function answer FALSE (or 0, or -1 where an id is asked
 * for) and do nothing. So does a NULL where a text or a record is expected.
 *
 * Texts are NUL-terminated wide strings. A text result is written into a
 * caller buffer of KIV_STRLEN units, cut to fit and always terminated. The
 * records are filled in caller memory: their texts are inline, cut to the
 * room the record leaves them and terminated, and each record keeps its
 * reserved size whatever the size of a wide character.
 *
 * The engine's events reach the window given to KIV_InitVoIP as the
 * WM_KIVVOIP_* messages (KivVoIPMessages.h), on that window's thread;
 * WM_KIVVOIP_TESTKEYTOGGLE goes to the window given to KIV_InstallTestHook.
 * A host makes and pumps that window with the platform's functions
 * (WinPlatform.h): RegisterClassW, CreateWindowExW, then GetMessageW or
 * PeekMessageW and DispatchMessageW on the same thread.
 *
 * Compiles as C11 and as C++. */
#ifndef VELMORAN_KIVVOIPCE_H
#define VELMORAN_KIVVOIPCE_H

#include "KivVoIPMessages.h"
#include "WinPlatform.h"

#define KIVVOIPCE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#define KIV_STATIC_ASSERT static_assert
#else
#define KIV_STATIC_ASSERT _Static_assert
#endif

// Units in every text buffer a function writes into.
#define KIV_STRLEN 512

// Bytes each record occupies.
#define KIV_CHANNEL_SIZE 5152
#define KIV_USER_SIZE 4140
#define KIV_FILEINFO_SIZE 1040
#define KIV_SOUNDDEVICE_SIZE 1044

// Units of the inline texts: what the record leaves after its numbers.
#define KIV_CHANNEL_NAME_LEN ((KIV_CHANNEL_SIZE - 2 * sizeof(LONG)) / sizeof(WCHAR))
#define KIV_USER_NICKNAME_LEN ((KIV_USER_SIZE - sizeof(LONG)) / sizeof(WCHAR))
#define KIV_FILEINFO_NAME_LEN ((KIV_FILEINFO_SIZE - sizeof(LONG)) / sizeof(WCHAR))
#define KIV_SOUNDDEVICE_NAME_LEN ((KIV_SOUNDDEVICE_SIZE - 2 * sizeof(LONG)) / sizeof(WCHAR))

typedef struct KIV_Channel
{
    LONG nParentID;  // 0 for the root channel
    LONG nChannelID;
    WCHAR szName[KIV_CHANNEL_NAME_LEN];
} KIV_Channel;

typedef struct KIV_User
{
    LONG nUserID;
    WCHAR szNickName[KIV_USER_NICKNAME_LEN];
} KIV_User;

typedef struct KIV_FileInfo
{
    LONG nFileID;
    WCHAR szFileName[KIV_FILEINFO_NAME_LEN];
} KIV_FileInfo;

typedef struct KIV_SoundDevice
{
    LONG nDeviceID;
    LONG nMaxChannels;  // of the direction it was listed for
    WCHAR szDeviceName[KIV_SOUNDDEVICE_NAME_LEN];
} KIV_SoundDevice;

KIV_STATIC_ASSERT(sizeof(KIV_Channel) == KIV_CHANNEL_SIZE, "channel record size");
KIV_STATIC_ASSERT(sizeof(KIV_User) == KIV_USER_SIZE, "user record size");
KIV_STATIC_ASSERT(sizeof(KIV_FileInfo) == KIV_FILEINFO_SIZE, "file record size");
KIV_STATIC_ASSERT(sizeof(KIV_SoundDevice) == KIV_SOUNDDEVICE_SIZE, "sound device record size");

// Engine life. hWnd must be a window (FALSE without one: its events would be
// lost); bLowLevelMouseHook is accepted and unused, as the control's.
KIVVOIPCE_API BOOL KIV_InitVoIP(HWND hWnd, BOOL bLowLevelMouseHook, LONG* lpnInstance);
KIVVOIPCE_API BOOL KIV_CloseVoIP(LONG nInstance);
// The text of a protocol error number; needs no instance.
KIVVOIPCE_API BOOL KIV_GetErrorMessage(LONG nError, WCHAR* szMessage);

// Connection and login.
KIVVOIPCE_API BOOL KIV_Connect(LONG nInstance, const WCHAR* szHostAddress, LONG nTcpPort, LONG nUdpPort,
                               LONG nLocalTcpPort, LONG nLocalUdpPort);
KIVVOIPCE_API BOOL KIV_Disconnect(LONG nInstance);
KIVVOIPCE_API BOOL KIV_IsConnected(LONG nInstance);
KIVVOIPCE_API BOOL KIV_IsConnecting(LONG nInstance);
KIVVOIPCE_API BOOL KIV_IsAuthorized(LONG nInstance);
KIVVOIPCE_API BOOL KIV_DoLogin(LONG nInstance, const WCHAR* szNickName, const WCHAR* szServerPassword);
KIVVOIPCE_API BOOL KIV_DoLogout(LONG nInstance);

// Channels and users. An id below 1 means none.
KIVVOIPCE_API LONG KIV_GetMyChannelID(LONG nInstance);
KIVVOIPCE_API BOOL KIV_GetChannel(LONG nInstance, LONG nChannelID, KIV_Channel* lpChannel);
KIVVOIPCE_API LONG KIV_GetChannelParentID(LONG nInstance, LONG nChannelID);
KIVVOIPCE_API BOOL KIV_GetChannelPath(LONG nInstance, LONG nChannelID, WCHAR* szChannelPath);
KIVVOIPCE_API BOOL KIV_DoJoinChannel(LONG nInstance, const WCHAR* szChannelPath, const WCHAR* szPassword,
                                     const WCHAR* szTopic, const WCHAR* szOpPassword);
KIVVOIPCE_API BOOL KIV_DoLeaveChannel(LONG nInstance);
KIVVOIPCE_API BOOL KIV_GetUser(LONG nInstance, LONG nUserID, KIV_User* lpUser);
// Many records at once, copied from the engine's records of its users and
// channels, which no call waits for the engine's thread to read: for each of the
// nCount ids the record as KIV_GetChannel or KIV_GetUser fills it, with id 0
// for one the engine does not know, and for a channel its number of
// ancestors in lpnDepths (-1 when not known). FALSE when not connected.
KIVVOIPCE_API BOOL KIV_GetChannels(LONG nInstance, LONG nCount, const LONG* lpnChannelIDs, KIV_Channel* lpChannels,
                                   LONG* lpnDepths);
KIVVOIPCE_API BOOL KIV_GetUsers(LONG nInstance, LONG nCount, const LONG* lpnUserIDs, KIV_User* lpUsers);
// The members of a channel as the engine holds them, in the order they came:
// up to nMax ids into lpnUserIDs, and how many there are into *lpnCount.
// FALSE when not connected or the channel is not known.
KIVVOIPCE_API BOOL KIV_GetChannelUsers(LONG nInstance, LONG nChannelID, LONG nMax, LONG* lpnUserIDs,
                                       LONG* lpnCount);

// Events. The number of events still waiting to be sent to the host window
// (the one being handled not counted): 0 ends a batch, after which a host
// refreshes what it shows.
KIVVOIPCE_API LONG KIV_GetPendingEventCount(LONG nInstance);

// Files of a channel and transfers to and from the own channel.
KIVVOIPCE_API BOOL KIV_GetChannelFilesCount(LONG nInstance, LONG nChannelID, LONG* lpnCount);
KIVVOIPCE_API BOOL KIV_GetChannelFileID(LONG nInstance, LONG nChannelID, LONG nIndex, LONG* lpnFileID);
KIVVOIPCE_API BOOL KIV_GetChannelFileInfo(LONG nInstance, LONG nFileID, KIV_FileInfo* lpFileInfo);
KIVVOIPCE_API BOOL KIV_DoRecvFile(LONG nInstance, LONG nFileID, const WCHAR* szLocalFilePath);
KIVVOIPCE_API BOOL KIV_DoSendFile(LONG nInstance, const WCHAR* szLocalFilePath);
KIVVOIPCE_API BOOL KIV_DoDeleteFile(LONG nInstance, LONG nFileID);

// Voice.
KIVVOIPCE_API BOOL KIV_StartTransmitting(LONG nInstance);
KIVVOIPCE_API BOOL KIV_StopTransmitting(LONG nInstance);

// Sound system.
KIVVOIPCE_API LONG KIV_GetInputDevicesCount(LONG nInstance, LONG nSoundSystem);
KIVVOIPCE_API LONG KIV_GetOutputDevicesCount(LONG nInstance, LONG nSoundSystem);
KIVVOIPCE_API BOOL KIV_GetInputDevice(LONG nInstance, LONG nSoundSystem, LONG nIndex, KIV_SoundDevice* lpDevice);
KIVVOIPCE_API BOOL KIV_GetOutputDevice(LONG nInstance, LONG nSoundSystem, LONG nIndex, KIV_SoundDevice* lpDevice);
KIVVOIPCE_API BOOL KIV_LaunchSoundSystem(LONG nInstance, LONG nSoundSystem, LONG nInputDeviceID,
                                         LONG nOutputDeviceID, LONG nRecorderFreq, LONG nQuality,
                                         BOOL bStereoPlayback);
KIVVOIPCE_API BOOL KIV_ShutdownSoundSystem(LONG nInstance);
KIVVOIPCE_API BOOL KIV_IsSoundSystemInitialized(LONG nInstance);
// 0 to 5; another value answers FALSE and changes nothing.
KIVVOIPCE_API BOOL KIV_SetEncoderComplexity(LONG nInstance, LONG nComplexity);

// Hot keys: their presses and releases come as WM_KIVVOIP_HOTKEYTOGGLE
// (wParam the hot-key id, lParam 1 down, 0 up). nVirtualKey is a key's
// virtual-key code, 1 to 254; another answers FALSE.
KIVVOIPCE_API BOOL KIV_RegisterHotKey(LONG nInstance, LONG nHotKeyID, BOOL bCtrl, BOOL bAlt, BOOL bShift,
                                      BOOL bWin, LONG nVirtualKey);
KIVVOIPCE_API BOOL KIV_UnregisterHotKey(LONG nInstance, LONG nHotKeyID);
KIVVOIPCE_API BOOL KIV_InstallTestHook(LONG nInstance, HWND hWnd);
KIVVOIPCE_API BOOL KIV_RemoveTestHook(LONG nInstance);

// Voice activation: level 0 to 20.
KIVVOIPCE_API BOOL KIV_EnableVoiceActivation(LONG nInstance, BOOL bEnable);
KIVVOIPCE_API BOOL KIV_SetVoiceActivationLevel(LONG nInstance, LONG nLevel);

#ifdef __cplusplus
}
#endif

#endif
