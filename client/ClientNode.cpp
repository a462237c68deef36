/*
 * Runs the client's side of one server connection. Connect resolves the server, starts a
 * non-blocking TCP connect and opens the UDP packet handler. A one-second reactor timer then fails
 * an attempt that gets no welcome in time, and once connected it counts silence on both links.
 * Server bytes arrive in OnReceive, which splits them into lines and passes each to the handler
 * named by its first word in LINE_HANDLERS. Connection state is read and written under the reactor
 * lock, and the UDP handler opens and closes under m_sendMutex. DropConnection tears the
 * connection down, and the mirror is emptied afterwards on the reactor thread.
 */
#include "client/ClientNode.h"

#include "client/ReactorCall.h"
#include "client/sound/StreamOpener.h"
#include "client/TextConversion.h"
#include "client/WireValues.h"
#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"

#include <ace/Guard_T.h>
#include <ace/Lock_Adapter_T.h>
#include <ace/Null_Mutex.h>
#include <ace/OS_NS_errno.h>
#include <ace/Reactor.h>

#include <algorithm>
#include <cerrno>

namespace velmoran {
namespace client {

// Period of the UDP silence check, in seconds; OnUdpSilenceTimer compares the time since the last
// UDP packet with UDP_SILENCE_LIMIT at this rate.
const ACE_Time_Value ClientNode::UDP_SILENCE_CHECK_INTERVAL(10);
// Sent as the protocol key of every login line.
const wchar_t* const ClientNode::PROTOCOL_VERSION = L"3.9";
// HandleWelcome refuses a server whose protocol VersionSameOrNewer does not rank at or above this
// one.
const wchar_t* const ClientNode::OLDEST_SERVER_PROTOCOL = L"3.0";
// Out-of-class definitions of the constexpr static members, needed before C++17 wherever they are
// bound to a reference, as in GetExpiredDestinations.
constexpr std::chrono::seconds ClientNode::CONNECT_TIMEOUT;
constexpr std::chrono::seconds ClientNode::PEER_HELLO_TIMEOUT;
constexpr std::chrono::seconds ClientNode::UDP_SILENCE_LIMIT;

// Every server line the node acts on, once. Names compare ignoring case.
const ClientNode::LineDispatch ClientNode::LINE_HANDLERS[] = {
    {L"quit", &ClientNode::HandleQuit},
    {L"welcome", &ClientNode::HandleWelcome},
    {L"accepted", &ClientNode::HandleAccepted},
    {L"loggedin", &ClientNode::HandleLoggedIn},
    {L"loggedout", &ClientNode::HandleLoggedOut},
    {L"adduser", &ClientNode::HandleAddUser},
    {L"updateuser", &ClientNode::HandleUpdateUser},
    {L"removeuser", &ClientNode::HandleRemoveUser},
    {L"addchannel", &ClientNode::HandleAddChannel},
    {L"updatechannel", &ClientNode::HandleUpdateChannel},
    {L"removechannel", &ClientNode::HandleRemoveChannel},
    {L"youare", &ClientNode::HandleYouAre},
    {L"joined", &ClientNode::HandleJoined},
    {L"left", &ClientNode::HandleLeft},
    {L"addfile", &ClientNode::HandleAddFile},
    {L"removefile", &ClientNode::HandleRemoveFile},
    {L"pong", &ClientNode::HandlePong},
    {L"messagedeliver", &ClientNode::HandleMessageDeliver},
    {L"kicked", &ClientNode::HandleKicked},
    {L"serverupdate", &ClientNode::HandleServerUpdate},
    {L"error", &ClientNode::HandleError},
    {L"fileaccepted", &ClientNode::HandleFileAccepted},
    {L"filerejected", &ClientNode::HandleFileRejected},
    {L"openstream", &ClientNode::HandleOpenStream},
    {L"closestream", &ClientNode::HandleCloseStream},
    {L"ok", &ClientNode::HandleOk},
    {L"done", &ClientNode::HandleDone},
};

// Every timer id starts at -1, the value CancelTimer and ScheduleTimer use for no timer.
ClientNode::ClientNode(const std::wstring& version, ACE_Reactor* reactor, ClientListener* listener,
                       velmoran::sound::SoundSystem* sound)
    : m_connector(reactor, ACE_NONBLOCK)
    , m_packetHandler(reactor)
    , m_pConnection(nullptr)
    , m_pReactor(reactor)
    , m_bConnecting(false)
    , m_bConnected(false)
    , m_bLoggedIn(false)
    , m_nAudioPacketCounter(0)
    , m_nUdpBytesSent(0)
    , m_nUdpBytesReceived(0)
    , m_nUserID(0)
    , m_bForwardToAll(true)
    , m_udpConnector(reactor)
    , m_nTcpKeepAliveTimerID(-1)
    , m_nUdpSilenceTimerID(-1)
    , m_nOneSecondTimerID(-1)
    , m_nPingInterval(DEFAULT_PING_INTERVAL)
    , m_nServerTimeout(DEFAULT_SERVER_TIMEOUT)
    , m_udpKeepAlive(reactor)
    , m_pSoundSystem(sound)
    , m_bSoundInitialized(false)
    , m_encoderThread(m_encoder, m_preprocessor)
    , m_nTcpSilence(0)
    , m_nUdpSilence(0)
    , m_idGenerator(MAX_CLIENT_ID)
    , m_version(version)
    , m_pListener(listener)
    , m_bWelcomeAccepted(false)
    , m_bInConnect(false)
{
    // The destructor clears both listeners before it tears down, so neither can call a node that
    // is going away.
    m_udpConnector.SetListener(this);
    m_udpKeepAlive.SetListener(this);
    // Made once and owned by the node, then reused by every Connect until the destructor deletes
    // it.
    m_pConnection = new ClientStreamHandler(reactor);
    m_pConnection->SetRecvBufferSize(COMMAND_READ_SIZE);
    m_pConnection->SetOneReadPerPass(true);
}

// Runs in a fixed order: release the members' sound streams under the lock, detach their listeners
// and wait for the opener without it, close sound, cancel timers and sockets, then empty the
// mirror on the reactor thread.
ClientNode::~ClientNode()
{
    // Holding shared pointers keeps each user alive after the lock is let go and the departed list
    // is cleared.
    std::vector<clientuser_t> users;
    {
        // An owner that did not disconnect may leave members' devices open.
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        for (auto& entry : m_mirror.GetUsers())
        {
            entry.second->ReleaseSoundStream();
            users.push_back(entry.second);
        }
        for (const std::weak_ptr<ClientUser>& departed : m_departedUsers)
        {
            // A departed user with no remaining owner fails the lock and is skipped.
            if (clientuser_t user = departed.lock())
                users.push_back(user);
        }
        m_departedUsers.clear();
    }
    // The opener closes them and may still raise their events: the listener
    // must hear nothing after this. A device the sound server never answers
    // (a stopped server) keeps its job: it is not waited for beyond a bound.
    for (const clientuser_t& user : users)
        user->DetachListener();
    // Bounded by CLOSE_DEVICES_WAIT, so a device that never answers cannot hang the destructor.
    StreamOpener::Instance()->WaitIdle(CLOSE_DEVICES_WAIT);
    CloseSoundSystem();

    m_udpConnector.SetListener(nullptr);
    m_udpKeepAlive.SetListener(nullptr);

    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // The owner disconnects first; whatever it left running must not call
    // a node that is gone.
    CancelTimer(m_nTcpKeepAliveTimerID);
    CancelTimer(m_nUdpSilenceTimerID);
    CancelTimer(m_nOneSecondTimerID);
    CancelTimer(m_nSoundWatchdogTimerID);
    CancelTimer(m_nVoiceRouteTimerID);
    m_udpConnector.RemoveAll();
    m_udpKeepAlive.RemoveAll();
    m_packetHandler.RemoveListener(this);
    {
        // Same rule as in DropConnection: the UDP descriptor closes only while no send can be
        // under way.
        std::lock_guard<std::recursive_mutex> sending(m_sendMutex);
        m_packetHandler.Close();
    }
    // The listener goes before the socket closes, so the close raises no OnClosed on a node being
    // destroyed.
    m_pConnection->SetListener(nullptr);
    m_connector.close();
    m_pConnection->CloseSocket();
    delete m_pConnection;
    m_pConnection = nullptr;
    // Let go before ReactorCall::Run, whose lambda takes this same lock on the reactor thread.
    guard.release();

    ReactorCall::Run(m_pReactor, [this] {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        // A local copy keeps the root alive through m_mirror.Clear(), so ClearAll can still make
        // its members forget it.
        const clientchannel_t root = m_mirror.GetRootChannel();
        m_mirror.Clear();
        if (root)
            root->ClearAll();
    });
}

// Without a reactor the assertion fires and a static adapter over a null mutex is returned, so
// guards still build but lock nothing.
ACE_Lock& ClientNode::GetReactorLock()
{
    if (!m_pReactor)
    {
        VQFAIL("m_pReactor");
        static ACE_Lock_Adapter<ACE_Null_Mutex> noLock;
        return noLock;
    }
    return m_pReactor->lock();
}

// Connection ------------------------------------------------------------------

bool ClientNode::Connect(const std::wstring& address, int tcpPort, int udpPort, int localTcpPort,
                         int localUdpPort, uint32_t bindIp)
{
    // These assertions only report misuse; the repeated check under the lock below is what refuses
    // the call.
    if (!IsSoundInitialized())
        VQFAIL("IsSoundInitialized()");
    if (IsConnected())
        VQFAIL("!IsConnected()");
    if (IsConnecting())
        VQFAIL("!IsConnecting()");

    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (IsConnected() || IsConnecting() || !IsSoundInitialized())
        return false;

    const std::string host = WideToUtf8(address);
    // Both addresses must resolve as IPv4; if either fails, no connect is tried and the attempt is
    // dropped below.
    const bool resolved =
        m_serverinfo.hostaddr.set(static_cast<u_short>(tcpPort), host.c_str(), 1, AF_INET) == 0 &&
        m_serverinfo.udpaddr.set(static_cast<u_short>(udpPort), host.c_str(), 1, AF_INET) == 0;
    // Local bind addresses; port 0 leaves the choice to the system.
    m_localTcpAddr.set(static_cast<u_short>(localTcpPort), static_cast<ACE_UINT32>(bindIp));
    m_localUdpAddr.set(static_cast<u_short>(localUdpPort), static_cast<ACE_UINT32>(bindIp));

    // State is reset before the attempt: bytes left by an earlier connection would otherwise be
    // parsed as the new server's first line.
    m_recvBuffer.clear();
    m_malformedLogged = false;
    m_pConnection->SetListener(this);
    m_bConnecting = true;
    m_bWelcomeAccepted = false;
    // OnOneSecondTimer counts CONNECT_TIMEOUT from here to fail an attempt that is never welcomed.
    m_connectStarted = std::chrono::steady_clock::now();

    bool started = false;
    if (resolved)
    {
        // A connector that fails at once closes the handler: that failure is
        // Connect's to report (false), not an event.
        m_bInConnect = true;
        ClientStreamHandler* handler = m_pConnection;
        int ret = m_connector.connect(handler, m_serverinfo.hostaddr, ACE_Synch_Options::asynch, m_localTcpAddr,
                                      0, O_RDWR, 0);
        // A pending non-blocking connect (EWOULDBLOCK or EINPROGRESS) counts as started; its
        // result comes later as an event or OnClosed.
        started = ret != -1 || ACE_OS::last_error() == EWOULDBLOCK || ACE_OS::last_error() == EINPROGRESS;
        m_bInConnect = false;
        // An attempt that already ended (refused at once) left the handler closed.
        if (started && ret == -1 && m_pConnection->get_handle() == ACE_INVALID_HANDLE)
            started = false;
    }
    if (started)
    {
        bool opened;
        {
            // The UDP handler opens under m_sendMutex, as it closes, so the encoder never sees it
            // half set up.
            std::lock_guard<std::recursive_mutex> sending(m_sendMutex);
            opened = m_packetHandler.Open(m_localUdpAddr);
        }
        if (!opened)
        {
            VQFAIL("bUdpPort");
            started = false;
        }
        else
        {
            // The node listens for packets only once the handler is open; DropConnection removes
            // it again.
            m_packetHandler.AddListener(this);
        }
    }
    if (!started)
    {
        // Disconnect waits for the reactor thread, which needs the lock.
        guard.release();
        // m_bConnecting is already true, so Disconnect reaches DropConnection and undoes the
        // partial setup.
        Disconnect();
        return false;
    }

    // This timer drives the connect timeout and the silence counters; a failure to schedule is
    // only asserted.
    m_nOneSecondTimerID = ScheduleTimer(TIMER_ONE_SECOND, ACE_Time_Value(1), ACE_Time_Value(1));
    if (m_nOneSecondTimerID == -1)
        VQFAIL("m_nOneSecondTimerID != -1");
    m_nUdpBytesSent = 0;
    m_nUdpBytesReceived = 0;
    // The reactor thread publishes it anew with its first line.
    m_mirror.MarkVoiceRouteStale();
    return true;
}

// Returns at once when nothing is connecting or connected, so a second Disconnect is a no-op and
// makes no reactor call.
void ClientNode::Disconnect()
{
    // Declared before the guard: file nodes stop after the lock is let go.
    std::vector<FileTransfers::FileNodePtr> released;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (!DropConnection(released))
            return;
    }
    // The mirror is the reactor thread's: a host's disconnect waits until
    // that thread has emptied it, without the lock (the thread needs it).
    ReactorCall::Run(m_pReactor, [this] {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        ClearAll();
        // A fresh generator, so ids begin anew for the next connection.
        m_idGenerator = IDGenerator(MAX_CLIENT_ID);
        m_mirror.MarkVoiceRouteStale();
        PublishVoiceRoute();
    });
}

// The caller holds the reactor lock. Returns false when there is nothing to drop; otherwise it
// stops the timers, the TCP and UDP links, the wave file and the file transfers, then clears every
// connection flag and address.
bool ClientNode::DropConnection(std::vector<FileTransfers::FileNodePtr>& released)
{
    if (!IsConnecting() && !IsConnected())
        return false;

    CancelTimer(m_nTcpKeepAliveTimerID);
    CancelTimer(m_nOneSecondTimerID);
    CancelTimer(m_nUdpSilenceTimerID);

    m_nUdpSilence = 0;
    m_nTcpSilence = 0;

    // The listener goes first so that abandoning the attempt raises nothing.
    m_pConnection->SetListener(nullptr);
    m_connector.close();
    m_pConnection->CloseSocket();
    m_recvBuffer.clear();

    m_udpConnector.RemoveAll();
    m_udpKeepAlive.RemoveAll();
    m_packetHandler.RemoveListener(this);
    {
        // The encoder sends by the voice route, outside the engine's lock:
        // its send must never meet the descriptor closed, or another's in its place.
        std::lock_guard<std::recursive_mutex> sending(m_sendMutex);
        m_packetHandler.Close();
    }

    // Any wave file under way stops with the connection, as it has no link left to send on.
    StopTransmittingWaveFile(true);
    // Transfers are moved into released rather than destroyed here; the caller lets them go after
    // the lock.
    ClearFileTransfers(released);

    m_bConnecting = false;
    m_bConnected = false;
    m_bLoggedIn = false;
    m_bWelcomeAccepted = false;
    m_nUdpBytesSent = 0;
    m_nUdpBytesReceived = 0;
    // The server info goes back to its defaults, so nothing of the last server carries into the
    // next attempt.
    m_serverinfo = ServerInfo();
    m_localTcpAddr = ACE_INET_Addr();
    m_localUdpAddr = ACE_INET_Addr();
    m_mirror.MarkVoiceRouteStale();
    return true;
}

// Reached from the stream handler and from the one-second timer. Disconnect runs before the
// listener hears of it, so the host sees a node already disconnected.
void ClientNode::OnClosed()
{
    // Connect reports an attempt that fails inside it by its result.
    if (m_bInConnect)
        return;
    if (IsConnected())
    {
        Disconnect();
        if (m_pListener)
            m_pListener->OnConnectionLost();
    }
    else if (IsConnecting())
    {
        Disconnect();
        if (m_pListener)
            m_pListener->OnConnectFailed();
    }
    else
    {
        // Closed while neither connecting nor connected: only asserted, no event is raised.
        VQFAIL("0");
    }
}

void ClientNode::SetTcpKeepAliveInterval(int seconds)
{
    // Taken so that the timer id is never changed from two threads at once.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    CancelTimer(m_nTcpKeepAliveTimerID);
    m_nTcpSilence = 0;
    // At least one second: 0 or a negative value becomes 1.
    m_nPingInterval = std::max(seconds, 1);
    // Only rescheduled with a connection; HandleWelcome calls this again to start pinging once
    // welcomed.
    if (IsConnecting() || IsConnected())
    {
        const ACE_Time_Value interval(m_nPingInterval);
        m_nTcpKeepAliveTimerID = ScheduleTimer(TIMER_TCP_KEEPALIVE, interval, interval);
        if (m_nTcpKeepAliveTimerID < 0)
            VQFAIL("m_nTcpKeepAliveTimerID >= 0");
    }
}

void ClientNode::SetServerTimeout(int seconds)
{
    // A timeout of 0 would drop the server on the next tick.
    m_nServerTimeout = std::max(seconds, 1);
    // Both counters restart, so the new timeout is measured from now; no lock is taken.
    m_nTcpSilence = 0;
    m_nUdpSilence = 0;
}

void ClientNode::SetUdpKeepAliveInterval(const ACE_Time_Value& interval)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_udpKeepAlive.SetRoundInterval(interval);
}

