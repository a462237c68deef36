#ifndef VELMORAN_TESTS_SERVER_SERVERTESTSUPPORT_H
#define VELMORAN_TESTS_SERVER_SERVERTESTSUPPORT_H

// A real server node on 127.0.0.1 with its reactors pumped on the test's
// own thread, and small clients that talk to it like the real ones: a line
// client on TCP and a UDP socket for the hello.

#include "core/CmdError.h"
#include "server/ServerNode.h"
#include "server/ServerUser.h"
#include "support/LogCapture.h"
#include "support/LoopbackLines.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// Test access to the node's user table and id counter.
class ServerNodeInspector
{
public:
    static void SetLastUserID(ServerNode& node, int id) { node.m_nLastUserID = id; }
    // A connection-less server user under `userid`.
    static void AddIdleUser(ServerNode& node, int userid)
    {
        node.m_mUsers[userid] = std::make_shared<ServerUser>(userid, &node, nullptr);
    }
    static size_t UserCount(const ServerNode& node) { return node.m_mUsers.size(); }
    // Datagrams the UDP thread handed to the command thread, and those it
    // dropped from where the node refused to move a user's address.
    static uint64_t HandedOver(const ServerNode& node) { return node.m_relay.GetHandedOverCount(); }
    static uint64_t HeldDrops(const ServerNode& node) { return node.m_relay.GetHeldDrops(); }
    // The UDP ports that should hear a packet of `senderid` to `destuserid`
    // (0: the sender's channel), by the rules the node's users hold (their
    // channels and subscriptions, read under the node's lock), not by the
    // relay's routes; a receiver without a UDP address is left out.
    static std::vector<uint16_t> ReceiversByTheUsers(ServerNode& node, int senderid, int destuserid)
    {
        ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
        std::vector<uint16_t> ports;
        ServerUserPtr sender = node.GetUser(senderid);
        if (!sender || !sender->IsAuthorized() || !node.m_bHosting)
            return ports;
        auto add = [&](const ServerUser& receiver) {
            if (receiver.GetUdpAddress().get_port_number() != 0)
                ports.push_back(receiver.GetUdpAddress().get_port_number());
        };
        auto hears = [&](const ServerUser& receiver) {
            return (receiver.GetSubscriptions(*sender) & SUBSCRIBE_AUDIO) ||
                   (receiver.IsAdmin() && (receiver.GetInterceptFlags() & SUBSCRIBE_AUDIO));
        };
        const bool subscriptions = node.m_properties.subscriptions;
        if (destuserid != 0)
        {
            ServerUserPtr dest = node.GetUser(destuserid);
            if (!dest || !dest->IsAuthorized())
                return ports;
            if (!subscriptions)
            {
                add(*dest);
                return ports;
            }
            for (const ServerUserPtr& admin : node.m_vecAdmins)
            {
                if (hears(*admin))
                    add(*admin);
            }
            if (!dest->IsAdmin() && (dest->GetSubscriptions(*sender) & SUBSCRIBE_AUDIO))
                add(*dest);
            return ports;
        }
        ServerChannelPtr channel = sender->GetChannel();
        if (!channel)
            return ports;
        for (const ServerUserPtr& member : channel->GetUsers())
        {
            if (member != sender && (!subscriptions || (member->GetSubscriptions(*sender) & SUBSCRIBE_AUDIO)))
                add(*member);
        }
        if (subscriptions)
        {
            for (const ServerUserPtr& admin : node.m_vecAdmins)
            {
                if (hears(*admin))
                    add(*admin);
            }
        }
        return ports;
    }
    static size_t RegistrationCount(const ServerNode& node) { return node.m_files.GetRegistrationCount(); }
    static int64_t ReservedUploadBytes(const ServerNode& node) { return node.m_files.ReservedUploadBytes(nullptr); }
};

} // namespace server
} // namespace velmoran

