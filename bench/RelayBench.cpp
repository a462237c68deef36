// Voice relay benchmark. The server node runs in this process as in the
// daemon (command reactor on one thread, UDP reactor on another) on
// 127.0.0.1; clients log in over TCP, say hello on UDP, join channels and
// talk. The same clients then drive a minimal relay written for the
// comparison (receive, look the receivers up in a plain array, send), and
// every figure is printed with its ratio to that baseline.
//
// Bounded in packets and in time; loopback only.

#include "core/PacketLayout.h"
#include "server/RelayRoutes.h"
#include "server/ServerChannel.h"
#include "server/ServerNode.h"
#include "server/ServerUser.h"

#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace velmoran;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const int PAYLOAD_SIZE = 40;        // a typical encoded voice frame
const int TIMESTAMP_OFFSET = PACKET_AUDIO_INDEX_DATABEGIN;
const int PACKET_SIZE = PACKET_AUDIO_INDEX_DATABEGIN + PAYLOAD_SIZE;
const int WINDOW = 64;              // one talker's packets in flight at full rate
const int FULL_RATE_PACKETS = 20000;
const milliseconds FULL_RATE_TIME(2000);
const milliseconds PACED_TIME(3000);
const milliseconds CHURN_TIME(5000);
const milliseconds CHURN_WARM_UP(500);
const milliseconds CROWD_DRAIN_INTERVAL(20);
const int ROUTES_BUILDS = 200;
const int HIGH_FIRST_ID = 31000;
const int VISITOR_NICENESS = 10;
const milliseconds IO_LIMIT(5000);
const milliseconds STALL_LIMIT(50);
const int RECEIVE_BATCH = 64;
const std::chrono::microseconds RECEIVE_TICK(1000);
const size_t CONTROL_SIZE = CMSG_SPACE(sizeof(timespec));
const int MAX_RECEIVER_THREADS = 4;
const int CLIENT_RECEIVE_BUFFER = 4 << 20;
// The clients' sockets are moved up to here, so that the server's own stay
// below the command reactor's select() limit however many clients there are.
const int CLIENT_FD_FLOOR = 1024;
const rlim_t WANTED_FILES = 8192;

// CPUs of the relays' threads (`server-cpus=LIST`): the server's command
// thread on the first, its UDP thread and the baseline's thread on the
// second (the first again when there is one), every other thread on the
// rest of the process's CPUs, as the clients would be on other machines.
// Empty: every thread shares the process's CPUs.
std::vector<int> g_serverCpus;

void PinThisThread(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        std::fprintf(stderr, "could not pin a thread to CPU %d\n", cpu);
}

void PinCommandThread()
{
    if (!g_serverCpus.empty())
        PinThisThread(g_serverCpus.front());
}

void PinRelayThread()
{
    if (!g_serverCpus.empty())
        PinThisThread(g_serverCpus[std::min<size_t>(1, g_serverCpus.size() - 1)]);
}

// Listening threads: up to half the cores, the rest is for the relays and the talker.
int ReceiverThreads()
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, std::min(MAX_RECEIVER_THREADS, cores / 2));
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

uint16_t FreePort(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr = Loopback(0);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        port = LocalPort(fd);
    ::close(fd);
    return port;
}

int HighFd(int fd)
{
    if (fd < 0 || fd >= CLIENT_FD_FLOOR)
        return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, CLIENT_FD_FLOOR);
    if (high < 0)
        return fd;
    ::close(fd);
    return high;
}

int OpenUdp()
{
    int fd = HighFd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &CLIENT_RECEIVE_BUFFER, sizeof CLIENT_RECEIVE_BUFFER);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool SendTo(int fd, const char* data, int len, uint16_t port)
{
    sockaddr_in to = Loopback(port);
    return ::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == len;
}

// Waits for one datagram on a non-blocking socket.
int ReceiveWithin(int fd, char* buffer, int size, milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return -1;
    return static_cast<int>(::recv(fd, buffer, size, 0));
}

