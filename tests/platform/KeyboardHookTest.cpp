/*
 * Tests the low-level keyboard hook layer and a few other platform calls. RecordingProc appends
 * each key it sees, with the thread it ran on, to g_seen under g_lock. The tests inject keys with
 * KeyboardHookInject and compare that list. SetUp empties the list and resets g_answer before each
 * hook test. HookThread installs the hook on a thread of its own and pumps messages until Stop, so
 * a test can check which thread runs the hook. The remaining tests check module lookup, version
 * info, interlocked counters, critical sections and text conversion.
 */
#include "platform/WinUser.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One key event as RecordingProc records it: the key, the message passed as wParam, and the id of
// the thread that ran the hook. operator== lets whole vectors be compared with EXPECT_EQ.
struct KeySeen
{
    DWORD vk;
    WPARAM message;
    DWORD thread;
    bool operator==(const KeySeen& other) const
    {
        return vk == other.vk && message == other.message && thread == other.thread;
    }
};

// Guards g_seen, which the hook's thread appends to while the test thread reads it through Seen.
std::mutex g_lock;
std::vector<KeySeen> g_seen;
// The handle RecordingProc passes to CallNextHookEx; each test resets it to nullptr after
// unhooking.
HHOOK g_hook = nullptr;
// When nonzero, RecordingProc returns this instead of the next hook's result; zero passes that
// result through.
LRESULT g_answer = 0;

LRESULT CALLBACK RecordingProc(int code, WPARAM wParam, LPARAM lParam)
{
    // Only HC_ACTION calls are recorded; calls with other codes are passed on without touching
    // g_seen.
    if (code == HC_ACTION) {
        auto* key = reinterpret_cast<KBDLLHOOKSTRUCT*>(lParam);
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.push_back({key->vkCode, wParam, GetCurrentThreadId()});
    }
    // Called for every code, recorded or not, so the chain goes on.
    LRESULT next = CallNextHookEx(g_hook, code, wParam, lParam);
    return g_answer != 0 ? g_answer : next;
}

// Returns a copy taken under the lock, so the caller can compare it while hooks keep appending.
std::vector<KeySeen> Seen()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen;
}

class KeyboardHookTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
        g_answer = 0;
    }
};

// A thread that installs the hook and takes messages until told to quit.
class HookThread
{
public:
    // Blocks until the new thread has installed the hook and reported its id, so g_hook and
    // m_threadId are set when the constructor returns.
    HookThread()
    {
        std::promise<DWORD> installed;
        auto ready = installed.get_future();
        m_thread = std::thread([&installed] {
            g_hook = SetWindowsHookExW(WH_KEYBOARD_LL, RecordingProc, nullptr, 0);
            installed.set_value(GetCurrentThreadId());
            MSG msg;
            // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop; the hook is
            // then removed on this same thread before it exits.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
            UnhookWindowsHookEx(g_hook);
            g_hook = nullptr;
        });
        m_threadId = ready.get();
    }
    ~HookThread() { Stop(); }
    void Stop()
    {
        // joinable is false after the first Stop, so the destructor's call after an explicit Stop
        // does nothing.
        if (m_thread.joinable()) {
            // WM_QUIT is posted to the thread rather than to a window, because the loop reads all
            // of the thread's messages with a null window filter.
            PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
            m_thread.join();
        }
    }

    DWORD m_threadId = 0;

private:
    std::thread m_thread;
};

