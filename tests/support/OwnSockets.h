#ifndef VELMORAN_TESTS_SUPPORT_OWNSOCKETS_H
#define VELMORAN_TESTS_SUPPORT_OWNSOCKETS_H

// Whether a UDP port on this machine belongs to a socket of this process
// or of one it started.
//
// Test programs run side by side, and a port one of them has just closed is
// soon handed to another. A client of the first that still sends to its gone
// server (hellos go on until it notices) then reaches a test socket of the
// second, which would take the stray datagram for its own peer's. A harness
// that reads datagrams from peers it runs itself skips any other.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The socket inodes bound to `port` in one of /proc/net/udp or udp6.
inline bool FindUdpInode(const char* table, uint16_t port, std::string& inodes)
{
    FILE* file = std::fopen(table, "r");
    if (!file)
        return false;
    char line[512];
    bool found = false;
    (void)std::fgets(line, sizeof line, file); // the heading
    while (std::fgets(line, sizeof line, file))
    {
        char local[64];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2)
            continue;
        const char* colon = std::strchr(local, ':');
        if (!colon || std::strtoul(colon + 1, nullptr, 16) != port)
            continue;
        inodes += "socket:[" + std::to_string(inode) + "]\n";
        found = true;
    }
    std::fclose(file);
    return found;
}

// This process and every process it started (an example client, a peer),
// found by their parents in /proc.
inline std::vector<long> OwnProcessTree()
{
    std::map<long, long> parents;
    if (DIR* procs = ::opendir("/proc"))
    {
        while (dirent* entry = ::readdir(procs))
        {
            const long pid = std::strtol(entry->d_name, nullptr, 10);
            if (pid <= 0)
                continue;
            FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            if (!stat)
                continue;
            char text[512];
            const size_t n = std::fread(text, 1, sizeof text - 1, stat);
            std::fclose(stat);
            text[n] = '\0';
            // pid (comm) state ppid: the name may hold spaces and brackets.
            const char* close = std::strrchr(text, ')');
            long ppid = 0;
            if (close && std::sscanf(close + 1, " %*c %ld", &ppid) == 1)
                parents[pid] = ppid;
        }
        ::closedir(procs);
    }
    std::vector<long> tree{static_cast<long>(::getpid())};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == tree[i])
                tree.push_back(pid);
    return tree;
}

inline bool IsOwnUdpPort(uint16_t port)
{
    std::string inodes;
    FindUdpInode("/proc/net/udp", port, inodes);
    FindUdpInode("/proc/net/udp6", port, inodes);
    if (inodes.empty())
        return false;
    for (long pid : OwnProcessTree())
    {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds)
            continue;
        bool own = false;
        while (dirent* entry = ::readdir(fds))
        {
            const std::string path = folder + "/" + entry->d_name;
            char target[128];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (inodes.find(std::string(target) + "\n") != std::string::npos)
            {
                own = true;
                break;
            }
        }
        ::closedir(fds);
        if (own)
            return true;
    }
    return false;
}

// The next datagram on `fd` whose source port `accept` takes, and that port;
// empty when none comes within `limit`.
template <typename Accept>
std::string ReceiveAccepted(int fd, std::chrono::milliseconds limit, Accept accept, uint16_t* fromPort = nullptr)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() < 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return std::string();
        char buffer[1024];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        const uint16_t port = ntohs(from.sin_port);
        if (n > 0 && !accept(port))
            continue;
        if (fromPort)
            *fromPort = port;
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
}

} // namespace testsupport

#endif
