// The control object's life: InitVoIP and CloseVoIP, several objects in one
// process, the last release, and events on the InitVoIP thread only.
#include "ControlTestSupport.h"

#include "control/ControlEventHandler.h"
#include "events/HotKeyManager.h"
#include "control/Velmoran3.h"

#include <ace/Thread_Manager.h>

#include <gtest/gtest.h>

using namespace controltest;

namespace {

// One object with a reference of the test's.
struct Control
{
    // The test's AddRef gives the object one reference, which Release or the destructor hands
    // back.
    Control() : object(new CVelmoran3())
    {
        object->AddRef();
    }
    ~Control()
    {
        // Release() nulls the pointer, so the destructor does not release a second time.
        if (object != nullptr)
            object->Release();
    }
    VARIANT_BOOL Init()
    {
        // ret starts FALSE, so a TRUE answer must have been written by InitVoIP; Close starts TRUE
        // for the same reason.
        VARIANT_BOOL ret = VARIANT_FALSE;
        EXPECT_EQ(S_OK, object->InitVoIP(VARIANT_FALSE, &ret));
        return ret;
    }
    VARIANT_BOOL Close()
    {
        VARIANT_BOOL ret = VARIANT_TRUE;
        EXPECT_EQ(S_OK, object->CloseVoIP(&ret));
        return ret;
    }
    void Release()
    {
        object->Release();
        object = nullptr;
    }
    // The static_cast through IKivVoIP picks the IUnknown that Advise and QueryInterface are
    // called on.
    IUnknown* Unknown() { return static_cast<IKivVoIP*>(object); }