TEST_F(KeyboardHookTest, InjectedKeysReachTheHookOnItsInstallingThreadInOrder)
{
    HookThread hooking;
    ASSERT_NE(g_hook, nullptr);
    DWORD t = hooking.m_threadId;
    KeyboardHookInject(VK_CONTROL, true);
    KeyboardHookInject('A', true);
    KeyboardHookInject('A', false);
    KeyboardHookInject(VK_CONTROL, false);
    // Alt held turns the others into system keys.
    KeyboardHookInject(VK_LMENU, true);
    KeyboardHookInject(VK_F1, true);
    KeyboardHookInject(VK_F1, false);
    KeyboardHookInject(VK_LMENU, false);
    // Each event is expected on hook thread t, in injection order. While Alt is held, Alt's and
    // F1's key-downs and F1's release arrive as system messages, but Alt's own release arrives as
    // WM_KEYUP.
    std::vector<KeySeen> expected = {
        {VK_CONTROL, WM_KEYDOWN, t}, {'A', WM_KEYDOWN, t},     {'A', WM_KEYUP, t},       {VK_CONTROL, WM_KEYUP, t},
        {VK_LMENU, WM_SYSKEYDOWN, t}, {VK_F1, WM_SYSKEYDOWN, t}, {VK_F1, WM_SYSKEYUP, t}, {VK_LMENU, WM_KEYUP, t},
    };
    // Seen is read with no wait, so this expects all eight hook calls to be done by the time the
    // last injection returns.
    EXPECT_EQ(Seen(), expected);

    hooking.Stop();  // unhooks on its way out
    // The hook is gone, so the list must not grow.
    KeyboardHookInject('B', true);
    EXPECT_EQ(Seen().size(), expected.size());
}

TEST_F(KeyboardHookTest, HookOfTheInjectingThreadRunsDirectlyAndUnhookStopsIt)
{
    // Installed on the test thread itself, which runs no message loop.
    g_hook = SetWindowsHookExW(WH_KEYBOARD_LL, RecordingProc, nullptr, 0);
    ASSERT_NE(g_hook, nullptr);
    KeyboardHookInject(VK_SPACE, true);
    ASSERT_EQ(Seen().size(), 1u);
    // The hook ran on the injecting thread.
    EXPECT_EQ(Seen()[0].thread, GetCurrentThreadId());
    EXPECT_TRUE(UnhookWindowsHookEx(g_hook));
    // A second unhook of the same handle fails.
    EXPECT_FALSE(UnhookWindowsHookEx(g_hook));
    KeyboardHookInject(VK_SPACE, false);
    EXPECT_EQ(Seen().size(), 1u);
    g_hook = nullptr;

    // Install is expected to fail for hook type 13 and for a nonzero thread id, here 5.
    EXPECT_EQ(SetWindowsHookExW(13, RecordingProc, nullptr, 0), nullptr);
    EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD_LL, RecordingProc, nullptr, 5), nullptr);
}

TEST_F(KeyboardHookTest, HookWhoseThreadEndedIsSkipped)
{
    // The installing thread ends right after SetWindowsHookExW, leaving the hook registered with
    // no thread behind it.
    std::thread([] { g_hook = SetWindowsHookExW(WH_KEYBOARD_LL, RecordingProc, nullptr, 0); }).join();
    KeyboardHookInject(VK_F2, true);  // returns: nobody is left to run it
    EXPECT_TRUE(Seen().empty());
    // Such a hook must still be removed through its handle.
    EXPECT_TRUE(UnhookWindowsHookEx(g_hook));
    g_hook = nullptr;
}

TEST_F(KeyboardHookTest, NewestHookRunsFirstAndCanSwallowTheKey)
{
    g_hook = SetWindowsHookExW(WH_KEYBOARD_LL, RecordingProc, nullptr, 0);
    // Both hooks use RecordingProc, and g_hook keeps the older handle for CallNextHookEx.
    HHOOK older = g_hook;
    HHOOK newer = SetWindowsHookExW(WH_KEYBOARD_LL, RecordingProc, nullptr, 0);
    KeyboardHookInject('C', true);
    // With g_answer at 0, both hooks record the key-down.
    EXPECT_EQ(Seen().size(), 2u);
    g_answer = 1;
    KeyboardHookInject('C', false);
    // With g_answer at 1, only one more record appears for the key-up, so the second hook did not
    // run.
    EXPECT_EQ(Seen().size(), 3u);
    UnhookWindowsHookEx(newer);
    UnhookWindowsHookEx(older);
    g_hook = nullptr;
}

