/*
 * Tests a Win32-style message layer through one window class whose procedure, TestProc, answers
 * test messages and records each one in the fixture's Log. The tests cover same-thread and
 * cross-thread sends, early replies, nested sends, queue order, filters, window and thread ends,
 * default text handling, and the CWindowImplBase message map. WindowThread gives a test a second
 * thread that owns a window and runs a GetMessageW loop. Threads coordinate through g_log,
 * g_callbackTarget, g_senderWentOn and WaitForPendingSend. Every busy-wait is bounded by
 * WAIT_LIMIT, so a wait that never ends fails the test instead of hanging it.
 */
#include "platform/WindowImpl.h"
#include "platform/WinUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// These numbers sit above WM_USER so they stay clear of system messages. Each one selects one case
// in TestProc.
const UINT WM_TEST_PING = WM_USER + 1;
const UINT WM_TEST_CALLBACK = WM_USER + 2;
const UINT WM_TEST_POSTED = WM_USER + 3;
const UINT WM_TEST_DESTROY = WM_USER + 4;
const UINT WM_TEST_REPLY = WM_USER + 5;
const auto WAIT_LIMIT = std::chrono::seconds(10);

// What the test windows saw, in order, and on which thread.
struct Log
{
    // The lock guards both vectors, because Add runs on whichever thread dispatches the message.
    std::mutex lock;
    std::vector<std::string> entries;
    // threads[i] is the id of the thread that logged entries[i]. Tests compare it with thread ids
    // to see where the procedure ran.
    std::vector<DWORD> threads;

    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(entry);
        threads.push_back(GetCurrentThreadId());
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy, so the caller can read it without holding the lock.
        return entries;
    }
};
// Set only between SetUp and TearDown. TestProc dereferences it for every logged message, so
// logged messages must arrive only while a fixture is live.
Log* g_log = nullptr;
// The window that WM_TEST_CALLBACK sends back to. It is set and cleared by the test that uses it.
HWND g_callbackTarget = nullptr;
// Set by a sender once its send of WM_TEST_REPLY has returned.
std::atomic<bool> g_senderWentOn{false};

