#include "events/EventHandler.h"

#include "client/ClientNode.h"
#include "core/Log.h"

#include <ace/Guard_T.h>

#include <cstring>
#include <string>
#include <thread>

using velmoran::client::ClientNode;

const wchar_t* const EventHandler::WINDOW_TITLE = L"Velmoran Event Sink";

namespace {

bool IsTextEvent(UINT message)
{
    return message == WM_KIVVOIP_USERMESSAGE || message == WM_KIVVOIP_CHANNELMESSAGE ||
           message == WM_KIVVOIP_BROADCASTMESSAGE;
}

// The events that carry nothing but their two words.
bool IsPlainEvent(UINT message)
{
    return (message >= WM_KIVVOIP_CONNECTSUCCESS && message <= WM_KIVVOIP_SOUNDDEVICEERROR &&
            message != WM_USER + 479 && message != WM_KIVVOIP_USERFORWARDED && !IsTextEvent(message)) ||
           message == WM_KIVVOIP_HOTKEYTOGGLE || message == WM_KIVVOIP_TESTKEYTOGGLE;
}

} // namespace

EventHandler::EventHandler()
    : m_sinkWindow(nullptr),
      m_targetWindow(nullptr),
      m_testKeyWindow(nullptr),
      m_clientNode(nullptr),
      m_sendingTo(0),
      m_callback(nullptr),
      m_callbackData(nullptr),
      m_queueOpen(false),
      m_peakPending(0),
      m_dropped(0),
      m_queuedTexts(0),
      m_overflowing(false),
      m_started(false)
{
}

EventHandler::~EventHandler()
{
    CloseQueue();
    if (m_sinkWindow.load() != nullptr)
        DestroySinkWindow();
    Stop();
}

HWND EventHandler::CreateSinkWindow()
{
    RECT empty = {0, 0, 0, 0};
    HWND hWnd = Create(nullptr, empty, WINDOW_TITLE, WS_CAPTION, 0, 0, nullptr);
    m_sinkWindow.store(hWnd);
    return hWnd;
}

void EventHandler::DestroySinkWindow()
{
    HWND hWnd = m_sinkWindow.load();
    if (hWnd != nullptr)
        SendMessageW(hWnd, WM_KIVVOIP_DESTROYSINK, 0, 0);
}

bool EventHandler::Start()
{
    if (m_started)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.clear();
        m_queueOpen = true;
    }
    m_peakPending.store(0);
    m_dropped.store(0);
    m_queuedTexts.store(0);
    m_overflowing.store(false);
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) {
        CloseQueue();
        return false;
    }
    m_started = true;
    return true;
}

void EventHandler::CloseQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queueOpen = false;
        m_queue.clear();
        m_queueChanged.notify_all();
    }
    // Their events are gone.
    std::map<TextKey, velmoran::TextMessage> texts;
    std::lock_guard<std::mutex> lock(m_textLock);
    texts.swap(m_texts);
}

void EventHandler::Stop()
{
    // Closing the queue ends the thread's loop. It may be waiting in a send
    // to a window of this very thread: serve sends until it has left.
    CloseQueue();
    if (!m_started)
        return;
    const DWORD self = GetCurrentThreadId();
    int servedPasses = 0;
    while (thr_count() > 0) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        // Still sending here with nothing left waiting: the host closes from
        // inside its handler of that very event, further up this stack, and
        // the thread waits for that handler to return. Answer the event now.
        if (m_sendingTo.load() == self && ++servedPasses >= NESTED_SEND_PASSES)
            ReplyMessage(0);
        Sleep(1);
    }
    wait();
    m_started = false;
}

bool EventHandler::PostEvent(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Counted before the event is queued: the thread may take it at once.
    const bool text = IsTextEvent(message);
    if (text && m_queuedTexts.fetch_add(1) >= MAX_QUEUED_TEXTS) {
        --m_queuedTexts;
        return DroppedText();
    }
    const QueuedEvent event = {{static_cast<uint32_t>(message), static_cast<uint32_t>(wParam),
                                static_cast<uint32_t>(lParam)}};
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_queueOpen) {
            m_queue.push_back(event);
            if (m_queue.size() > m_peakPending.load())
                m_peakPending.store(m_queue.size());
            m_queueChanged.notify_one();
            if (!text || !m_overflowing.exchange(false))
                return true;
        } else {
            if (text)
                --m_queuedTexts;
            return false;
        }
    }
    LogError("Event queue: the host takes text messages again after " + std::to_string(m_dropped.load()) +
             " were dropped");
    return true;
}

size_t EventHandler::GetPendingCount()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queue.size();
}

bool EventHandler::DroppedText()
{
    ++m_dropped;
    if (!m_overflowing.exchange(true))
        LogError("Event queue: the host has " + std::to_string(MAX_QUEUED_TEXTS) +
                 " text messages waiting; further text messages are dropped");
    return false;
}