namespace servertest {

using Clock = std::chrono::steady_clock;
using velmoran::server::ServerNode;
using velmoran::server::ServerUserPtr;

const std::chrono::milliseconds WAIT_LIMIT(5000);
using testsupport::CLOSED;
using testsupport::FreePort;
using testsupport::TIMED_OUT;

// The descriptors this process holds open now.
inline size_t OpenDescriptorCount()
{
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count > 0 ? count - 1 : 0; // the listing's own
}

// What the node reported, one text an event: "connected 1", "dropped 2".
class RecordingListener : public velmoran::server::ServerNodeListener
{
public:
    void OnUserConnected(const ServerUserPtr& user, const ACE_INET_Addr&) override
    {
        Add("connected", user);
    }
    void OnUserLogin(const ServerUserPtr& user) override { Add("login", user); }
    void OnUserLoggedOut(const ServerUserPtr& user) override { Add("loggedout", user); }
    void OnUserDisconnected(const ServerUserPtr& user) override { Add("disconnected", user); }
    void OnUserDropped(const ServerUserPtr& user) override { Add("dropped", user); }
    bool OnSaveConfiguration(ServerNode&) override
    {
        events.push_back("save");
        return true;
    }
    void OnChannelCreated(const velmoran::server::ServerChannelPtr& channel) override
    {
        events.push_back("channelcreated " + std::to_string(channel->GetChannelID()));
    }

    bool Has(const std::string& event) const
    {
        for (const std::string& e : events)
        {
            if (e == event)
                return true;
        }
        return false;
    }

    std::vector<std::string> events;

private:
    void Add(const char* what, const ServerUserPtr& user)
    {
        events.push_back(std::string(what) + " " + std::to_string(user->GetUserID()));
    }
};

// The node with its two reactors, driven from the test thread.
class ServerHarness
{
public:
    ServerHarness()
        : cmdReactor(new ACE_Select_Reactor, true),
          udpReactor(new ACE_Select_Reactor, true),
          node("3.0.0.1", &cmdReactor, &udpReactor, &listener)
    {
    }
    ~ServerHarness()
    {
        if (node.IsHosting())
            node.StopServer();
    }

    // Starts on free ports; a port another test took meanwhile is retried.
    bool Start()
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            tcpPort = FreePort(SOCK_STREAM);
            udpPort = FreePort(SOCK_DGRAM);
            if (tcpPort != 0 && udpPort != 0 && node.StartServer(tcpPort, udpPort, INADDR_LOOPBACK))
                return true;
        }
        return false;
    }

    // One short pass of each reactor.
    void Pump(int millis = 5)
    {
        ACE_Time_Value wait(0, millis * 1000);
        cmdReactor.handle_events(wait);
        ACE_Time_Value none(ACE_Time_Value::zero);
        udpReactor.handle_events(none);
    }

    // Pumps until `done` holds or the limit passes; the result of `done`.
    template <typename Pred>
    bool PumpUntil(Pred done, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (!done())
        {
            if (Clock::now() > end)
                return false;
            Pump();
        }
        return true;
    }

    void PumpFor(std::chrono::milliseconds duration)
    {
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end)
            Pump();
    }

    ACE_Reactor cmdReactor;
    ACE_Reactor udpReactor;
    RecordingListener listener;
    ServerNode node;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};

