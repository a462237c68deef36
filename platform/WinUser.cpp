/*
 * Runs windows and per-thread message queues inside one process. Every window, class and queue
 * lives in one WindowState guarded by a single mutex, which also guards each ThreadQueue's lists
 * and is the mutex their condition variables wait on. A thread's queue is made on its first call
 * and ended when the thread exits, which erases its windows and answers the sends waiting on it.
 * Posted messages are taken by GetMessageW or PeekMessageW; a send to another thread's window is
 * queued as a SentItem on the sender's stack and served by the owner inside its message calls,
 * while the sender waits and serves sends aimed at itself. Window procedures are always called
 * with the lock released.
 */
#include "platform/WinUser.h"
#include "platform/ThreadQueues.h"

#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ThreadQueue;

// A message sent from another thread, waiting for its answer on the
// sender's stack. Touched only under the state lock.
struct SentItem
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    const std::function<LRESULT()>* call = nullptr;  // a hook call rather than a window's message
    LRESULT result = 0;
    // Set by Answer; the sender's wait loop ends once it is true.
    bool done = false;
    bool served = false;  // false when it was answered without running
    // Keeps the sender's queue, and so its condition variable, alive for Answer.
    std::shared_ptr<ThreadQueue> sender;
};

struct ThreadQueue
{
    // Set at creation; also the key in WindowState::queues.
    DWORD threadId = 0;
    // False once the thread's queue has ended; PostTo and the send paths then refuse it.
    bool alive = true;
    // Sends from other threads, oldest first, served before any posted message is taken.
    std::deque<SentItem*> sent;
    // The sends being handled on this thread, innermost last; null once
    // answered early by ReplyMessage.
    std::vector<SentItem*> serving;
    std::deque<MSG> posted;
    // Set by PostQuitMessage; TakeMessage hands out WM_QUIT only after no posted message matches.
    bool quitPosted = false;
    int quitCode = 0;
    // Signalled on each post, send and quit aimed at this thread and on each answer to its sends;
    // every wait uses the WindowState lock.
    std::condition_variable changed;
};

struct Window
{
    // The creating thread's queue: only that thread may destroy the window, and sends from other
    // threads are served there.
    std::shared_ptr<ThreadQueue> owner;
    // Copied from the class at creation, so unregistering the class later does not change it.
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    HWND parent = nullptr;
    std::wstring className;
    std::wstring text;
    DWORD style = 0;
    DWORD exStyle = 0;
    // The hMenu given to CreateWindowExW for WS_CHILD windows, 0 otherwise; GetDlgItem searches by
    // it.
    LONG_PTR controlId = 0;
    RECT rect = {0, 0, 0, 0};
    // Set when DestroyWindow starts, so later sends from other threads and posts to the window
    // fail at once.
    bool destroying = false;
};

struct WindowClass
{
    // The name as registered; the map key is its lower-case form.
    std::wstring name;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
};

struct WindowState
{
    std::mutex lock;
    std::map<uintptr_t, Window> windows;
    // Handles are issued from here in steps of 4 and never reused: the first window gets 0x10010,
    // the next 0x10014.
    uintptr_t nextHandle = 0x10010;
    std::map<std::wstring, WindowClass> classes;  // by lower-case name
    // Weak, so the registry does not keep a queue alive; lookups lock the entry and treat an
    // expired one as no thread.
    std::map<DWORD, std::weak_ptr<ThreadQueue>> queues;
    // Each successful RegisterClassW answers the next atom: 0xC000, then 0xC001.
    ATOM nextAtom = 0xC000;
};

// Never destroyed: threads may still end after static destruction began.
WindowState& GetWindowState()
{
    static WindowState* state = new WindowState;
    return *state;
}

void EndThreadQueue(const std::shared_ptr<ThreadQueue>& queue);

// Set once the thread's queue is gone. Plain, so it outlives the holder: at
// exit the main thread's holder goes before the statics, and a library whose
// statics are torn down then may still ask for the queue.
thread_local bool t_queueEnded = false;

