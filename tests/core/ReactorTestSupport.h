#ifndef VELMORAN_TESTS_CORE_REACTORTESTSUPPORT_H
#define VELMORAN_TESTS_CORE_REACTORTESTSUPPORT_H

// Helpers for driving real reactors and loopback sockets from one test
// thread. Every wait is bounded by a deadline and by a round count.

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace reactortest {

constexpr std::chrono::seconds WAIT_LIMIT(10);
constexpr int MAX_ROUNDS = 20000;

inline std::unique_ptr<ACE_Reactor> MakeReactor()
{
    return std::unique_ptr<ACE_Reactor>(new ACE_Reactor(new ACE_Select_Reactor, true));
}

inline ACE_INET_Addr Loopback(u_short port = 0)
{
    return ACE_INET_Addr(port, "127.0.0.1", AF_INET);
}

// Runs the reactor in short slices until `done` holds or the limit is hit;
// `between` runs after every slice (e.g. a peer reading its socket).
inline bool PumpUntil(ACE_Reactor& reactor, const std::function<bool()>& done,
                      const std::function<void()>& between = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (int round = 0; round < MAX_ROUNDS; ++round)
    {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        ACE_Time_Value slice(0, 5000);
        reactor.handle_events(slice);
        if (between)
            between();
    }
    return done();
}

// Runs the reactor for a few short slices, to show that nothing more happens.
inline void PumpRounds(ACE_Reactor& reactor, int rounds)
{
    for (int i = 0; i < rounds; ++i)
    {
        ACE_Time_Value slice(0, 2000);
        reactor.handle_events(slice);
    }
}

// The far end of a connection, as a plain non-blocking socket.
class Peer
{
public:
    Peer() = default;
    ~Peer() { m_stream.close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connect(const ACE_INET_Addr& to)
    {
        ACE_SOCK_Connector connector;
        ACE_Time_Value limit(5);
        if (connector.connect(m_stream, to, &limit) == -1)
            return false;
        return m_stream.enable(ACE_NONBLOCK) == 0;
    }

    ACE_SOCK_Stream& Stream() { return m_stream; }

    void SetBuffer(int option, int bytes)
    {
        m_stream.set_option(SOL_SOCKET, option, &bytes, sizeof bytes);
    }

    // Sends what the socket takes now; returns the count.
    size_t SendSome(const char* data, size_t len)
    {
        ssize_t n = m_stream.send(data, len);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    // Appends what is waiting to `received`; false once the other end has
    // closed (or on an error).
    bool ReadAvailable()
    {
        char buffer[0x4000];
        for (int i = 0; i < 1000; ++i)
        {
            ssize_t n = m_stream.recv(buffer, sizeof buffer);
            if (n > 0)
            {
                received.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
                return true;
            closed = true;
            return false;
        }
        return true;
    }

    void Close() { m_stream.close(); }

    std::string received;
    bool closed = false;

private:
    ACE_SOCK_Stream m_stream;
};

// Bytes that show their own position, so reordering or loss is visible.
inline std::string Pattern(size_t len, size_t offset = 0)
{
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<char>((offset + i) % 251);
    return data;
}

} // namespace reactortest

#endif
