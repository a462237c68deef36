// The flat library over a sound server that stops (SIGSTOP: a hung server,
// a suspended session) while members talk: the library's device closes then
// wait in its read for ever. The host hears of it once, KIV_CloseVoIP still
// returns in bounded time, and what the library left waiting does not reach
// the host once the engine is gone. The host runs in a process of its own
// (tests/kivvoipce/peer/FlatPeer.cpp) on a sound device of its own; this
// test stops and resumes that device's server.

#include "KivVoIPCETestSupport.h"
#include "client/WaveTalkers.h"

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

// The host process: lines to its input, lines from its output, its errors
// in a file; stopped by its pid.
class FlatPeer
{
public:
    ~FlatPeer() { Stop(); }

    bool Start()
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        const std::string errors = m_dir.Path("peer.err");
        m_pid = ::fork();
        if (m_pid == 0) {
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (err >= 0)
                ::dup2(err, STDERR_FILENO);
            ::execl(FLAT_PEER_PATH, FLAT_PEER_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }

    // Sends a line and reads the answer; "<timed out>" or "<closed>" when none comes.
    std::string Ask(const std::string& line, milliseconds limit = ANSWER_WAIT)
    {
        const std::string text = line + "\n";
        if (m_in < 0 || ::write(m_in, text.data(), text.size()) != ssize_t(text.size()))
            return "<closed>";
        return ReadLine(limit);
    }

    std::string ReadLine(milliseconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        for (;;) {
            const size_t lf = m_buffer.find('\n');
            if (lf != std::string::npos) {
                const std::string line = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                return line;
            }
            const long left = long(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
            if (left <= 0)
                return "<timed out>";
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return "<closed>";
            m_buffer.append(chunk, size_t(n));
        }
    }

    std::string Errors() const
    {
        std::ifstream in(m_dir.Path("peer.err"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Ends it by its input, then by its pid when it does not go; its exit
    // status (-signal when killed).
    int Stop()
    {
        if (m_in >= 0) {
            const std::string quit = "quit\n";
            ssize_t ignored = ::write(m_in, quit.data(), quit.size());
            (void)ignored;
            ::close(m_in);
            m_in = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            const Clock::time_point end = Clock::now() + milliseconds(10000);
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (Clock::now() > end) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(milliseconds(10));
            }
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
        return m_status;
    }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_buffer;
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

// Two members talk onto the host's shared stream when the server stops; a
// third starts to talk after, and its device open goes to a server that
// never answers. The watchdog tells the host once, the close ends in time
// with the server still stopped, and the host outlives the open that the
// server's end lets fail later.
TEST(KivVoIPCEStallTest, AStalledSoundServerFreezesNeitherCloseVoIPNorTheHost)
{
    flattest::DaemonRun run;
    ASSERT_TRUE(run.Start());
    FlatPeer peer;
    ASSERT_TRUE(peer.Start());
    const std::string ready = peer.ReadLine(STARTUP_WAIT);
    ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << peer.Errors();
    const pid_t server = pid_t(std::stol(ready.substr(6)));
    ASSERT_GT(server, 0);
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
    // The hung server is ended: the open the library had left waiting fails
    // for an engine that is gone, and the host lives on.
    ::kill(server, SIGKILL);
    resume.Now();
    EXPECT_EQ("pumped 1", peer.Ask("pump 1500")) << peer.Errors();
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
}

#endif
