/*
 * Carries the engine's events to the host as window messages and COM events. The engine's On
 * callbacks pack each event into three 32-bit words and queue it without waiting; one ACE task
 * thread takes them in order and sends each, synchronously, to the target window, the test-key
 * window or the hidden sink window, whose ProcessWindowMessage fires the control's event. Text
 * events only name a stored message, which is fetched under the client node's reactor lock when
 * delivered, or discarded when its event cannot be. Audio data skips the queue: a callback sends
 * it straight to the sink window, and HoldAudioData pauses it.
 */
#include "control/EventHandler.h"

#include "client/ClientNode.h"
#include "client/TextConversion.h"
#include "control/Velmoran3.h"
#include "core/Log.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <string>

using velmoran::client::ClientNode;

const wchar_t* const EventHandler::WINDOW_TITLE = L"Velmoran Event Sink";

namespace {

BSTR AllocText(const std::string& utf8)
{
    std::wstring text = velmoran::client::Utf8ToWide(utf8);
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

} // namespace

EventHandler::EventHandler()
    : m_sinkWindow(nullptr),
      m_targetWindow(nullptr),
      m_testKeyWindow(nullptr),
      m_control(nullptr),
      m_clientNode(nullptr),
      m_callback(nullptr),
      m_callbackData(nullptr),
      m_dropped(0),
      m_queuedTexts(0),
      m_overflowing(false),
      m_started(false)
{
    // Equal marks: once the queued bytes reach QUEUE_BYTES, each zero-timeout putq fails and the
    // event counts as dropped.
    msg_queue()->high_water_mark(QUEUE_BYTES);
    msg_queue()->low_water_mark(QUEUE_BYTES);
}

EventHandler::~EventHandler()
{
    // Closing first makes the thread's getq fail and releases the events still queued; they are
    // never delivered.
    msg_queue()->close();
    if (m_sinkWindow.load() != nullptr)
        DestroySinkWindow();
    Stop();
}

HWND EventHandler::CreateSinkWindow()
{
    RECT empty = {0, 0, 0, 0};
    // A zero-size window without WS_VISIBLE stays hidden; it only receives the sent events.
    HWND hWnd = Create(nullptr, empty, WINDOW_TITLE, WS_CAPTION, 0, 0, nullptr);
    // Stored so svc and the audio callback, on other threads, can find the window.
    m_sinkWindow.store(hWnd);
    return hWnd;
}

void EventHandler::DestroySinkWindow()
{
    HWND hWnd = m_sinkWindow.load();
    // Sent rather than destroyed here: DestroyWindow works only on the window's own thread, and
    // SendMessageW returns once that thread has handled it.
    if (hWnd != nullptr)
        SendMessageW(hWnd, WM_KIVVOIP_DESTROYSINK, 0, 0);
}

bool EventHandler::Start()
{
    if (m_started)
        return false;
    // Reopens a queue that Stop or a failed Start closed; the counters restart so drops and queued
    // texts of a former run do not count.
    msg_queue()->activate();
    m_dropped.store(0);
    m_queuedTexts.store(0);
    m_overflowing.store(false);
    // Any nonzero answer, an already active task included, counts as a failure.
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) {
        msg_queue()->close();
        return false;
    }
    m_started = true;
    return true;
}

void EventHandler::Stop()
{
    // Closing the queue ends the thread's loop. It may be waiting in a send
    // to a window of this very thread: serve sends until it has left.
    msg_queue()->close();
    if (m_started) {
        // A SendMessageW aimed at this thread is served only while this thread retrieves messages;
        // PeekMessageW with PM_NOREMOVE delivers pending sent messages and leaves posted ones
        // queued.
        while (thr_count() > 0) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
            Sleep(1);
        }
        wait();
        m_started = false;
    }
}

namespace {

bool IsTextEvent(UINT message)
{
    return message == WM_KIVVOIP_USERMESSAGE || message == WM_KIVVOIP_CHANNELMESSAGE ||
           message == WM_KIVVOIP_BROADCASTMESSAGE;
}

} // namespace

