// End to end: the real daemon on 127.0.0.1, and the console host holding two
// controls that it created by ProgID from the built module, each on the
// virtual sound device. The test speaks to the host line by line, as a
// script would, and judges what the controls' events and answers say.

#if defined(KIVVOIP_HOST_PATH) && defined(KIVVOIP_MODULE_PATH) && defined(VELMORAND_PATH)

#include "InvokeTestSupport.h"
#include "client/WaveTalkers.h"
#include "control/ControlEventHandler.h"
#include "core/PacketLayout.h"
#include "daemon/DaemonTestSupport.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int RATE = 16000;

// The daemon with a files root and disk quotas, on free loopback ports, stopped by its pid.
class Daemon : public testsupport::LoopbackDaemon
{
public:
    bool Start()
    {
        return LoopbackDaemon::Start("<auto-save>false</auto-save><channel-diskquota>100000000</channel-diskquota>"
                                     "<root-diskquota>100000000</root-diskquota>"
                                     "<max-diskusage>1000000000</max-diskusage>");
    }
};

// The console host as a child process: commands in, answers and events out.
class Host
{
public:
    // Its standard error goes to `errorPath` when one is given.
    bool Start(const std::string& errorPath = std::string())
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (!errorPath.empty()) {
                const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(err, 2);
                ::close(err);
            }
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(KIVVOIP_HOST_PATH, KIVVOIP_HOST_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }

