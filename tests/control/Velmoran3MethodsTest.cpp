// The control's methods driven through IDispatch::Invoke as a host drives
// them: every dispatch id in three states (not initialised, initialised,
// connected to a scripted server), the range checks, the command lines the
// server receives, and the records filled from the server's lines.

#include "ControlTestSupport.h"
#include "InvokeTestSupport.h"
#include "client/ClientTestSupport.h"
#include "support/LockHeldElsewhere.h"

#include "control/Velmoran3.h"

#include "platform/MmMixer.h"
#include "platform/WinUser.h"

#include <ace/Guard_T.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace invoketest;
using namespace clienttest;

namespace {

// The peer's user id, the same as `userid=7` in ScriptMirror's adduser line.
const int PEER_ID = 7;
// These are the expected answers in CallText's text form: a LONG, a BSTR, or a record left zeroed
// (RZ) or filled (RS).
const char* const L0 = "I4 0";
const char* const LM1 = "I4 -1";
const char* const L100 = "I4 100";
const char* const SN = "BSTR null";
const char* const RZ = "RECORD zero";
const char* const RS = "RECORD set";

// One control object, called only through IDispatch, and the fake server it may reach.
class ControlTest : public ::testing::Test
{
protected:
    ControlTest()
    {
        // No mixer: the mixer methods answer the same in every state.
        MixerInstallDeviceModel({});
        // The fixture holds the only reference of its own. `dispatch` is borrowed through the
        // IKivVoIP base and is never released separately.
        m_control = new CVelmoran3();
        m_control->AddRef();
        dispatch = static_cast<IKivVoIP*>(m_control);
    }
    ~ControlTest() override
    {
        Call(2);  // CloseVoIP: a no-op when not initialised
        m_control->Release();
        MixerUseSoundCards();
    }

    // `kept`, when given, receives the raw result VARIANT so a test can read a record's fields;
    // the caller must then clear it, which Kept does.
    std::string Call(DISPID id, std::vector<Arg> args = {}, VARIANT* kept = nullptr)
    {
        return CallText(dispatch, id, std::move(args), kept);
    }

    // Dispid 1 takes one boolean, and initialising counts only when it answers BT.
    bool Initialise() { return Call(1, {Bool(false)}) == BT; }

    // Sound system 0, then TCP: the server has accepted, nothing said yet.
    bool StartConnecting()
    {
        // Dispid 3 sets up sound system 0 at 16000 Hz, and dispid 5 then connects to the fake
        // server's TCP and UDP ports. The `&&` chain stops at the first failing step, and Accept
        // waits for the TCP connection.
        return Call(3, {I4(0), I4(-1), I4(-1), I4(16000), I4(5), Bool(false)}) == BT &&
               Call(5, {Str(L"127.0.0.1"), I4(server.TcpPort()), I4(server.UdpPort()), I4(0), I4(0)}) == BT &&
               server.Accept();
    }

    // The welcome, the first hello and its acknowledgement.
    bool FinishConnecting()
    {
        uint16_t nodeUdpPort = 0;
        // After the welcome, the node must send the hello ShortPacket(1, OWN_ID) within 3 s. Its
        // UDP port is learned from that packet so the acknowledgement can be sent back to it.
        if (!server.SendWelcome(OWN_ID) || server.udp.Receive(milliseconds(3000), &nodeUdpPort) != ShortPacket(1, OWN_ID))
            return false;
        server.udp.SendTo(ShortPacket(2, 0), nodeUdpPort);
        // Per its row, dispid 27 answers BT only once connected, so polling it waits until the
        // acknowledgement has taken effect.
        return WaitUntil([&] { return Call(27) == BT; });
    }

    // Root 1, "/a/" 2 with the peer in it, the own user joined there, a file.
    bool ScriptMirror()
    {
        // The quota and file size of 5000000000 exceed a LONG for the saturation checks, and the
        // UTF-8 bytes in the topic and nickname check the conversion to wide text.
        const std::vector<std::string> lines = {
                 std::string("addchannel channel=\"/\" channelid=1 topic=\"root\""),
                 std::string("addchannel channel=\"/a/\" channelid=2 topic=\"t\xc3\xa9\" protected=1 operators=[7]"
                             " diskquota=5000000000 maxusers=20 usercount=3"),
                 "adduser userid=7 nickname=\"b\xc3\xb6" "b\" address=\"127.0.0.1\" soundport=4000 channel=\"/a/\""
                 " channelid=2 bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=1"
                 " statusmessage=\"busy\" version=\"3.0.0.1\" packetprotocol=7",
                 std::string("joined channel=\"/a/\" channelid=2"),
                 std::string("addfile channel=\"/a/\" filename=\"big.bin\" filesize=5000000000"),
             };
        for (const std::string& line : lines)
            if (!server.Send(line))
                return false;
        // The wait ends when dispid 86 counts one file in channel 2 and dispid 45 answers 2. By
        // then the last line, the file, has been taken in.
        return WaitUntil([&] { return Call(86, {I4(2)}) == "I4 1" && Call(45) == "I4 2"; });
    }

    // Connect runs all four steps in order and stops at the first one that fails.
    bool Connect() { return Initialise() && StartConnecting() && FinishConnecting() && ScriptMirror(); }

    // The node comes from the control and is used here only after Connect.
    velmoran::client::ClientNode* Node() const { return m_control->GetClientNode(); }

