// A host that closes the control, or releases its last reference to it,
// from inside its sink's handler of one of the control's events: the close
// returns at once with the engine gone, later methods answer FALSE, and no
// event is fired after it. Each session runs on a thread of its own (which
// owns the control's hidden window) under a time bound, so a close that
// waits for its own handler fails the test instead of hanging it.
#include "ControlTestSupport.h"
#include "client/ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/SoundProperties.h"
#include "control/Velmoran3.h"
#include "daemon/DaemonTestSupport.h"
#include "support/BoundedSession.h"

#include <gtest/gtest.h>

using namespace controltest;

namespace closefromsink {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds CLOSE_LIMIT(1000);
const milliseconds SESSION_LIMIT(30000);

struct SinkCase
{
    const char* name;
    DISPID closeOn;
    bool release;  // releases the host's last reference instead of CloseVoIP
};

} // namespace closefromsink

using namespace closefromsink;

TEST(Velmoran3CloseFromSinkTest, AHostClosesOrReleasesTheControlFromItsSink)
{
    testsupport::LoopbackDaemon run;
    ASSERT_TRUE(run.Start());
    const SinkCase cases[] = {
        {"close on connect success", DISPID_ONCONNECTSUCCESS, false},
        {"close on connect failed", DISPID_ONCONNECTFAILED, false},
        {"close on kicked", DISPID_ONKICKED, false},
        {"release on connect success", DISPID_ONCONNECTSUCCESS, true},
        {"release on kicked", DISPID_ONKICKED, true},
    };
    for (const SinkCase& c : cases) {
        testsupport::RunBoundedSession(c.name, SESSION_LIMIT, [&] {
            SCOPED_TRACE(c.name);
            CVelmoran3* control = new CVelmoran3();
            control->AddRef();
            RecordingSink sink;
            const DWORD cookie = Advise(static_cast<IKivVoIP*>(control), &sink);
            VARIANT_BOOL ret = VARIANT_FALSE;
            control->InitVoIP(VARIANT_FALSE, &ret);
            ASSERT_EQ(VARIANT_TRUE, ret);

            bool closing = false;
            VARIANT_BOOL closed = VARIANT_FALSE;
            Clock::duration took{};
            size_t firedAtClose = 0;
            sink.onInvoke = [&](DISPID id) {
                if (id != c.closeOn || closing)
                    return S_OK;
                closing = true;
                const Clock::time_point start = Clock::now();
                if (c.release) {
                    control->Release();
                    control = nullptr;
                    closed = VARIANT_TRUE;
                } else {
                    control->CloseVoIP(&closed);
                }
                took = Clock::now() - start;
                firedAtClose = sink.Count() + 1;
                return S_OK;
            };

            velmoran::client::ClientNode* node = control->GetClientNode();
            ASSERT_TRUE(node->InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2));
            if (c.closeOn == DISPID_ONKICKED) {
                // The daemon ends a kicked user's connection without a word;
                // a server that says "kicked" is scripted.
                clienttest::FakeServer server;
                ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
                ASSERT_TRUE(server.Accept());
                ASSERT_TRUE(server.SendWelcome(5));
                uint16_t nodePort = 0;
                ASSERT_EQ(clienttest::ShortPacket(1, 5), server.udp.Receive(milliseconds(3000), &nodePort));
                server.udp.SendTo(clienttest::ShortPacket(2, 0), nodePort);
                ASSERT_TRUE(PumpUntil([&] { return sink.Find(DISPID_ONCONNECTSUCCESS).dispid != 0; }));
                ASSERT_TRUE(server.Send("kicked"));
                ASSERT_TRUE(PumpUntil([&] { return closing; }));
            } else {
                // Nothing listens on a port just found free: the connection is refused.
                const uint16_t tcpPort =
                    c.closeOn == DISPID_ONCONNECTFAILED ? testsupport::FreePort(SOCK_STREAM) : run.tcpPort;
                ASSERT_TRUE(node->Connect(L"127.0.0.1", tcpPort, run.udpPort, 0, 0, 0));
                ASSERT_TRUE(PumpUntil([&] { return closing; }));
            }
            EXPECT_EQ(VARIANT_TRUE, closed);
            EXPECT_LT(took, CLOSE_LIMIT);
            EXPECT_EQ(0, CVelmoran3::GetInstanceCount());
            if (control != nullptr) {
                VARIANT_BOOL again = VARIANT_TRUE;
                control->CloseVoIP(&again);
                EXPECT_EQ(VARIANT_FALSE, again);
                EXPECT_EQ(nullptr, control->GetClientNode());
            }
            PumpFor(milliseconds(300));
            EXPECT_EQ(firedAtClose, sink.Count());
            if (control != nullptr) {
                Unadvise(static_cast<IKivVoIP*>(control), cookie);
                control->Release();
            }
            // The control let go of the sink, released or closed.
            EXPECT_EQ(0u, sink.References());
        }, [&] { run.Stop(); });
    }
}
