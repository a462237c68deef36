/*
 * Raises each event of IKivVoIPEvents by packing its arguments into VARIANTs and passing them to
 * FireEvent, which walks the connection point's sink slots and calls IDispatch::Invoke on each as
 * a method call. The Fire_ wrappers fill their argument arrays in reverse parameter order, as
 * DISPPARAMS expects, and do not own what their VARIANTs point at. FireEvent deep-copies the
 * arguments for every sink and clears those copies afterwards. The connection point is bound to
 * the container at construction, and all its sinks are unadvised at destruction.
 */
#include "control/ProxyIKivVoIPEvents.h"

namespace {

// The argument VARIANTs borrow what they hold: each sink gets a deep copy.
void PutLong(VARIANT& v, LONG value)
{
    // VariantInit only marks the variant empty; the fields are then set directly, so nothing is
    // freed here and the wrappers never clear these variants, because their values still belong to
    // the caller.
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
}

void PutString(VARIANT& v, BSTR value)
{
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = value;
}

void PutBool(VARIANT& v, VARIANT_BOOL value)
{
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value;
}

void PutShortArray(VARIANT& v, SAFEARRAY** value)
{
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I2;
    // A null pointer-to-array gives a VT_ARRAY | VT_I2 variant holding a null array instead of
    // being dereferenced. A non-null one lends the caller's SAFEARRAY without copying it.
    v.parray = value != nullptr ? *value : nullptr;
}

} // namespace

// Binds the embedded connection point to this container and to the events interface ID, the same
// ID that FindConnectionPoint matches against.
CProxyIKivVoIPEvents::CProxyIKivVoIPEvents(IConnectionPointContainer* container)
    : m_eventsPoint(container, DIID_IKivVoIPEvents)
{
}

CProxyIKivVoIPEvents::~CProxyIKivVoIPEvents()
{
    // Every sink still advised is unadvised before the embedded point itself is destroyed.
    m_eventsPoint.UnadviseAll();
}

HRESULT CProxyIKivVoIPEvents::FireEvent(DISPID dispid, const VARIANT* args, UINT count)
{
    HRESULT result = S_OK;
    // The slot count is read once, so slots past this count are not visited on this firing. An
    // emptied slot yields a null sink, which is skipped.
    const size_t slots = m_eventsPoint.GetSlotCount();
    for (size_t slot = 0; slot < slots; ++slot) {
        // The sink is released at the end of each pass, so GetSink hands back a held reference.
        IDispatch* sink = m_eventsPoint.GetSink(slot);
        if (sink == nullptr)
            continue;
        // Each sink gets fresh copies, so a sink that changes or frees an argument cannot affect
        // the next sink or the caller's values.
        VARIANT copies[MAX_DISPATCH_PARAMS];
        UINT copied = 0;
        HRESULT hr = S_OK;
        for (; copied < count && copied < MAX_DISPATCH_PARAMS; ++copied) {
            VariantInit(&copies[copied]);
            // When a copy fails, the loop stops with copied counting only the successful copies,
            // and those are the ones cleared below. That sink is not invoked, and the failure
            // HRESULT becomes its result.
            hr = VariantCopy(&copies[copied], &args[copied]);
            if (FAILED(hr))
                break;
        }
        if (SUCCEEDED(hr)) {
            VARIANT varResult;
            VariantInit(&varResult);
            // There are no named arguments, and the argument array is null when there are none.
            // For example, Fire_OnAddUser passes count 2, with args[0] holding the channel ID and
            // args[1] the user ID.
            DISPPARAMS params = {count > 0 ? copies : nullptr, nullptr, count, 0};
            hr = sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &varResult, nullptr,
                              nullptr);
            // A sink may return a value even from an event method; clearing it frees whatever the
            // sink allocated.
            VariantClear(&varResult);
        }
        for (UINT i = 0; i < copied; ++i)
            VariantClear(&copies[i]);
        sink->Release();
        // This is overwritten for each non-null sink, so only the last sink's outcome survives.
        // With no sinks, the initial S_OK is returned.
        result = hr;
    }
    return result;
}