    CVelmoran3* object;
};

// Counts every thread in ACE's process-wide manager, not only the control's, so the exact counts
// below hold only while no other ACE threads run.
size_t EngineThreads()
{
    return ACE_Thread_Manager::instance()->count_threads();
}

TEST(Velmoran3Test, InitTwiceAnswersFalseAndCloseWithoutInitToo)
{
    Control c;
    EXPECT_EQ(VARIANT_FALSE, c.Close());
    EXPECT_EQ(VARIANT_TRUE, c.Init());
    velmoran::client::ClientNode* node = c.object->GetClientNode();
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(VARIANT_FALSE, c.Init());
    EXPECT_EQ(node, c.object->GetClientNode());
    // The count is 1 after Init and 0 after Close while the object is still alive, so it counts
    // initialised objects, not allocated ones.
    EXPECT_EQ(1, CVelmoran3::GetInstanceCount());
    EXPECT_EQ(VARIANT_TRUE, c.Close());
    EXPECT_EQ(nullptr, c.object->GetClientNode());
    EXPECT_EQ(VARIANT_FALSE, c.Close());
    EXPECT_EQ(0, CVelmoran3::GetInstanceCount());
}

TEST(Velmoran3Test, InitCloseInitBuildsAFreshEngine)
{
    Control c;
    ASSERT_EQ(VARIANT_TRUE, c.Init());
    HWND first = c.object->GetEventHandler()->GetSinkWindow();
    ASSERT_EQ(VARIANT_TRUE, c.Close());
    // Close destroys the first engine's sink window; the next Init makes a new one.
    EXPECT_FALSE(IsWindow(first));
    ASSERT_EQ(VARIANT_TRUE, c.Init());
    HWND second = c.object->GetEventHandler()->GetSinkWindow();
    EXPECT_TRUE(IsWindow(second));
    EXPECT_NE(first, second);
    wchar_t title[64] = {};
    GetWindowTextW(second, title, 64);
    EXPECT_STREQ(L"Velmoran Event Sink", title);
    EXPECT_EQ(VARIANT_TRUE, c.Close());
}

TEST(Velmoran3Test, TwoObjectsShareTheHookAndTheLastCloseTakesItDown)
{
    Control a;
    Control b;
    ASSERT_EQ(VARIANT_TRUE, a.Init());
    // The first Init installs the hook; it stays while any object is still initialised.
    EXPECT_TRUE(HotKeyManager::HooksInstalled());
    ASSERT_EQ(VARIANT_TRUE, b.Init());
    EXPECT_EQ(2, CVelmoran3::GetInstanceCount());
    // Two reactor threads and two event threads.
    EXPECT_EQ(4u, EngineThreads());
    EXPECT_EQ(VARIANT_TRUE, a.Close());
    EXPECT_TRUE(HotKeyManager::HooksInstalled());
    // One Close takes away its own two threads, leaving the other object's two.
    EXPECT_EQ(2u, EngineThreads());
    EXPECT_EQ(VARIANT_TRUE, b.Close());
    EXPECT_FALSE(HotKeyManager::HooksInstalled());
    EXPECT_EQ(0u, EngineThreads());
}

TEST(Velmoran3Test, ReleasingWithoutCloseClosesFully)
{
    Control c;
    RecordingSink sink;
    Advise(c.Unknown(), &sink);
    ASSERT_EQ(VARIANT_TRUE, c.Init());
    HWND window = c.object->GetEventHandler()->GetSinkWindow();
    // An event queued before the release must be dropped, not delivered after it.
    c.object->GetEventHandler()->OnKicked();
    c.Release();
    EXPECT_EQ(0, CVelmoran3::GetInstanceCount());
    EXPECT_FALSE(HotKeyManager::HooksInstalled());
    EXPECT_EQ(0u, EngineThreads());
    EXPECT_FALSE(IsWindow(window));
    // Zero references means the connection point let go of the sink during the release.
    EXPECT_EQ(0u, sink.References());
    PumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(0u, sink.Count());
}

// A thread of the host's in ACE's thread manager: it runs until released,
// at most 30 s.
ACE_THR_FUNC_RETURN HoldUntilReleased(void* arg)
{
    // arg is the test's flag; the 30 s bound ends the thread even if the flag is never set.
    auto* released = static_cast<std::atomic<bool>*>(arg);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*released && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

TEST(Velmoran3Test, LastCloseDoesNotWaitForeverForAThreadNotItsOwn)
{
    std::atomic<bool> released{false};
    Control c;
    ASSERT_EQ(VARIANT_TRUE, c.Init());
    ASSERT_NE(-1, ACE_Thread_Manager::instance()->spawn(HoldUntilReleased, &released));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VARIANT_TRUE, c.Close());
    // Close must finish within 20 s although the host's thread may run for 30.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(0, CVelmoran3::GetInstanceCount());
    released = true;
    ACE_Time_Value limit(10);
    // After release, every ACE thread must end within 10 s; wait returns 0 when they have.
    EXPECT_EQ(0, ACE_Thread_Manager::instance()->wait(&limit, false, false));
}

TEST(Velmoran3Test, EventsFireOnTheInitThreadWhileItPumpsAndNotAfterClose)
{
    Control c;
    RecordingSink sink;
    DWORD cookie = Advise(c.Unknown(), &sink);
    ASSERT_EQ(VARIANT_TRUE, c.Init());
    EventHandler* handler = c.object->GetEventHandler();
    // Raised on another thread, the events are queued and delivered only on the Init thread while
    // it pumps messages.
    std::thread engine([handler] {
        handler->OnConnectSuccess();
        handler->OnAccepted(2);
    });
    engine.join();
    ASSERT_TRUE(PumpUntil([&] { return sink.Count() == 2; }));
    std::vector<Fired> fired = sink.Take();
    EXPECT_EQ(DISPID_ONCONNECTSUCCESS, fired[0].dispid);
    EXPECT_EQ(GetCurrentThreadId(), fired[0].thread);
    EXPECT_EQ(DISPID_ONACCEPTED, fired[1].dispid);

    // Queued but not yet delivered when the host closes: never fired.
    handler->OnKicked();
    handler->OnLoggedOut();
    EXPECT_EQ(VARIANT_TRUE, c.Close());
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, sink.Count());
    Unadvise(c.Unknown(), cookie);
}

