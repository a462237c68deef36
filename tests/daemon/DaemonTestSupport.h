#ifndef VELMORAN_TESTS_DAEMON_DAEMONTESTSUPPORT_H
#define VELMORAN_TESTS_DAEMON_DAEMONTESTSUPPORT_H

// The daemon's tests: the program run as a child process and its line
// client (shared with the other tests that run it), and a UDP socket that
// talks to its UDP port. Every wait is bounded.

#include "support/DaemonProcess.h"
#include "support/OwnSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace daemontest {

using testsupport::Clock;
using testsupport::CLOSED;
using testsupport::Daemon;
using testsupport::FreePort;
using testsupport::LineClient;
using testsupport::LocalPortOf;
using testsupport::STILL_RUNNING;
using testsupport::TIMED_OUT;
using testsupport::Trimmed;
using std::chrono::milliseconds;

const milliseconds WAIT_LIMIT = testsupport::DAEMON_WAIT_LIMIT;

// A UDP socket on 127.0.0.1 that talks to the daemon's UDP port.
class UdpClient
{
public:
    explicit UdpClient(uint16_t serverPort, const char* localIp = "127.0.0.1")
    {
        m_fd = testsupport::BoundSocket(SOCK_DGRAM, localIp);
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

    // The next datagram from the daemon or from this process or one it started
    // (see OwnSockets.h); empty when none comes within `limit`.
    std::string Receive(milliseconds limit = WAIT_LIMIT)
    {
        const uint16_t daemonPort = ntohs(m_to.sin_port);
        return testsupport::ReceiveAccepted(
            m_fd, limit, [daemonPort](uint16_t port) { return port == daemonPort || testsupport::IsOwnUdpPort(port); });
    }

private:
    int m_fd = -1;
    sockaddr_in m_to{};
};

} // namespace daemontest

#endif