// Thread-local owner of the thread's queue; its destructor, run at thread exit, ends the queue.
struct QueueHolder
{
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder()
    {
        // Set before ending, so a call made during or after the teardown gets a dead throwaway
        // queue instead of registering a new one.
        t_queueEnded = true;
        if (queue)
            EndThreadQueue(queue);
    }
};
thread_local QueueHolder t_queue;

std::shared_ptr<ThreadQueue> CurrentQueue()
{
    if (t_queueEnded) {
        // An ended thread's queue: empty, and nothing can be posted to it.
        auto queue = std::make_shared<ThreadQueue>();
        queue->threadId = GetCurrentThreadId();
        queue->alive = false;
        return queue;
    }
    // First call on a thread: the queue is made and registered, so until then PostThreadMessageW
    // to this thread fails; EnsureThreadQueue forces this step.
    if (!t_queue.queue) {
        auto queue = std::make_shared<ThreadQueue>();
        queue->threadId = GetCurrentThreadId();
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        state.queues[queue->threadId] = queue;
        t_queue.queue = queue;
    }
    return t_queue.queue;
}

uintptr_t Key(HWND hwnd)
{
    return reinterpret_cast<uintptr_t>(hwnd);
}

HWND Handle(uintptr_t key)
{
    return reinterpret_cast<HWND>(key);
}

// Caller holds the lock; the pointer is good only until that window is erased, so it must not be
// kept across an unlock.
Window* Find(WindowState& state, HWND hwnd)
{
    auto it = state.windows.find(Key(hwnd));
    return it == state.windows.end() ? nullptr : &it->second;
}

// Makes class names case-blind; a null name becomes the empty key, which RegisterClassW never
// stores.
std::wstring Lower(const wchar_t* text)
{
    std::wstring out(text != nullptr ? text : L"");
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towlower(c));
    return out;
}

// Under the lock.
void Answer(SentItem* item, LRESULT result, bool served)
{
    item->result = result;
    item->served = served;
    item->done = true;
    // Wakes the sender's loop in SendAndWait; done is set under the lock before notifying, so the
    // wake cannot be missed.
    item->sender->changed.notify_all();
}

// Answers with 0 every send waiting in queue for hwnd (every send when hwnd is null).
void AnswerPendingSends(ThreadQueue& queue, HWND hwnd)
{
    for (auto it = queue.sent.begin(); it != queue.sent.end();) {
        if (hwnd == nullptr || (*it)->hwnd == hwnd) {
            Answer(*it, 0, false);
            it = queue.sent.erase(it);
        } else {
            ++it;
        }
    }
}

void EndThreadQueue(const std::shared_ptr<ThreadQueue>& queue)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Marked dead first, so posts and sends arriving after this lock is released are refused.
    queue->alive = false;
    for (auto it = state.windows.begin(); it != state.windows.end();) {
        // The thread's windows are erased without WM_DESTROY or WM_NCDESTROY.
        if (it->second.owner == queue)
            it = state.windows.erase(it);
        else
            ++it;
    }
    // Senders still waiting get 0 with served false, which CallOnThread reports as failure.
    AnswerPendingSends(*queue, nullptr);
    queue->posted.clear();
    state.queues.erase(queue->threadId);
}

LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The procedure is read under the lock and called after it is released, so it may itself send,
    // post or create windows; a window already gone answers 0, and a null procedure goes to
    // DefWindowProcW.
    WNDPROC proc = nullptr;
    {
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, hwnd);
        if (window == nullptr)
            return 0;
        proc = window->proc;
    }
    return proc != nullptr ? proc(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

// Serves the oldest send waiting for this thread. Called with lock held; returns with it held.
bool ServeOneSent(std::unique_lock<std::mutex>& lock, ThreadQueue& queue)
{
    if (queue.sent.empty())
        return false;
    SentItem* item = queue.sent.front();
    queue.sent.pop_front();
    // Recorded before unlocking so InSendMessage and ReplyMessage inside the call see it; nested
    // sends stack up in order.
    queue.serving.push_back(item);
    // Released because the mutex is not recursive and the procedure or call may take it again.
    lock.unlock();
    LRESULT result = item->call != nullptr ? (*item->call)() : CallProc(item->hwnd, item->message, item->wParam,
                                                                         item->lParam);
    lock.lock();
    // Answered early, its sender may have gone on and dropped the item.
    item = queue.serving.back();
    queue.serving.pop_back();
    if (item != nullptr)
        Answer(item, result, true);
    return true;
}

// Queues item on target and waits for its answer, serving our own sends meanwhile.
void SendAndWait(std::unique_lock<std::mutex>& lock, ThreadQueue& target, SentItem& item)
{
    std::shared_ptr<ThreadQueue> self = item.sender;
    target.sent.push_back(&item);
    target.changed.notify_all();
    // While waiting, sends aimed at this thread are served, so two threads sending to each other
    // do not block: if A sends to B and B's procedure sends back to A, A runs that inner send from
    // this loop and B can then answer.
    while (!item.done) {
        if (!ServeOneSent(lock, *self))
            self->changed.wait(lock);
    }
}

bool InRange(UINT message, UINT low, UINT high)
{
    // Both bounds 0 accept every message; otherwise the range is inclusive, so 0x100 to 0x108
    // takes both 0x100 and 0x108.
    return (low == 0 && high == 0) || (message >= low && message <= high);
}

// Walks up the parents of hwnd under the lock; a window is never its own child, and a null or
// unknown hwnd is no child.
bool IsChildLocked(WindowState& state, HWND parent, HWND hwnd)
{
    Window* window = Find(state, hwnd);
    while (window != nullptr && window->parent != nullptr) {
        if (window->parent == parent)
            return true;
        window = Find(state, window->parent);
    }
    return false;
}

bool Matches(WindowState& state, const MSG& msg, HWND filter, UINT low, UINT high)
{
    // WM_QUIT passes every window filter and range.
    if (msg.message == WM_QUIT)
        return true;
    // A window filter also takes messages for the filter window's descendants.
    if (filter != nullptr && msg.hwnd != filter && !IsChildLocked(state, filter, msg.hwnd))
        return false;
    return InRange(msg.message, low, high);
}

enum class Take
{
    MESSAGE,
    NOTHING,
    BAD_FILTER
};

// One pass: every pending send is served, then a matching posted message is taken.
Take TakeMessage(std::unique_lock<std::mutex>& lock, ThreadQueue& queue, LPMSG msg, HWND filter, UINT low, UINT high,
                 bool remove)
{
    WindowState& state = GetWindowState();
    // All sends are served first; each serve releases the lock, so windows may have changed by the
    // checks below.
    while (ServeOneSent(lock, queue)) {
    }
    if (filter != nullptr) {
        Window* window = Find(state, filter);
        // The filter must be a live window of this thread; otherwise GetMessageW answers -1.
        if (window == nullptr || window->owner.get() != &queue)
            return Take::BAD_FILTER;
    }
    // Oldest first; the first posted message that matches is taken.
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (it->hwnd != nullptr && Find(state, it->hwnd) == nullptr)
            continue;  // its window is gone; dropped below
        if (!Matches(state, *it, filter, low, high))
            continue;
        *msg = *it;
        if (remove)
            queue.posted.erase(it);
        return Take::MESSAGE;
    }
    // The quit comes only after no posted message matched; without remove it stays pending.
    if (queue.quitPosted) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, GetTickCount(), {0, 0}};
        if (remove)
            queue.quitPosted = false;
        return Take::MESSAGE;
    }
    return Take::NOTHING;
}

bool PostTo(ThreadQueue& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A dead queue refuses posts, so PostMessageW and PostThreadMessageW fail once the thread has
    // ended.
    if (!queue.alive)
        return false;
    queue.posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), {0, 0}});
    queue.changed.notify_all();
    return true;
}

}  // namespace

