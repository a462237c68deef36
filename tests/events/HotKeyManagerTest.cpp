// Hot keys fed by the keyboard hook: which key sequences make a hot key
// active and inactive, the test hook's reports, and auto-repeat.
#include "events/HotKeyManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps every report as one string, such as "active 7" or "down 32", under a mutex, so reports can
// arrive while another thread registers hot keys and Take reads the list.
class RecordingKeys : public HotKeyListener
{
public:
    void OnHotKeyActive(int id) override { Add("active " + std::to_string(id)); }
    void OnHotKeyInactive(int id) override { Add("inactive " + std::to_string(id)); }
    void OnKeyDown(unsigned int key) override { Add("down " + std::to_string(key)); }
    void OnKeyUp(unsigned int key) override { Add("up " + std::to_string(key)); }

    // Swaps the list out under the lock, so each report is returned exactly once and the next case
    // starts with an empty list.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> out;
        out.swap(m_reports);
        return out;
    }

private:
    void Add(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back(text);
    }
    std::mutex m_lock;
    std::vector<std::string> m_reports;
};

// The hook installed on this thread, so injected keys run through it here.
class HotKeyManagerTest : public testing::Test
{
protected:
    // The manager is a singleton that outlives each fixture, so key state held down by an earlier
    // test is cleared before this one starts.
    void SetUp() override
    {
        ASSERT_TRUE(HotKeyManager::InstallHooks(nullptr, false));
        HotKeyManager::Instance()->ResetKeyState();
    }
    // Both listeners are removed before the hook goes away, so no entry in the singleton is left
    // pointing at a member that is about to be destroyed.
    void TearDown() override
    {
        HotKeyManager::Instance()->RemoveListener(&m_listener);
        HotKeyManager::Instance()->RemoveListener(&m_other);
        HotKeyManager::UninstallHooks();
    }

    struct Key
    {
        DWORD vk;
        bool down;
    };
    // Keys are injected one at a time in list order, so each sequence reaches the hook exactly as
    // written.
    void Press(std::initializer_list<Key> keys)
    {
        for (const Key& k : keys)
            KeyboardHookInject(k.vk, k.down);
    }

    HotKeyManager* Manager() { return HotKeyManager::Instance(); }

    RecordingKeys m_listener;
    RecordingKeys m_other;
};

const bool DOWN = true;
const bool UP = false;

