// The firing side of the event interface: one Fire_ function per event of
// IKivVoIPEvents, calling every advised sink in turn on the calling thread.
#pragma once

#include "control/IKivVoIP.h"

#include "platform/ConnectionPoint.h"

class CProxyIKivVoIPEvents
{
public:
    explicit CProxyIKivVoIPEvents(IConnectionPointContainer* container);
    CProxyIKivVoIPEvents(const CProxyIKivVoIPEvents&) = delete;
    CProxyIKivVoIPEvents& operator=(const CProxyIKivVoIPEvents&) = delete;

    // Each answers the HRESULT of the last sink called, S_OK when none is advised.
    HRESULT Fire_OnConnectSuccess();
    HRESULT Fire_OnConnectFailed();
    HRESULT Fire_OnConnectionLost();
    HRESULT Fire_OnAccepted(LONG nUserID);
    HRESULT Fire_OnKicked();
    HRESULT Fire_OnAddUser(LONG nUserID, LONG nChannelID);
    HRESULT Fire_OnUpdateUser(LONG nUserID, LONG nChannelID);
    HRESULT Fire_OnRemoveUser(LONG nUserID, LONG nChannelID);
    HRESULT Fire_OnAddChannel(LONG nChannelID);
    HRESULT Fire_OnUpdateChannel(LONG nChannelID);
    HRESULT Fire_OnRemoveChannel(LONG nChannelID);
    HRESULT Fire_OnCommandError(LONG nError);
    HRESULT Fire_OnJoinedChannel(LONG nChannelID);
    HRESULT Fire_OnChannelMessage(LONG nChannelID, LONG nFromUserID, BSTR szMessage);
    HRESULT Fire_OnUserMessage(LONG nUserID, BSTR szMessage);
    HRESULT Fire_OnUserTalking(LONG nUserID);
    HRESULT Fire_OnUserStoppedTalking(LONG nUserID);
    HRESULT Fire_OnHotKeyToggle(LONG nHotKeyID, VARIANT_BOOL bActive);
    HRESULT Fire_OnServerUpdate();
    HRESULT Fire_OnTestKeyToggle(LONG nKeyCode, VARIANT_BOOL bActive);
    HRESULT Fire_OnBroadcastMessage(LONG nUserID, BSTR szMessage);
    HRESULT Fire_OnLoggedOut();
    HRESULT Fire_OnLeftChannel(LONG nChannelID);
    HRESULT Fire_OnFileTransferBegin(LONG nTransferID);
    HRESULT Fire_OnFileTransferCompleted(LONG nTransferID);
    HRESULT Fire_OnFileTransferFailed(LONG nTransferID, LONG nErrorNum);
    HRESULT Fire_OnListCommandCompleted();
    HRESULT Fire_OnAddFile(LONG nChannelID, LONG nFileID);
    HRESULT Fire_OnRemoveFile(LONG nChannelID, LONG nFileID);
    HRESULT Fire_OnUserAudioData(LONG nUserID, LONG nSampleRate, SAFEARRAY** pRawAudio, LONG nSamples);
    HRESULT Fire_OnUserLoggedIn(LONG nUserID);
    HRESULT Fire_OnUserLoggedOut(LONG nUserID);
    HRESULT Fire_OnSoundDeviceError(LONG nDeviceID);

protected:
    ~CProxyIKivVoIPEvents();

    // Calls Invoke on each sink with its own copy of args (the last
    // parameter first). The sink list is locked only while a slot is read,
    // so a sink may advise or unadvise from inside its handler.
    HRESULT FireEvent(DISPID dispid, const VARIANT* args, UINT count);

    ConnectionPointImpl m_eventsPoint;
};
