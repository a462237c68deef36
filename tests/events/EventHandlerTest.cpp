// The event pump: every state event reaches the host's window in order
// however long the host leaves it waiting, posting never waits, and only
// text messages keep a cap.
#include "events/EventHandler.h"
#include "support/LogCapture.h"
#include "support/MessagePump.h"

#include "platform/WinBase.h"
#include "platform/WinUser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// More than a megabyte of 12-byte events: the old pump dropped what went past that.
const int FLOOD = 100000;
const std::chrono::seconds PUMP_LIMIT(60);

// A window of this thread that records the engine's messages it is sent.
struct Recorder : CWindowImplBase
{
    struct Seen
    {
        UINT message;
        long wParam;
        long lParam;
    };
    std::vector<Seen> seen;
    BOOL ProcessWindowMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT& result, DWORD) override
    {
        if (msg < WM_USER)
            return FALSE;
        seen.push_back({msg, static_cast<long>(w), static_cast<long>(l)});
        result = 1;
        return TRUE;
    }
};

// The pump's next send comes as soon as this one is served: no pause.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return messagepump::PumpUntil(done, limit, std::chrono::microseconds(0));
}

class EventHandlerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        RECT none = {0, 0, 0, 0};
        ASSERT_NE(nullptr, m_host.Create(nullptr, none));
        m_handler.SetTargetWindow(m_host.m_hWnd);
        ASSERT_TRUE(m_handler.Start());
    }
    void TearDown() override
    {
        m_handler.Stop();
        m_host.DestroyWindow();
    }

    Recorder m_host;
    EventHandler m_handler;
};

// A login burst of a full server and its talk, raised while the host's
// thread is busy elsewhere (printing to a slow terminal): nothing is lost,
// nothing is reordered, and the engine's thread never waited for the host.
TEST_F(EventHandlerTest, EveryStateEventReachesABusyHostInOrder)
{
    std::thread engine([this] {
        for (int i = 0; i < FLOOD; ++i) {
            switch (i % 4) {
            case 0: m_handler.OnAddChannel(i); break;
            case 1: m_handler.OnAddUser(i, i - 1); break;
            case 2: m_handler.OnUserTalking(i); break;
            default: m_handler.OnRemoveUser(i, i - 3); break;
            }
        }
    });
    // The host takes nothing until the engine is done: the engine must not wait for it.
    engine.join();
    // The pump's thread holds the first one, waiting for the host.
    EXPECT_GE(m_handler.GetPendingCount(), static_cast<size_t>(FLOOD - 1));
    EXPECT_EQ(0u, m_host.seen.size());

    ASSERT_TRUE(PumpUntil([this] { return m_host.seen.size() >= static_cast<size_t>(FLOOD); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(PUMP_LIMIT)))
        << m_host.seen.size() << " of " << FLOOD << " delivered";
    EXPECT_EQ(0u, m_handler.GetDroppedCount());
    EXPECT_GE(m_handler.GetPeakPendingCount(), static_cast<size_t>(FLOOD - 1));
    EXPECT_EQ(0u, m_handler.GetPendingCount());
    const UINT kinds[] = {WM_KIVVOIP_ADDCHANNEL, WM_KIVVOIP_ADDUSER, WM_KIVVOIP_USERTALKING, WM_KIVVOIP_REMOVEUSER};
    for (int i = 0; i < FLOOD; ++i) {
        ASSERT_EQ(kinds[i % 4], m_host.seen[i].message) << i;
        ASSERT_EQ(i, m_host.seen[i].wParam) << i;
    }
}

// Texts are the one kind with a cap: the overflow is said once, the state
// events around it still come, and texts are taken again once the host catches up.
TEST_F(EventHandlerTest, TextsBeyondTheirCapAreDroppedWithOneLogLine)
{
    LogCapture log;
    const int extra = 10;
    m_handler.OnAddChannel(1);
    for (size_t i = 0; i < EventHandler::MAX_QUEUED_TEXTS + extra; ++i)
        m_handler.OnBroadcastMessage(7, static_cast<int>(i));
    m_handler.OnAddChannel(2);
    EXPECT_EQ(static_cast<size_t>(extra), m_handler.GetDroppedCount());
    EXPECT_EQ(1, [&] {
        int lines = 0;
        for (const std::string& line : log.Lines())
            lines += line.find("text messages are dropped") != std::string::npos ? 1 : 0;
        return lines;
    }());

    const size_t expected = EventHandler::MAX_QUEUED_TEXTS + 2;
    ASSERT_TRUE(PumpUntil([&] { return m_host.seen.size() >= expected; }, std::chrono::seconds(30)));
    EXPECT_EQ(static_cast<UINT>(WM_KIVVOIP_ADDCHANNEL), m_host.seen.front().message);
    EXPECT_EQ(static_cast<UINT>(WM_KIVVOIP_ADDCHANNEL), m_host.seen.back().message);
    EXPECT_EQ(2, m_host.seen.back().wParam);

    m_handler.OnBroadcastMessage(7, 1);
    EXPECT_EQ(static_cast<size_t>(extra), m_handler.GetDroppedCount());
    ASSERT_TRUE(PumpUntil([&] { return m_host.seen.size() == expected + 1; }, std::chrono::seconds(5)));
}

// The flat interface's way: events go to a window of the host's, and the
// test key's to another; after Stop nothing is taken any more.
TEST(EventHandlerHostWindow, SendsTheMessagesToTheHostsWindows)
{
    Recorder events;
    Recorder keys;
    RECT none = {0, 0, 0, 0};
    ASSERT_NE(nullptr, events.Create(nullptr, none));
    ASSERT_NE(nullptr, keys.Create(nullptr, none));
    {
        EventHandler handler;
        handler.SetTargetWindow(events.m_hWnd);
        handler.SetTestKeyWindow(keys.m_hWnd);
        ASSERT_TRUE(handler.Start());
        handler.OnAddUser(3, 1);
        handler.OnKeyDown(65);
        handler.OnFileTransferFailed(2, -1);
        ASSERT_TRUE(PumpUntil([&] { return events.seen.size() == 2 && keys.seen.size() == 1; },
                              std::chrono::seconds(5)));
        handler.Stop();
        EXPECT_FALSE(handler.PostEvent(WM_KIVVOIP_KICKED, 0, 0));
    }
    ASSERT_EQ(2u, events.seen.size());
    EXPECT_EQ(static_cast<UINT>(WM_KIVVOIP_ADDUSER), events.seen[0].message);
    EXPECT_EQ(3, events.seen[0].wParam);
    EXPECT_EQ(1, events.seen[0].lParam);
    EXPECT_EQ(static_cast<UINT>(WM_KIVVOIP_FILETRANSFERFAILED), events.seen[1].message);
    EXPECT_EQ(-1, events.seen[1].lParam);
    ASSERT_EQ(1u, keys.seen.size());
    EXPECT_EQ(static_cast<UINT>(WM_KIVVOIP_TESTKEYTOGGLE), keys.seen[0].message);
    EXPECT_EQ(65, keys.seen[0].wParam);
    events.DestroyWindow();
    keys.DestroyWindow();
}

} // namespace