TEST_F(HotKeyManagerTest, SequencesActivateAndDeactivateExactly)
{
    struct HotKey
    {
        bool ctrl, alt, shift, win;
        int vk;
    };
    struct Case
    {
        const char* what;
        HotKey hotkey;
        std::vector<Key> keys;
        std::vector<std::string> reports;
    };
    // A key's virtual-key code is its capital ASCII letter, so 'A' can be used as the key of a hot
    // key.
    const int A = 'A';
    // Each case is one hot key with id 7, the keys fed to it, and the exact reports expected. For
    // example, in the F1 case the first F1 press comes while shift is held and gives nothing, so
    // the two reports come only from the later plain F1 press.
    const Case kCases[] = {
        {"ctrl alone: down and up; other keys between change nothing",
         {true, false, false, false, 0},
         {{VK_CONTROL, DOWN}, {VK_F2, DOWN}, {VK_F2, UP}, {VK_CONTROL, UP}},
         {"active 7", "inactive 7"}},
        {"left ctrl counts as ctrl",
         {true, false, false, false, 0},
         {{VK_LCONTROL, DOWN}, {VK_LCONTROL, UP}},
         {"active 7", "inactive 7"}},
        {"F1 alone: shift held prevents it",
         {false, false, false, false, VK_F1},
         {{VK_SHIFT, DOWN}, {VK_F1, DOWN}, {VK_F1, UP}, {VK_SHIFT, UP}, {VK_F1, DOWN}, {VK_F1, UP}},
         {"active 7", "inactive 7"}},
        {"ctrl+A: A up ends it, ctrl up later reports nothing",
         {true, false, false, false, A},
         {{VK_CONTROL, DOWN}, {A, DOWN}, {A, UP}, {VK_CONTROL, UP}},
         {"active 7", "inactive 7"}},
        {"ctrl+A: ctrl let go first ends it",
         {true, false, false, false, A},
         {{VK_CONTROL, DOWN}, {A, DOWN}, {VK_CONTROL, UP}, {A, UP}},
         {"active 7", "inactive 7"}},
        {"ctrl+A: A first, then ctrl, is not the combination",
         {true, false, false, false, A},
         {{A, DOWN}, {VK_CONTROL, DOWN}, {VK_CONTROL, UP}, {A, UP}},
         {}},
        {"alt+win: both needed, exactly",
         {false, true, false, true, 0},
         {{VK_MENU, DOWN}, {VK_LWIN, DOWN}, {VK_RWIN, UP}, {VK_LWIN, UP}, {VK_MENU, UP}},
         {"active 7", "inactive 7"}},
        {"no modifiers and no key: the first plain key, never ended by a release",
         {false, false, false, false, 0},
         {{VK_F2, DOWN}, {VK_F2, UP}, {VK_F1, DOWN}, {VK_F1, UP}},
         {"active 7"}},
        {"auto-repeat gives one down",
         {false, false, false, false, VK_F1},
         {{VK_F1, DOWN}, {VK_F1, DOWN}, {VK_F1, DOWN}, {VK_F1, UP}, {VK_F1, UP}},
         {"active 7", "inactive 7"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so that keys a case leaves held, or a hot key left active, cannot
        // affect the next case.
        Manager()->ResetKeyState();
        Manager()->RegisterHotKey(&m_listener, 7, c.hotkey.ctrl, c.hotkey.alt, c.hotkey.shift, c.hotkey.win,
                                  c.hotkey.vk);
        for (const Key& k : c.keys)
            KeyboardHookInject(k.vk, k.down);
        // The whole sequence is compared, so an extra or repeated report fails the case as well as
        // a missing one.
        EXPECT_EQ(c.reports, m_listener.Take());
        Manager()->UnregisterHotKey(&m_listener, 7);
    }
}

// m_listener is installed twice but hears each key only once. Three SPACE downs give one "down
// 32", and the SHIFT release, whose press was never seen, gives nothing.
TEST_F(HotKeyManagerTest, TestListenersHearEveryKeyOnceEachWay)
{
    Manager()->InstallTestKeyHook(&m_listener);
    Manager()->InstallTestKeyHook(&m_other);
    Manager()->InstallTestKeyHook(&m_listener);
    Press({{VK_SPACE, DOWN}, {VK_SPACE, DOWN}, {VK_SPACE, DOWN}, {VK_SPACE, UP}, {VK_SHIFT, UP}});
    const std::vector<std::string> expected = {"down 32", "up 32"};
    EXPECT_EQ(expected, m_listener.Take());
    EXPECT_EQ(expected, m_other.Take());

    // Only m_other stops hearing keys; m_listener still gets F2 (113) both ways.
    Manager()->UninstallTestKeyHook(&m_other);
    Press({{VK_F2, DOWN}, {VK_F2, UP}});
    EXPECT_EQ((std::vector<std::string>{"down 113", "up 113"}), m_listener.Take());
    EXPECT_TRUE(m_other.Take().empty());
}

// While ctrl is still held, registering id 3 again as ctrl+F1 replaces the active entry. The ctrl
// release that follows produces no "inactive 3", and the F1 press then activates the new entry.
TEST_F(HotKeyManagerTest, ReRegisteringOrUnregisteringReportsNothing)
{
    Manager()->RegisterHotKey(&m_listener, 3, true, false, false, false, 0);
    Press({{VK_CONTROL, DOWN}});
    EXPECT_EQ((std::vector<std::string>{"active 3"}), m_listener.Take());

    // Registered again: a fresh, inactive entry at the end, no report.
    Manager()->RegisterHotKey(&m_listener, 3, true, false, false, false, VK_F1);
    std::vector<HotKeyEntry> entries = Manager()->GetEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_FALSE(entries[0].active);
    EXPECT_EQ(VK_F1, entries[0].virtualkey);
    Press({{VK_F1, DOWN}});
    EXPECT_EQ((std::vector<std::string>{"active 3"}), m_listener.Take());

    // After the entry is removed, releasing F1 and ctrl reports nothing, even though that entry
    // was active.
    Manager()->UnregisterHotKey(&m_listener, 3);
    Press({{VK_F1, UP}, {VK_CONTROL, UP}});
    EXPECT_TRUE(m_listener.Take().empty());
}

// An entry is keyed by listener and id together, so both fire on the same key, and right shift
// counts as shift. Removing one listener leaves only the other's entry.
TEST_F(HotKeyManagerTest, SameIdOfTwoListenersAreTwoEntries)
{
    Manager()->RegisterHotKey(&m_listener, 1, false, false, true, false, 0);
    Manager()->RegisterHotKey(&m_other, 1, false, false, true, false, 0);
    Press({{VK_RSHIFT, DOWN}, {VK_RSHIFT, UP}});
    EXPECT_EQ((std::vector<std::string>{"active 1", "inactive 1"}), m_listener.Take());
    EXPECT_EQ((std::vector<std::string>{"active 1", "inactive 1"}), m_other.Take());

    Manager()->RemoveListener(&m_listener);
    ASSERT_EQ(1u, Manager()->GetEntries().size());
    EXPECT_EQ(&m_other, Manager()->GetEntries()[0].listener);
}

// A listener may change the table from inside its report: the table is
// not locked while listeners run.
class ReRegistering : public RecordingKeys
{
public:
    // Called while a report is being made. The listener drops its own entry and adds id+1 on F2,
    // so F1's release reports nothing and F2's press reports "active 2".
    void OnHotKeyActive(int id) override
    {
        RecordingKeys::OnHotKeyActive(id);
        HotKeyManager::Instance()->UnregisterHotKey(this, id);
        HotKeyManager::Instance()->RegisterHotKey(this, id + 1, false, false, false, false, VK_F2);
    }
};

TEST_F(HotKeyManagerTest, ListenerMayRegisterFromItsReport)
{
    ReRegistering listener;
    Manager()->RegisterHotKey(&listener, 1, false, false, false, false, VK_F1);
    Press({{VK_F1, DOWN}, {VK_F1, UP}, {VK_F2, DOWN}, {VK_F2, UP}});
    EXPECT_EQ((std::vector<std::string>{"active 1", "active 2"}), listener.Take());
    Manager()->RemoveListener(&listener);
}

// Registrations from other threads while keys arrive: the table stays whole.
TEST_F(HotKeyManagerTest, RegistrationsFromOtherThreadsWhileKeysArrive)
{
    // The test hook reports every press and release, so 500 ctrl taps give 1000 reports whatever
    // the other thread is doing. Ids run 0 to 4 and registering an id again replaces its entry, so
    // at most five entries remain.
    Manager()->InstallTestKeyHook(&m_listener);
    std::thread other([this] {
        for (int i = 0; i < 2000; ++i) {
            Manager()->RegisterHotKey(&m_other, i % 5, (i & 1) != 0, false, false, false, 0);
            if (i % 3 == 0)
                Manager()->UnregisterHotKey(&m_other, i % 5);
        }
    });
    for (int i = 0; i < 500; ++i)
        Press({{VK_CONTROL, DOWN}, {VK_CONTROL, UP}});
    other.join();
    EXPECT_EQ(1000u, m_listener.Take().size());
    EXPECT_LE(Manager()->GetEntries().size(), 5u);
}

// No fixture here, so no hook is installed and LowLevelKeyboardProc is called directly. The first
// F1 release is ignored because its press was never seen. The sys down and up count as a press and
// a release (112), and WM_CHAR is not reported.
TEST(HotKeyHook, PassesEveryEventOnAndIgnoresUnseenReleases)
{
    RecordingKeys listener;
    HotKeyManager::Instance()->ResetKeyState();
    HotKeyManager::Instance()->InstallTestKeyHook(&listener);
    KBDLLHOOKSTRUCT key = {};
    key.vkCode = VK_F1;
    // Not installed: nothing down the chain, answered 0.
    EXPECT_EQ(0, HotKeyManager::LowLevelKeyboardProc(HC_ACTION, WM_KEYUP, reinterpret_cast<LPARAM>(&key)));
    EXPECT_EQ(0, HotKeyManager::LowLevelKeyboardProc(HC_ACTION, WM_SYSKEYDOWN, reinterpret_cast<LPARAM>(&key)));
    EXPECT_EQ(0, HotKeyManager::LowLevelKeyboardProc(HC_ACTION, WM_SYSKEYUP, reinterpret_cast<LPARAM>(&key)));
    EXPECT_EQ(0, HotKeyManager::LowLevelKeyboardProc(HC_ACTION, WM_CHAR, reinterpret_cast<LPARAM>(&key)));
    EXPECT_EQ((std::vector<std::string>{"down 112", "up 112"}), listener.Take());
    // Without the fixture's TearDown, the listener has to be removed by hand before it leaves
    // scope.
    HotKeyManager::Instance()->RemoveListener(&listener);
}

} // namespace
