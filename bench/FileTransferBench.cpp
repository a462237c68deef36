// File transfer benchmark. The server node runs in this process as in the
// daemon (command reactor on its own thread) on 127.0.0.1 with its files
// root in a fresh temporary directory. An administrator uploads a 256 MiB
// file and downloads it again over transfer connections, as the client's
// file node does; the same bytes are also copied once between two plain
// TCP sockets, and each transfer is printed with its ratio to that copy.
// Last, a reader that takes its bytes slowly and stalls shows how much the
// server buffers for it (peak RSS growth of this process).
//
// Loopback only; every wait is bounded; the directory goes at the end.

#include "server/ServerNode.h"
#include "server/ServerUser.h"

#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

using velmoran::server::ServerNode;
using velmoran::server::ServerNodeProperties;
using Clock = std::chrono::steady_clock;

namespace {

const size_t FILE_SIZE = 256u << 20;
const size_t IO_BLOCK = 0x10000;
// What the server reads per pass of an upload and sends per pass of a download.
const size_t UPLOAD_BLOCK = velmoran::server::TransferConnection::FILE_RECV_BUFFER_SIZE;
const size_t SEND_SHARE = StreamHandler::MAX_QUEUED_BYTES;
const int ROUNDS = 5;
// The slow reader: this much in small sips, then a stall, then the rest.
const size_t SLOW_PART = 32u << 20;
const size_t SLOW_SIP = 16u << 10;
const std::chrono::microseconds SLOW_PAUSE(250);
const std::chrono::milliseconds STALL(1000);
const int SOCKET_TIMEOUT_SECONDS = 30;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "FileTransferBench: %s\n", what.c_str());
    std::exit(1);
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double MiBPerSecond(size_t bytes, Clock::duration d)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / Seconds(d);
}

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long StatusKB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
    {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

// Starts a new peak-RSS measurement at the current RSS.
bool ResetPeakRss()
{
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, "5", 1) == 1;
    if (!ok)
        std::perror("clear_refs");
    ::close(fd);
    return ok;
}

