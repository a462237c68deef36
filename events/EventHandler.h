// Brings the engine's events to the host's thread. Every ClientListener and
// HotKeyListener report becomes one window message (number, wParam,
// lParam) in a queue; the handler's one thread sends them, one at a time
// and in order, to the target window, by default the handler's own hidden
// window. So events reach a host only on that window's thread and only
// while it takes messages.
//
// Posting never waits: an engine thread that raises an event may hold the
// client node's lock, and the host's handler may call the node. Nor is a
// state event ever dropped for a slow host: the queue holds 12 bytes an
// event and grows with what the engine reports, which is less than the
// lines and packets it was told. Only text messages keep a cap (each text
// waits here under its store's 16-bit id, which must not come round while
// it waits); a text beyond it is dropped and the log says so once. Audio
// data is never queued: it is sent straight to the window.
//
// A text leaves the node's store as its event is raised, on the engine's
// thread, and waits here: the window's thread takes it without the engine's
// lock, which that thread holds for each line of a burst.
//
// The hidden window's thread hands each event to the Fire operations, which
// do nothing here: the control's handler fires its COM events from them.
// Without a hidden window (the flat interface) the handler sends to a host
// window: SetTargetWindow, then Start, and Stop before it goes.
#pragma once

#include "client/ClientListener.h"
#include "core/TextMessage.h"
#include "events/HotKeyListener.h"
#include "events/include/KivVoIPMessages.h"

#include "platform/WindowImpl.h"

#include <ace/Task.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

namespace velmoran {
namespace client {
class ClientNode;
}
} // namespace velmoran

// The audio callback RegisterTalkingCallback installs.
typedef void (*TalkingCallback)(int userid, int samplerate, const int16_t* samples, int count, void* data);

class EventHandler : public velmoran::client::ClientListener,
                     public HotKeyListener,
                     public ACE_Task_Base,
                     public CWindowImplBase
{
public:
    static const size_t EVENT_BYTES = 12;
    // Message events waiting at most: each keeps its text stored until the
    // host takes it, and a store's 16-bit ids must not come round to a text
    // still waiting.
    static const size_t MAX_QUEUED_TEXTS = 0x2000;
    static const wchar_t* const WINDOW_TITLE;
    // Passes through a closing thread's messages before a send the event
    // thread makes to it, with none left waiting, counts as handled further
    // up the closer's stack (a send just about to be queued needs a pass).
    static const int NESTED_SEND_PASSES = 20;

    EventHandler();
    ~EventHandler() override;

    // The hidden window, on the calling thread; null when it cannot be made.
    HWND CreateSinkWindow();
    // Sends WM_KIVVOIP_DESTROYSINK: the window destroys itself. Call it on
    // the window's thread (or while that thread takes messages).
    void DestroySinkWindow();
    HWND GetSinkWindow() const { return m_sinkWindow.load(); }

    // Where the thread sends the events: the hidden window unless set. A
    // window other than the hidden one fetches no texts: each leaves its
    // store once its event has been delivered.
    void SetTargetWindow(HWND hWnd) { m_targetWindow.store(hWnd); }
    // Where WM_KIVVOIP_TESTKEYTOGGLE goes: the target window unless set.
    void SetTestKeyWindow(HWND hWnd) { m_testKeyWindow.store(hWnd); }

    // Opens the queue and starts the thread.
    bool Start();
    // Closes the queue: events still queued are dropped, later ones refused.
    void CloseQueue();
    // Closes the queue and waits for the thread, serving meanwhile the
    // sends waiting for this thread's windows. Called from inside the
    // handler of an event the thread sends, it answers that event first, so
    // a host may close from its own handler.
    void Stop();

    // The node whose stores hold the texts.
    void SetClientNode(velmoran::client::ClientNode* node) { m_clientNode.store(node); }

    // Queues one event; never waits. False when it was dropped: the queue
    // is closed, or a text found the texts' cap reached.
    bool PostEvent(UINT message, WPARAM wParam, LPARAM lParam);
    // Events queued and not yet taken for sending.
    size_t GetPendingCount();
    // The most events that waited at once since the start.
    size_t GetPeakPendingCount() const { return m_peakPending.load(); }
    // Text events dropped because the host had too many waiting, since the start.
    size_t GetDroppedCount() const { return m_dropped.load(); }

    void SetTalkingCallback(TalkingCallback callback, void* data);
    // The audio callback: sends the samples straight to the hidden window
    // and returns when the window has handled them.
    static void SendUserAudioData(int userid, int samplerate, const int16_t* samples, int count, void* data);

    // ACE_Task_Base
    int svc() override;

    // The hidden window's messages.
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwMsgMapID = 0) override;

    // ClientListener
    void OnUserTalking(int userid) override;
    void OnUserStoppedTalking(int userid) override;
    void OnSoundDeviceError(int deviceid) override;
    void OnConnectSuccess() override;
    void OnConnectFailed() override;
    void OnConnectionLost() override;
    void OnAccepted(int userid) override;
    void OnLoggedOut() override;
    void OnUserLoggedIn(int userid) override;
    void OnUserLoggedOut(int userid) override;
    void OnAddUser(int userid, int channelid) override;
    void OnUpdateUser(int userid, int channelid) override;
    void OnRemoveUser(int userid, int channelid) override;
    void OnAddChannel(int channelid) override;
    void OnUpdateChannel(int channelid) override;
    void OnRemoveChannel(int channelid) override;
    void OnAddFile(int channelid, int fileid) override;
    void OnRemoveFile(int channelid, int fileid) override;
    void OnUserMessage(int userid, int msgid) override;
    void OnChannelMessage(int channelid, int msgid) override;
    void OnBroadcastMessage(int userid, int msgid) override;
    void OnKicked() override;
    void OnServerUpdate() override;
    void OnJoinedChannel(int channelid) override;
    void OnLeftChannel(int channelid) override;
    void OnUserForwarded(int userid) override;
    void OnCommandError(int errnum, const std::wstring& message) override;
    void OnListCommandCompleted() override;
    void OnFileTransferBegin(int transferid) override;
    void OnFileTransferCompleted(int transferid) override;
    void OnFileTransferFailed(int transferid, int errnum) override;
    void OnUserAudioData(int userid, int samplerate, const int16_t* samples, int count) override;

    // While a hold lasts, audio data is dropped instead of sent. Taken on
    // the window's thread, it first serves a send already under way: that
    // thread may then wait for the talking-notification thread (its
    // listener lock, its end) while that thread waits for no one.
    void HoldAudioData();
    void ReleaseAudioData();

    // HotKeyListener
    void OnHotKeyActive(int hotkeyid) override;
    void OnHotKeyInactive(int hotkeyid) override;
    void OnKeyDown(unsigned int virtualkey) override;
    void OnKeyUp(unsigned int virtualkey) override;

