#ifndef VELMORAN_TESTS_CLIENT_CLIENTTESTSUPPORT_H
#define VELMORAN_TESTS_CLIENT_CLIENTTESTSUPPORT_H

// What the client node tests share: the engine reactor on a thread of its
// own, a listener that records every event, and a scripted fake server on
// 127.0.0.1 (a TCP listener and a UDP socket) for what the daemon never
// does. Every wait is bounded.

#include "client/ClientListener.h"
#include "client/ClientReactor.h"
#include "client/TextConversion.h"
#include "support/LoopbackLines.h"
#include "support/OwnSockets.h"
#include "support/WaitUntil.h"

#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace clienttest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds WAIT_LIMIT(5000);
// The user id a scripted server's welcome gives the client under test.
const int OWN_ID = 5;
using testsupport::CLOSED;
using testsupport::TIMED_OUT;

// The engine reactor, run on its own thread as the control runs it.
class ReactorThread
{
public:
    ReactorThread() : m_reactor(velmoran::client::CreateClientReactor())
    {
        m_thread = std::thread([this] {
            m_reactor->owner(ACE_OS::thr_self());
            m_reactor->run_reactor_event_loop();
        });
        // Owned by its thread from here on, whether or not that thread has run yet.
        m_reactor->owner(m_thread.native_handle());
    }
    ~ReactorThread() { Stop(); }
    ReactorThread(const ReactorThread&) = delete;
    ReactorThread& operator=(const ReactorThread&) = delete;

    ACE_Reactor* Reactor() { return m_reactor.get(); }

    void Stop()
    {
        if (!m_thread.joinable())
            return;
        m_reactor->end_reactor_event_loop();
        m_thread.join();
    }

private:
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::thread m_thread;
};

// Every event as one text ("OnAddUser 3 1"), in order. It copies what it
// is given and only records: it never waits for anything and never calls
// the node, so it may be called under the node's lock from any thread.
class RecordingListener : public velmoran::client::ClientListener
{
public:
    void OnUserTalking(int userid) override { Add("OnUserTalking", userid); }
    void OnUserStoppedTalking(int userid) override { Add("OnUserStoppedTalking", userid); }
    void OnSoundDeviceError(int deviceid) override { Add("OnSoundDeviceError", deviceid); }
    void OnConnectSuccess() override { Add("OnConnectSuccess"); }
    void OnConnectFailed() override { Add("OnConnectFailed"); }
    void OnConnectionLost() override { Add("OnConnectionLost"); }
    void OnAccepted(int userid) override { Add("OnAccepted", userid); }
    void OnLoggedOut() override { Add("OnLoggedOut"); }
    void OnUserLoggedIn(int userid) override { Add("OnUserLoggedIn", userid); }
    void OnUserLoggedOut(int userid) override { Add("OnUserLoggedOut", userid); }
    void OnAddUser(int userid, int channelid) override { Add("OnAddUser", userid, channelid); }
    void OnUpdateUser(int userid, int channelid) override { Add("OnUpdateUser", userid, channelid); }
    void OnRemoveUser(int userid, int channelid) override { Add("OnRemoveUser", userid, channelid); }
    void OnAddChannel(int channelid) override { Add("OnAddChannel", channelid); }
    void OnUpdateChannel(int channelid) override { Add("OnUpdateChannel", channelid); }
    void OnRemoveChannel(int channelid) override { Add("OnRemoveChannel", channelid); }
    void OnAddFile(int channelid, int fileid) override { Add("OnAddFile", channelid, fileid); }
    void OnRemoveFile(int channelid, int fileid) override { Add("OnRemoveFile", channelid, fileid); }
    void OnUserMessage(int userid, int msgid) override { Add("OnUserMessage", userid, msgid); }
    void OnChannelMessage(int channelid, int msgid) override { Add("OnChannelMessage", channelid, msgid); }
    void OnBroadcastMessage(int userid, int msgid) override { Add("OnBroadcastMessage", userid, msgid); }
    void OnKicked() override { Add("OnKicked"); }
    void OnServerUpdate() override { Add("OnServerUpdate"); }
    void OnJoinedChannel(int channelid) override { Add("OnJoinedChannel", channelid); }
    void OnLeftChannel(int channelid) override { Add("OnLeftChannel", channelid); }
    void OnUserForwarded(int userid) override { Add("OnUserForwarded", userid); }
    void OnCommandError(int errnum, const std::wstring& message) override
    {
        Record("OnCommandError " + std::to_string(errnum) + " " + velmoran::client::WideToUtf8(message));
    }
    void OnListCommandCompleted() override { Add("OnListCommandCompleted"); }
    void OnFileTransferBegin(int transferid) override { Add("OnFileTransferBegin", transferid); }
    void OnFileTransferCompleted(int transferid) override { Add("OnFileTransferCompleted", transferid); }
    void OnFileTransferFailed(int transferid, int errnum) override
    {
        Add("OnFileTransferFailed", transferid, errnum);
    }
    void OnUserAudioData(int userid, int samplerate, const int16_t*, int count) override
    {
        Add("OnUserAudioData", userid, samplerate, count);
    }

    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // Every event with the time it came.
    std::vector<std::pair<Clock::time_point, std::string>> TimedEvents() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::pair<Clock::time_point, std::string>> timed;
        for (size_t i = 0; i < m_events.size(); ++i)
            timed.emplace_back(m_times[i], m_events[i]);
        return timed;
    }

    // The events that start with `prefix`.
    std::vector<std::string> Matching(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& event : Events())
        {
            if (event.compare(0, prefix.size(), prefix) == 0)
                found.push_back(event);
        }
        return found;
    }

    size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }

    // Waits until an event starting with `prefix` has been recorded.
    bool WaitFor(const std::string& prefix, milliseconds limit = WAIT_LIMIT) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (const std::string& event : m_events)
            {
                if (event.compare(0, prefix.size(), prefix) == 0)
                    return true;
            }
            return false;
        });
    }

    // When the first event starting with `prefix` came.
    Clock::time_point TimeOf(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_events.size(); ++i)
        {
            if (m_events[i].compare(0, prefix.size(), prefix) == 0)
                return m_times[i];
        }
        return Clock::time_point();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
        m_times.clear();
    }

