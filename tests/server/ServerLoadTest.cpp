// The node under a burst of arrivals: every client reconnecting at once
// after a restart, while the node is busy with other work.

#include "server/ServerTestSupport.h"

#include <poll.h>

#include <thread>

namespace {

using namespace servertest;

// Far more than a listen queue of a handful, far less than a test's files.
const int BURST = 64;

// A connect started without waiting; the socket, or -1.
int StartConnect(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the handshake has completed.
bool Connected(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

TEST(ServerLoadTest, ABurstOfArrivalsWaitsForABusyNodeInsteadOfBeingDropped)
{
    ServerHarness server;
    ASSERT_TRUE(server.Start());

    // The node does not run meanwhile, as while it serves a long pass: the
    // kernel alone must hold the arrivals until it accepts them.
    std::vector<int> fds;
    for (int i = 0; i < BURST; ++i)
    {
        int fd = StartConnect(server.tcpPort);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int connected = 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(2000);
    while (Clock::now() < end)
    {
        connected = 0;
        for (int fd : fds)
            connected += Connected(fd) ? 1 : 0;
        if (connected == BURST)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A dropped arrival would try again only a second or more later, and
    // then again after twice that.
    EXPECT_EQ(connected, BURST);

    // Once the node runs, each of them is welcomed.
    EXPECT_TRUE(server.PumpUntil([&] {
        int welcomed = 0;
        for (const std::string& event : server.listener.events)
            welcomed += event.compare(0, 10, "connected ") == 0 ? 1 : 0;
        return welcomed == BURST;
    }));
    for (int fd : fds)
        ::close(fd);
    server.PumpFor(std::chrono::milliseconds(50));
}

} // namespace