    IDispatch* dispatch = nullptr;
    FakeServer server;

private:
    CVelmoran3* m_control = nullptr;
};

// A gate names what a row's method needs, which is why the row fails in the earlier states.
// RunRows compares only the three answer columns.
enum Gate
{
    ALWAYS,      // answers in every state
    INITIALISED, // needs InitVoIP
    CONNECTED,   // needs the server's answer on UDP
    LOOPBACK     // needs a loopback test held
};

// Each row covers one dispatch id with its expected answers in the three states. A null column
// means the answer is not compared; the call must still not come back as an HRESULT failure.
struct Row
{
    DISPID id;
    Gate gate;
    std::function<std::vector<Arg>(Scratch&)> args; // null: zeros and empty texts
    const char* failed;        // the answer when the gate fails
    const char* initialised;   // the answer once initialised (null: not checked)
    const char* connected;     // the answer once connected (null: not checked)
    // A disturbing row is skipped in the connected state and called at the end of
    // EveryMethodAnswersByItsGateInThreeStates instead.
    bool disturbs = false;     // leaves the connected state: not called there
};

// ARGS makes a lambda taking the row's Scratch, so by-reference arguments can point at its fields;
// `(void)s` covers the rows that never use it.
#define ARGS(...) [](Scratch& s) -> std::vector<Arg> { (void)s; return {__VA_ARGS__}; }

const std::vector<Row>& Rows()
{
    // The table is built once and runs in id order within a state, so a setter's row precedes its
    // getter's. Row 21 sets 1500 and row 22 then reads "I4 1500"; rows 109/110, 111/112 and
    // 102/103 pair up the same way.
    static const std::vector<Row> rows = {
        {3, INITIALISED, nullptr, B0, B0, B0},
        {4, INITIALISED, nullptr, B0, BT, nullptr, true},
        {5, INITIALISED, nullptr, B0, B0, B0},
        {6, INITIALISED, nullptr, B0, BT, nullptr, true},
        {7, INITIALISED, nullptr, L0, L0, L0},
        {8, INITIALISED, nullptr, L0, L0, L0},
        {9, INITIALISED, nullptr, LM1, LM1, LM1},
        {10, INITIALISED, nullptr, LM1, LM1, LM1},
        {11, INITIALISED, nullptr, SN, SN, SN},
        {12, INITIALISED, nullptr, SN, SN, SN},
        {13, INITIALISED, nullptr, L0, "I4 255", nullptr},
        {14, INITIALISED, ARGS(I4(100)), B0, nullptr, nullptr},
        {15, INITIALISED, nullptr, B0, nullptr, nullptr},
        {16, INITIALISED, nullptr, B0, nullptr, nullptr},
        {17, INITIALISED, nullptr, B0, BT, BT},
        {18, INITIALISED, nullptr, B0, B0, B0},
        {19, INITIALISED, ARGS(I4(4)), B0, BT, BT},
        {20, INITIALISED, nullptr, L0, nullptr, nullptr},
        {21, INITIALISED, ARGS(I4(1500)), B0, BT, BT},
        {22, INITIALISED, nullptr, L0, "I4 1500", "I4 1500"},
        {23, INITIALISED, nullptr, B0, nullptr, nullptr},
        {24, INITIALISED, nullptr, B0, nullptr, nullptr},
        {25, INITIALISED, nullptr, L0, L0, L0},
        {26, INITIALISED, nullptr, B0, B0, B0},
        {27, INITIALISED, nullptr, B0, B0, BT},
        {28, INITIALISED, nullptr, B0, B0, BT},
        {29, INITIALISED, ARGS(I4(1), Bool(true), Bool(false), Bool(false), Bool(false), I4(0)), B0, BT, BT},
        {30, INITIALISED, ARGS(I4(1)), B0, BT, BT},
        {31, INITIALISED, nullptr, B0, B0, B0},
        {32, LOOPBACK, nullptr, B0, B0, B0},
        {33, INITIALISED, ARGS(I4(16000), I4(5)), L0, "I4 640", "I4 640"},
        {34, INITIALISED, ARGS(I4(16000), I4(5)), L0, "I4 98", "I4 98"},
        {35, CONNECTED, ARGS(Str(L"me"), Str(L"")), B0, B0, BT},
        {36, CONNECTED, ARGS(Str(L"/b/"), Str(L""), Str(L""), Str(L"")), B0, B0, BT},
        {37, CONNECTED, ARGS(Str(L"me2")), B0, B0, BT},
        {38, CONNECTED, ARGS(I4(1), Str(L"away")), B0, B0, BT},
        {39, CONNECTED, ARGS(I4(PEER_ID), Str(L"hi")), B0, B0, BT},
        {40, CONNECTED, ARGS(Str(L"all")), B0, B0, BT},
        {41, CONNECTED, ARGS(I4(PEER_ID)), B0, B0, BT},
        {42, CONNECTED, ARGS(I4(PEER_ID)), B0, B0, BT},
        {43, INITIALISED, nullptr, RZ, RZ, RS},
        {44, CONNECTED, nullptr, LM1, LM1, "I4 1"},
        {45, INITIALISED, nullptr, LM1, L0, "I4 2"},
        {46, CONNECTED, ARGS(I4(2)), RZ, RZ, RS},
        {47, CONNECTED, ARGS(I4(PEER_ID), I4(2)), B0, B0, BT},
        {48, INITIALISED, nullptr, LM1, L0, "I4 5"},
        {49, CONNECTED, ARGS(I4(PEER_ID)), RZ, RZ, RS},
        {50, CONNECTED, ARGS(I4(PEER_ID), I4(100)), B0, B0, BT},
        {51, CONNECTED, ARGS(I4(PEER_ID)), L0, L0, L100},
        {52, CONNECTED, ARGS(I4(PEER_ID), Bool(true)), B0, B0, BT},
        {53, CONNECTED, ARGS(I4(PEER_ID)), B0, B0, BT},
        {54, INITIALISED, ARGS(I4(99), R4(1), R4(2), R4(3)), B0, B0, B0},
        {55, INITIALISED, ARGS(I4(99), RefR4(&s.x), RefR4(&s.y), RefR4(&s.z)), B0, B0, B0},
        {56, INITIALISED, ARGS(Bool(true)), B0, BT, BT},
        {57, INITIALISED, nullptr, B0, BT, BT},
        {58, INITIALISED, nullptr, B0, BT, BT},
        {59, INITIALISED, nullptr, B0, BT, BT},
        {60, INITIALISED, nullptr, L0, L0, nullptr},
        {61, INITIALISED, nullptr, L0, L0, nullptr},
        {62, INITIALISED, ARGS(I4(2)), SN, SN, "BSTR \"/a/\""},
        {63, ALWAYS, nullptr, "BSTR \"\"", "BSTR \"\"", "BSTR \"\""},
        {64, ALWAYS, nullptr, L0, L0, L0},
        {65, ALWAYS, ARGS(I4(201)), "BSTR \"Incorrect channel password\"", "BSTR \"Incorrect channel password\"",
         "BSTR \"Incorrect channel password\""},
        {66, ALWAYS, ARGS(Bool(true)), BT, BT, BT},
        {67, CONNECTED, nullptr, B0, B0, BT},
        {68, CONNECTED, nullptr, B0, B0, BT},
        {69, ALWAYS, nullptr, B0, B0, B0},
        {70, ALWAYS, nullptr, B0, B0, B0},
        {71, ALWAYS, nullptr, B0, B0, B0},
        {72, ALWAYS, nullptr, L0, L0, L0},
        {73, ALWAYS, ARGS(I4(0), I4(3)), B0, B0, B0},
        {74, ALWAYS, ARGS(I4(0), I4(3)), B0, B0, B0},
        {75, ALWAYS, ARGS(I4(0), I4(3), I4(5)), B0, B0, B0},
        {76, ALWAYS, ARGS(I4(0), I4(3)), L0, L0, L0},
        {77, ALWAYS, nullptr, B0, B0, B0},
        {78, ALWAYS, nullptr, B0, B0, B0},
        {79, ALWAYS, nullptr, L0, L0, L0},
        {80, ALWAYS, nullptr, "BSTR \"\"", "BSTR \"\"", "BSTR \"\""},
        {81, ALWAYS, nullptr, B0, B0, B0},
        {82, ALWAYS, nullptr, B0, B0, B0},
        {83, CONNECTED, nullptr, B0, B0, B0},
        {84, CONNECTED, nullptr, B0, B0, B0},
        {85, CONNECTED, nullptr, B0, B0, B0},
        {86, CONNECTED, ARGS(I4(2)), L0, L0, "I4 1"},
        {87, CONNECTED, ARGS(I4(2), I4(-5)), RZ, RZ, RZ},
        {88, CONNECTED, ARGS(I4(2), I4(0)), RZ, RZ, RS},
        {89, INITIALISED, nullptr, RZ, RZ, RZ},
        {90, INITIALISED, nullptr, B0, B0, B0},
        {91, INITIALISED, nullptr, B0, BT, BT},
        {92, INITIALISED, nullptr, B0, BT, BT},
        {93, INITIALISED, nullptr, B0, nullptr, nullptr, true},
        {94, INITIALISED, nullptr, B0, B0, B0},
        {95, CONNECTED, ARGS(Str(L"to all")), B0, B0, BT},
        {96, INITIALISED, ARGS(Str(L"127.0.0.1")), B0, BT, B0},
        {97, INITIALISED, nullptr, B0, nullptr, nullptr},
        {98, INITIALISED, nullptr, B0, BT, BT},
        {99, INITIALISED, ARGS(I4(PEER_ID), I4(2000)), B0, B0, BT},
        {100, INITIALISED, ARGS(I4(PEER_ID)), L100, L100, "I4 2000"},
        {101, ALWAYS, nullptr, "BSTR \"3.0.0.1\"", "BSTR \"3.0.0.1\"", "BSTR \"3.0.0.1\""},
        {102, INITIALISED, ARGS(I4(2)), B0, BT, BT},
        {103, INITIALISED, nullptr, L0, "I4 2", "I4 2"},
        {104, CONNECTED, ARGS(I4(PEER_ID), UI4(255)), B0, B0, BT},
        {105, CONNECTED, ARGS(I4(PEER_ID), UI4(1)), B0, B0, BT},
        {106, INITIALISED, nullptr, B0, nullptr, nullptr},
        {107, INITIALISED, ARGS(Agc(&s.agc)), B0, B0, B0},
        {108, INITIALISED, nullptr, RZ, RZ, RZ},
        {109, INITIALISED, ARGS(I4(7)), B0, BT, BT},
        {110, INITIALISED, nullptr, LM1, "I4 7", "I4 7"},
        {111, INITIALISED, ARGS(I4(90)), B0, BT, BT},
        {112, INITIALISED, nullptr, LM1, "I4 90", "I4 90"},
        {113, INITIALISED, ARGS(Str(L"/nonexistent/x.wav"), Bool(false)), B0, B0, B0},
        {114, INITIALISED, nullptr, B0, BT, BT},
        {115, INITIALISED, nullptr, B0, B0, B0},
        {116, INITIALISED, ARGS(I4(99), Bool(true), Bool(false)), B0, B0, B0},
        {117, INITIALISED, ARGS(I4(99), RefBool(&s.left), RefBool(&s.right)), B0, B0, B0},
    };
    return rows;
}

enum State
{
    NOT_INITIALISED,
    JUST_INITIALISED,
    CONNECTED_TO_SERVER
};

// Runs every row in one state; rows whose answer that state checks must give it.
void RunRows(State state, const std::function<std::string(DISPID, std::vector<Arg>)>& call)
{
    // Rows run in table order, and each starts from a fresh Scratch.
    for (const Row& row : Rows()) {
        if (state == CONNECTED_TO_SERVER && row.disturbs)
            continue;
        SCOPED_TRACE("dispid " + std::to_string(row.id) + " state " + std::to_string(state));
        Scratch scratch;
        // Rows without their own arguments get DefaultArgs for the id: zeros and empty texts in
        // the method's parameter slots.
        std::vector<Arg> args = row.args ? row.args(scratch) : DefaultArgs(row.id, scratch);
        // A WM_NULL is posted to this thread's queue before dispid 66 is called with true, so a
        // wait on messages has one to find and returns.
        if (row.id == 66)
            PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
        const std::string answer = call(row.id, std::move(args));
        // The state picks the column: failed, initialised or connected.
        const char* expected = state == NOT_INITIALISED    ? row.failed
                               : state == JUST_INITIALISED ? row.initialised
                                                           : row.connected;
        if (expected != nullptr) {
            EXPECT_EQ(expected, answer);
        } else {
            // A null expectation only requires that the answer does not begin with "HRESULT", that
            // is, that Invoke itself did not fail.
            EXPECT_NE(0u, answer.find("HRESULT")) << answer;
        }
        // By-reference arguments are left alone by a method that fails.
        if (row.id == 55 || row.id == 117) {
            // Rows 55 and 117 ask about user 99, which never exists, and answer B0 in every state.
            // The scratch values must therefore come back unchanged.
            EXPECT_EQ(1.5f, scratch.x);
            EXPECT_EQ(7, scratch.left);
        }
    }
}

} // namespace