private:
    template <typename... Ints>
    void Add(const char* name, Ints... values)
    {
        std::string text = name;
        for (int value : {values...})
            text += " " + std::to_string(value);
        Record(text);
    }
    void Add(const char* name) { Record(name); }

    void Record(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            m_times.push_back(Clock::now());
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::vector<Clock::time_point> m_times;
};

inline sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

inline uint16_t BoundPort(int fd)
{
    return testsupport::LocalPortOf(fd);
}

// A UDP socket on 127.0.0.1, port chosen by the system.
class UdpSocket
{
public:
    UdpSocket()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = LoopbackAddress(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~UdpSocket() { ::close(m_fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    uint16_t Port() const { return BoundPort(m_fd); }

    void SendTo(const std::string& bytes, uint16_t port)
    {
        sockaddr_in to = LoopbackAddress(port);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram from a socket of this process or one it started
    // (see OwnSockets.h), and the port it came from; empty when none comes
    // in time.
    std::string Receive(milliseconds limit, uint16_t* fromPort = nullptr)
    {
        auto own = [this](uint16_t port) {
            if (m_ownPeers.count(port))
                return true;
            if (!testsupport::IsOwnUdpPort(port))
                return false;
            m_ownPeers.insert(port);
            return true;
        };
        return testsupport::ReceiveAccepted(m_fd, limit, own, fromPort);
    }

private:
    int m_fd = -1;
    std::set<uint16_t> m_ownPeers;
};

// The bytes of a six-byte packet: kind, protocol 7, size 6, the id little-endian.
inline std::string ShortPacket(int kind, int userid, int protocol = 7)
{
    std::string bytes(6, '\0');
    bytes[0] = static_cast<char>(kind);
    bytes[1] = static_cast<char>(protocol);
    bytes[2] = 6;
    bytes[4] = static_cast<char>(userid & 0xFF);
    bytes[5] = static_cast<char>((userid >> 8) & 0xFF);
    return bytes;
}

// A server that does only what its test tells it: accepts one client on a
// TCP port, reads and writes its lines, and has a UDP port of its own.
class FakeServer
{
public:
    FakeServer()
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = LoopbackAddress(0);
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listenFd, 4);
    }
    ~FakeServer()
    {
        CloseClient();
        ::close(m_listenFd);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t TcpPort() const { return BoundPort(m_listenFd); }
    uint16_t UdpPort() const { return udp.Port(); }

    bool Accept(milliseconds limit = WAIT_LIMIT)
    {
        pollfd waiting{m_listenFd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        m_clientFd = ::accept(m_listenFd, nullptr, nullptr);
        return m_clientFd >= 0;
    }

    void CloseClient()
    {
        if (m_clientFd >= 0)
            ::close(m_clientFd);
        m_clientFd = -1;
    }

    bool SendRaw(const std::string& bytes) { return testsupport::SendAll(m_clientFd, bytes); }

    bool Send(const std::string& line) { return SendRaw(line + "\r\n"); }

    // A welcome from a server of the given protocol.
    bool SendWelcome(int userid, const std::string& protocol = "3.9")
    {
        return Send("welcome userid=" + std::to_string(userid) +
                    " servername=\"fake\" motd=\"hello\" channels=1 operators=1 maxusers=100 showallusers=0"
                    " usertimeout=60 protocol=\"" +
                    protocol + "\"");
    }

    // The next line without its CR LF; TIMED_OUT or CLOSED when none comes.
    std::string ReadLine(milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        std::string line;
        while (!m_buffer.TakeLine(line))
        {
            if (!Fill(end))
                return m_closed ? CLOSED : TIMED_OUT;
        }
        return line;
    }

    // The lines that arrive within `limit`.
    std::vector<std::string> ReadLinesFor(milliseconds limit)
    {
        std::vector<std::string> lines;
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                return lines;
            std::string line = ReadLine(left);
            if (line == TIMED_OUT || line == CLOSED)
                return lines;
            lines.push_back(line);
        }
    }

    // Whether the client closed its end within `limit`.
    bool WaitClosed(milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (!m_closed)
        {
            m_buffer.Clear();
            if (!Fill(end) && !m_closed)
                return false;
        }
        return true;
    }

    // What arrives on the UDP port.
    UdpSocket udp;

private:
    // Reads what arrives before `end`; false when nothing more came.
    bool Fill(Clock::time_point end)
    {
        if (m_clientFd < 0 || m_closed)
            return false;
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd waiting{m_clientFd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[0x4000];
        ssize_t n = ::recv(m_clientFd, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            m_closed = true;
            return false;
        }
        m_buffer.Append(buffer, static_cast<size_t>(n));
        return true;
    }

    int m_listenFd = -1;
    int m_clientFd = -1;
    testsupport::LineBuffer m_buffer;
    bool m_closed = false;
};

// Sends the lines, then "done", and waits until the node has read them all.
inline bool RunScript(FakeServer& server, const RecordingListener& events, const std::vector<std::string>& lines,
                      milliseconds limit = milliseconds(20000))
{
    const size_t before = events.Count("OnListCommandCompleted");
    for (const std::string& line : lines)
        server.Send(line);
    server.Send("done");
    return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; }, limit);
}

// The server's side of a connect the node has started: accept, welcome, and
// the acknowledge of the node's hello; the node's UDP port in `nodePort`.
// False when a step did not come in time.
inline bool AnswerConnect(FakeServer& server, const RecordingListener& events, uint16_t& nodePort)
{
    if (!server.Accept() || !server.SendWelcome(OWN_ID))
        return false;
    if (server.udp.Receive(milliseconds(2000), &nodePort) != ShortPacket(1, OWN_ID))
        return false;
    server.udp.SendTo(ShortPacket(2, 0), nodePort);
    return events.WaitFor("OnConnectSuccess");
}

} // namespace clienttest

#endif