    ~Host()
    {
        if (m_pid > 0) {
            Stop();
            if (!Exited(milliseconds(10000)))
                ::kill(m_pid, SIGKILL);
            Exited(milliseconds(5000));
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    // Ends the host: quit, then its input closes.
    void Stop()
    {
        if (m_in >= 0) {
            Write("quit\n");
            ::close(m_in);
            m_in = -1;
        }
    }

    // Whether the host ended within `limit`, and its status.
    bool Exited(milliseconds limit, int* status = nullptr)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (Clock::now() < end) {
            int st = 0;
            pid_t done = ::waitpid(m_pid, &st, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                if (status != nullptr)
                    *status = st;
                return true;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    // Sends one command and answers its answer line ("<timed out>" when none comes).
    std::string Do(const std::string& command, milliseconds limit = milliseconds(20000))
    {
        if (!Write(command + "\n"))
            return "<closed>";
        const Clock::time_point end = Clock::now() + limit;
        for (;;) {
            std::string line = ReadLine(end);
            if (line == "<timed out>" || line == "<closed>")
                return line;
            if (line.compare(0, 6, "event ") == 0) {
                events.push_back(line.substr(6));
                continue;
            }
            return line;
        }
    }

    // The events fired on control `name` that begin with `prefix`.
    std::vector<std::string> Events(const std::string& name, const std::string& prefix) const
    {
        std::vector<std::string> found;
        const std::string start = name + " " + prefix;
        for (const std::string& e : events)
            if (e.compare(0, start.size(), start) == 0)
                found.push_back(e.substr(name.size() + 1));
        return found;
    }

    std::vector<std::string> events;

private:
    bool Write(const std::string& text)
    {
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::write(m_in, text.data() + sent, text.size() - sent);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    std::string ReadLine(Clock::time_point end)
    {
        for (;;) {
            size_t lf = m_buffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return "<timed out>";
            pollfd waiting{m_out, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
                return "<timed out>";
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return "<closed>";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// The number after "= I4 ", or the last word of an event line.
int LastNumber(const std::string& line)
{
    size_t space = line.find_last_of(' ');
    return std::atoi(line.c_str() + (space == std::string::npos ? 0 : space + 1));
}

std::vector<char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ConsoleHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device = &VirtualSoundDevice::Get();
        ASSERT_TRUE(device->Ready()) << device->Error();
        // The host registers the module in a registry of this test's own.
        ::setenv("VELMORAN_REGISTRY", (m_dir.Path("registry")).c_str(), 1);
        ASSERT_TRUE(daemon.Start());
        ASSERT_TRUE(host.Start());
    }

    std::string Path(const std::string& name) const { return m_dir.Path(name); }

    VirtualSoundDevice* device = nullptr;
    Daemon daemon;
    Host host;

private:
    TempDir m_dir;
};

TEST_F(ConsoleHostTest, TwoControlsTalkMessageAndShareFilesThroughTheDaemon)
{
    ASSERT_TRUE(device->SetCaptureInput(testsignal::Tone(440.0, RATE, size_t(RATE) * 20)));
    ASSERT_EQ("ok", host.Do(std::string("register ") + KIVVOIP_MODULE_PATH));
    ASSERT_EQ("ok", host.Do("create a"));
    ASSERT_EQ("ok", host.Do("create b"));
    ASSERT_EQ("= BOOL -1", host.Do("call a InitVoIP false"));
    ASSERT_EQ("= BOOL -1", host.Do("call b InitVoIP false"));
    const std::string capture = std::to_string(device->CaptureDevice());
    const std::string duplex = std::to_string(device->DuplexDevice());
    const std::string playback = std::to_string(device->PlaybackDevice());
    ASSERT_EQ("= BOOL -1", host.Do("call a LaunchSoundSystem 3 " + capture + " " + duplex + " 16000 5 false"));
    ASSERT_EQ("= BOOL -1", host.Do("call b LaunchSoundSystem 3 " + duplex + " " + playback + " 16000 5 false"));

    // Connect and log in.
    const std::string ports = std::to_string(daemon.tcpPort) + " " + std::to_string(daemon.udpPort) + " 0 0";
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const std::string n(name);
        ASSERT_EQ("= BOOL -1", host.Do("call " + n + " Connect \"127.0.0.1\" " + ports));
        ASSERT_EQ("ok", host.Do("wait " + n + " OnConnectSuccess 10000"));
        ASSERT_EQ("= BOOL -1", host.Do("call " + n + " DoLogin \"" + n + "\" \"\""));
        ASSERT_EQ("ok", host.Do("wait " + n + " OnAccepted 5000"));
    }
    const int aId = LastNumber(host.Do("call a GetMyUserID"));
    const int bId = LastNumber(host.Do("call b GetMyUserID"));
    ASSERT_GT(aId, 0);
    ASSERT_GT(bId, 0);

    // A joins "/a", B follows; A sees B arrive.
    ASSERT_EQ("= BOOL -1", host.Do("call a DoJoinChannel \"/a\" \"\" \"\" \"\""));
    ASSERT_EQ("ok", host.Do("wait a OnJoinedChannel 5000"));
    const std::vector<std::string> joined = host.Events("a", "OnJoinedChannel");
    ASSERT_EQ(1u, joined.size());
    const std::string channel = std::to_string(LastNumber(joined[0]));
    EXPECT_EQ("= BSTR \"/a/\"", host.Do("call a GetChannelPath " + channel));
    ASSERT_EQ("= BOOL -1", host.Do("call b DoJoinChannel \"/a/\" \"\" \"\" \"\""));
    ASSERT_EQ("ok", host.Do("wait b OnJoinedChannel " + channel + " 5000"));
    ASSERT_EQ("ok", host.Do("wait a OnAddUser " + std::to_string(bId) + " " + channel + " 5000"));

    // A private message with a non-ASCII letter arrives once, with its text.
    ASSERT_EQ("= BOOL -1", host.Do("call b DoUserMessage " + std::to_string(aId) + " \"h\xc3\xa9llo\""));
    ASSERT_EQ("ok", host.Do("wait a OnUserMessage 5000"));
    ASSERT_EQ("ok", host.Do("pump 300"));
    EXPECT_EQ(std::vector<std::string>{"OnUserMessage " + std::to_string(bId) + " \"h\xc3\xa9llo\""},
              host.Events("a", "OnUserMessage"));

    // Talking: B hears A's tone and is told A talks and stops.
    ASSERT_EQ("= BOOL -1", host.Do("call a StartTransmitting"));
    ASSERT_EQ("ok", host.Do("wait b OnUserTalking " + std::to_string(aId) + " 5000"));
    ASSERT_EQ("ok", host.Do("pump 1200"));
    ASSERT_EQ("= BOOL -1", host.Do("call a StopTransmitting"));
    ASSERT_EQ("ok", host.Do("wait b OnUserStoppedTalking " + std::to_string(aId) + " 5000"));

    // An upload by A, listed at B, downloaded by B with the same bytes, then deleted.
    std::string upload = Path("upload.bin");
    {
        std::ofstream out(upload, std::ios::binary);
        for (int i = 0; i < 200000; ++i)
            out.put(static_cast<char>((i * 7 + i / 251) & 0xFF));
    }
    ASSERT_EQ("= BOOL -1", host.Do("call a DoSendFile \"" + upload + "\""));
    ASSERT_EQ("ok", host.Do("wait a OnFileTransferCompleted 10000"));
    ASSERT_EQ("ok", host.Do("wait b OnAddFile " + channel + " 10000"));
    const int fileId = LastNumber(host.Events("b", "OnAddFile").back());
    EXPECT_EQ("= I4 1", host.Do("call b GetChannelFilesCount " + channel));
    std::string download = Path("download.bin");
    ASSERT_EQ("= BOOL -1", host.Do("call b DoRecvFile " + std::to_string(fileId) + " \"" + download + "\""));
    ASSERT_EQ("ok", host.Do("wait b OnFileTransferCompleted 10000"));
    EXPECT_EQ(ReadBytes(upload), ReadBytes(download));
    ASSERT_EQ("= BOOL -1", host.Do("call a DoDeleteFile " + std::to_string(fileId)));
    ASSERT_EQ("ok", host.Do("wait b OnRemoveFile " + channel + " " + std::to_string(fileId) + " 5000"));

    // A wrong channel password: error 201, and its text.
    ASSERT_EQ("= BOOL -1", host.Do("call a DoJoinChannel \"/p/\" \"secret\" \"\" \"\""));
    ASSERT_EQ("ok", host.Do("wait a OnJoinedChannel 5000"));
    ASSERT_EQ("= BOOL -1", host.Do("call b DoJoinChannel \"/p/\" \"wrong\" \"\" \"\""));
    ASSERT_EQ("ok", host.Do("wait b OnCommandError 201 5000"));
    EXPECT_EQ("= BSTR \"Incorrect channel password\"", host.Do("call b GetErrorMessage 201"));

    // B's playback, once its sound system is shut, held A's tone.
    ASSERT_EQ("= BOOL -1", host.Do("call b ShutdownSoundSystem"));
    const std::vector<int16_t> recorded = device->ReadPlayback();
    const auto first = std::find_if(recorded.begin(), recorded.end(), [](int16_t v) { return std::abs(v) > 100; });
    const std::vector<int16_t> heard(first, recorded.end());
    ASSERT_GT(heard.size(), size_t(RATE / 2));
    const std::vector<int16_t> middle(heard.begin() + RATE / 8, heard.begin() + RATE / 2);
    EXPECT_EQ(440.0, testsignal::StrongestOf(middle, RATE, testsignal::Scan(200, 2000, 20)));

    EXPECT_EQ("= BOOL -1", host.Do("call a CloseVoIP"));
    EXPECT_EQ("= BOOL -1", host.Do("call b CloseVoIP"));
    EXPECT_EQ("ok", host.Do("release a"));
    EXPECT_EQ("ok", host.Do("release b"));
    host.Stop();
    int status = -1;
    ASSERT_TRUE(host.Exited(milliseconds(10000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The sound server stops (SIGSTOP: a hung server, a suspended session) while
// members talk onto the control's shared stream; a member who starts to talk
// after has its device open go to a server that never answers. The library's
// closes then wait in its read for ever. The host hears of it once, and the
// control's ShutdownSoundSystem and CloseVoIP each return in bounded time,
// the server still stopped.
TEST_F(ConsoleHostTest, AStalledSoundServerFreezesNeitherShutdownNorCloseVoIP)
{
    const long LIMIT_MS = 3000;
    ASSERT_EQ("ok", host.Do(std::string("register ") + KIVVOIP_MODULE_PATH));
    ASSERT_EQ("ok", host.Do("create a"));
    ASSERT_EQ("= BOOL -1", host.Do("call a InitVoIP false"));
    const std::string duplex = std::to_string(device->DuplexDevice());
    const std::string playback = std::to_string(device->PlaybackDevice());
    ASSERT_EQ("= BOOL -1", host.Do("call a LaunchSoundSystem 3 " + duplex + " " + playback + " 16000 5 false"));
    ASSERT_EQ("= BOOL -1", host.Do("call a Connect \"127.0.0.1\" " + std::to_string(daemon.tcpPort) + " " +
                                   std::to_string(daemon.udpPort) + " 0 0"));
    ASSERT_EQ("ok", host.Do("wait a OnConnectSuccess 10000"));
    ASSERT_EQ("= BOOL -1", host.Do("call a DoLogin \"a\" \"\""));
    ASSERT_EQ("ok", host.Do("wait a OnAccepted 5000"));
    ASSERT_EQ("= BOOL -1", host.Do("call a DoJoinChannel \"/\" \"\" \"\" \"\""));
    ASSERT_EQ("ok", host.Do("wait a OnJoinedChannel 5000"));

    // Thirty seconds of tone: the members talk past the end of the test.
    talkers::WaveTalkers members(30);
    ASSERT_TRUE(members.Enter(2, daemon.tcpPort, daemon.udpPort));
    ASSERT_TRUE(members.Talk());
    for (int id : members.Ids())
        ASSERT_EQ("ok", host.Do("wait a OnUserTalking " + std::to_string(id) + " 20000"));

    // The server goes on, at the latest when the test ends however it ends.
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
    } resume{device->ServerPid()};
    ASSERT_EQ(0, ::kill(device->ServerPid(), SIGSTOP));
    ASSERT_EQ("ok", host.Do("wait a OnSoundDeviceError 10000"));
    talkers::WaveTalkers late(30);
    ASSERT_TRUE(late.Enter(1, daemon.tcpPort, daemon.udpPort));
    ASSERT_TRUE(late.Talk());
    ASSERT_EQ("ok", host.Do("pump 1500"));

    const Clock::time_point shutdown = Clock::now();
    EXPECT_EQ("= BOOL -1", host.Do("call a ShutdownSoundSystem"));
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(Clock::now() - shutdown).count(), LIMIT_MS);
    const Clock::time_point close = Clock::now();
    EXPECT_EQ("= BOOL -1", host.Do("call a CloseVoIP"));
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(Clock::now() - close).count(), LIMIT_MS);
    // Told once, however many streams found the device gone.
    EXPECT_EQ("= 1", host.Do("count a OnSoundDeviceError"));
    // The session resumes: what the library had left waiting comes back to
    // an engine that is gone, and the host lives on.
    resume.Now();
    EXPECT_EQ("ok", host.Do("pump 1500"));
    EXPECT_EQ("= 1", host.Do("count a OnSoundDeviceError"));
    EXPECT_EQ("ok", host.Do("release a"));
    host.Stop();
    int status = -1;
    ASSERT_TRUE(host.Exited(milliseconds(10000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

const char* const DROP_BEGINS = "further text messages are dropped";
const char* const DROP_ENDS = "the host takes text messages again after ";

// A host that stops taking messages for a while, as a script that sends the
// console host no command: the control's engine goes on reading what the
// daemon sends, and its events wait. Another client sends it numbered
// private messages meanwhile. A burst within the bound comes whole and in
// order once the host pumps again; a burst past the texts' cap loses some, with a log
// line when the dropping begins and one with the count when it ends, and
// what comes is still in order, each number once, with its own text.
class StalledHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("VELMORAN_REGISTRY", m_dir.Path("registry").c_str(), 1);
        ASSERT_TRUE(daemon.Start());
        ASSERT_TRUE(host.Start(ErrorPath()));
        ASSERT_EQ("ok", host.Do(std::string("register ") + KIVVOIP_MODULE_PATH));
        ASSERT_EQ("ok", host.Do("create a"));
        ASSERT_EQ("= BOOL -1", host.Do("call a InitVoIP false"));
        ASSERT_EQ("= BOOL -1", host.Do("call a LaunchSoundSystem 0 -1 -1 16000 5 false"));
        ASSERT_EQ("= BOOL -1", host.Do("call a Connect \"127.0.0.1\" " + std::to_string(daemon.tcpPort) + " " +
                                       std::to_string(daemon.udpPort) + " 0 0"));
        ASSERT_EQ("ok", host.Do("wait a OnConnectSuccess 10000"));
        ASSERT_EQ("= BOOL -1", host.Do("call a DoLogin \"a\" \"\""));
        ASSERT_EQ("ok", host.Do("wait a OnAccepted 5000"));
        aId = LastNumber(host.Do("call a GetMyUserID"));
        ASSERT_GT(aId, 0);

        sender.reset(new daemontest::LineClient(daemon.tcpPort));
        senderId = sender->ReadWelcome();
        ASSERT_GT(senderId, 0);
        // The daemon logs in only a user it has heard on UDP.
        senderUdp.reset(new daemontest::UdpClient(daemon.udpPort));
        velmoran::HelloPacket hello(senderId);
        senderUdp->Send(hello.GetPacket(), hello.GetPacketSize());
        ASSERT_FALSE(senderUdp->Receive().empty());
        sender->Send("login protocol=\"3.9\" nickname=\"s\" serverpassword=\"\" bandmode=1 framesize=320 "
                     "encodedframesize=42 fpp=2 version=\"3.0.0.1\"");
        ASSERT_EQ("done", sender->ReadUntil("done").back());
        // What the daemon tells the sender is read and dropped, so it never waits on it.
        m_drain = std::thread([this] {
            while (!m_stop.load()) {
                const std::string line = sender->ReadLine(milliseconds(50));
                if (line == daemontest::CLOSED)
                    return;
                if (line == "pong")
                    ++m_pongs;
            }
        });
    }

    void TearDown() override
    {
        m_stop.store(true);
        if (m_drain.joinable())
            m_drain.join();
    }

    // Messages numbered [first, first + count) to the control's user, in one
    // go; back once the daemon has passed them all on (it answers a ping
    // after them) and the engine has had a moment to read them.
    void SendNumbered(int first, int count)
    {
        std::string lines;
        for (int i = first; i < first + count; ++i)
            lines += "message type=1 to=" + std::to_string(aId) + " content=\"n" + std::to_string(i) + "\"\r\n";
        const int pongs = m_pongs.load();
        ASSERT_TRUE(sender->SendRaw(lines + "ping\r\n"));
        const Clock::time_point end = Clock::now() + milliseconds(30000);
        while (m_pongs.load() == pongs && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(20));
        ASSERT_GT(m_pongs.load(), pongs);
        std::this_thread::sleep_for(milliseconds(500));
    }

    // Pumps until the message numbered `last` has fired, or (last < 0) until
    // half a second passes without a message (a minute at most); the
    // numbers fired meanwhile, in their order.
    std::vector<int> PumpUntilNumber(int last)
    {
        const std::string want = "\"n" + std::to_string(last) + "\"";
        const Clock::time_point end = Clock::now() + milliseconds(60000);
        bool done = false;
        size_t count = 0;
        while (!done && Clock::now() < end) {
            EXPECT_EQ("ok", host.Do("pump 500"));
            const std::vector<std::string> fired = host.Events("a", "OnUserMessage");
            done = last < 0 ? fired.size() == count
                            : !fired.empty() && fired.back().find(want) != std::string::npos;
            count = fired.size();
        }
        EXPECT_TRUE(done) << want;
        std::vector<int> numbers;
        for (const std::string& e : host.Events("a", "OnUserMessage")) {
            const size_t at = e.find("\"n");
            EXPECT_EQ(0u, e.find("OnUserMessage " + std::to_string(senderId) + " "));
            numbers.push_back(at == std::string::npos ? -1 : std::atoi(e.c_str() + at + 2));
        }
        host.events.clear();
        return numbers;
    }

    // Whether the daemon's log file holds `text`, waiting a while for it.
    bool DaemonLogHolds(const std::string& text) const
    {
        const Clock::time_point end = Clock::now() + milliseconds(10000);
        for (;;) {
            if (ReadText(daemon.WorkFile("KivVoIP.log")).find(text) != std::string::npos)
                return true;
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    std::string ErrorPath() const { return m_dir.Path("host.err"); }
    std::string Log() const
    {
        std::ifstream in(ErrorPath());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    size_t LogCount(const std::string& text) const
    {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // The count the last "takes events again" line gives; -1 without one.
    int LastDropCount() const
    {
        const std::string log = Log();
        const size_t at = log.rfind(DROP_ENDS);
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + std::strlen(DROP_ENDS));
    }

    TempDir m_dir;
    Daemon daemon;
    Host host;
    int aId = 0;
    int senderId = 0;
    std::unique_ptr<daemontest::LineClient> sender;
    std::unique_ptr<daemontest::UdpClient> senderUdp;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pongs{0};
    std::thread m_drain;
};


std::vector<int> Range(int first, int count)
{
    std::vector<int> numbers;
    for (int i = first; i < first + count; ++i)
        numbers.push_back(i);
    return numbers;
}

TEST_F(StalledHostTest, EventsWaitInOrderOrTheirDropIsLogged)
{
    // Within the bound: the host is away while 500 messages come.
    const int within = 500;
    SendNumbered(0, within);
    EXPECT_EQ(Range(0, within), PumpUntilNumber(within - 1));
    EXPECT_EQ(0u, LogCount(DROP_BEGINS));

    // Past the bound on waiting texts: what waited comes once the host
    // pumps, then one more message after the drop.
    const int past = static_cast<int>(EventHandler::MAX_QUEUED_TEXTS) + 500;
    SendNumbered(within, past);
    std::vector<int> numbers = PumpUntilNumber(-1);
    SendNumbered(within + past, 1);
    const std::vector<int> last = PumpUntilNumber(within + past);
    numbers.insert(numbers.end(), last.begin(), last.end());
    ASSERT_FALSE(numbers.empty());
    // In order, each once, the oldest first.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(numbers.end(), std::adjacent_find(numbers.begin(), numbers.end()));
    EXPECT_EQ(within, numbers.front());
    EXPECT_EQ(within + past, numbers.back());
    // The log tells when dropping begins and ends (more than once when the
    // engine was still reading while the host pumped again), the last end
    // with the whole count of what the engine dropped. An engine that reads
    // slowly (a loaded machine) also meets the server's bound on one
    // sender's texts waiting for it: those never arrive, so the engine's
    // count is at most what went missing. The server then also holds back
    // the sender, and the engine may never fill its own queue: what went
    // missing the server dropped, and its log file says so.
    const int dropped = past + 1 - static_cast<int>(numbers.size());
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(LogCount(DROP_BEGINS), LogCount(DROP_ENDS));
    if (LogCount(DROP_BEGINS) == 0)
    {
        EXPECT_TRUE(DaemonLogHolds(" dropped for #" + std::to_string(aId) + " "))
            << "texts went missing that neither the engine nor the server dropped";
    }
    else
    {
        EXPECT_GT(LastDropCount(), 0);
        EXPECT_LE(LastDropCount(), dropped);
    }

    EXPECT_EQ("= BOOL -1", host.Do("call a CloseVoIP"));
    EXPECT_EQ("ok", host.Do("release a"));
}

} // namespace

#endif