// The table must cover dispatch ids 3 to 117 exactly once each; ids 1 and 2 are called by the
// fixture and the tests themselves.
TEST(ControlInvokeTable, CoversEveryDispatchIdButTheLifeMethods)
{
    std::map<DISPID, int> seen;
    for (const Row& row : Rows())
        ++seen[row.id];
    // `seen[id]` inserts a zero for a missing id, so the size check must come after this loop. The
    // range 3..117 holds 117 - 3 + 1 = 115 ids.
    for (DISPID id = 3; id <= 117; ++id)
        EXPECT_EQ(1, seen[id]) << "dispid " << id;
    EXPECT_EQ(115u, seen.size());
}

TEST_F(ControlTest, EveryMethodAnswersByItsGateInThreeStates)
{
    auto call = [&](DISPID id, std::vector<Arg> args) { return Call(id, std::move(args)); };
    EXPECT_EQ(B0, Call(2));                   // CloseVoIP without InitVoIP
    EXPECT_EQ(B0, Call(66, {Bool(false)}));  // no hidden window to wait on
    RunRows(NOT_INITIALISED, call);

    ASSERT_TRUE(Initialise());
    EXPECT_EQ(B0, Call(1, {Bool(false)}));  // twice: refused, nothing built
    RunRows(JUST_INITIALISED, call);

    ASSERT_TRUE(StartConnecting());
    ASSERT_TRUE(FinishConnecting());
    ASSERT_TRUE(ScriptMirror());
    // The connected state is reached through the same three helpers that Connect chains.
    RunRows(CONNECTED_TO_SERVER, call);

    // The rows that would leave the connected state.
    EXPECT_EQ(BT, Call(6));
    // After dispid 6, dispid 27 answers B0, so that call has left the connected state.
    EXPECT_EQ(B0, Call(27));
    EXPECT_EQ(BT, Call(4));
    EXPECT_EQ(B0, Call(28));
    // CloseVoIP succeeds once; the second call answers B0 because nothing is initialised any more.
    EXPECT_EQ(BT, Call(2));
    EXPECT_EQ(B0, Call(2));
}