int EventHandler::svc()
{
    for (;;) {
        QueuedEvent event;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            m_queueChanged.wait(lock, [this] { return !m_queueOpen || !m_queue.empty(); });
            if (!m_queueOpen)
                return 0;
            event = m_queue.front();
            m_queue.pop_front();
            // Known before the queue can close, so a close on that thread sees it.
            const HWND target = TargetOf(event.words[0]);
            m_sendingTo.store(target != nullptr ? GetWindowThreadProcessId(target, nullptr) : 0);
        }
        Deliver(event);
        m_sendingTo.store(0);
    }
}

HWND EventHandler::TargetOf(UINT message) const
{
    HWND target = m_targetWindow.load();
    if (message == WM_KIVVOIP_TESTKEYTOGGLE && m_testKeyWindow.load() != nullptr)
        target = m_testKeyWindow.load();
    return target != nullptr ? target : m_sinkWindow.load();
}

void EventHandler::Deliver(const QueuedEvent& event)
{
    const UINT message = event.words[0];
    // The words carry ids and flags that may be negative (-1 for none).
    const WPARAM wParam = static_cast<WPARAM>(static_cast<int32_t>(event.words[1]));
    const LPARAM lParam = static_cast<LPARAM>(static_cast<int32_t>(event.words[2]));
    const HWND sink = m_sinkWindow.load();
    const HWND target = TargetOf(message);
    // Only the hidden window takes texts out of their stores; for another
    // window the text goes before the send, as the host may close the engine
    // from its handler.
    if (IsTextEvent(message) && (target == nullptr || target != sink)) {
        velmoran::TextMessage discarded;
        TakeText(message, wParam, lParam, discarded);
    }
    if (target != nullptr)
        SendMessageW(target, message, wParam, lParam);
    if (IsTextEvent(message)) {
        // Not taken when the window went first.
        DropText(message, wParam, lParam);
        --m_queuedTexts;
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
    EventHandler* handler = static_cast<EventHandler*>(data);
    HWND hWnd = handler != nullptr ? handler->m_sinkWindow.load() : nullptr;
    if (hWnd == nullptr)
        return;
    // Counted before the hold is looked at, so a holder sees every send
    // that could still reach the window.
    ++handler->m_audioSends;
    if (handler->m_audioHolds.load() == 0) {
        UserAudioData block = {0, userid, samplerate, samples, count};
        SendMessageW(hWnd, WM_KIVVOIP_USERAUDIODATA, 0, reinterpret_cast<LPARAM>(&block));
    }
    --handler->m_audioSends;
}

void EventHandler::HoldAudioData()
{
    ++m_audioHolds;
    HWND hWnd = m_sinkWindow.load();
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
    --m_audioHolds;
}

void EventHandler::OnFinalMessage(HWND)
{
    m_sinkWindow.store(nullptr);
}

BOOL EventHandler::ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                        DWORD dwMsgMapID)
{
    if (dwMsgMapID != 0)
        return FALSE;
    velmoran::TextMessage msg;
    switch (uMsg) {
    case WM_KIVVOIP_USERMESSAGE:
        // A message no longer stored (or a sender gone) fires nothing.
        if (TakeText(uMsg, wParam, lParam, msg))
            FireUserMessage(msg);
        break;
    case WM_KIVVOIP_CHANNELMESSAGE:
        if (TakeText(uMsg, wParam, lParam, msg))
            FireChannelMessage(static_cast<LONG>(wParam), msg);
        break;
    case WM_KIVVOIP_BROADCASTMESSAGE:
        if (TakeText(uMsg, wParam, lParam, msg))
            FireBroadcastMessage(static_cast<LONG>(wParam), msg);
        break;
    case WM_KIVVOIP_USERAUDIODATA:
        if (lParam != 0)
            FireUserAudioData(*reinterpret_cast<const UserAudioData*>(lParam));
        break;
    case WM_KIVVOIP_USERFORWARDED:
        break;
    case WM_KIVVOIP_DESTROYSINK:
        // From here on the audio callback finds no window.
        m_sinkWindow.store(nullptr);
        ::DestroyWindow(hWnd);
        break;
    default:
        if (!IsPlainEvent(uMsg))
            return FALSE;
        FireEvent(uMsg, static_cast<LONG>(wParam), static_cast<LONG>(lParam));
        break;
    }
    lResult = 1;
    return TRUE;
}

void EventHandler::FireEvent(UINT, LONG, LONG) {}
void EventHandler::FireUserMessage(const velmoran::TextMessage&) {}
void EventHandler::FireChannelMessage(LONG, const velmoran::TextMessage&) {}
void EventHandler::FireBroadcastMessage(LONG, const velmoran::TextMessage&) {}
void EventHandler::FireUserAudioData(const UserAudioData&) {}

