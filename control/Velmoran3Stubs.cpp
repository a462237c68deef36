// Bodies of the methods that are not written yet: each answers E_NOTIMPL.
// A method moves out of this file into its family's file when it is written.
#include "control/Velmoran3.h"

// No argument is read and the VARIANT_BOOL out-flag keeps whatever the caller put there. E_NOTIMPL
// is a failing HRESULT, so FAILED(hr) is true and SUCCEEDED(hr) false. A caller has to decide on
// hr alone, never on the flag.
HRESULT CVelmoran3::LaunchSoundSystem(LONG, LONG, LONG, LONG, LONG, VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::ShutdownSoundSystem(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::Connect(BSTR, LONG, LONG, LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::Disconnect(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The LONG argument is ignored and the LONG count behind the pointer is not written, so a caller
// reading it after this call sees its own starting value.
HRESULT CVelmoran3::GetInputDeviceCount(LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetOutputDeviceCount(LONG, LONG*)
{
    return E_NOTIMPL;
}

// Neither LONG argument is read, and the LONG out-value is left as it was.
HRESULT CVelmoran3::GetInputDeviceID(LONG, LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetOutputDeviceID(LONG, LONG, LONG*)
{
    return E_NOTIMPL;
}

// The BSTR* is never written, so no string is allocated here and the caller receives nothing it
// would have to free with SysFreeString.
HRESULT CVelmoran3::GetInputDeviceName(LONG, LONG, BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetOutputDeviceName(LONG, LONG, BSTR*)
{
    return E_NOTIMPL;
}

// The LONG behind the pointer is not touched. A caller that preset it to some value, say 0, still
// holds 0 afterwards.
HRESULT CVelmoran3::GetMasterVolume(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMasterVolume(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMuteAll(VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMuteAll(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetVoiceActivated(VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetVoiceActivated(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetVoiceActivationLevel(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetVoiceActivationLevel(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetVoiceGainLevel(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetVoiceGainLevel(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetDenoising(VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetDenoising(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetCurrentInputLevel(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::IsConnecting(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::IsConnected(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::IsSoundSystemInitialized(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// All six inputs go unread, the four VARIANT_BOOL flags among them, and the last flag pointer is
// not written either.
HRESULT CVelmoran3::RegisterHotKey(LONG, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::UnregisterHotKey(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The four LONG arguments are ignored, and so the result does not depend on any of their values.
HRESULT CVelmoran3::StartSoundLoopbackTest(LONG, LONG, LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::StopSoundLoopbackTest(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetSamplesPerPacket(LONG, LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetPacketSize(LONG, LONG, LONG*)
{
    return E_NOTIMPL;
}

// Both BSTR inputs are left unread. The caller still owns them and frees them as it would after
// any call.
HRESULT CVelmoran3::DoLogin(BSTR, BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The four BSTR inputs are not read; passing null for any of them gives the same E_NOTIMPL.
HRESULT CVelmoran3::DoJoinChannel(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoChangeNick(BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoChangeStatus(LONG, BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoUserMessage(LONG, BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoChannelMessage(BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoChannelOp(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoKickUser(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The ServerProperties record behind the pointer is not filled. Even its fields that the caller
// zeroed stay zero.
HRESULT CVelmoran3::GetServerProperties(ServerProperties*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetRootChannelID(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMyChannelID(LONG*)
{
    return E_NOTIMPL;
}

// The LONG id is not looked up anywhere, and the RistaneLib::Channel record is left as the caller
// passed it.
HRESULT CVelmoran3::GetChannel(LONG, RistaneLib::Channel*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::IsChannelOperator(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMyUserID(LONG*)
{
    return E_NOTIMPL;
}

// The RistaneLib::User record stays unfilled whatever id is given.
HRESULT CVelmoran3::GetUser(LONG, RistaneLib::User*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetUserVolume(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetUserVolume(LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetUserMute(LONG, VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetUserMute(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The three float values are ignored, so any coordinates, NaN included, produce the same result.
HRESULT CVelmoran3::SetUserPosition(LONG, float, float, float, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// None of the three float outs nor the flag is written. A caller that reads them sees its own
// values.
HRESULT CVelmoran3::GetUserPosition(LONG, float*, float*, float*, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetForwardToAll(VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetForwardToAll(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::StartTransmitting(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::StopTransmitting(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetBytesReceived(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetBytesSent(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetChannelPath(LONG, BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerName(LONG, BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerCount(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetErrorMessage(LONG, BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::ProcessMessageQueue(VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoLogout(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoLeaveChannel(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The two LONG arguments and the mute flag go unread, and the out-flag keeps its value.
HRESULT CVelmoran3::SetMixerWaveOutMute(LONG, LONG, VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveOutMute(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMixerWaveOutVolume(LONG, LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveOutVolume(LONG, LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMixerWaveInSelected(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveInSelected(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMixerWaveInVolume(LONG, LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveInVolume(LONG, LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMixerWaveInBoost(LONG, VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveInBoost(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceCount(LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceName(LONG, LONG, BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetMixerWaveInDeviceSelected(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetMixerWaveInDeviceSelected(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoSendFile(BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoRecvFile(LONG, BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoDeleteFile(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetChannelFilesCount(LONG, LONG*)
{
    return E_NOTIMPL;
}

// The FileInfo record is not filled, for any pair of LONG arguments.
HRESULT CVelmoran3::GetChannelFile(LONG, LONG, FileInfo*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetChannelFileFromIndex(LONG, LONG, FileInfo*)
{
    return E_NOTIMPL;
}

// The FileTransfer record behind the pointer keeps the caller's contents.
HRESULT CVelmoran3::GetFileTransfer(LONG, FileTransfer*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::CancelFileTransfer(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::InstallTestKeyHook(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::UninstallTestKeyHook(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::RestartSoundSystem(LONG, LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::IsAuthorized(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoBroadcastMessage(BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetLocalBindIP(BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::RegisterTalkingCallback(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::UnregisterTalkingCallback(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetUserGainLevel(LONG, LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetUserGainLevel(LONG, LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetVersion(BSTR*)
{
    return E_NOTIMPL;
}

// The _PlaybackMode value, passed by value, is ignored.
HRESULT CVelmoran3::SetPlaybackMode(_PlaybackMode, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// No _PlaybackMode value is stored through the pointer.
HRESULT CVelmoran3::GetPlaybackMode(_PlaybackMode*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoUserSubscribe(LONG, ULONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::DoUserUnsubscribe(LONG, ULONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::EnableAGC(VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The AGC record is never read through the pointer, so a null pointer gives the same result as a
// filled one.
HRESULT CVelmoran3::SetAGCSettings(AGC*, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// The AGC record handed in is left as it was.
HRESULT CVelmoran3::GetAGCSettings(AGC*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetTcpKeepAliveInterval(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetTcpKeepAliveInterval(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetServerTimeout(LONG, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetServerTimeout(LONG*)
{
    return E_NOTIMPL;
}

// Neither the BSTR nor the flag is read, and the last out-flag is not set.
HRESULT CVelmoran3::StartTransmittingWaveFile(BSTR, VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::StopTransmittingWaveFile(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::IsTransmitting(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CVelmoran3::SetUserStereo(LONG, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

// None of the three VARIANT_BOOL outs is written.
HRESULT CVelmoran3::GetUserStereo(LONG, VARIANT_BOOL*, VARIANT_BOOL*, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}