TEST_F(ControlTest, RangesAreCheckedBeforeTheEngine)
{
    ASSERT_TRUE(Initialise());
    struct Case
    {
        DISPID id;
        std::vector<LONG> args;
        const char* answer;
        DISPID probe;      // a getter that shows whether the engine was touched
        const char* probed;
    };
    // Refused values leave the engine untouched, as the probes show. Dispid 21 refuses 99 and 8001
    // while 22 still reads 1000, then takes 100 and 8000, so the range is 100..8000. Dispid 102
    // refuses 4 and -1 and takes 3, and dispid 14 refuses 256 and -1 while 13 stays at 255. Cases
    // run in order, so each probe shows the last accepted value.
    const Case kBeforeSound[] = {
        {3, {0, -1, -1, 11025, 5, 0}, B0, 28, B0},
        {3, {0, -1, -1, 16000, 0, 0}, B0, 28, B0},
        {3, {0, -1, -1, 16000, 11, 0}, B0, 28, B0},
        {33, {11025, 5}, L0, 0, nullptr},
        {34, {11025, 5}, "I4 14", 0, nullptr},
        {9, {0, -1}, LM1, 0, nullptr},
        {9, {0, 0}, LM1, 0, nullptr},
        {21, {99}, B0, 22, "I4 1000"},
        {21, {8001}, B0, 22, "I4 1000"},
        {21, {100}, BT, 22, "I4 100"},
        {21, {8000}, BT, 22, "I4 8000"},
        {102, {4}, B0, 103, L0},
        {102, {-1}, B0, 103, L0},
        {102, {3}, BT, 103, "I4 3"},
        {14, {256}, B0, 13, "I4 255"},
        {14, {-1}, B0, 13, "I4 255"},
    };
    auto run = [&](const Case& c) {
        SCOPED_TRACE("dispid " + std::to_string(c.id) + " first arg " + std::to_string(c.args.empty() ? 0 : c.args[0]));
        Scratch scratch;
        std::vector<Arg> args = DefaultArgs(c.id, scratch);
        // Given values overwrite the default arguments by position, and VT_BOOL slots stay
        // booleans; values beyond the default count are dropped.
        for (size_t i = 0; i < c.args.size() && i < args.size(); ++i) {
            if (args[i].v.vt == VT_BOOL)
                args[i] = Bool(c.args[i] != 0);
            else
                args[i] = I4(c.args[i]);
        }
        EXPECT_EQ(c.answer, Call(c.id, std::move(args)));
        // A probe of 0 means the case has no getter to check.
        if (c.probe != 0) {
            EXPECT_EQ(c.probed, Call(c.probe));
        }
    };
    for (const Case& c : kBeforeSound)
        run(c);

    ASSERT_TRUE(StartConnecting());
    ASSERT_TRUE(FinishConnecting());
    ASSERT_TRUE(ScriptMirror());
    // Once connected, dispid 19 takes 0..20 and dispid 50 takes 0..255 for a known user but
    // refuses user 99. Dispid 99 refuses 99 and 8001, and dispid 100 for the unknown user 99
    // answers 100.
    const Case kConnected[] = {
        // Without a capture device the level is not kept: only the answers show here.
        {19, {7}, BT, 0, nullptr},
        {19, {21}, B0, 0, nullptr},
        {19, {-1}, B0, 0, nullptr},
        {19, {20}, BT, 0, nullptr},
        {50, {PEER_ID, 80}, BT, 0, nullptr},
        {50, {PEER_ID, 256}, B0, 0, nullptr},
        {50, {PEER_ID, -1}, B0, 0, nullptr},
        {50, {99, 10}, B0, 0, nullptr},
        {99, {PEER_ID, 99}, B0, 0, nullptr},
        {99, {PEER_ID, 8001}, B0, 0, nullptr},
        {100, {99}, L100, 0, nullptr},
    };
    for (const Case& c : kConnected)
        run(c);
    // The 80 accepted for the peer stays. Both refused calls to dispid 99 leave the peer's value
    // at 1000, since this fixture never set it.
    EXPECT_EQ("I4 80", Call(51, {I4(PEER_ID)}));
    EXPECT_EQ("I4 1000", Call(100, {I4(PEER_ID)}));
    // The bind address cannot change while connected; the old text stays.
    EXPECT_EQ(B0, Call(96, {Str(L"10.0.0.1")}));
}

TEST_F(ControlTest, BindTextsThatDoNotFitOrParseSendNothing)
{
    ASSERT_TRUE(Initialise());
    ASSERT_EQ(BT, Call(3, {I4(0), I4(-1), I4(-1), I4(16000), I4(5), Bool(false)}));
    // A 300-character bind text is refused outright.
    const std::wstring tooLong(300, L'1');
    EXPECT_EQ(B0, Call(96, {Str(tooLong.c_str())}));
    // 85 three-byte characters are 255 bytes: they fit, and fail only as an address.
    const std::wstring fits(85, L'\u20ac');
    EXPECT_EQ(BT, Call(96, {Str(fits.c_str())}));
    // Each of these texts is stored (BT), but connecting and dispid 26 then answer B0. The server
    // sees no connection within 200 ms.
    for (const wchar_t* text : {L"not an address", L"255.255.255.255", L"1.2.3", fits.c_str()}) {
        SCOPED_TRACE(std::string(text, text + wcslen(text)));
        ASSERT_EQ(BT, Call(96, {Str(text)}));
        EXPECT_EQ(B0, Call(5, {Str(L"127.0.0.1"), I4(server.TcpPort()), I4(server.UdpPort()), I4(0), I4(0)}));
        EXPECT_EQ(B0, Call(26));
        EXPECT_FALSE(server.Accept(milliseconds(200)));
    }
    // With a parsable address back in place, the connection goes through, so the earlier refusals
    // came from the bind text.
    ASSERT_EQ(BT, Call(96, {Str(L"127.0.0.1")}));
    EXPECT_EQ(BT, Call(5, {Str(L"127.0.0.1"), I4(server.TcpPort()), I4(server.UdpPort()), I4(0), I4(0)}));
    EXPECT_TRUE(server.Accept());
}