namespace velmoran {
namespace platform {

// Makes the calling thread reachable by PostThreadMessageW and CallOnThread before it calls
// anything else.
void EnsureThreadQueue()
{
    CurrentQueue();
}

bool CallOnThread(DWORD threadId, const std::function<LRESULT()>& call, LRESULT* result)
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    // On its own thread the call runs directly, without queueing.
    if (threadId == self->threadId) {
        LRESULT value = call();
        if (result != nullptr)
            *result = value;
        return true;
    }
    WindowState& state = GetWindowState();
    std::unique_lock<std::mutex> lock(state.lock);
    auto found = state.queues.find(threadId);
    std::shared_ptr<ThreadQueue> target = found != state.queues.end() ? found->second.lock() : nullptr;
    // No queue for the thread, or one already ended, answers false without running the call.
    if (!target || !target->alive)
        return false;
    SentItem item;
    item.call = &call;
    item.sender = self;
    // The item holds call by pointer; both stay valid because this function does not return until
    // the item is answered.
    SendAndWait(lock, *target, item);
    if (result != nullptr)
        *result = item.result;
    // True when the call ran, or its thread answered with ReplyMessage; false when the thread
    // ended first, with result then 0.
    return item.served;
}

}  // namespace platform
}  // namespace velmoran

ATOM RegisterClassW(const WNDCLASSW* lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || *lpWndClass->lpszClassName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    std::wstring key = Lower(lpWndClass->lpszClassName);
    // Names compare without case: registering Button after button fails.
    if (state.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass& entry = state.classes[key];
    entry.name = lpWndClass->lpszClassName;
    entry.proc = lpWndClass->lpfnWndProc;
    entry.instance = lpWndClass->hInstance;
    // The atom is only an answer; classes are found by name.
    return state.nextAtom++;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only the name counts; windows already made keep their class name and procedure. A null name
    // erases nothing and answers FALSE.
    return state.classes.erase(Lower(lpClassName)) != 0 ? TRUE : FALSE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
    // The creating thread becomes the owner; its queue is made here if it had none.
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    HWND hwnd = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto cls = state.classes.find(Lower(lpClassName));
        if (cls == state.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // A message-only parent is stored as no parent.
        if (hWndParent == HWND_MESSAGE)
            hWndParent = nullptr;
        if (hWndParent != nullptr && Find(state, hWndParent) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // The window is in the map before WM_NCCREATE, so its procedure can already use the
        // handle.
        hwnd = Handle(state.nextHandle);
        state.nextHandle += 4;
        Window& window = state.windows[Key(hwnd)];
        window.owner = self;
        window.proc = cls->second.proc;
        window.instance = hInstance;
        window.parent = hWndParent;
        window.className = cls->second.name;
        window.text = lpWindowName != nullptr ? lpWindowName : L"";
        window.style = dwStyle;
        window.exStyle = dwExStyle;
        window.controlId = (dwStyle & WS_CHILD) ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
        // CW_USEDEFAULT becomes 0 in the stored rect only: X 10, Y 20, width 100, height 50 gives
        // {10, 20, 110, 70}, while CREATESTRUCTW gets the values as passed.
        int x = X == CW_USEDEFAULT ? 0 : X;
        int y = Y == CW_USEDEFAULT ? 0 : Y;
        int cx = nWidth == CW_USEDEFAULT ? 0 : nWidth;
        int cy = nHeight == CW_USEDEFAULT ? 0 : nHeight;
        window.rect = RECT{x, y, x + cx, y + cy};
    }
    // Fields in CREATESTRUCTW order, height before width and Y before X; both create messages get
    // a pointer to this one local.
    CREATESTRUCTW create = {lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X,
                            static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
    LPARAM createParam = reinterpret_cast<LPARAM>(&create);
    // A procedure refusing WM_NCCREATE gets WM_NCDESTROY but no WM_DESTROY, and the entry is
    // removed without DestroyWindow.
    if (CallProc(hwnd, WM_NCCREATE, 0, createParam) == 0) {
        CallProc(hwnd, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> guard(state.lock);
        state.windows.erase(Key(hwnd));
        return nullptr;
    }
    // WM_CREATE answering -1 runs the full destruction, children and queued messages included.
    if (CallProc(hwnd, WM_CREATE, 0, createParam) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hWnd)
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only the owner thread may destroy; another thread gets ERROR_ACCESS_DENIED.
        if (window->owner != self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // A second call during destruction, such as from WM_DESTROY, answers TRUE without
        // repeating it.
        if (window->destroying)
            return TRUE;
        window->destroying = true;
        // From here on a send from another thread is answered with 0 at once.
        AnswerPendingSends(*self, hWnd);
        // Children are gathered under the lock and destroyed after it is released, since their
        // procedures run.
        for (auto& entry : state.windows) {
            if (entry.second.parent == hWnd)
                children.push_back(Handle(entry.first));
        }
    }
    // WM_DESTROY to this window, then each child destroyed fully, then WM_NCDESTROY, then the
    // entry erased.
    CallProc(hWnd, WM_DESTROY, 0, 0);
    for (HWND child : children)
        DestroyWindow(child);
    CallProc(hWnd, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(state.lock);
    state.windows.erase(Key(hWnd));
    // Sends still queued for the handle get 0, and this thread's posted messages for it are
    // dropped.
    AnswerPendingSends(*self, hWnd);
    for (auto it = self->posted.begin(); it != self->posted.end();) {
        if (it->hwnd == hWnd)
            it = self->posted.erase(it);
        else
            ++it;
    }
    return TRUE;
}

BOOL IsWindow(HWND hWnd)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    return Find(state, hWnd) != nullptr ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr)
        return 0;
    if (lpdwProcessId != nullptr)
        *lpdwProcessId = GetCurrentProcessId();
    return window->owner->threadId;
}

HWND GetParent(HWND hWnd)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    return window != nullptr ? window->parent : nullptr;
}

BOOL IsChild(HWND hWndParent, HWND hWnd)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    return IsChildLocked(state, hWndParent, hWnd) ? TRUE : FALSE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto& entry : state.windows) {
        // The first child of hDlg with that id, in handle order; a null hDlg finds nothing.
        if (entry.second.parent == hDlg && hDlg != nullptr && entry.second.controlId == nIDDlgItem)
            return Handle(entry.first);
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd)
{
    // Goes through GetWindowLongPtrW, so an unknown window gives 0 with
    // ERROR_INVALID_WINDOW_HANDLE.
    return static_cast<int>(GetWindowLongPtrW(hWnd, GWLP_ID));
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr || lpClassName == nullptr || nMaxCount <= 0)
        return 0;
    // Cut to nMaxCount - 1 characters plus the null; the name keeps the case it was registered
    // with.
    size_t count = std::min(window->className.size(), static_cast<size_t>(nMaxCount - 1));
    std::wmemcpy(lpClassName, window->className.data(), count);
    lpClassName[count] = L'\0';
    return static_cast<int>(count);
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // GWLP_HINSTANCE can be read here, but SetWindowLongPtrW does not accept it.
    switch (nIndex) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_ID:
        return window->controlId;
    case GWL_STYLE:
        return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(window->exStyle);
    case GWLP_USERDATA:
        return window->userData;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    // Answers the old value; an unknown index sets ERROR_INVALID_PARAMETER, answers 0 and changes
    // nothing.
    switch (nIndex) {
    case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(window->proc);
        // Takes effect on the next message, since every call path reads proc anew.
        window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
        break;
    case GWLP_ID:
        old = window->controlId;
        window->controlId = dwNewLong;
        break;
    case GWL_STYLE:
        old = static_cast<LONG_PTR>(window->style);
        window->style = static_cast<DWORD>(dwNewLong);
        break;
    case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(window->exStyle);
        window->exStyle = static_cast<DWORD>(dwNewLong);
        break;
    case GWLP_USERDATA:
        old = window->userData;
        window->userData = dwNewLong;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return old;
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    if (!IsWindow(hWnd))
        return FALSE;
    // Goes through WM_SETTEXT so the procedure can see or refuse the text; a null text is sent as
    // empty.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString != nullptr ? lpString : L"")) != 0
               ? TRUE
               : FALSE;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    if (lpString == nullptr || nMaxCount <= 0)
        return 0;
    // The buffer holds an empty string even when the send fails or copies nothing.
    lpString[0] = L'\0';
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                         reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthW(HWND hWnd)
{
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

namespace {

// Changes style bits; answers whether they were all set before, or -1 for no window.
int ChangeStyle(HWND hWnd, DWORD bits, bool set)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr)
        return -1;
    // was is true only when every bit in bits was set.
    bool was = (window->style & bits) == bits;
    if (set)
        window->style |= bits;
    else
        window->style &= ~bits;
    return was ? 1 : 0;
}

}  // namespace

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    // Any command but SW_HIDE shows the window.
    int was = ChangeStyle(hWnd, WS_VISIBLE, nCmdShow != SW_HIDE);
    if (was < 0)
        return FALSE;
    // WM_SHOWWINDOW only on a change: showing a hidden window sends it with TRUE and answers
    // FALSE; showing it again sends nothing and answers TRUE.
    if ((was == 1) != (nCmdShow != SW_HIDE))
        SendMessageW(hWnd, WM_SHOWWINDOW, nCmdShow != SW_HIDE ? TRUE : FALSE, 0);
    return was == 1 ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd)
{
    return (GetWindowLongPtrW(hWnd, GWL_STYLE) & WS_VISIBLE) != 0 ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    // Disabling sets WS_DISABLED; the answer is whether the window was disabled before.
    int wasDisabled = ChangeStyle(hWnd, WS_DISABLED, !bEnable);
    if (wasDisabled < 0)
        return FALSE;
    // WM_ENABLE only on a change: enabling a disabled window (wasDisabled 1, bEnable TRUE) sends
    // it, enabling an enabled one does not.
    if ((wasDisabled == 1) == (bEnable != FALSE))
        SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return wasDisabled == 1 ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    // IsWindow first, since an unknown window reads style 0 and would look enabled.
    return IsWindow(hWnd) && (GetWindowLongPtrW(hWnd, GWL_STYLE) & WS_DISABLED) == 0 ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags)
{
    {
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, hWnd);
        if (window == nullptr)
            return FALSE;
        RECT& r = window->rect;
        // A move keeps the size: {0, 0, 100, 50} moved to 10, 20 becomes {10, 20, 110, 70}; a
        // resize then measures from the new left and top.
        if ((uFlags & SWP_NOMOVE) == 0) {
            LONG width = r.right - r.left, height = r.bottom - r.top;
            r = RECT{X, Y, X + width, Y + height};
        }
        if ((uFlags & SWP_NOSIZE) == 0) {
            r.right = r.left + cx;
            r.bottom = r.top + cy;
        }
    }
    // Show is applied before hide, so both flags together leave the window hidden. The z-order
    // argument is ignored.
    if (uFlags & SWP_SHOWWINDOW)
        ShowWindow(hWnd, SW_SHOW);
    if (uFlags & SWP_HIDEWINDOW)
        ShowWindow(hWnd, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL)
{
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER);
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr || lpRect == nullptr)
        return FALSE;
    *lpRect = window->rect;
    return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::unique_lock<std::mutex> lock(state.lock);
    Window* window = Find(state, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Own window: the procedure is called directly, nested in the caller, with the lock released.
    if (window->owner == self) {
        WNDPROC proc = window->proc;
        lock.unlock();
        return proc != nullptr ? proc(hWnd, Msg, wParam, lParam) : DefWindowProcW(hWnd, Msg, wParam, lParam);
    }
    // A window being destroyed, or whose thread ended, answers 0 without an error.
    if (window->destroying || !window->owner->alive)
        return 0;
    std::shared_ptr<ThreadQueue> target = window->owner;
    // The item lives on this stack; SendAndWait returns only once it is answered.
    SentItem item;
    item.hwnd = hWnd;
    item.message = Msg;
    item.wParam = wParam;
    item.lParam = lParam;
    item.sender = self;
    SendAndWait(lock, *target, item);
    return item.result;
}

