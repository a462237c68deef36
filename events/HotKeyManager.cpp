/*
 * Tracks the process's keyboard state and turns key changes into hot-key and test-key reports for
 * listeners. InstallHooks sets one low-level keyboard hook, using functions it looks up in
 * coredll.dll under g_hookLock. LowLevelKeyboardProc uses m_keysDown to filter out repeats and
 * unmatched ups, then passes each real change to OnKeyEvent. OnKeyEvent updates the modifier flags
 * and each entry's active flag, and gathers reports under m_lock. It calls the listeners only
 * after releasing m_lock, while still holding m_reportLock, so RemoveListener can wait for a
 * delivery to finish.
 */
#include "events/HotKeyManager.h"

#include <algorithm>
#include <atomic>

namespace {

// The modifier keys: the generic code and the left and right ones.
const unsigned int SHIFT_KEYS[] = {VK_SHIFT, VK_LSHIFT, VK_RSHIFT};
const unsigned int CTRL_KEYS[] = {VK_CONTROL, VK_LCONTROL, VK_RCONTROL};
const unsigned int ALT_KEYS[] = {VK_MENU, VK_LMENU, VK_RMENU};
const unsigned int WIN_KEYS[] = {VK_LWIN, VK_RWIN};

// A linear search of a fixed table: IsOneOf(VK_LSHIFT, SHIFT_KEYS) is true, IsOneOf(VK_LWIN,
// CTRL_KEYS) false.
template <size_t N>
bool IsOneOf(unsigned int key, const unsigned int (&keys)[N])
{
    return std::find(keys, keys + N, key) != keys + N;
}

typedef HHOOK (*SetWindowsHookExFn)(int, HOOKPROC, HINSTANCE, DWORD);
typedef BOOL (*UnhookWindowsHookExFn)(HHOOK);
typedef LRESULT (*CallNextHookExFn)(HHOOK, int, WPARAM, LPARAM);

// The process's hook, set up by the first control and taken down by the last.
std::mutex g_hookLock;
// Atomic because the hook procedure reads these without taking g_hookLock.
std::atomic<SetWindowsHookExFn> g_setWindowsHookEx{nullptr};
std::atomic<UnhookWindowsHookExFn> g_unhookWindowsHookEx{nullptr};
std::atomic<CallNextHookExFn> g_callNextHookEx{nullptr};
std::atomic<HHOOK> g_keyboardHook{nullptr};

} // namespace

HotKeyManager* HotKeyManager::Instance()
{
    // Built on the first call; C++11 makes that first construction thread-safe.
    static HotKeyManager manager;
    return &manager;
}

void HotKeyManager::RegisterHotKey(HotKeyListener* listener, int hotkeyid, bool ctrl, bool alt, bool shift, bool win,
                                   int virtualkey)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Removing any matching entry first keeps at most one entry per listener and id.
    // Re-registering replaces the combination and starts it inactive.
    m_hotkeys.erase(std::remove_if(m_hotkeys.begin(), m_hotkeys.end(),
                                   [&](const HotKeyEntry& e) { return e.listener == listener && e.hotkeyid == hotkeyid; }),
                    m_hotkeys.end());
    m_hotkeys.push_back(HotKeyEntry{hotkeyid, ctrl, alt, shift, win, virtualkey, false, listener});
}

void HotKeyManager::UnregisterHotKey(HotKeyListener* listener, int hotkeyid)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_hotkeys.erase(std::remove_if(m_hotkeys.begin(), m_hotkeys.end(),
                                   [&](const HotKeyEntry& e) { return e.listener == listener && e.hotkeyid == hotkeyid; }),
                    m_hotkeys.end());
}

void HotKeyManager::InstallTestKeyHook(HotKeyListener* listener)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_testListeners.insert(listener);
}

void HotKeyManager::UninstallTestKeyHook(HotKeyListener* listener)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_testListeners.erase(listener);
}