TEST_F(ControlTest, CommandsSendTheirLineOnlyWhenConnected)
{
    struct Case
    {
        DISPID id;
        std::function<std::vector<Arg>()> args;
        const char* line;
    };
    // A null line is either checked by prefix or whole below (35, 39, 40) or never sent (85).
    // Dispid 104 with 255 and with 15 sends the same line, so only the low four bits count. Dispid
    // 105 with 5 (binary 0101) names audio and channelmsg.
    const std::vector<Case> kCases = {
        {35, [] { return std::vector<Arg>{Str(L"n\u00e9"), Str(L"pw")}; }, nullptr},
        {67, [] { return std::vector<Arg>{}; }, "logout"},
        {36, [] { return std::vector<Arg>{Str(L"/b/"), Str(L"p"), Str(L"t"), Str(L"o")}; },
         "join channel=\"/b/\" password=\"p\" topic=\"t\" oppassword=\"o\""},
        {68, [] { return std::vector<Arg>{}; }, "leave"},
        {37, [] { return std::vector<Arg>{Str(L"Zo\u00eb")}; }, "changenick nickname=\"Zo\xc3\xab\""},
        {38, [] { return std::vector<Arg>{I4(2), Str(L"away")}; }, "changestatus statusmode=2 statusmessage=\"away\""},
        {39, [] { return std::vector<Arg>{I4(PEER_ID), Str(L"yo")}; }, nullptr},
        {40, [] { return std::vector<Arg>{Str(L"hi")}; }, nullptr},
        {95, [] { return std::vector<Arg>{Str(L"all")}; }, "message content=\"all\" type=3"},
        {41, [] { return std::vector<Arg>{I4(3)}; }, "op channel=\"/a/\" userid=3"},
        {42, [] { return std::vector<Arg>{I4(3)}; }, "kick channel=\"/a/\" userid=3"},
        {104, [] { return std::vector<Arg>{I4(PEER_ID), UI4(255)}; },
         "subscribe userid=7 audio=1 usermsg=1 channelmsg=1 broadcastmsg=1"},
        {104, [] { return std::vector<Arg>{I4(PEER_ID), UI4(15)}; },
         "subscribe userid=7 audio=1 usermsg=1 channelmsg=1 broadcastmsg=1"},
        {105, [] { return std::vector<Arg>{I4(PEER_ID), UI4(5)}; }, "unsubscribe userid=7 audio=1 channelmsg=1"},
        {85, [] { return std::vector<Arg>{I4(-1)}; }, nullptr},
    };

    ASSERT_TRUE(Initialise());
    // Before any connection, every command answers B0.
    for (const Case& c : kCases)
        EXPECT_EQ(B0, Call(c.id, c.args())) << "dispid " << c.id;
    // Connecting: the server took the connection but has not welcomed it.
    ASSERT_TRUE(StartConnecting());
    // With TCP accepted but no welcome yet, every command still answers B0.
    for (const Case& c : kCases)
        EXPECT_EQ(B0, Call(c.id, c.args())) << "dispid " << c.id;
    ASSERT_TRUE(FinishConnecting());
    // Finishing the connection sends no command lines, so none of the refused commands were kept
    // to send later.
    EXPECT_EQ(std::vector<std::string>{}, server.ReadLinesFor(milliseconds(300)));

    ASSERT_TRUE(ScriptMirror());
    // The order matters. Login comes before logout, and join "/b/" before leave. Dispids 39 to 42
    // name "/a/", the own channel from ScriptMirror, because the scripted server never answers the
    // join.
    for (const Case& c : kCases) {
        SCOPED_TRACE("dispid " + std::to_string(c.id));
        if (c.id == 85) {
            // A file the own channel does not list: nothing to send.
            EXPECT_EQ(B0, Call(c.id, c.args()));
            continue;
        }
        EXPECT_EQ(BT, Call(c.id, c.args()));
        const std::string line = server.ReadLine();
        if (c.line != nullptr) {
            EXPECT_EQ(c.line, line);
        } else if (c.id == 35) {
            // Only the start of the login line is checked; whatever follows the server password is
            // left open.
            EXPECT_EQ(0u, line.find("login nickname=\"n\xc3\xa9\" serverpassword=\"pw\"")) << line;
        } else if (c.id == 39) {
            EXPECT_EQ("message type=1 content=\"yo\" to=7 channel=\"/a/\"", line);
        } else if (c.id == 40) {
            EXPECT_EQ("message content=\"hi\" channel=\"/a/\" type=2", line);
        }
    }
    // The own channel's file by its id: deleted by name in the own channel.
    VARIANT file;
    ASSERT_EQ(RS, Call(88, {I4(2), I4(0)}, &file));
    // The file id is read from the record before VariantClear frees it.
    const LONG fileid = static_cast<FileInfo*>(file.pvRecord)->nFileID;
    VariantClear(&file);
    // Index 0 of channel 2 is big.bin, so deleting by that id sends its name with the own channel.
    EXPECT_EQ(BT, Call(85, {I4(fileid)}));
    EXPECT_EQ("deletefile channel=\"/a/\" filename=\"big.bin\"", server.ReadLine());
}

namespace {

std::wstring Text(BSTR text)
{
    // A null BSTR becomes "<null>", so null and empty texts compare differently.
    return text != nullptr ? std::wstring(text) : std::wstring(L"<null>");
}

// A record answer kept for its fields; freed (strings and all) when it goes.
template <class R>
struct Kept
{
    Kept() { VariantInit(&v); }
    // VariantClear frees the record along with its strings.
    ~Kept() { VariantClear(&v); }
    // The pointer is null if the call left no record in `v`.
    const R* operator->() const { return static_cast<const R*>(v.pvRecord); }
    VARIANT v;
};

} // namespace

TEST_F(ControlTest, ServerPropertiesRecordFromTheWelcome)
{
    ASSERT_TRUE(Connect());
    Kept<ServerProperties> props;
    // The fields come from the fake server's welcome and its ports.
    ASSERT_EQ(RS, Call(43, {}, &props.v));
    EXPECT_EQ(L"fake", Text(props->szServerName));
    EXPECT_EQ(L"hello", Text(props->szMOTD));
    EXPECT_EQ(VARIANT_TRUE, props->bAllowChannels);
    EXPECT_EQ(VARIANT_TRUE, props->bAllowOperators);
    EXPECT_EQ(100, props->nMaxUsers);
    EXPECT_EQ(VARIANT_FALSE, props->bShowAllUsers);
    EXPECT_EQ(server.TcpPort(), props->nTcpPort);
    EXPECT_EQ(server.UdpPort(), props->nUdpPort);
    EXPECT_EQ(L"3.9", Text(props->szServerProtocol));
}

TEST_F(ControlTest, ChannelRecordSaturatesItsQuotaAndUsage)
{
    ASSERT_TRUE(Connect());
    Kept<RistaneLib::Channel> channel;
    ASSERT_EQ(RS, Call(46, {I4(2)}, &channel.v));
    EXPECT_EQ(1, channel->nParentID);
    EXPECT_EQ(2, channel->nChannelID);
    // The name is the last part of the path "/a/".
    EXPECT_EQ(L"a", Text(channel->szName));
    EXPECT_EQ(L"t\u00e9", Text(channel->szTopic));
    EXPECT_EQ(VARIANT_TRUE, channel->bPassword);
    EXPECT_EQ(VARIANT_FALSE, channel->bStatic);
    // 5 000 000 000 bytes do not fit: the most a LONG holds, not the low bits.
    EXPECT_EQ(0x7FFFFFFF, channel->nDiskQuota);
    EXPECT_EQ(0x7FFFFFFF, channel->nDiskUsage);
    // The operator password is an empty text, not a null BSTR.
    ASSERT_NE(nullptr, channel->szOpPassword);
    EXPECT_EQ(L"", Text(channel->szOpPassword));
    EXPECT_EQ(20, channel->nMaxUsers);
    EXPECT_EQ(3, channel->nUserCount);

    Kept<RistaneLib::Channel> root;
    ASSERT_EQ(RS, Call(46, {I4(1)}, &root.v));
    // The root has no parent and answers 0.
    EXPECT_EQ(0, root->nParentID);
    EXPECT_EQ(L"root", Text(root->szTopic));
    // An unknown channel answers a zeroed record.
    EXPECT_EQ(RZ, Call(46, {I4(99)}));
}

