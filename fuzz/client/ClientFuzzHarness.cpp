/*
 * Drives a real client node against a fake server made of loopback sockets, so a fuzz target can
 * feed it server lines, datagrams, timer ticks and host actions. Process keeps one reactor and the
 * server's sockets for the whole process. Each harness wires a CheckingListener, which checks each
 * event against the node as it fires, to a CheckedNode, whose datagrams are checked and dropped.
 * Connect, Send, Datagram, Tick and HostAction run the node through Pump, which drains the node's
 * TCP output and runs ready handlers without waiting; Finish disconnects and checks that nothing
 * of the session is left.
 */
#include "fuzz/client/ClientFuzzHarness.h"

#include "fuzz/FuzzTargets.h"

#include "client/SoundProperties.h"
#include "core/PacketLayout.h"

#include <ace/Select_Reactor.h>
#include <ace/Time_Value.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace velmoran {
namespace fuzz {

namespace {

using client::ClientNode;
using client::clientuser_t;

// Bounds on the harness's own loops and on reconnecting.
const int MAX_ROUNDS = 64;
// Bounds Connect calls per harness, counted in Impl::connections, which is never reset.
const int MAX_CONNECTIONS = 8;

bool IsReadable(ACE_HANDLE handle, int waitMsec)
{
    pollfd p{};
    p.fd = handle;
    p.events = POLLIN;
    // POLLHUP and POLLERR count as readable, so a closed or failed socket ends the wait instead of
    // letting it run out.
    return ::poll(&p, 1, waitMsec) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Every event, checked where the node's state at that moment matters.
class CheckingListener : public client::ClientListener
{
public:
    ClientNode* node = nullptr;
    int ended = 0;
    int connected = 0;

    void OnUserTalking(int) override {}
    void OnUserStoppedTalking(int) override {}
    void OnSoundDeviceError(int) override {}
    void OnConnectSuccess() override
    {
        // When success is reported, the node must already have switched from connecting to
        // connected.
        FUZZ_CHECK(node->IsConnected() && !node->IsConnecting());
        ++connected;
    }
    void OnConnectFailed() override { Ended(); }
    void OnConnectionLost() override { Ended(); }
    // The node must already hold the user id it is told it was accepted with.
    void OnAccepted(int userid) override { FUZZ_CHECK(userid == node->GetUserID()); }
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
    void OnKicked() override { Ended(); }
    void OnServerUpdate() override {}
    void OnJoinedChannel(int) override {}
    void OnLeftChannel(int) override {}
    void OnUserForwarded(int) override {}
    void OnCommandError(int, const std::wstring&) override {}
    void OnListCommandCompleted() override {}
    void OnFileTransferBegin(int) override {}
    void OnFileTransferCompleted(int) override {}
    void OnFileTransferFailed(int, int) override {}
    void OnUserAudioData(int, int samplerate, const int16_t* samples, int count) override
    {
        FUZZ_CHECK(count >= 0 && samplerate > 0 && (count == 0 || samples != nullptr));
    }

private:
    // A connection that ended leaves nothing behind before the host hears of it.
    void Ended()
    {
        // Failed connects, lost connections and kicks all come here, so each of these paths must
        // clear login and the channel tree before the event fires.
        FUZZ_CHECK(!node->IsConnected() && !node->IsConnecting() && !node->IsLoggedIn());
        FUZZ_CHECK(!node->GetRootChannel() && !node->GetMyChannel());
        ++ended;
    }
};

// The node with its datagrams checked instead of sent.
class CheckedNode : public ClientNode
{
public:
    CheckedNode(ACE_Reactor* reactor, client::ClientListener* listener)
        : ClientNode(L"3.0.0.1", reactor, listener)
    {
    }

    int SendPacket(const char* data, int len, const ACE_INET_Addr& to) override
    {
        // A datagram while neither connected nor connecting would mean a timer or handler outlived
        // the connection.
        FUZZ_CHECK(IsConnected() || IsConnecting());
        FUZZ_CHECK(len >= MINIMUM_PACKET_SIZE && len <= MAX_PACKET_SIZE && data != nullptr);
        FUZZ_CHECK(GetPacketKind(data, len) != 0);
        // Only to the server, or to a user at the address the server gave.
        bool known = to == m_serverinfo.udpaddr;
        // The whole user table is walked for each datagram; known stays true once any address
        // matches.
        for (const auto& entry : m_mirror.GetUsers())
            known = known || entry.second->GetUdpAddress() == to;
        FUZZ_CHECK(known);
        if (FuzzVerbose())
            std::fprintf(stderr, "[node sends kind %d, %d bytes]\n", data[0], len);
        // Reports every byte as sent, so the node never sees a send failure.
        return len;
    }

    // Connect clears this before each attempt and waits for it.
    void OnOpened() override { opened = true; }

    bool opened = false;
};

// What lives for the whole process: the reactor (a fresh one per input would
// cost more than the input; each input leaves it without handlers) and the
// server's sockets.
struct Process
{
    // The ACE_Reactor owns the select reactor it is given (the true flag). Port 0 lets the system
    // pick free loopback ports; a backlog of 1 suffices, as Connect accepts one connection at a
    // time.
    Process() : reactor(new ACE_Select_Reactor(FD_SETSIZE), true)
    {
        ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
        // Any failed open or address query leaves ok false, and then IsUsable answers false for
        // every harness in the process.
        ok = acceptor.open(local, 1) == 0 && acceptor.get_local_addr(tcpAddr) == 0 &&
             serverUdp.open(local) == 0 && serverUdp.get_local_addr(udpAddr) == 0 &&
             stray.open(local) == 0 && stray.get_local_addr(strayAddr) == 0;
    }

    ACE_Reactor reactor;
    ACE_SOCK_Acceptor acceptor;
    ACE_SOCK_Dgram serverUdp;
    ACE_SOCK_Dgram stray;
    ACE_INET_Addr tcpAddr;
    ACE_INET_Addr udpAddr;
    ACE_INET_Addr strayAddr;
    bool ok = false;
};

Process& TheProcess()
{
    // Built on first use and shared by every harness in the process.
    static Process process;
    return process;
}

} // namespace

class ClientFuzzHarness::Impl
{
public:
    // listener is declared before node, so it exists when node is built with its address; the node
    // is then handed back to the listener for its checks.
    Impl() : process(TheProcess()), node(&process.reactor, &listener) { listener.node = &node; }