void HotKeyManager::RemoveListener(HotKeyListener* listener)
{
    // Taking the report lock waits for a delivery in progress, which may
    // still name this listener.
    std::lock_guard<std::recursive_mutex> reports(m_reportLock);
    // Same order as OnKeyEvent, report lock first and then m_lock, so the two cannot block each
    // other.
    std::lock_guard<std::mutex> lock(m_lock);
    m_testListeners.erase(listener);
    m_hotkeys.erase(std::remove_if(m_hotkeys.begin(), m_hotkeys.end(),
                                   [&](const HotKeyEntry& e) { return e.listener == listener; }),
                    m_hotkeys.end());
}

void HotKeyManager::OnKeyEvent(unsigned int virtualkey, bool down)
{
    // Recursive, so a listener that calls RemoveListener from inside its own report takes this
    // lock again on the same thread without blocking.
    std::lock_guard<std::recursive_mutex> reports(m_reportLock);
    std::vector<Report> pending;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bool shiftChanged = IsOneOf(virtualkey, SHIFT_KEYS);
        bool ctrlChanged = IsOneOf(virtualkey, CTRL_KEYS);
        bool altChanged = IsOneOf(virtualkey, ALT_KEYS);
        bool winChanged = IsOneOf(virtualkey, WIN_KEYS);
        // Every code in a group sets or clears the same flag, so VK_LCONTROL and VK_CONTROL both
        // drive m_ctrl.
        if (shiftChanged)
            m_shift = down;
        if (ctrlChanged)
            m_ctrl = down;
        if (altChanged)
            m_alt = down;
        if (winChanged)
            m_win = down;

        for (HotKeyEntry& entry : m_hotkeys) {
            if (down) {
                // The modifiers must match exactly. Ctrl+F1 does not fire while Ctrl and Shift are
                // both held.
                bool modifiers = entry.ctrl == m_ctrl && entry.alt == m_alt && entry.shift == m_shift &&
                                 entry.win == m_win;
                // A virtualkey of 0 means the modifiers alone. An entry for Ctrl with key 0 fires
                // on the Ctrl down itself, once m_ctrl has just become true.
                bool key = entry.virtualkey == 0 || static_cast<unsigned int>(entry.virtualkey) == virtualkey;
                // The active flag means a combination fires once per press, not again on each
                // later down while it stays matched.
                if (modifiers && key && !entry.active) {
                    entry.active = true;
                    if (entry.listener != nullptr)
                        pending.push_back(Report{entry.listener, Report::ACTIVE, static_cast<unsigned int>(entry.hotkeyid)});
                }
            } else if (entry.active) {
                // Only releasing one of the entry's own modifiers or its key ends it. With Ctrl+F1
                // active, releasing Ctrl reports INACTIVE, but releasing A changes nothing.
                bool brokenModifier = (shiftChanged && entry.shift) || (ctrlChanged && entry.ctrl) ||
                                      (altChanged && entry.alt) || (winChanged && entry.win);
                bool brokenKey = entry.virtualkey != 0 && static_cast<unsigned int>(entry.virtualkey) == virtualkey;
                if (brokenModifier || brokenKey) {
                    entry.active = false;
                    if (entry.listener != nullptr)
                        pending.push_back(
                            Report{entry.listener, Report::INACTIVE, static_cast<unsigned int>(entry.hotkeyid)});
                }
            }
        }
        // Test listeners get every change that gets this far, queued after the hot-key reports for
        // the same key.
        for (HotKeyListener* listener : m_testListeners)
            pending.push_back(Report{listener, down ? Report::KEY_DOWN : Report::KEY_UP, virtualkey});
    }

    // Reports are made outside m_lock, so a listener may call RegisterHotKey or UnregisterHotKey
    // without deadlocking on that non-recursive lock.
    for (const Report& report : pending) {
        switch (report.kind) {
        case Report::ACTIVE:
            report.listener->OnHotKeyActive(static_cast<int>(report.value));
            break;
        case Report::INACTIVE:
            report.listener->OnHotKeyInactive(static_cast<int>(report.value));
            break;
        case Report::KEY_DOWN:
            report.listener->OnKeyDown(report.value);
            break;
        case Report::KEY_UP:
            report.listener->OnKeyUp(report.value);
            break;
        }
    }
}

