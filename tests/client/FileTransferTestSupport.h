/*
 * Shared helpers for the client's file-transfer tests: a daemon run with an administrator
 * connection that registers transfers, a thread-safe listener that records file events, a
 * client-listener host that forwards them, and a single-connection scripted server built on raw
 * sockets. A test starts ServedDaemon, registers a transfer to get its id, hands that id to a file
 * node, and waits on RecordingFileListener for completed or failed. ScriptedServer stands in for
 * the daemon when a test needs to dictate each line and byte itself. Waits are bounded by
 * WAIT_LIMIT or a given limit, so a silent peer gives a timeout, not a hang.
 */
#ifndef VELMORAN_TESTS_CLIENT_FILETRANSFERTESTSUPPORT_H
#define VELMORAN_TESTS_CLIENT_FILETRANSFERTESTSUPPORT_H

// What the client's file-transfer tests share: the real daemon with a files
// root, serving on free loopback ports, with an administrator's command
// connection that registers transfers; a listener that records what a file
// node reports; and a scripted transfer server for what the daemon never does.

#include "client/ClientListener.h"
#include "core/Commands.h"
#include "daemon/DaemonTestSupport.h"
#include "support/PatternBytes.h"
#include "support/WaitUntil.h"

#include <ace/INET_Addr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace filetest {

// A path of plain ASCII as the engine's wide text.
inline std::wstring Wide(const std::string& ascii)
{
    // Widens each char by its value, which is right only for ASCII paths.
    return std::wstring(ascii.begin(), ascii.end());
}

using daemontest::Clock;
using daemontest::milliseconds;
using daemontest::WAIT_LIMIT;

using testdata::PatternBytes;

inline bool StartsWith(const std::string& line, const std::string& prefix)
{
    // compare with a count past the line's end just compares the shorter text, so a short line
    // yields false.
    return line.compare(0, prefix.size(), prefix) == 0;
}

// The number after " key=" in a line; -1 without it.
inline long long LineNumber(const std::string& line, const std::string& key)
{
    // The leading space keeps a key from matching the tail of a longer key, and the offset skips
    // that space and the equals sign; for "fileaccepted transferid=12" and key transferid this
    // returns 12, and a value without digits gives 0.
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
}

inline ACE_INET_Addr LoopbackAddr(uint16_t port)
{
    return ACE_INET_Addr(port, "127.0.0.1");
}

// velmorand in a directory of its own, an administrator logged in.
class ServedDaemon
{
public:
    bool Start()
    {
        // Disables auto-save and logging, enables the administrator account used below, sets large
        // disk quotas and no static channels.
        if (!m_run.Start("<auto-save>false</auto-save><server-logging>false</server-logging>"
                         "<admin-enabled>true</admin-enabled><admin-username>Admin</admin-username>"
                         "<admin-password>pw</admin-password>"
                         "<channel-diskquota>2000000000</channel-diskquota><root-diskquota>2000000000</root-diskquota>"
                         "<static-channels></static-channels><max-diskusage>2000000000</max-diskusage>"))
            return false;
        tcpPort = m_run.tcpPort;
        udpPort = m_run.udpPort;
        admin.reset(new daemontest::LineClient(tcpPort));
        // A command connection that got no welcome counts as a failed start.
        if (admin->ReadWelcome() <= 0)
            return false;
        admin->Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
        // Start succeeds only when the login reply sequence ends with done.
        return admin->ReadUntil("done").back() == "done";
    }

    pid_t Pid() const { return m_run.daemon.Pid(); }

    // Ends the daemon by its pid and waits for it.
    void Stop()
    {
        // Closes the command connection before ending the daemon.
        admin.reset();
        m_run.Stop();
    }

    // The administrator's answer to a command: the events before it skipped.
    std::string Run(const std::string& line)
    {
        admin->Send(line);
        for (;;)
        {
            std::string answer = admin->ReadLine();
            // Lines that end a command; any other line is treated as an event and skipped.
            // TIMED_OUT and CLOSED are included so a silent or closed daemon ends the loop instead
            // of blocking it.
            for (const char* prefix : {"ok", "done", "error ", "fileaccepted ", "filerejected ", "pong",
                                       daemontest::TIMED_OUT, daemontest::CLOSED})
            {
                if (StartsWith(answer, prefix))
                    return answer;
            }
        }
    }