// A nonblocking connection to the node that pumps it while it waits: sends
// bytes, reads whole lines (CR LF stripped). `localIp`, when given, is the
// loopback address it comes from.
class PumpedConnection
{
public:
    PumpedConnection(ServerHarness& server, const char* localIp, int rcvbuf) : m_server(server)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        bool bound = true;
        if (localIp != nullptr)
        {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, localIp, &local.sin_addr);
            bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.tcpPort);
        m_connected = bound && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~PumpedConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PumpedConnection(const PumpedConnection&) = delete;
    PumpedConnection& operator=(const PumpedConnection&) = delete;

    bool IsConnected() const { return m_connected; }

    // Makes the server's end of this connection (in this process) hold at
    // most about `bytes` in its socket, so that more waits in the server's
    // own queue; false when that end is not found.
    bool LimitServerSendBuffer(int bytes)
    {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
            return false;
        for (int fd = 0; fd < 4096; ++fd)
        {
            sockaddr_in mine{}, peer{};
            socklen_t mineLen = sizeof mine, peerLen = sizeof peer;
            if (fd == m_fd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
                continue;
            if (mine.sin_family == AF_INET && ntohs(mine.sin_port) == m_server.tcpPort &&
                peer.sin_port == local.sin_port)
                return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
        }
        return false;
    }

    // Sends raw bytes, pumping the server while the socket is full. False
    // when the connection refused them.
    bool SendRaw(const std::string& bytes)
    {
        size_t sent = 0;
        const Clock::time_point end = Clock::now() + WAIT_LIMIT;
        while (sent < bytes.size())
        {
            ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            else if (Clock::now() > end)
                return false;
            else
                m_server.Pump();
        }
        return true;
    }

    // Sends one command line; CR LF is added.
    bool Send(const std::string& line) { return SendRaw(line + "\r\n"); }

    // The next line without its CR LF; TIMED_OUT or CLOSED when none comes.
    std::string ReadLine(std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        std::string line;
        while (!m_buffer.TakeLine(line))
        {
            // The lines that came before the end are read first.
            if (!Receive())
                return m_buffer.TakeLine(line) ? line : CLOSED;
            if (Clock::now() > end)
                return TIMED_OUT;
            m_server.Pump();
        }
        return line;
    }

    // Waits until the server has closed the connection; what came before
    // is thrown away.
    bool WaitClosed(std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (Receive())
        {
            m_buffer.Clear();
            if (Clock::now() > end)
                return false;
            m_server.Pump();
        }
        return true;
    }

    // The server's "welcome" and the user id it names.
    int ReadWelcome() { return testsupport::WelcomeUserId(ReadLine()); }

protected:
    // Takes what the socket holds; false once the peer has closed.
    bool Receive()
    {
        if (m_fd < 0)
            return false;
        char buffer[0x10000];
        for (;;)
        {
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0)
            {
                m_buffer.Append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            return false;
        }
    }

    ServerHarness& m_server;
    int m_fd = -1;
    bool m_connected = false;
    testsupport::LineBuffer m_buffer;
};

// One client connection reading and writing whole lines (CR LF stripped).
class LineClient : public PumpedConnection
{
public:
    explicit LineClient(ServerHarness& server, int rcvbuf = 0) : PumpedConnection(server, nullptr, rcvbuf) {}

    // The command name of the next line.
    std::string ReadCommand(std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        std::string line = ReadLine(limit);
        return line.substr(0, line.find(' '));
    }

    // Reads lines up to and including one that equals `last`.
    std::vector<std::string> ReadUntil(const std::string& last)
    {
        std::vector<std::string> lines;
        for (;;)
        {
            std::string line = ReadLine();
            lines.push_back(line);
            if (line == last || line == TIMED_OUT || line == CLOSED)
                return lines;
        }
    }

    // True when no line arrives while the server runs for `duration`.
    bool NothingFor(std::chrono::milliseconds duration)
    {
        std::string line = ReadLine(duration);
        return line == TIMED_OUT;
    }
};

// Strangers' datagrams passed over in one look, so that a flood from
// elsewhere cannot hold a reader in the loop.
const int MAX_STRANGERS_PER_LOOK = 64;

// The next datagram waiting on the non-blocking `fd` that came from the
// server (127.0.0.1:`serverPort`): its length, or -1 when none waits. A
// port the system hands a test may be one that a program elsewhere on the
// machine still sends to (a client retrying its hello to a server that has
// gone), so what comes from anywhere else is passed over, as clients do.
inline ssize_t ReceiveFromServer(int fd, uint16_t serverPort, unsigned char* buffer, size_t size)
{
    for (int stranger = 0; stranger <= MAX_STRANGERS_PER_LOOK; ++stranger)
    {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 || (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from.sin_port) == serverPort))
            return n;
    }
    return -1;
}

// A client's UDP socket: hellos by hand, acknowledges read back.
class UdpClient
{
public:
    explicit UdpClient(ServerHarness& server, const char* localIp = "127.0.0.1") : m_server(server)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localIp, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~UdpClient() { ::close(m_fd); }