// Channel 2's record as GetChannel gives it: topic, usage, maximum and count of users.
struct ChannelSeen
{
    std::wstring topic;
    LONG usage;
    LONG maxUsers;
    LONG userCount;
    bool operator==(const ChannelSeen& o) const
    {
        return topic == o.topic && usage == o.usage && maxUsers == o.maxUsers && userCount == o.userCount;
    }
};

TEST_F(ControlTest, ChannelRecordIsAnsweredWhileTheEngineHoldsItsLockAndFollowsTheServer)
{
    ASSERT_TRUE(Connect());
    auto seen = [this] {
        Kept<RistaneLib::Channel> channel;
        // A missing record shows as an empty topic with -1 in every number.
        if (Call(46, {I4(2)}, &channel.v) != RS)
            return ChannelSeen{L"", -1, -1, -1};
        return ChannelSeen{Text(channel->szTopic), channel->nDiskUsage, channel->nMaxUsers, channel->nUserCount};
    };

    // The queries run while the engine's reactor lock is held elsewhere. An empty answer means
    // they did not finish, as the assertion message says.
    const std::optional<std::string> answers = testsupport::AnsweredWhileHeld(
        Node()->GetReactorLock(), [&] { return Call(62, {I4(2)}) + " " + Call(46, {I4(2)}); });
    ASSERT_TRUE(answers) << "a query waited for the engine's lock";
    EXPECT_EQ("BSTR \"/a/\" " + std::string(RS), *answers);

    struct Step
    {
        const char* line;
        ChannelSeen expected;
    };
    // Each line changes the record one step. The update leaves maxusers out, so it falls to 128
    // while the usage stays saturated by big.bin. Removing big.bin drops the usage to 0 and a
    // 10-byte file raises it to 10. Leaving clears the files back to 0, and removing the channel
    // leaves no record.
    const Step kSteps[] = {
        // A key left out takes its default.
        {"updatechannel channel=\"/a/\" topic=\"new\" usercount=4", {L"new", 0x7FFFFFFF, 128, 4}},
        {"removefile channel=\"/a/\" filename=\"big.bin\"", {L"new", 0, 128, 4}},
        {"addfile channel=\"/a/\" filename=\"s.bin\" filesize=10", {L"new", 10, 128, 4}},
        // The own channel left: its files are no longer known.
        {"left channel=\"/a/\"", {L"new", 0, 128, 4}},
        {"removechannel channel=\"/a/\"", {L"", -1, -1, -1}},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.line);
        ASSERT_TRUE(server.Send(step.line));
        EXPECT_TRUE(WaitUntil([&] { return seen() == step.expected; }));
    }
    // Once the channel is removed, its path answers a null BSTR.
    EXPECT_EQ(SN, Call(62, {I4(2)}));
}

// The peer's record, its operator flag in "/a/" and "/a/"'s files as a host reads them.
struct PeerSeen
{
    std::wstring nickname;
    LONG statusMode;
    std::wstring statusMessage;
    LONG udpPort;
    LONG frequency;
    VARIANT_BOOL forwarding;
    std::string isOperator;
    std::string filesCount;
    std::wstring firstFile;
    bool operator==(const PeerSeen& o) const
    {
        return nickname == o.nickname && statusMode == o.statusMode && statusMessage == o.statusMessage &&
               udpPort == o.udpPort && frequency == o.frequency && forwarding == o.forwarding &&
               isOperator == o.isOperator && filesCount == o.filesCount && firstFile == o.firstFile;
    }
};

std::ostream& operator<<(std::ostream& out, const PeerSeen& p)
{
    // Wide texts are narrowed character by character for the failure message.
    return out << std::string(p.nickname.begin(), p.nickname.end()) << " " << p.statusMode << " "
               << std::string(p.statusMessage.begin(), p.statusMessage.end()) << " " << p.udpPort << " "
               << p.frequency << " fwd " << p.forwarding << " op " << p.isOperator << " files " << p.filesCount
               << " " << std::string(p.firstFile.begin(), p.firstFile.end());
}

