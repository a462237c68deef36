// The control against the real velmorand on 127.0.0.1: the engine's
// reports reach the host as events, on the InitVoIP thread while it takes
// messages, texts included; closing the control disconnects.
#include "ControlTestSupport.h"

#include "client/ClientNode.h"
#include "client/SoundProperties.h"
#include "control/ControlEventHandler.h"
#include "control/Velmoran3.h"
#include "daemon/DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

using namespace controltest;
using velmoran::client::ClientNode;

namespace {

// The daemon in a temporary directory on free ports, stopped by its pid.
class DaemonRun : public testsupport::LoopbackDaemon
{
public:
    // Waits until a line of the daemon's log holds `part` and "disconnected.".
    bool LogShows(const std::string& part)
    {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        do {
            std::ifstream log(daemon.WorkFile("KivVoIP.log"));
            for (std::string line; std::getline(log, line);) {
                if (line.find(part) != std::string::npos && line.find("disconnected.") != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < end);
        return false;
    }
};

// One control with its sink, initialised on the calling thread.
struct DaemonHost
{
    DaemonHost() : control(new CVelmoran3())
    {
        control->AddRef();
        cookie = Advise(static_cast<IKivVoIP*>(control), &sink);
        VARIANT_BOOL ret = VARIANT_FALSE;
        control->InitVoIP(VARIANT_FALSE, &ret);
        initialised = ret == VARIANT_TRUE;
    }
    ~DaemonHost()
    {
        Unadvise(static_cast<IKivVoIP*>(control), cookie);
        control->Release();
    }

    ClientNode* Node() { return control->GetClientNode(); }

    bool Connect(const DaemonRun& run)
    {
        return Node()->InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2) &&
               Node()->Connect(L"127.0.0.1", run.tcpPort, run.udpPort, 0, 0, 0) && WaitFor(DISPID_ONCONNECTSUCCESS);
    }

    bool WaitFor(DISPID id)
    {
        return PumpUntil([&] { return sink.Find(id).dispid == id; });
    }

    CVelmoran3* control;
    RecordingSink sink;
    DWORD cookie = 0;
    bool initialised = false;
};

TEST(Velmoran3DaemonTest, ConnectLoginAndTextsArriveAsEventsOnTheHostThread)
{
    DaemonRun run;
    ASSERT_TRUE(run.Start());
    DaemonHost alice;
    ASSERT_TRUE(alice.initialised);
    ASSERT_TRUE(alice.Connect(run));
    EXPECT_EQ(GetCurrentThreadId(), alice.sink.Find(DISPID_ONCONNECTSUCCESS).thread);

    ASSERT_TRUE(alice.Node()->DoLogin(L"alice", L""));
    ASSERT_TRUE(alice.WaitFor(DISPID_ONLISTCOMMANDCOMPLETED));
    const int aliceId = alice.Node()->GetUserID();
    EXPECT_EQ("I4:" + std::to_string(aliceId), alice.sink.Find(DISPID_ONACCEPTED).args);
    int rootId = 0;
    {
        ACE_Guard<ACE_Lock> guard(alice.Node()->GetReactorLock());
        velmoran::client::clientchannel_t root = alice.Node()->GetRootChannel();
        ASSERT_TRUE(root);
        rootId = root->GetChannelID();
    }
    EXPECT_EQ("I4:" + std::to_string(rootId), alice.sink.Find(DISPID_ONADDCHANNEL).args);
    for (const Fired& f : alice.sink.Take())
        EXPECT_EQ(GetCurrentThreadId(), f.thread);

    // A second host on the same thread sends alice a private and a channel message.
    DaemonHost bob;
    ASSERT_TRUE(bob.initialised);
    ASSERT_TRUE(bob.Connect(run));
    ASSERT_TRUE(bob.Node()->DoLogin(L"bob", L""));
    ASSERT_TRUE(bob.WaitFor(DISPID_ONLISTCOMMANDCOMPLETED));
    const int bobId = bob.Node()->GetUserID();
    ASSERT_TRUE(alice.Node()->DoJoinChannel(L"/", L"", L"", L""));
    ASSERT_TRUE(alice.WaitFor(DISPID_ONJOINEDCHANNEL));
    ASSERT_TRUE(bob.Node()->DoJoinChannel(L"/", L"", L"", L""));
    ASSERT_TRUE(bob.WaitFor(DISPID_ONJOINEDCHANNEL));

    ASSERT_TRUE(bob.Node()->DoUserMessage(aliceId, L"hi alice"));
    ASSERT_TRUE(alice.WaitFor(DISPID_ONUSERMESSAGE));
    EXPECT_EQ("BSTR:hi alice I4:" + std::to_string(bobId), alice.sink.Find(DISPID_ONUSERMESSAGE).args);

    ASSERT_TRUE(bob.Node()->DoChannelMessage(L"hello room"));
    ASSERT_TRUE(alice.WaitFor(DISPID_ONCHANNELMESSAGE));
    EXPECT_EQ("BSTR:hello room I4:" + std::to_string(bobId) + " I4:" + std::to_string(rootId),
              alice.sink.Find(DISPID_ONCHANNELMESSAGE).args);

    // A text is taken out of its store once: the same ids again, or ids
    // never given, fire nothing.
    alice.sink.Take();
    HWND window = alice.control->GetEventHandler()->GetSinkWindow();
    EXPECT_EQ(1, SendMessageW(window, WM_KIVVOIP_USERMESSAGE, bobId, 1));
    EXPECT_EQ(1, SendMessageW(window, WM_KIVVOIP_CHANNELMESSAGE, rootId, 1));
    EXPECT_EQ(1, SendMessageW(window, WM_KIVVOIP_USERMESSAGE, bobId, 999));
    EXPECT_EQ(1, SendMessageW(window, WM_KIVVOIP_BROADCASTMESSAGE, bobId, 999));
    EXPECT_EQ(0u, alice.sink.Count());

    // Closing the control disconnects it: the daemon sees alice go.
    VARIANT_BOOL ret = VARIANT_FALSE;
    EXPECT_EQ(S_OK, alice.control->CloseVoIP(&ret));
    EXPECT_EQ(VARIANT_TRUE, ret);
    EXPECT_TRUE(run.LogShows("User #" + std::to_string(aliceId) + " "));
    EXPECT_EQ(S_OK, bob.control->CloseVoIP(&ret));
}

} // namespace
