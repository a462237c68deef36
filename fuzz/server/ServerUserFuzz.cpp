// A real server node whose connections are fed a script of byte streams:
// lines, partial lines, raw data during transfers, datagrams, closes and
// timer ticks. Each connection is a real loopback TCP connection served by
// a real StreamHandler and ServerUser; the harness plays the reactor's part
// on its own thread, so a run is fast and goes the same way every time.
//
// The script, step by step: a step byte whose low three bits choose the
// step and whose next two bits choose the client (one of four):
//   0 LINE      the input up to and including its next LF, sent
//   1 BYTES     n = next byte + 1; the next n bytes, sent
//   2 FILL      n = next two bytes (little-endian) % (MAX_FILL + 1); n filler bytes, sent
//   3 DATAGRAM  n = next byte + 1; the next n bytes as a datagram from the client's UDP port
//   4 HELLO     the client's hello for its user id, from its UDP port
//   5 CLOSE     the client closes its connection
//   6 PUMP      the server sends what it has queued for the client, which drops it
//   7 TICK      the node's one-second timer
// Sending on a client without a connection connects it first.
//
// Properties checked at the end, once every client has closed: the node
// keeps no user, no channel a member or an operator id, and no upload left
// a temporary file behind.

#include "fuzz/FuzzTargets.h"