LRESULT CALLBACK TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_TEST_PING:
        g_log->Add("ping " + std::to_string(wParam));
        // Doubles wParam: a ping of 21 answers 42.
        return static_cast<LRESULT>(wParam) * 2;
    case WM_TEST_CALLBACK:
        // Sends back to a window of the sender's thread while the sender waits.
        g_log->Add("callback");
        // Returns the nested ping's answer plus one. With wParam 4 the ping answers 8, so the
        // sender gets 9.
        return SendMessageW(g_callbackTarget, WM_TEST_PING, wParam, 0) + 1;
    case WM_TEST_POSTED:
        g_log->Add("posted " + std::to_string(wParam));
        return 0;
    case WM_TEST_DESTROY:
        // The 1 is still delivered to a sender from another thread even though the window is gone
        // by then.
        DestroyWindow(hwnd);
        return 1;
    case WM_TEST_REPLY: {
        // Answers early, then goes on only once the sender has gone on.
        const bool sent = InSendMessage() != FALSE;
        // This succeeds only when a sender on another thread is waiting. That sender then gets
        // wParam, and the 99 returned below goes nowhere.
        const bool replied = ReplyMessage(static_cast<LRESULT>(wParam)) != FALSE;
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        // The loop waits only after a real reply. It stops once the sender has run on past its
        // send, or when the time limit is reached.
        while (replied && !g_senderWentOn && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A cross-thread send logs "sent replied after". A send on the owning thread logs "direct
        // after", since the flag is already set when that case runs. A second ReplyMessage is
        // expected to fail, so "twice" never appears.
        g_log->Add(std::string(sent ? "sent" : "direct") + (replied ? " replied" : "") +
                   (ReplyMessage(0) != FALSE ? " twice" : "") + (g_senderWentOn ? " after" : ""));
        return 99;
    }
    case WM_CREATE:
        // Creation parameter 1 makes WM_CREATE answer -1, which must make CreateWindowExW return
        // null.
        return lParam != 0 && reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams == reinterpret_cast<void*>(1)
                   ? -1
                   : 0;
    default:
        // Text, visibility and everything else not listed here come from the default procedure.
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

class WinUserTest : public testing::Test
{
protected:
    // Registered once for the whole suite. WindowThread creates windows of this class, so it
    // depends on this registration.
    static void SetUpTestSuite()
    {
        WNDCLASSW cls = {};
        cls.lpfnWndProc = TestProc;
        cls.lpszClassName = L"WinUserTestWindow";
        RegisterClassW(&cls);
    }
    void SetUp() override { g_log = &m_log; }
    void TearDown() override { g_log = nullptr; }

    static HWND MakeWindow(HWND parent = nullptr, void* param = nullptr)
    {
        // A parent makes the window a WS_CHILD. The window has zero size and no id, and param
        // reaches WM_CREATE as lpCreateParams.
        return CreateWindowExW(0, L"WinUserTestWindow", L"test", parent != nullptr ? WS_CHILD : 0, 0, 0, 0, 0,
                               parent, nullptr, nullptr, param);
    }

    // Waits (bounded) until the calling thread's queue holds a sent message.
    static bool WaitForPendingSend()
    {
        auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        // The high word of GetQueueStatus holds the kinds of input now in the queue.
        // QS_SENDMESSAGE there means another thread's send waits for this thread. Polling does not
        // serve the send.
        while (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    Log m_log;
};

// A thread that owns one window and serves it until told to quit.
class WindowThread
{
public:
    // The window is created on the new thread, so that thread owns it. made lives on this
    // constructor's stack, and the lambda uses it only up to set_value. The constructor waits for
    // that value before made goes out of scope.
    WindowThread()
    {
        std::promise<std::pair<HWND, DWORD>> made;
        auto ready = made.get_future();
        m_thread = std::thread([&made] {
            HWND hwnd = CreateWindowExW(0, L"WinUserTestWindow", L"owned", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                        nullptr);
            made.set_value({hwnd, GetCurrentThreadId()});
            MSG msg;
            // GetMessageW also serves incoming sends while it waits. The loop ends when WM_QUIT
            // makes it return 0.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
            // Destroyed on the owning thread, since other threads are refused.
            DestroyWindow(hwnd);
        });
        auto result = ready.get();
        m_hwnd = result.first;
        m_threadId = result.second;
    }
    ~WindowThread()
    {
        // WM_QUIT is posted to the thread, not to a window, and ends the loop above. join then
        // waits until the window has been destroyed.
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }

    HWND m_hwnd = nullptr;
    DWORD m_threadId = 0;

private:
    std::thread m_thread;
};

TEST_F(WinUserTest, SendFromTheOwningThreadIsADirectCall)
{
    HWND hwnd = MakeWindow();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(SendMessageW(hwnd, WM_TEST_PING, 21, 0), 42);
    // Read without the lock, because the only writer was this same thread during the send.
    EXPECT_EQ(m_log.threads.at(0), GetCurrentThreadId());
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(IsWindow(hwnd));
    // A send to a destroyed handle answers 0 and never reaches TestProc, so the log keeps one
    // entry.
    EXPECT_EQ(SendMessageW(hwnd, WM_TEST_PING, 1, 0), 0);
    EXPECT_EQ(m_log.Entries().size(), 1u);
}

TEST_F(WinUserTest, CrossThreadSendRunsOnTheOwnerAndWaitsForTheAnswer)
{
    WindowThread owner;
    // The ping of 5 runs on the owner thread and answers 10.
    EXPECT_EQ(SendMessageW(owner.m_hwnd, WM_TEST_PING, 5, 0), 10);
    ASSERT_EQ(m_log.threads.size(), 1u);
    EXPECT_EQ(m_log.threads[0], owner.m_threadId);
    EXPECT_EQ(GetWindowThreadProcessId(owner.m_hwnd, nullptr), owner.m_threadId);
    // Only the owner may destroy it.
    EXPECT_FALSE(DestroyWindow(owner.m_hwnd));
    // The failed DestroyWindow leaves the window alive for WindowThread's destructor to destroy.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(WinUserTest, AnEarlyReplyLetsTheSenderGoOnWhileTheProcedureRuns)
{
    // The flag is a namespace-level global, so it is reset for each use.
    g_senderWentOn = false;
    WindowThread owner;
    // The sender gets the 7 from the early reply, not the 99.
    EXPECT_EQ(SendMessageW(owner.m_hwnd, WM_TEST_REPLY, 7, 0), 7);
    // Set only after SendMessageW has returned. The owner's procedure waits for it, so its log
    // line ends in "after".
    g_senderWentOn = true;
    EXPECT_FALSE(InSendMessage());
    // The procedure's own answer, given later, goes nowhere.
    EXPECT_EQ(SendMessageW(owner.m_hwnd, WM_TEST_PING, 1, 0), 2);
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"sent replied after", "ping 1"}));

    // A send from the owning thread is a call: there is no sender to answer.
    HWND mine = MakeWindow();
    // On the owning thread, InSendMessage and ReplyMessage are both false and nothing waits, so
    // the procedure's own 99 comes back.
    EXPECT_EQ(SendMessageW(mine, WM_TEST_REPLY, 3, 0), 99);
    EXPECT_EQ(m_log.Entries().back(), "direct after");
    DestroyWindow(mine);
}

TEST_F(WinUserTest, ThreadWaitingInASendServesSendsToItsOwnWindows)
{
    HWND mine = MakeWindow();
    g_callbackTarget = mine;
    WindowThread owner;
    // The owner's procedure sends back to our window while we wait for it.
    EXPECT_EQ(SendMessageW(owner.m_hwnd, WM_TEST_CALLBACK, 4, 0), 9);
    ASSERT_EQ(m_log.Entries(), (std::vector<std::string>{"callback", "ping 4"}));
    EXPECT_EQ(m_log.threads[0], owner.m_threadId);
    EXPECT_EQ(m_log.threads[1], GetCurrentThreadId());
    DestroyWindow(mine);
    g_callbackTarget = nullptr;
}

TEST_F(WinUserTest, GetMessageServesPendingSendsBeforeReturningAPostedMessage)
{
    HWND hwnd = MakeWindow();
    ASSERT_TRUE(PostMessageW(hwnd, WM_TEST_POSTED, 1, 0));
    std::thread sender([hwnd] { EXPECT_EQ(SendMessageW(hwnd, WM_TEST_PING, 2, 0), 4); });
    // Ensures GetMessageW starts with both a posted message and a pending send in the queue.
    ASSERT_TRUE(WaitForPendingSend());
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_TEST_POSTED);
    // The ping was served inside GetMessageW before the posted message was returned, and before
    // any dispatch.
    EXPECT_EQ(m_log.Entries(), std::vector<std::string>{"ping 2"});
    DispatchMessageW(&msg);
    sender.join();
    EXPECT_EQ(m_log.Entries(), (std::vector<std::string>{"ping 2", "posted 1"}));
    DestroyWindow(hwnd);
}

