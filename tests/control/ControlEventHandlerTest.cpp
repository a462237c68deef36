// The control's event handler: every engine report comes out as its event,
// with the arguments as the host's sink receives them, on the window's
// thread and only while that thread takes messages.
#include "ControlTestSupport.h"

#include "control/ControlEventHandler.h"
#include "control/Velmoran3.h"

#include <gtest/gtest.h>

#include <functional>

using namespace controltest;

namespace {

// A real control is advised with a RecordingSink. The handler gets its sink window on the test
// thread and is started on that control. Events are meant to fire only while this thread pumps
// messages, so each check pumps first and then reads the sink.
class ControlEventHandlerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_control = new CVelmoran3();
        // The fixture's own reference to the control, given up in TearDown.
        m_control->AddRef();
        // A zero cookie means the control has no connection point for the events, or the advise
        // failed.
        m_cookie = Advise(static_cast<IKivVoIP*>(m_control), &m_sink);
        ASSERT_NE(0u, m_cookie);
        // The window is created on this thread, and this is the thread every fired event is
        // expected to arrive on.
        ASSERT_NE(nullptr, m_handler.CreateSinkWindow());
        m_handler.SetControl(m_control);
        ASSERT_TRUE(m_handler.Start());
    }
    void TearDown() override
    {
        // The handler is stopped and its window destroyed before the control is released. After
        // the release, the sink is expected to hold no references, so the control has let go of
        // its advised sink.
        m_handler.Stop();
        m_handler.DestroySinkWindow();
        m_control->Release();
        EXPECT_EQ(0u, m_sink.References());
    }

    // Pumps this thread until the sink holds at least `count` events; false after PUMP_LIMIT (5
    // s).
    bool PumpCount(size_t count)
    {
        return PumpUntil([&] { return m_sink.Count() >= count; });
    }

    RecordingSink m_sink;
    CVelmoran3* m_control = nullptr;
    DWORD m_cookie = 0;
    ControlEventHandler m_handler;
};

// Each engine report is paired with the dispid and argument text the sink should get, last
// parameter first. For example, OnAddUser(3, 1) arrives as "I4:1 I4:3". Paired reports share one
// dispid and differ in a leading BOOL: -1 (VARIANT_TRUE) for active or down, 0 for inactive or up.
// OnCommandError keeps only its code.
TEST_F(ControlEventHandlerTest, EveryReportFiresItsEventWithArgumentsReversed)
{
    using Call = std::function<void(ControlEventHandler&)>;
    struct Case
    {
        const char* what;
        Call call;
        DISPID dispid;
        const char* args;
    };
    const Case kCases[] = {
        {"connect success", [](ControlEventHandler& h) { h.OnConnectSuccess(); }, 1, ""},
        {"connect failed", [](ControlEventHandler& h) { h.OnConnectFailed(); }, 2, ""},
        {"connection lost", [](ControlEventHandler& h) { h.OnConnectionLost(); }, 3, ""},
        {"accepted", [](ControlEventHandler& h) { h.OnAccepted(5); }, 4, "I4:5"},
        {"kicked", [](ControlEventHandler& h) { h.OnKicked(); }, 5, ""},
        {"add user", [](ControlEventHandler& h) { h.OnAddUser(3, 1); }, 6, "I4:1 I4:3"},
        {"update user", [](ControlEventHandler& h) { h.OnUpdateUser(3, 2); }, 7, "I4:2 I4:3"},
        {"remove user", [](ControlEventHandler& h) { h.OnRemoveUser(4, 2); }, 8, "I4:2 I4:4"},
        {"add channel", [](ControlEventHandler& h) { h.OnAddChannel(6); }, 9, "I4:6"},
        {"update channel", [](ControlEventHandler& h) { h.OnUpdateChannel(6); }, 10, "I4:6"},
        {"remove channel", [](ControlEventHandler& h) { h.OnRemoveChannel(6); }, 11, "I4:6"},
        {"command error, text dropped", [](ControlEventHandler& h) { h.OnCommandError(1001, L"x"); }, 12, "I4:1001"},
        {"joined", [](ControlEventHandler& h) { h.OnJoinedChannel(2); }, 13, "I4:2"},
        {"talking", [](ControlEventHandler& h) { h.OnUserTalking(9); }, 16, "I4:9"},
        {"stopped talking", [](ControlEventHandler& h) { h.OnUserStoppedTalking(9); }, 17, "I4:9"},
        {"hot key active", [](ControlEventHandler& h) { h.OnHotKeyActive(8); }, 18, "BOOL:-1 I4:8"},
        {"hot key inactive", [](ControlEventHandler& h) { h.OnHotKeyInactive(8); }, 18, "BOOL:0 I4:8"},
        {"server update", [](ControlEventHandler& h) { h.OnServerUpdate(); }, 19, ""},
        {"test key down", [](ControlEventHandler& h) { h.OnKeyDown(65); }, 20, "BOOL:-1 I4:65"},
        {"test key up", [](ControlEventHandler& h) { h.OnKeyUp(65); }, 20, "BOOL:0 I4:65"},
        {"logged out", [](ControlEventHandler& h) { h.OnLoggedOut(); }, 22, ""},
        {"left channel", [](ControlEventHandler& h) { h.OnLeftChannel(2); }, 23, "I4:2"},
        {"transfer begins", [](ControlEventHandler& h) { h.OnFileTransferBegin(6); }, 24, "I4:6"},
        {"transfer completed", [](ControlEventHandler& h) { h.OnFileTransferCompleted(6); }, 25, "I4:6"},
        {"transfer failed", [](ControlEventHandler& h) { h.OnFileTransferFailed(6, 3004); }, 26, "I4:3004 I4:6"},
        {"list completed", [](ControlEventHandler& h) { h.OnListCommandCompleted(); }, 27, ""},
        {"add file", [](ControlEventHandler& h) { h.OnAddFile(2, 5); }, 28, "I4:5 I4:2"},
        {"remove file", [](ControlEventHandler& h) { h.OnRemoveFile(2, 5); }, 29, "I4:5 I4:2"},
        {"user logged in", [](ControlEventHandler& h) { h.OnUserLoggedIn(4); }, 31, "I4:4"},
        {"user logged out", [](ControlEventHandler& h) { h.OnUserLoggedOut(4); }, 32, "I4:4"},
        {"sound device error", [](ControlEventHandler& h) { h.OnSoundDeviceError(2); }, 33, "I4:2"},
        {"negative ids pass as they are", [](ControlEventHandler& h) { h.OnSoundDeviceError(-1); }, 33, "I4:-1"},
    };
    // SCOPED_TRACE names the failing case, and the ASSERTs stop at the first one, so later cases
    // aren't misread against leftover events.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        c.call(m_handler);
        ASSERT_TRUE(PumpCount(1));
        std::vector<Fired> fired = m_sink.Take();
        // Take empties the sink, so every case must produce exactly one event of its own.
        ASSERT_EQ(1u, fired.size());
        EXPECT_EQ(c.dispid, fired[0].dispid);
        EXPECT_EQ(c.args, fired[0].args);
        EXPECT_EQ(GetCurrentThreadId(), fired[0].thread);
    }
}

