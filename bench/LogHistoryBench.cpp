// How long the log keeps an administrator's ban line while many addresses
// log at their own allowance: the built daemon with its log file on, an
// administrator bans one user, then every address logs in one user that
// sends itself private messages past what its address may log, for the
// given minutes. At the end the ban line must still be in one of the files
// kept, and what the log took is compared with its bound over all
// connections and with what the addresses asked for.
//
//   log_history_bench [minutes=10] [addresses=128] [log-file-size=67108864] [log-files=5]

#include "core/PacketLayout.h"
#include "support/DaemonProcess.h"

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// The daemon's figures, as it sets them.
const double ADDRESS_BYTES_PER_SECOND = 32 * 1024;
// Starts the built daemon with its log on and an administrator account, bans one user from its own
// loopback address, then floods the log from many other addresses and checks whether the ban line
// survives. Each Talker binds its sockets to a distinct 127.0.x.y source, completes the welcome,
// UDP hello and login handshake, and then only sends and drains. The main loop sends every talker
// one prepared batch per tick, samples the log's size and tallies growth across rotations.
// Afterwards it reads all kept files, looks for the ban line and sets the exit status from that
// and from growth against the computed bound.
const double HISTORY_SECONDS = 30 * 60;
// Added to the flood's duration when computing the allowed log growth, so a run of seconds s may
// write bound × (s + 10) bytes.
const double ALL_BURST_SECONDS = 10;
// A message line in the log: its content is cut to 64 bytes.
const int CONTENT_BYTES = 200;
// Each address asks for more than its allowance: about 190 of its lines fill it a second.
const int MESSAGES_PER_TICK = 16;
// With 16 messages per 50 ms tick, each address asks for 320 lines a second, well above the
// roughly 190 that fill its allowance.
const std::chrono::milliseconds TICK(50);

std::string LoginLine(const std::string& nickname)
{
    return "login protocol=\"3.9\" nickname=\"" + nickname +
           "\" serverpassword=\"\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"3.0.0.1\"\r\n";
}