HRESULT CProxyIKivVoIPEvents::Fire_OnConnectSuccess()
{
    return FireEvent(DISPID_ONCONNECTSUCCESS, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnConnectFailed()
{
    return FireEvent(DISPID_ONCONNECTFAILED, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnConnectionLost()
{
    return FireEvent(DISPID_ONCONNECTIONLOST, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnAccepted(LONG nUserID)
{
    VARIANT args[1];
    PutLong(args[0], nUserID);
    return FireEvent(DISPID_ONACCEPTED, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnKicked()
{
    return FireEvent(DISPID_ONKICKED, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnAddUser(LONG nUserID, LONG nChannelID)
{
    VARIANT args[2];
    // nChannelID, the last parameter, goes first, so the sink receives nUserID as its first
    // argument.
    PutLong(args[0], nChannelID);
    PutLong(args[1], nUserID);
    return FireEvent(DISPID_ONADDUSER, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUpdateUser(LONG nUserID, LONG nChannelID)
{
    VARIANT args[2];
    PutLong(args[0], nChannelID);
    PutLong(args[1], nUserID);
    return FireEvent(DISPID_ONUPDATEUSER, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnRemoveUser(LONG nUserID, LONG nChannelID)
{
    VARIANT args[2];
    PutLong(args[0], nChannelID);
    PutLong(args[1], nUserID);
    return FireEvent(DISPID_ONREMOVEUSER, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnAddChannel(LONG nChannelID)
{
    VARIANT args[1];
    PutLong(args[0], nChannelID);
    return FireEvent(DISPID_ONADDCHANNEL, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUpdateChannel(LONG nChannelID)
{
    VARIANT args[1];
    PutLong(args[0], nChannelID);
    return FireEvent(DISPID_ONUPDATECHANNEL, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnRemoveChannel(LONG nChannelID)
{
    VARIANT args[1];
    PutLong(args[0], nChannelID);
    return FireEvent(DISPID_ONREMOVECHANNEL, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnCommandError(LONG nError)
{
    VARIANT args[1];
    PutLong(args[0], nError);
    return FireEvent(DISPID_ONCOMMANDERROR, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnJoinedChannel(LONG nChannelID)
{
    VARIANT args[1];
    PutLong(args[0], nChannelID);
    return FireEvent(DISPID_ONJOINEDCHANNEL, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnChannelMessage(LONG nChannelID, LONG nFromUserID, BSTR szMessage)
{
    VARIANT args[3];
    // The BSTR is lent, not copied, so it must stay valid until FireEvent returns; each sink gets
    // its own copy from VariantCopy.
    PutString(args[0], szMessage);
    PutLong(args[1], nFromUserID);
    PutLong(args[2], nChannelID);
    return FireEvent(DISPID_ONCHANNELMESSAGE, args, 3);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUserMessage(LONG nUserID, BSTR szMessage)
{
    VARIANT args[2];
    PutString(args[0], szMessage);
    PutLong(args[1], nUserID);
    return FireEvent(DISPID_ONUSERMESSAGE, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUserTalking(LONG nUserID)
{
    VARIANT args[1];
    PutLong(args[0], nUserID);
    return FireEvent(DISPID_ONUSERTALKING, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUserStoppedTalking(LONG nUserID)
{
    VARIANT args[1];
    PutLong(args[0], nUserID);
    return FireEvent(DISPID_ONUSERSTOPPEDTALKING, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnHotKeyToggle(LONG nHotKeyID, VARIANT_BOOL bActive)
{
    VARIANT args[2];
    // bActive is passed through exactly as given, without being normalised to VARIANT_TRUE or
    // VARIANT_FALSE.
    PutBool(args[0], bActive);
    PutLong(args[1], nHotKeyID);
    return FireEvent(DISPID_ONHOTKEYTOGGLE, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnServerUpdate()
{
    return FireEvent(DISPID_ONSERVERUPDATE, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnTestKeyToggle(LONG nKeyCode, VARIANT_BOOL bActive)
{
    VARIANT args[2];
    PutBool(args[0], bActive);
    PutLong(args[1], nKeyCode);
    return FireEvent(DISPID_ONTESTKEYTOGGLE, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnBroadcastMessage(LONG nUserID, BSTR szMessage)
{
    VARIANT args[2];
    PutString(args[0], szMessage);
    PutLong(args[1], nUserID);
    return FireEvent(DISPID_ONBROADCASTMESSAGE, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnLoggedOut()
{
    return FireEvent(DISPID_ONLOGGEDOUT, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnLeftChannel(LONG nChannelID)
{
    VARIANT args[1];
    PutLong(args[0], nChannelID);
    return FireEvent(DISPID_ONLEFTCHANNEL, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnFileTransferBegin(LONG nTransferID)
{
    VARIANT args[1];
    PutLong(args[0], nTransferID);
    return FireEvent(DISPID_ONFILETRANSFERBEGIN, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnFileTransferCompleted(LONG nTransferID)
{
    VARIANT args[1];
    PutLong(args[0], nTransferID);
    return FireEvent(DISPID_ONFILETRANSFERCOMPLETED, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnFileTransferFailed(LONG nTransferID, LONG nErrorNum)
{
    VARIANT args[2];
    PutLong(args[0], nErrorNum);
    PutLong(args[1], nTransferID);
    return FireEvent(DISPID_ONFILETRANSFERFAILED, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnListCommandCompleted()
{
    return FireEvent(DISPID_ONLISTCOMMANDCOMPLETED, nullptr, 0);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnAddFile(LONG nChannelID, LONG nFileID)
{
    VARIANT args[2];
    PutLong(args[0], nFileID);
    PutLong(args[1], nChannelID);
    return FireEvent(DISPID_ONADDFILE, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnRemoveFile(LONG nChannelID, LONG nFileID)
{
    VARIANT args[2];
    PutLong(args[0], nFileID);
    PutLong(args[1], nChannelID);
    return FireEvent(DISPID_ONREMOVEFILE, args, 2);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUserAudioData(LONG nUserID, LONG nSampleRate, SAFEARRAY** pRawAudio, LONG nSamples)
{
    VARIANT args[4];
    PutLong(args[0], nSamples);
    // The audio array stays the caller's: VariantCopy gives each sink its own copy of the
    // SAFEARRAY, and clearing those copies leaves *pRawAudio untouched.
    PutShortArray(args[1], pRawAudio);
    PutLong(args[2], nSampleRate);
    PutLong(args[3], nUserID);
    return FireEvent(DISPID_ONUSERAUDIODATA, args, 4);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUserLoggedIn(LONG nUserID)
{
    VARIANT args[1];
    PutLong(args[0], nUserID);
    return FireEvent(DISPID_ONUSERLOGGEDIN, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnUserLoggedOut(LONG nUserID)
{
    VARIANT args[1];
    PutLong(args[0], nUserID);
    return FireEvent(DISPID_ONUSERLOGGEDOUT, args, 1);
}

HRESULT CProxyIKivVoIPEvents::Fire_OnSoundDeviceError(LONG nDeviceID)
{
    VARIANT args[1];
    PutLong(args[0], nDeviceID);
    return FireEvent(DISPID_ONSOUNDDEVICEERROR, args, 1);
}
