// The process's hot keys: combinations of the four modifier keys and an
// optional key, each registered by a listener under an id of its own, fed
// by the low-level keyboard hook.
//
// The table is locked; listeners are called outside that lock, one report
// at a time, and a listener that RemoveListener returned for is never
// called again.
#pragma once

#include "events/HotKeyListener.h"

#include "platform/WinUser.h"

#include <mutex>
#include <set>
#include <vector>

struct HotKeyEntry
{
    int hotkeyid;
    bool ctrl;
    bool alt;
    bool shift;
    bool win;
    // 0: the modifiers alone make the hot key.
    int virtualkey;
    bool active;
    HotKeyListener* listener;
};

class HotKeyManager
{
public:
    static HotKeyManager* Instance();

    // Replaces the listener's entry of that id by a new, inactive one at the end.
    void RegisterHotKey(HotKeyListener* listener, int hotkeyid, bool ctrl, bool alt, bool shift, bool win,
                        int virtualkey);
    // Reports nothing, even for an active entry.
    void UnregisterHotKey(HotKeyListener* listener, int hotkeyid);
    void InstallTestKeyHook(HotKeyListener* listener);
    void UninstallTestKeyHook(HotKeyListener* listener);
    // Forgets everything of the listener; waits for a report to it in progress.
    void RemoveListener(HotKeyListener* listener);

    // One key going down or up (auto-repeat already filtered out).
    void OnKeyEvent(unsigned int virtualkey, bool down);

    // The process-wide keyboard hook: installed by the first initialised
    // control, removed by the last.
    static bool InstallHooks(HINSTANCE hInstance, bool bLowLevelMouseHook);
    static void UninstallHooks();
    static bool HooksInstalled();

    // The hook procedure: each key's first down and its up reach OnKeyEvent;
    // every event is passed on down the chain.
    static LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam);

    // For tests: the entries and the modifier state as they are now.
    std::vector<HotKeyEntry> GetEntries();
    // For tests: forgets the keys held and the modifier state.
    void ResetKeyState();

private:
    HotKeyManager() = default;

    struct Report
    {
        HotKeyListener* listener;
        enum { ACTIVE, INACTIVE, KEY_DOWN, KEY_UP } kind;
        unsigned int value;
    };

    // Guards the table, the test set, the modifier state and the keys held.
    std::mutex m_lock;
    // Held while reports are delivered, so a removal waits for them.
    std::recursive_mutex m_reportLock;
    bool m_ctrl = false;
    bool m_alt = false;
    bool m_shift = false;
    bool m_win = false;
    std::vector<HotKeyEntry> m_hotkeys;
    std::set<HotKeyListener*> m_testListeners;
    std::set<unsigned int> m_keysDown;
};
