// KivVoIPCE: the client engine as plain C functions, for host programs that
// bind a library by name rather than create the control. Every function but
// KIV_InitVoIP and KIV_GetErrorMessage takes the engine instance first; an
// instance of 0 (what a failed KIV_InitVoIP leaves) is refused.
//
// Texts are NUL-terminated wide strings; a text result is written into a
// caller buffer of KIV_TEXT_UNITS units, cut short and terminated when longer.
// Records are filled in caller memory, texts inline. An id below 1 means none.
// Events reach the window given to KIV_InitVoIP as the WM_KIVVOIP_* messages,
// on that window's thread; WM_KIVVOIP_TESTKEYTOGGLE goes to the window given
// to KIV_InstallTestHook.
#pragma once

#include "platform/WinTypes.h"

#define KIV_TEXT_UNITS 512

#define KIV_CHANNEL_BYTES 5152
#define KIV_USER_BYTES 4140
#define KIV_FILEINFO_BYTES 1040
#define KIV_SOUNDDEVICE_BYTES 1044

struct KivChannel
{
    INT nParentID;
    INT nChannelID;
    WCHAR szName[(KIV_CHANNEL_BYTES - 2 * sizeof(INT)) / sizeof(WCHAR)];
};

struct KivUser
{
    INT nUserID;
    WCHAR szNickName[(KIV_USER_BYTES - sizeof(INT)) / sizeof(WCHAR)];
};

struct KivFileInfo
{
    INT nFileID;
    WCHAR szFileName[(KIV_FILEINFO_BYTES - sizeof(INT)) / sizeof(WCHAR)];
};

struct KivSoundDevice
{
    INT nDeviceID;
    INT nReserved;
    WCHAR szDeviceName[(KIV_SOUNDDEVICE_BYTES - 2 * sizeof(INT)) / sizeof(WCHAR)];
};

static_assert(sizeof(KivChannel) == KIV_CHANNEL_BYTES, "channel record size");
static_assert(sizeof(KivUser) == KIV_USER_BYTES, "user record size");
static_assert(sizeof(KivFileInfo) == KIV_FILEINFO_BYTES, "file record size");
static_assert(sizeof(KivSoundDevice) == KIV_SOUNDDEVICE_BYTES, "sound device record size");

#if defined(__GNUC__)
#define KIVVOIPCE_API extern "C" __attribute__((visibility("default")))
#else
#define KIVVOIPCE_API extern "C"
#endif

KIVVOIPCE_API BOOL KIV_InitVoIP(HWND hWnd, BOOL bLowLevelMouseHook, INT* pnInstance);
KIVVOIPCE_API BOOL KIV_CloseVoIP(INT nInstance);
KIVVOIPCE_API BOOL KIV_GetErrorMessage(INT nCmdError, LPWSTR szMessage);

KIVVOIPCE_API BOOL KIV_Connect(INT nInstance, LPCWSTR szAddress, INT nTcpPort, INT nUdpPort, INT nLocalTcpPort,
                               INT nLocalUdpPort);
KIVVOIPCE_API BOOL KIV_Disconnect(INT nInstance);
KIVVOIPCE_API BOOL KIV_IsConnected(INT nInstance);
KIVVOIPCE_API BOOL KIV_IsConnecting(INT nInstance);
KIVVOIPCE_API BOOL KIV_IsAuthorized(INT nInstance);
KIVVOIPCE_API BOOL KIV_DoLogin(INT nInstance, LPCWSTR szNickName, LPCWSTR szServerPassword);
KIVVOIPCE_API BOOL KIV_DoLogout(INT nInstance);

KIVVOIPCE_API INT KIV_GetMyChannelID(INT nInstance);
KIVVOIPCE_API BOOL KIV_GetChannel(INT nInstance, INT nChannelID, KivChannel* pChannel);
KIVVOIPCE_API INT KIV_GetChannelParentID(INT nInstance, INT nChannelID);
KIVVOIPCE_API BOOL KIV_GetChannelPath(INT nInstance, INT nChannelID, LPWSTR szChannelPath);
KIVVOIPCE_API BOOL KIV_DoJoinChannel(INT nInstance, LPCWSTR szChannelPath, LPCWSTR szPassword, LPCWSTR szTopic,
                                     LPCWSTR szOpPassword);
KIVVOIPCE_API BOOL KIV_DoLeaveChannel(INT nInstance);
KIVVOIPCE_API BOOL KIV_GetUser(INT nInstance, INT nUserID, KivUser* pUser);

KIVVOIPCE_API BOOL KIV_GetChannelFilesCount(INT nInstance, INT nChannelID, INT* pnCount);
KIVVOIPCE_API BOOL KIV_GetChannelFileID(INT nInstance, INT nChannelID, INT nIndex, INT* pnFileID);
KIVVOIPCE_API BOOL KIV_GetChannelFileInfo(INT nInstance, INT nFileID, KivFileInfo* pFileInfo);
KIVVOIPCE_API BOOL KIV_DoRecvFile(INT nInstance, INT nFileID, LPCWSTR szLocalFilePath);
KIVVOIPCE_API BOOL KIV_DoSendFile(INT nInstance, LPCWSTR szLocalFilePath);
KIVVOIPCE_API BOOL KIV_DoDeleteFile(INT nInstance, INT nFileID);

KIVVOIPCE_API BOOL KIV_StartTransmitting(INT nInstance);
KIVVOIPCE_API BOOL KIV_StopTransmitting(INT nInstance);

KIVVOIPCE_API INT KIV_GetInputDevicesCount(INT nInstance, INT nSoundSystem);
KIVVOIPCE_API INT KIV_GetOutputDevicesCount(INT nInstance, INT nSoundSystem);
KIVVOIPCE_API BOOL KIV_GetInputDevice(INT nInstance, INT nSoundSystem, INT nIndex, KivSoundDevice* pDevice);
KIVVOIPCE_API BOOL KIV_GetOutputDevice(INT nInstance, INT nSoundSystem, INT nIndex, KivSoundDevice* pDevice);
KIVVOIPCE_API BOOL KIV_LaunchSoundSystem(INT nInstance, INT nSoundSystem, INT nInputDeviceID, INT nOutputDeviceID,
                                         INT nRecorderFreq, INT nQuality, BOOL bStereoPlayback);
KIVVOIPCE_API BOOL KIV_ShutdownSoundSystem(INT nInstance);
KIVVOIPCE_API BOOL KIV_IsSoundSystemInitialized(INT nInstance);
// 0 to 5; other values are refused.
KIVVOIPCE_API BOOL KIV_SetEncoderComplexity(INT nInstance, INT nComplexity);

KIVVOIPCE_API BOOL KIV_RegisterHotKey(INT nInstance, INT nHotKeyID, BOOL bCtrl, BOOL bAlt, BOOL bShift, BOOL bWin,
                                      INT nVirtualKey);
KIVVOIPCE_API BOOL KIV_UnregisterHotKey(INT nInstance, INT nHotKeyID);
KIVVOIPCE_API BOOL KIV_InstallTestHook(INT nInstance, HWND hWnd);
KIVVOIPCE_API BOOL KIV_RemoveTestHook(INT nInstance);
KIVVOIPCE_API BOOL KIV_EnableVoiceActivation(INT nInstance, BOOL bEnable);
KIVVOIPCE_API BOOL KIV_SetVoiceActivationLevel(INT nInstance, INT nLevel);