TEST_F(WinUserTest, PostedMessagesComeInOrderAndTheQuitMessageLast)
{
    HWND hwnd = MakeWindow();
    PostMessageW(hwnd, WM_TEST_POSTED, 1, 0);
    PostMessageW(nullptr, WM_TEST_POSTED, 2, 0);  // a thread message
    // PostQuitMessage does not take a place in the queue: WM_QUIT comes only once no posted
    // message remains. Message 3 is posted after it but is still seen first.
    PostQuitMessage(7);
    PostMessageW(hwnd, WM_TEST_POSTED, 3, 0);
    std::vector<std::pair<HWND, WPARAM>> seen;
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0)
        seen.push_back({msg.hwnd, msg.wParam});
    // GetMessageW returns 0 for WM_QUIT and still fills msg, with the exit code 7 in wParam.
    EXPECT_EQ(got, FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(seen, (std::vector<std::pair<HWND, WPARAM>>{{hwnd, 1}, {nullptr, 2}, {hwnd, 3}}));

    // A quit message posted as such comes in its place among the others.
    PostMessageW(hwnd, WM_TEST_POSTED, 4, 0);
    // WM_QUIT posted as a thread message keeps its place. Message 4 comes first, then the quit
    // with 3, and 5 stays queued behind it for PeekMessageW.
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 3, 0);
    PostMessageW(hwnd, WM_TEST_POSTED, 5, 0);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), TRUE);
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), FALSE);
    DestroyWindow(hwnd);
}

TEST_F(WinUserTest, FiltersLeaveOtherMessagesQueued)
{
    HWND first = MakeWindow();
    HWND second = MakeWindow();
    HWND child = MakeWindow(first);
    PostMessageW(second, WM_TEST_POSTED, 1, 0);
    PostMessageW(child, WM_TEST_POSTED, 2, 0);
    PostMessageW(first, WM_TEST_PING, 3, 0);
    MSG msg;
    // The filter on first skips second's message. The child's message matches because filtering on
    // a window also takes its children.
    ASSERT_EQ(GetMessageW(&msg, first, 0, 0), TRUE);
    EXPECT_EQ(msg.hwnd, child);  // a child's message counts for its parent
    // A range filter takes the ping, even though nothing of first's is ahead of it.
    ASSERT_EQ(GetMessageW(&msg, first, WM_TEST_PING, WM_TEST_PING), TRUE);
    EXPECT_EQ(msg.wParam, 3u);
    // Nothing remains for first or its child. Second's message is still queued, as the unfiltered
    // peeks show.
    EXPECT_EQ(PeekMessageW(&msg, first, 0, 0, PM_NOREMOVE), FALSE);
    ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE), TRUE);
    EXPECT_EQ(msg.hwnd, second);
    ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), TRUE);
    EXPECT_EQ(msg.hwnd, second);

    // Not a window of this thread: an error, not a wait.
    WindowThread other;
    // A filter on a window of another thread makes GetMessageW return -1 at once. The same holds
    // for a destroyed handle below.
    EXPECT_EQ(GetMessageW(&msg, other.m_hwnd, 0, 0), -1);
    DestroyWindow(second);
    EXPECT_EQ(GetMessageW(&msg, second, 0, 0), -1);
    DestroyWindow(first);
    // Destroying the parent also destroyed the child.
    EXPECT_FALSE(IsWindow(child));
}

