#ifndef VELMORAN_TESTS_SERVER_UDPTESTSUPPORT_H
#define VELMORAN_TESTS_SERVER_UDPTESTSUPPORT_H

// Voice clients for the server tests: a line client plus a raw UDP socket
// bound to a loopback address of the test's choice, and the datagrams they
// send, built byte by byte as a peer would.

#include "server/ServerTestSupport.h"

#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/PacketLayout.h"

#include <ace/Thread.h>

#include <poll.h>

#include <thread>

namespace servertest {

using Bytes = std::vector<unsigned char>;

inline void PutUInt16(Bytes& bytes, size_t at, int value)
{
    bytes[at] = static_cast<unsigned char>(value & 0xFF);
    bytes[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

inline int GetUInt16(const Bytes& bytes, size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8);
}

// A short packet: kind, protocol 7, size 6, the user id.
inline Bytes ShortPacket(int kind, int userid)
{
    Bytes bytes(velmoran::MINIMUM_PACKET_SIZE, 0);
    bytes[0] = static_cast<unsigned char>(kind);
    bytes[1] = velmoran::PACKET_PROTOCOL;
    PutUInt16(bytes, velmoran::PACKET_INDEX_SIZE, velmoran::MINIMUM_PACKET_SIZE);
    PutUInt16(bytes, velmoran::PACKET_INDEX_USERID, userid);
    return bytes;
}

inline Bytes HelloBytes(int userid)
{
    return ShortPacket(velmoran::PACKET_KIND_HELLO, userid);
}

inline Bytes KeepAliveBytes(int userid)
{
    return ShortPacket(velmoran::PACKET_KIND_KEEPALIVE, userid);
}

// A voice-family packet of `kind` with `payload` bytes of a running pattern;
// the crypt kinds get their longer header and trailer.
inline Bytes VoiceBytes(int kind, int src, int dest, int payload, int packetno = 1, int channelid = 2)
{
    using namespace velmoran;
    const bool crypt = kind == PACKET_KIND_CRYPTAUDIO || kind == PACKET_KIND_CRYPTAUDIO_FORWARD ||
                       kind == PACKET_KIND_CRYPTFILESTREAM;
    const int header = crypt ? PACKET_CRYPTAUDIO_INDEX_DATABEGIN : PACKET_AUDIO_INDEX_DATABEGIN;
    const int size = header + payload + (crypt ? PACKET_CRYPTAUDIO_TRAILER_SIZE : 0);
    Bytes bytes(size, 0);
    bytes[0] = static_cast<unsigned char>(kind);
    bytes[1] = PACKET_PROTOCOL;
    PutUInt16(bytes, PACKET_INDEX_SIZE, size);
    PutUInt16(bytes, PACKET_AUDIO_INDEX_SRCUSERID, src);
    PutUInt16(bytes, PACKET_AUDIO_INDEX_DESTUSERID, dest);
    PutUInt16(bytes, PACKET_AUDIO_INDEX_CHANNELID, channelid);
    PutUInt16(bytes, PACKET_AUDIO_INDEX_PACKETNO, packetno);
    PutUInt16(bytes, crypt ? PACKET_CRYPTAUDIO_INDEX_DATASIZE : PACKET_AUDIO_INDEX_DATASIZE, payload);
    for (int i = 0; i < payload; ++i)
        bytes[header + i] = static_cast<unsigned char>(i * 7 + packetno);
    return bytes;
}

// What the relay makes of a packet: the same bytes under another kind.
inline Bytes Remarked(Bytes bytes, int kind)
{
    bytes[0] = static_cast<unsigned char>(kind);
    return bytes;
}

// How a client waits for the server: by pumping its reactors on the test
// thread, or, while they run on threads of their own, by sleeping.
enum class Waiting
{
    PUMP,
    SLEEP,
};

// A raw UDP socket on a loopback address, talking to the server's port.
class UdpPeer
{
public:
    explicit UdpPeer(ServerHarness& server, const char* localIp = "127.0.0.1", Waiting waiting = Waiting::PUMP)
        : m_server(server), m_waiting(waiting)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localIp, &local.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~UdpPeer() { ::close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool IsBound() const { return m_bound; }

    uint16_t Port() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    bool Send(const Bytes& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_server.udpPort);
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, empty when none comes within `limit`.
    Bytes Read(std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        unsigned char buffer[1024];
        for (;;)
        {
            ssize_t n = ReceiveFromServer(m_fd, m_server.udpPort, buffer, sizeof buffer);
            if (n >= 0)
                return Bytes(buffer, buffer + n);
            if (Clock::now() > end)
                return {};
            if (m_waiting == Waiting::PUMP)
            {
                m_server.Pump(1);
            }
            else
            {
                pollfd p{m_fd, POLLIN, 0};
                ::poll(&p, 1, 1);
            }
        }
    }

    // True when no datagram arrives while the server runs for `duration`.
    bool NothingFor(std::chrono::milliseconds duration = std::chrono::milliseconds(100))
    {
        return Read(duration).empty();
    }

private:
    ServerHarness& m_server;
    Waiting m_waiting;
    int m_fd = -1;
    bool m_bound = false;
};

const Bytes ACKNOWLEDGE = {2, 7, 6, 0, 0, 0};

// A client with a TCP connection from 127.0.0.1 and a UDP socket of its own.
class VoiceClient
{
public:
    explicit VoiceClient(ServerHarness& server) : tcp(server), udp(server) { userid = tcp.ReadWelcome(); }

    bool Hello()
    {
        udp.Send(HelloBytes(userid));
        return udp.Read() == ACKNOWLEDGE;
    }

    // Lines up to the "pong" of a ping: everything queued before it.
    std::vector<std::string> Sync()
    {
        tcp.Send("ping");
        std::vector<std::string> lines = tcp.ReadUntil("pong");
        lines.pop_back();
        return lines;
    }

    // Sends a command and returns its answer lines up to a ping's "pong".
    std::vector<std::string> Command(const std::string& line)
    {
        tcp.Send(line);
        return Sync();
    }

    LineClient tcp;
    UdpPeer udp;
    int userid = 0;
};

inline std::string LineValue(const std::string& line, const char* name)
{
    std::string value;
    ::GetProperty(line, std::string(name), value);
    return value;
}

// The first line of `lines` whose command is `command`; empty when none.
inline std::string FindLine(const std::vector<std::string>& lines, const std::string& command)
{
    for (const std::string& line : lines)
    {
        if (line.compare(0, command.size() + 1, command + " ") == 0 || line == command)
            return line;
    }
    return std::string();
}

// Voice clients logged in and joined, and an administrator, over the real node.
class VoiceTest : public ServerTest
{
protected:
    std::unique_ptr<VoiceClient> User(const std::string& nickname, const std::string& protocol = "3.9")
    {
        auto client = std::make_unique<VoiceClient>(server);
        EXPECT_TRUE(client->Hello());
        client->tcp.Send(LoginLine(nickname, protocol));
        EXPECT_EQ(client->tcp.ReadUntil("done").back(), "done");
        return client;
    }

    // An administrator heard on UDP (its intercepts need the hello).
    std::unique_ptr<VoiceClient> AdminUser()
    {
        auto client = std::make_unique<VoiceClient>(server);
        EXPECT_TRUE(client->Hello());
        client->tcp.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
        EXPECT_EQ(client->tcp.ReadUntil("done").back(), "done");
        return client;
    }

    void Join(VoiceClient& client, const std::string& path, const std::string& extra = "")
    {
        client.tcp.Send("join channel=\"" + path + "\"" + extra);
        EXPECT_EQ(client.tcp.ReadUntil("done").back(), "done");
    }

    // Reads what the others were told meanwhile.
    void SyncAll(std::initializer_list<VoiceClient*> clients)
    {
        for (VoiceClient* client : clients)
            client->Sync();
    }

    void SetProperty(bool velmoran::server::ServerNodeProperties::*field, bool value)
    {
        velmoran::server::ServerNodeProperties properties = server.node.GetProperties();
        properties.*field = value;
        server.node.UpdateServer(properties);
    }
};

// Runs a reactor's loop on a thread of its own, as the daemon does.
class ReactorThread
{
public:
    explicit ReactorThread(ACE_Reactor& reactor) : m_reactor(reactor)
    {
        m_thread = std::thread([this] {
            m_reactor.owner(ACE_Thread::self());
            m_reactor.run_reactor_event_loop();
        });
    }
    ~ReactorThread() { Stop(); }
    ReactorThread(const ReactorThread&) = delete;
    ReactorThread& operator=(const ReactorThread&) = delete;

    void Stop()
    {
        if (!m_thread.joinable())
            return;
        m_reactor.end_reactor_event_loop();
        m_thread.join();
    }

private:
    ACE_Reactor& m_reactor;
    std::thread m_thread;
};

// A client for a server whose reactors run on their own threads: it waits
// on its sockets and never touches the reactors, so that nothing but the
// node's own locking orders the server's threads.
class ThreadedClient
{
public:
    explicit ThreadedClient(ServerHarness& server) : udp(server, "127.0.0.1", Waiting::SLEEP)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.tcpPort);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            userid = std::atoi(LineValue(ReadLine("welcome"), "userid").c_str());
    }
    ~ThreadedClient() { ::close(m_fd); }
    ThreadedClient(const ThreadedClient&) = delete;
    ThreadedClient& operator=(const ThreadedClient&) = delete;

    void Send(const std::string& line)
    {
        const std::string bytes = line + "\r\n";
        ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The next line whose command is `command` (others are passed over);
    // empty when none comes in time.
    std::string ReadLine(const std::string& command, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            size_t lf;
            while ((lf = m_buffer.find('\n')) != std::string::npos)
            {
                std::string line = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line == command || line.compare(0, command.size() + 1, command + " ") == 0)
                    return line;
            }
            if (Clock::now() > end)
                return std::string();
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0)
            {
                char buffer[0x4000];
                ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return std::string();
                m_buffer.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    // Heard on UDP, logged in and in `channel`.
    bool Enter(const std::string& nickname, const std::string& channel)
    {
        udp.Send(HelloBytes(userid));
        if (udp.Read() != ACKNOWLEDGE)
            return false;
        Send(LoginLine(nickname));
        if (ReadLine("done").empty())
            return false;
        Send("join channel=\"" + channel + "\"");
        return !ReadLine("done").empty();
    }

    UdpPeer udp;
    int userid = 0;

private:
    int m_fd = -1;
    std::string m_buffer;
};

} // namespace servertest

#endif
