#ifndef VELMORAN_TESTS_SERVER_FILETRANSFERTESTSUPPORT_H
#define VELMORAN_TESTS_SERVER_FILETRANSFERTESTSUPPORT_H

// What the file-transfer tests need beyond the line client: a directory of
// their own for the files root, a transfer connection that reads raw bytes
// and may come from another loopback address, and file helpers.

#include "server/ServerTestSupport.h"
#include "support/PatternBytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace servertest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-files-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr)
            m_path = name.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

    // The names of the files in it, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The names that start with `prefix`.
    std::vector<std::string> Names(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const std::string& name : Names())
        {
            if (name.compare(0, prefix.size(), prefix) == 0)
                names.push_back(name);
        }
        return names;
    }

private:
    std::string m_path;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

using testdata::PatternBytes;

// A transfer connection as the client's file node opens it, seen byte by
// byte. `localIp` is the loopback address it comes from.
class TransferClient : public PumpedConnection
{
public:
    explicit TransferClient(ServerHarness& server, const char* localIp = "127.0.0.1", int rcvbuf = 0)
        : PumpedConnection(server, localIp, rcvbuf)
    {
    }

    // The id the welcome gave, once read.
    int userid = 0;

    // Cuts the connection from the client's side.
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Exactly `size` raw bytes, or fewer when the connection closed or the
    // time ran out first.
    std::string ReadBytes(size_t size, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (m_buffer.Size() < size && Receive() && Clock::now() <= end)
            m_server.Pump();
        Receive();
        return m_buffer.TakeBytes(size);
    }

    // True when not a byte arrives while the server runs for `duration`.
    bool NothingFor(std::chrono::milliseconds duration)
    {
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end)
        {
            if (!Receive() || !m_buffer.Empty())
                return false;
            m_server.Pump();
        }
        return m_buffer.Empty();
    }

    // The welcome's user id; 0 when something else came.
    int ReadWelcome()
    {
        userid = PumpedConnection::ReadWelcome();
        return userid;
    }
};

// The first line whose command is `command`, skipping others; TIMED_OUT or
// CLOSED when none comes.
inline std::string NextLine(LineClient& client, const std::string& command)
{
    for (;;)
    {
        std::string line = client.ReadLine();
        if (line == TIMED_OUT || line == CLOSED)
            return line;
        if (line.compare(0, command.size(), command) == 0 &&
            (line.size() == command.size() || line[command.size()] == ' '))
            return line;
    }
}

// The integer value of `key` in `line`; -1 when it is missing.
inline long long LineValue(const std::string& line, const std::string& key)
{
    const std::string pattern = " " + key + "=";
    size_t at = line.find(pattern);
    if (at == std::string::npos)
        return -1;
    return std::atoll(line.c_str() + at + pattern.size());
}

} // namespace servertest

#endif