TEST_F(WinUserTest, WaitForAWindowsMessagesEndsWithTheWindowOrTheQuitMessage)
{
    HWND hwnd = MakeWindow();
    // A send served while waiting destroys the very window waited for.
    std::thread sender([hwnd] { EXPECT_EQ(SendMessageW(hwnd, WM_TEST_DESTROY, 0, 0), 1); });
    MSG msg;
    EXPECT_EQ(GetMessageW(&msg, hwnd, 0, 0), -1);
    sender.join();
    EXPECT_FALSE(IsWindow(hwnd));

    hwnd = MakeWindow();
    PostQuitMessage(2);
    // The quit message ends a filtered wait even though it matches neither the window nor the
    // range. The call returns FALSE with exit code 2.
    EXPECT_EQ(GetMessageW(&msg, hwnd, WM_TEST_PING, WM_TEST_PING), FALSE);
    EXPECT_EQ(msg.wParam, 2u);
    DestroyWindow(hwnd);
}

TEST_F(WinUserTest, DestroyingAWindowAnswersPendingAndLaterSendsWithZero)
{
    HWND hwnd = MakeWindow();
    // This posted message must be discarded along with the window.
    PostMessageW(hwnd, WM_TEST_POSTED, 1, 0);
    std::promise<LRESULT> answered;
    std::thread sender([hwnd, &answered] { answered.set_value(SendMessageW(hwnd, WM_TEST_PING, 9, 0)); });
    ASSERT_TRUE(WaitForPendingSend());
    // We never take messages: the destruction itself must free the sender.
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(answered.get_future().get(), 0);
    sender.join();
    EXPECT_TRUE(m_log.Entries().empty());
    EXPECT_EQ(SendMessageW(hwnd, WM_TEST_PING, 1, 0), 0);
    // Posting to a destroyed handle fails, and sending to it answers 0.
    EXPECT_FALSE(PostMessageW(hwnd, WM_TEST_POSTED, 1, 0));
    MSG msg;
    EXPECT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), FALSE);  // its posted message went with it
}

TEST_F(WinUserTest, EndOfTheOwningThreadAnswersPendingAndLaterSendsWithZero)
{
    std::promise<HWND> made;
    // The owner makes a window, waits until the main thread's send has arrived, then returns.
    // Ending the thread must release that send with 0 and remove the window.
    std::thread owner([&] {
        HWND hwnd = MakeWindow();
        made.set_value(hwnd);
        EXPECT_TRUE(WaitForPendingSend());
        // Ends without taking a message or destroying its window.
    });
    HWND hwnd = made.get_future().get();
    EXPECT_EQ(SendMessageW(hwnd, WM_TEST_PING, 3, 0), 0);
    owner.join();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(SendMessageW(hwnd, WM_TEST_PING, 3, 0), 0);
    EXPECT_TRUE(m_log.Entries().empty());
}

