/*
 * Provides low-level keyboard hooks inside the process. SetWindowsHookExW records a procedure
 * together with the thread that installed it. KeyboardHookInject builds a key event and runs the
 * procedures newest first, each on its own thread, until one swallows the key. All state sits in
 * one process-wide HookState behind a mutex. The chain is copied under the lock and each hook is
 * looked up again just before it runs, so procedures may install or remove hooks while a key is
 * being delivered. PlatformCoreProcAddress exposes these functions by name.
 */
#include "platform/ThreadQueues.h"
#include "platform/WinUser.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Hook
{
    HHOOK handle;
    HOOKPROC proc;
    DWORD threadId;
};

struct HookState
{
    std::mutex lock;
    std::vector<Hook> hooks;  // newest first
    // Handles come from this counter, which advances by 4 per hook, so a handle is never issued
    // twice within the process.
    uintptr_t nextHandle = 0x20020;
    // altDown persists across injections and records whether an Alt key is currently held.
    bool altDown = false;
};

HookState& Hooks()
{
    // The state is never destroyed, so it stays usable for calls made while the process exits.
    static HookState* state = new HookState;
    return *state;
}

bool IsAlt(DWORD vk)
{
    return vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU;
}

bool StillInstalled(HHOOK handle, Hook* hook)
{
    HookState& state = Hooks();
    std::lock_guard<std::mutex> guard(state.lock);
    for (const Hook& h : state.hooks) {
        if (h.handle == handle) {
            *hook = h;
            return true;
        }
    }
    return false;
}

}  // namespace

HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE, DWORD dwThreadId)
{
    // Only global WH_KEYBOARD_LL hooks are accepted.
    if (idHook != WH_KEYBOARD_LL || lpfn == nullptr || dwThreadId != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The hook runs on this thread, which therefore needs a queue.
    velmoran::platform::EnsureThreadQueue();
    HookState& state = Hooks();
    std::lock_guard<std::mutex> guard(state.lock);
    HHOOK handle = reinterpret_cast<HHOOK>(state.nextHandle);
    state.nextHandle += 4;
    // Inserting at the front keeps the newest hook first in the chain.
    state.hooks.insert(state.hooks.begin(), Hook{handle, lpfn, GetCurrentThreadId()});
    return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hhk)
{
    HookState& state = Hooks();
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto it = state.hooks.begin(); it != state.hooks.end(); ++it) {
        if (it->handle == hhk) {
            state.hooks.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
}

// Every hook of the chain is run by KeyboardHookInject itself, so passing an
// event on has nothing left to do.
LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM)
{
    return 0;
}

void KeyboardHookInject(DWORD vkCode, bool down)
{
    HookState& state = Hooks();
    std::vector<HHOOK> chain;
    UINT message = 0;
    KBDLLHOOKSTRUCT key = {};
    {
        std::lock_guard<std::mutex> guard(state.lock);
        bool alt = IsAlt(vkCode);
        if (down) {
            if (alt)
                state.altDown = true;
            // Tracing Alt down, F down, F up, Alt up gives WM_SYSKEYDOWN, WM_SYSKEYDOWN,
            // WM_SYSKEYUP, then WM_KEYUP, because Alt's own release is a plain key-up.
            message = state.altDown ? WM_SYSKEYDOWN : WM_KEYDOWN;
        } else {
            message = state.altDown && !alt ? WM_SYSKEYUP : WM_KEYUP;
            if (alt)
                state.altDown = false;
        }
        key.vkCode = vkCode;
        // The flags are computed after altDown is updated, so Alt's own release carries no
        // LLKHF_ALTDOWN.
        key.flags = LLKHF_INJECTED | (down ? 0 : LLKHF_UP) | (state.altDown ? LLKHF_ALTDOWN : 0);
        key.time = GetTickCount();
        for (const Hook& hook : state.hooks)
            chain.push_back(hook.handle);
    }
    for (HHOOK handle : chain) {
        Hook hook = {};
        // A hook removed meanwhile (by an earlier procedure, too) is not run.
        if (!StillInstalled(handle, &hook))
            continue;
        std::function<LRESULT()> call = [&hook, message, &key] {
            return hook.proc(HC_ACTION, message, reinterpret_cast<LPARAM>(&key));
        };
        LRESULT result = 0;
        // When the call cannot be run on the hook's thread, that hook is skipped and the next one
        // is tried.
        if (!velmoran::platform::CallOnThread(hook.threadId, call, &result))
            continue;
        // A procedure that answers non-zero swallows the key.
        if (result != 0)
            break;
    }
}

// The functions code looks up by name in the platform's own module.
FARPROC PlatformCoreProcAddress(const char* name)
{
    struct Entry
    {
        const char* name;
        FARPROC proc;
    };
    // Names match exactly and case-sensitively; any other name answers null.
    static const Entry kEntries[] = {
        {"SetWindowsHookExW", reinterpret_cast<FARPROC>(&SetWindowsHookExW)},
        {"UnhookWindowsHookEx", reinterpret_cast<FARPROC>(&UnhookWindowsHookEx)},
        {"CallNextHookEx", reinterpret_cast<FARPROC>(&CallNextHookEx)},
        {"GetVersionExW", reinterpret_cast<FARPROC>(&GetVersionExW)},
    };
    for (const Entry& entry : kEntries) {
        if (std::strcmp(entry.name, name) == 0)
            return entry.proc;
    }
    return nullptr;
}