void SetTimeouts(int fd)
{
    timeval tv{SOCKET_TIMEOUT_SECONDS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int Connect(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Fail("cannot connect to 127.0.0.1");
    SetTimeouts(fd);
    return fd;
}

void SendAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            Fail("send failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// A blocking connection that reads lines and raw bytes.
class Connection
{
public:
    explicit Connection(uint16_t port) : m_fd(Connect(port)) {}
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return m_fd; }

    void Send(const std::string& line)
    {
        const std::string bytes = line + "\r\n";
        SendAll(m_fd, bytes.data(), bytes.size());
    }

    std::string ReadLine()
    {
        for (;;)
        {
            size_t lf = m_pending.find('\n');
            if (lf != std::string::npos)
            {
                std::string line = m_pending.substr(0, lf);
                m_pending.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                Fail("connection ended while waiting for a line");
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // The first line that starts with `command`.
    std::string ReadUntil(const std::string& command)
    {
        for (;;)
        {
            std::string line = ReadLine();
            if (line.compare(0, command.size(), command) == 0)
                return line;
            if (line.compare(0, 6, "error ") == 0 || line.compare(0, 12, "filerejected") == 0)
                Fail("server refused: " + line);
        }
    }

    // Reads `size` raw bytes, checked against `expected` unless that is
    // null; calls `pace` after each read. Bytes that came with the last
    // line count.
    void ReadRaw(size_t size, const char* expected, size_t sip, void (*pace)(size_t received))
    {
        size_t received = std::min(m_pending.size(), size);
        if (received > 0 && expected != nullptr && std::memcmp(m_pending.data(), expected, received) != 0)
            Fail("downloaded data differs");
        m_pending.erase(0, received);
        std::vector<char> buffer(sip);
        while (received < size)
        {
            ssize_t n = ::recv(m_fd, buffer.data(), std::min(sip, size - received), 0);
            if (n <= 0)
                Fail("download ended early");
            if (expected != nullptr &&
                std::memcmp(buffer.data(), expected + received, static_cast<size_t>(n)) != 0)
                Fail("downloaded data differs");
            received += static_cast<size_t>(n);
            if (pace != nullptr)
                pace(received);
        }
    }

private:
    int m_fd;
    std::string m_pending;
};

long Value(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        Fail("no " + key + " in: " + line);
    return std::atol(line.c_str() + at + key.size() + 2);
}

// A connected pair of sockets on 127.0.0.1: first the sending end.
std::pair<int, int> SocketPair()
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("cannot listen on 127.0.0.1");
    int sender = Connect(ntohs(addr.sin_port));
    int receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (receiver < 0)
        Fail("accept failed");
    SetTimeouts(receiver);
    return {sender, receiver};
}

// FILE_SIZE bytes from one socket to the other: `send` feeds the sending
// end on a thread of its own, `receive` drains the other on this one.
template <typename SendFn, typename ReceiveFn>
Clock::duration TimedCopy(SendFn send, ReceiveFn receive)
{
    const std::pair<int, int> fds = SocketPair();
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { send(fds.first); });
    receive(fds.second);
    const Clock::duration took = Clock::now() - start;
    sender.join();
    ::close(fds.first);
    ::close(fds.second);
    return took;
}

void ReceiveAndDrop(int fd)
{
    std::vector<char> buffer(IO_BLOCK);
    size_t received = 0;
    while (received < FILE_SIZE)
    {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            Fail("copy ended early");
        received += static_cast<size_t>(n);
    }
}

// The target's baseline: the bytes from memory through one socket into another.
Clock::duration PlainCopy(const std::vector<char>& data)
{
    return TimedCopy([&](int fd) { SendAll(fd, data.data(), data.size()); }, ReceiveAndDrop);
}

// A download's work without the server: the file sent by sendfile in
// shares of the server's size.
Clock::duration BareFileToSocket(const std::string& path)
{
    return TimedCopy(
        [&](int fd) {
            int file = ::open(path.c_str(), O_RDONLY);
            for (size_t sent = 0; sent < FILE_SIZE;)
            {
                ssize_t n = ::sendfile(fd, file, nullptr, std::min(SEND_SHARE, FILE_SIZE - sent));
                if (n <= 0)
                    Fail("cannot send " + path);
                sent += static_cast<size_t>(n);
            }
            ::close(file);
        },
        ReceiveAndDrop);
}

// An upload's work without the server: received in blocks of the server's
// size, written to a file.
Clock::duration BareSocketToFile(const std::vector<char>& data, const std::string& path)
{
    const Clock::duration took = TimedCopy([&](int fd) { SendAll(fd, data.data(), data.size()); },
                                           [&](int fd) {
                                               int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                                               std::vector<char> buffer(UPLOAD_BLOCK);
                                               for (size_t received = 0; received < FILE_SIZE;)
                                               {
                                                   ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                                                   if (n <= 0 || ::write(file, buffer.data(), static_cast<size_t>(n)) != n)
                                                       Fail("bare upload failed");
                                                   received += static_cast<size_t>(n);
                                               }
                                               ::close(file);
                                           });
    ::unlink(path.c_str());
    return took;
}

struct Server
{
    Server(const std::string& filesroot)
        : reactor(new ACE_Select_Reactor, true), udpReactor(new ACE_Select_Reactor, true),
          node("3.0.0.1", &reactor, &udpReactor, nullptr)
    {
        node.UpdateAdmin("admin", "bench");
        if (!node.SetFileSharing(filesroot))
            Fail("cannot use the files root " + filesroot);
        ServerNodeProperties properties = node.GetProperties();
        properties.maxdiskusage = 1LL << 40;
        properties.diskquota = 1LL << 40;
        node.UpdateServer(properties);
        for (int attempt = 0; attempt < 20 && !node.IsHosting(); ++attempt)
        {
            port = static_cast<uint16_t>(20000 + std::rand() % 40000);
            node.StartServer(port, static_cast<uint16_t>(port + 1), INADDR_LOOPBACK);
        }
        if (!node.IsHosting())
            Fail("cannot start the server");
        thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "server");
            reactor.owner(ACE_Thread::self());
            reactor.run_reactor_event_loop();
        });
    }
    ~Server()
    {
        reactor.end_reactor_event_loop();
        thread.join();
        reactor.owner(ACE_Thread::self());
        node.StopServer();
    }

    ACE_Reactor reactor;
    ACE_Reactor udpReactor;
    ServerNode node;
    uint16_t port = 0;
    std::thread thread;
};