TEST(Velmoran3Test, ObjectsOnTwoThreadsEachFireOnTheirOwn)
{
    // Each thread inits its own object, raises one event, pumps, and records the thread the event
    // arrived on.
    auto run = [](DWORD* firedOn) {
        Control c;
        RecordingSink sink;
        DWORD cookie = Advise(c.Unknown(), &sink);
        // If Init fails, firedOn stays 0 and the comparison with the thread id fails.
        if (c.Init() != VARIANT_TRUE)
            return;
        c.object->GetEventHandler()->OnServerUpdate();
        if (PumpUntil([&] { return sink.Count() == 1; }))
            *firedOn = sink.Take()[0].thread;
        c.Close();
        Unadvise(c.Unknown(), cookie);
    };
    DWORD firedA = 0;
    DWORD firedB = 0;
    DWORD threadA = 0;
    DWORD threadB = 0;
    std::thread a([&] {
        threadA = GetCurrentThreadId();
        run(&firedA);
    });
    std::thread b([&] {
        threadB = GetCurrentThreadId();
        run(&firedB);
    });
    a.join();
    b.join();
    EXPECT_EQ(threadA, firedA);
    EXPECT_EQ(threadB, firedB);
    EXPECT_EQ(0, CVelmoran3::GetInstanceCount());
    EXPECT_FALSE(HotKeyManager::HooksInstalled());
}

TEST(Velmoran3Test, HotKeysThroughTheHookReachTheHostAsEvents)
{
    Control c;
    RecordingSink sink;
    DWORD cookie = Advise(c.Unknown(), &sink);
    ASSERT_EQ(VARIANT_TRUE, c.Init());
    HotKeyManager::Instance()->RegisterHotKey(c.object->GetEventHandler(), 12, true, false, false, false, VK_F1);
    HotKeyManager::Instance()->InstallTestKeyHook(c.object->GetEventHandler());
    KeyboardHookInject(VK_CONTROL, true);
    KeyboardHookInject(VK_F1, true);
    KeyboardHookInject(VK_F1, true);
    KeyboardHookInject(VK_F1, false);
    KeyboardHookInject(VK_CONTROL, false);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count() == 6; }));
    std::vector<std::string> seen;
    for (const Fired& f : sink.Take())
        seen.push_back(std::to_string(f.dispid) + " " + f.args);
    // Six events for five key injections: the second F1 press adds no I4:112 entry; the I4:12
    // entries follow the Ctrl+F1 press and the F1 release.
    const std::vector<std::string> expected = {"20 BOOL:-1 I4:17", "18 BOOL:-1 I4:12", "20 BOOL:-1 I4:112",
                                               "18 BOOL:0 I4:12",  "20 BOOL:0 I4:112", "20 BOOL:0 I4:17"};
    EXPECT_EQ(expected, seen);

    // Closing forgets what the object registered.
    EXPECT_EQ(VARIANT_TRUE, c.Close());
    // Close removes this object's hot key registration from the shared manager.
    EXPECT_TRUE(HotKeyManager::Instance()->GetEntries().empty());
    Unadvise(c.Unknown(), cookie);
}

TEST(Velmoran3Test, MethodsAnswerThroughIDispatch)
{
    Control c;
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(S_OK, c.Unknown()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    const OLECHAR* name = L"initvoip";
    DISPID id = 0;
    // The lowercase name still finds InitVoIP's id, 1.
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(&name), 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(1, id);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BOOL;
    arg.boolVal = VARIANT_FALSE;
    // One positional argument and no named ones, in the order rgvarg, named ids, argument count,
    // named count.
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, dispatch->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                     nullptr));
    EXPECT_EQ(VT_BOOL, result.vt);
    EXPECT_EQ(VARIANT_TRUE, result.boolVal);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    // Member 2 takes no arguments and answers TRUE after the Init above.
    ASSERT_EQ(S_OK, dispatch->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr,
                                     nullptr));
    EXPECT_EQ(VARIANT_TRUE, result.boolVal);
    // An id with no member is refused with DISP_E_MEMBERNOTFOUND.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, dispatch->Invoke(118, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                                                      &result, nullptr, nullptr));
    dispatch->Release();
}

} // namespace