// A user of its own address that logs in and then floods without reading
// more than it must.
class Talker
{
public:
    // A failed TCP connect is not fatal here: it is recorded so that Login returns false. The UDP
    // connect's result is not checked.
    Talker(uint16_t tcpPort, uint16_t udpPort, const std::string& ip) : m_ip(ip)
    {
        m_tcp = BoundSocket(SOCK_STREAM, ip.c_str());
        m_udp = BoundSocket(SOCK_DGRAM, ip.c_str());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(tcpPort);
        m_bConnected = ::connect(m_tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        to.sin_port = htons(udpPort);
        ::connect(m_udp, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~Talker()
    {
        ::close(m_tcp);
        ::close(m_udp);
    }
    Talker(const Talker&) = delete;
    Talker& operator=(const Talker&) = delete;

    // The order matters: the welcome line supplies the user id, the UDP hello carries that id, and
    // the login line is sent only after some datagram arrives within 5 s. Success means a "done"
    // line; an "error " line, a 10 s silence or a closed connection means failure.
    bool Login(const std::string& nickname)
    {
        if (!m_bConnected)
            return false;
        m_userid = WelcomeUserId(ReadLine());
        velmoran::HelloPacket hello(m_userid);
        ::send(m_udp, hello.GetPacket(), static_cast<size_t>(hello.GetPacketSize()), 0);
        pollfd waiting{m_udp, POLLIN, 0};
        if (m_userid <= 0 || ::poll(&waiting, 1, 5000) <= 0)
            return false;
        // The datagram's content is read and discarded; only its arrival counts.
        char ack[512];
        ::recv(m_udp, ack, sizeof ack, 0);
        if (!SendAll(m_tcp, LoginLine(nickname)))
            return false;
        for (std::string line = ReadLine(); line != TIMED_OUT && line != CLOSED; line = ReadLine())
        {
            if (line == "done")
                return true;
            if (line.compare(0, 6, "error ") == 0)
                return false;
        }
        return false;
    }

    bool Send(const std::string& bytes) { return SendAll(m_tcp, bytes); }

    // Whatever the server sent meanwhile ("ok" lines), without waiting.
    void Drain()
    {
        char buffer[0x4000];
        while (::recv(m_tcp, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        {
        }
    }

    // Polls in 100 ms steps until a whole line is buffered or 10 s pass, returning the TIMED_OUT
    // or CLOSED sentinel instead of a line. Bytes after the line stay in m_buffer for the next
    // call.
    std::string ReadLine()
    {
        const auto end = Clock::now() + std::chrono::seconds(10);
        std::string line;
        while (!m_buffer.TakeLine(line))
        {
            pollfd waiting{m_tcp, POLLIN, 0};
            if (Clock::now() > end)
                return TIMED_OUT;
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            char buffer[0x4000];
            const ssize_t n = ::recv(m_tcp, buffer, sizeof buffer, 0);
            if (n <= 0)
                return CLOSED;
            m_buffer.Append(buffer, static_cast<size_t>(n));
        }
        return line;
    }

    int UserId() const { return m_userid; }

private:
    std::string m_ip;
    int m_tcp = -1;
    int m_udp = -1;
    bool m_bConnected = false;
    int m_userid = 0;
    LineBuffer m_buffer;
};

// Returns -1 for a missing file, which matters in the rotation tally when no ".1" file exists yet.
off_t SizeOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

double LoadAverage()
{
    double load = 0;
    FILE* file = std::fopen("/proc/loadavg", "r");
    if (file)
    {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}

} // namespace

// Non-numeric arguments parse as 0, which the range check rejects. The cap of 250 keeps each
// talker's last address octet (1 + i) within 1..250.
int main(int argc, char* argv[])
{
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const int addresses = argc > 2 ? std::atoi(argv[2]) : 128;
    const long long fileSize = argc > 3 ? std::atoll(argv[3]) : 64ll * 1024 * 1024;
    const int keptFiles = argc > 4 ? std::atoi(argv[4]) : 5;
    if (minutes <= 0 || addresses < 1 || addresses > 250 || fileSize < 4096 || keptFiles < 1)
    {
        std::fprintf(stderr, "usage: %s [minutes] [addresses 1..250] [log-file-size] [log-files]\n", argv[0]);
        return 2;
    }
    std::printf("log_history_bench: %.1f min, %d addresses, files of %lld bytes, %d kept; load %.2f\n", minutes,
                addresses, fileSize, keptFiles, LoadAverage());

    LoopbackDaemon server;
    if (!server.Start("<auto-save>false</auto-save><server-logging>true</server-logging>"
                      "<admin-enabled>true</admin-enabled><admin-username>Admin</admin-username>"
                      "<admin-password>pw</admin-password><log-file-size>" + std::to_string(fileSize) +
                      "</log-file-size><log-files>" + std::to_string(keptFiles) + "</log-files>"))
    {
        std::fprintf(stderr, "the daemon did not start:\n%s", server.Stderr().c_str());
        return 1;
    }
    const std::string log = server.WorkFile("KivVoIP.log");

    // The act whose record must outlive the flood.
    Talker admin(server.tcpPort, server.udpPort, "127.0.0.1");
    // Eve's address differs from the administrator's and appears verbatim in banLine below.
    Talker eve(server.tcpPort, server.udpPort, "127.0.0.2");
    if (!eve.Login("eve"))
    {
        std::fprintf(stderr, "eve could not log in\n");
        return 1;
    }
    // Discards the administrator's welcome line. This connection never sends a UDP hello and logs
    // in with the admin command only.
    admin.ReadLine();
    admin.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"\r\n");
    for (std::string line = admin.ReadLine(); line != "done"; line = admin.ReadLine())
    {
        if (line == TIMED_OUT || line == CLOSED)
        {
            std::fprintf(stderr, "the administrator could not log in\n");
            return 1;
        }
    }
    admin.Send("ban userid=" + std::to_string(eve.UserId()) + "\r\n");
    // The reply must be the very next line; any other line counts as failure.
    if (admin.ReadLine() != "ok")
    {
        std::fprintf(stderr, "the ban was not answered ok\n");
        return 1;
    }
    // Only this prefix is searched for, so the banning administrator's id after "#" need not be
    // known.
    const std::string banLine = "User #" + std::to_string(eve.UserId()) +
                                " name: \"eve\" IP address: 127.0.0.2 banned by #";

    std::vector<std::unique_ptr<Talker>> talkers;
    for (int i = 0; i < addresses; ++i)
    {
        const std::string ip = "127.0.4." + std::to_string(1 + i);
        talkers.emplace_back(new Talker(server.tcpPort, server.udpPort, ip));
        if (!talkers.back()->Login("talker" + std::to_string(i)))
        {
            std::fprintf(stderr, "talker %d could not log in\n", i);
            return 1;
        }
    }
    const off_t before = SizeOf(log);

    const std::string content(CONTENT_BYTES, 'm');
    std::vector<std::string> batches;
    for (auto& talker : talkers)
    {
        std::string batch;
        // Each talker addresses its own user id, so every message is private and comes from a
        // single address.
        for (int i = 0; i < MESSAGES_PER_TICK; ++i)
            batch += "message type=1 to=" + std::to_string(talker->UserId()) + " content=\"" + content + "\"\r\n";
        // Only a ping keeps a connection from being dropped as idle.
        batch += "ping\r\n";
        batches.push_back(batch);
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long long>(minutes * 60000));
    long long sent = 0;
    long long written = 0; // grown, counting each rotation's file at its last size seen
    off_t last = before;
    int rotations = 0;
    auto nextTick = start;
    auto nextReport = start + std::chrono::seconds(60);
    while (Clock::now() < end)
    {
        for (size_t i = 0; i < talkers.size(); ++i)
        {
            talkers[i]->Drain();
            if (!talkers[i]->Send(batches[i]))
            {
                std::fprintf(stderr, "talker %zu (user #%d) was dropped after %lld messages; the log's last lines:\n", i,
                             talkers[i]->UserId(), sent);
                const std::string text = ReadText(log);
                std::fprintf(stderr, "%s\n", text.substr(text.size() > 1500 ? text.size() - 1500 : 0).c_str());
                std::fprintf(stderr, "standard error:\n%s\n", server.Stderr().c_str());
                return 1;
            }
            sent += MESSAGES_PER_TICK;
        }
        admin.Drain();
        eve.Drain();
        admin.Send("ping\r\n");
        eve.Send("ping\r\n");
        // A size smaller than the last sample means the file was rotated. The growth is then the
        // rest written into ".1" plus the new file. For example, with last = 60 MiB, ".1" at 64
        // MiB and now = 1 MiB, that is 4 + 1 = 5 MiB. Only one rotation per tick is counted.
        const off_t now = SizeOf(log);
        if (now < last)
        {
            ++rotations;
            written += SizeOf(log + ".1") - last + now;
        }
        else
            written += now - last;
        last = now;
        if (Clock::now() > nextReport)
        {
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("  %4.0f s: %lld messages sent, log grew %lld bytes (%.0f B/s), %d rotations\n", seconds,
                        sent, written, written / seconds, rotations);
            std::fflush(stdout);
            nextReport += std::chrono::seconds(60);
        }
        // Ticks are scheduled from the start time rather than from when work finishes, so an
        // overrun tick makes sleep_until return at once and the loop catches up.
        nextTick += TICK;
        std::this_thread::sleep_until(nextTick);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    admin.Send("ping\r\n");
    admin.ReadLine();
    server.Stop();

    std::string kept;
    long long keptBytes = 0;
    // Reads from the oldest numbered file down to ".1" and then the current log. Missing numbered
    // files add 0 bytes to keptBytes.
    for (int number = keptFiles; number >= 1; --number)
    {
        const std::string name = log + "." + std::to_string(number);
        kept += ReadText(name);
        keptBytes += SizeOf(name) > 0 ? SizeOf(name) : 0;
    }
    kept += ReadText(log);
    keptBytes += SizeOf(log);
    const bool banKept = kept.find(banLine) != std::string::npos;

    // With the defaults this is 67108864 × 6 / 1800 ≈ 223,696 B/s. A 600 s flood is then allowed
    // about 223,696 × 610 ≈ 136.5 MB, against 32768 × 128 × 600 ≈ 2.52 GB asked.
    const double bound = static_cast<double>(fileSize) * (keptFiles + 1) / HISTORY_SECONDS;
    const double asked = ADDRESS_BYTES_PER_SECOND * addresses * seconds;
    const double allowed = bound * (seconds + ALL_BURST_SECONDS);
    std::printf("flood: %.0f s, %lld messages, log grew %lld bytes in %d rotations; load %.2f\n", seconds, sent,
                written, rotations, LoadAverage());
    std::printf("log growth against the bound over all connections (%.0f B/s): %.2f (goal <= 1.05)\n", bound,
                written / allowed);
    std::printf("log growth against what the addresses' own allowances let through: %.4f\n", written / asked);
    std::printf("on disk: %lld bytes in the files kept (at most %lld)\n", keptBytes, fileSize * (keptFiles + 1));
    std::printf("ban line kept: %s\n", banKept ? "yes (met)" : "NO (not met)");
    // The exit status is 0 only if the ban line was found and growth stayed within 5 % above the
    // allowed amount.
    return banKept && written <= allowed * 1.05 ? 0 : 1;
}