// Fails while a connect is still pending, not only when disconnected.
bool ClientNode::GetServerProperties(ServerInfo& info)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!IsConnected())
        return false;
    info = m_serverinfo;
    return true;
}

// Timers ----------------------------------------------------------------------

long ClientNode::ScheduleTimer(int timerId, const ACE_Time_Value& delay, const ACE_Time_Value& interval)
{
    // Each timer gets its own TimerHandler, which relays timerId to m_timerRelay; it is deleted at
    // once if the reactor refuses it.
    if (!m_pReactor)
        return -1;
    TimerHandler* timer = new TimerHandler(&m_timerRelay, timerId, 0);
    long id = m_pReactor->schedule_timer(timer, nullptr, delay, interval);
    if (id == -1)
        delete timer;
    return id;
}

// Always leaves the id at -1, so cancelling twice, or cancelling a timer never scheduled, does
// nothing.
void ClientNode::CancelTimer(long& timerId)
{
    if (timerId != -1 && m_pReactor)
        m_pReactor->cancel_timer(timerId, nullptr, 0);
    timerId = -1;
}

void ClientNode::StartUdpSilenceTimer()
{
    CancelTimer(m_nUdpSilenceTimerID);
    m_nUdpSilenceTimerID = ScheduleTimer(TIMER_UDP_SILENCE, UDP_SILENCE_CHECK_INTERVAL, UDP_SILENCE_CHECK_INTERVAL);
}

