#ifndef VELMORAN_TESTS_DAEMON_DAEMONTESTSUPPORT_H
#define VELMORAN_TESTS_DAEMON_DAEMONTESTSUPPORT_H

// The built velmorand run as a child process in a directory of its own,
// with its standard output and error kept in files beside that directory,
// and a small line client for its TCP port. Every wait is bounded.

#include "settings/SettingsTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

namespace daemontest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds WAIT_LIMIT(10000);
const char* const TIMED_OUT = "<timed out>";
const char* const CLOSED = "<closed>";
// The status Wait gives when the process did not end in time.
const int STILL_RUNNING = -1000;

inline std::string Trimmed(const std::string& path)
{
    return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

inline uint16_t FreePort(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

inline uint16_t LocalPortOf(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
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
        m_pid = ::fork();
        if (m_pid == 0)
        {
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
    int Wait(milliseconds limit = WAIT_LIMIT)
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
    bool WaitForStderr(const std::string& text, milliseconds limit = WAIT_LIMIT, bool detached = false)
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

// A TCP connection to the daemon, reading whole lines (CR LF stripped).
class LineClient
{
public:
    // `localIp` is the loopback address the connection comes from.
    explicit LineClient(uint16_t port, const char* localIp = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localIp, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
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

    bool SendRaw(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    bool Send(const std::string& line) { return SendRaw(line + "\r\n"); }

    // The next line; TIMED_OUT or CLOSED when none comes.
    std::string ReadLine(milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            size_t lf = m_buffer.find('\n');
            if (lf != std::string::npos)
            {
                std::string line = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return TIMED_OUT;
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[0x4000];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return CLOSED;
            m_buffer.append(buffer, static_cast<size_t>(n));
        }
    }

    // Exactly `size` raw bytes, or fewer when the connection closed or the
    // time ran out first.
    std::string ReadBytes(size_t size, milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (m_buffer.size() < size)
        {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd waiting{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[0x4000];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            m_buffer.append(buffer, static_cast<size_t>(n));
        }
        std::string bytes = m_buffer.substr(0, size);
        m_buffer.erase(0, bytes.size());
        return bytes;
    }

    // Lines up to and including the first that starts with `prefix`.
    std::vector<std::string> ReadUntil(const std::string& prefix, milliseconds limit = WAIT_LIMIT)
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
    int ReadWelcome()
    {
        std::string line = ReadLine();
        const std::string key = " userid=";
        size_t at = line.find(key);
        if (line.compare(0, 8, "welcome ") != 0 || at == std::string::npos)
            return 0;
        return std::atoi(line.c_str() + at + key.size());
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_buffer;
};

// A UDP socket on 127.0.0.1 that talks to the daemon's UDP port.
class UdpClient
{
public:
    explicit UdpClient(uint16_t serverPort, const char* localIp = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localIp, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_to.sin_port = htons(serverPort);
    }
    ~UdpClient() { ::close(m_fd); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    uint16_t LocalPort() const { return LocalPortOf(m_fd); }

    void Send(const char* data, int len)
    {
        ::sendto(m_fd, data, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
    }

    // The next datagram; empty when none comes within `limit`.
    std::string Receive(milliseconds limit = WAIT_LIMIT)
    {
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0)
            return std::string();
        char buffer[1024];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_fd = -1;
    sockaddr_in m_to{};
};

} // namespace daemontest

#endif
