#ifndef VELMORAN_TESTS_SUPPORT_DAEMONPROCESS_H
#define VELMORAN_TESTS_SUPPORT_DAEMONPROCESS_H

// The built velmorand run as a child process in a directory of its own,
// with its standard output and error kept in files beside that directory;
// started on free loopback ports and stopped by its pid; and a small line
// client for its TCP port. Every wait is bounded.

#include "settings/SettingsTestSupport.h"
#include "support/LoopbackLines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds DAEMON_WAIT_LIMIT(10000);
// The status Wait gives when the process did not end in time.
const int STILL_RUNNING = -1000;
const char* const DAEMON_STARTED = "Started KivVoIP server.";
// Free ports found at run time may be taken before the daemon binds them:
// another test's connect loop sweeps the ephemeral range for a second or
// two. A start that found its ports taken is tried again on others, after a
// pause, for longer than such a loop runs.
const int PORT_ATTEMPTS = 20;
const milliseconds PORT_RETRY_PAUSE(150);

inline std::string Trimmed(const std::string& path)
{
    return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

// One run of the program.
class Daemon
{
public:
    // `dir` holds the working directory "wd" and the files "stdout" and "stderr".
    explicit Daemon(const TempDir& dir) : m_dir(dir) { ::mkdir(WorkDir().c_str(), 0700); }
    ~Daemon()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string WorkDir() const { return Trimmed(m_dir.Path("wd")); }
    std::string WorkFile(const std::string& name) const { return WorkDir() + "/" + name; }
    static std::string Program() { return VELMORAND_PATH; }

    // Starts the program with `args` (after word 0) in `cwd` (the working
    // directory when empty).
    bool Start(const std::vector<std::string>& args, const std::string& cwd = std::string())
    {
        std::vector<std::string> words{Program()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        const std::string directory = cwd.empty() ? WorkDir() : cwd;
        const std::string out = m_dir.Path("stdout");
        const std::string err = m_dir.Path("stderr");
        // Nothing of an earlier run may be read as this one's.
        WriteText(out, "");
        WriteText(err, "");
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // A test program that crashes or is killed takes its daemon with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            int outFd = ::open(out.c_str(), O_WRONLY | O_APPEND);
            int errFd = ::open(err.c_str(), O_WRONLY | O_APPEND);
            int nullFd = ::open("/dev/null", O_RDONLY);
            if (outFd < 0 || errFd < 0 || nullFd < 0 || ::chdir(directory.c_str()) != 0)
                ::_exit(127);
            ::dup2(nullFd, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return m_pid > 0;
    }

    // The exit status, -signal when a signal ended it, STILL_RUNNING when
    // it has not ended within `limit`.
    int Wait(milliseconds limit = DAEMON_WAIT_LIMIT)
    {
        if (m_pid <= 0)
            return m_status;
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid)
            {
                m_pid = 0;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return m_status;
            }
            if (done < 0 || Clock::now() > end)
                return STILL_RUNNING;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    bool Signal(int signum) { return m_pid > 0 && ::kill(m_pid, signum) == 0; }
    pid_t Pid() const { return m_pid; }

    std::string Stdout() const { return ReadText(m_dir.Path("stdout")); }
    std::string Stderr() const { return ReadText(m_dir.Path("stderr")); }

    // Waits until standard error holds `text`; false when it never comes or
    // (unless a detached child writes it) the process ends first.
    bool WaitForStderr(const std::string& text, milliseconds limit = DAEMON_WAIT_LIMIT, bool detached = false)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (Stderr().find(text) == std::string::npos)
        {
            if (Clock::now() > end || (!detached && Wait(milliseconds(0)) != STILL_RUNNING))
                return Stderr().find(text) != std::string::npos;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

private:
    const TempDir& m_dir;
    pid_t m_pid = 0;
    int m_status = STILL_RUNNING;
};

// Starts `daemon` serving in the foreground on 127.0.0.1 at free ports
// (`extra` after the port arguments) and waits for its started line. Ports
// another process took meanwhile are tried again.
// `retried`, when given, gets the standard error of the starts that found a
// port taken meanwhile and were tried again.
inline bool StartOnFreePorts(Daemon& daemon, uint16_t& tcpPort, uint16_t& udpPort,
                             const std::vector<std::string>& extra = {}, const std::string& cwd = std::string(),
                             std::string* retried = nullptr)
{
    for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(PORT_RETRY_PAUSE);
        tcpPort = FreePort(SOCK_STREAM);
        udpPort = FreePort(SOCK_DGRAM);
        std::vector<std::string> args = {"-nd", "-ip", "127.0.0.1", "-tcpport", std::to_string(tcpPort),
                                         "-udpport", std::to_string(udpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!daemon.Start(args, cwd))
            return false;
        if (daemon.WaitForStderr(DAEMON_STARTED))
            return true;
        if (daemon.Stderr().find("Unable to launch server") == std::string::npos)
            return false;
        daemon.Wait();
        if (retried != nullptr)
            *retried += daemon.Stderr();
    }
    return false;
}

// The daemon in a temporary directory with a files root ("files" in its
// working directory), serving on free loopback ports; stopped by its pid.
class LoopbackDaemon
{
public:
    LoopbackDaemon() { ::mkdir(FilesRoot().c_str(), 0700); }
    ~LoopbackDaemon() { Stop(); }
    LoopbackDaemon(const LoopbackDaemon&) = delete;
    LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;

    // `hosting` goes into the settings file's hosting section, after the files root.
    bool Start(const std::string& hosting = std::string())
    {
        WriteText(WorkFile("KivVoIP.xml"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kivvoip version=\"3.5\"><hosting><files-root>" +
                      FilesRoot() + "</files-root>" + hosting + "</hosting></kivvoip>");
        return StartOnFreePorts(daemon, tcpPort, udpPort);
    }

    // Asks it to stop, and kills it when it has not ended in time.
    void Stop()
    {
        daemon.Signal(SIGTERM);
        if (daemon.Wait() == STILL_RUNNING)
            daemon.Signal(SIGKILL);
        daemon.Wait();
    }

    std::string WorkFile(const std::string& name) const { return daemon.WorkFile(name); }
    std::string FilesRoot() const { return daemon.WorkFile("files"); }
    std::string Stderr() const { return daemon.Stderr(); }

    TempDir dir;
    Daemon daemon{dir};
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};

// A TCP connection to the daemon, reading whole lines (CR LF stripped).
class LineClient
{
public:
    // `localIp` is the loopback address the connection comes from.
    explicit LineClient(uint16_t port, const char* localIp = "127.0.0.1")
    {
        m_fd = BoundSocket(SOCK_STREAM, localIp);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LineClient() { ::close(m_fd); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool IsConnected() const { return m_connected; }
    uint16_t LocalPort() const { return LocalPortOf(m_fd); }

    bool SendRaw(const std::string& bytes) { return SendAll(m_fd, bytes); }
    bool Send(const std::string& line) { return SendRaw(line + "\r\n"); }

    // The next line; TIMED_OUT or CLOSED when none comes.
    std::string ReadLine(milliseconds limit = DAEMON_WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        std::string line;
        while (!m_buffer.TakeLine(line))
        {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return TIMED_OUT;
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
                continue;
            if (!Receive())
                return CLOSED;
        }
        return line;
    }

    // Exactly `size` raw bytes, or fewer when the connection closed or the
    // time ran out first.
    std::string ReadBytes(size_t size, milliseconds limit = DAEMON_WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (m_buffer.Size() < size)
        {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd waiting{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0 || !Receive())
                break;
        }
        return m_buffer.TakeBytes(size);
    }

    // Lines up to and including the first that starts with `prefix`.
    std::vector<std::string> ReadUntil(const std::string& prefix, milliseconds limit = DAEMON_WAIT_LIMIT)
    {
        std::vector<std::string> lines;
        for (;;)
        {
            std::string line = ReadLine(limit);
            lines.push_back(line);
            if (line.compare(0, prefix.size(), prefix) == 0 || line == TIMED_OUT || line == CLOSED)
                return lines;
        }
    }

    // The user id of the "welcome" line; 0 when none came.
    int ReadWelcome() { return WelcomeUserId(ReadLine()); }

private:
    // Takes what one read gives; false once the peer has closed.
    bool Receive()
    {
        char buffer[0x4000];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        m_buffer.Append(buffer, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    LineBuffer m_buffer;
};

} // namespace testsupport

#endif