    Process& process;
    CheckingListener listener;
    CheckedNode node;
    ACE_SOCK_Stream server;
    int connections = 0;
};

ClientFuzzHarness::ClientFuzzHarness()
{
    FuzzSetUp();
    m_impl.reset(new Impl);
    // IsUsable also needs this sound set-up to have succeeded.
    if (m_impl->process.ok)
        m_impl->node.InitSoundSystem(client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2);
}

ClientFuzzHarness::~ClientFuzzHarness()
{
    // Disconnect first and pump last, so the node's handlers have left the shared reactor before
    // the next input reuses it.
    m_impl->node.Disconnect();
    m_impl->server.close();
    m_impl->node.CloseSoundSystem();
    Pump();
}

bool ClientFuzzHarness::IsUsable() const
{
    return m_impl->process.ok && m_impl->node.IsSoundInitialized();
}

client::ClientNode& ClientFuzzHarness::Node()
{
    return m_impl->node;
}

const ACE_INET_Addr& ClientFuzzHarness::ServerUdpAddress() const
{
    return m_impl->process.udpAddr;
}

const ACE_INET_Addr& ClientFuzzHarness::StrayAddress() const
{
    return m_impl->process.strayAddr;
}

ACE_INET_Addr ClientFuzzHarness::UserAddress(int userid)
{
    clientuser_t user = m_impl->node.GetUser(userid);
    // An unknown user gets the stray address, a source that no user holds.
    return user ? user->GetUdpAddress() : StrayAddress();
}

bool ClientFuzzHarness::Connect()
{
    Impl& impl = *m_impl;
    // Makes no new attempt while a connection is live, or once all eight attempts are used.
    if (impl.node.IsConnected() || impl.node.IsConnecting() || impl.connections >= MAX_CONNECTIONS)
        return false;
    ++impl.connections;
    // Drops the previous server end, so the node cannot read its old stream.
    impl.server.close();
    impl.node.opened = false;
    const Process& process = impl.process;
    if (!impl.node.Connect(L"127.0.0.1", process.tcpAddr.get_port_number(), process.udpAddr.get_port_number(),
                           0, 0, 0))
        return false;
    // Waits up to one second for the node's TCP connect to reach the acceptor; if none comes, the
    // node is left connecting and false is returned.
    if (!IsReadable(process.acceptor.get_handle(), 1000) || impl.process.acceptor.accept(impl.server) != 0)
        return false;
    // Nonblocking, so the recv in Pump and the send in Send never block.
    impl.server.enable(ACE_NONBLOCK);
    // Up to 64 rounds of 10 ms, about 0.64 s, for the node to report its connection open.
    for (int round = 0; round < MAX_ROUNDS && !impl.node.opened; ++round)
    {
        ACE_Time_Value wait(0, 10000);
        impl.process.reactor.handle_events(wait);
    }
    return impl.node.opened;
}

void ClientFuzzHarness::Handshake(int userid)
{
    // The welcome line gives the node its user id; the acknowledge packet then arrives as if from
    // the server's UDP address.
    SendLine("welcome userid=" + std::to_string(userid) + " servername=\"fuzz\" protocol=\"3.9\"");
    AcknowledgePacket ack(0);
    Datagram(std::string(ack.GetPacket(), static_cast<size_t>(ack.GetPacketSize())), ServerUdpAddress());
}

void ClientFuzzHarness::Send(const std::string& bytes)
{
    Impl& impl = *m_impl;
    // Reconnects when the server end is closed or the node has dropped the connection; if
    // reconnecting fails, the bytes are discarded.
    if (impl.server.get_handle() == ACE_INVALID_HANDLE || (!impl.node.IsConnected() && !impl.node.IsConnecting()))
    {
        if (!Connect())
            return;
    }
    size_t sent = 0;
    // Nonblocking sends with a Pump after each, so a full socket buffer drains as the node reads;
    // after 64 rounds or on a hard error the rest is left unsent.
    for (int round = 0; round < MAX_ROUNDS && sent < bytes.size(); ++round)
    {
        ssize_t n = ::send(impl.server.get_handle(), bytes.data() + sent, bytes.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        Pump();
    }
    Pump();
}

void ClientFuzzHarness::CloseConnection()
{
    m_impl->server.close();
    // The node sees the end on its next reads.
    for (int round = 0; round < 4; ++round)
        Pump();
}

void ClientFuzzHarness::Datagram(const std::string& bytes, const ACE_INET_Addr& from)
{
    Impl& impl = *m_impl;
    if (!impl.node.IsConnected() && !impl.node.IsConnecting())
        return; // no socket to read it
    // Handed straight to ReceivedPacket with the given source, bypassing the socket, so any sender
    // can be faked.
    impl.node.ReceivedPacket(bytes.data(), static_cast<int>(bytes.size()), from);
    Pump();
}

void ClientFuzzHarness::Tick(int timerId)
{
    Impl& impl = *m_impl;
    if (!impl.node.IsConnected() && !impl.node.IsConnecting())
        return; // its timers are cancelled
    // Calls the node's timer callback directly by id, always with 0 as the second argument.
    impl.node.OnTimer(timerId, 0);
    Pump();
}

void ClientFuzzHarness::HostAction(int action, int argument)
{
    ClientNode& node = m_impl->node;
    // Cases 0 to 10 are explicit; a remainder of 11, or any negative one from a negative action,
    // reaches default.
    switch (action % 12)
    {
    case 0:
        node.Disconnect();
        break;
    case 1:
        Connect();
        break;
    case 2:
        node.DoLogin(L"fuzz", L"secret");
        break;
    case 3:
        node.DoJoinChannel(L"/a/", L"", L"", L"");
        break;
    case 4:
        node.DoLeaveChannel();
        break;
    case 5:
        node.DoChannelMessage(L"hi");
        break;
    case 6:
        node.DoUserMessage(argument, L"hi");
        break;
    case 7:
        // The remainder keeps the mode within 0 to 4 for a non-negative argument.
        node.SetPlaybackMode(argument % 5);
        break;
    case 8:
    {
        TextMessage message;
        node.GetBroadcastMessage(argument, message);
        break;
    }
    case 9:
        node.SetForwardToAll((argument & 1) != 0);
        break;
    case 10:
        node.ResetUdpConnection();
        break;
    default:
    {
        // The host walks the mirror as a window would.
        ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
        // Under the reactor lock, so the node's handlers cannot change the tree while it is read.
        if (client::clientchannel_t root = node.GetRootChannel())
            node.GetChannelFromPath(root, L"/a/b/");
        break;
    }
    }
    Pump();
}

void ClientFuzzHarness::Pump()
{
    Impl& impl = *m_impl;
    char buffer[0x4000];
    for (int round = 0; round < MAX_ROUNDS; ++round)
    {
        // What the node wrote, the server reads and drops.
        if (impl.server.get_handle() != ACE_INVALID_HANDLE)
        {
            // At most one buffer is read per round; the bytes are shown only when verbose, and
            // never checked.
            ssize_t n = ::recv(impl.server.get_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 && FuzzVerbose())
                std::fprintf(stderr, "[node writes] %.*s\n", static_cast<int>(n), buffer);
        }
        ACE_Time_Value wait(ACE_Time_Value::zero);
        // With a zero wait, handle_events returns 0 when nothing was ready, which ends the pump;
        // the 64-round bound stops a node that always has work from looping forever.
        if (impl.process.reactor.handle_events(wait) <= 0)
            break;
    }
}

void ClientFuzzHarness::CheckState()
{
    ClientNode& node = m_impl->node;
    // Connected and connecting exclude each other, and a login needs a connection.
    FUZZ_CHECK(!(node.IsConnected() && node.IsConnecting()));
    FUZZ_CHECK(!node.IsLoggedIn() || node.IsConnected());
    if (!node.IsConnected() && !node.IsConnecting())
        FUZZ_CHECK(!node.GetRootChannel() && !node.GetMyChannel());
    // Under the reactor lock, so the tree cannot change between the two reads.
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    if (client::clientchannel_t mine = node.GetMyChannel())
    {
        // The own channel is part of the tree.
        FUZZ_CHECK(node.GetRootChannel());
    }
}

void ClientFuzzHarness::Finish()
{
    Impl& impl = *m_impl;
    // Disconnect, then pump so the node's handlers run, before the end state is checked.
    impl.node.Disconnect();
    Pump();
    CheckState();
    // After a disconnect the node must hold no record even of its own user id.
    FUZZ_CHECK(!impl.node.GetUser(impl.node.GetUserID()));
    FUZZ_CHECK(!impl.node.GetRootChannel());
}

} // namespace fuzz
} // namespace velmoran