EventHandler::TextKey EventHandler::KeyOf(UINT message, WPARAM wParam, LPARAM lParam)
{
    return TextKey(static_cast<uint32_t>(message), static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
}

bool EventHandler::TakeText(UINT message, WPARAM wParam, LPARAM lParam, velmoran::TextMessage& msg)
{
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        auto ite = m_texts.find(KeyOf(message, wParam, lParam));
        if (ite == m_texts.end())
            return false;
        msg = std::move(ite->second);
        m_texts.erase(ite);
    }
    // As when the text waited in the sender's or the channel's store, which
    // goes with them: from the records, never under the engine's lock.
    ClientNode* node = m_clientNode.load();
    if (node == nullptr)
        return false;
    switch (message) {
    case WM_KIVVOIP_USERMESSAGE: {
        velmoran::client::UserRecord sender;
        return node->GetUserRecord(static_cast<int>(wParam), sender);
    }
    case WM_KIVVOIP_CHANNELMESSAGE: {
        velmoran::client::ChannelRecord channel;
        return node->GetChannelRecord(static_cast<int>(wParam), channel);
    }
    default:
        return true;
    }
}

void EventHandler::DropText(UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(m_textLock);
    m_texts.erase(KeyOf(message, wParam, lParam));
}

bool EventHandler::TakeNodeText(UINT message, WPARAM wParam, LPARAM lParam, velmoran::TextMessage& msg)
{
    ClientNode* node = m_clientNode.load();
    if (node == nullptr)
        return false;
    switch (message) {
    case WM_KIVVOIP_USERMESSAGE: {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        velmoran::client::clientuser_t user = node->GetUser(static_cast<int>(wParam));
        return user && user->GetTextMessage(static_cast<int>(lParam), msg);
    }
    case WM_KIVVOIP_CHANNELMESSAGE: {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        // The message is in the store of the channel it names, which need
        // not be the own channel any more.
        velmoran::client::clientchannel_t channel = node->GetChannel(static_cast<int>(wParam));
        return channel && channel->GetTextMessage(static_cast<int>(lParam), msg);
    }
    case WM_KIVVOIP_BROADCASTMESSAGE:
        return node->GetBroadcastMessage(static_cast<int>(lParam), msg);
    default:
        return false;
    }
}

void EventHandler::PostText(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Raised on the engine's thread, which holds the engine's lock already
    // (or takes it at once): the text leaves the node's store now, so a
    // dropped event leaves nothing behind there either.
    velmoran::TextMessage msg;
    const bool taken = TakeNodeText(message, wParam, lParam, msg);
    if (taken) {
        std::lock_guard<std::mutex> lock(m_textLock);
        m_texts[KeyOf(message, wParam, lParam)] = std::move(msg);
    }
    if (!PostEvent(message, wParam, lParam) && taken)
        DropText(message, wParam, lParam);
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
void EventHandler::OnUserMessage(int userid, int msgid) { PostText(WM_KIVVOIP_USERMESSAGE, userid, msgid); }
void EventHandler::OnChannelMessage(int channelid, int msgid) { PostText(WM_KIVVOIP_CHANNELMESSAGE, channelid, msgid); }
void EventHandler::OnBroadcastMessage(int userid, int msgid) { PostText(WM_KIVVOIP_BROADCASTMESSAGE, userid, msgid); }

void EventHandler::OnKicked() { PostEvent(WM_KIVVOIP_KICKED, 0, 0); }
void EventHandler::OnServerUpdate() { PostEvent(WM_KIVVOIP_SERVERUPDATE, 0, 0); }
void EventHandler::OnJoinedChannel(int channelid) { PostEvent(WM_KIVVOIP_JOINEDCHANNEL, channelid, 0); }
void EventHandler::OnLeftChannel(int channelid) { PostEvent(WM_KIVVOIP_LEFTCHANNEL, channelid, 0); }
void EventHandler::OnUserForwarded(int userid) { PostEvent(WM_KIVVOIP_USERFORWARDED, userid, 0); }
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
        callback = m_callback;
        data = m_callbackData;
    }
    // Called outside the lock: the callback waits for the window's thread,
    // which may be the one changing the callback.
    if (callback != nullptr)
        callback(userid, samplerate, samples, count, data);
}

void EventHandler::OnHotKeyActive(int hotkeyid) { PostEvent(WM_KIVVOIP_HOTKEYTOGGLE, hotkeyid, 1); }
void EventHandler::OnHotKeyInactive(int hotkeyid) { PostEvent(WM_KIVVOIP_HOTKEYTOGGLE, hotkeyid, 0); }
void EventHandler::OnKeyDown(unsigned int virtualkey) { PostEvent(WM_KIVVOIP_TESTKEYTOGGLE, virtualkey, 1); }
void EventHandler::OnKeyUp(unsigned int virtualkey) { PostEvent(WM_KIVVOIP_TESTKEYTOGGLE, virtualkey, 0); }