// OnAccepted is reported last as a marker. Once it has fired, the four reports before it have been
// handled, and the extra 50 ms of pumping catches anything that came late. Only the marker's event
// is expected.
TEST_F(ControlEventHandlerTest, ForwardedUserAndMessagesWithoutTheirStoresFireNothing)
{
    m_handler.OnUserForwarded(3);
    // Without a client node there is no store to take a text from.
    m_handler.OnUserMessage(3, 1);
    m_handler.OnChannelMessage(1, 1);
    m_handler.OnBroadcastMessage(3, 1);
    m_handler.OnAccepted(1);
    ASSERT_TRUE(PumpCount(1));
    PumpFor(std::chrono::milliseconds(50));
    std::vector<Fired> fired = m_sink.Take();
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(DISPID_ONACCEPTED, fired[0].dispid);
    // The window handles them all the same.
    EXPECT_EQ(1, SendMessageW(m_handler.GetSinkWindow(), WM_KIVVOIP_USERFORWARDED, 3, 0));
    EXPECT_EQ(0, SendMessageW(m_handler.GetSinkWindow(), WM_USER + 479, 0, 0));
}

TEST_F(ControlEventHandlerTest, FiresOnlyWhileTheWindowThreadTakesMessagesAndInOrder)
{
    const int COUNT = 1000;
    // 1000 add-user reports are made from another thread while the test thread does not pump. They
    // must wait, and then all arrive in report order, each with its own id.
    std::thread engine([this] {
        for (int i = 0; i < COUNT; ++i)
            m_handler.OnAddUser(i, 1);
    });
    // Joined first, so every report has been made before the quiet period starts.
    engine.join();
    // The host is busy: nothing reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, m_sink.Count());

    ASSERT_TRUE(PumpCount(COUNT));
    std::vector<Fired> fired = m_sink.Take();
    ASSERT_EQ(static_cast<size_t>(COUNT), fired.size());
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ("I4:1 I4:" + std::to_string(i), fired[i].args);
        ASSERT_EQ(GetCurrentThreadId(), fired[i].thread);
    }
}

