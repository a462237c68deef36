#ifndef VELMORAN_TESTS_SUPPORT_LINEPROCESS_H
#define VELMORAN_TESTS_SUPPORT_LINEPROCESS_H

// A helper program a test drives by lines: lines to its input, lines from
// its output, its standard error in a file of its own; stopped by its input,
// then by its pid.

#include "settings/SettingsTestSupport.h"
#include "support/LoopbackLines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LineProcess
{
public:
    ~LineProcess() { Stop(); }

    // Runs `args` (the program's path first).
    bool Start(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (args.empty() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        const std::string errors = m_dir.Path("peer.err");
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (err >= 0)
                ::dup2(err, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }

    bool Send(const std::string& line)
    {
        const std::string text = line + "\n";
        return m_in >= 0 && ::write(m_in, text.data(), text.size()) == ssize_t(text.size());
    }

    // The next line; TIMED_OUT or CLOSED when none comes.
    std::string ReadLine(std::chrono::milliseconds limit)
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            const size_t lf = m_buffer.find('\n');
            if (lf != std::string::npos)
            {
                const std::string line = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                return line;
            }
            const long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0)
                return TIMED_OUT;
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return CLOSED;
            m_buffer.append(chunk, size_t(n));
        }
    }

    // Sends it a signal, as a terminal's Ctrl+C (SIGINT) would.
    bool Signal(int signum) { return m_pid > 0 && ::kill(m_pid, signum) == 0; }

    // Sends a line and reads the answer.
    std::string Ask(const std::string& line, std::chrono::milliseconds limit)
    {
        return Send(line) ? ReadLine(limit) : CLOSED;
    }

    std::string Errors() const
    {
        std::ifstream in(m_dir.Path("peer.err"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Ends it by its input (after `farewell`, when given), then by its pid
    // when it does not go within 10 s; its exit status (-signal when killed).
    int Stop(const std::string& farewell = std::string())
    {
        if (!farewell.empty())
            Send(farewell);
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
        if (m_pid > 0)
        {
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
            while (::waitpid(m_pid, &status, WNOHANG) == 0)
            {
                if (std::chrono::steady_clock::now() > end)
                {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

} // namespace testsupport

#endif
