// The control's two automation interfaces: the dual interface IKivVoIP that
// hosts call, and the event interface IKivVoIPEvents that their sinks
// implement. The tables describe both to IDispatch and to the type library.
#pragma once

#include "control/KivVoIPTypes.h"

// Because the interface derives from IDispatch, its own slots follow IDispatch's seven inherited
// methods in declaration order. Hosts that bind early call through those slots. A method inserted,
// removed or moved here shifts every slot after it, so new methods go at the end, and the
// interface's dispatch table has to change with it.
struct IKivVoIP : public IDispatch
{
    // Each method's HRESULT reports only whether the call went through; the answer comes back
    // through the trailing pointer parameter. A VARIANT_BOOL is true as VARIANT_TRUE (-1), not 1,
    // and false as VARIANT_FALSE (0), so testing against VARIANT_FALSE is the reliable check.
    virtual HRESULT STDMETHODCALLTYPE InitVoIP(VARIANT_BOOL bLowLevelMouseHook, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseVoIP(VARIANT_BOOL* ret) = 0;
    // The sound-system, input-device, output-device and recorder-frequency parameters come in the
    // same order as StartSoundLoopbackTest's four, and the first three match RestartSoundSystem.
    // nRecorderFreq and nQuality are the same pair that GetSamplesPerPacket and GetPacketSize
    // take.
    virtual HRESULT STDMETHODCALLTYPE LaunchSoundSystem(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID, LONG nRecorderFreq, LONG nQuality, VARIANT_BOOL bStereoPlayback, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShutdownSoundSystem(VARIANT_BOOL* ret) = 0;
    // szAddress is an in-parameter BSTR: by COM convention the caller keeps ownership and frees it
    // after the call, and the callee copies anything it keeps. The two remote ports come before
    // the two local ones.
    virtual HRESULT STDMETHODCALLTYPE Connect(BSTR szAddress, LONG nTcpPort, LONG nUdpPort, LONG nLocalTcpPort, LONG nLocalUdpPort, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect(VARIANT_BOOL* ret) = 0;
    // Each device query takes nSoundSystem first, so counts, ids and names are asked for one sound
    // system at a time.
    virtual HRESULT STDMETHODCALLTYPE GetInputDeviceCount(LONG nSoundSystem, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputDeviceCount(LONG nSoundSystem, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputDeviceID(LONG nSoundSystem, LONG nIndex, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputDeviceID(LONG nSoundSystem, LONG nIndex, LONG* ret) = 0;
    // An out-parameter BSTR is allocated by the callee and, by COM convention, freed by the caller
    // with SysFreeString. The same holds for every BSTR* result in this interface, including
    // GetChannelPath, GetMixerName, GetErrorMessage, GetMixerWaveInDeviceName and GetVersion.
    virtual HRESULT STDMETHODCALLTYPE GetInputDeviceName(LONG nSoundSystem, LONG nIndex, BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputDeviceName(LONG nSoundSystem, LONG nIndex, BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolume(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolume(LONG nVolume, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMuteAll(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMuteAll(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVoiceActivated(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVoiceActivated(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVoiceActivationLevel(LONG nLevel, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVoiceActivationLevel(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVoiceGainLevel(LONG nLevel, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVoiceGainLevel(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDenoising(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDenoising(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentInputLevel(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsConnecting(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSoundSystemInitialized(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterHotKey(LONG nHotKeyID, VARIANT_BOOL bCtrl, VARIANT_BOOL bAlt, VARIANT_BOOL bShift, VARIANT_BOOL bWin, LONG nVirtualKey, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterHotKey(LONG nHotKeyID, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartSoundLoopbackTest(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID, LONG nRecorderFreq, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopSoundLoopbackTest(VARIANT_BOOL* ret) = 0;
    // GetSamplesPerPacket and GetPacketSize take the same frequency and quality pair as
    // LaunchSoundSystem, and neither takes a sound system or a device.
    virtual HRESULT STDMETHODCALLTYPE GetSamplesPerPacket(LONG nRecorderFreq, LONG nQuality, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPacketSize(LONG nRecorderFreq, LONG nQuality, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoLogin(BSTR szNickName, BSTR szServerPassword, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoJoinChannel(BSTR szChannelPath, BSTR szPassword, BSTR szTopic, BSTR szOpPassword, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoChangeNick(BSTR szNewNickName, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoChangeStatus(LONG nStatusMode, BSTR szStatusMsg, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoUserMessage(LONG nToUserID, BSTR szContent, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoChannelMessage(BSTR szContent, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoChannelOp(LONG nUserID, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoKickUser(LONG nUserID, VARIANT_BOOL* ret) = 0;
    // The callee fills the caller's record. Its three BSTR fields, szServerName, szMOTD and
    // szServerProtocol, each need a SysFreeString once the caller is done with them.
    virtual HRESULT STDMETHODCALLTYPE GetServerProperties(ServerProperties* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRootChannelID(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMyChannelID(LONG* ret) = 0;
    // Channel and User are written with their namespace because the using-declarations in
    // KivVoIPTypes.h lift the other records and both enums, but not these two.
    virtual HRESULT STDMETHODCALLTYPE GetChannel(LONG nChannelID, RistaneLib::Channel* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsChannelOperator(LONG nUserID, LONG nChannelID, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMyUserID(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUser(LONG nUserID, RistaneLib::User* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUserVolume(LONG nUserID, LONG nVolume, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserVolume(LONG nUserID, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUserMute(LONG nUserID, VARIANT_BOOL bMute, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserMute(LONG nUserID, VARIANT_BOOL* ret) = 0;
    // The position is passed as three separate floats rather than a record. GetUserPosition
    // returns it the same way, through three float pointers, with ret after them.
    virtual HRESULT STDMETHODCALLTYPE SetUserPosition(LONG nUserID, float x, float y, float z, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserPosition(LONG nUserID, float* x, float* y, float* z, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetForwardToAll(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetForwardToAll(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartTransmitting(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopTransmitting(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBytesReceived(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBytesSent(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelPath(LONG nChannelID, BSTR* ret) = 0;
    // The mixer calls address a mixer by index (nMixerID here, nMixerIndex below), and most of the
    // wave-out and wave-in ones also take a device number.
    virtual HRESULT STDMETHODCALLTYPE GetMixerName(LONG nMixerID, BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerCount(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorMessage(LONG nCmdError, BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessMessageQueue(VARIANT_BOOL bAllMessages, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoLogout(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoLeaveChannel(VARIANT_BOOL* ret) = 0;
    // These mixer calls come in set/get pairs with the same leading parameters. Each setter adds
    // the new value just before ret, and each getter returns the value through ret.
    // SetMixerWaveInSelected is the exception, since it takes no value at all.
    virtual HRESULT STDMETHODCALLTYPE SetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL bMute, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG* ret) = 0;
    // The boost pair takes only a mixer index and no device number, unlike the other wave-in mixer
    // calls.
    virtual HRESULT STDMETHODCALLTYPE SetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL bEnable, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveInDeviceCount(LONG nMixerIndex, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveInDeviceName(LONG nMixerIndex, LONG nDeviceIndex, BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMixerWaveInDeviceSelected(LONG nMixerIndex, LONG nDeviceIndex, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixerWaveInDeviceSelected(LONG nMixerIndex, LONG nDeviceIndex, VARIANT_BOOL* ret) = 0;
    // DoRecvFile, DoDeleteFile and GetChannelFile take a file id, while GetFileTransfer and
    // CancelFileTransfer take a transfer id. GetChannelFileFromIndex takes a position instead,
    // counted against GetChannelFilesCount for the same channel.
    virtual HRESULT STDMETHODCALLTYPE DoSendFile(BSTR szLocalFilePath, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoRecvFile(LONG nFileID, BSTR szLocalFilePath, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoDeleteFile(LONG nFileID, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelFilesCount(LONG nChannelID, LONG* ret) = 0;
    // FileInfo carries one BSTR (szFileName) and FileTransfer two (szLocalFilePath and
    // szRemoteFileName). The caller frees these after GetChannelFile, GetChannelFileFromIndex or
    // GetFileTransfer.
    virtual HRESULT STDMETHODCALLTYPE GetChannelFile(LONG nChannelID, LONG nFileID, FileInfo* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelFileFromIndex(LONG nChannelID, LONG nFileIndex, FileInfo* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileTransfer(LONG nTransferID, FileTransfer* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelFileTransfer(LONG nTransferID, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE InstallTestKeyHook(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE UninstallTestKeyHook(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE RestartSoundSystem(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsAuthorized(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoBroadcastMessage(BSTR szMessage, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLocalBindIP(BSTR szIPAddress, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterTalkingCallback(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterTalkingCallback(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUserGainLevel(LONG nUserID, LONG nGainLevel, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserGainLevel(LONG nUserID, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVersion(BSTR* ret) = 0;
    // _PlaybackMode is a LONG-based enum, so the mode crosses the interface as a 4-byte value; its
    // named modes are 0 to 3.
    virtual HRESULT STDMETHODCALLTYPE SetPlaybackMode(_PlaybackMode nPlaybackMode, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPlaybackMode(_PlaybackMode* ret) = 0;
    // uSubscriptions is a bit set built from _Subscriptions; for example, SUBSCRIBE_AUDIO |
    // SUBSCRIBE_CHANNEL_MSG is 1 | 4 = 5. The enum is LONG-based while this parameter is ULONG, so
    // the or-ed bits are passed as unsigned.
    virtual HRESULT STDMETHODCALLTYPE DoUserSubscribe(LONG nUserID, ULONG uSubscriptions, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoUserUnsubscribe(LONG nUserID, ULONG uSubscriptions, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableAGC(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) = 0;
    // SetAGCSettings reads the record the caller points to, and GetAGCSettings fills the caller's
    // record. AGC holds only LONGs, so nothing in it needs freeing.
    virtual HRESULT STDMETHODCALLTYPE SetAGCSettings(AGC* pAGC, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAGCSettings(AGC* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTcpKeepAliveInterval(LONG nPingIntervalSec, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTcpKeepAliveInterval(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetServerTimeout(LONG nTimeoutSec, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetServerTimeout(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartTransmittingWaveFile(BSTR szWaveFilePath, VARIANT_BOOL bEchoWaveFile, VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopTransmittingWaveFile(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsTransmitting(VARIANT_BOOL* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUserStereo(LONG nUserID, VARIANT_BOOL bLeftSpeaker, VARIANT_BOOL bRightSpeaker, VARIANT_BOOL* ret) = 0;
    // GetUserStereo answers through two VARIANT_BOOL pointers, one per speaker, in the same
    // left-then-right order as SetUserStereo's two flags.
    virtual HRESULT STDMETHODCALLTYPE GetUserStereo(LONG nUserID, VARIANT_BOOL* lpbLeftSpeaker, VARIANT_BOOL* lpbRightSpeaker, VARIANT_BOOL* ret) = 0;

protected:
    // The destructor is protected and non-virtual, so code holding an IKivVoIP* cannot delete it.
    // The object's lifetime is managed only through AddRef and Release.
    ~IKivVoIP() = default;
};

// A pure dispatch interface: the control calls a sink's Invoke with these
// ids and never its methods directly.
struct IKivVoIPEvents : public IDispatch
{
    // The dispatch ids below run from 1 to 33 in the same order as these declarations, so
    // OnConnectSuccess is 1 and OnSoundDeviceError is 33. A method's position and its id therefore
    // have to move together.
    virtual HRESULT STDMETHODCALLTYPE OnConnectSuccess() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnConnectFailed() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnConnectionLost() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnAccepted(LONG nUserID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnKicked() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnAddUser(LONG nUserID, LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUpdateUser(LONG nUserID, LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnRemoveUser(LONG nUserID, LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnAddChannel(LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUpdateChannel(LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnRemoveChannel(LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnCommandError(LONG nError) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnJoinedChannel(LONG nChannelID) = 0;
    // OnChannelMessage gives the channel before the sender, while OnUserMessage and
    // OnBroadcastMessage give only the sender. The message BSTRs are in-parameters to the sink, so
    // a sink that keeps a text has to copy it rather than hold the pointer.
    virtual HRESULT STDMETHODCALLTYPE OnChannelMessage(LONG nChannelID, LONG nFromUserID, BSTR szMessage) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUserMessage(LONG nUserID, BSTR szMessage) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUserTalking(LONG nUserID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUserStoppedTalking(LONG nUserID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnHotKeyToggle(LONG nHotKeyID, VARIANT_BOOL bActive) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnServerUpdate() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnTestKeyToggle(LONG nKeyCode, VARIANT_BOOL bActive) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnBroadcastMessage(LONG nUserID, BSTR szMessage) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnLoggedOut() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnLeftChannel(LONG nChannelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnFileTransferBegin(LONG nTransferID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnFileTransferCompleted(LONG nTransferID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnFileTransferFailed(LONG nTransferID, LONG nErrorNum) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnListCommandCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnAddFile(LONG nChannelID, LONG nFileID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnRemoveFile(LONG nChannelID, LONG nFileID) = 0;
    // pRawAudio is a pointer to a SAFEARRAY pointer, so the sink reaches the samples through
    // *pRawAudio. The sample rate and sample count travel beside it as plain LONGs.
    virtual HRESULT STDMETHODCALLTYPE OnUserAudioData(LONG nUserID, LONG nSampleRate, SAFEARRAY** pRawAudio, LONG nSamples) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUserLoggedIn(LONG nUserID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUserLoggedOut(LONG nUserID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnSoundDeviceError(LONG nDeviceID) = 0;

protected:
    // As with IKivVoIP, the protected destructor leaves a sink's lifetime to AddRef and Release.
    ~IKivVoIPEvents() = default;
};

// Dispatch ids of the events.
enum KivVoIPEventId : DISPID
{
    // Starting at 1 keeps every event off DISPID_VALUE, which Automation reserves as 0 for an
    // object's default member. Each id equals its method's position in IKivVoIPEvents, so a new
    // event needs both a method appended there and the next id, 34, appended here.
    DISPID_ONCONNECTSUCCESS = 1,
    DISPID_ONCONNECTFAILED = 2,
    DISPID_ONCONNECTIONLOST = 3,
    DISPID_ONACCEPTED = 4,
    DISPID_ONKICKED = 5,
    DISPID_ONADDUSER = 6,
    DISPID_ONUPDATEUSER = 7,
    DISPID_ONREMOVEUSER = 8,
    DISPID_ONADDCHANNEL = 9,
    DISPID_ONUPDATECHANNEL = 10,
    DISPID_ONREMOVECHANNEL = 11,
    DISPID_ONCOMMANDERROR = 12,
    DISPID_ONJOINEDCHANNEL = 13,
    DISPID_ONCHANNELMESSAGE = 14,
    DISPID_ONUSERMESSAGE = 15,
    DISPID_ONUSERTALKING = 16,
    DISPID_ONUSERSTOPPEDTALKING = 17,
    DISPID_ONHOTKEYTOGGLE = 18,
    DISPID_ONSERVERUPDATE = 19,
    DISPID_ONTESTKEYTOGGLE = 20,
    DISPID_ONBROADCASTMESSAGE = 21,
    DISPID_ONLOGGEDOUT = 22,
    DISPID_ONLEFTCHANNEL = 23,
    DISPID_ONFILETRANSFERBEGIN = 24,
    DISPID_ONFILETRANSFERCOMPLETED = 25,
    DISPID_ONFILETRANSFERFAILED = 26,
    DISPID_ONLISTCOMMANDCOMPLETED = 27,
    DISPID_ONADDFILE = 28,
    DISPID_ONREMOVEFILE = 29,
    DISPID_ONUSERAUDIODATA = 30,
    DISPID_ONUSERLOGGEDIN = 31,
    DISPID_ONUSERLOGGEDOUT = 32,
    DISPID_ONSOUNDDEVICEERROR = 33,
};

// These tables describe the two interfaces to IDispatch, and g_ristaneLib describes the library. A
// change to the methods, their parameters or the event ids above needs the matching change in
// them.
extern const DispatchInterface g_kivVoIPInterface;
extern const DispatchInterface g_kivVoIPEventsInterface;
extern const TypeLibrary g_ristaneLib;