std::vector<HotKeyEntry> HotKeyManager::GetEntries()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy taken under the lock, so the caller can read it while keys keep changing.
    return m_hotkeys;
}

void HotKeyManager::ResetKeyState()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Sends no INACTIVE reports: active entries just go quiet.
    m_ctrl = m_alt = m_shift = m_win = false;
    m_keysDown.clear();
    for (HotKeyEntry& entry : m_hotkeys)
        entry.active = false;
}

LRESULT CALLBACK HotKeyManager::LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam)
{
    // For WH_KEYBOARD_LL, lParam points to a KBDLLHOOKSTRUCT.
    const KBDLLHOOKSTRUCT* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    if (key != nullptr) {
        HotKeyManager* manager = Instance();
        bool isDown = wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN;
        bool isUp = wParam == WM_KEYUP || wParam == WM_SYSKEYUP;
        bool report = false;
        if (isDown || isUp) {
            std::lock_guard<std::mutex> lock(manager->m_lock);
            // A key held down repeats its down event: only the first counts,
            // and an up without a down seen is none of ours.
            if (isDown)
                report = manager->m_keysDown.insert(key->vkCode).second;
            else
                report = manager->m_keysDown.erase(key->vkCode) > 0;
        }
        // Called after m_lock is released, because OnKeyEvent takes that lock again itself.
        if (report)
            manager->OnKeyEvent(key->vkCode, isDown);
    }
    CallNextHookExFn next = g_callNextHookEx;
    // Passes the key on to the next hook. If CallNextHookEx was never found, it returns 0.
    return next != nullptr ? next(g_keyboardHook.load(), code, wParam, lParam) : 0;
}

bool HotKeyManager::InstallHooks(HINSTANCE hInstance, bool /*bLowLevelMouseHook*/)
{
    // The handheld's platform has the low-level keyboard hook; the mouse
    // hook of other platforms is not ours to install.
    std::lock_guard<std::mutex> lock(g_hookLock);
    // Already hooked: a later caller shares the existing hook and gets true.
    if (g_keyboardHook.load() != nullptr)
        return true;
    HMODULE core = LoadLibraryW(L"coredll.dll");
    if (core == nullptr)
        return false;
    g_setWindowsHookEx = reinterpret_cast<SetWindowsHookExFn>(GetProcAddress(core, "SetWindowsHookExW"));
    g_unhookWindowsHookEx = reinterpret_cast<UnhookWindowsHookExFn>(GetProcAddress(core, "UnhookWindowsHookEx"));
    g_callNextHookEx = reinterpret_cast<CallNextHookExFn>(GetProcAddress(core, "CallNextHookEx"));
    if (g_setWindowsHookEx.load() == nullptr || g_unhookWindowsHookEx.load() == nullptr ||
        g_callNextHookEx.load() == nullptr)
        return false;
    // A thread id of 0 makes the low-level hook see keys typed in any thread.
    HHOOK hook = g_setWindowsHookEx.load()(WH_KEYBOARD_LL, &HotKeyManager::LowLevelKeyboardProc, hInstance, 0);
    g_keyboardHook.store(hook);
    return hook != nullptr;
}

void HotKeyManager::UninstallHooks()
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    // The exchange clears the handle first, so HooksInstalled reports false and a later
    // InstallHooks sets a new hook.
    HHOOK hook = g_keyboardHook.exchange(nullptr);
    UnhookWindowsHookExFn unhook = g_unhookWindowsHookEx.load();
    if (hook != nullptr && unhook != nullptr)
        unhook(hook);
    // Ups that come while unhooked are never seen. Without this reset, keys held at unhook time
    // would stay in m_keysDown and the modifier flags.
    Instance()->ResetKeyState();
}

bool HotKeyManager::HooksInstalled()
{
    return g_keyboardHook.load() != nullptr;
}
