// The client's file node against the real daemon: a 256 MiB upload and
// download, and in the same run a plain socket-to-socket copy of the same
// bytes on loopback as the baseline. See README.md.

#include "client/FileNode.h"
#include "client/FileTransferTestSupport.h"

#include <ace/Init_ACE.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <fstream>
#include <iterator>
#include <vector>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace filetest;
using velmoran::client::FileNode;
using velmoran::client::ServerFileTransfer;

namespace {

// 256 MiB, that is 268,435,456 bytes; every rate and every CPU-per-MiB figure divides by this, so
// each measured step has to move exactly this many bytes.
const size_t FILE_SIZE = 256u << 20;
// 1 MiB for each send, receive and write call, so the file takes at least 256 calls each way.
const size_t COPY_CHUNK = 1u << 20;

// CPU seconds (user and system) this process has used so far.
double OwnCpu()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // rusage splits each time into whole seconds and microseconds, so the two parts are summed
    // separately; for example 2 s plus 300000 us gives 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user and system) another process has used so far; -1 when
// unknown.
double ProcessCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name between the parentheses may itself hold spaces or ')', so the last ')' marks where
    // the fixed fields start; an unreadable file leaves the text empty and gives -1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // The fields after the name: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the substring begins with the state field; it stops after the
    // 15th field or when fields run out, which leaves utime and stime at 0.
    for (int i = 3; i <= 15 && (fields >> field); ++i)
    {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    // The kernel counts in clock ticks; for example 250 ticks at 100 ticks per second gives 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU microseconds per MiB moved.
double CpuPerMiB(double seconds)
{
    // FILE_SIZE is 256 MiB, so 0.512 CPU seconds gives 512000 / 256 = 2000 us/MiB.
    return seconds * 1e6 / (static_cast<double>(FILE_SIZE) / (1 << 20));
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The vector is taken by value, so sorting leaves the caller's copy alone; with an even count
    // this picks the upper middle, e.g. index 2 of 4.
    return values[values.size() / 2];
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double MiBPerSecond(double seconds)
{
    // A failed step's -1 and a zero time both give 0; for example 256 MiB in 0.5 s gives 512
    // MiB/s.
    return seconds > 0 ? static_cast<double>(FILE_SIZE) / (1 << 20) / seconds : 0;
}

// Sends the bytes from memory on one loopback connection and reads them on
// the other; seconds taken, or -1.
double PlainCopy(const std::string& bytes)
{
    ScriptedServer listener;
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port);
    // The clock starts before connect, so connection setup counts, as launch does in Transfer.
    const Clock::time_point start = Clock::now();
    if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    // Sending runs on its own thread so the reader below drains the socket while it fills; with
    // one thread, send would block once the buffers were full.
    std::thread sender([&] {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            // send may take fewer bytes than offered, so the offset advances by n; MSG_NOSIGNAL
            // turns a vanished peer into an error return instead of SIGPIPE.
            ssize_t n = ::send(out, bytes.data() + sent, std::min(COPY_CHUNK, bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(out, SHUT_WR);
    });
    size_t received = 0;
    if (listener.Accept())
    {
        std::unique_ptr<char[]> buffer(new char[COPY_CHUNK]);
        // The loop ends on 0 once the sender's SHUT_WR has closed its side and everything is read,
        // or on an error.
        for (;;)
        {
            ssize_t n = listener.Receive(buffer.get(), COPY_CHUNK);
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
    }
    // The sender thread must finish before out is closed, because it still uses that descriptor.
    sender.join();
    ::close(out);
    // A short read, from a failed connect on the accepting side or a broken send, reports -1
    // rather than a time.
    return received == bytes.size() ? Seconds(start) : -1;
}

// Writes the bytes from memory into a new file, 1 MiB at a time, no fsync:
// what every receiver must do besides receiving, so no transfer into a new
// file can beat it. Seconds taken, or -1.
double WriteAlone(const std::string& bytes, const std::string& path)
{
    const Clock::time_point start = Clock::now();
    // With O_EXCL an existing file makes open fail, so the unlink below must run before the next
    // round reuses the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        std::perror(("cannot create " + path).c_str());
        return -1;
    }
    size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + written, std::min(COPY_CHUNK, bytes.size() - written));
        if (n <= 0)
        {
            std::perror(("cannot write " + path).c_str());
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    // The time is taken after close but before unlink, so removing the file is not counted.
    const double seconds = Seconds(start);
    ::unlink(path.c_str());
    return written == bytes.size() ? seconds : -1;
}

// One transfer through a file node; seconds from launch to completion, or -1.
double Transfer(ServedDaemon& daemon, const ServerFileTransfer& transfer)
{
    // A transfer id of zero or less counts as a failed registration, and no node is created.
    if (transfer.transferid <= 0)
    {
        std::fprintf(stderr, "the %s was not registered\n", transfer.inbound ? "download" : "upload");
        return -1;
    }
    RecordingFileListener listener;
    // Timing starts before the node is built, so construction, launch and the wait all count.
    const Clock::time_point start = Clock::now();
    FileNode node(daemon.Address(), transfer, &listener);
    // The wait runs only if Launch succeeded and gives up after 120 s; even a reported outcome
    // must still leave the node completed.
    if (!node.Launch() || !listener.WaitForOutcome(milliseconds(120000)) || !node.IsCompleted())
    {
        std::fprintf(stderr, "the %s failed after %lld bytes:", transfer.inbound ? "download" : "upload",
                     static_cast<long long>(node.GetTransferred()));
        // Each recorded event prints as its kind followed by its transfer id and error number,
        // which shows how far the node got.
        for (const RecordingFileListener::Event& e : listener.Events())
            std::fprintf(stderr, " %c(%d,%d)", e.kind, e.transferid, e.errnum);
        std::fprintf(stderr, "\n");
        return -1;
    }
    return Seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    ACE::init();
    std::signal(SIGPIPE, SIG_IGN);
    // atoi returns 0 for "0" or text that is not a number, which is raised to 1; 25 is cut to 10;
    // no argument gives 3.
    const int rounds = argc > 1 ? std::max(1, std::min(10, std::atoi(argv[1]))) : 3;

    ServedDaemon daemon;
    if (!daemon.Start())
    {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.Stderr().c_str());
        return 1;
    }
    TempDir local;
    const std::string source = local.Path("source.bin");
    const std::string target = local.Path("target.bin");
    const std::string alone = local.Path("write-alone.bin");
    // The same bytes stay in memory for the plain copy, the write-alone step and the warm-up
    // round's check, and also fill the upload source.
    const std::string bytes = PatternBytes(FILE_SIZE);
    WriteText(source, bytes);

    double bestPlain = 0, bestUp = 0, bestDown = 0, bestAlone = 0;
    // CPU per MiB of each round: the plain copy (both ends), then each
    // transfer's node (this process) and daemon.
    std::vector<double> cpuPlain, cpuUpNode, cpuUpDaemon, cpuDownNode, cpuDownDaemon;
    std::vector<double> ratioUp, ratioDown, ratioAlone;
    bool ok = true;
    std::printf("round   plain MiB/s   new file MiB/s   upload MiB/s   download MiB/s   CPU us/MiB: plain  up node/daemon  "
                "down node/daemon\n");
    // The bound is round <= rounds, so rounds=3 runs four passes, and round 0 is a warm-up that is
    // printed but left out of the best and median figures.
    for (int round = 0; round <= rounds && ok; ++round)
    {
        double cpu = OwnCpu();
        const double plain = MiBPerSecond(PlainCopy(bytes));
        // OwnCpu covers both threads of this process, so this counts the sending end and the
        // receiving end together.
        const double plainCpu = CpuPerMiB(OwnCpu() - cpu);
        const double aloneRate = MiBPerSecond(WriteAlone(bytes, alone));

        ServerFileTransfer up;
        up.channel = L"/";
        up.localfile = std::wstring(source.begin(), source.end());
        up.filesize = static_cast<int64_t>(FILE_SIZE);
        // The download below registers the same name, so it fetches the file that was just
        // uploaded.
        up.transferid = daemon.RegisterUpload("bench.bin", up.filesize);
        cpu = OwnCpu();
        double daemonCpu = ProcessCpu(daemon.Pid());
        const double upSeconds = Transfer(daemon, up);
        const double upNodeCpu = CpuPerMiB(OwnCpu() - cpu);
        const double upDaemonCpu = CpuPerMiB(ProcessCpu(daemon.Pid()) - daemonCpu);

        ServerFileTransfer down;
        down.channel = L"/";
        down.localfile = std::wstring(target.begin(), target.end());
        down.inbound = true;
        down.transferid = daemon.RegisterDownload("bench.bin");
        cpu = OwnCpu();
        daemonCpu = ProcessCpu(daemon.Pid());
        // With a failed upload there is nothing to download, so the download gets -1 and the round
        // fails.
        const double downSeconds = upSeconds > 0 ? Transfer(daemon, down) : -1;
        const double downNodeCpu = CpuPerMiB(OwnCpu() - cpu);
        const double downDaemonCpu = CpuPerMiB(ProcessCpu(daemon.Pid()) - daemonCpu);

        ok = upSeconds > 0 && downSeconds > 0 && aloneRate > 0;
        if (ok && round == 0)
            ok = ReadText(target) == bytes; // the warm-up round checks every byte
        ::unlink(target.c_str());
        // Answered only when refused; the ping's answer follows either way
        // and keeps the administrator from the idle timeout.
        daemon.admin->Send("deletefile channel=\"/\" filename=\"bench.bin\"");
        // Run waits for an answer, so its reply shows whether a refusal to deletefile came first.
        const std::string deleted = daemon.Run("ping");
        if (deleted != "pong")
            std::fprintf(stderr, "deletefile answered: %s\n", deleted.c_str());
        if (!ok)
            break;
        const double upRate = MiBPerSecond(upSeconds);
        const double downRate = MiBPerSecond(downSeconds);
        std::printf("%5s   %11.0f   %14.0f   %12.0f   %14.0f   %16.0f  %7.0f / %-6.0f %7.0f / %-6.0f\n",
                    round == 0 ? "warm" : std::to_string(round).c_str(), plain, aloneRate, upRate, downRate, plainCpu,
                    upNodeCpu, upDaemonCpu, downNodeCpu, downDaemonCpu);
        // Only the measured rounds feed the vectors and the best values.
        if (round > 0)
        {
            cpuPlain.push_back(plainCpu);
            cpuUpNode.push_back(upNodeCpu);
            cpuUpDaemon.push_back(upDaemonCpu);
            cpuDownNode.push_back(downNodeCpu);
            cpuDownDaemon.push_back(downDaemonCpu);
            // Each ratio divides by the same round's plain rate, so a slow round is measured
            // against its own baseline.
            ratioUp.push_back(upRate / plain);
            ratioDown.push_back(downRate / plain);
            ratioAlone.push_back(aloneRate / plain);
            bestPlain = std::max(bestPlain, plain);
            bestAlone = std::max(bestAlone, aloneRate);
            bestUp = std::max(bestUp, upRate);
            bestDown = std::max(bestDown, downRate);
        }
    }
    // The daemon is stopped before either return that follows the loop.
    daemon.Stop();
    if (!ok)
    {
        std::fprintf(stderr, "a transfer failed\n");
        return 1;
    }
    std::printf("best    %11.0f   %14.0f   %12.0f   %14.0f\n", bestPlain, bestAlone, bestUp, bestDown);
    std::printf("median CPU us/MiB: plain copy %.0f (both ends); upload node %.0f, daemon %.0f; download node %.0f, "
                "daemon %.0f\n",
                Median(cpuPlain), Median(cpuUpNode), Median(cpuUpDaemon), Median(cpuDownNode), Median(cpuDownDaemon));
    std::printf("median of the rounds' own ratios: upload / plain %.2f, download / plain %.2f; new file alone / plain "
                "%.2f\n",
                Median(ratioUp), Median(ratioDown), Median(ratioAlone));
    // These ratios use the best value of each column, which can come from different rounds, unlike
    // the medians above.
    std::printf("upload / plain %.2f, download / plain %.2f (best of each column; goal 0.80)\n", bestUp / bestPlain,
                bestDown / bestPlain);
    ACE::fini();
    return 0;
}