#include "core/PacketLayout.h"
#include "core/StreamHandler.h"
#include "listeners/ServerListener.h"
#include "server/ServerNode.h"
#include "server/ServerUser.h"
#include "settings/VelmoranSettings.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Dgram.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace velmoran {
namespace fuzz {

namespace {

using server::ServerNode;
using server::ServerUserPtr;

enum Step
{
    STEP_LINE = 0,
    STEP_BYTES = 1,
    STEP_FILL = 2,
    STEP_DATAGRAM = 3,
    STEP_HELLO = 4,
    STEP_CLOSE = 5,
    STEP_PUMP = 6,
    STEP_TICK = 7,
};

const int STEP_BITS = 3;
const int CLIENT_COUNT = 4;
const size_t MAX_INPUT_SIZE = 0x10000;
const int MAX_STEPS = 1000;
const int MAX_CONNECTIONS = 16;
// Filler per step: small enough that the server's socket takes it at once.
const size_t MAX_FILL = 0x4000;
const char FILL_BYTE = 'x';
// Bounds on the harness's own loops.
const int MAX_ROUNDS = 64;
const int MAX_PORT_ATTEMPTS = 20;

const char* const NODE_VERSION = "3.0.0.1";
const char* const SETTINGS_FILE = "KivVoIP.xml";
const char* const SETTINGS_ROOT = "kivvoip";
const char* const ADMIN_NAME = "admin";
const char* const ADMIN_PASSWORD = "admin";
// Short, so a few ticks reach the idle drop.
const int USER_TIMEOUT = 3;
const int64_t DISK_LIMIT = 0x100000;
const char* const UPLOAD_PREFIX = "tmp_";

// The input read step by step.
class Script
{
public:
    Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool AtEnd() const { return m_pos >= m_size; }
    int Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    // Up to n bytes, fewer at the end of the input.
    std::string Take(size_t n)
    {
        if (n > m_size - m_pos)
            n = m_size - m_pos;
        std::string bytes(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return bytes;
    }

    std::string TakeLine()
    {
        size_t end = m_pos;
        while (end < m_size && m_data[end] != '\n')
            ++end;
        return Take(end < m_size ? end + 1 - m_pos : m_size - m_pos);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The daemon's own listener (event log, saving), noting the connections.
class RecordingListener : public server::ServerListener
{
public:
    explicit RecordingListener(VelmoranSettings* settings) : ServerListener(settings) {}

    void OnUserConnected(const ServerUserPtr& user, const ACE_INET_Addr& peer) override
    {
        ServerListener::OnUserConnected(user, peer);
        lastConnected = user->GetUserID();
        connected.insert(lastConnected);
    }

    int lastConnected = 0;
    std::set<int> connected;
};

// One client: its TCP connection (and the server's handler of it) and its
// UDP socket, which outlives its connections as a client's does.
struct Client
{
    ACE_SOCK_Stream tcp;
    StreamHandler* handler = nullptr;
    ACE_HANDLE serverHandle = ACE_INVALID_HANDLE;
    int userid = 0;
    ACE_SOCK_Dgram udp;
    ACE_INET_Addr udpAddr;
};

uint16_t FreePort(int type)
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

bool IsReadable(ACE_HANDLE handle)
{
    pollfd p{};
    p.fd = handle;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Takes what a client's socket holds and drops it (shown when verbose).
void Drain(ACE_HANDLE handle, const char* what, int userid)
{
    char buffer[0x4000];
    for (int round = 0; round < MAX_ROUNDS; ++round)
    {
        ssize_t n = ::recv(handle, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return;
        if (FuzzVerbose())
            std::fprintf(stderr, "[%s of user %d] %.*s\n", what, userid, static_cast<int>(n), buffer);
    }
}

class Harness
{
public:
    Harness(const ScratchDir& dir, ACE_Reactor& reactor, ACE_SOCK_Acceptor& acceptor,
            const ACE_INET_Addr& acceptorAddr)
        : m_dir(dir),
          m_acceptor(acceptor),
          m_acceptorAddr(acceptorAddr),
          m_reactor(reactor),
          m_settings(SETTINGS_ROOT),
          m_listener(&m_settings),
          m_node(NODE_VERSION, &m_reactor, &m_reactor, &m_listener)
    {
    }

    ~Harness()
    {
        if (m_node.IsHosting())
            m_node.StopServer();
        for (Client& client : m_clients)
        {
            client.tcp.close();
            DispatchInput(client);
            if (client.handler != nullptr)
                m_reactor.remove_handler(client.handler, ACE_Event_Handler::ALL_EVENTS_MASK);
            client.handler = nullptr;
            client.udp.close();
        }
        for (const Earlier& earlier : m_earlier)
            m_reactor.remove_handler(earlier.handler, ACE_Event_Handler::ALL_EVENTS_MASK);
        m_earlier.clear();
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    bool Start()
    {
        m_settings.LoadFile(m_dir.File(SETTINGS_FILE)); // missing: remembered for saving
        server::ServerNodeProperties properties = m_node.GetProperties();
        properties.adminusername = ADMIN_NAME;
        properties.adminpassword = ADMIN_PASSWORD;
        properties.usertimeout = USER_TIMEOUT;
        properties.diskquota = DISK_LIMIT;
        properties.maxdiskusage = DISK_LIMIT;
        m_node.UpdateServer(properties);
        m_node.GetRootChannel()->SetDiskQuota(DISK_LIMIT);
        if (!m_node.SetFileSharing(m_dir.Path()))
            return false;
        for (int attempt = 0; attempt < MAX_PORT_ATTEMPTS; ++attempt)
        {
            uint16_t tcp = FreePort(SOCK_STREAM);
            uint16_t udp = FreePort(SOCK_DGRAM);
            if (tcp != 0 && udp != 0 && m_node.StartServer(tcp, udp, INADDR_LOOPBACK))
                return true;
        }
        return false;
    }

    void Run(Script& script)
    {
        for (int steps = 0; steps < MAX_STEPS && !script.AtEnd(); ++steps)
        {
            const int step = script.Byte();
            Client& client = m_clients[(step >> STEP_BITS) % CLIENT_COUNT];
            switch (step & ((1 << STEP_BITS) - 1))
            {
            case STEP_LINE:
                Send(client, script.TakeLine());
                break;
            case STEP_BYTES:
                Send(client, script.Take(static_cast<size_t>(script.Byte()) + 1));
                break;
            case STEP_FILL:
            {
                size_t n = static_cast<size_t>(script.Byte());
                n |= static_cast<size_t>(script.Byte()) << 8;
                Send(client, std::string(n % (MAX_FILL + 1), FILL_BYTE));
                break;
            }
            case STEP_DATAGRAM:
                Datagram(client, script.Take(static_cast<size_t>(script.Byte()) + 1));
                break;
            case STEP_HELLO:
            {
                HelloPacket hello(client.userid);
                Datagram(client, std::string(hello.GetPacket(), static_cast<size_t>(hello.GetPacketSize())));
                break;
            }
            case STEP_CLOSE:
                client.tcp.close();
                break;
            case STEP_PUMP:
                Pump(client);
                break;
            case STEP_TICK:
                m_node.OnTimer(ServerNode::ONE_SECOND_TIMER, 0);
                break;
            }
            DispatchAll();
        }
    }

    // Every client closes; the server must then forget every user and
    // keep no unfinished upload.
    void Finish()
    {
        for (Client& client : m_clients)
            client.tcp.close();
        DispatchAll();
        // Lines that waited for their turn go on at the node's ticks, and
        // each connection then sees its end; the user timeout bounds it.
        for (int tick = 0; tick <= USER_TIMEOUT + 1 && StillServing(); ++tick)
        {
            m_node.OnTimer(ServerNode::ONE_SECOND_TIMER, 0);
            DispatchAll();
        }
        FUZZ_CHECK(m_earlier.empty());
        for (Client& client : m_clients)
            FUZZ_CHECK(client.handler == nullptr);
        for (int userid : m_listener.connected)
            FUZZ_CHECK(!m_node.GetUser(userid));
        CheckNobodyLeft(m_node.GetRootChannel());

        const std::string prefix = UPLOAD_PREFIX;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path(), ignored))
            FUZZ_CHECK(entry.path().filename().string().compare(0, prefix.size(), prefix) != 0);
    }

private:
    // No channel keeps a member or an operator id of a departed user.
    static void CheckNobodyLeft(const server::ServerChannelPtr& channel)
    {
        FUZZ_CHECK(channel->GetUsers().empty());
        FUZZ_CHECK(channel->GetOperators().empty());
        for (const server::ServerChannelPtr& sub : channel->GetSubChannels())
            CheckNobodyLeft(sub);
    }

    bool Connect(Client& client)
    {
        if (m_connections >= MAX_CONNECTIONS)
            return false;
        ++m_connections;
        ACE_SOCK_Connector connector;
        if (connector.connect(client.tcp, m_acceptorAddr) != 0)
            return false;
        client.tcp.enable(ACE_NONBLOCK);

        // What the node's acceptor does with a new connection.
        StreamHandler* handler = new StreamHandler(&m_reactor);
        if (m_acceptor.accept(handler->peer()) != 0)
        {
            handler->destroy();
            client.tcp.close();
            return false;
        }
        handler->peer().enable(ACE_NONBLOCK);
        if (handler->open(nullptr) == -1)
        {
            handler->destroy();
            client.tcp.close();
            return false;
        }
        // The server may still hold the client's last connection (its lines
        // waiting for their turn): it is served on until it ends.
        if (client.handler != nullptr)
            m_earlier.push_back(Earlier{client.handler, client.serverHandle});
        client.handler = handler;
        client.serverHandle = handler->get_handle();
        m_listener.lastConnected = 0;
        m_node.OnNewConnection(handler);
        client.userid = m_listener.lastConnected;
        return true;
    }

    void Send(Client& client, const std::string& bytes)
    {
        if (client.tcp.get_handle() == ACE_INVALID_HANDLE)
        {
            DispatchInput(client); // the server must see the old connection end first
            if (client.handler != nullptr || !Connect(client))
                return;
        }
        size_t sent = 0;
        for (int round = 0; round < MAX_ROUNDS && sent < bytes.size(); ++round)
        {
            ssize_t n = ::send(client.tcp.get_handle(), bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return;
            DispatchInput(client);
        }
    }

    void Datagram(Client& client, const std::string& bytes)
    {
        if (client.udp.get_handle() == ACE_INVALID_HANDLE)
        {
            ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
            if (client.udp.open(local) != 0)
                return;
            client.udp.get_local_addr(client.udpAddr);
        }
        m_node.ReceivedPacket(bytes.data(), static_cast<int>(bytes.size()), client.udpAddr);
        // What the UDP side handed to the command side; no reactor runs here.
        m_node.DoPendingWork();
    }

    // What the reactor does when the server's socket is readable: read,
    // and remove the handler when it asks for it.
    void DispatchInput(Client& client)
    {
        for (int round = 0; round < MAX_ROUNDS && client.handler != nullptr; ++round)
        {
            if (!IsReadable(client.serverHandle) || !ReadWanted(client.handler))
                return;
            if (client.handler->handle_input(client.serverHandle) == -1)
            {
                m_reactor.remove_handler(client.handler, ACE_Event_Handler::READ_MASK);
                client.handler = nullptr;
            }
        }
    }

    // A connection's lines beyond its share wait for the node's queued
    // work, which the reactor runs between its passes; so does this.
    void DispatchAll()
    {
        for (int round = 0; round < MAX_ROUNDS; ++round)
        {
            for (Client& client : m_clients)
                DispatchInput(client);
            DispatchEarlier();
            if (!m_node.DoPendingWork() && !AnyReadable())
                return;
        }
    }

    // The same for the connections a client has left behind.
    void DispatchEarlier()
    {
        for (auto earlier = m_earlier.begin(); earlier != m_earlier.end();)
        {
            if (IsReadable(earlier->handle) && ReadWanted(earlier->handler) &&
                earlier->handler->handle_input(earlier->handle) == -1)
            {
                m_reactor.remove_handler(earlier->handler, ACE_Event_Handler::READ_MASK);
                earlier = m_earlier.erase(earlier);
            }
            else
                ++earlier;
        }
    }

    // Whether the reactor would read the handler now: not while its
    // reading is paused.
    bool ReadWanted(StreamHandler* handler) const
    {
        const int mask = m_reactor.mask_ops(handler, ACE_Event_Handler::NULL_MASK, ACE_Reactor::GET_MASK);
        return mask != -1 && (mask & ACE_Event_Handler::READ_MASK) != 0;
    }

    bool StillServing() const
    {
        if (!m_earlier.empty())
            return true;
        for (const Client& client : m_clients)
        {
            if (client.handler != nullptr)
                return true;
        }
        return false;
    }

    bool AnyReadable() const
    {
        for (const Client& client : m_clients)
        {
            if (client.handler != nullptr && IsReadable(client.serverHandle) && ReadWanted(client.handler))
                return true;
        }
        for (const Earlier& earlier : m_earlier)
        {
            if (IsReadable(earlier.handle) && ReadWanted(earlier.handler))
                return true;
        }
        return false;
    }

    // What the reactor does while the handler waits to write.
    void Pump(Client& client)
    {
        for (int round = 0; round < MAX_ROUNDS && client.handler != nullptr; ++round)
        {
            int mask = m_reactor.mask_ops(client.handler, ACE_Event_Handler::NULL_MASK, ACE_Reactor::GET_MASK);
            if (mask == -1 || (mask & ACE_Event_Handler::WRITE_MASK) == 0)
                break;
            int result = client.handler->handle_output(client.serverHandle);
            if (client.tcp.get_handle() != ACE_INVALID_HANDLE)
                Drain(client.tcp.get_handle(), "tcp", client.userid);
            if (result == -1)
            {
                m_reactor.remove_handler(client.handler, ACE_Event_Handler::WRITE_MASK);
                client.handler = nullptr;
            }
        }
        if (client.udp.get_handle() != ACE_INVALID_HANDLE)
            Drain(client.udp.get_handle(), "udp", client.userid);
    }

    const ScratchDir& m_dir;
    ACE_SOCK_Acceptor& m_acceptor;
    ACE_INET_Addr m_acceptorAddr;
    ACE_Reactor& m_reactor;
    VelmoranSettings m_settings;
    RecordingListener m_listener;
    ServerNode m_node;
    Client m_clients[CLIENT_COUNT];
    // Server handlers of connections their clients have closed and replaced.
    struct Earlier
    {
        StreamHandler* handler;
        ACE_HANDLE handle;
    };
    std::vector<Earlier> m_earlier;
    int m_connections = 0;
};

// What lives for the whole process: the listening socket the clients
// connect to, and the reactor (a fresh one per input would cost more than
// the input; each input leaves it without handlers).
struct Process
{
    Process() : reactor(new ACE_Select_Reactor(FD_SETSIZE), true)
    {
        ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
        ok = dir.IsUsable() && acceptor.open(local, 1) == 0 && acceptor.get_local_addr(addr) == 0;
    }

    ScratchDir dir;
    ACE_Reactor reactor;
    ACE_SOCK_Acceptor acceptor;
    ACE_INET_Addr addr;
    bool ok = false;
};

} // namespace

int FuzzServerUser(const uint8_t* data, size_t size)
{
    FuzzSetUp();
    QuietLog quiet;
    static Process process;
    if (!process.ok)
        return 0;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;

    {
        Harness harness(process.dir, process.reactor, process.acceptor, process.addr);
        if (harness.Start())
        {
            Script script(data, size);
            harness.Run(script);
            harness.Finish();
        }
    }
    process.dir.Empty();
    return 0;
}

} // namespace fuzz
} // namespace velmoran
