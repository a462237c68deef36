// The flat library over a sound server that stops (SIGSTOP: a hung server,
// a suspended session) while members talk: the library's device closes then
// wait in its read for ever. The host hears of it once, KIV_CloseVoIP still
// returns in bounded time, and what the library left waiting does not reach
// the host once the engine is gone. The host runs in a process of its own
// (tests/flat/peer/FlatPeer.cpp) on a sound device of its own; this
// test stops and resumes that device's server.

#include "KivVoIPCETestSupport.h"
#include "client/WaveTalkers.h"
#include "support/LineProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifdef FLAT_PEER_PATH

namespace {

using flattest::Clock;
using flattest::milliseconds;

// Listing the devices opens a JACK client for each; a loaded machine takes its time.
const milliseconds STARTUP_WAIT(60000);
const milliseconds ANSWER_WAIT(30000);
const long CLOSE_LIMIT_MS = 3000;

// The host process (tests/flat/peer/FlatPeer.cpp), told "quit" at its stop.
class FlatPeer : public testsupport::LineProcess
{
public:
    ~FlatPeer() { Stop(); }
    bool Start() { return LineProcess::Start({FLAT_PEER_PATH}); }
    // Started and ready on its sound device, whose server's pid it gives.
    void StartReady(pid_t& server)
    {
        ASSERT_TRUE(Start());
        const std::string ready = ReadLine(STARTUP_WAIT);
        ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << Errors();
        server = pid_t(std::stol(ready.substr(6)));
        ASSERT_GT(server, 0);
    }
    std::string Ask(const std::string& line, milliseconds limit = ANSWER_WAIT) { return LineProcess::Ask(line, limit); }
    int Stop() { return LineProcess::Stop("quit"); }
};

// Resumes a stopped server, at the latest when the test ends however it ends.
struct Resume
{
    pid_t pid;
    ~Resume() { Now(); }
    void Now()
    {
        if (pid > 0)
            ::kill(pid, SIGCONT);
        pid = -1;
    }
};

} // namespace

// The sound server is stopped before the host first asks for sound: the
// library's start, which probes every device, waits in its read. Initialize
// Sound fails in time and tells the host the device did not answer; once
// the server resumes a new one works, and Shutdown Sound is quick.
TEST(KivVoIPCEStallTest, ALaunchBeforeTheLibraryStartsOnAStoppedServerFailsInTimeAndWorksAfterItResumes)
{
    FlatPeer peer;
    pid_t server = -1;
    ASSERT_NO_FATAL_FAILURE(peer.StartReady(server));
    Resume resume{server};
    ASSERT_EQ(0, ::kill(server, SIGSTOP));

    struct Timed
    {
        long ms = -1;
        int result = -1;
    };
    auto ask = [&](const std::string& command, const std::string& answer) {
        Timed timed;
        const std::string line = peer.Ask(command, milliseconds(20000));
        EXPECT_EQ(0u, line.rfind(answer + " ", 0)) << line << "\n" << peer.Errors();
        if (line.rfind(answer + " ", 0) == 0) {
            std::istringstream words(line.substr(answer.size() + 1));
            words >> timed.ms >> timed.result;
        }
        return timed;
    };
    const Timed stopped = ask("launch", "launched");
    EXPECT_GE(stopped.ms, 0);
    EXPECT_LE(stopped.ms, CLOSE_LIMIT_MS);
    EXPECT_EQ(0, stopped.result);
    EXPECT_EQ("pumped 1", peer.Ask("pump 500")) << peer.Errors();

    // A host lists the devices again before it picks one: the list waits
    // for the library's start, which goes on once the server resumes.
    resume.Now();
    const std::string listed = peer.Ask("devices", milliseconds(20000));
    EXPECT_EQ(0u, listed.rfind("devices ", 0)) << listed;
    EXPECT_NE("devices 0 0", listed) << peer.Errors();
    const Timed resumed = ask("launch", "launched");
    EXPECT_EQ(1, resumed.result) << peer.Errors();
    const Timed shut = ask("shutdown", "shut");
    EXPECT_EQ(1, shut.result);
    EXPECT_LE(shut.ms, CLOSE_LIMIT_MS);
    const std::string closed = peer.Ask("close", milliseconds(20000));
    EXPECT_EQ(0u, closed.rfind("closed ", 0)) << closed << "\n" << peer.Errors();
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
}