TEST_F(ControlTest, UsersOperatorsAndFilesAreAnsweredWhileTheEngineHoldsItsLockAndFollowTheServer)
{
    ASSERT_TRUE(Connect());
    // Dispids 50, 52, 99 and 54 set values on the peer that the locked queries below read back:
    // 100, BT, 2000 and the position 1.5, -2, 3.
    ASSERT_EQ(BT, Call(50, {I4(PEER_ID), I4(100)}));
    ASSERT_EQ(BT, Call(52, {I4(PEER_ID), Bool(true)}));
    ASSERT_EQ(BT, Call(99, {I4(PEER_ID), I4(2000)}));
    ASSERT_EQ(BT, Call(54, {I4(PEER_ID), R4(1.5f), R4(-2), R4(3)}));
    // The file id comes from a record freed at the end of the block; only the LONG is kept.
    LONG fileid = 0;
    {
        Kept<FileInfo> file;
        ASSERT_EQ(RS, Call(88, {I4(2), I4(0)}, &file.v));
        fileid = file->nFileID;
    }

    // The peer's position and speakers as a host reads them; the speakers
    // only while its playback is stereo (never here: the sound is mono).
    auto placement = [this](LONG userid) {
        float x = 0, y = 0, z = 0;
        VARIANT_BOOL left = VARIANT_FALSE, right = VARIANT_FALSE;
        const std::string position = Call(55, {I4(userid), RefR4(&x), RefR4(&y), RefR4(&z)});
        // The stereo query comes after the position query, so its answer ends the text.
        const std::string stereo = Call(117, {I4(userid), RefBool(&left), RefBool(&right)});
        return position + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + " " +
               stereo;
    };
    using Answers = std::vector<std::string>;
    const std::optional<Answers> answers = testsupport::AnsweredWhileHeld(Node()->GetReactorLock(), [&] {
        return Answers{Call(49, {I4(PEER_ID)}), Call(47, {I4(PEER_ID), I4(2)}),
                       Call(86, {I4(2)}),        Call(87, {I4(2), I4(fileid)}),
                       Call(88, {I4(2), I4(0)}), Call(45),
                       Call(51, {I4(PEER_ID)}),  Call(53, {I4(PEER_ID)}),
                       Call(100, {I4(PEER_ID)}), Call(100, {I4(99)}),
                       placement(PEER_ID),       placement(99),
                       Call(44)};
    });
    ASSERT_TRUE(answers) << "a query waited for the engine's lock";
    // For user 99 the position query answers B0 and the zeros are left as they were; dispid 100
    // for user 99 answers 100.
    const std::vector<std::string> expected = {RS,
                                               BT,
                                               "I4 1",
                                               RS,
                                               RS,
                                               "I4 2",
                                               "I4 100",
                                               BT,
                                               "I4 2000",
                                               L100,
                                               std::string(BT) + " 1.500000 -2.000000 3.000000 " + B0,
                                               std::string(B0) + " 0.000000 0.000000 0.000000 " + B0,
                                               "I4 1"};
    EXPECT_EQ(expected, *answers);

    auto seen = [this] {
        // The operator flag and file count are kept as answers. The user's fields stay at -1 or
        // empty when the peer has no record.
        PeerSeen p{L"", -1, L"", -1, -1, VARIANT_FALSE, Call(47, {I4(PEER_ID), I4(2)}), Call(86, {I4(2)}), L""};
        Kept<RistaneLib::User> user;
        if (Call(49, {I4(PEER_ID)}, &user.v) == RS)
        {
            p.nickname = Text(user->szNickName);
            p.statusMode = user->nStatusMode;
            p.statusMessage = Text(user->szStatusMsg);
            p.udpPort = user->nUdpPort;
            p.frequency = user->nFrequency;
            p.forwarding = user->bForwarding;
        }
        Kept<FileInfo> file;
        if (Call(88, {I4(2), I4(0)}, &file.v) == RS)
            p.firstFile = Text(file->szFileName);
        return p;
    };
    // Nobody answers the hellos to the peer's address: its voice goes through the server.
    EXPECT_TRUE(WaitUntil([&] { return seen().forwarding == VARIANT_TRUE; }, std::chrono::milliseconds(20000)))
        << seen();

    struct Step
    {
        const char* line;
        PeerSeen expected;
    };
    // The update changes bandmode 1 to 2, which moves the frequency from 16000 to 32000, and
    // forwarding goes back to false. An empty operator list clears the flag, file lines move the
    // count and the first file, and logging out removes the user but leaves the channel's files.
    const Step kSteps[] = {
        // Told anew: hellos start over, the voice goes straight to the peer again.
        {"updateuser userid=7 nickname=\"n2\" address=\"127.0.0.1\" soundport=4001 bandmode=2 framesize=640"
         " encodedframesize=70 fpp=1 statusmode=2 statusmessage=\"away\" channel=\"/a/\"",
         {L"n2", 2, L"away", 4001, 32000, VARIANT_FALSE, BT, "I4 1", L"big.bin"}},
        {"updatechannel channel=\"/a/\" operators=[]",
         {L"n2", 2, L"away", 4001, 32000, VARIANT_FALSE, B0, "I4 1", L"big.bin"}},
        {"addfile channel=\"/a/\" filename=\"s.bin\" filesize=10",
         {L"n2", 2, L"away", 4001, 32000, VARIANT_FALSE, B0, "I4 2", L"big.bin"}},
        {"removefile channel=\"/a/\" filename=\"big.bin\"",
         {L"n2", 2, L"away", 4001, 32000, VARIANT_FALSE, B0, "I4 1", L"s.bin"}},
        {"loggedout userid=7", {L"", -1, L"", -1, -1, VARIANT_FALSE, B0, "I4 1", L"s.bin"}},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.line);
        ASSERT_TRUE(server.Send(step.line));
        EXPECT_TRUE(WaitUntil([&] { return seen() == step.expected; })) << seen();
    }
    // After logout the peer's settings read back as for an unknown user: 0, B0, 100 and an
    // unplaced position.
    EXPECT_EQ("I4 0", Call(51, {I4(PEER_ID)}));
    EXPECT_EQ(B0, Call(53, {I4(PEER_ID)}));
    EXPECT_EQ(L100, Call(100, {I4(PEER_ID)}));
    EXPECT_EQ(std::string(B0) + " 0.000000 0.000000 0.000000 " + B0, placement(PEER_ID));

    // Told again, the peer is a new user with the engine's own settings.
    ASSERT_TRUE(server.Send("loggedin userid=7 nickname=\"back\" address=\"127.0.0.1\" soundport=1 bandmode=1"));
    // Logged in again, the peer reads the default 1000 and a zero position with BT. Nothing set on
    // the earlier user with the same id carries over.
    ASSERT_TRUE(WaitUntil([&] { return Call(100, {I4(PEER_ID)}) == "I4 1000"; }));
    EXPECT_EQ(std::string(BT) + " 0.000000 0.000000 0.000000 " + B0, placement(PEER_ID));
    ASSERT_EQ(BT, Call(99, {I4(PEER_ID), I4(3000)}));
    ASSERT_EQ(BT, Call(54, {I4(PEER_ID), R4(4), R4(5), R4(6)}));
    EXPECT_EQ("I4 3000", Call(100, {I4(PEER_ID)}));
    EXPECT_EQ(std::string(BT) + " 4.000000 5.000000 6.000000 " + B0, placement(PEER_ID));
}

// The texts' events reach the host while the engine's thread holds its lock
// for a burst: each text waits with its event, not in the engine's stores.
TEST_F(ControlTest, TextsAreFiredWhileTheEngineHoldsItsLock)
{
    controltest::RecordingSink sink;
    // The sink is advised before Connect, so events raised while connecting are recorded too.
    const DWORD cookie = controltest::Advise(dispatch, &sink);
    ASSERT_NE(0u, cookie);
    ASSERT_TRUE(Connect());
    const std::string lines[] = {
        "messagedeliver from=7 type=1 content=\"to me\"",
        "messagedeliver from=7 type=2 channel=\"/a/\" content=\"to all\"",
        "messagedeliver from=9 type=3 admin=1 content=\"to everyone\"",
        // Told after the texts: once its record shows, the engine has raised them.
        "updatechannel channel=\"/a/\" topic=\"after\"",
    };
    for (const std::string& line : lines)
        ASSERT_TRUE(server.Send(line));
    ASSERT_TRUE(WaitUntil([&] {
        Kept<RistaneLib::Channel> channel;
        return Call(46, {I4(2)}, &channel.v) == RS && Text(channel->szTopic) == L"after";
    }));

    // The lock is held on another thread while this thread pumps. The user, channel and broadcast
    // events (15, 14, 21) must still arrive, and the lock is released before the remaining checks.
    testsupport::LockHeldElsewhere holder(Node()->GetReactorLock());
    const bool fired = controltest::PumpUntil(
        [&] { return sink.Find(15).dispid != 0 && sink.Find(14).dispid != 0 && sink.Find(21).dispid != 0; },
        std::chrono::milliseconds(5000));
    holder.Release();
    EXPECT_TRUE(fired) << "a text waited for the engine's lock";
    // Read last first: the text, then sender 7; the channel message adds channel 2.
    EXPECT_EQ("BSTR:to me I4:7", sink.Find(15).args);
    EXPECT_EQ("BSTR:to all I4:7 I4:2", sink.Find(14).args);
    EXPECT_EQ("BSTR:to everyone I4:9", sink.Find(21).args);
    controltest::Unadvise(dispatch, cookie);

    // The broadcaster is known by its message alone: an administrator with no address.
    Kept<RistaneLib::User> sender;
    // User 9 was never added by a user line; its record comes from the broadcast alone.
    ASSERT_EQ(RS, Call(49, {I4(9)}, &sender.v));
    EXPECT_EQ(VARIANT_TRUE, sender->bAdmin);
    EXPECT_EQ(L"::", Text(sender->szIPAddress));
    EXPECT_EQ(0, sender->nUdpPort);
    EXPECT_EQ(0, sender->nChannelID);
}