// Returning 0 keeps a periodic timer running; the one-second tick also republishes the voice
// route.
int ClientNode::OnTimer(int timerId, int)
{
    switch (timerId)
    {
    case TIMER_TCP_KEEPALIVE:
        DoPing();
        return 0;
    case TIMER_UDP_SILENCE:
        OnUdpSilenceTimer();
        return 0;
    case TIMER_ONE_SECOND:
        OnOneSecondTimer();
        PublishVoiceRoute();
        return 0;
    case TIMER_WAVEFILE:
        return OnWaveFileTimer();
    case TIMER_SOUND_WATCHDOG:
        OnSoundWatchdogTimer();
        return 0;
    case TIMER_VOICE_ROUTE:
        // Fires once: the reactor lets go of it on -1.
        m_nVoiceRouteTimerID = -1;
        PublishVoiceRoute();
        return -1;
    default:
        return 0;
    }
}

void ClientNode::OnUdpSilenceTimer()
{
    // m_lastUdpPacket is updated elsewhere; a gap longer than UDP_SILENCE_LIMIT resets the UDP
    // link.
    if (std::chrono::steady_clock::now() - m_lastUdpPacket > UDP_SILENCE_LIMIT)
        ResetUdpConnection();
}

// While connecting, it fails the attempt when the server's UDP destination, id 0, has expired or
// no welcome came within CONNECT_TIMEOUT. Once connected, it moves unresponsive peers to
// forwarding and counts silence. Every listener call and OnClosed happen outside the lock.
void ClientNode::OnOneSecondTimer()
{
    if (IsConnecting())
    {
        bool failed = false;
        {
            ACE_Guard<ACE_Lock> guard(GetReactorLock());
            std::vector<int> expired = m_udpConnector.GetExpiredDestinations(CONNECT_TIMEOUT);
            if (!expired.empty())
            {
                // The only destination added before the welcome is the server's, id 0.
                if (expired[0] != 0)
                    VQFAIL("expired[0] == 0");
                m_udpConnector.RemoveDestination(0);
                failed = true;
            }
            // A server that never welcomes us (or with a protocol we cannot
            // speak) must not leave the host waiting for ever.
            else if (!m_bWelcomeAccepted && std::chrono::steady_clock::now() - m_connectStarted >= CONNECT_TIMEOUT)
            {
                failed = true;
            }
        }
        if (failed)
            OnClosed();
        return;
    }
    if (!IsConnected())
    {
        VQFAIL("0");
        return;
    }

    std::vector<int> expired;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        expired = m_udpConnector.GetExpiredDestinations(PEER_HELLO_TIMEOUT);
        for (int userid : expired)
        {
            m_udpConnector.RemoveDestination(userid);
            if (clientuser_t user = GetUser(userid))
            {
                // A peer that never answered its hello within PEER_HELLO_TIMEOUT is switched to
                // forwarding and marked for the next voice-route publish.
                user->SetForwarding(true);
                m_mirror.RefreshUser(user);
                m_mirror.MarkVoiceRouteUser(userid);
            }
        }
    }
    for (int userid : expired)
    {
        if (m_pListener)
            m_pListener->OnUserForwarded(userid);
    }

    // The link drops only when both links are silent: with a timeout of 5, five ticks with no pong
    // and no counter reset from UDP call OnClosed, while a pong alone keeps it up.
    const int tcpSilence = ++m_nTcpSilence;
    const int udpSilence = ++m_nUdpSilence;
    if (tcpSilence >= m_nServerTimeout && udpSilence >= m_nServerTimeout)
        OnClosed();
}