BOOL InSendMessage()
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    std::lock_guard<std::mutex> guard(GetWindowState().lock);
    // Stays TRUE after ReplyMessage, whose emptied serving entry remains until the send's call
    // returns.
    return self->serving.empty() ? FALSE : TRUE;
}

BOOL ReplyMessage(LRESULT lResult)
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    std::lock_guard<std::mutex> guard(GetWindowState().lock);
    // Fails outside a send and on a second reply to the same send.
    if (self->serving.empty() || self->serving.back() == nullptr)
        return FALSE;
    Answer(self->serving.back(), lResult, true);
    // The emptied entry tells ServeOneSent this send is already answered.
    self->serving.back() = nullptr;
    return TRUE;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    // A null window posts a thread message to the calling thread.
    if (hWnd == nullptr)
        return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = Find(state, hWnd);
    // A window being destroyed no longer takes posts.
    if (window == nullptr || window->destroying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PostTo(*window->owner, hWnd, Msg, wParam, lParam) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    // Posting to oneself first makes the own queue, so it works even as the thread's first call.
    if (idThread == GetCurrentThreadId())
        CurrentQueue();
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.queues.find(idThread);
    std::shared_ptr<ThreadQueue> target = found != state.queues.end() ? found->second.lock() : nullptr;
    // Unknown, expired and ended threads all fail with ERROR_INVALID_THREAD_ID.
    if (!target || !PostTo(*target, nullptr, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int nExitCode)
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    // A second call before the quit is taken only replaces the code.
    self->quitPosted = true;
    self->quitCode = nExitCode;
    self->changed.notify_all();
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 here and for a bad filter, FALSE for WM_QUIT, TRUE otherwise.
        return -1;
    }
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::unique_lock<std::mutex> lock(state.lock);
    while (true) {
        Take taken = TakeMessage(lock, *self, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true);
        if (taken == Take::BAD_FILTER) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        if (taken == Take::MESSAGE)
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        // Waits only when no send arrived while TakeMessage had the lock released; a send that did
        // is served on the next pass.
        if (self->sent.empty())
            self->changed.wait(lock);
    }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr)
        return FALSE;
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::unique_lock<std::mutex> lock(state.lock);
    // One pass with no waiting, sends still served; without PM_REMOVE the message stays, and so
    // does a pending quit.
    Take taken = TakeMessage(lock, *self, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
    return taken == Take::MESSAGE ? TRUE : FALSE;
}