// Two members talk onto the host's shared stream when the server stops; a
// third starts to talk after, and its device open goes to a server that
// never answers. The watchdog tells the host once, Shutdown Sound (where
// the host asks for it first) and the close end in time with the server
// still stopped and the open pending, and the host outlives the open that
// the server's end lets fail later.
TEST(KivVoIPCEStallTest, AStalledSoundServerFreezesNeitherCloseVoIPNorTheHost)
{
    struct Case
    {
        const char* what;
        bool shutdownFirst;
    };
    const Case kCases[] = {{"CloseVoIP", false}, {"Shutdown Sound, then CloseVoIP", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        flattest::DaemonRun run;
        ASSERT_TRUE(run.Start());
        FlatPeer peer;
        pid_t server = -1;
        ASSERT_NO_FATAL_FAILURE(peer.StartReady(server));
        Resume resume{server};
        const std::string ports = std::to_string(run.tcpPort) + " " + std::to_string(run.udpPort);
        const std::string entered = peer.Ask("enter " + ports);
        ASSERT_EQ(0u, entered.rfind("entered ", 0)) << entered << "\n" << peer.Errors();

        // Thirty seconds of tone: the members talk past the end of the test.
        talkers::WaveTalkers members(30);
        ASSERT_TRUE(members.Enter(2, run.tcpPort, run.udpPort));
        ASSERT_TRUE(members.Talk());
        ASSERT_EQ("talking 2", peer.Ask("talking 2")) << peer.Errors();

        ASSERT_EQ(0, ::kill(server, SIGSTOP));
        EXPECT_EQ("lost 1", peer.Ask("lost")) << peer.Errors();
        talkers::WaveTalkers late(30);
        ASSERT_TRUE(late.Enter(1, run.tcpPort, run.udpPort));
        ASSERT_TRUE(late.Talk());
        // Told once, however many streams found the device gone.
        EXPECT_EQ("lost 1", peer.Ask("lost")) << peer.Errors();

        if (c.shutdownFirst) {
            const std::string shut = peer.Ask("shutdown", milliseconds(20000));
            ASSERT_EQ(0u, shut.rfind("shut ", 0)) << shut << "\n" << peer.Errors();
            std::istringstream words(shut.substr(5));
            long ms = -1;
            int result = -1;
            words >> ms >> result;
            EXPECT_GE(ms, 0) << shut;
            EXPECT_LE(ms, CLOSE_LIMIT_MS) << shut;
            EXPECT_EQ(1, result) << shut;
        }
        const std::string closed = peer.Ask("close", milliseconds(20000));
        ASSERT_EQ(0u, closed.rfind("closed ", 0)) << closed << "\n" << peer.Errors();
        std::istringstream words(closed.substr(7));
        long ms = -1;
        int result = -1;
        int errors = -1;
        words >> ms >> result >> errors;
        EXPECT_GE(ms, 0) << closed;
        EXPECT_LE(ms, CLOSE_LIMIT_MS) << closed;
        EXPECT_EQ(1, result) << closed;
        EXPECT_EQ(1, errors) << closed;
        // The hung server is ended: the open the library had left waiting
        // fails for an engine that is gone, and the host lives on.
        ::kill(server, SIGKILL);
        resume.Now();
        EXPECT_EQ("pumped 1", peer.Ask("pump 1500")) << peer.Errors();
        EXPECT_EQ(0, peer.Stop()) << peer.Errors();
    }
}

#endif