// Commands --------------------------------------------------------------------

bool ClientNode::SendCommand(const std::wstring& line)
{
    // The line becomes UTF-8 before the lock is taken; false means no socket or a failed queueing.
    if (!m_pConnection)
    {
        VQFAIL("m_pConnection");
        return false;
    }
    const std::string bytes = WideToUtf8(line);
    // Held so that the socket cannot close between the look and the queueing.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (m_pConnection->get_handle() == ACE_INVALID_HANDLE)
        return false;
    // A zero timeout makes the send queue the bytes without waiting.
    int ret = m_pConnection->SendData(bytes.data(), static_cast<int>(bytes.size()), &ACE_Time_Value::zero);
    if (ret < 0)
    {
        VQFAIL("ret>=0");
        return false;
    }
    return true;
}

namespace {

// Adds the CRLF that ends every command line; the fixed lines already carry it.
std::wstring EndLine(std::wstring line)
{
    line += L"\r\n";
    return line;
}

} // namespace

// The assertions only report misuse; the login line is sent even when they fail.
bool ClientNode::DoLogin(const std::wstring& nickname, const std::wstring& serverpassword)
{
    if (!IsConnected())
        VQFAIL("IsConnected()");
    const LoginCodec codec = GetLoginCodec();
    if (!codec.valid)
        VQFAIL("GetBandModeFrequency(m_encoder.GetBandMode())>0");

    std::wstring line = L"login";
    // Each field is appended as a key, the codec ones from GetLoginCodec.
    AppendProperty(L"nickname", nickname, line);
    AppendProperty(L"serverpassword", serverpassword, line);
    AppendProperty(L"bandmode", codec.bandmode, line);
    AppendProperty(L"framesize", codec.framesize, line);
    AppendProperty(L"encodedframesize", codec.encodedframesize, line);
    AppendProperty(L"fpp", codec.framesperpacket, line);
    AppendProperty(L"protocol", PROTOCOL_VERSION, line);
    AppendProperty(L"version", m_version, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoLogout()
{
    return SendCommand(L"logout\r\n");
}

bool ClientNode::DoJoinChannel(const std::wstring& channel, const std::wstring& password, const std::wstring& topic,
                               const std::wstring& oppassword)
{
    std::wstring line = L"join";
    AppendProperty(L"channel", channel, line);
    AppendProperty(L"password", password, line);
    AppendProperty(L"topic", topic, line);
    AppendProperty(L"oppassword", oppassword, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoLeaveChannel()
{
    return SendCommand(L"leave\r\n");
}

bool ClientNode::DoChangeNick(const std::wstring& nickname)
{
    std::wstring line = L"changenick";
    AppendProperty(L"nickname", nickname, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoChangeStatus(int statusmode, const std::wstring& statusmessage)
{
    std::wstring line = L"changestatus";
    AppendProperty(L"statusmode", statusmode, line);
    AppendProperty(L"statusmessage", statusmessage, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoDeleteFile(const std::wstring& channel, const std::wstring& filename)
{
    std::wstring line = L"deletefile";
    AppendProperty(L"channel", channel, line);
    AppendProperty(L"filename", filename, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoBroadcastMessage(const std::wstring& content)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    std::wstring line = L"message";
    AppendProperty(L"content", content, line);
    AppendProperty(L"type", TEXTMSG_BROADCAST, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoUserMessage(int userid, const std::wstring& content)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // In no channel, the channel key goes out empty.
    const clientchannel_t& mine = m_mirror.GetMyChannel();
    const std::wstring channel = mine ? Utf8ToWide(mine->GetChannelPath()) : std::wstring();
    std::wstring line = L"message";
    AppendProperty(L"type", TEXTMSG_USER, line);
    AppendProperty(L"content", content, line);
    AppendProperty(L"to", userid, line);
    AppendProperty(L"channel", channel, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoChannelMessage(const std::wstring& content)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const clientchannel_t& mine = m_mirror.GetMyChannel();
    const std::wstring channel = mine ? Utf8ToWide(mine->GetChannelPath()) : std::wstring();
    std::wstring line = L"message";
    AppendProperty(L"content", content, line);
    AppendProperty(L"channel", channel, line);
    AppendProperty(L"type", TEXTMSG_CHANNEL, line);
    return SendCommand(EndLine(line));
}

namespace {

// Each subscription bit adds its own key with value 1: SUBSCRIBE_AUDIO together with
// SUBSCRIBE_USER_MSG adds audio and usermsg; a value of 0 sends the userid alone.
std::wstring SubscriptionLine(const wchar_t* command, int userid, int subscriptions)
{
    std::wstring line = command;
    AppendProperty(L"userid", userid, line);
    if (subscriptions & SUBSCRIBE_AUDIO)
        AppendProperty(L"audio", 1, line);
    if (subscriptions & SUBSCRIBE_USER_MSG)
        AppendProperty(L"usermsg", 1, line);
    if (subscriptions & SUBSCRIBE_CHANNEL_MSG)
        AppendProperty(L"channelmsg", 1, line);
    if (subscriptions & SUBSCRIBE_BROADCAST_MSG)
        AppendProperty(L"broadcastmsg", 1, line);
    line += L"\r\n";
    return line;
}

} // namespace

bool ClientNode::DoUserSubscribe(int userid, int subscriptions)
{
    return SendCommand(SubscriptionLine(L"subscribe", userid, subscriptions));
}

bool ClientNode::DoUserUnsubscribe(int userid, int subscriptions)
{
    return SendCommand(SubscriptionLine(L"unsubscribe", userid, subscriptions));
}

bool ClientNode::DoKickUser(int userid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    std::wstring line = L"kick";
    // The channel key is sent only while the client is in a channel.
    if (const clientchannel_t& channel = m_mirror.GetMyChannel())
        AppendProperty(L"channel", Utf8ToWide(channel->GetChannelPath()), line);
    AppendProperty(L"userid", userid, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoChannelOp(int userid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    std::wstring line = L"op";
    if (const clientchannel_t& channel = m_mirror.GetMyChannel())
        AppendProperty(L"channel", Utf8ToWide(channel->GetChannelPath()), line);
    AppendProperty(L"userid", userid, line);
    return SendCommand(EndLine(line));
}

bool ClientNode::DoPing()
{
    return SendCommand(L"ping\r\n");
}

// Receiving -------------------------------------------------------------------

void ClientNode::OnReceive(const char* data, int len, bool& keep)
{
    // Bytes gather in m_recvBuffer, so a line split across reads is finished by the next one.
    if (len <= 0)
    {
        VQFAIL("len>0");
        return;
    }
    m_recvBuffer.append(data, static_cast<size_t>(len));

    size_t pos = 0;
    std::string line;
    // pos advances past each full line; keep turning false stops the loop.
    while (keep && ExtractCommandLine(m_recvBuffer, pos, line))
    {
        ProcessCommand(line);
        // A line that dropped the connection emptied the buffer: stop here.
        if (pos > m_recvBuffer.size())
        {
            PublishVoiceRoute();
            return;
        }
    }
    // Only consumed lines are erased; a partial line waits in the buffer.
    m_recvBuffer.erase(0, pos);
    // Once per batch of lines: a login burst rebuilds it once a read.
    PublishVoiceRoute();

    // A server that never ends its line must not grow our memory.
    if (m_recvBuffer.size() > MAX_LINE_LENGTH)
    {
        m_recvBuffer.clear();
        keep = false;
    }
}

// Matches the first word against LINE_HANDLERS one entry at a time, ignoring case; an unknown
// command is ignored without a word.
void ClientNode::ProcessCommand(const std::string& line)
{
    std::string command;
    if (!GetCommand(line, command))
        return;
    const std::wstring name = Utf8ToWide(command);
    for (const LineDispatch& entry : LINE_HANDLERS)
    {
        if (EqualsNoCase(name, std::wstring(entry.name)))
        {
            (this->*entry.handler)(Utf8ToWide(line));
            return;
        }
    }
}

// Text is held in the mirror as UTF-8.
std::string ClientNode::ToMirror(const std::wstring& text)
{
    return WideToUtf8(text);
}

// exchange makes only the first malformed line log; Connect rearms it for each connection.
void ClientNode::NoteMalformedLine(const std::wstring& line, const wchar_t* key)
{
    if (m_malformedLogged.exchange(true))
        return;
    std::wstring command;
    GetCommand(line, command);
    LogError("Ignored a line from the server whose " + WideToUtf8(key) + " is out of range (\"" +
             WideToUtf8(command) + "\"); later ones are ignored without a word");
}

// Connection lines ------------------------------------------------------------

void ClientNode::HandleQuit(const std::wstring&)
{
}

void ClientNode::HandleOk(const std::wstring&)
{
}

// Accepted only while connecting and before any root channel exists. A missing protocol, an
// invalid id, a malformed count or too old a protocol refuses it. A refusal does not drop the
// link: with m_bWelcomeAccepted false, the one-second timer fails the attempt after
// CONNECT_TIMEOUT.
void ClientNode::HandleWelcome(const std::wstring& line)
{
    bool refused = false;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (!IsConnecting())
            VQFAIL("IsConnecting()");
        if (m_mirror.GetRootChannel())
            VQFAIL("GetRootChannel().null()");
        if (!IsConnecting() || m_mirror.GetRootChannel())
            return;

        const WPropertyMap properties = WireValues::ParseLine(line);
        std::wstring protocol;
        // The counts start from the current values.
        int userid = 0, maxusers = m_serverinfo.maxUsers, usercount = m_serverinfo.userCount;
        const bool hasProtocol = GetProperty(properties, L"protocol", protocol);
        if (hasProtocol)
            m_serverinfo.protocol = protocol;
        // An id out of range names no user we could be, and a count out of
        // range no server: no welcome at all.
        const WireValues::Result id = WireValues::GetId(properties, L"userid", userid);
        // Checked in order, so only the first malformed key is named.
        const wchar_t* malformed = nullptr;
        if (id == WireValues::MALFORMED)
            malformed = L"userid";
        else if (WireValues::GetCount(properties, L"maxusers", maxusers) == WireValues::MALFORMED)
            malformed = L"maxusers";
        else if (WireValues::GetCount(properties, L"usercount", usercount) == WireValues::MALFORMED)
            malformed = L"usercount";
        if (malformed)
            NoteMalformedLine(line, malformed);
        if (hasProtocol && id == WireValues::VALID && !malformed)
        {
            m_nUserID = userid;
            m_mirror.MarkVoiceRouteStale();
            GetProperty(properties, L"servername", m_serverinfo.servername);
            GetProperty(properties, L"motd", m_serverinfo.motd);
            GetProperty(properties, L"channels", m_serverinfo.allowChannels);
            GetProperty(properties, L"operators", m_serverinfo.allowOperators);
            GetProperty(properties, L"showallusers", m_serverinfo.showAllUsers);
            m_serverinfo.maxUsers = maxusers;
            m_serverinfo.userCount = usercount;
            if (VersionSameOrNewer(WideToUtf8(protocol), WideToUtf8(OLDEST_SERVER_PROTOCOL)))
            {
                m_bWelcomeAccepted = true;
                // Pinging starts only now, and the server's UDP address becomes destination 0.
                SetTcpKeepAliveInterval(m_nPingInterval);
                m_udpConnector.AddDestination(0, userid, m_serverinfo.udpaddr);
            }
            else
            {
                refused = true;
            }
        }
        else
        {
            refused = true;
        }
    }
    // Reported after the lock is let go, as the listener may not call back into the node inside
    // it.
    if (refused && m_pListener)
        m_pListener->OnCommandError(VQ3_ERR_INCOMPATIBLE_PROTOCOLS,
                                    GetErrorMessage<wchar_t>(VQ3_ERR_INCOMPATIBLE_PROTOCOLS));
}

// Every key must be present and the id valid; only the id is checked, against the welcome's, and a
// mismatch is merely asserted.
void ClientNode::HandleAccepted(const std::wstring& line)
{
    if (!IsConnected())
        VQFAIL("IsConnected()");
    bool loggedIn = false;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (!IsConnected())
            return;
        int userid = 0, soundport = 0, bandmode = 0, framesize = 0, encodedframesize = 0, fpp = 0;
        std::wstring nickname, address;
        if (WireValues::GetId(line, L"userid", userid) == WireValues::VALID &&
            GetProperty(line, L"nickname", nickname) &&
            GetProperty(line, L"address", address) && GetProperty(line, L"soundport", soundport) &&
            GetProperty(line, L"bandmode", bandmode) && GetProperty(line, L"framesize", framesize) &&
            GetProperty(line, L"encodedframesize", encodedframesize) && GetProperty(line, L"fpp", fpp))
        {
            if (GetUserID() != userid)
                VQFAIL("GetUserID() == userid");
            m_bLoggedIn = true;
            loggedIn = true;
        }
    }
    if (loggedIn && m_pListener)
        m_pListener->OnAccepted(GetUserID());
}

void ClientNode::HandleYouAre(const std::wstring& line)
{
    if (!IsConnected())
    {
        VQFAIL("IsConnected()");
        return;
    }
    // Read for its form only: the client keeps nothing of it.
    int userid = 0;
    GetProperty(line, L"userid", userid);
}

// A malformed usercount drops the whole line; a missing one keeps the stored count while the other
// keys are still read.
void ClientNode::HandleServerUpdate(const std::wstring& line)
{
    const WPropertyMap properties = WireValues::ParseLine(line);
    int usercount = 0;
    const WireValues::Result count = WireValues::GetCount(properties, L"usercount", usercount);
    if (count == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"usercount");
        return;
    }
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        GetProperty(properties, L"servername", m_serverinfo.servername);
        GetProperty(properties, L"motd", m_serverinfo.motd);
        GetProperty(properties, L"channels", m_serverinfo.allowChannels);
        GetProperty(properties, L"operators", m_serverinfo.allowOperators);
        GetProperty(properties, L"showallusers", m_serverinfo.showAllUsers);
        if (count == WireValues::VALID)
            m_serverinfo.userCount = usercount;
    }
    if (m_pListener)
        m_pListener->OnServerUpdate();
}

void ClientNode::HandlePong(const std::wstring&)
{
    // Answer to DoPing: resets the TCP half of the silence check.
    m_nTcpSilence = 0;
}

// Disconnect comes first, so the host hears of the kick with the node already disconnected.
void ClientNode::HandleKicked(const std::wstring&)
{
    Disconnect();
    if (m_pListener)
        m_pListener->OnKicked();
}

// m_fileTransfers decides from the number alone whether it answers a registration; the listener
// hears every error.
void ClientNode::HandleError(const std::wstring& line)
{
    int number = 0;
    std::wstring message;
    GetProperty(line, L"number", number);
    GetProperty(line, L"message", message);
    // Only a refused registration's own numbers answer one: any other error
    // answers some other command, and taking a registration for it would
    // hand the next transfer id to the wrong file.
    m_fileTransfers.HandleError(number);
    if (m_pListener)
        m_pListener->OnCommandError(number, message);
}

// Ends a list command's burst of lines for the host.
void ClientNode::HandleDone(const std::wstring&)
{
    if (m_pListener)
        m_pListener->OnListCommandCompleted();
}

} // namespace client
} // namespace velmoran
