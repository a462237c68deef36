/*
 * Turns the events reaching the control's hidden window into the COM events of the control last
 * given to SetControl. Each Fire method reads that control pointer once, does nothing when it is
 * null, and holds a reference on it while the host's sinks run. Text arrives as UTF-8 and is
 * handed over as a BSTR, audio as a SAFEARRAY of 16-bit samples; both are freed as soon as the
 * event returns.
 */
#include "control/ControlEventHandler.h"

#include "client/TextConversion.h"
#include "control/Velmoran3.h"

#include <cstring>

namespace {

BSTR AllocText(const std::string& utf8)
{
    // The BSTR gets an explicit length, so NULs inside the text are kept and an empty text gives
    // an empty string rather than null.
    std::wstring text = velmoran::client::Utf8ToWide(utf8);
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Holds the control while its sinks run: one may release the host's last
// reference, which closes the control and must wait until they return.
class ControlHold
{
public:
    // AddRef here and Release in the destructor tie one reference to each Fire call's scope,
    // whichever way it leaves.
    explicit ControlHold(CVelmoran3* control) : m_control(control) { m_control->AddRef(); }
    ~ControlHold() { m_control->Release(); }
    ControlHold(const ControlHold&) = delete;
    ControlHold& operator=(const ControlHold&) = delete;

private:
    CVelmoran3* m_control;
};

} // namespace

void ControlEventHandler::FireEvent(UINT message, LONG w, LONG l)
{
    // Loaded once, so a SetControl from another thread cannot swap the control between the null
    // test and the hold.
    CVelmoran3* control = m_control.load();
    if (control == nullptr)
        return;
    ControlHold hold(control);
    switch (message) {
    case WM_KIVVOIP_CONNECTSUCCESS: control->Fire_OnConnectSuccess(); break;
    case WM_KIVVOIP_CONNECTFAILED: control->Fire_OnConnectFailed(); break;
    case WM_KIVVOIP_CONNECTIONLOST: control->Fire_OnConnectionLost(); break;
    case WM_KIVVOIP_ACCEPTED: control->Fire_OnAccepted(w); break;
    case WM_KIVVOIP_ADDUSER: control->Fire_OnAddUser(w, l); break;
    case WM_KIVVOIP_UPDATEUSER: control->Fire_OnUpdateUser(w, l); break;
    case WM_KIVVOIP_REMOVEUSER: control->Fire_OnRemoveUser(w, l); break;
    case WM_KIVVOIP_ADDCHANNEL: control->Fire_OnAddChannel(w); break;
    case WM_KIVVOIP_UPDATECHANNEL: control->Fire_OnUpdateChannel(w); break;
    case WM_KIVVOIP_REMOVECHANNEL: control->Fire_OnRemoveChannel(w); break;
    case WM_KIVVOIP_KICKED: control->Fire_OnKicked(); break;
    case WM_KIVVOIP_SERVERUPDATE: control->Fire_OnServerUpdate(); break;
    case WM_KIVVOIP_JOINEDCHANNEL: control->Fire_OnJoinedChannel(w); break;
    case WM_KIVVOIP_COMMANDERROR: control->Fire_OnCommandError(w); break;
    case WM_KIVVOIP_USERTALKING: control->Fire_OnUserTalking(w); break;
    case WM_KIVVOIP_USERSTOPPEDTALKING: control->Fire_OnUserStoppedTalking(w); break;
    case WM_KIVVOIP_LISTCOMMANDCOMPLETED: control->Fire_OnListCommandCompleted(); break;
    case WM_KIVVOIP_LEFTCHANNEL: control->Fire_OnLeftChannel(w); break;
    case WM_KIVVOIP_LOGGEDOUT: control->Fire_OnLoggedOut(); break;
    case WM_KIVVOIP_ADDFILE: control->Fire_OnAddFile(w, l); break;
    case WM_KIVVOIP_REMOVEFILE: control->Fire_OnRemoveFile(w, l); break;
    case WM_KIVVOIP_FILETRANSFERBEGIN: control->Fire_OnFileTransferBegin(w); break;
    case WM_KIVVOIP_FILETRANSFERCOMPLETED: control->Fire_OnFileTransferCompleted(w); break;
    case WM_KIVVOIP_FILETRANSFERFAILED: control->Fire_OnFileTransferFailed(w, l); break;
    case WM_KIVVOIP_USERLOGGEDIN: control->Fire_OnUserLoggedIn(w); break;
    case WM_KIVVOIP_USERLOGGEDOUT: control->Fire_OnUserLoggedOut(w); break;
    case WM_KIVVOIP_SOUNDDEVICEERROR: control->Fire_OnSoundDeviceError(w); break;
    // The toggle's state travels in l: any nonzero value is on, 0 is off.
    case WM_KIVVOIP_HOTKEYTOGGLE: control->Fire_OnHotKeyToggle(w, l != 0 ? VARIANT_TRUE : VARIANT_FALSE); break;
    case WM_KIVVOIP_TESTKEYTOGGLE: control->Fire_OnTestKeyToggle(w, l != 0 ? VARIANT_TRUE : VARIANT_FALSE); break;
    default: break;
    }
}

void ControlEventHandler::FireUserMessage(const velmoran::TextMessage& msg)
{
    CVelmoran3* control = m_control.load();
    if (control == nullptr)
        return;
    ControlHold hold(control);
    BSTR text = AllocText(msg.content);
    control->Fire_OnUserMessage(msg.from, text);
    // The sinks only borrow the string; it is freed once every sink has returned.
    SysFreeString(text);
}

void ControlEventHandler::FireChannelMessage(LONG channelid, const velmoran::TextMessage& msg)
{
    CVelmoran3* control = m_control.load();
    if (control == nullptr)
        return;
    ControlHold hold(control);
    BSTR text = AllocText(msg.content);
    control->Fire_OnChannelMessage(channelid, msg.from, text);
    SysFreeString(text);
}

void ControlEventHandler::FireBroadcastMessage(LONG userid, const velmoran::TextMessage& msg)
{
    CVelmoran3* control = m_control.load();
    if (control == nullptr)
        return;
    ControlHold hold(control);
    BSTR text = AllocText(msg.content);
    control->Fire_OnBroadcastMessage(userid, text);
    SysFreeString(text);
}

void ControlEventHandler::FireUserAudioData(const UserAudioData& data)
{
    CVelmoran3* control = m_control.load();
    if (control == nullptr)
        return;
    ControlHold hold(control);
    SAFEARRAY* samples = nullptr;
    // No samples, or a null buffer, fires the event with a null array and a count of 0.
    if (data.nSamples > 0 && data.pRawAudio != nullptr) {
        // A zero-based vector of VT_I2 matches int16_t one for one, so the copy below is nSamples
        // times 2 bytes.
        samples = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(data.nSamples));
        void* raw = nullptr;
        if (samples != nullptr && SUCCEEDED(SafeArrayAccessData(samples, &raw))) {
            std::memcpy(raw, data.pRawAudio, static_cast<size_t>(data.nSamples) * sizeof(int16_t));
            SafeArrayUnaccessData(samples);
        }
    }
    // The count follows the array: if creating it failed the host is told 0 samples rather than a
    // length the null array lacks.
    control->Fire_OnUserAudioData(data.nUserID, data.nSampleRate, &samples, samples != nullptr ? data.nSamples : 0);
    // The array belongs to this call and is destroyed after the sinks return; a sink that keeps
    // the samples must copy them.
    SafeArrayDestroy(samples);
}