BOOL WaitMessage()
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::unique_lock<std::mutex> lock(state.lock);
    // Returns at once when anything is pending; otherwise after one wake of the queue's condition
    // variable.
    if (self->sent.empty() && self->posted.empty() && !self->quitPosted)
        self->changed.wait(lock);
    return TRUE;
}

DWORD GetQueueStatus(UINT flags)
{
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    WindowState& state = GetWindowState();
    std::lock_guard<std::mutex> guard(state.lock);
    DWORD status = 0;
    if (!self->sent.empty())
        status |= QS_SENDMESSAGE;
    // A pending quit counts as a posted message.
    if (!self->posted.empty() || self->quitPosted)
        status |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    status &= flags;
    // The same bits go in the high and low word: a pending send with QS_SENDMESSAGE in flags
    // answers QS_SENDMESSAGE in both halves.
    return (status << 16) | status;
}

LRESULT DispatchMessageW(const MSG* lpMsg)
{
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
        return 0;
    WNDPROC proc = nullptr;
    {
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, lpMsg->hwnd);
        // Only windows of the calling thread's own queue are dispatched; a thread with no queue
        // yet matches none.
        if (window == nullptr || window->owner != t_queue.queue) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = window->proc;
    }
    return proc != nullptr ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam)
                           : DefWindowProcW(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL TranslateMessage(const MSG*)
{
    // No key translation is done.
    return FALSE;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg) {
    // TRUE lets creation go on for windows with no procedure.
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        // Destroys the window, which succeeds only on its owner thread.
        DestroyWindow(hWnd);
        return 0;
    case WM_SETTEXT: {
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, hWnd);
        if (window == nullptr)
            return FALSE;
        // A null text stores the empty string.
        window->text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
        return TRUE;
    }
    case WM_GETTEXT: {
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, hWnd);
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (window == nullptr || buffer == nullptr || wParam == 0)
            return 0;
        // Cut to wParam - 1 characters plus the null: wParam 4 and text Hello copy Hel and answer
        // 3.
        size_t count = std::min(window->text.size(), static_cast<size_t>(wParam - 1));
        std::wmemcpy(buffer, window->text.data(), count);
        buffer[count] = L'\0';
        return static_cast<LRESULT>(count);
    }
    case WM_GETTEXTLENGTH: {
        WindowState& state = GetWindowState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = Find(state, hWnd);
        return window != nullptr ? static_cast<LRESULT>(window->text.size()) : 0;
    }
    default:
        return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    // A null previous procedure falls back to DefWindowProcW.
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam)
                                    : DefWindowProcW(hWnd, Msg, wParam, lParam);
}