TEST_F(WinUserTest, HandlesAreNeverReusedAndRefusedWindowsAreNotMade)
{
    HWND first = MakeWindow();
    DestroyWindow(first);
    HWND second = MakeWindow();
    // The new window does not get the handle just freed.
    EXPECT_NE(first, second);
    EXPECT_FALSE(IsWindow(first));
    DestroyWindow(second);
    EXPECT_EQ(MakeWindow(nullptr, reinterpret_cast<void*>(1)), nullptr);  // WM_CREATE answers -1
    EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    // The error code is read right after the failed creation, before any other call can change it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(WinUserTest, DefaultProcedureKeepsTextAndControlsAreFoundById)
{
    HWND parent = MakeWindow();
    // For a child window the HMENU argument carries its id, 1016, which GetDlgItem and
    // GetDlgCtrlID use.
    HWND control = CreateWindowExW(0, L"WinUserTestWindow", L"first", WS_CHILD, 0, 0, 10, 10, parent,
                                   reinterpret_cast<HMENU>(1016), nullptr, nullptr);
    EXPECT_EQ(GetDlgItem(parent, 1016), control);
    EXPECT_EQ(GetDlgCtrlID(control), 1016);
    wchar_t text[8];
    // The count excludes the terminating null: "first" has 5 characters and fits in 8.
    EXPECT_EQ(GetWindowTextW(control, text, 8), 5);
    EXPECT_STREQ(text, L"first");
    EXPECT_TRUE(SetWindowTextW(control, L"a longer text"));
    EXPECT_EQ(GetWindowTextLengthW(control), 13);
    // A buffer of 8 holds 7 characters plus the null, so the 13-character text comes back as "a
    // longe" with count 7.
    EXPECT_EQ(GetWindowTextW(control, text, 8), 7);
    EXPECT_STREQ(text, L"a longe");
    // The window was created without WS_VISIBLE. SWP_SHOWWINDOW shows it, and the two NO flags
    // keep its position and size.
    EXPECT_FALSE(IsWindowVisible(control));
    SetWindowPos(control, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    EXPECT_TRUE(IsWindowVisible(control));
    EnableWindow(control, FALSE);
    EXPECT_FALSE(IsWindowEnabled(control));
    DestroyWindow(parent);
}

// Ping answers wParam + 100, and WM_USER+10 to WM_USER+19 go to OnRange. WM_DESTROY sets
// m_destroyed, and OnFinalMessage records the handle it is given. Messages the map does not take
// go to the default procedure, as the text-length check in the test shows.
class MapWindow : public CWindowImplBase
{
public:
    BEGIN_MSG_MAP(MapWindow)
        MESSAGE_HANDLER(WM_TEST_PING, OnPing)
        MESSAGE_RANGE_HANDLER(WM_USER + 10, WM_USER + 19, OnRange)
        MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    END_MSG_MAP()

    LRESULT OnPing(UINT, WPARAM wParam, LPARAM, BOOL&) { return static_cast<LRESULT>(wParam) + 100; }
    LRESULT OnRange(UINT message, WPARAM, LPARAM, BOOL& bHandled)
    {
        bHandled = message != WM_USER + 19;  // the last one falls through to the default
        // This value is used only while bHandled stays true: WM_USER+12 answers 1.
        return 1;
    }
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&)
    {
        m_destroyed = true;
        return 0;
    }
    // The test expects this to receive the handle the window had, after the map has handled
    // WM_DESTROY.
    void OnFinalMessage(HWND hwnd) override { m_final = hwnd; }

    bool m_destroyed = false;
    HWND m_final = nullptr;
};

TEST_F(WinUserTest, MessageMapHandlesItsMessagesAndPassesTheRestOn)
{
    MapWindow window;
    RECT empty = {0, 0, 0, 0};
    // The 19-character title is later returned by WM_GETTEXTLENGTH through the default procedure.
    HWND hwnd = window.Create(nullptr, empty, L"Velmoran Event Sink", WS_CAPTION);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window.m_hWnd, hwnd);
    EXPECT_EQ(window.SendMessage(WM_TEST_PING, 5), 105);
    EXPECT_EQ(window.SendMessage(WM_USER + 12), 1);
    // The end of the range falls through to the default procedure, which answers 0.
    EXPECT_EQ(window.SendMessage(WM_USER + 19), 0);
    EXPECT_EQ(window.SendMessage(WM_GETTEXTLENGTH), 19);
    EXPECT_EQ(window.Create(nullptr, empty), nullptr);  // one window per object

    // A send from another thread is served while this one peeks.
    std::promise<LRESULT> fromOther;
    auto answer = fromOther.get_future();
    std::thread sender([&] { fromOther.set_value(SendMessageW(hwnd, WM_TEST_PING, 1, 0)); });
    MSG msg;
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    // PeekMessageW serves sends waiting from other threads. The loop polls until the answer is
    // ready or the time limit is reached. A ping of 1 answers 101.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(answer.get(), 101);
    sender.join();
    // Destroying through the object runs OnDestroy and then OnFinalMessage, and clears m_hWnd.
    EXPECT_TRUE(window.DestroyWindow());
    EXPECT_TRUE(window.m_destroyed);
    EXPECT_EQ(window.m_final, hwnd);
    EXPECT_EQ(window.m_hWnd, nullptr);
}

}  // namespace