protected:
    // On the hidden window's thread, one call an event; they fire nothing
    // here. FireEvent gets every event of the message table that carries
    // only its two words; the texts come taken out of their stores.
    virtual void FireEvent(UINT message, LONG wParam, LONG lParam);
    virtual void FireUserMessage(const velmoran::TextMessage& msg);
    virtual void FireChannelMessage(LONG channelid, const velmoran::TextMessage& msg);
    virtual void FireBroadcastMessage(LONG userid, const velmoran::TextMessage& msg);
    virtual void FireUserAudioData(const UserAudioData& data);

    // Takes the text of a message event out of those waiting here; false
    // when it is gone, or when its sender (a user message) or its channel is
    // no longer known. Never waits for the engine's lock.
    bool TakeText(UINT message, WPARAM wParam, LPARAM lParam, velmoran::TextMessage& msg);

private:
    struct QueuedEvent
    {
        uint32_t words[3];
    };

    typedef std::tuple<uint32_t, uint32_t, uint32_t> TextKey;
    static TextKey KeyOf(UINT message, WPARAM wParam, LPARAM lParam);

    // Takes the text out of the node's store, on the thread that raises its event.
    bool TakeNodeText(UINT message, WPARAM wParam, LPARAM lParam, velmoran::TextMessage& msg);
    // Queues a text event with its text waiting here.
    void PostText(UINT message, WPARAM wParam, LPARAM lParam);
    void DropText(UINT message, WPARAM wParam, LPARAM lParam);

    void OnFinalMessage(HWND hWnd) override;
    // Counts and logs a text event that found no room; false.
    bool DroppedText();
    void Deliver(const QueuedEvent& event);
    // The window an event goes to; null when there is none.
    HWND TargetOf(UINT message) const;

    std::atomic<HWND> m_sinkWindow;
    std::atomic<HWND> m_targetWindow;
    std::atomic<HWND> m_testKeyWindow;
    std::atomic<velmoran::client::ClientNode*> m_clientNode;
    // The thread of the window the event thread is sending to; 0 between sends.
    std::atomic<DWORD> m_sendingTo;
    std::mutex m_callbackLock;
    std::atomic<int> m_audioHolds{0};
    std::atomic<int> m_audioSends{0};  // audio sends under way
    TalkingCallback m_callback;
    void* m_callbackData;

    // The queue: posters take the lock only to append, the thread only to take.
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<QueuedEvent> m_queue;
    bool m_queueOpen;
    std::atomic<size_t> m_peakPending;
    std::atomic<size_t> m_dropped;
    std::atomic<size_t> m_queuedTexts;
    // The texts of the queued text events, by event.
    std::mutex m_textLock;
    std::map<TextKey, velmoran::TextMessage> m_texts;
    // Set while texts are being dropped, so the log says it once per overflow.
    std::atomic<bool> m_overflowing;
    bool m_started;
};

// Holds an event handler's audio data for a scope (no handler: nothing).
class AudioDataHold
{
public:
    explicit AudioDataHold(EventHandler* handler) : m_handler(handler)
    {
        if (m_handler != nullptr)
            m_handler->HoldAudioData();
    }
    ~AudioDataHold()
    {
        if (m_handler != nullptr)
            m_handler->ReleaseAudioData();
    }
    AudioDataHold(const AudioDataHold&) = delete;
    AudioDataHold& operator=(const AudioDataHold&) = delete;

private:
    EventHandler* m_handler;
};