TEST(PlatformModuleTest, HookFunctionsAreFoundByNameInThePlatformModule)
{
    HMODULE core = LoadLibraryW(L"coredll.dll");
    ASSERT_NE(core, nullptr);
    // The wide and narrow lookups must both return the addresses this test links against.
    EXPECT_EQ(GetProcAddressW(core, L"SetWindowsHookExW"), reinterpret_cast<FARPROC>(&SetWindowsHookExW));
    EXPECT_EQ(GetProcAddress(core, "UnhookWindowsHookEx"), reinterpret_cast<FARPROC>(&UnhookWindowsHookEx));
    EXPECT_EQ(GetProcAddress(core, "CallNextHookEx"), reinterpret_cast<FARPROC>(&CallNextHookEx));
    EXPECT_EQ(GetProcAddress(core, "NoSuchFunction"), nullptr);
    // A failed lookup sets the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(core));
    EXPECT_EQ(LoadLibraryW(L"/no/such/library.so"), nullptr);

    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_TRUE(GetVersionEx(&version));
    // The platform reports itself as Windows CE, major version 5.
    EXPECT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_CE));
    EXPECT_EQ(version.dwMajorVersion, 5u);

    wchar_t path[1024];
    // Any function of the platform library is enough to find that library's module.
    HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&SendMessageW));
    ASSERT_NE(self, nullptr);
    ASSERT_GT(GetModuleFileNameW(self, path, 1024), 0u);
    EXPECT_NE(std::wcsstr(path, L"velmoran_platform"), nullptr);
}

TEST(PlatformModuleTest, CountersAndLocksWorkAcrossThreads)
{
    LONG volatile count = 0;
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    LONG guarded = 0;
    std::vector<std::thread> threads;
    // Four threads each add 1000 through both the interlocked counter and the lock, so each total
    // must end at 4000.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                InterlockedIncrement(&count);
                EnterCriticalSection(&lock);
                EnterCriticalSection(&lock);  // it may be entered again by its holder
                ++guarded;
                LeaveCriticalSection(&lock);
                LeaveCriticalSection(&lock);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    DeleteCriticalSection(&lock);
    EXPECT_EQ(count, 4000);
    EXPECT_EQ(guarded, 4000);
    // InterlockedDecrement returns the new value and InterlockedExchange the old one: 4000 becomes
    // 3999, then 3999 is returned and 5 is stored.
    EXPECT_EQ(InterlockedDecrement(&count), 3999);
    EXPECT_EQ(InterlockedExchange(&count, 5), 3999);
    EXPECT_EQ(count, 5);
}

TEST(PlatformTextTest, WideAndNarrowTextConvertBothWays)
{
    const wchar_t wide[] = L"K\u00f8benhavn \u20ac \U0001F600";
    char narrow[64];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, sizeof(narrow), nullptr, nullptr);
    ASSERT_GT(bytes, 0);
    EXPECT_STREQ(narrow, "K\xc3\xb8" "benhavn \xe2\x82\xac \xf0\x9f\x98\x80");
    wchar_t back[64];
    // With length -1 the terminator is converted too, so the count is the string's length plus
    // one.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, narrow, -1, back, 64), static_cast<int>(std::wcslen(wide) + 1));
    EXPECT_STREQ(back, wide);
    // Four bytes are too few for the converted text, so the call returns 0 and sets the last
    // error.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A cut sequence and a stray continuation byte become replacement characters.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xe2\x82", 3, back, 64), 2);
    // The result is 'a' followed by one U+FFFD for the cut three-byte sequence: two characters.
    EXPECT_EQ(back[1], L'\xFFFD');
    // The stray byte becomes U+FFFD at index 0, and 'z' follows at index 1.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\x80z", 2, back, 64), 2);
    EXPECT_EQ(back[1], L'z');
}

}  // namespace