TEST_F(ControlTest, UserRecordFromTheMirror)
{
    ASSERT_TRUE(Connect());
    Kept<RistaneLib::User> user;
    ASSERT_EQ(RS, Call(49, {I4(PEER_ID)}, &user.v));
    EXPECT_EQ(PEER_ID, user->nUserID);
    EXPECT_EQ(L"b\u00f6b", Text(user->szNickName));
    EXPECT_EQ(1, user->nStatusMode);
    EXPECT_EQ(L"busy", Text(user->szStatusMsg));
    EXPECT_EQ(2, user->nChannelID);
    EXPECT_EQ(L"127.0.0.1", Text(user->szIPAddress));
    EXPECT_EQ(4000, user->nUdpPort);
    EXPECT_EQ(L"3.0.0.1", Text(user->szVersion));
    // Bandmode 1 gives 16000 here, as bandmode 2 gives 32000 in the update step above.
    EXPECT_EQ(16000, user->nFrequency);
    EXPECT_EQ(0, user->nPacketsCount);
    EXPECT_EQ(VARIANT_FALSE, user->bTalking);
    EXPECT_EQ(VARIANT_FALSE, user->bAdmin);
    EXPECT_EQ(RZ, Call(49, {I4(99)}));
}

TEST_F(ControlTest, FileInfoRecordsByIdAndByIndex)
{
    ASSERT_TRUE(Connect());
    Kept<FileInfo> byIndex;
    ASSERT_EQ(RS, Call(88, {I4(2), I4(0)}, &byIndex.v));
    EXPECT_EQ(L"big.bin", Text(byIndex->szFileName));
    // The 5000000000-byte size saturates to the largest LONG.
    EXPECT_EQ(0x7FFFFFFF, byIndex->nFileSize);
    Kept<FileInfo> byId;
    ASSERT_EQ(RS, Call(87, {I4(2), I4(byIndex->nFileID)}, &byId.v));
    EXPECT_EQ(L"big.bin", Text(byId->szFileName));
    EXPECT_EQ(byIndex->nFileID, byId->nFileID);
    // Channel 2 lists one file, so index 1 is past the end and -1 is refused; both answer a zeroed
    // record.
    EXPECT_EQ(RZ, Call(88, {I4(2), I4(1)}));
    EXPECT_EQ(RZ, Call(88, {I4(2), I4(-1)}));
    EXPECT_EQ(RZ, Call(87, {I4(1), I4(byIndex->nFileID)}));  // not the root's own file
}

TEST_F(ControlTest, FileTransferRecordOfAnAcceptedUpload)
{
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(server.Send("accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=1 bandmode=1"
                            " framesize=320 encodedframesize=42 fpp=2"));
    // The accepted line makes dispid 94 answer BT, which the upload needs.
    ASSERT_TRUE(WaitUntil([&] { return Call(94) == BT; }));
    ScratchDir dir;
    const std::string path = dir.Path() + "/up.txt";
    std::ofstream(path) << "twelve bytes";
    const std::wstring widePath(path.begin(), path.end());
    // A path that does not exist is refused before any line is sent.
    EXPECT_EQ(B0, Call(83, {Str(L"/no/such/file")}));
    ASSERT_EQ(BT, Call(83, {Str(widePath.c_str())}));
    // Only the first word of the registration line is checked.
    EXPECT_EQ(0u, server.ReadLine().find("regsendfile"));
    ASSERT_TRUE(server.Send("fileaccepted transferid=9"));
    Kept<FileTransfer> transfer;
    ASSERT_TRUE(WaitUntil([&] {
        // The previous poll's record is cleared before each try, so no record leaks.
        VariantClear(&transfer.v);
        return Call(89, {I4(9)}, &transfer.v) == RS;
    }));
    // Asked again while the engine's thread holds its lock, as in a burst.
    VariantClear(&transfer.v);
    const std::optional<std::string> answer = testsupport::AnsweredWhileHeld(
        Node()->GetReactorLock(), [&] { return Call(89, {I4(9)}, &transfer.v) + " " + Call(89, {I4(8)}); });
    ASSERT_TRUE(answer) << "a query waited for the engine's lock";
    // The unknown transfer id 8 answers a zeroed record.
    EXPECT_EQ(std::string(RS) + " " + RZ, *answer);
    EXPECT_EQ(9, transfer->nTransferID);
    EXPECT_EQ(2, transfer->nChannelID);
    EXPECT_EQ(widePath, Text(transfer->szLocalFilePath));
    EXPECT_EQ(L"up.txt", Text(transfer->szRemoteFileName));
    // "twelve bytes" is 12 characters, written without a newline.
    EXPECT_EQ(12, transfer->nFileSize);
    EXPECT_EQ(VARIANT_FALSE, transfer->bInbound);
    EXPECT_EQ(BT, Call(90, {I4(9)}));
    // After dispid 90 succeeds for transfer 9, its record is gone.
    EXPECT_EQ(RZ, Call(89, {I4(9)}));
}

TEST_F(ControlTest, AgcRecordOnlyWhileAgcIsOn)
{
    ASSERT_TRUE(Initialise());
    ASSERT_EQ(BT, Call(3, {I4(0), I4(-1), I4(-1), I4(16000), I4(5), Bool(false)}));
    AGC wanted = {9000, 10, -30, 25};
    // Until dispid 106 turns AGC on, setting it answers B0 and reading gives a zeroed record.
    EXPECT_EQ(B0, Call(107, {Agc(&wanted)}));
    EXPECT_EQ(RZ, Call(108));
    ASSERT_EQ(BT, Call(106, {Bool(true)}));
    EXPECT_EQ(BT, Call(107, {Agc(&wanted)}));
    Kept<AGC> agc;
    // Once AGC is on, the four values set come back exactly.
    ASSERT_EQ(RS, Call(108, {}, &agc.v));
    EXPECT_EQ(9000, agc->nGainLevel);
    EXPECT_EQ(10, agc->nMaxIncrement);
    EXPECT_EQ(-30, agc->nMaxDecrement);
    EXPECT_EQ(25, agc->nMaxGain);
}

TEST_F(ControlTest, LoopbackTestThatFailedToStartIsNotHeld)
{
    ASSERT_TRUE(Initialise());
    // No device of sound system 0 plays: the start fails, and nothing stays held.
    EXPECT_EQ(B0, Call(31, {I4(0), I4(-1), I4(-1), I4(16000)}));
    // Dispid 32 answers B0 because the failed start left no loopback test held.
    EXPECT_EQ(B0, Call(32));
    // A second start gives the same answer, so the failed attempt left nothing behind that changes
    // it.
    EXPECT_EQ(B0, Call(31, {I4(0), I4(-1), I4(-1), I4(16000)}));
}