Clock::duration Upload(Server& server, Connection& admin, const std::string& name, const std::vector<char>& data)
{
    admin.Send("regsendfile channel=\"/\" filename=\"" + name + "\" filesize=" + std::to_string(data.size()));
    const long transferid = Value(admin.ReadUntil("fileaccepted"), "transferid");
    Connection transfer(server.port);
    transfer.ReadUntil("welcome");
    transfer.Send("sendfile transferid=" + std::to_string(transferid));
    transfer.ReadUntil("filedeliver");
    const Clock::time_point start = Clock::now();
    SendAll(transfer.Fd(), data.data(), data.size());
    transfer.ReadUntil("filecompleted");
    return Clock::now() - start;
}

// Checks the bytes only when `check`: the timed downloads compare with a
// copy that checks nothing either.
Clock::duration Download(Server& server, Connection& admin, const std::string& name, const std::vector<char>& data,
                         bool check, int rcvbuf, size_t sip, void (*pace)(size_t))
{
    admin.Send("regrecvfile channel=\"/\" filename=\"" + name + "\"");
    const long transferid = Value(admin.ReadUntil("fileaccepted"), "transferid");
    Connection transfer(server.port);
    if (rcvbuf > 0)
        ::setsockopt(transfer.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    transfer.ReadUntil("welcome");
    transfer.Send("recvfile transferid=" + std::to_string(transferid));
    if (static_cast<size_t>(Value(transfer.ReadUntil("fileready"), "filesize")) != data.size())
        Fail("fileready names another size");
    const Clock::time_point start = Clock::now();
    transfer.Send("filedeliver");
    transfer.ReadRaw(data.size(), check ? data.data() : nullptr, sip, pace);
    return Clock::now() - start;
}

bool g_stalled = false;

void SlowPace(size_t received)
{
    if (received < SLOW_PART)
        std::this_thread::sleep_for(SLOW_PAUSE);
    else if (!g_stalled)
    {
        g_stalled = true;
        std::this_thread::sleep_for(STALL); // the reader stops altogether for a while
    }
}

Clock::duration Best(const std::vector<Clock::duration>& times)
{
    return *std::min_element(times.begin(), times.end());
}

double Ratio(const std::vector<Clock::duration>& times, const std::vector<Clock::duration>& reference)
{
    return Seconds(Best(reference)) / Seconds(Best(times));
}

void PrintRow(const char* what, const std::vector<Clock::duration>& times)
{
    std::printf("%-34s", what);
    for (Clock::duration t : times)
        std::printf(" %7.0f", MiBPerSecond(FILE_SIZE, t));
    std::printf("   best %6.0f MiB/s\n", MiBPerSecond(FILE_SIZE, Best(times)));
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    ACE::init();
    std::srand(static_cast<unsigned>(::getpid()));

    std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-bench-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr)
        Fail("cannot make a temporary directory");
    const std::string dir = pattern;
    const std::string scratch = dir + "/scratch.bin";

    std::vector<char> data(FILE_SIZE);
    uint32_t state = 12345;
    for (char& c : data)
    {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }

    std::vector<Clock::duration> plain, bareUploads, bareDownloads, uploads, downloads;
    long slowGrowthKB = 0;
    long slowRssBeforeKB = 0;
    Clock::duration slowTime{};
    {
        Server server(dir);
        Connection admin(server.port);
        admin.ReadUntil("welcome");
        admin.Send("admin username=\"admin\" password=\"bench\" protocol=\"3.9\"");
        admin.ReadUntil("done");

        // A first round warms up and leaves a file for the slow reader.
        PlainCopy(data);
        Upload(server, admin, "warmup.bin", data);
        {
            std::ofstream out(scratch, std::ios::binary);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }

        // The slow reader comes before the fast downloads, whose buffers
        // would otherwise hide what it costs. The reader's own buffers are
        // fixed, so what grows is the server's.
        const bool peakReset = ResetPeakRss();
        slowRssBeforeKB = StatusKB("VmRSS");
        std::atomic<bool> sampling(true);
        std::atomic<long> sampledPeakKB(slowRssBeforeKB);
        std::thread sampler([&] {
            while (sampling)
            {
                sampledPeakKB = std::max(sampledPeakKB.load(), StatusKB("VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        slowTime = Download(server, admin, "warmup.bin", data, true, 0x4000, SLOW_SIP, SlowPace);
        sampling = false;
        sampler.join();
        const long peakKB = std::max(sampledPeakKB.load(), peakReset ? StatusKB("VmHWM") : 0L);
        slowGrowthKB = std::max(0L, peakKB - slowRssBeforeKB);
        admin.Send("deletefile channel=\"/\" filename=\"warmup.bin\"");
        admin.ReadUntil("removefile");

        for (int round = 0; round < ROUNDS; ++round)
        {
            const std::string name = "bench" + std::to_string(round) + ".bin";
            plain.push_back(PlainCopy(data));
            bareDownloads.push_back(BareFileToSocket(scratch));
            bareUploads.push_back(BareSocketToFile(data, dir + "/bare.bin"));
            uploads.push_back(Upload(server, admin, name, data));
            downloads.push_back(Download(server, admin, name, data, false, 0, IO_BLOCK, nullptr));
            admin.Send("deletefile channel=\"/\" filename=\"" + name + "\"");
            admin.ReadUntil("removefile");
        }
    }

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    std::printf("256 MiB over 127.0.0.1, %d rounds after one warm-up (MiB/s each round)\n", ROUNDS);
    PrintRow("plain TCP copy (socket to socket)", plain);
    PrintRow("upload (sendfile)", uploads);
    PrintRow("download (recvfile)", downloads);
    PrintRow("bare socket-to-file copy", bareUploads);
    PrintRow("bare file-to-socket copy", bareDownloads);
    std::printf("upload:   %5.1f%% of the plain copy, %5.1f%% of the bare socket-to-file copy\n",
                100.0 * Ratio(uploads, plain), 100.0 * Ratio(uploads, bareUploads));
    std::printf("download: %5.1f%% of the plain copy, %5.1f%% of the bare file-to-socket copy\n",
                100.0 * Ratio(downloads, plain), 100.0 * Ratio(downloads, bareDownloads));
    std::printf("slow reader: %zu MiB in %zu KiB sips, a %lld ms stall, then the rest: %.1f s\n", SLOW_PART >> 20,
                SLOW_SIP >> 10, static_cast<long long>(STALL.count()), Seconds(slowTime));
    std::printf("peak RSS growth during the slow download: %ld KiB (RSS before %ld KiB)\n", slowGrowthKB,
                slowRssBeforeKB);
    const bool met = Ratio(uploads, plain) >= 0.8 && Ratio(downloads, plain) >= 0.8;
    std::printf("target (upload and download at least 80%% of the plain copy): %s\n", met ? "met" : "NOT met");
    ACE::fini();
    return 0;
}