    // The transfer id of an accepted registration; 0 when refused.
    int RegisterUpload(const std::string& filename, int64_t size, const std::string& channel = "/")
    {
        const std::string answer = Run("regsendfile channel=\"" + EscapeString(channel) + "\" filename=\"" +
                                       EscapeString(filename) + "\" filesize=" + std::to_string(size));
        // The id is read from the transferid key of the fileaccepted line; filerejected, error or
        // a timeout all give 0.
        return StartsWith(answer, "fileaccepted ") ? static_cast<int>(LineNumber(answer, "transferid")) : 0;
    }

    int RegisterDownload(const std::string& filename, const std::string& channel = "/")
    {
        const std::string answer = Run("regrecvfile channel=\"" + EscapeString(channel) + "\" filename=\"" +
                                       EscapeString(filename) + "\"");
        return StartsWith(answer, "fileaccepted ") ? static_cast<int>(LineNumber(answer, "transferid")) : 0;
    }

    // The data files of the files root.
    std::set<std::string> StoredFiles() const
    {
        std::set<std::string> names;
        // An empty set when the files root cannot be opened; only names starting with data_ count.
        if (DIR* dir = ::opendir(FilesRoot().c_str()))
        {
            while (dirent* entry = ::readdir(dir))
            {
                if (StartsWith(entry->d_name, "data_"))
                    names.insert(entry->d_name);
            }
            ::closedir(dir);
        }
        return names;
    }

    std::string FilesRoot() const { return m_run.FilesRoot(); }
    std::string Stderr() const { return m_run.Stderr(); }
    ACE_INET_Addr Address() const { return LoopbackAddr(tcpPort); }

    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    std::unique_ptr<daemontest::LineClient> admin;

private:
    // Owns the daemon process and its ports and files root; Start copies the ports out of it.
    testsupport::LoopbackDaemon m_run;
};

// What a file node reported, in order.
class RecordingFileListener : public velmoran::client::FileTransferListener
{
public:
    struct Event
    {
        // Checks compare every field, so errnum is 0 for begin and completed events.
        char kind; // 'b'egin, 'c'ompleted, 'f'ailed
        int transferid;
        int errnum;
        bool operator==(const Event& other) const
        {
            return kind == other.kind && transferid == other.transferid && errnum == other.errnum;
        }
    };

    void OnFileTransferBegin(int transferid) override { Add({'b', transferid, 0}); }
    void OnFileTransferCompleted(int transferid) override { Add({'c', transferid, 0}); }
    void OnFileTransferFailed(int transferid, int errnum) override { Add({'f', transferid, errnum}); }

    // Waits until an outcome (completed or failed) has come; false when none did.
    bool WaitForOutcome(milliseconds limit = WAIT_LIMIT)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate scans the whole list, so an outcome that came before the call returns at
        // once; a listener is not reset, hence one per transfer.
        return m_changed.wait_for(lock, limit, [this] {
            return std::any_of(m_events.begin(), m_events.end(),
                               [](const Event& e) { return e.kind == 'c' || e.kind == 'f'; });
        });
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy taken under the lock, safe to compare while node threads may still add.
        return m_events;
    }

