#ifndef VELMORAN_TESTS_SUPPORT_LOOPBACKLINES_H
#define VELMORAN_TESTS_SUPPORT_LOOPBACKLINES_H

// What every test that talks lines over 127.0.0.1 shares: free ports, the
// bytes of a connection cut into lines, the user id of a "welcome".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testsupport {

// What a read gives when no line came in time, or the peer closed first.
const char* const TIMED_OUT = "<timed out>";
const char* const CLOSED = "<closed>";

// A port of `type` (SOCK_STREAM, SOCK_DGRAM) free on 127.0.0.1 just now; 0 when none was found.
inline uint16_t FreePort(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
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

// A socket of `type` bound to `localIp` (a loopback address) at a port the system chooses.
inline int BoundSocket(int type, const char* localIp)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localIp, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

inline uint16_t LocalPortOf(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Sends all of `bytes` on a blocking socket; false when the connection refused them.
inline bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The bytes received so far, taken out again as whole lines or raw.
class LineBuffer
{
public:
    void Append(const char* data, size_t size) { m_bytes.append(data, size); }

    // The next whole line without its CR LF; false while none is complete.
    bool TakeLine(std::string& line)
    {
        size_t lf = m_bytes.find('\n');
        if (lf == std::string::npos)
            return false;
        line = m_bytes.substr(0, lf);
        m_bytes.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }

    // Up to `size` bytes from the front.
    std::string TakeBytes(size_t size)
    {
        std::string bytes = m_bytes.substr(0, size);
        m_bytes.erase(0, bytes.size());
        return bytes;
    }

    size_t Size() const { return m_bytes.size(); }
    bool Empty() const { return m_bytes.empty(); }
    void Clear() { m_bytes.clear(); }

private:
    std::string m_bytes;
};

// The user id a "welcome" line names; 0 for any other line.
inline int WelcomeUserId(const std::string& line)
{
    const std::string key = " userid=";
    size_t at = line.find(key);
    if (line.compare(0, 8, "welcome ") != 0 || at == std::string::npos)
        return 0;
    return std::atoi(line.c_str() + at + key.size());
}

} // namespace testsupport

#endif