bool EventHandler::PostEvent(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Counted before the event is queued: the thread may take it at once.
    const bool text = IsTextEvent(message);
    // fetch_add answers the count before this event: with MAX_QUEUED_TEXTS texts already in flight
    // it answers MAX_QUEUED_TEXTS, so this one backs its count out and is dropped. Other events
    // have no such limit.
    if (text && m_queuedTexts.fetch_add(1) >= MAX_QUEUED_TEXTS) {
        --m_queuedTexts;
        return Dropped();
    }
    ACE_Message_Block* block = nullptr;
    // A failed allocation answers false without counting a drop or logging.
    ACE_NEW_NORETURN(block, ACE_Message_Block(EVENT_BYTES));
    if (block == nullptr) {
        if (text)
            --m_queuedTexts;
        return false;
    }
    // Only the low 32 bits of each value travel; svc sign-extends them back.
    uint32_t words[3] = {static_cast<uint32_t>(message), static_cast<uint32_t>(wParam),
                         static_cast<uint32_t>(lParam)};
    std::memcpy(block->wr_ptr(), words, EVENT_BYTES);
    block->wr_ptr(EVENT_BYTES);

    // Never wait: the caller may hold the client node's lock.
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (putq(block, &noWait) != -1) {
        // exchange clears the flag and tells whether it was set, so recovery is logged once per
        // overflow, with the drops counted since Start.
        if (m_overflowing.exchange(false))
            LogError("Event queue: the host takes events again after " + std::to_string(m_dropped.load()) +
                     " were dropped");
        return true;
    }
    // Read before release can overwrite errno.
    int error = errno;
    block->release();
    if (text)
        --m_queuedTexts;
    // A full queue counts as a drop; any other failure, such as a closed queue, answers false
    // without logging.
    return error == EWOULDBLOCK || error == EAGAIN ? Dropped() : false;
}

bool EventHandler::Dropped()
{
    ++m_dropped;
    // Only the first drop of an overflow is logged; later ones are only counted until an event
    // gets through again.
    if (!m_overflowing.exchange(true))
        LogError("Event queue full: the host has stopped taking window messages; events are dropped");
    return false;
}

void EventHandler::Delivered(UINT message)
{
    // Called once the send has returned or the text was discarded, so a text counts against the
    // limit while its event is queued or being delivered.
    if (IsTextEvent(message))
        --m_queuedTexts;
}

int EventHandler::svc()
{
    for (;;) {
        ACE_Message_Block* block = nullptr;
        // -1 comes once Stop or the destructor closes the queue; returning ends the thread.
        if (getq(block) == -1)
            return 0;
        uint32_t words[3] = {0, 0, 0};
        // A block shorter than three words leaves all of them zero.
        if (block->length() >= EVENT_BYTES)
            std::memcpy(words, block->rd_ptr(), EVENT_BYTES);
        block->release();
        // The words carry ids and flags that may be negative (-1 for none).
        WPARAM wParam = static_cast<WPARAM>(static_cast<int32_t>(words[1]));
        // For example -1 travels as 0xFFFFFFFF; through int32_t it becomes -1 again, and the cast
        // to LONG in ProcessWindowMessage recovers it.
        LPARAM lParam = static_cast<LPARAM>(static_cast<int32_t>(words[2]));
        HWND target = m_targetWindow.load();
        // Test-key toggles go to their own window when one is set; every other event goes to the
        // target window, with the sink window as the fallback.
        if (words[0] == WM_KIVVOIP_TESTKEYTOGGLE && m_testKeyWindow.load() != nullptr)
            target = m_testKeyWindow.load();
        if (target == nullptr)
            target = m_sinkWindow.load();
        if (target != nullptr)
            SendMessageW(target, words[0], wParam, lParam);
        else
            DiscardText(words[0], wParam, lParam);
        Delivered(words[0]);
    }
}

void EventHandler::SetTalkingCallback(TalkingCallback callback, void* data)
{
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = callback;
    m_callbackData = data;
}

void EventHandler::SendUserAudioData(int userid, int samplerate, const int16_t* samples, int count, void* data)
{
    // data is the EventHandler given with the callback; a null one, or one without a sink window,
    // sends nothing.
    EventHandler* handler = static_cast<EventHandler*>(data);
    HWND hWnd = handler != nullptr ? handler->m_sinkWindow.load() : nullptr;
    if (hWnd == nullptr)
        return;
    // Counted before the hold is looked at, so a holder sees every send
    // that could still reach the window.
    ++handler->m_audioSends;
    if (handler->m_audioHolds.load() == 0) {
        UserAudioData block = {0, userid, samplerate, samples, count};
        // Sent, not posted: the block is on this stack and the samples belong to the caller, so
        // both last only until the window has handled them.
        SendMessageW(hWnd, WM_KIVVOIP_USERAUDIODATA, 0, reinterpret_cast<LPARAM>(&block));
    }
    --handler->m_audioSends;
}