    uint16_t LocalPort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void SendHello(int userid)
    {
        // kind 1, packet protocol 7, size 6, the user id; little-endian
        const unsigned char hello[6] = {1, 7, 6, 0, static_cast<unsigned char>(userid & 0xFF),
                                        static_cast<unsigned char>(userid >> 8)};
        Send(hello, sizeof hello);
    }

    void Send(const void* bytes, size_t size)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_server.udpPort);
        ::sendto(m_fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram's bytes, empty when none comes within `limit`.
    std::vector<unsigned char> ReadDatagram(std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        unsigned char buffer[512];
        for (;;)
        {
            ssize_t n = ReceiveFromServer(m_fd, m_server.udpPort, buffer, sizeof buffer);
            if (n > 0)
                return std::vector<unsigned char>(buffer, buffer + n);
            if (Clock::now() > end)
                return {};
            m_server.Pump();
        }
    }

private:
    ServerHarness& m_server;
    int m_fd;
};

// A client as this system's clients start: connected, welcomed, and (with
// Hello) heard on UDP.
class TestClient
{
public:
    explicit TestClient(ServerHarness& server, int rcvbuf = 0) : tcp(server, rcvbuf), udp(server)
    {
        userid = tcp.ReadWelcome();
    }

    // Sends the UDP hello; true when the acknowledge (kind 2, user 0) came.
    bool Hello()
    {
        udp.SendHello(userid);
        const std::vector<unsigned char> ack = udp.ReadDatagram();
        const std::vector<unsigned char> expected = {2, 7, 6, 0, 0, 0};
        return ack == expected;
    }

    std::string Port() const { return std::to_string(udp.LocalPort()); }

    LineClient tcp;
    UdpClient udp;
    int userid = 0;
};

inline std::string Id(int userid)
{
    return std::to_string(userid);
}

inline std::string ErrorLine(int number, const std::string& text)
{
    return "error number=" + std::to_string(number) + " message=\"" + text + "\"";
}

// The error line of `number` with its own text.
inline std::string Error(int number)
{
    return ErrorLine(number, ::GetErrorMessage<char>(number));
}

// The login line of this system's clients with the given nickname and
// protocol; `extra` goes in front of the codec values.
inline std::string LoginLine(const std::string& nickname, const std::string& protocol = "3.9",
                             const std::string& password = "")
{
    return "login protocol=\"" + protocol + "\" nickname=\"" + nickname + "\" serverpassword=\"" +
           password + "\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"3.0.0.1\"";
}

inline velmoran::server::ServerChannelPtr AddChannel(const velmoran::server::ServerChannelPtr& parent, int id,
                                                     const std::string& name)
{
    auto channel = std::make_shared<velmoran::server::ServerChannel>(id, name);
    channel->SetParentChannel(parent);
    parent->AddSubChannel(channel);
    return channel;
}

// A started server with an administrator account "Admin"/"pw", and helpers
// that bring clients to the state a test starts from.
class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.node.UpdateAdmin("Admin", "pw");
        ASSERT_TRUE(server.Start());
    }

    void SetShowAllUsers(bool show)
    {
        velmoran::server::ServerNodeProperties properties = server.node.GetProperties();
        properties.showallusers = show;
        server.node.UpdateServer(properties);
    }

    // A client heard on UDP and logged in; the lines up to "done" read.
    std::unique_ptr<TestClient> LoggedIn(const std::string& nickname, const std::string& protocol = "3.9")
    {
        auto client = std::make_unique<TestClient>(server);
        EXPECT_TRUE(client->Hello());
        client->tcp.Send(LoginLine(nickname, protocol));
        EXPECT_EQ(client->tcp.ReadUntil("done").back(), "done");
        return client;
    }

    // An administrator logged in; the lines up to "done" read.
    std::unique_ptr<TestClient> Admin()
    {
        auto client = std::make_unique<TestClient>(server);
        client->tcp.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
        EXPECT_EQ(client->tcp.ReadUntil("done").back(), "done");
        return client;
    }

    LogCapture log; // the writers report events sent to connections not logged in
    ServerHarness server;
};

} // namespace servertest

#endif