private:
    void Add(const Event& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        // Wakes every waiter after each event so WaitForOutcome rechecks its predicate.
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

inline std::ostream& operator<<(std::ostream& out, const RecordingFileListener::Event& e)
{
    // Lets gtest print events in failure messages, as b(3,0).
    return out << e.kind << "(" << e.transferid << "," << e.errnum << ")";
}

// A host that records the file events and the connection's milestones.
class FileEventHost : public velmoran::client::ClientListener
{
public:
    // File events go to the embedded recording listener, so file-transfer waits work on a host as
    // well.
    void OnFileTransferBegin(int transferid) override { events.OnFileTransferBegin(transferid); }
    void OnFileTransferCompleted(int transferid) override { events.OnFileTransferCompleted(transferid); }
    void OnFileTransferFailed(int transferid, int errnum) override { events.OnFileTransferFailed(transferid, errnum); }
    // Atomic flags, because the client calls back on its own thread while the test reads them.
    void OnConnectSuccess() override { connected = true; }
    void OnAccepted(int) override { accepted = true; }
    void OnCommandError(int errnum, const std::wstring&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        errors.push_back(errnum);
    }

    void OnUserTalking(int userid) override { Note("talking " + std::to_string(userid)); }
    void OnUserStoppedTalking(int userid) override { Note("stopped " + std::to_string(userid)); }
    void OnSoundDeviceError(int device) override { Note("device error " + std::to_string(device)); }
    void OnConnectFailed() override {}
    void OnConnectionLost() override {}
    void OnLoggedOut() override {}
    void OnUserLoggedIn(int) override {}
    void OnUserLoggedOut(int) override {}
    void OnAddUser(int, int) override {}
    void OnUpdateUser(int, int) override {}
    void OnRemoveUser(int, int) override {}
    void OnAddChannel(int) override {}
    void OnUpdateChannel(int) override {}
    void OnRemoveChannel(int) override {}
    void OnAddFile(int, int) override {}
    void OnRemoveFile(int, int) override {}
    void OnUserMessage(int, int) override {}
    void OnChannelMessage(int, int) override {}
    void OnBroadcastMessage(int, int) override {}
    void OnKicked() override {}
    void OnServerUpdate() override {}
    void OnJoinedChannel(int) override {}
    void OnLeftChannel(int) override {}
    void OnUserForwarded(int) override {}
    void OnListCommandCompleted() override {}
    void OnUserAudioData(int, int, const int16_t*, int) override {}

    std::vector<int> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return errors;
    }

    // Talking and sound-device events, in order.
    std::vector<std::string> Sound()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sound;
    }

    RecordingFileListener events;
    std::atomic<bool> connected{false};
    std::atomic<bool> accepted{false};

private:
    // Talking and device events share the mutex with errors, so Sound keeps their arrival order.
    void Note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sound.push_back(what);
    }

    std::mutex m_mutex;
    std::vector<int> errors;
    std::vector<std::string> sound;
};

// A transfer server for one connection, scripted by the test: listens on a
// free loopback port; the test accepts, writes and reads on its own thread.
class ScriptedServer
{
public:
    ScriptedServer()
    {
        // The address is value-initialized, so port 0 lets the kernel pick a free port, which
        // getsockname reads back; port stays 0 if any step fails.
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_listen, 4) == 0 &&
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~ScriptedServer()
    {
        // The accepted connection closes before the listening socket.
        CloseConnection();
        ::close(m_listen);
    }
    // Copying is deleted because the object owns both descriptors and closes them.
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool Accept(milliseconds limit = WAIT_LIMIT)
    {
        pollfd waiting{m_listen, POLLIN, 0};
        // Waits for an incoming connection up to the limit, then accepts exactly one into m_fd.
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        m_fd = ::accept(m_listen, nullptr, nullptr);
        return m_fd >= 0;
    }

    bool Send(const std::string& bytes) { return testsupport::SendAll(m_fd, bytes); }

    // The next line without CR LF; TIMED_OUT or CLOSED when none comes.
    std::string ReadLine(milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        std::string line;
        // Lines already buffered from an earlier read are served first; the remaining time is
        // recomputed each pass so the whole call stays within the limit.
        while (!m_buffer.TakeLine(line))
        {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd waiting{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0)
                return daemontest::TIMED_OUT;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // recv returns 0 when the peer closed and negative on error; both give CLOSED.
            if (n <= 0)
                return daemontest::CLOSED;
            m_buffer.Append(buffer, static_cast<size_t>(n));
        }
        return line;
    }

    // True once the peer has closed the connection within the limit.
    bool WaitForClose(milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd waiting{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[4096];
            // Incoming data is read and dropped until recv reports the close.
            if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }

    // Raw bytes as they come; 0 once closed.
    ssize_t Receive(char* buffer, size_t size) { return ::recv(m_fd, buffer, size, 0); }

    void CloseConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Resetting to -1 makes a second call, as from the destructor, do nothing.
        m_fd = -1;
    }

    ACE_INET_Addr Address() const { return LoopbackAddr(port); }
    int ListenFd() const { return m_listen; }

    uint16_t port = 0;

private:
    int m_listen = -1;
    int m_fd = -1;
    // Holds bytes received past the last full line for the next ReadLine.
    testsupport::LineBuffer m_buffer;
};

} // namespace filetest

#endif