void EventHandler::HoldAudioData()
{
    // Raised before any wait, so sends that start from now on skip the window.
    ++m_audioHolds;
    HWND hWnd = m_sinkWindow.load();
    // Only the window's own thread waits; a waiting send can finish only when that thread
    // retrieves messages, so it pumps them here.
    if (hWnd == nullptr || GetWindowThreadProcessId(hWnd, nullptr) != GetCurrentThreadId())
        return;
    // A send that passed the hold before it was taken waits for this thread.
    while (m_audioSends.load() > 0) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        std::this_thread::yield();
    }
}

void EventHandler::ReleaseAudioData()
{
    // Holds nest: sending resumes only when every HoldAudioData has been released.
    --m_audioHolds;
}

void EventHandler::OnFinalMessage(HWND)
{
    // Runs after the window is gone however it was destroyed, so later loads by the queue thread
    // and the audio callback find no window.
    m_sinkWindow.store(nullptr);
}

BOOL EventHandler::ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                        DWORD dwMsgMapID)
{
    // Only the default message map is handled here.
    if (dwMsgMapID != 0)
        return FALSE;
    // Read once per message; with a null control nothing fires, but the text cases still run so
    // their message is taken out.
    CVelmoran3* control = m_control.load();
    // Truncating to LONG restores the negative ids that svc sign-extended.
    LONG w = static_cast<LONG>(wParam);
    LONG l = static_cast<LONG>(lParam);
    switch (uMsg) {
    case WM_KIVVOIP_CONNECTSUCCESS:
        if (control)
            control->Fire_OnConnectSuccess();
        break;
    case WM_KIVVOIP_CONNECTFAILED:
        if (control)
            control->Fire_OnConnectFailed();
        break;
    case WM_KIVVOIP_CONNECTIONLOST:
        if (control)
            control->Fire_OnConnectionLost();
        break;
    case WM_KIVVOIP_ACCEPTED:
        if (control)
            control->Fire_OnAccepted(w);
        break;
    case WM_KIVVOIP_ADDUSER:
        if (control)
            control->Fire_OnAddUser(w, l);
        break;
    case WM_KIVVOIP_UPDATEUSER:
        if (control)
            control->Fire_OnUpdateUser(w, l);
        break;
    case WM_KIVVOIP_REMOVEUSER:
        if (control)
            control->Fire_OnRemoveUser(w, l);
        break;
    case WM_KIVVOIP_ADDCHANNEL:
        if (control)
            control->Fire_OnAddChannel(w);
        break;
    case WM_KIVVOIP_UPDATECHANNEL:
        if (control)
            control->Fire_OnUpdateChannel(w);
        break;
    case WM_KIVVOIP_REMOVECHANNEL:
        if (control)
            control->Fire_OnRemoveChannel(w);
        break;
    case WM_KIVVOIP_USERMESSAGE:
        FireUserMessage(control, wParam, lParam);
        break;
    case WM_KIVVOIP_CHANNELMESSAGE:
        FireChannelMessage(control, wParam, lParam);
        break;
    case WM_KIVVOIP_BROADCASTMESSAGE:
        FireBroadcastMessage(control, wParam, lParam);
        break;
    case WM_KIVVOIP_KICKED:
        if (control)
            control->Fire_OnKicked();
        break;
    case WM_KIVVOIP_SERVERUPDATE:
        if (control)
            control->Fire_OnServerUpdate();
        break;
    case WM_KIVVOIP_JOINEDCHANNEL:
        if (control)
            control->Fire_OnJoinedChannel(w);
        break;
    case WM_KIVVOIP_COMMANDERROR:
        if (control)
            control->Fire_OnCommandError(w);
        break;
    case WM_KIVVOIP_USERTALKING:
        if (control)
            control->Fire_OnUserTalking(w);
        break;
    case WM_KIVVOIP_USERSTOPPEDTALKING:
        if (control)
            control->Fire_OnUserStoppedTalking(w);
        break;
    case WM_KIVVOIP_USERFORWARDED:
        // Handled so it skips default processing, though the control has no event for it.
        break;
    case WM_KIVVOIP_LISTCOMMANDCOMPLETED:
        if (control)
            control->Fire_OnListCommandCompleted();
        break;
    case WM_KIVVOIP_LEFTCHANNEL:
        if (control)
            control->Fire_OnLeftChannel(w);
        break;
    case WM_KIVVOIP_LOGGEDOUT:
        if (control)
            control->Fire_OnLoggedOut();
        break;
    case WM_KIVVOIP_ADDFILE:
        if (control)
            control->Fire_OnAddFile(w, l);
        break;
    case WM_KIVVOIP_REMOVEFILE:
        if (control)
            control->Fire_OnRemoveFile(w, l);
        break;
    case WM_KIVVOIP_FILETRANSFERBEGIN:
        if (control)
            control->Fire_OnFileTransferBegin(w);
        break;
    case WM_KIVVOIP_FILETRANSFERCOMPLETED:
        if (control)
            control->Fire_OnFileTransferCompleted(w);
        break;
    case WM_KIVVOIP_FILETRANSFERFAILED:
        if (control)
            control->Fire_OnFileTransferFailed(w, l);
        break;
    case WM_KIVVOIP_USERLOGGEDIN:
        if (control)
            control->Fire_OnUserLoggedIn(w);
        break;
    case WM_KIVVOIP_USERLOGGEDOUT:
        if (control)
            control->Fire_OnUserLoggedOut(w);
        break;
    case WM_KIVVOIP_SOUNDDEVICEERROR:
        if (control)
            control->Fire_OnSoundDeviceError(w);
        break;
    case WM_KIVVOIP_HOTKEYTOGGLE:
        if (control)
            control->Fire_OnHotKeyToggle(w, lParam != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        break;
    case WM_KIVVOIP_TESTKEYTOGGLE:
        if (control)
            control->Fire_OnTestKeyToggle(w, lParam != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        break;
    case WM_KIVVOIP_USERAUDIODATA:
        // lParam points at the sender's UserAudioData, valid only while this send is handled.
        if (lParam != 0 && control)
            FireUserAudioData(control, reinterpret_cast<const UserAudioData*>(lParam));
        break;
    case WM_KIVVOIP_DESTROYSINK:
        // From here on the audio callback finds no window.
        m_sinkWindow.store(nullptr);
        ::DestroyWindow(hWnd);
        break;
    default:
        // Unknown messages get the window's default handling.
        return FALSE;
    }
    // Every handled message answers 1 to its sender.
    lResult = 1;
    return TRUE;
}

void EventHandler::FireUserMessage(CVelmoran3* control, WPARAM wParam, LPARAM lParam)
{
    ClientNode* node = m_clientNode.load();
    if (node == nullptr)
        return;
    velmoran::TextMessage msg;
    {
        // The user and its message are read under the reactor lock, which is released before the
        // event fires, so the host's sinks never run under it.
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        velmoran::client::clientuser_t user = node->GetUser(static_cast<int>(wParam));
        // A message no longer stored (or a sender gone) fires nothing.
        if (!user || !user->GetTextMessage(static_cast<int>(lParam), msg))
            return;
    }
    if (control == nullptr)
        return;
    BSTR text = AllocText(msg.content);
    control->Fire_OnUserMessage(msg.from, text);
    SysFreeString(text);
}

void EventHandler::FireChannelMessage(CVelmoran3* control, WPARAM wParam, LPARAM lParam)
{
    ClientNode* node = m_clientNode.load();
    if (node == nullptr)
        return;
    velmoran::TextMessage msg;
    {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        // The message is in the store of the channel it names, which need
        // not be the own channel any more.
        velmoran::client::clientchannel_t channel = node->GetChannel(static_cast<int>(wParam));
        if (!channel || !channel->GetTextMessage(static_cast<int>(lParam), msg))
            return;
    }
    if (control == nullptr)
        return;
    BSTR text = AllocText(msg.content);
    control->Fire_OnChannelMessage(static_cast<LONG>(wParam), msg.from, text);
    SysFreeString(text);
}

void EventHandler::FireBroadcastMessage(CVelmoran3* control, WPARAM wParam, LPARAM lParam)
{
    ClientNode* node = m_clientNode.load();
    if (node == nullptr)
        return;
    velmoran::TextMessage msg;
    // No reactor lock here: the broadcast store is reached through the node itself, and wParam
    // names the sender.
    if (!node->GetBroadcastMessage(static_cast<int>(lParam), msg) || control == nullptr)
        return;
    BSTR text = AllocText(msg.content);
    control->Fire_OnBroadcastMessage(static_cast<LONG>(wParam), text);
    SysFreeString(text);
}

void EventHandler::FireUserAudioData(CVelmoran3* control, const UserAudioData* data)
{
    SAFEARRAY* samples = nullptr;
    if (data->nSamples > 0 && data->pRawAudio != nullptr) {
        samples = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(data->nSamples));
        void* raw = nullptr;
        if (samples != nullptr && SUCCEEDED(SafeArrayAccessData(samples, &raw))) {
            std::memcpy(raw, data->pRawAudio, static_cast<size_t>(data->nSamples) * sizeof(int16_t));
            SafeArrayUnaccessData(samples);
        }
    }
    // As with the control's handler: no samples give a null array and a count of 0, and the array
    // is destroyed when the sinks return.
    control->Fire_OnUserAudioData(data->nUserID, data->nSampleRate, &samples, samples != nullptr ? data->nSamples : 0);
    SafeArrayDestroy(samples);
}

// Every report but the audio data is one queued event.
void EventHandler::OnUserTalking(int userid) { PostEvent(WM_KIVVOIP_USERTALKING, userid, 0); }
void EventHandler::OnUserStoppedTalking(int userid) { PostEvent(WM_KIVVOIP_USERSTOPPEDTALKING, userid, 0); }
void EventHandler::OnSoundDeviceError(int deviceid) { PostEvent(WM_KIVVOIP_SOUNDDEVICEERROR, deviceid, 0); }
void EventHandler::OnConnectSuccess() { PostEvent(WM_KIVVOIP_CONNECTSUCCESS, 0, 0); }
void EventHandler::OnConnectFailed() { PostEvent(WM_KIVVOIP_CONNECTFAILED, 0, 0); }
void EventHandler::OnConnectionLost() { PostEvent(WM_KIVVOIP_CONNECTIONLOST, 0, 0); }
void EventHandler::OnAccepted(int userid) { PostEvent(WM_KIVVOIP_ACCEPTED, userid, 0); }
void EventHandler::OnLoggedOut() { PostEvent(WM_KIVVOIP_LOGGEDOUT, 0, 0); }
void EventHandler::OnUserLoggedIn(int userid) { PostEvent(WM_KIVVOIP_USERLOGGEDIN, userid, 0); }
void EventHandler::OnUserLoggedOut(int userid) { PostEvent(WM_KIVVOIP_USERLOGGEDOUT, userid, 0); }
void EventHandler::OnAddUser(int userid, int channelid) { PostEvent(WM_KIVVOIP_ADDUSER, userid, channelid); }
void EventHandler::OnUpdateUser(int userid, int channelid) { PostEvent(WM_KIVVOIP_UPDATEUSER, userid, channelid); }
void EventHandler::OnRemoveUser(int userid, int channelid) { PostEvent(WM_KIVVOIP_REMOVEUSER, userid, channelid); }
void EventHandler::OnAddChannel(int channelid) { PostEvent(WM_KIVVOIP_ADDCHANNEL, channelid, 0); }
void EventHandler::OnUpdateChannel(int channelid) { PostEvent(WM_KIVVOIP_UPDATECHANNEL, channelid, 0); }
void EventHandler::OnRemoveChannel(int channelid) { PostEvent(WM_KIVVOIP_REMOVECHANNEL, channelid, 0); }
void EventHandler::OnAddFile(int channelid, int fileid) { PostEvent(WM_KIVVOIP_ADDFILE, channelid, fileid); }
void EventHandler::OnRemoveFile(int channelid, int fileid) { PostEvent(WM_KIVVOIP_REMOVEFILE, channelid, fileid); }
// A message whose event is dropped would never be fetched: its text leaves
// its store at once, or the stores would grow while the host does not pump.
void EventHandler::OnUserMessage(int userid, int msgid)
{
    // PostEvent answers false for a drop, a failed allocation or a closed queue; each would leave
    // the message stored, so it is discarded at once.
    if (!PostEvent(WM_KIVVOIP_USERMESSAGE, userid, msgid))
        DiscardText(WM_KIVVOIP_USERMESSAGE, userid, msgid);
}

void EventHandler::OnChannelMessage(int channelid, int msgid)
{
    if (!PostEvent(WM_KIVVOIP_CHANNELMESSAGE, channelid, msgid))
        DiscardText(WM_KIVVOIP_CHANNELMESSAGE, channelid, msgid);
}

void EventHandler::OnBroadcastMessage(int userid, int msgid)
{
    if (!PostEvent(WM_KIVVOIP_BROADCASTMESSAGE, userid, msgid))
        DiscardText(WM_KIVVOIP_BROADCASTMESSAGE, userid, msgid);
}

void EventHandler::DiscardText(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Without a control the Fire functions only take the text out.
    switch (message) {
    case WM_KIVVOIP_USERMESSAGE:
        FireUserMessage(nullptr, wParam, lParam);
        break;
    case WM_KIVVOIP_CHANNELMESSAGE:
        FireChannelMessage(nullptr, wParam, lParam);
        break;
    case WM_KIVVOIP_BROADCASTMESSAGE:
        FireBroadcastMessage(nullptr, wParam, lParam);
        break;
    default:
        break;
    }
}
void EventHandler::OnKicked() { PostEvent(WM_KIVVOIP_KICKED, 0, 0); }
void EventHandler::OnServerUpdate() { PostEvent(WM_KIVVOIP_SERVERUPDATE, 0, 0); }
void EventHandler::OnJoinedChannel(int channelid) { PostEvent(WM_KIVVOIP_JOINEDCHANNEL, channelid, 0); }
void EventHandler::OnLeftChannel(int channelid) { PostEvent(WM_KIVVOIP_LEFTCHANNEL, channelid, 0); }
void EventHandler::OnUserForwarded(int userid) { PostEvent(WM_KIVVOIP_USERFORWARDED, userid, 0); }
// Only the error number reaches the host; its text is not carried.
void EventHandler::OnCommandError(int errnum, const std::wstring&) { PostEvent(WM_KIVVOIP_COMMANDERROR, errnum, 0); }
void EventHandler::OnListCommandCompleted() { PostEvent(WM_KIVVOIP_LISTCOMMANDCOMPLETED, 0, 0); }
void EventHandler::OnFileTransferBegin(int transferid) { PostEvent(WM_KIVVOIP_FILETRANSFERBEGIN, transferid, 0); }
void EventHandler::OnFileTransferCompleted(int transferid)
{
    PostEvent(WM_KIVVOIP_FILETRANSFERCOMPLETED, transferid, 0);
}
void EventHandler::OnFileTransferFailed(int transferid, int errnum)
{
    PostEvent(WM_KIVVOIP_FILETRANSFERFAILED, transferid, errnum);
}

void EventHandler::OnUserAudioData(int userid, int samplerate, const int16_t* samples, int count)
{
    TalkingCallback callback;
    void* data;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        // Callback and data are read together under the lock, so a call never pairs one callback
        // with another's data.
        callback = m_callback;
        data = m_callbackData;
    }
    // Called outside the lock: the callback waits for the window's thread,
    // which may be the one changing the callback.
    if (callback != nullptr)
        callback(userid, samplerate, samples, count, data);
}

// The state rides in lParam: 1 for active or key down, 0 for inactive or key up.
void EventHandler::OnHotKeyActive(int hotkeyid) { PostEvent(WM_KIVVOIP_HOTKEYTOGGLE, hotkeyid, 1); }
void EventHandler::OnHotKeyInactive(int hotkeyid) { PostEvent(WM_KIVVOIP_HOTKEYTOGGLE, hotkeyid, 0); }
void EventHandler::OnKeyDown(unsigned int virtualkey) { PostEvent(WM_KIVVOIP_TESTKEYTOGGLE, virtualkey, 1); }
void EventHandler::OnKeyUp(unsigned int virtualkey) { PostEvent(WM_KIVVOIP_TESTKEYTOGGLE, virtualkey, 0); }