double ThreadCpuSeconds(std::thread& thread)
{
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// A voice packet to the sender's channel; the payload starts with the send time.
class Talker
{
public:
    Talker(int fd, int userid) : m_fd(fd)
    {
        AudioPacket packet(userid, 0, 0, 0, std::string(PAYLOAD_SIZE, '\0').data(), PAYLOAD_SIZE);
        packet.SetForward(true);
        std::memcpy(m_bytes, packet.GetPacket(), PACKET_SIZE);
    }

    bool Send(uint16_t port, int packetno)
    {
        WriteUInt16(m_bytes + PACKET_AUDIO_INDEX_PACKETNO, static_cast<uint16_t>(packetno));
        const int64_t now = NowNs();
        std::memcpy(m_bytes + TIMESTAMP_OFFSET, &now, sizeof now);
        return SendTo(m_fd, m_bytes, PACKET_SIZE, port);
    }

private:
    int m_fd;
    char m_bytes[PACKET_SIZE];
};

// The listening side: threads that read every client socket in batches and
// note each relayed packet's delay, from its send time to its arrival in the
// client's socket as the kernel stamps it (so a listener that reads late
// does not add to the figure).
//
// How the listeners wait matters on loopback, where the relay's own send
// call delivers each datagram and wakes whoever sleeps on the socket: on a
// real network the clients' wake-ups happen on their own machines. The
// paced crowds' listeners therefore read on a tick (`PACED`) and never sleep
// on the sockets, so the relay pays for the delivery but not for waking
// them; at full rate the talker waits for the listeners, so they sleep in
// epoll and are woken (`WOKEN`).
class Receivers
{
public:
    enum Mode
    {
        WOKEN,
        PACED
    };

    // Only what comes from the relay at 127.0.0.1:`relayPort` counts: the
    // listeners' ports are the machine's, and a client of another program
    // may still be sending to one of them (its hello to a server gone).
    Receivers(const std::vector<int>& fds, int threads, Mode mode, uint16_t relayPort)
        : m_mode(mode), m_relayPort(relayPort), m_stop(false), m_received(0), m_malformed(0), m_strangers(0), m_last(0)
    {
        threads = std::max(1, std::min(threads, static_cast<int>(fds.size())));
        m_delays.resize(threads);
        for (int t = 0; t < threads; ++t)
        {
            std::vector<int> mine;
            for (size_t i = t; i < fds.size(); i += threads)
                mine.push_back(fds[i]);
            m_threads.emplace_back([this, mine, t] {
                pthread_setname_np(pthread_self(), "listener");
                Run(mine, m_delays[t]);
            });
        }
    }
    ~Receivers() { Stop(); }

    void Stop()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
        {
            if (thread.joinable())
                thread.join();
        }
    }

    uint64_t Received() const { return m_received.load(std::memory_order_relaxed); }
    uint64_t Malformed() const { return m_malformed.load(); }
    // The first of them, once the listeners have stopped.
    std::string FirstMalformed() const { return m_firstMalformed; }
    // Datagrams from elsewhere than the relay, passed over.
    uint64_t Strangers() const { return m_strangers.load(); }
    // The arrival of the last packet, on the clock of `NowNs`.
    int64_t LastReceiveNs() const { return m_last.load(); }

    std::vector<int64_t> Delays() const
    {
        std::vector<int64_t> all;
        for (const std::vector<int64_t>& part : m_delays)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

private:
    // Kernel stamps are on the real-time clock, send times on the steady one.
    static int64_t RealTimeOffsetNs()
    {
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        return real.tv_sec * 1000000000LL + real.tv_nsec - NowNs();
    }

    static int64_t ArrivalNs(msghdr& header, int64_t offset, int64_t fallback)
    {
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
        {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS)
            {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                return stamp.tv_sec * 1000000000LL + stamp.tv_nsec - offset;
            }
        }
        return fallback;
    }

    void Run(const std::vector<int>& fds, std::vector<int64_t>& delays)
    {
        delays.reserve(1 << 20);
        // epoll: the cost of a look follows the ready sockets, not all of them.
        const int epoll = ::epoll_create1(0);
        const int on = 1;
        for (int fd : fds)
        {
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
        const int64_t offset = RealTimeOffsetNs();
        std::vector<char> buffers(RECEIVE_BATCH * MAX_PACKET_SIZE);
        std::vector<char> controls(RECEIVE_BATCH * CONTROL_SIZE);
        sockaddr_in froms[RECEIVE_BATCH];
        mmsghdr messages[RECEIVE_BATCH];
        iovec vectors[RECEIVE_BATCH];
        epoll_event ready[RECEIVE_BATCH];
        Clock::time_point tick = Clock::now();
        while (!m_stop)
        {
            int count;
            if (m_mode == PACED)
            {
                tick = std::max(tick + RECEIVE_TICK, Clock::now());
                std::this_thread::sleep_until(tick);
                count = ::epoll_wait(epoll, ready, RECEIVE_BATCH, 0);
            }
            else
            {
                count = ::epoll_wait(epoll, ready, RECEIVE_BATCH, 10);
            }
            for (int r = 0; r < count; ++r)
            {
                int got;
                do
                {
                    for (int i = 0; i < RECEIVE_BATCH; ++i)
                    {
                        vectors[i] = iovec{buffers.data() + i * MAX_PACKET_SIZE, MAX_PACKET_SIZE};
                        messages[i] = mmsghdr{};
                        messages[i].msg_hdr.msg_iov = &vectors[i];
                        messages[i].msg_hdr.msg_iovlen = 1;
                        messages[i].msg_hdr.msg_name = &froms[i];
                        messages[i].msg_hdr.msg_namelen = sizeof froms[i];
                        messages[i].msg_hdr.msg_control = controls.data() + i * CONTROL_SIZE;
                        messages[i].msg_hdr.msg_controllen = CONTROL_SIZE;
                    }
                    got = ::recvmmsg(ready[r].data.fd, messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;
                    const int64_t now = NowNs();
                    int64_t last = 0;
                    int good = 0;
                    for (int i = 0; i < got; ++i)
                    {
                        const char* bytes = buffers.data() + i * MAX_PACKET_SIZE;
                        if (froms[i].sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
                            ntohs(froms[i].sin_port) != m_relayPort)
                        {
                            m_strangers.fetch_add(1, std::memory_order_relaxed);
                            continue;
                        }
                        if (messages[i].msg_len != static_cast<unsigned>(PACKET_SIZE) || bytes[0] != PACKET_KIND_AUDIO)
                        {
                            // The first is kept by its kind, length and sender, for the report.
                            if (m_malformed++ == 0)
                                m_firstMalformed = MalformedText(bytes, messages[i].msg_len);
                            continue;
                        }
                        int64_t sent = 0;
                        std::memcpy(&sent, bytes + TIMESTAMP_OFFSET, sizeof sent);
                        const int64_t arrival = ArrivalNs(messages[i].msg_hdr, offset, now);
                        delays.push_back(arrival - sent);
                        last = std::max(last, arrival);
                        ++good;
                    }
                    m_received.fetch_add(good, std::memory_order_relaxed);
                    // The listeners share the figure: keep the latest of theirs.
                    int64_t seen = m_last.load();
                    while (last > seen && !m_last.compare_exchange_weak(seen, last))
                    {
                    }
                    // A paced listener empties the socket: it looks again only at the next tick.
                } while (m_mode == PACED && got == RECEIVE_BATCH);
            }
        }
        ::close(epoll);
    }

    static std::string MalformedText(const char* bytes, unsigned length)
    {
        char text[96];
        std::snprintf(text, sizeof text, "kind %d, %u bytes, user %d", length > 0 ? static_cast<unsigned char>(bytes[0]) : -1,
                      length, length >= MINIMUM_PACKET_SIZE ? ReadUInt16(bytes + PACKET_INDEX_USERID) : -1);
        return text;
    }

    const Mode m_mode;
    const uint16_t m_relayPort;
    std::atomic<bool> m_stop;
    std::atomic<uint64_t> m_received;
    std::atomic<uint64_t> m_malformed;
    std::string m_firstMalformed; // written by the listener that met it first
    std::atomic<uint64_t> m_strangers;
    std::atomic<int64_t> m_last;
    std::vector<std::vector<int64_t>> m_delays;
    std::vector<std::thread> m_threads;
};

// How the abuse crowd's listeners wait (`listeners=paced`: on a tick).
// Sleeping, as clients do, each relayed datagram has the relay's send wake
// a listener of this machine, which on a network the client's machine
// pays; on a tick the relay pays for the delivery alone. Both are kinds of
// the same bench; the goals hold for both.
Receivers::Mode g_abuseListeners = Receivers::WOKEN;

struct Client
{
    int userid = 0;
    int udp = -1;
    int tcp = -1;
    std::string pending;
};

// What a scenario needs from a relay.
class Relay
{
public:
    virtual ~Relay() = default;
    virtual const char* Name() const = 0;
    virtual uint16_t UdpPort() const = 0;
    // Brings each client into its channel, heard on UDP.
    virtual bool Connect(std::vector<Client>& clients, const std::vector<int>& channels) = 0;
    virtual void Disconnect(std::vector<Client>& clients) = 0;
    // CPU time of the relay's own threads.
    virtual double CpuSeconds() = 0;
};

// The server node with its reactors on their own threads, as in the daemon.
class ServerRelay : public Relay
{
public:
    ServerRelay()
        // The command reactor as the daemon makes it: no signal masking.
        : m_cmdReactor(new ACE_Select_Reactor(nullptr, nullptr, ACE_DISABLE_NOTIFY_PIPE_DEFAULT, nullptr, false),
                       true),
          m_udpReactor(new ACE_Select_Reactor, true),
          m_node("3.0.0.1", &m_cmdReactor, &m_udpReactor, nullptr)
    {
    }

    bool Start()
    {
        for (int attempt = 0; attempt < 20 && !m_node.IsHosting(); ++attempt)
        {
            m_tcpPort = FreePort(SOCK_STREAM);
            m_udpPort = FreePort(SOCK_DGRAM);
            m_node.StartServer(m_tcpPort, m_udpPort, INADDR_LOOPBACK);
        }
        if (!m_node.IsHosting())
            return false;
        server::ServerNodeProperties properties = m_node.GetProperties();
        properties.usertimeout = 3600; // the benchmark pings nobody
        properties.maxusers = MAX_SERVER_USERS;
        properties.maxusersperaddress = 0; // the whole crowd comes from 127.0.0.1
        m_node.UpdateServer(properties);
        m_cmdThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "server-cmd");
            PinCommandThread();
            RunLoop(m_cmdReactor);
        });
        m_udpThread = std::thread([this] {
            // As the daemon's.
            server::ServerNode::PrepareUdpThread();
            PinRelayThread();
            m_udpTid = static_cast<int>(::gettid());
            RunLoop(m_udpReactor);
        });
        return true;
    }

    // The daemon's order: the UDP thread ends before the node stops.
    void Stop()
    {
        m_udpReactor.end_reactor_event_loop();
        m_udpThread.join();
        m_node.StopServer();
        m_cmdReactor.end_reactor_event_loop();
        m_cmdThread.join();
    }

    const char* Name() const override { return "server"; }
    uint16_t UdpPort() const override { return m_udpPort; }

    bool Connect(std::vector<Client>& clients, const std::vector<int>& channels) override
    {
        // Channels of their own for each scenario.
        const std::string prefix = "/scenario" + std::to_string(++m_scenarios) + "-";
        m_channelPrefix = prefix;
        for (size_t i = 0; i < clients.size(); ++i)
        {
            if (!Login(clients[i], prefix + std::to_string(channels[i]) + "/"))
                return false;
            // Events about the newcomers pile up at the others.
            if (i % DRAIN_EVERY == 0 || i + 1 == clients.size())
            {
                for (size_t j = 0; j < i; ++j)
                    Drain(clients[j]);
            }
        }
        return true;
    }

    void Disconnect(std::vector<Client>& clients) override
    {
        for (Client& client : clients)
        {
            ::close(client.tcp);
            client.tcp = -1;
        }
        // The next scenario starts on an empty server.
        const Clock::time_point end = Clock::now() + IO_LIMIT;
        while (m_node.GetAuthUserCount() > 0 && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(10));
    }

    double CpuSeconds() override { return ThreadCpuSeconds(m_cmdThread) + ThreadCpuSeconds(m_udpThread); }
    double CommandCpuSeconds() { return ThreadCpuSeconds(m_cmdThread); }
    double UdpCpuSeconds() { return ThreadCpuSeconds(m_udpThread); }
    // Time the UDP thread was ready to run but waited for a core.
    double UdpRunQueueSeconds() const
    {
        std::ifstream stat("/proc/self/task/" + std::to_string(m_udpTid.load()) + "/schedstat");
        double running = 0;
        double waiting = 0;
        stat >> running >> waiting;
        return waiting / 1e9;
    }

    // A channel of the clients connected last.
    std::string CrowdChannel(int channel) const { return m_channelPrefix + std::to_string(channel) + "/"; }

    // A newcomer's whole visit on a connection of its own: connect, hello,
    // log in, join `channel`, leave, disconnect. False when the server did
    // not answer in time.
    bool ChurnCycle(const std::string& channel)
    {
        Client client;
        client.udp = OpenUdp();
        std::string line;
        const bool ok = Login(client, channel) && SendLine(client, "leave") && ReadUntil(client, "left", line);
        ::close(client.udp);
        if (client.tcp >= 0)
            ::close(client.tcp);
        return ok;
    }

    // Reads what the clients were told, so that no connection's queue fills.
    static void DrainAll(std::vector<Client>& clients)
    {
        for (Client& client : clients)
            Drain(client);
    }

    // A client of its own: connected, heard on UDP, logged in, in `channel`.
    bool Join(Client& client, const std::string& channel) { return Login(client, channel); }
    uint16_t TcpPort() const { return m_tcpPort; }
    size_t ConnectionCount() { return static_cast<size_t>(m_node.GetAuthUserCount()); }
    // Read while the node runs: a figure, not a sum to rely on.
    uint64_t TextsDropped()
    {
        ACE_Guard<ACE_Lock> guard(m_node.GetReactorLock());
        return m_node.GetTextsDropped();
    }
    uint64_t HandedOver() const { return m_node.GetHandedOverCount(); }
    // Whether the server still holds `userid`'s connection: one it dropped
    // can still be read for a while from the kernel's buffers.
    bool HoldsUser(int userid)
    {
        ACE_Guard<ACE_Lock> guard(m_node.GetReactorLock());
        return m_node.GetUser(userid) != nullptr;
    }
    // Whether users are told of the users of other channels (on by default).
    void ShowAllUsers(bool show)
    {
        ACE_Guard<ACE_Lock> guard(m_node.GetReactorLock());
        server::ServerNodeProperties properties = m_node.GetProperties();
        properties.showallusers = show;
        m_node.UpdateServer(properties);
    }
    uint64_t RoutesPublished() const { return m_node.GetRoutesVersion(); }

    // Lines up to one that starts with `prefix`; false on time-out.
    static bool ReadUntil(Client& client, const std::string& prefix, std::string& line)
    {
        return ReadUntilWithin(client, prefix, line, IO_LIMIT);
    }
    static bool ReadUntilWithin(Client& client, const std::string& prefix, std::string& line, milliseconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        char buffer[0x4000];
        for (;;)
        {
            // Lines are passed over in place and cut off once: a login
            // burst is many lines, and the visitors read one every cycle.
            size_t start = 0;
            size_t lf;
            while ((lf = client.pending.find('\n', start)) != std::string::npos)
            {
                const bool found = client.pending.compare(start, prefix.size(), prefix) == 0;
                if (found)
                    line = client.pending.substr(start, lf - start);
                start = lf + 1;
                if (found)
                {
                    client.pending.erase(0, start);
                    return true;
                }
            }
            client.pending.erase(0, start);
            pollfd p{client.tcp, POLLIN, 0};
            if (Clock::now() > end || ::poll(&p, 1, 100) < 0)
                return false;
            ssize_t n = ::recv(client.tcp, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0)
                return false;
            if (n > 0)
                client.pending.append(buffer, static_cast<size_t>(n));
        }
    }

    static void Drain(Client& client)
    {
        char buffer[0x4000];
        while (::recv(client.tcp, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        {
        }
        client.pending.clear();
    }

    static bool SendLine(const Client& client, const std::string& line)
    {
        const std::string bytes = line + "\r\n";
        return ::send(client.tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

private:
    static void RunLoop(ACE_Reactor& reactor)
    {
        reactor.owner(ACE_Thread::self());
        reactor.run_reactor_event_loop();
    }

    bool Login(Client& client, const std::string& channel)
    {
        std::string line;
        if (!Welcome(client, true))
            return false;
        return SendLine(client, "login protocol=\"3.9\" nickname=\"u" + std::to_string(client.userid) +
                                    "\" serverpassword=\"\" bandmode=1 framesize=320 encodedframesize=40 fpp=1 "
                                    "version=\"bench\"") &&
               ReadUntil(client, "done", line) && SendLine(client, "join channel=\"" + channel + "\"") &&
               ReadUntil(client, "done", line);
    }

public:
    // Connected and welcomed, and with `hello` heard on UDP; not logged in.
    bool Welcome(Client& client, bool hello)
    {
        client.tcp = HighFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = Loopback(m_tcpPort);
        if (::connect(client.tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        std::string line;
        if (!ReadUntil(client, "welcome ", line))
        {
            std::fprintf(stderr, "no welcome\n");
            return false;
        }
        client.userid = std::atoi(line.c_str() + line.find(" userid=") + 8);
        if (!hello)
            return true;

        HelloPacket packet(client.userid);
        char ack[MAX_PACKET_SIZE];
        const bool sent = SendTo(client.udp, packet.GetPacket(), packet.GetPacketSize(), m_udpPort);
        const int got = ReceiveWithin(client.udp, ack, sizeof ack, IO_LIMIT);
        if (!sent || got != MINIMUM_PACKET_SIZE)
        {
            std::fprintf(stderr, "no ack: sent %d got %d user %d\n", sent, got, client.userid);
            return false;
        }
        return true;
    }

private:

    static const size_t DRAIN_EVERY = 16;
    static const int MAX_SERVER_USERS = 2000;

    ACE_Reactor m_cmdReactor;
    ACE_Reactor m_udpReactor;
    server::ServerNode m_node;
    std::thread m_cmdThread;
    std::thread m_udpThread;
    std::atomic<int> m_udpTid{0};
    uint16_t m_tcpPort = 0;
    uint16_t m_udpPort = 0;
    int m_scenarios = 0;
    std::string m_channelPrefix;
};

// The smallest relay that does the same job: one thread, blocking receive,
// receivers from a plain array of addresses, one send each.
class BaselineRelay : public Relay
{
public:
    static const int MAX_USERS = 1024;

    BaselineRelay()
        : m_stop(false),
          m_addrs(MAX_USERS),
          m_channelOf(MAX_USERS),
          m_members(MAX_USERS, std::vector<int>(MAX_USERS)),
          m_memberCount(MAX_USERS)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = Loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // As the server's socket.
        const int receiveBuffer = 1 << 20;
        const int sendBuffer = 0x20000;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        timeval wait{0, 20000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_port = LocalPort(m_fd);
        m_thread = std::thread([this] { Run(); });
    }
    ~BaselineRelay() override
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    const char* Name() const override { return "baseline"; }
    uint16_t UdpPort() const override { return m_port; }

    bool Connect(std::vector<Client>& clients, const std::vector<int>& channels) override
    {
        // The membership is fixed before anyone talks, as a plain table.
        if (m_nextId + static_cast<int>(clients.size()) > MAX_USERS)
            return false;
        for (size_t i = 0; i < clients.size(); ++i)
        {
            const int id = m_nextId++;
            clients[i].userid = id;
            m_channelOf[id] = channels[i];
            m_members[m_channelOf[id]][m_memberCount[m_channelOf[id]]++] = id;
        }
        for (Client& client : clients)
        {
            HelloPacket hello(client.userid);
            char ack[MAX_PACKET_SIZE];
            if (!SendTo(client.udp, hello.GetPacket(), hello.GetPacketSize(), m_port) ||
                ReceiveWithin(client.udp, ack, sizeof ack, IO_LIMIT) != MINIMUM_PACKET_SIZE)
                return false;
        }
        return true;
    }

    // The table starts afresh for the next scenario.
    void Disconnect(std::vector<Client>&) override
    {
        std::fill(m_memberCount.begin(), m_memberCount.end(), 0);
        m_nextId = 1;
    }
    double CpuSeconds() override { return ThreadCpuSeconds(m_thread); }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "baseline");
        PinRelayThread();
        char buffer[MAX_PACKET_SIZE];
        sockaddr_in from{};
        while (!m_stop)
        {
            socklen_t fromLen = sizeof from;
            ssize_t len = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (len < MINIMUM_PACKET_SIZE)
                continue;
            if (buffer[0] == PACKET_KIND_HELLO)
            {
                const int id = ReadUInt16(buffer + PACKET_INDEX_USERID);
                if (id >= MAX_USERS)
                    continue;
                m_addrs[id] = from;
                AcknowledgePacket ack(0);
                ::sendto(m_fd, ack.GetPacket(), ack.GetPacketSize(), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLen);
            }
            else if (buffer[0] == PACKET_KIND_AUDIO_FORWARD && len >= PACKET_AUDIO_INDEX_DATABEGIN)
            {
                const int src = ReadUInt16(buffer + PACKET_AUDIO_INDEX_SRCUSERID);
                if (src >= MAX_USERS)
                    continue;
                buffer[0] = PACKET_KIND_AUDIO;
                const int channel = m_channelOf[src];
                for (int i = 0; i < m_memberCount[channel]; ++i)
                {
                    const int id = m_members[channel][i];
                    if (id != src)
                        ::sendto(m_fd, buffer, len, 0, reinterpret_cast<sockaddr*>(&m_addrs[id]), sizeof m_addrs[id]);
                }
            }
        }
    }

    int m_fd;
    uint16_t m_port;
    std::atomic<bool> m_stop;
    std::thread m_thread;
    int m_nextId = 1;
    std::vector<sockaddr_in> m_addrs;
    std::vector<int> m_channelOf;
    std::vector<std::vector<int>> m_members;
    std::vector<int> m_memberCount;
};

struct Figures
{
    bool ok = false;
    double relayedPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
    double minUs = 0;
    double maxUs = 0;
    uint64_t relayed = 0;
    uint64_t lost = 0;
    uint64_t malformed = 0;
    std::string firstMalformed;
    uint64_t strangers = 0; // not from the relay, passed over
    double cpuNsPerPacket = 0;
    double cpuCores = 0;
    double residentPerUser = 0;
};

// Users in channels of equal size, every `talkEvery`-th of them talking.
struct Crowd
{
    int users;
    int channels;
    int talkEvery;
    int packetsPerSecond;
};

double Percentile(std::vector<int64_t>& delays, double fraction)
{
    if (delays.empty())
        return 0;
    size_t at = std::min(delays.size() - 1, static_cast<size_t>(fraction * delays.size()));
    std::nth_element(delays.begin(), delays.begin() + at, delays.end());
    return delays[at] / 1000.0;
}

// Clients with their UDP sockets; the TCP side is the relay's business.
std::vector<Client> MakeClients(int count)
{
    std::vector<Client> clients(count);
    for (Client& client : clients)
        client.udp = OpenUdp();
    return clients;
}

void CloseClients(std::vector<Client>& clients)
{
    for (Client& client : clients)
    {
        ::close(client.udp);
        if (client.tcp >= 0)
            ::close(client.tcp);
    }
}

void Finish(Figures& figures, Receivers& receivers, uint64_t expected, int64_t firstSend)
{
    // Stragglers: until everything came or nothing more comes.
    uint64_t last = receivers.Received();
    Clock::time_point progress = Clock::now();
    while (receivers.Received() < expected && Clock::now() - progress < milliseconds(300))
    {
        std::this_thread::sleep_for(milliseconds(1));
        if (receivers.Received() != last)
        {
            last = receivers.Received();
            progress = Clock::now();
        }
    }
    receivers.Stop();
    figures.relayed = receivers.Received();
    figures.lost = expected > figures.relayed ? expected - figures.relayed : 0;
    figures.malformed = receivers.Malformed();
    figures.firstMalformed = receivers.FirstMalformed();
    figures.strangers = receivers.Strangers();
    const double seconds = (receivers.LastReceiveNs() - firstSend) / 1e9;
    figures.relayedPerSecond = seconds > 0 ? figures.relayed / seconds : 0;
    std::vector<int64_t> delays = receivers.Delays();
    figures.medianUs = Percentile(delays, 0.5);
    figures.p99Us = Percentile(delays, 0.99);
    figures.minUs = delays.empty() ? 0 : *std::min_element(delays.begin(), delays.end()) / 1000.0;
    figures.maxUs = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()) / 1000.0;
}

// One talker, `listeners` in its channel, as fast as the relay keeps up.
Figures FullRate(Relay& relay, int listeners)
{
    Figures figures;
    std::vector<Client> clients = MakeClients(listeners + 1);
    const double before = ResidentBytes();
    if (!relay.Connect(clients, std::vector<int>(clients.size(), 0)))
    {
        CloseClients(clients);
        return figures;
    }
    figures.residentPerUser = (ResidentBytes() - before) / clients.size();

    std::vector<int> fds;
    for (size_t i = 1; i < clients.size(); ++i)
        fds.push_back(clients[i].udp);
    Receivers receivers(fds, ReceiverThreads(), Receivers::WOKEN, relay.UdpPort());
    Talker talker(clients[0].udp, clients[0].userid);
    const double cpuBefore = relay.CpuSeconds();

    const uint64_t fanout = static_cast<uint64_t>(listeners);
    uint64_t sent = 0;
    uint64_t writtenOff = 0; // lost packets no longer waited for
    uint64_t lastSeen = 0;
    const int64_t firstSend = NowNs();
    const Clock::time_point end = Clock::now() + FULL_RATE_TIME;
    Clock::time_point progress = Clock::now();
    while (sent < static_cast<uint64_t>(FULL_RATE_PACKETS) && Clock::now() < end)
    {
        const uint64_t received = receivers.Received();
        // Late arrivals of written-off packets make this negative, not huge.
        const int64_t inFlight = static_cast<int64_t>(sent * fanout) - static_cast<int64_t>(received + writtenOff);
        if (inFlight < static_cast<int64_t>(WINDOW * fanout))
        {
            talker.Send(relay.UdpPort(), static_cast<int>(sent));
            ++sent;
            continue;
        }
        if (received != lastSeen)
        {
            lastSeen = received;
            progress = Clock::now();
        }
        else if (Clock::now() - progress > STALL_LIMIT)
        {
            writtenOff = sent * fanout > received ? sent * fanout - received : 0;
            progress = Clock::now();
        }
        std::this_thread::yield();
    }
    Finish(figures, receivers, sent * fanout, firstSend);
    figures.cpuNsPerPacket = figures.relayed ? (relay.CpuSeconds() - cpuBefore) * 1e9 / figures.relayed : 0;
    relay.Disconnect(clients);
    CloseClients(clients);
    figures.ok = true;
    return figures;
}

// The talkers talk at the voice rate, staggered, for `time`; the packets sent.
int Talk(std::vector<Talker>& talkers, int packetsPerSecond, milliseconds time, uint16_t port)
{
    const int talking = static_cast<int>(talkers.size());
    const auto interval = std::chrono::nanoseconds(1000000000LL / (packetsPerSecond * talking));
    const int total = static_cast<int>(time.count() * packetsPerSecond * talking / 1000);
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < total; ++k)
    {
        std::this_thread::sleep_until(start + k * interval);
        talkers[k % talking].Send(port, k / talking);
    }
    return total;
}

// The talkers of a crowd talk at the voice rate, staggered; the listeners
// read on a tick or sleep until their datagram comes.
Figures Paced(Relay& relay, const Crowd& crowd, Receivers::Mode mode)
{
    Figures figures;
    std::vector<Client> clients = MakeClients(crowd.users);
    const int perChannel = crowd.users / crowd.channels;
    std::vector<int> channels;
    for (int i = 0; i < crowd.users; ++i)
        channels.push_back(i / perChannel);
    const double before = ResidentBytes();
    if (!relay.Connect(clients, channels))
    {
        CloseClients(clients);
        return figures;
    }
    figures.residentPerUser = (ResidentBytes() - before) / clients.size();

    std::vector<int> fds;
    std::vector<Talker> talkers;
    for (int i = 0; i < crowd.users; ++i)
    {
        fds.push_back(clients[i].udp);
        if (i % crowd.talkEvery == 0)
            talkers.emplace_back(clients[i].udp, clients[i].userid);
    }
    Receivers receivers(fds, ReceiverThreads(), mode, relay.UdpPort());
    const double cpuBefore = relay.CpuSeconds();

    const int64_t firstSend = NowNs();
    const int total = Talk(talkers, crowd.packetsPerSecond, PACED_TIME, relay.UdpPort());
    Finish(figures, receivers, static_cast<uint64_t>(total) * (perChannel - 1), firstSend);
    const double cpu = relay.CpuSeconds() - cpuBefore;
    figures.cpuNsPerPacket = figures.relayed ? cpu * 1e9 / figures.relayed : 0;
    const double seconds = (receivers.LastReceiveNs() - firstSend) / 1e9;
    figures.cpuCores = seconds > 0 ? cpu / seconds : 0;
    relay.Disconnect(clients);
    CloseClients(clients);
    figures.ok = true;
    return figures;
}

bool Target(const char* what, double value, bool met);

// What one change costs the command thread in routes: building them anew
// from `users` logged-in users heard on UDP, in channels of `perChannel`.
// The median of many builds, in microseconds.
// Ids from `firstId`: a server that has run a while hands out high ones.
double RoutesBuildMicros(int users, int perChannel, int firstId)
{
    std::map<int, server::ServerUserPtr> table;
    std::vector<server::ServerChannelPtr> channels;
    for (int id = firstId; id < firstId + users; ++id)
    {
        auto user = std::make_shared<server::ServerUser>(id, nullptr, nullptr);
        user->SetAuthorized(true);
        user->SetUdpAddress(ACE_INET_Addr(static_cast<u_short>(20000 + id), static_cast<ACE_UINT32>(INADDR_LOOPBACK)));
        if ((id - firstId) % perChannel == 0)
            channels.push_back(std::make_shared<server::ServerChannel>(static_cast<int>(channels.size()) + 2));
        channels.back()->AddUser(id, user);
        user->SetChannel(channels.back());
        table[id] = user;
    }
    const server::ServerUsers admins;
    std::vector<double> micros;
    for (int i = 0; i < ROUTES_BUILDS; ++i)
    {
        const Clock::time_point start = Clock::now();
        const std::shared_ptr<const server::RelayRoutes> routes = server::ServerNode::TakeRoutes(table, admins, true);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // The channels hold their members, the members their channels.
    for (const server::ServerChannelPtr& channel : channels)
        channel->ClearAll();
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

// A crowd talking while `churning` connections each loop through a whole
// visit (connect, hello, log in, join one of the crowd's channels, leave,
// disconnect). The crowd's own connections are read all along, as clients
// would, so that the news about the visitors never fills their queues.
struct ChurnFigures
{
    Figures voice;
    double cyclesPerSecond = 0;
    uint64_t failedCycles = 0;
    double commandCores = 0;
    double udpCores = 0;
};

ChurnFigures Churn(ServerRelay& relay, const Crowd& crowd, int churning)
{
    ChurnFigures figures;
    std::vector<Client> clients = MakeClients(crowd.users);
    const int perChannel = crowd.users / crowd.channels;
    std::vector<int> channels;
    for (int i = 0; i < crowd.users; ++i)
        channels.push_back(i / perChannel);
    if (!relay.Connect(clients, channels))
    {
        CloseClients(clients);
        return figures;
    }
    std::vector<int> fds;
    std::vector<Talker> talkers;
    for (int i = 0; i < crowd.users; ++i)
    {
        fds.push_back(clients[i].udp);
        if (i % crowd.talkEvery == 0)
            talkers.emplace_back(clients[i].udp, clients[i].userid);
    }

    std::atomic<bool> stop(false);
    std::atomic<uint64_t> cycles(0);
    std::atomic<uint64_t> failed(0);
    std::thread drainer([&] {
        pthread_setname_np(pthread_self(), "crowd-tcp");
        while (!stop)
        {
            ServerRelay::DrainAll(clients);
            std::this_thread::sleep_for(CROWD_DRAIN_INTERVAL);
        }
    });
    std::vector<std::thread> churners;
    for (int c = 0; c < churning; ++c)
    {
        churners.emplace_back([&, c] {
            pthread_setname_np(pthread_self(), "visitor");
            // The visitors stand for clients on other machines: they yield
            // the cores to the server's threads and the crowd's.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), VISITOR_NICENESS);
            for (int n = 0; !stop; ++n)
            {
                if (relay.ChurnCycle(relay.CrowdChannel((c + n) % crowd.channels)))
                    ++cycles;
                else
                    ++failed;
            }
        });
    }
    if (churning > 0)
        std::this_thread::sleep_for(CHURN_WARM_UP);

    Receivers receivers(fds, ReceiverThreads(), Receivers::PACED, relay.UdpPort());
    const uint64_t cyclesBefore = cycles;
    const double commandBefore = relay.CommandCpuSeconds();
    const double udpBefore = relay.UdpCpuSeconds();
    const Clock::time_point start = Clock::now();
    const int64_t firstSend = NowNs();
    const int total = Talk(talkers, crowd.packetsPerSecond, CHURN_TIME, relay.UdpPort());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.cyclesPerSecond = (cycles - cyclesBefore) / seconds;
    figures.commandCores = (relay.CommandCpuSeconds() - commandBefore) / seconds;
    figures.udpCores = (relay.UdpCpuSeconds() - udpBefore) / seconds;
    Finish(figures.voice, receivers, static_cast<uint64_t>(total) * (perChannel - 1), firstSend);

    stop = true;
    for (std::thread& churner : churners)
        churner.join();
    drainer.join();
    figures.failedCycles = failed;
    relay.Disconnect(clients);
    CloseClients(clients);
    figures.voice.ok = true;
    return figures;
}

// The churn scenario's rounds: the quiet crowd and each number of visitors
// in turn, medians over the rounds, each against the quiet crowd.
const int CHURNING[] = {0, 8, 24, 48};
const Crowd CHURN_CROWD = {100, 10, 1, 50};

bool ReportChurn(const std::vector<std::vector<ChurnFigures>>& byChurning)
{
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    };
    // A round whose crowd could not connect has no figures.
    auto figure = [&](const std::vector<ChurnFigures>& rounds, double (*value)(const ChurnFigures&)) {
        std::vector<double> values;
        for (const ChurnFigures& f : rounds)
        {
            if (f.voice.ok)
                values.push_back(value(f));
        }
        return median(values);
    };
    auto cycles = [](const ChurnFigures& f) { return f.cyclesPerSecond; };
    auto commandCores = [](const ChurnFigures& f) { return f.commandCores; };
    auto udpCores = [](const ChurnFigures& f) { return f.udpCores; };
    auto medianUs = [](const ChurnFigures& f) { return f.voice.medianUs; };
    auto p99Us = [](const ChurnFigures& f) { return f.voice.p99Us; };
    auto maxUs = [](const ChurnFigures& f) { return f.voice.maxUs; };

    std::printf("\nchurn: %d users in %d channels talking at %d packets/s for %.0f s while K connections visit "
                "(medians of the rounds; x: against the quiet crowd)\n",
                CHURN_CROWD.users, CHURN_CROWD.channels, CHURN_CROWD.packetsPerSecond, CHURN_TIME.count() / 1000.0);
    std::printf("%4s %9s %9s %9s %10s %8s %10s %8s %10s %8s %8s %7s\n", "K", "cycles/s", "cmd cores", "udp cores",
                "median us", "x", "p99 us", "x", "max us", "lost", "failed", "rounds");
    std::printf("     (failed: visits the server did not answer in %.0f s; rounds: those whose crowd connected)\n",
                IO_LIMIT.count() / 1000.0);
    const std::vector<ChurnFigures>& quiet = byChurning[0];
    const double quietMedian = figure(quiet, medianUs);
    const double quietP99 = figure(quiet, p99Us);
    bool met = true;
    for (size_t k = 0; k < byChurning.size(); ++k)
    {
        const std::vector<ChurnFigures>& rounds = byChurning[k];
        uint64_t lost = 0;
        uint64_t failed = 0;
        size_t measured = 0;
        for (const ChurnFigures& f : rounds)
        {
            lost += f.voice.lost;
            failed += f.failedCycles;
            measured += f.voice.ok ? 1 : 0;
        }
        const bool ok = measured == rounds.size();
        const double p99 = figure(rounds, p99Us);
        std::printf("%4d %9.1f %9.3f %9.3f %10.1f %8.2f %10.1f %8.2f %10.1f %8llu %8llu %7zu\n", CHURNING[k],
                    figure(rounds, cycles), figure(rounds, commandCores), figure(rounds, udpCores),
                    figure(rounds, medianUs), figure(rounds, medianUs) / std::max(1e-9, quietMedian), p99,
                    p99 / std::max(1e-9, quietP99), figure(rounds, maxUs), static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(failed), measured);
        std::printf("%4s p99 by round (us):", "");
        for (const ChurnFigures& f : rounds)
            std::printf(" %.0f", f.voice.p99Us);
        std::printf("\n");
        if (CHURNING[k] == 24)
        {
            met = Target("24 visiting: voice p99 <= 2 x the quiet crowd's", p99 / std::max(1e-9, quietP99),
                         p99 <= 2 * quietP99) &&
                  met;
            met = Target("24 visiting: packets lost, all rounds = 0", static_cast<double>(lost), lost == 0) && met;
        }
        met = met && ok;
    }
    std::printf("routes built anew a change (median of %d builds, 10 users a channel): 100 users %.0f us, "
                "1000 users %.0f us; ids from 31000: 100 users %.0f us, 1000 users %.0f us\n",
                ROUTES_BUILDS, RoutesBuildMicros(100, 10, 1), RoutesBuildMicros(1000, 10, 1),
                RoutesBuildMicros(100, 10, HIGH_FIRST_ID), RoutesBuildMicros(1000, 10, HIGH_FIRST_ID));
    return met;
}

std::string Ratio(double server, double baseline)
{
    if (baseline <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", server / baseline);
    return text;
}

void Row(const char* scenario, const char* figure, double server, double baseline, const char* format)
{
    char s[32];
    char b[32];
    std::snprintf(s, sizeof s, format, server);
    std::snprintf(b, sizeof b, format, baseline);
    std::printf("%-24s %-30s %14s %14s %8s\n", scenario, figure, s, b, Ratio(server, baseline).c_str());
}

// The median over the rounds of one figure.
double Median(const std::vector<Figures>& rounds, double (*figure)(const Figures&))
{
    std::vector<double> values;
    for (const Figures& f : rounds)
        values.push_back(figure(f));
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Scenario
{
    const char* key; // as named on the command line
    const char* name;
    int listeners; // 0: a crowd talking at the voice rate
    Crowd crowd;
    Receivers::Mode mode; // how a crowd's listeners wait
    std::vector<Figures> server;
    std::vector<Figures> baseline;
};

void Report(const Scenario& scenario)
{
    struct Figure
    {
        const char* name;
        double (*value)(const Figures&);
        const char* format;
    };
    const Figure kFigures[] = {
        {"relayed packets/s", [](const Figures& f) { return f.relayedPerSecond; }, "%.0f"},
        {"packets relayed", [](const Figures& f) { return static_cast<double>(f.relayed); }, "%.0f"},
        {"delay median (us)", [](const Figures& f) { return f.medianUs; }, "%.1f"},
        {"delay p99 (us)", [](const Figures& f) { return f.p99Us; }, "%.1f"},
        {"packets lost", [](const Figures& f) { return static_cast<double>(f.lost); }, "%.0f"},
        {"CPU per relayed packet (ns)", [](const Figures& f) { return f.cpuNsPerPacket; }, "%.0f"},
        {"CPU (cores)", [](const Figures& f) { return f.cpuCores; }, "%.3f"},
    };
    for (const Figure& figure : kFigures)
    {
        // The full-rate runs keep the relay busy by design.
        if (scenario.listeners != 0 && figure.value == kFigures[6].value)
            continue;
        Row(scenario.name, figure.name, Median(scenario.server, figure.value),
            Median(scenario.baseline, figure.value), figure.format);
    }
    if (scenario.listeners == 0)
    {
        // The first round connected its users on a fresh heap.
        Row(scenario.name, "resident bytes per user", scenario.server[0].residentPerUser,
            scenario.baseline[0].residentPerUser, "%.0f");
        std::printf("%-24s %-30s", scenario.name, "p99 by round (us)");
        for (size_t r = 0; r < scenario.server.size(); ++r)
            std::printf(" %.0f/%.0f", scenario.server[r].p99Us, scenario.baseline[r].p99Us);
        std::printf("  (server/baseline)\n");
    }
    uint64_t malformed = 0;
    uint64_t strangers = 0;
    for (const std::vector<Figures>* rounds : {&scenario.server, &scenario.baseline})
    {
        for (const Figures& f : *rounds)
        {
            malformed += f.malformed;
            strangers += f.strangers;
        }
    }
    if (malformed != 0)
        std::printf("%-24s malformed deliveries: %llu\n", scenario.name, static_cast<unsigned long long>(malformed));
    if (strangers != 0)
        std::printf("%-24s datagrams from elsewhere than the relay, passed over: %llu\n", scenario.name,
                    static_cast<unsigned long long>(strangers));
}

Figures Run(Relay& relay, const Scenario& scenario)
{
    return scenario.listeners == 0 ? Paced(relay, scenario.crowd, scenario.mode) : FullRate(relay, scenario.listeners);
}

// Prints one target's verdict; false when it is not met.
bool Target(const char* what, double value, bool met)
{
    std::printf("target: %-62s %8.2f -> %s\n", what, value, met ? "met" : "NOT met");
    return met;
}

// Client sockets, the server's connections and the baseline's table.
void RaiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= WANTED_FILES)
        return;
    limit.rlim_cur = std::min(limit.rlim_max, WANTED_FILES);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The load average as /proc/loadavg has it (1, 5 and 15 minutes), so that
// how quiet the machine was is on record with the figures.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen))
        return "unknown";
    return one + " " + five + " " + fifteen;
}


// ---------------------------------------------------------------- abuse
// A crowd talking and pinging while one connection misbehaves with a plain
// login: what the others see of their commands and their voice, what the
// command thread spends, how fast the abuser went and what memory it cost.

enum class Abuse
{
    NONE,
    UNSUBSCRIBE,  // pipelined "unsubscribe" of its own id, no bits
    JOIN_LEAVE,   // a pipelined join/leave loop
    HELLO_PORTS,  // hellos with its own id from two ports in turn
    VOICE_PORTS,  // voice from two ports in turn
    SLOW_READERS, // users that never read, beside a join/leave loop
    TEXT_FLOOD,   // pipelined 4,000-byte texts at users who read 200 KB a second
    LONG_LINES,   // 64 KB lines of one property repeated, from connections of one address not logged in
    STATUS_FLOOD, // users changing their status message as fast as they may, beside a reader of 100 KB a second
    TEXT_SHARE,   // users flooding 4,000-byte texts at one reader of 100 KB a second
};

struct AbusePhase
{
    const char* name;
    const char* key; // chooses the phase on the command line
    Abuse abuse;
};

struct AbuseFigures
{
    double pingMedianMs = 0;
    double pingP99Ms = 0;
    size_t pings = 0;
    size_t pingsUnanswered = 0;
    Figures voice;
    double commandCores = 0;
    double udpCores = 0;
    double udpWaitMsPerSecond = 0; // the UDP thread ready but without a core
    double udpNsPerPacket = 0;     // the UDP thread's CPU time a relayed packet
    double abuserRate = 0;
    // Datagrams the UDP thread handed to the command thread, a second.
    double handedOverRate = 0;
    // Routes the command thread published to the UDP thread, a second.
    double routesRate = 0;
    uint64_t abuserSent = 0;
    double rssBefore = 0;
    double rssPeak = 0;
    double rssAfter = 0;
    size_t slowReaders = 0;
    size_t slowReadersWanted = 0;
    // Text floods: users other than the abuser the server dropped, and what
    // each paced reader read a second.
    size_t othersDropped = 0;
    bool abuserDropped = false;
    uint64_t textsDropped = 0;
    double pacedReadKBps = 0;
    // Floods at one reader: how many of the flooders the server dropped,
    // how long the reader stayed (the round's length when it was kept), and
    // the honest sender's texts to it: sent, read by the round's end, and
    // the median delay from the send to the read (never: most not read).
    size_t floodersDropped = 0;
    double readerKeptSeconds = 0;
    bool readerDropped = false;
    size_t honestSent = 0;
    size_t honestDelivered = 0;
    double honestMedianSeconds = 0;
};

// One round of a phase; a phase runs several, each abusive round after a
// quiet one, so the quiet baseline shares the machine's state of the moment.
const milliseconds ABUSE_ROUND_TIME(3000);
const milliseconds PING_INTERVAL(20);
const milliseconds PING_LIMIT(10000);
const int PINGERS = 4;
const int SLOW_READERS = 300;
const size_t SLOW_READERS_PER_CHANNEL = 100;
const milliseconds RSS_SETTLE(3000);
const int PACED_READERS = 3;
const double PACED_READ_RATE = 200000; // bytes a second, as a slow link
const milliseconds PACED_READ_TICK(5);
const int DROP_CHECK_TICKS = 20; // whether the server still holds a reader, every 100 ms
const size_t FLOOD_TEXT_LENGTH = 4000;
const int LONG_LINE_CONNECTIONS = 32;
const int LONG_LINE_LOGINS = 8; // of them, heard on UDP and sending "login"
const size_t LONG_LINE_LENGTH = 0xFFF0;
const int LINE_COST_PROBES = 40;
const int LONG_LINE_PROBES = 6;
// One reader at 100 KB a second beside flooders, and an honest sender's
// texts to it. Judged for 60 s of flood; a round here is 20 s, so a phase
// of three rounds with their quiet ones takes two minutes.
const int STATUS_FLOODERS = 4;
const size_t STATUS_MESSAGE_LENGTH = 128;
const int TEXT_FLOODERS = 20;
const double FLOODED_READ_RATE = 100000;
const milliseconds FLOODED_ROUND_TIME(20000);
const int HONEST_TEXTS = 60;
// The last honest text is sent this long before the round ends.
const milliseconds HONEST_TAIL(5000);
const size_t HONEST_DELIVERED_GOAL = 57;
const double HONEST_DELAY_GOAL_SECONDS = 2;
const std::string HONEST_MARK = "content=\"honest-";

// Phases with flooders at one slow reader and an honest sender's texts to it.
bool FloodsOneReader(Abuse abuse)
{
    return abuse == Abuse::STATUS_FLOOD || abuse == Abuse::TEXT_SHARE;
}

// The slow readers need the time to fill their queues.
milliseconds AbuseRoundTime(Abuse abuse)
{
    if (FloodsOneReader(abuse))
        return FLOODED_ROUND_TIME;
    return abuse == Abuse::SLOW_READERS || abuse == Abuse::TEXT_FLOOD ? 3 * ABUSE_ROUND_TIME : ABUSE_ROUND_TIME;
}

// What the phase's paced readers read a second.
double PacedReadRate(Abuse abuse)
{
    return FloodsOneReader(abuse) ? FLOODED_READ_RATE : PACED_READ_RATE;
}

// `head` followed by `property` (with a number when `distinct`) until the
// line with its CR LF is `length` long.
std::string RepeatedPropertyLine(const std::string& head, size_t length, bool distinct = false)
{
    std::string line = head;
    for (int i = 0;; ++i)
    {
        const std::string property = distinct ? " p" + std::to_string(i) + "=1" : std::string(" a=1");
        if (line.size() + property.size() + 2 > length)
            break;
        line += property;
    }
    return line + "\r\n";
}

const std::string LOGIN_HEAD = "login protocol=\"3.9\" nickname=\"x\" serverpassword=\"\" bandmode=1 framesize=320 "
                               "encodedframesize=40 fpp=1 version=\"bench\"";

// Sends on a non-blocking socket what it takes of `pattern` repeated; false
// once the connection is gone.
bool FloodLines(int fd, const std::string& pattern, std::string& out, std::atomic<uint64_t>& sent)
{
    for (;;)
    {
        if (out.empty())
        {
            for (int i = 0; i < 64; ++i)
                out += pattern;
        }
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            out.erase(0, static_cast<size_t>(n));
            sent += static_cast<uint64_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Reads what came and counts the lines that start with `counted`.
size_t CountLines(Client& client, const std::string& counted)
{
    char buffer[0x10000];
    size_t found = 0;
    for (;;)
    {
        const ssize_t n = ::recv(client.tcp, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        client.pending.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    size_t lf;
    while ((lf = client.pending.find('\n', start)) != std::string::npos)
    {
        if (client.pending.compare(start, counted.size(), counted) == 0)
            ++found;
        start = lf + 1;
    }
    client.pending.erase(0, start);
    return found;
}

// Whether the server closed the connection; what came before is read and dropped.
bool ConnectionGone(Client& client)
{
    CountLines(client, "");
    char probe;
    const ssize_t n = ::recv(client.tcp, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

double MedianOf(std::vector<double> values);

// Notes when each honest text was read: `lines` holds what came of the
// reader's stream after its last whole line.
void NoteHonestTexts(std::string& lines, const char* data, size_t length, std::vector<int64_t>& readNs)
{
    lines.append(data, length);
    const int64_t now = NowNs();
    size_t start = 0;
    size_t lf;
    while ((lf = lines.find('\n', start)) != std::string::npos)
    {
        const std::string_view line(lines.data() + start, lf - start);
        const size_t mark = line.find(HONEST_MARK);
        if (mark != std::string_view::npos)
        {
            const size_t seq = static_cast<size_t>(std::atoi(line.data() + mark + HONEST_MARK.size()));
            if (seq < readNs.size() && readNs[seq] == 0)
                readNs[seq] = now;
        }
        start = lf + 1;
    }
    lines.erase(0, start);
}

class AbuseRun
{
public:
    AbuseRun(ServerRelay& relay, int users) : m_relay(relay), m_users(users) {}

    bool Connect()
    {
        m_clients = MakeClients(m_users);
        const int perChannel = 10;
        std::vector<int> channels;
        for (int i = 0; i < m_users; ++i)
            channels.push_back(i / perChannel);
        if (!m_relay.Connect(m_clients, channels))
            return false;
        for (int i = 0; i < m_users; ++i)
        {
            if (i % perChannel == 0)
                m_talkers.emplace_back(m_clients[i].udp, m_clients[i].userid);
            m_fds.push_back(m_clients[i].udp);
            m_listeners += i % perChannel == 0 ? 0 : 1;
        }
        m_perChannel = perChannel;
        return true;
    }

    void Close()
    {
        m_relay.Disconnect(m_clients);
        CloseClients(m_clients);
    }

    // One round of `abuse` (NONE: a quiet round) for `time` of voice.
    AbuseFigures Phase(Abuse abuse, milliseconds time)
    {
        AbuseFigures figures;
        std::atomic<bool> stop(false);
        std::atomic<double> peak(ResidentBytes());
        figures.rssBefore = peak;
        std::vector<std::thread> threads;

        // The crowd's connections are read as clients would; the pingers' by their own thread.
        threads.emplace_back([&] {
            while (!stop)
            {
                for (size_t i = 0; i < m_clients.size(); ++i)
                {
                    if (!IsPinger(i))
                        ServerRelay::Drain(m_clients[i]);
                }
                const double rss = ResidentBytes();
                double seen = peak.load();
                while (rss > seen && !peak.compare_exchange_weak(seen, rss))
                {
                }
                std::this_thread::sleep_for(CROWD_DRAIN_INTERVAL);
            }
        });
        // The abuser, and for the slow readers their connections.
        std::atomic<uint64_t> done(0);
        std::atomic<uint64_t> sent(0); // bytes or datagrams the abuser got out
        std::vector<Client> slow;
        Client abuser;
        abuser.udp = OpenUdp();
        const int otherUdp = OpenUdp();
        bool joined = abuse == Abuse::NONE ||
                      m_relay.Join(abuser, "/abuse-" + std::to_string(++m_abusers) + "/");
        if (!joined)
            std::printf("the abuser could not log in\n");
        const std::string textRoom = "/abuse-text-" + std::to_string(m_abusers) + "/";
        if (abuse == Abuse::TEXT_FLOOD && joined)
        {
            slow = MakeClients(PACED_READERS);
            figures.slowReadersWanted = slow.size();
            for (Client& reader : slow)
            {
                // The kernel's own buffers: a window shrunk after the connect
                // opens again only on the peer's persist timer, far below the pace.
                if (!m_relay.Join(reader, textRoom))
                    break;
                ++figures.slowReaders;
            }
            // The abuser moves into their channel.
            std::string line;
            joined = ServerRelay::SendLine(abuser, "join channel=\"" + textRoom + "\"") &&
                     ServerRelay::ReadUntil(abuser, "done", line);
        }
        // Floods at one reader: the reader and the flooders (the abuser the
        // first of them) in the room, the honest sender in a channel of its own.
        std::vector<Client> flooders;
        std::vector<Client> honest;
        if (FloodsOneReader(abuse) && joined)
        {
            slow = MakeClients(1);
            figures.slowReadersWanted = slow.size();
            if (m_relay.Join(slow.front(), textRoom))
                ++figures.slowReaders;
            std::string line;
            joined = ServerRelay::SendLine(abuser, "join channel=\"" + textRoom + "\"") &&
                     ServerRelay::ReadUntil(abuser, "done", line);
            flooders = MakeClients((abuse == Abuse::STATUS_FLOOD ? STATUS_FLOODERS : TEXT_FLOODERS) - 1);
            for (Client& flooder : flooders)
                joined = joined && m_relay.Join(flooder, textRoom);
            honest = MakeClients(1);
            joined = joined && m_relay.Join(honest.front(), "/abuse-honest-" + std::to_string(m_abusers) + "/");
            if (!joined)
                std::printf("the flooders or the honest sender could not log in\n");
        }
        std::vector<char> flooderGone(flooders.size() + 1, 0); // the abuser first
        const std::string textAtReader =
            abuse == Abuse::TEXT_SHARE && !slow.empty()
                ? "message type=1 to=" + std::to_string(slow.front().userid) + " content=\"" +
                      std::string(FLOOD_TEXT_LENGTH, 'x') + "\"\r\n"
                : std::string();
        // Texts from the flood the paced readers got, by reading no faster than
        // the phase's pace; the readers the server closed. At one reader, when
        // the server let it go, and the honest texts found in its lines.
        const double readRate = PacedReadRate(abuse);
        std::atomic<uint64_t> pacedRead(0);
        std::vector<char> readerClosed(slow.size(), 0);
        double readerDroppedAfter = -1;
        std::vector<int64_t> honestSentNs(HONEST_TEXTS, 0);
        std::vector<int64_t> honestReadNs(HONEST_TEXTS, 0);
        if ((abuse == Abuse::TEXT_FLOOD || FloodsOneReader(abuse)) && joined)
        {
            threads.emplace_back([&] {
                const Clock::time_point begin = Clock::now();
                std::vector<uint64_t> read(slow.size(), 0);
                std::string lines;
                char buffer[0x4000];
                for (int tick = 0; !stop; ++tick)
                {
                    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
                    if (FloodsOneReader(abuse) && readerDroppedAfter < 0 && tick % DROP_CHECK_TICKS == 0 &&
                        !m_relay.HoldsUser(slow.front().userid))
                        readerDroppedAfter = elapsed;
                    const double allowed = readRate * elapsed;
                    for (size_t i = 0; i < slow.size(); ++i)
                    {
                        while (!readerClosed[i] && static_cast<double>(read[i]) < allowed)
                        {
                            const size_t want =
                                std::min(sizeof buffer, static_cast<size_t>(allowed - static_cast<double>(read[i])) + 1);
                            const ssize_t n = ::recv(slow[i].tcp, buffer, want, MSG_DONTWAIT);
                            if (n > 0)
                            {
                                read[i] += static_cast<uint64_t>(n);
                                pacedRead += static_cast<uint64_t>(n);
                                if (i == 0 && FloodsOneReader(abuse))
                                    NoteHonestTexts(lines, buffer, static_cast<size_t>(n), honestReadNs);
                                continue;
                            }
                            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                            {
                                readerClosed[i] = 1;
                                if (i == 0 && readerDroppedAfter < 0)
                                    readerDroppedAfter = elapsed;
                            }
                            break;
                        }
                    }
                    std::this_thread::sleep_for(PACED_READ_TICK);
                }
            });
        }
        if (abuse == Abuse::SLOW_READERS && joined)
        {
            // The server's connections must stay below select()'s 1024 (and
            // the daemon's 1003 open files): a crowd of 900 leaves room for fewer.
            const int room = std::max(0, 1000 - m_users - 20);
            if (room < SLOW_READERS)
                std::printf("only %d slow readers fit beside %d users under the open-file limit\n", room, m_users);
            slow = MakeClients(std::min(SLOW_READERS, room));
            figures.slowReadersWanted = slow.size();
            for (size_t i = 0; i < slow.size(); ++i)
            {
                Client& reader = slow[i];
                // Never read: the server's queue for it fills. Channels of
                // 100, below a channel's limit of members.
                const std::string channel = "/abuse-slow-" + std::to_string(i / SLOW_READERS_PER_CHANNEL) + "/";
                if (!m_relay.Join(reader, channel))
                    break;
                int small = 4096;
                ::setsockopt(reader.tcp, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                ++figures.slowReaders;
            }
        }
        // The long lines' connections: welcomed, some heard on UDP, none logged in.
        std::vector<Client> longLiners;
        if (abuse == Abuse::LONG_LINES && joined)
        {
            longLiners = MakeClients(LONG_LINE_CONNECTIONS);
            for (int i = 0; i < LONG_LINE_CONNECTIONS && joined; ++i)
                joined = m_relay.Welcome(longLiners[static_cast<size_t>(i)], i < LONG_LINE_LOGINS);
            if (!joined)
                std::printf("the long lines' connections could not connect\n");
        }
        // Timed once the slow readers are in: their logins and joins are
        // arrivals, not the abuse (their not reading is).
        // Each pinger on a thread of its own, as each is a client of its
        // own, staggered: a tail needs the samples (600 a 3 s round).
        std::vector<std::vector<double>> pingsBy(PINGERS);
        std::vector<size_t> unansweredBy(PINGERS, 0);
        const Clock::time_point pingStart = Clock::now();
        for (int p = 0; p < PINGERS; ++p)
        {
            threads.emplace_back([&, p] {
                Client& pinger = m_clients[PingerIndex(p)];
                Clock::time_point next = pingStart + PING_INTERVAL * p / PINGERS;
                while (!stop)
                {
                    std::this_thread::sleep_until(next);
                    ServerRelay::Drain(pinger);
                    const Clock::time_point sent = Clock::now();
                    std::string line;
                    if (ServerRelay::SendLine(pinger, "ping") &&
                        ServerRelay::ReadUntilWithin(pinger, "pong", line, PING_LIMIT))
                        pingsBy[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                    else
                        ++unansweredBy[p];
                    next = std::max(next + PING_INTERVAL, sent);
                }
            });
        }

        if (joined && abuse != Abuse::NONE)
        {
            threads.emplace_back([&] {
                std::string out;
                std::vector<std::string> outs;
                const std::string self = std::to_string(abuser.userid);
                HelloPacket hello(abuser.userid);
                Talker voice[2] = {Talker(abuser.udp, abuser.userid), Talker(otherUdp, abuser.userid)};
                char drain[MAX_PACKET_SIZE];
                for (uint64_t k = 0; !stop; ++k)
                {
                    switch (abuse)
                    {
                    case Abuse::UNSUBSCRIBE:
                        FloodLines(abuser.tcp, "unsubscribe userid=" + self + "\r\n", out, sent);
                        done += CountLines(abuser, "ok");
                        break;
                    case Abuse::JOIN_LEAVE:
                        FloodLines(abuser.tcp, "join channel=\"/abuse-loop/\"\r\nleave\r\n", out, sent);
                        done += CountLines(abuser, "left");
                        break;
                    case Abuse::SLOW_READERS:
                        // A long name and topic (within the server's bounds): every
                        // line about the channel carries them.
                        FloodLines(abuser.tcp, "join channel=\"/abuse-loop-" + std::string(400, 'c') + "/\" topic=\"" +
                                                   std::string(500, 't') + "\"\r\nleave\r\n",
                                   out, sent);
                        done += CountLines(abuser, "left");
                        break;
                    case Abuse::TEXT_FLOOD:
                    {
                        // Private texts at the first reader, more than it reads
                        // once the kernel's buffers are full, then one to the channel.
                        const std::string content(FLOOD_TEXT_LENGTH, 'x');
                        std::string pattern;
                        for (int i = 0; i < 7 && !slow.empty(); ++i)
                            pattern += "message type=1 to=" + std::to_string(slow.front().userid) + " content=\"" +
                                       content + "\"\r\n";
                        pattern += "message type=2 channel=\"" + textRoom + "\" content=\"" + content + "\"\r\n";
                        FloodLines(abuser.tcp, pattern, out, sent);
                        done += CountLines(abuser, "ok");
                        break;
                    }
                    case Abuse::HELLO_PORTS:
                        if (SendTo(k % 2 ? otherUdp : abuser.udp, hello.GetPacket(), hello.GetPacketSize(),
                                   m_relay.UdpPort()))
                        {
                            ++done;
                            ++sent;
                        }
                        while (::recv(abuser.udp, drain, sizeof drain, MSG_DONTWAIT) > 0 ||
                               ::recv(otherUdp, drain, sizeof drain, MSG_DONTWAIT) > 0)
                        {
                        }
                        ServerRelay::Drain(abuser);
                        break;
                    case Abuse::VOICE_PORTS:
                        if (voice[k % 2].Send(m_relay.UdpPort(), static_cast<int>(k)))
                        {
                            ++done;
                            ++sent;
                        }
                        ServerRelay::Drain(abuser);
                        break;
                    case Abuse::LONG_LINES:
                    {
                        static const std::string ping = RepeatedPropertyLine("ping", LONG_LINE_LENGTH);
                        static const std::string login = RepeatedPropertyLine(LOGIN_HEAD, LONG_LINE_LENGTH);
                        if (outs.empty())
                            outs.resize(longLiners.size());
                        for (size_t i = 0; i < longLiners.size(); ++i)
                        {
                            std::string& pending = outs[i];
                            if (pending.empty())
                                pending = static_cast<int>(i) < LONG_LINE_LOGINS ? login : ping;
                            const ssize_t n = ::send(longLiners[i].tcp, pending.data(), pending.size(),
                                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                            if (n > 0)
                            {
                                pending.erase(0, static_cast<size_t>(n));
                                sent += static_cast<uint64_t>(n);
                            }
                            done += CountLines(longLiners[i], "error");
                        }
                        break;
                    }
                    case Abuse::STATUS_FLOOD:
                    case Abuse::TEXT_SHARE:
                    {
                        if (outs.empty())
                            outs.resize(flooders.size() + 1);
                        for (size_t i = 0; i < outs.size(); ++i)
                        {
                            Client& flooder = i == 0 ? abuser : flooders[i - 1];
                            if (flooderGone[i])
                                continue;
                            // Status messages of their own each time: no update
                            // repeats the one before it.
                            std::string pattern = textAtReader;
                            for (int j = 0; j < 16 && abuse == Abuse::STATUS_FLOOD; ++j)
                            {
                                std::string message = std::to_string(k) + "-" + std::to_string(j) + "-";
                                message.resize(STATUS_MESSAGE_LENGTH, 's');
                                pattern += "changestatus statusmode=0 statusmessage=\"" + message + "\"\r\n";
                            }
                            if (!FloodLines(flooder.tcp, pattern, outs[i], sent))
                                flooderGone[i] = 1;
                            // The status changes the first flooder was told of; every flooder's texts taken.
                            const size_t answers =
                                CountLines(flooder, abuse == Abuse::STATUS_FLOOD ? "updateuser" : "ok");
                            if (abuse == Abuse::TEXT_SHARE || i == 0)
                                done += answers;
                        }
                        break;
                    }
                    case Abuse::NONE:
                        break;
                    }
                    if (abuse == Abuse::HELLO_PORTS || abuse == Abuse::VOICE_PORTS)
                    {
                        // As fast as a socket takes, with a breath now and then for the kernel's buffers.
                        if (k % 64 == 63)
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    else if (abuse == Abuse::LONG_LINES || FloodsOneReader(abuse))
                    {
                        // Until a socket takes more or has answers, as a sender
                        // on another machine would: its spinning would be the
                        // bench's cost, not the server's.
                        std::vector<pollfd> ready;
                        for (const Client& liner : longLiners)
                            ready.push_back(pollfd{liner.tcp, POLLIN | POLLOUT, 0});
                        for (size_t i = 0; i < flooderGone.size() && FloodsOneReader(abuse); ++i)
                        {
                            if (!flooderGone[i])
                                ready.push_back(pollfd{i == 0 ? abuser.tcp : flooders[i - 1].tcp, POLLIN | POLLOUT, 0});
                        }
                        ::poll(ready.data(), ready.size(), 10);
                    }
                    else
                    {
                        pollfd p{abuser.tcp, POLLIN | POLLOUT, 0};
                        ::poll(&p, 1, 10);
                    }
                }
            });
        }

        // The honest user's texts to the reader, evenly over the round but
        // for its tail, reading its own answers as a client does.
        if (FloodsOneReader(abuse) && joined)
        {
            threads.emplace_back([&] {
                const Clock::time_point begin = Clock::now();
                const auto spacing = (time - HONEST_TAIL) / HONEST_TEXTS;
                const std::string head = "message type=1 to=" + std::to_string(slow.front().userid) + " " + HONEST_MARK;
                for (int i = 0; i < HONEST_TEXTS && !stop; ++i)
                {
                    std::this_thread::sleep_until(begin + spacing * i);
                    honestSentNs[static_cast<size_t>(i)] = NowNs();
                    if (!ServerRelay::SendLine(honest.front(), head + std::to_string(i) + "\""))
                    {
                        honestSentNs[static_cast<size_t>(i)] = 0;
                        break;
                    }
                    CountLines(honest.front(), "");
                }
                while (!stop)
                {
                    CountLines(honest.front(), "");
                    std::this_thread::sleep_for(CROWD_DRAIN_INTERVAL);
                }
            });
        }

        Receivers receivers(m_fds, ReceiverThreads(), g_abuseListeners, m_relay.UdpPort());
        const double commandBefore = m_relay.CommandCpuSeconds();
        const double udpWaitBefore = m_relay.UdpRunQueueSeconds();
        const double udpBefore = m_relay.UdpCpuSeconds();
        const Clock::time_point start = Clock::now();
        const int64_t firstSend = NowNs();
        const uint64_t textsDroppedBefore = m_relay.TextsDropped();
        const uint64_t handedOverBefore = m_relay.HandedOver();
        const uint64_t routesBefore = m_relay.RoutesPublished();
        const int total = Talk(m_talkers, 50, time, m_relay.UdpPort());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.commandCores = (m_relay.CommandCpuSeconds() - commandBefore) / seconds;
        figures.udpWaitMsPerSecond = (m_relay.UdpRunQueueSeconds() - udpWaitBefore) * 1000 / seconds;
        const double udpCpu = m_relay.UdpCpuSeconds() - udpBefore;
        figures.udpCores = udpCpu / seconds;
        figures.abuserRate = done / seconds;
        figures.handedOverRate = static_cast<double>(m_relay.HandedOver() - handedOverBefore) / seconds;
        figures.routesRate = static_cast<double>(m_relay.RoutesPublished() - routesBefore) / seconds;
        figures.abuserSent = sent;
        if (abuse == Abuse::TEXT_FLOOD || FloodsOneReader(abuse))
        {
            figures.textsDropped = m_relay.TextsDropped() - textsDroppedBefore;
            figures.pacedReadKBps = static_cast<double>(pacedRead) / 1000 / seconds / std::max<size_t>(1, slow.size());
            char probe;
            figures.abuserDropped = ::recv(abuser.tcp, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        }
        Finish(figures.voice, receivers, static_cast<uint64_t>(total) * static_cast<uint64_t>(m_perChannel - 1),
               firstSend);
        figures.udpNsPerPacket = figures.voice.relayed ? udpCpu * 1e9 / static_cast<double>(figures.voice.relayed) : 0;
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
        if (abuse == Abuse::TEXT_FLOOD || FloodsOneReader(abuse))
        {
            // Everybody the server still counts: the crowd, the readers it
            // kept, the honest sender and the abusers unless they were dropped.
            if (readerDroppedAfter >= 0)
                readerClosed.front() = 1; // what it had not read yet still came after
            size_t readersLeft = 0;
            for (size_t i = 0; i < slow.size(); ++i)
                readersLeft += readerClosed[i] ? 0 : 1;
            size_t othersGone = slow.size() - readersLeft;
            size_t abusersLeft = figures.abuserDropped ? 0 : 1;
            size_t honestLeft = 0;
            if (FloodsOneReader(abuse))
            {
                for (size_t i = 0; i < flooderGone.size(); ++i)
                {
                    if (flooderGone[i] || ConnectionGone(i == 0 ? abuser : flooders[i - 1]))
                        ++figures.floodersDropped;
                }
                abusersLeft = flooderGone.size() - figures.floodersDropped;
                for (Client& sender : honest)
                {
                    if (ConnectionGone(sender))
                        ++othersGone;
                    else
                        ++honestLeft;
                }
                figures.readerDropped = readerDroppedAfter >= 0;
                figures.readerKeptSeconds = figures.readerDropped ? readerDroppedAfter : seconds;
                std::vector<double> delays;
                for (size_t i = 0; i < honestSentNs.size(); ++i)
                {
                    if (honestSentNs[i] == 0)
                        continue;
                    ++figures.honestSent;
                    figures.honestDelivered += honestReadNs[i] != 0 ? 1 : 0;
                    delays.push_back(honestReadNs[i] != 0 ? static_cast<double>(honestReadNs[i] - honestSentNs[i]) / 1e9
                                                          : std::numeric_limits<double>::infinity());
                }
                figures.honestMedianSeconds = MedianOf(delays);
            }
            const size_t expected = m_clients.size() + readersLeft + abusersLeft + honestLeft;
            const size_t counted = m_relay.ConnectionCount();
            figures.othersDropped = othersGone + (counted < expected ? expected - counted : 0);
        }

        // The abuser and the slow readers the server kept leave; the memory should follow.
        if (abuser.tcp >= 0)
            ::close(abuser.tcp);
        abuser.tcp = -1;
        CloseClients(slow);
        CloseClients(longLiners);
        CloseClients(flooders);
        CloseClients(honest);
        ::close(abuser.udp);
        ::close(otherUdp);
        // Nothing to settle after a quiet round.
        const Clock::time_point settle = Clock::now() + (abuse == Abuse::NONE ? milliseconds(0) : RSS_SETTLE);
        while (m_relay.ConnectionCount() > m_clients.size() && Clock::now() < settle)
            std::this_thread::sleep_for(milliseconds(50));
        std::this_thread::sleep_until(settle);
        figures.rssPeak = peak;
        figures.rssAfter = ResidentBytes();

        std::vector<double> pingMs;
        for (int p = 0; p < PINGERS; ++p)
        {
            pingMs.insert(pingMs.end(), pingsBy[p].begin(), pingsBy[p].end());
            figures.pingsUnanswered += unansweredBy[p];
        }
        std::sort(pingMs.begin(), pingMs.end());
        figures.pings = pingMs.size();
        if (!pingMs.empty())
        {
            figures.pingMedianMs = pingMs[pingMs.size() / 2];
            figures.pingP99Ms = pingMs[std::min(pingMs.size() - 1, pingMs.size() * 99 / 100)];
        }
        figures.voice.ok = joined;
        return figures;
    }

private:
    // Listeners of the first channels ping.
    size_t PingerIndex(int pinger) const { return static_cast<size_t>(pinger * m_perChannel + 1); }
    bool IsPinger(size_t index) const
    {
        return index % static_cast<size_t>(m_perChannel) == 1 && index / static_cast<size_t>(m_perChannel) < PINGERS;
    }

    ServerRelay& m_relay;
    int m_users;
    int m_perChannel = 10;
    int m_abusers = 0;
    uint64_t m_listeners = 0;
    std::vector<Client> m_clients;
    std::vector<Talker> m_talkers;
    std::vector<int> m_fds;
};

double MedianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The command thread's time for one line: `lines` of them pipelined on a
// connection of their own, its CPU time from the first sent to the last
// answered (reading, parsing and answering included), a line's share; -1
// when the answers do not come.
double ProbeLineCostMs(ServerRelay& relay, const std::string& line, int lines, bool hello, const std::string& answer)
{
    Client client;
    client.udp = OpenUdp();
    double cost = -1;
    if (relay.Welcome(client, hello))
    {
        std::string all;
        for (int i = 0; i < lines; ++i)
            all += line;
        const double before = relay.CommandCpuSeconds();
        std::thread writer([&] {
            size_t at = 0;
            while (at < all.size())
            {
                const ssize_t n = ::send(client.tcp, all.data() + at, all.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += static_cast<size_t>(n);
            }
        });
        int answered = 0;
        std::string got;
        while (answered < lines && ServerRelay::ReadUntil(client, answer, got))
            ++answered;
        writer.join();
        if (answered == lines)
            cost = (relay.CommandCpuSeconds() - before) * 1000 / lines;
    }
    ::close(client.udp);
    if (client.tcp >= 0)
        ::close(client.tcp);
    return cost;
}

// What the worst lines cost the command thread, each kind probed in a quiet
// server; true when the dearest stays within 5 ms.
bool ProbeLineCosts()
{
    struct Probe
    {
        const char* name;
        std::string line;
        int lines;
        bool hello;
        const char* answer;
    };
    // Lines past the work bound are read at two a second: a few of them.
    const Probe kProbes[] = {
        {"ping, 64 KB of one repeated property", RepeatedPropertyLine("ping", LONG_LINE_LENGTH), LONG_LINE_PROBES,
         false, "error"},
        {"login after hello, 64 KB of repeats", RepeatedPropertyLine(LOGIN_HEAD, LONG_LINE_LENGTH), LONG_LINE_PROBES,
         true, "error"},
        {"ping, 16 KB of one repeated property", RepeatedPropertyLine("ping", 0x4000), LINE_COST_PROBES, false,
         "pong"},
        {"ping, 16 KB of distinct names", RepeatedPropertyLine("ping", 0x4000, true), LINE_COST_PROBES, false, "pong"},
        // Without its version, so that each is parsed, read and refused (2004).
        {"login after hello, 16 KB of repeats",
         RepeatedPropertyLine(LOGIN_HEAD.substr(0, LOGIN_HEAD.find(" version=")), 0x4000), LINE_COST_PROBES, true,
         "error"},
    };
    // A server of its own: the crowd's is busy with its timers and voice.
    ServerRelay relay;
    if (!relay.Start())
    {
        std::printf("line costs: the server did not start\n");
        return false;
    }
    std::printf("\ncommand thread's CPU time a line (%d pipelined lines each, %d past the work bound; quiet server)\n",
                LINE_COST_PROBES, LONG_LINE_PROBES);
    double worst = 0;
    bool measured = true;
    for (const Probe& probe : kProbes)
    {
        const double ms = ProbeLineCostMs(relay, probe.line, probe.lines, probe.hello, probe.answer);
        std::printf("  %-40s %8.3f ms\n", probe.name, ms);
        if (ms <= 0)
            measured = false;
        worst = std::max(worst, ms);
    }
    relay.Stop();
    if (!measured)
    {
        std::printf("target: %-62s %8.2f -> bench fault (a probe got no answers or no time)\n",
                    "worst line <= 5 ms of the command thread", worst);
        return false;
    }
    return Target("worst line <= 5 ms of the command thread", worst, worst <= 5);
}

// What makes a round's figures impossible: then the round measured nothing
// that could meet a goal. Empty when they can be right.
std::string AbuseFault(const AbuseFigures& f, Abuse abuse)
{
    const Figures& v = f.voice;
    if (!v.ok)
        return "the abuser could not log in";
    if (f.pings == 0 || f.pingMedianMs <= 0 || f.pingP99Ms < f.pingMedianMs)
        return "no ping figures";
    if (v.relayed == 0)
        return "no voice";
    if (v.malformed != 0)
        return std::to_string(v.malformed) + " deliveries that were not the crowd's voice (the first: " +
               v.firstMalformed + ")";
    if (v.minUs <= 0 || v.minUs > v.medianUs || v.medianUs > v.p99Us || v.p99Us > v.maxUs || v.minUs == v.maxUs)
        return "voice delays out of order (min, p50, p99, max)";
    if (f.commandCores < 0 || f.commandCores > 1.1 || f.udpCores < 0 || f.udpCores > 1.1)
        return "a server thread above one core";
    // A join/leave loop held to its share of lines may finish no pair in a
    // round; an abuser that got nothing out measured nothing.
    if (abuse != Abuse::NONE && f.abuserSent == 0)
        return "the abuser sent nothing";
    if (f.rssBefore <= 0 || f.rssPeak < f.rssBefore)
        return "RSS peak below the base";
    if ((abuse == Abuse::SLOW_READERS || abuse == Abuse::TEXT_FLOOD || FloodsOneReader(abuse)) &&
        (f.slowReaders == 0 || f.slowReaders < f.slowReadersWanted))
        return "fewer slow readers joined than the round counts on";
    // A paced reader reads at most its rate; one that read nothing measured nothing.
    if ((abuse == Abuse::TEXT_FLOOD || FloodsOneReader(abuse)) &&
        (f.pacedReadKBps <= 0 || f.pacedReadKBps > PacedReadRate(abuse) / 1000 * 1.05))
        return "paced readers read nothing, or faster than their pace";
    if (FloodsOneReader(abuse) && f.honestSent < static_cast<size_t>(HONEST_TEXTS))
        return "the honest sender sent " + std::to_string(f.honestSent) + " of its " + std::to_string(HONEST_TEXTS) +
               " texts";
    // A text read before it was sent.
    if (FloodsOneReader(abuse) && f.honestMedianSeconds <= 0)
        return "honest texts' delays not above zero";
    return "";
}

void PrintAbuseRow(const char* name, const std::string& round, const AbuseFigures& f, double pingX, double voiceX)
{
    std::printf("%-22s %5s %8.2f %8.2f %6.2f %9.3f %9.3f %6.2f %6llu %9.3f %9.3f %8.1f %7.0f %11.1f %9.1f %8.1f "
                "%8.1f %8.1f %8.1f\n",
                name, round.c_str(), f.pingMedianMs, f.pingP99Ms, pingX, f.voice.medianUs / 1000,
                f.voice.p99Us / 1000, voiceX, static_cast<unsigned long long>(f.voice.lost), f.commandCores,
                f.udpCores, f.udpWaitMsPerSecond, f.udpNsPerPacket, f.abuserRate, f.handedOverRate, f.routesRate,
                f.rssBefore / 1048576,
                f.rssPeak / 1048576, f.rssAfter / 1048576);
}

std::string DelayText(double seconds)
{
    if (std::isinf(seconds))
        return "never (most not read)";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// The reader's and the honest sender's lot in one round of a flood at one reader.
void PrintFloodedReader(const AbuseFigures& f, Abuse abuse)
{
    char kept[48];
    if (f.readerDropped)
        std::snprintf(kept, sizeof kept, "dropped after %.1f s", f.readerKeptSeconds);
    else
        std::snprintf(kept, sizeof kept, "kept %.0f s", f.readerKeptSeconds);
    std::printf("%-22s reader at %.0f KB/s read %.1f KB/s, %s; honest texts read %zu of %zu, median delay %s; "
                "texts dropped %llu; users dropped: %zu others, %zu of %d flooders\n",
                "", FLOODED_READ_RATE / 1000, f.pacedReadKBps, kept, f.honestDelivered, f.honestSent,
                DelayText(f.honestMedianSeconds).c_str(), static_cast<unsigned long long>(f.textsDropped),
                f.othersDropped, f.floodersDropped, abuse == Abuse::STATUS_FLOOD ? STATUS_FLOODERS : TEXT_FLOODERS);
}

// A goal's verdict; a phase whose figures cannot be right meets none.
bool AbuseTarget(const std::string& what, double value, bool met, const std::string& fault)
{
    if (fault.empty())
        return Target(what.c_str(), value, met);
    std::printf("target: %-62s %8.2f -> bench fault (%s)\n", what.c_str(), value, fault.c_str());
    return false;
}

// relay_bench [rounds] abuse [users]: every chosen phase runs `rounds`
// times, each round after a quiet one; the goals are judged on the medians
// of the rounds. The abusive phases run are those named in `keys` (all
// when it is empty).
bool RunAbuse(ServerRelay& relay, int users, int rounds, const std::vector<std::string>& keys)
{
    const AbusePhase kPhases[] = {
        {"pipelined unsubscribe", "unsubscribe", Abuse::UNSUBSCRIBE},
        {"join/leave loop", "joinleave", Abuse::JOIN_LEAVE},
        {"hellos, two ports", "hellos", Abuse::HELLO_PORTS},
        {"voice, two ports", "voiceports", Abuse::VOICE_PORTS},
        {"slow readers", "slowreaders", Abuse::SLOW_READERS},
        {"4 KB texts, paced", "textflood", Abuse::TEXT_FLOOD},
        {"64 KB repeats, 32 conn", "longlines", Abuse::LONG_LINES},
        {"status flood, 4 users", "statusflood", Abuse::STATUS_FLOOD},
        {"4 KB texts, 20 senders", "textshare", Abuse::TEXT_SHARE},
    };
    const AbusePhase quietPhase = {"quiet", "", Abuse::NONE};
    std::vector<AbusePhase> chosen;
    for (const AbusePhase& phase : kPhases)
    {
        if (keys.empty() || std::find(keys.begin(), keys.end(), phase.key) != keys.end())
            chosen.push_back(phase);
    }
    bool costsMet = true;
    if (std::find_if(chosen.begin(), chosen.end(), [](const AbusePhase& p) { return p.abuse == Abuse::LONG_LINES; }) !=
        chosen.end())
        costsMet = ProbeLineCosts();
    AbuseRun run(relay, users);
    if (!run.Connect())
    {
        std::printf("abuse: the crowd could not connect\n");
        return false;
    }
    std::printf("\nabuse: %d users in %d channels, 1 talker each at 50 packets/s, listeners %s; %d pingers every "
                "%lld ms; %d rounds of %.0f s a phase (slow readers and texts %.0f s, floods at one reader %.0f s), "
                "each after a quiet round (x: against that quiet round)\n",
                users, users / 10,
                g_abuseListeners == Receivers::WOKEN ? "sleeping until their datagram comes"
                                                     : "reading on a 1 ms tick (listeners=paced)",
                PINGERS, static_cast<long long>(PING_INTERVAL.count()), rounds,
                ABUSE_ROUND_TIME.count() / 1000.0, 3 * ABUSE_ROUND_TIME.count() / 1000.0,
                FLOODED_ROUND_TIME.count() / 1000.0);
    if (std::find_if(chosen.begin(), chosen.end(), [](const AbusePhase& p) { return FloodsOneReader(p.abuse); }) !=
        chosen.end())
        std::printf("floods at one reader: %d users sending changestatus with a new %zu-byte message, or %d users "
                    "pipelining %zu-byte private texts, as fast as the server takes them, at one user of their "
                    "channel who reads %.0f KB/s; an honest user of another channel sends it %d texts, one every "
                    "%.2f s, the last %.0f s before the round ends; abuser /s: the status changes the first flooder "
                    "was told of, the texts the flooders had taken. Scaled: %.0f s a round (the reader is to stay "
                    "60 s); a text counts as delivered when read by the round's end. The status flood and its quiet "
                    "rounds run with users told of their own channel's users only (showallusers off): told to "
                    "everybody, each change costs its sender's output credit once a user, which leaves each flooder "
                    "a few changes a second beside a crowd\n",
                    STATUS_FLOODERS, STATUS_MESSAGE_LENGTH, TEXT_FLOODERS, FLOOD_TEXT_LENGTH,
                    FLOODED_READ_RATE / 1000, HONEST_TEXTS,
                    std::chrono::duration<double>(FLOODED_ROUND_TIME - HONEST_TAIL).count() / HONEST_TEXTS,
                    std::chrono::duration<double>(HONEST_TAIL).count(),
                    std::chrono::duration<double>(FLOODED_ROUND_TIME).count());
    std::printf("(udp wait: ms a second the UDP thread was ready to run but had no core; udp ns: its CPU time a "
                "relayed packet; to cmd: datagrams the UDP thread handed to the command thread a second; routes: "
                "routes the command thread published to it a second)\n");
    std::printf("%-22s %5s %8s %8s %6s %9s %9s %6s %6s %9s %9s %8s %7s %11s %9s %8s %8s %8s %8s\n", "phase",
                "round", "ping p50", "ping p99", "x", "voice p50", "voice p99", "x", "lost", "cmd cores", "udp cores",
                "udp wait", "udp ns", "abuser /s", "to cmd /s", "routes/s", "RSS MiB", "peak", "after");
    // Each phase's own quiet rounds, as long as its rounds: a tail is
    // judged against the same span of the same machine's moments.
    std::vector<std::vector<AbuseFigures>> quiet(chosen.size());
    std::vector<std::vector<AbuseFigures>> figures(chosen.size());
    std::vector<std::string> quietFaults(chosen.size());
    std::vector<std::string> faults(chosen.size());
    for (int round = 0; round < rounds; ++round)
    {
        for (size_t k = 0; k < chosen.size(); ++k)
        {
            const std::string label = std::to_string(round + 1);
            const milliseconds time = AbuseRoundTime(chosen[k].abuse);
            // Told to everybody, a status change costs its sender's output
            // credit once for every user, and a crowd leaves each flooder a
            // few changes a second: the flood is measured where it goes to
            // the channel only, in its quiet rounds too.
            const bool ownChannelOnly = chosen[k].abuse == Abuse::STATUS_FLOOD;
            if (ownChannelOnly)
                relay.ShowAllUsers(false);
            quiet[k].push_back(run.Phase(Abuse::NONE, time));
            const AbuseFigures& q = quiet[k].back();
            PrintAbuseRow(quietPhase.name, label, q, 1, 1);
            std::string qFault = AbuseFault(q, Abuse::NONE);
            // Voice lost with nobody abusing: the machine starved the relay,
            // and the round beside it can tell nothing about the abuse.
            if (qFault.empty() && q.voice.lost != 0)
                qFault = "the quiet round lost " + std::to_string(q.voice.lost) + " packets";
            if (!qFault.empty())
            {
                std::printf("%-22s bench fault: %s\n", "", qFault.c_str());
                quietFaults[k] = qFault;
            }
            figures[k].push_back(run.Phase(chosen[k].abuse, time));
            if (ownChannelOnly)
                relay.ShowAllUsers(true);
            const AbuseFigures& f = figures[k].back();
            PrintAbuseRow(chosen[k].name, label, f, f.pingP99Ms / std::max(1e-9, q.pingP99Ms),
                          f.voice.p99Us / std::max(1e-9, q.voice.p99Us));
            const std::string fault = AbuseFault(f, chosen[k].abuse);
            if (!fault.empty())
            {
                std::printf("%-22s bench fault: %s\n", "", fault.c_str());
                faults[k] = fault;
            }
            if (chosen[k].abuse == Abuse::SLOW_READERS)
                std::printf("%-22s %zu slow readers: %.3f MiB each above the base at the peak, after %.2f x the "
                            "base\n",
                            "", f.slowReaders, (f.rssPeak - f.rssBefore) / std::max<size_t>(1, f.slowReaders) / 1048576,
                            f.rssAfter / std::max(1.0, f.rssBefore));
            if (chosen[k].abuse == Abuse::TEXT_FLOOD)
                std::printf("%-22s %zu readers at %.0f KB/s read %.1f KB/s each; texts dropped %llu; users dropped: "
                            "%zu others, abuser %s\n",
                            "", f.slowReaders, PACED_READ_RATE / 1000, f.pacedReadKBps,
                            static_cast<unsigned long long>(f.textsDropped), f.othersDropped,
                            f.abuserDropped ? "yes" : "no");
            if (FloodsOneReader(chosen[k].abuse))
                PrintFloodedReader(f, chosen[k].abuse);
            if (f.pingsUnanswered != 0)
                std::printf("%-22s pings answered %zu, not answered within %lld s: %zu\n", "", f.pings,
                            static_cast<long long>(PING_LIMIT.count() / 1000), f.pingsUnanswered);
            std::fflush(stdout);
        }
    }
    run.Close();

    // The medians of the rounds, each phase against the median of its quiet rounds.
    auto median = [](const std::vector<AbuseFigures>& all, double (*value)(const AbuseFigures&)) {
        std::vector<double> values;
        for (const AbuseFigures& f : all)
            values.push_back(value(f));
        return MedianOf(values);
    };
    auto medians = [&](const std::vector<AbuseFigures>& all) {
        AbuseFigures m;
        m.pingMedianMs = median(all, [](const AbuseFigures& f) { return f.pingMedianMs; });
        m.pingP99Ms = median(all, [](const AbuseFigures& f) { return f.pingP99Ms; });
        m.voice.medianUs = median(all, [](const AbuseFigures& f) { return f.voice.medianUs; });
        m.voice.p99Us = median(all, [](const AbuseFigures& f) { return f.voice.p99Us; });
        m.commandCores = median(all, [](const AbuseFigures& f) { return f.commandCores; });
        m.udpWaitMsPerSecond = median(all, [](const AbuseFigures& f) { return f.udpWaitMsPerSecond; });
        m.udpCores = median(all, [](const AbuseFigures& f) { return f.udpCores; });
        m.udpNsPerPacket = median(all, [](const AbuseFigures& f) { return f.udpNsPerPacket; });
        m.abuserRate = median(all, [](const AbuseFigures& f) { return f.abuserRate; });
        m.handedOverRate = median(all, [](const AbuseFigures& f) { return f.handedOverRate; });
        m.routesRate = median(all, [](const AbuseFigures& f) { return f.routesRate; });
        m.rssBefore = median(all, [](const AbuseFigures& f) { return f.rssBefore; });
        m.rssPeak = median(all, [](const AbuseFigures& f) { return f.rssPeak; });
        m.rssAfter = median(all, [](const AbuseFigures& f) { return f.rssAfter; });
        for (const AbuseFigures& f : all)
        {
            m.voice.lost += f.voice.lost;
            m.pingsUnanswered += f.pingsUnanswered;
        }
        return m;
    };
    std::printf("\nmedians of %d rounds, each phase after the median of its own quiet rounds (lost: all rounds "
                "together)\n",
                rounds);
    bool met = true;
    for (size_t k = 0; k < chosen.size(); ++k)
    {
        const AbuseFigures q = medians(quiet[k]);
        PrintAbuseRow(quietPhase.name, "", q, 1, 1);
        // How far the machine alone moves a tail: the quiet rounds' spread.
        auto spread = [&](double (*value)(const AbuseFigures&)) {
            double low = 1e300;
            double high = 0;
            for (const AbuseFigures& f : quiet[k])
            {
                low = std::min(low, value(f));
                high = std::max(high, value(f));
            }
            return std::make_pair(low, high);
        };
        const auto pings = spread([](const AbuseFigures& f) { return f.pingP99Ms; });
        const auto voices = spread([](const AbuseFigures& f) { return f.voice.p99Us / 1000; });
        std::printf("%-22s quiet rounds' p99 from %.2f to %.2f ms (ping), %.3f to %.3f ms (voice)\n", "",
                    pings.first, pings.second, voices.first, voices.second);
        const AbuseFigures m = medians(figures[k]);
        const double pingX = m.pingP99Ms / std::max(1e-9, q.pingP99Ms);
        const double voiceX = m.voice.p99Us / std::max(1e-9, q.voice.p99Us);
        PrintAbuseRow(chosen[k].name, "", m, pingX, voiceX);
        const std::string fault = quietFaults[k].empty() ? faults[k] : "quiet: " + quietFaults[k];
        const std::string name = chosen[k].name;
        met = AbuseTarget(name + ": ping p99 <= 2 x quiet + 1 ms", m.pingP99Ms,
                          m.pingsUnanswered == 0 && m.pingP99Ms <= 2 * q.pingP99Ms + 1, fault) &&
              met;
        met = AbuseTarget(name + ": voice p99 <= 2 x quiet", voiceX, voiceX <= 2, fault) && met;
        met = AbuseTarget(name + ": packets lost = 0", static_cast<double>(m.voice.lost), m.voice.lost == 0,
                          fault) &&
              met;
        if (chosen[k].abuse == Abuse::TEXT_FLOOD)
        {
            size_t dropped = 0;
            for (const AbuseFigures& f : figures[k])
                dropped += f.othersDropped;
            met = AbuseTarget("text floods: others dropped (all rounds) = 0", static_cast<double>(dropped),
                              dropped == 0, fault) &&
                  met;
        }
        if (FloodsOneReader(chosen[k].abuse))
        {
            size_t dropped = 0;
            size_t readersDropped = 0;
            std::vector<double> delivered;
            std::vector<double> delays;
            for (const AbuseFigures& f : figures[k])
            {
                dropped += f.othersDropped;
                readersDropped += f.readerDropped ? 1 : 0;
                delivered.push_back(static_cast<double>(f.honestDelivered));
                delays.push_back(f.honestMedianSeconds);
            }
            std::printf("%-22s reader dropped in %zu of %zu rounds; honest texts read %.1f of %d, median delay %s "
                        "(medians of the rounds)\n",
                        "", readersDropped, figures[k].size(), MedianOf(delivered), HONEST_TEXTS,
                        DelayText(MedianOf(delays)).c_str());
            met = AbuseTarget(name + ": others dropped (all rounds) = 0", static_cast<double>(dropped), dropped == 0,
                              fault) &&
                  met;
            met = AbuseTarget(name + ": honest texts read >= " + std::to_string(HONEST_DELIVERED_GOAL) + " of " +
                                  std::to_string(HONEST_TEXTS),
                              MedianOf(delivered), MedianOf(delivered) >= HONEST_DELIVERED_GOAL, fault) &&
                  met;
            met = AbuseTarget(name + ": honest texts' median delay < 2 s", MedianOf(delays),
                              MedianOf(delays) < HONEST_DELAY_GOAL_SECONDS, fault) &&
                  met;
        }
        if (chosen[k].abuse == Abuse::SLOW_READERS)
        {
            std::vector<double> perReader;
            std::vector<double> back;
            for (const AbuseFigures& f : figures[k])
            {
                perReader.push_back((f.rssPeak - f.rssBefore) / std::max<size_t>(1, f.slowReaders) / 1048576);
                back.push_back(f.rssAfter / std::max(1.0, f.rssBefore));
            }
            met = AbuseTarget("slow readers: RSS above the base per reader <= 1.3 MiB", MedianOf(perReader),
                              MedianOf(perReader) <= 1.3, fault) &&
                  met;
            met = AbuseTarget("slow readers: RSS after they left <= 1.2 x the base", MedianOf(back),
                              MedianOf(back) <= 1.2, fault) &&
                  met;
        }
    }
    return met && costsMet;
}

// "0,1" or "0-2" or "0,2-3": the CPUs named; empty when the text is none.
std::vector<int> ParseCpuList(const std::string& text)
{
    std::vector<int> cpus;
    size_t at = 0;
    while (at < text.size())
    {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string part = text.substr(at, comma - at);
        const size_t dash = part.find('-');
        const std::string first = part.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : part.substr(dash + 1);
        if (first.empty() || last.empty() || first.find_first_not_of("0123456789") != std::string::npos ||
            last.find_first_not_of("0123456789") != std::string::npos)
            return {};
        const int from = std::atoi(first.c_str());
        const int to = std::atoi(last.c_str());
        if (to < from || to >= CPU_SETSIZE)
            return {};
        for (int cpu = from; cpu <= to; ++cpu)
            cpus.push_back(cpu);
        at = comma + 1;
    }
    return cpus;
}

// The CPUs this thread may run on.
std::vector<int> AllowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

// Keeps this thread, and every thread it starts from now on, off the relays'
// CPUs; false when a relay's CPU is not the process's or none is left.
bool KeepOffServerCpus(const std::vector<int>& allowed)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : allowed)
        CPU_SET(cpu, &set);
    for (int cpu : g_serverCpus)
    {
        if (!CPU_ISSET(cpu, &set))
            return false;
        CPU_CLR(cpu, &set);
    }
    return CPU_COUNT(&set) > 0 && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Busy and all jiffies of each CPU, from /proc/stat: how busy the machine's
// CPUs were (every process's work) goes on record with the figures.
std::map<int, std::pair<uint64_t, uint64_t>> CpuJiffies()
{
    std::map<int, std::pair<uint64_t, uint64_t>> times;
    std::ifstream stat("/proc/stat");
    std::string name;
    while (stat >> name)
    {
        std::string rest;
        std::getline(stat, rest);
        if (name.compare(0, 3, "cpu") != 0 || name.size() == 3)
            continue;
        uint64_t value = 0;
        uint64_t all = 0;
        uint64_t idle = 0;
        std::istringstream fields(rest);
        for (int i = 0; fields >> value; ++i)
        {
            all += value;
            if (i == 3 || i == 4) // idle, iowait
                idle += value;
        }
        times[std::atoi(name.c_str() + 3)] = {all - idle, all};
    }
    return times;
}

std::string CpuBusy(const std::map<int, std::pair<uint64_t, uint64_t>>& before, const std::vector<int>& cpus)
{
    const std::map<int, std::pair<uint64_t, uint64_t>> after = CpuJiffies();
    std::string text;
    for (int cpu : cpus)
    {
        auto b = before.find(cpu);
        auto a = after.find(cpu);
        if (a == after.end() || b == before.end() || a->second.second <= b->second.second)
            continue;
        char part[32];
        std::snprintf(part, sizeof part, " %d:%.0f%%", cpu,
                      100.0 * static_cast<double>(a->second.first - b->second.first) /
                          static_cast<double>(a->second.second - b->second.second));
        text += part;
    }
    return text;
}

const char* const USAGE = "usage: relay_bench [rounds] [scenario ...] [server-cpus=LIST] [listeners=paced]\n"
                          "  rounds: 1 to 10 (3 by default)\n"
                          "  scenarios: crowd100 crowd100s fanout1 fanout10 fanout50 crowd900 churn (all by default),\n"
                          "             abuse [users] [phase ...] (900 users by default; not part of all; phases:\n"
                          "             unsubscribe joinleave hellos voiceports slowreaders textflood\n"
                          "             longlines statusflood textshare, all by default;\n"
                          "             each phase runs `rounds` times, after a quiet round each)\n"
                          "  listeners=paced: the abuse crowd's listeners read on a 1 ms tick instead of\n"
                          "             sleeping until their datagram comes\n"
                          "  server-cpus=LIST: the server's command thread on the first CPU, its UDP thread\n"
                          "             (and the baseline's) on the second, every other thread on the rest\n";

} // namespace

// relay_bench [rounds] [scenario ...]: every chosen scenario runs that many
// times (3 by default, at most 10), the server and the baseline in turn; the
// medians are shown.
int main(int argc, char** argv)
{
    std::vector<Scenario> scenarios = {
        {"crowd100", "100 users, 10 channels", 0, {100, 10, 1, 50}, Receivers::PACED, {}, {}},
        {"crowd100s", "100 users, sleeping", 0, {100, 10, 1, 50}, Receivers::WOKEN, {}, {}},
        {"fanout1", "1 talker, fan-out 1", 1, {}, Receivers::WOKEN, {}, {}},
        {"fanout10", "1 talker, fan-out 10", 10, {}, Receivers::WOKEN, {}, {}},
        {"fanout50", "1 talker, fan-out 50", 50, {}, Receivers::WOKEN, {}, {}},
        {"crowd900", "900 users, 10% talking", 0, {900, 90, 10, 50}, Receivers::PACED, {}, {}}};
    int rounds = 3;
    std::vector<Scenario> chosen;
    bool churn = false;
    int abuseUsers = 0;
    std::vector<std::string> abusePhases;
    const std::set<std::string> abuseKeys = {"unsubscribe", "joinleave", "hellos",    "voiceports",  "slowreaders",
                                             "textflood",   "longlines", "statusflood", "textshare"};
    const std::string CPUS_OPTION = "server-cpus=";
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "listeners=paced")
        {
            g_abuseListeners = Receivers::PACED;
            continue;
        }
        if (arg.compare(0, CPUS_OPTION.size(), CPUS_OPTION) == 0)
        {
            g_serverCpus = ParseCpuList(arg.substr(CPUS_OPTION.size()));
            if (g_serverCpus.empty())
            {
                std::fprintf(stderr, "%s", USAGE);
                return 2;
            }
            continue;
        }
        if (abuseUsers > 0 && abuseKeys.count(arg) != 0)
        {
            abusePhases.push_back(arg);
            continue;
        }
        if (arg == "churn")
        {
            churn = true;
            continue;
        }
        if (arg == "abuse")
        {
            abuseUsers = 900;
            if (i + 1 < argc && std::atoi(argv[i + 1]) >= 40)
                abuseUsers = std::atoi(argv[++i]) / 10 * 10;
            continue;
        }
        auto named = std::find_if(scenarios.begin(), scenarios.end(),
                                  [&](const Scenario& scenario) { return arg == scenario.key; });
        if (named != scenarios.end())
            chosen.push_back(*named);
        else if (i == 1 && std::atoi(arg.c_str()) >= 1 && std::atoi(arg.c_str()) <= 10)
            rounds = std::atoi(arg.c_str());
        else
        {
            std::fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    if (!chosen.empty() || churn || abuseUsers > 0)
        scenarios = chosen;
    else
        churn = true;

    const std::vector<int> allowed = AllowedCpus();
    if (!g_serverCpus.empty() && !KeepOffServerCpus(allowed))
    {
        std::fprintf(stderr, "server-cpus: each must be one of the process's CPUs, and one must be left\n");
        return 2;
    }
    const std::map<int, std::pair<uint64_t, uint64_t>> jiffies = CpuJiffies();
    ACE::init();
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    ServerRelay server;
    auto baselineRelay = std::make_unique<BaselineRelay>();
    BaselineRelay& baseline = *baselineRelay;
    if (!server.Start())
    {
        std::fprintf(stderr, "the server did not start on 127.0.0.1\n");
        return 1;
    }
    std::printf("Voice relay on 127.0.0.1: %d-byte packets, %d cores, median of %d rounds\n", PACKET_SIZE,
                static_cast<int>(std::thread::hardware_concurrency()), rounds);
    std::printf("load average at start: %s\n", LoadAverage().c_str());
    std::string cpuList;
    for (int cpu : allowed)
    {
        if (std::find(g_serverCpus.begin(), g_serverCpus.end(), cpu) == g_serverCpus.end())
            cpuList += " " + std::to_string(cpu);
    }
    if (g_serverCpus.empty())
        std::printf("every thread on CPUs%s\n", cpuList.c_str());
    else
        std::printf("the server's command thread on CPU %d, its UDP thread and the baseline's on CPU %d, every "
                    "other thread on CPUs%s\n",
                    g_serverCpus.front(), g_serverCpus[std::min<size_t>(1, g_serverCpus.size() - 1)],
                    cpuList.c_str());
    std::fflush(stdout);

    bool ok = true;
    std::vector<std::vector<ChurnFigures>> churnRounds(churn ? sizeof CHURNING / sizeof CHURNING[0] : 0);
    for (int round = 0; round < rounds; ++round)
    {
        for (size_t k = 0; k < churnRounds.size(); ++k)
        {
            churnRounds[k].push_back(Churn(server, CHURN_CROWD, CHURNING[k]));
            ok = ok && churnRounds[k].back().voice.ok;
        }
        for (Scenario& scenario : scenarios)
        {
            // Alternate who goes first, so that neither always meets a warm cache.
            if (round % 2 == 0)
            {
                scenario.server.push_back(Run(server, scenario));
                scenario.baseline.push_back(Run(baseline, scenario));
            }
            else
            {
                scenario.baseline.push_back(Run(baseline, scenario));
                scenario.server.push_back(Run(server, scenario));
            }
            ok = ok && scenario.server.back().ok && scenario.baseline.back().ok;
        }
    }
    if (abuseUsers > 0)
        RunAbuse(server, abuseUsers, rounds, abusePhases);
    server.Stop();
    std::printf("load average at end:   %s\n", LoadAverage().c_str());
    std::printf("CPUs busy during the run (every process):%s\n\n", CpuBusy(jiffies, allowed).c_str());

    std::printf("%-24s %-30s %14s %14s %8s\n", "scenario", "figure", "server", "baseline", "ratio");
    for (const Scenario& scenario : scenarios)
        Report(scenario);

    auto find = [&](const char* key) -> const Scenario* {
        for (const Scenario& scenario : scenarios)
        {
            if (std::strcmp(scenario.key, key) == 0)
                return &scenario;
        }
        return nullptr;
    };
    auto ratio = [](const Scenario& scenario, double (*figure)(const Figures&)) {
        return Median(scenario.server, figure) / std::max(1e-9, Median(scenario.baseline, figure));
    };
    auto rate = [](const Figures& f) { return f.relayedPerSecond; };
    auto median = [](const Figures& f) { return f.medianUs; };
    auto p99 = [](const Figures& f) { return f.p99Us; };
    auto cpu = [](const Figures& f) { return f.cpuNsPerPacket; };
    auto cores = [](const Figures& f) { return f.cpuCores; };
    std::printf("\n");
    if (const Scenario* crowd = find("crowd100"))
    {
        uint64_t lost = 0;
        for (const Figures& f : crowd->server)
            lost += f.lost;
        Target("100 users: CPU per relayed packet <= 1.5 x baseline", ratio(*crowd, cpu), ratio(*crowd, cpu) <= 1.5);
        Target("100 users: median delay <= 1.5 x baseline", ratio(*crowd, median), ratio(*crowd, median) <= 1.5);
        Target("100 users: p99 delay <= 2 x baseline", ratio(*crowd, p99), ratio(*crowd, p99) <= 2);
        Target("100 users: packets lost by the server, all rounds = 0", static_cast<double>(lost), lost == 0);
    }
    if (const Scenario* crowd = find("crowd100s"))
    {
        uint64_t lost = 0;
        for (const Figures& f : crowd->server)
            lost += f.lost;
        Target("100 users, sleeping listeners: p99 delay <= 1.2 x baseline", ratio(*crowd, p99),
               ratio(*crowd, p99) <= 1.2);
        Target("100 users, sleeping listeners: CPU per packet <= 1.1 x baseline", ratio(*crowd, cpu),
               ratio(*crowd, cpu) <= 1.1);
        Target("100 users, sleeping listeners: packets lost, all rounds = 0", static_cast<double>(lost), lost == 0);
    }
    for (const char* key : {"fanout1", "fanout10", "fanout50"})
    {
        if (const Scenario* fanout = find(key))
        {
            const std::string what = std::string(fanout->name) + ": relay rate >= baseline";
            Target(what.c_str(), ratio(*fanout, rate), ratio(*fanout, rate) >= 1);
        }
    }
    if (const Scenario* crowd = find("crowd900"))
    {
        const double serverCores = Median(crowd->server, cores);
        Target("900 users, 90 talking: server CPU in cores < 0.25 (well under half)", serverCores,
               serverCores < 0.25);
    }
    if (churn)
        ReportChurn(churnRounds);
    if (!ok)
        std::printf("some scenario could not connect its clients\n");
    ACE::fini();
    return ok ? 0 : 1;
}
