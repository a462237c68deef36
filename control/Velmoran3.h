// The control object: the one creatable class of the module. It answers
// IKivVoIP (its methods live in the Velmoran3*.cpp files), raises the
// events of IKivVoIPEvents through its one connection point, and owns the
// client engine from InitVoIP to CloseVoIP.
#pragma once

#include "control/IKivVoIP.h"
#include "control/ProxyIKivVoIPEvents.h"

#include "control/Velmoran3Module.h"

#include "platform/ConnectionPoint.h"

#include <atomic>
#include <memory>

// Pointers and the unique_ptr need only these declarations. ClientEngine must still be complete
// where ~CVelmoran3 is defined, which is why the destructor is declared here and defined in
// Velmoran3.cpp after that file includes events/ClientEngine.h.
class ClientEngine;
class ControlEventHandler;
class SoundLoopback;

namespace velmoran {
namespace sound {
class SoundSystem;
}
}

namespace velmoran {
namespace client {
// The node is reached through m_engine->Node(), so the pointer GetClientNode hands out is valid
// only until Close resets the engine.
class ClientNode;
}
} // namespace velmoran

// IKivVoIP comes first and also serves as the IDispatch, both in the interface map and in Invoke's
// cast. The proxy base is built last of the bases and is given this object viewed as its
// IConnectionPointContainer.
class CVelmoran3 final : public IKivVoIP, public IConnectionPointContainer, public CProxyIKivVoIPEvents
{
public:
    // The reference count starts at zero, so a creator must AddRef before handing the object out.
    // The first Release that brings the count back to zero deletes the object.
    CVelmoran3();
    // Runs after FinalRelease has closed the engine, and frees only the bind address string.
    // Although it is public, Release is what deletes the object.
    ~CVelmoran3();
    // Copying is ruled out because the reference count, the embedded connection point and the
    // engine all belong to one COM identity.
    CVelmoran3(const CVelmoran3&) = delete;
    CVelmoran3& operator=(const CVelmoran3&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    // An atomic increment that returns the new count; the returned value is only a snapshot.
    ULONG STDMETHODCALLTYPE AddRef() override;
    // At zero, the count is set back to one while Close runs, so a reference taken and dropped
    // during teardown cannot reach zero again and delete the object twice. The call then returns
    // 0.
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    // Always returns E_NOTIMPL with a null out pointer, matching GetTypeInfoCount's zero, so
    // callers must bind by name through GetIDsOfNames.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    // Resolves names against the module's interface table; the interface and locale arguments are
    // ignored.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override;
    // Dispatches through the same table onto the IKivVoIP methods. Flags, arguments, result and
    // error details are passed through, while the interface and locale are ignored.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                     UINT* puArgErr) override;

    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    // Only DIID_IKivVoIPEvents is answered, with the embedded events point after an AddRef; any
    // other ID gives CONNECT_E_NOCONNECTION and a null out pointer. EnumConnectionPoints returns
    // E_NOTIMPL, so the point can only be found by ID.
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // IKivVoIP
    HRESULT STDMETHODCALLTYPE InitVoIP(VARIANT_BOOL bLowLevelMouseHook, VARIANT_BOOL* ret) override;
    // Returns E_POINTER for a null ret and S_OK otherwise. ret is true only when an engine was
    // running and has been taken down, so a second call reports false.
    HRESULT STDMETHODCALLTYPE CloseVoIP(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE LaunchSoundSystem(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID, LONG nRecorderFreq, LONG nQuality, VARIANT_BOOL bStereoPlayback, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE ShutdownSoundSystem(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE Connect(BSTR szAddress, LONG nTcpPort, LONG nUdpPort, LONG nLocalTcpPort, LONG nLocalUdpPort, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE Disconnect(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetInputDeviceCount(LONG nSoundSystem, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetOutputDeviceCount(LONG nSoundSystem, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetInputDeviceID(LONG nSoundSystem, LONG nIndex, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetOutputDeviceID(LONG nSoundSystem, LONG nIndex, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetInputDeviceName(LONG nSoundSystem, LONG nIndex, BSTR* ret) override;
    HRESULT STDMETHODCALLTYPE GetOutputDeviceName(LONG nSoundSystem, LONG nIndex, BSTR* ret) override;
    HRESULT STDMETHODCALLTYPE GetMasterVolume(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetMasterVolume(LONG nVolume, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetMuteAll(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMuteAll(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetVoiceActivated(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetVoiceActivated(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetVoiceActivationLevel(LONG nLevel, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetVoiceActivationLevel(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetVoiceGainLevel(LONG nLevel, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetVoiceGainLevel(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetDenoising(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetDenoising(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetCurrentInputLevel(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE IsConnecting(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE IsSoundSystemInitialized(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE RegisterHotKey(LONG nHotKeyID, VARIANT_BOOL bCtrl, VARIANT_BOOL bAlt, VARIANT_BOOL bShift, VARIANT_BOOL bWin, LONG nVirtualKey, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE UnregisterHotKey(LONG nHotKeyID, VARIANT_BOOL* ret) override;
    // A test still held when the object closes is stopped and deleted by Close before the engine
    // goes.
    HRESULT STDMETHODCALLTYPE StartSoundLoopbackTest(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID, LONG nRecorderFreq, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE StopSoundLoopbackTest(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetSamplesPerPacket(LONG nRecorderFreq, LONG nQuality, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetPacketSize(LONG nRecorderFreq, LONG nQuality, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE DoLogin(BSTR szNickName, BSTR szServerPassword, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoJoinChannel(BSTR szChannelPath, BSTR szPassword, BSTR szTopic, BSTR szOpPassword, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoChangeNick(BSTR szNewNickName, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoChangeStatus(LONG nStatusMode, BSTR szStatusMsg, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoUserMessage(LONG nToUserID, BSTR szContent, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoChannelMessage(BSTR szContent, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoChannelOp(LONG nUserID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoKickUser(LONG nUserID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetServerProperties(ServerProperties* ret) override;
    HRESULT STDMETHODCALLTYPE GetRootChannelID(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetMyChannelID(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetChannel(LONG nChannelID, RistaneLib::Channel* ret) override;
    HRESULT STDMETHODCALLTYPE IsChannelOperator(LONG nUserID, LONG nChannelID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMyUserID(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetUser(LONG nUserID, RistaneLib::User* ret) override;
    HRESULT STDMETHODCALLTYPE SetUserVolume(LONG nUserID, LONG nVolume, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetUserVolume(LONG nUserID, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetUserMute(LONG nUserID, VARIANT_BOOL bMute, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetUserMute(LONG nUserID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetUserPosition(LONG nUserID, float x, float y, float z, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetUserPosition(LONG nUserID, float* x, float* y, float* z, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetForwardToAll(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetForwardToAll(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE StartTransmitting(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE StopTransmitting(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetBytesReceived(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetBytesSent(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetChannelPath(LONG nChannelID, BSTR* ret) override;
    // Inside the class, this member hides the free GetMixerName of MixerControls.h, so member
    // bodies must reach that one as ::GetMixerName.
    HRESULT STDMETHODCALLTYPE GetMixerName(LONG nMixerID, BSTR* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerCount(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetErrorMessage(LONG nCmdError, BSTR* ret) override;
    HRESULT STDMETHODCALLTYPE ProcessMessageQueue(VARIANT_BOOL bAllMessages, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoLogout(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoLeaveChannel(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL bMute, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveOutMute(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveOutVolume(LONG nMixerIndex, LONG nDevice, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveInSelected(LONG nMixerIndex, LONG nDevice, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG nVolume, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveInVolume(LONG nMixerIndex, LONG nDevice, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL bEnable, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveInBoost(LONG nMixerIndex, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveInDeviceCount(LONG nMixerIndex, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveInDeviceName(LONG nMixerIndex, LONG nDeviceIndex, BSTR* ret) override;
    HRESULT STDMETHODCALLTYPE SetMixerWaveInDeviceSelected(LONG nMixerIndex, LONG nDeviceIndex, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetMixerWaveInDeviceSelected(LONG nMixerIndex, LONG nDeviceIndex, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoSendFile(BSTR szLocalFilePath, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoRecvFile(LONG nFileID, BSTR szLocalFilePath, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoDeleteFile(LONG nFileID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetChannelFilesCount(LONG nChannelID, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetChannelFile(LONG nChannelID, LONG nFileID, FileInfo* ret) override;
    HRESULT STDMETHODCALLTYPE GetChannelFileFromIndex(LONG nChannelID, LONG nFileIndex, FileInfo* ret) override;
    HRESULT STDMETHODCALLTYPE GetFileTransfer(LONG nTransferID, FileTransfer* ret) override;
    HRESULT STDMETHODCALLTYPE CancelFileTransfer(LONG nTransferID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE InstallTestKeyHook(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE UninstallTestKeyHook(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE RestartSoundSystem(LONG nSoundSystem, LONG nInputDeviceID, LONG nOutputDeviceID, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE IsAuthorized(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoBroadcastMessage(BSTR szMessage, VARIANT_BOOL* ret) override;
    // The string kept in m_szLocalBindIP is freed with SysFreeString only when the object is
    // destroyed. Close leaves it alone, so it survives a CloseVoIP followed by InitVoIP.
    HRESULT STDMETHODCALLTYPE SetLocalBindIP(BSTR szIPAddress, VARIANT_BOOL* ret) override;
    // Close sets the event handler's talking callback to null, so a registration does not outlive
    // the engine.
    HRESULT STDMETHODCALLTYPE RegisterTalkingCallback(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE UnregisterTalkingCallback(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetUserGainLevel(LONG nUserID, LONG nGainLevel, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetUserGainLevel(LONG nUserID, LONG* ret) override;
    HRESULT STDMETHODCALLTYPE GetVersion(BSTR* ret) override;
    HRESULT STDMETHODCALLTYPE SetPlaybackMode(_PlaybackMode nPlaybackMode, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetPlaybackMode(_PlaybackMode* ret) override;
    HRESULT STDMETHODCALLTYPE DoUserSubscribe(LONG nUserID, ULONG uSubscriptions, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE DoUserUnsubscribe(LONG nUserID, ULONG uSubscriptions, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE EnableAGC(VARIANT_BOOL bEnable, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetAGCSettings(AGC* pAGC, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetAGCSettings(AGC* ret) override;
    HRESULT STDMETHODCALLTYPE SetTcpKeepAliveInterval(LONG nPingIntervalSec, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetTcpKeepAliveInterval(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE SetServerTimeout(LONG nTimeoutSec, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetServerTimeout(LONG* ret) override;
    HRESULT STDMETHODCALLTYPE StartTransmittingWaveFile(BSTR szWaveFilePath, VARIANT_BOOL bEchoWaveFile, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE StopTransmittingWaveFile(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE IsTransmitting(VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE SetUserStereo(LONG nUserID, VARIANT_BOOL bLeftSpeaker, VARIANT_BOOL bRightSpeaker, VARIANT_BOOL* ret) override;
    HRESULT STDMETHODCALLTYPE GetUserStereo(LONG nUserID, VARIANT_BOOL* lpbLeftSpeaker, VARIANT_BOOL* lpbRightSpeaker, VARIANT_BOOL* ret) override;

    // Takes the engine down; false when there was none. The body of
    // CloseVoIP and of the last release.
    BOOL Close();
    // Registry script 102 (the class) in register or unregister mode.
    static HRESULT UpdateRegistry(BOOL bRegister);

    // How many objects of the process are initialised at present.
    static int GetInstanceCount();

    // The engine while initialised, else null.
    velmoran::client::ClientNode* GetClientNode() const { return m_pClientNode; }
    // The sound system the next InitVoIP's engine, its device lists and its
    // loopback test use (null: the process's default), for a host that
    // brings its own; it outlives the control's engine.
    void SetSoundSystem(velmoran::sound::SoundSystem* sound) { m_pSound = sound; }
    // Null whenever the object is not initialised. InitVoIP sets it together with the node
    // pointer, and only after the engine has opened; Close clears both. The handler was given to
    // ClientEngine::Open along with its ownership, so this pointer owns nothing.
    ControlEventHandler* GetEventHandler() const { return m_pEventHandler; }

protected:
    // Run by the last Release before the object is deleted.
    void FinalRelease();

    // Built from the module object in the constructor and destroyed with the object, after the
    // destructor body has run.
    ComModuleLock m_moduleLock;
    // Atomic, so that AddRef and Release on different threads do not lose counts. Only Release
    // sets it back to one, during teardown.
    std::atomic<ULONG> m_refCount;
    // Set by SetLocalBindIP, used by the next Connect.
    BSTR m_szLocalBindIP;
    // Set exactly while the object is initialised.
    velmoran::client::ClientNode* m_pClientNode;
    // Not owned by the control. It is valid from a successful InitVoIP until Close, which closes
    // the queue, destroys the sink window, stops the thread and detaches the control, in that
    // order, before the engine is reset.
    ControlEventHandler* m_pEventHandler;
    // Held from StartSoundLoopbackTest until a StopSoundLoopbackTest succeeds.
    SoundLoopback* m_pSoundLoopback;
    // Defaults to null and is read only when InitVoIP passes it to ClientEngine::Open, so changing
    // it affects the next initialisation, not a running engine.
    velmoran::sound::SoundSystem* m_pSound = nullptr;
    // Reset last in Close, after the handler is shut down and the raw pointers into the engine are
    // cleared, so no call through them can reach a destroyed engine. It is null between Close and
    // the next successful InitVoIP, and a failed Open also leaves it null.
    std::unique_ptr<ClientEngine> m_engine;
};