// Audio data is sent to the window, not posted, so OnUserAudioData blocks its thread until this
// one pumps. That is why the join comes after PumpCount; joining first would never return. The
// arguments arrive as count, array, rate, user id. A nullptr with count 0 gives a null array.
TEST_F(ControlEventHandlerTest, AudioDataGoesStraightToTheWindowAsAnArray)
{
    m_handler.SetTalkingCallback(&EventHandler::SendUserAudioData, &m_handler);
    const int16_t samples[] = {1, -2, 3};
    // Sent from the talking thread, it waits until this thread takes it.
    std::thread talking([&] {
        m_handler.OnUserAudioData(7, 16000, samples, 3);
        m_handler.OnUserAudioData(7, 16000, nullptr, 0);
    });
    ASSERT_TRUE(PumpCount(2));
    talking.join();
    std::vector<Fired> fired = m_sink.Take();
    EXPECT_EQ(DISPID_ONUSERAUDIODATA, fired[0].dispid);
    EXPECT_EQ("I4:3 ARRAY:1,-2,3 I4:16000 I4:7", fired[0].args);
    EXPECT_EQ("I4:0 ARRAY:null I4:16000 I4:7", fired[1].args);

    // Without a callback, or once the window is gone, nothing goes anywhere.
    m_handler.SetTalkingCallback(nullptr, nullptr);
    m_handler.OnUserAudioData(7, 16000, samples, 3);
    m_handler.SetTalkingCallback(&EventHandler::SendUserAudioData, &m_handler);
    m_handler.DestroySinkWindow();
    EXPECT_EQ(nullptr, m_handler.GetSinkWindow());
    m_handler.OnUserAudioData(7, 16000, samples, 3);
    EXPECT_EQ(0u, m_sink.Count());
}

// The talking thread sends audio data while it holds its listener lock; the
// window's thread, about to take that lock (unregistering, closing the sound
// system), holds the audio data first and so never waits for itself.
TEST_F(ControlEventHandlerTest, HoldingAudioDataServesTheSendUnderWayAndDropsLaterOnes)
{
    m_handler.SetTalkingCallback(&EventHandler::SendUserAudioData, &m_handler);
    const int16_t samples[] = {4, 5};
    std::mutex listenerLock;
    std::atomic<bool> secondDone{false};
    std::thread talking([&] {
        std::lock_guard<std::mutex> guard(listenerLock);
        m_handler.OnUserAudioData(7, 16000, samples, 2);
        m_handler.OnUserAudioData(7, 16000, samples, 1);
        secondDone = true;
    });
    // The first send waits for this thread.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    // Waits, without pumping, until the first send is queued for this thread. HoldAudioData is
    // then called while that send is really under way.
    while ((GetQueueStatus(QS_SENDMESSAGE) & QS_SENDMESSAGE) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(0u, GetQueueStatus(QS_SENDMESSAGE) & QS_SENDMESSAGE);

    // Holding serves the send that is waiting (one event recorded at once) and lets the later send
    // return without waiting. The talking thread can then finish and drop listenerLock, and the
    // try_lock loop below proves that it does.
    m_handler.HoldAudioData();
    EXPECT_EQ(1u, m_sink.Count());
    const Clock::time_point lockEnd = Clock::now() + std::chrono::seconds(5);
    bool locked = false;
    while (!(locked = listenerLock.try_lock()) && Clock::now() < lockEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(locked);
    listenerLock.unlock();
    // secondDone is set before the guard releases the lock, so a successful try_lock means the
    // second send has returned.
    EXPECT_TRUE(secondDone);
    talking.join();
    // Only the first send became an event; the one made while holding was dropped.
    EXPECT_EQ("I4:2 ARRAY:4,5 I4:16000 I4:7", m_sink.Take()[0].args);

    // Released, audio data goes to the window again.
    m_handler.ReleaseAudioData();
    std::thread again([&] { m_handler.OnUserAudioData(8, 16000, samples, 1); });
    ASSERT_TRUE(PumpCount(1));
    again.join();
    EXPECT_EQ("I4:1 ARRAY:4 I4:16000 I4:8", m_sink.Take()[0].args);
}

// With no control set, the report is still taken off the queue but fires nothing. Setting the
// control back makes the next report fire as usual.
TEST_F(ControlEventHandlerTest, WithoutAControlEventsAreHandledButNotFired)
{
    m_handler.SetControl(nullptr);
    m_handler.OnKicked();
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, m_sink.Count());
    m_handler.SetControl(m_control);
    m_handler.OnLoggedOut();
    ASSERT_TRUE(PumpCount(1));
    std::vector<Fired> fired = m_sink.Take();
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(DISPID_ONLOGGEDOUT, fired[0].dispid);
}

} // namespace
