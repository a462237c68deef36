// A host that closes its engine from inside its own handler of one of the
// engine's events, the natural thing to do on a failed or lost connection
// or a kick: the close returns at once, the handle is gone for every later
// call, and no event comes after it. Each session runs on a thread of its
// own under a time bound, so a close that waits for its own handler fails
// the test instead of hanging it.

#include "KivVoIPCETestSupport.h"
#include "client/ClientTestSupport.h"
#include "support/BoundedSession.h"

#include <gtest/gtest.h>

using namespace flattest;

namespace closefromhandler {

const LONG NO_SOUND = 0;
const milliseconds CLOSE_LIMIT(1000);
const milliseconds SESSION_LIMIT(30000);

struct CloseCase
{
    const char* name;
    UINT closeOn;
};

} // namespace closefromhandler

using namespace closefromhandler;

TEST(KivVoIPCECloseFromHandlerTest, AHostClosesItsEngineFromItsHandlerOfAnEvent)
{
    DaemonRun run;
    ASSERT_TRUE(run.Start());
    const CloseCase cases[] = {
        {"connect success", WM_KIVVOIP_CONNECTSUCCESS},
        {"connect failed", WM_KIVVOIP_CONNECTFAILED},
        {"kicked", WM_KIVVOIP_KICKED},
    };
    for (const CloseCase& c : cases) {
        testsupport::RunBoundedSession(c.name, SESSION_LIMIT, [&] {
            SCOPED_TRACE(c.name);
            HostWindow window;
            LONG h = 0;
            ASSERT_TRUE(KIV_InitVoIP(window.Handle(), FALSE, &h));
            BOOL closed = FALSE;
            bool closing = false;
            Clock::duration took{};
            size_t seenAtClose = 0;
            window.onMessage = [&](const Received& r) {
                if (r.message != c.closeOn || closing)
                    return;
                closing = true;
                const Clock::time_point start = Clock::now();
                closed = KIV_CloseVoIP(h);
                took = Clock::now() - start;
                seenAtClose = window.Messages().size();
            };
            ASSERT_TRUE(KIV_LaunchSoundSystem(h, NO_SOUND, -1, -1, 16000, 5, FALSE));
            if (c.closeOn == WM_KIVVOIP_KICKED) {
                // The daemon ends a kicked user's connection without a word;
                // a server that says "kicked" is scripted.
                clienttest::FakeServer server;
                ASSERT_TRUE(KIV_Connect(h, L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0));
                ASSERT_TRUE(server.Accept());
                ASSERT_TRUE(server.SendWelcome(5));
                uint16_t nodePort = 0;
                ASSERT_EQ(clienttest::ShortPacket(1, 5), server.udp.Receive(milliseconds(3000), &nodePort));
                server.udp.SendTo(clienttest::ShortPacket(2, 0), nodePort);
                ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_KIVVOIP_CONNECTSUCCESS) > 0; }));
                ASSERT_TRUE(server.Send("kicked"));
                ASSERT_TRUE(PumpUntil([&] { return closing; }));
            } else {
                // Nothing listens on a port just found free: the connection is refused.
                const LONG tcpPort = c.closeOn == WM_KIVVOIP_CONNECTFAILED ? testsupport::FreePort(SOCK_STREAM)
                                                                           : run.tcpPort;
                ASSERT_TRUE(KIV_Connect(h, L"127.0.0.1", tcpPort, run.udpPort, 0, 0));
                ASSERT_TRUE(PumpUntil([&] { return closing; }));
            }
            EXPECT_TRUE(closed);
            EXPECT_LT(took, CLOSE_LIMIT);
            // The handle names nothing any more, and nothing more arrives.
            EXPECT_FALSE(KIV_IsConnected(h));
            EXPECT_FALSE(KIV_Disconnect(h));
            EXPECT_FALSE(KIV_CloseVoIP(h));
            PumpUntil([] { return false; }, milliseconds(300));
            EXPECT_EQ(seenAtClose, window.Messages().size());
        }, [&] { run.Stop(); });
    }
}
