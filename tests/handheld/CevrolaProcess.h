// One cevrola program in line mode, run as a child process by the tests that
// drive the real program: commands in, what it shows out. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(CEVROLA_PATH)

const int CEVROLA_WAIT_SECONDS = 20;

// One cevrola in line mode: commands in, what it shows out.
class CevrolaProcess
{
public:
    ~CevrolaProcess() { Stop(); }

    // With the ALSA configuration `home`/.asoundrc (the virtual device's).
    bool Start(const std::string& home, const std::string& errorLog)
    {
        return StartWith({{"HOME", home}, {"ALSA_CONFIG_PATH", home + "/.asoundrc"}, {"XDG_CONFIG_HOME", home}},
                         errorLog);
    }

    // `options` go after --lines.
    bool StartWith(const std::vector<std::pair<std::string, std::string>>& environment, const std::string& errorLog,
                   const std::vector<std::string>& options = {})
    {
        std::vector<char*> argv = {const_cast<char*>(CEVROLA_PATH), const_cast<char*>("--lines")};
        for (const std::string& option : options)
            argv.push_back(const_cast<char*>(option.c_str()));
        argv.push_back(nullptr);
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            int err = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0)
                dup2(err, STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            for (const auto& variable : environment)
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            execv(CEVROLA_PATH, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return true;
    }

    void Send(const std::string& line)
    {
        std::string text = line + "\n";
        ASSERT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size())) << line;
    }

    // Reads lines until one contains what, within the time; the lines read go to Lines().
    bool ReadUntil(const std::string& what, int seconds = CEVROLA_WAIT_SECONDS)
    {
        return ReadPaced(what, seconds, READ_CHUNK, std::chrono::milliseconds(0));
    }

    // As ReadUntil, at a terminal's pace: `chunk` bytes at most, then a pause.
    bool ReadPaced(const std::string& what, int seconds, size_t chunk, std::chrono::milliseconds pause)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            for (; m_scanned < m_lines.size(); ++m_scanned) {
                if (m_lines[m_scanned].find(what) != std::string::npos) {
                    ++m_scanned;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char bytes[READ_CHUNK];
            ssize_t n = read(m_out, bytes, std::min(chunk, sizeof bytes));
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == '\n') {
                    m_lines.push_back(m_partial);
                    m_partial.clear();
                } else {
                    m_partial += bytes[i];
                }
            }
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
    }

    // The last shown line of the control, e.g. "control 1002 combobox ...".
    std::string LastControl(int id) const
    {
        std::string prefix = "control " + std::to_string(id) + " ";
        for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
            if (it->compare(0, prefix.size(), prefix) == 0)
                return *it;
        }
        return std::string();
    }

    // The index of the quoted item in the control's last shown items; -1 when absent.
    int ItemIndex(int id, const std::string& item) const
    {
        std::string line = LastControl(id);
        size_t at = line.find("items=[");
        if (at == std::string::npos)
            return -1;
        std::string list = line.substr(at + 7);
        int index = 0;
        for (size_t start = list.find('"'); start != std::string::npos;) {
            size_t end = list.find('"', start + 1);
            if (end == std::string::npos)
                break;
            if (list.substr(start + 1, end - start - 1) == item)
                return index;
            ++index;
            start = list.find('"', end + 1);
        }
        return -1;
    }

    const std::vector<std::string>& Lines() const { return m_lines; }
    pid_t Pid() const { return m_pid; }

    // The program's exit status once it ends by itself within `seconds` (its
    // input stays open); -1 when it does not end (it is then left to Stop).
    int WaitExit(int seconds)
    {
        for (int i = 0; i < seconds * 20 && m_pid > 0; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    std::string Transcript() const
    {
        std::ostringstream text;
        for (const std::string& line : m_lines)
            text << line << "\n";
        return text.str();
    }

    // Ends the program by its pid: quit, then a signal when it does not go.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        if (m_in >= 0) {
            ssize_t ignored = write(m_in, "quit\n", 5);
            (void)ignored;
            close(m_in);
            m_in = -1;
        }
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out >= 0)
            close(m_out);
        m_out = -1;
    }

private:
    static const size_t READ_CHUNK = 4096;

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::vector<std::string> m_lines;
    size_t m_scanned = 0;
    std::string m_partial;
};


#endif
