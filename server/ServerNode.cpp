/*
 * Runs the server node's life and periodic work. StartServer opens the TCP acceptor and the UDP
 * packet handler, publishes routes and schedules a one-second timer. StopServer saves, disconnects
 * every user and closes both sockets again. Each OnTimer tick resumes delayed line work, expires
 * timeouts, password guesses and bans, announces queued user updates and works out voice rates.
 * Shared state is read and changed under the command reactor's lock.
 */
#include "server/ServerNode.h"

#include "core/ScopedLogCharge.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Dirent.h>
#include <ace/Guard_T.h>
#include <ace/Lock_Adapter_T.h>
#include <ace/Null_Mutex.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include <algorithm>
#include <cstdio>

#include <malloc.h>

namespace velmoran {
namespace server {

namespace {

// "tmp_<digits>.dat": the name an upload has until it is stored.
bool IsUploadFileName(const std::string& name)
{
    const std::string prefix = "tmp_", suffix = ".dat";
    // Needs at least one character between prefix and suffix: "tmp_.dat" fails the length test,
    // while "tmp_12.dat" passes it.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // Every middle character must be a digit, so "tmp_1a.dat" is refused.
    for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}


const int MAX_GENERATED_ID = 0x7FFF;

// Voice waiting for the UDP thread while a loaded machine keeps it from a
// core: about 200 ms of a hundred talkers. The kernel caps it at its
// rmem_max.
const int UDP_RECEIVE_BUFFER = 1 << 20;

} // namespace

std::string FormatUptime(int seconds)
{
    char text[64];
    // 3725 seconds gives "1:02:05"; hours are not wrapped, so 90000 gives "25:00:00".
    std::snprintf(text, sizeof text, "%d:%.2d:%.2d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return text;
}

ServerNode::ServerNode(const std::string& version, ACE_Reactor* cmdReactor, ACE_Reactor* udpReactor,
                       ServerNodeListener* listener)
    : m_bHosting(false),
      m_nLastUserID(0),
      m_acceptor(cmdReactor),
      m_packetHandler(udpReactor),
      m_files(MAX_GENERATED_ID),
      m_nOneSecTimerID(-1),
      m_channelIDs(MAX_GENERATED_ID),
      m_pCmdReactor(cmdReactor),
      m_nLastVoiceTX(0),
      m_nLastVoiceRX(0),
      m_nVoiceTXPerSec(0),
      m_nVoiceRXPerSec(0),
      m_nUsersPeak(0),
      m_nUsersServed(0),
      m_pListener(listener),
      m_relay(*this),
      m_workSignal(*this)
{
    m_properties.version = version;
    // The root channel takes the generator's first id and is marked static before the listener
    // hears of it.
    m_pChannels = std::make_shared<ServerChannel>(m_channelIDs.GetID());
    m_pChannels->SetStaticChannel(true);
    if (m_pListener != nullptr)
        m_pListener->OnChannelCreated(m_pChannels);
}

ServerNode::~ServerNode()
{
    m_workSignal.Close();
}

bool ServerNode::IsInReactorThread() const
{
    ACE_thread_t owner;
    // Without a reactor every thread counts as the reactor's own; if owner() fails, the answer is
    // false.
    return m_pCmdReactor == nullptr ||
           (m_pCmdReactor->owner(&owner) == 0 && ACE_OS::thr_equal(owner, ACE_OS::thr_self()));
}

ACE_Lock& ServerNode::GetReactorLock()
{
    if (m_pCmdReactor == nullptr)
    {
        VQFAIL("m_pCmdReactor");
        // A lock that does nothing, so callers' guards still work when no reactor was given.
        static ACE_Lock_Adapter<ACE_Null_Mutex> noLock;
        return noLock;
    }
    return m_pCmdReactor->lock();
}

bool ServerNode::StartServer(uint16_t tcpport, uint16_t udpport, uint32_t ip)
{
    if (IsHosting())
    {
        VQFAIL("!IsHosting()");
        return false;
    }
    if (tcpport == 0 || udpport == 0)
        return false;

    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_properties.hostaddr.set(tcpport, ip);
    m_properties.soundaddr.set(udpport, ip);

    bool tcpOpen = m_acceptor.open(m_properties.hostaddr, m_pCmdReactor, ACE_NONBLOCK, 1, 1) == 0;
    // ACE listens with a queue of 5: a burst of arrivals would be dropped.
    tcpOpen = tcpOpen && ACE_OS::listen(m_acceptor.get_handle(), SOMAXCONN) == 0;
    m_acceptor.SetListener(this);
    bool udpOpen = m_packetHandler.Open(m_properties.soundaddr);
    // If either socket fails, the other is closed too, so nothing stays bound and the node stays
    // not hosting.
    if (!tcpOpen || !udpOpen)
    {
        if (tcpOpen)
            m_acceptor.close();
        if (udpOpen)
            m_packetHandler.Close();
        return false;
    }

    int receiveBuffer = UDP_RECEIVE_BUFFER;
    m_packetHandler.GetSocket().set_option(SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!m_workSignal.Open(m_pCmdReactor))
        VQFAIL("m_workSignal.Open()");
    // Routes go out before the node listens for packets, so the first datagram meets them.
    PublishRoutes();
    m_packetHandler.AddListener(this);
    // Counters and last-seen totals restart together, so the first tick's rate covers only this
    // run.
    m_relay.ResetCounters();
    m_nLastVoiceTX = m_nLastVoiceRX = 0;
    m_nVoiceTXPerSec = m_nVoiceRXPerSec = 0;
    m_nUsersPeak = 0;
    m_nUsersServed = 0;

    TimerHandler* timer = new TimerHandler(this, ONE_SECOND_TIMER, 0);
    m_nOneSecTimerID = m_pCmdReactor->schedule_timer(timer, nullptr, ACE_Time_Value(1), ACE_Time_Value(1));
    if (m_nOneSecTimerID < 0)
    {
        VQFAIL("m_nOneSecTimerID>=0");
        // Without the timer the server still starts, but no tick runs its periodic work.
        timer->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK); // deletes it
    }
    // Set only once every socket is open, so a failed start leaves IsHosting false.
    m_bHosting = true;
    m_startTime = ACE_OS::gettimeofday();
    return true;
}

void ServerNode::StopServer()
{
    if (!IsHosting())
        VQFAIL("IsHosting()");
    if (!GetRootChannel())
        VQFAIL("!GetRootChannel().null()");
    if (!IsHosting())
        return;

    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Saved while users, channels and bans are still in place; a pending ban save is written even
    // without auto-save.
    if (IsAutoSave() || m_bBanSavePending)
        SaveConfig();
    m_bHosting = false;
    // Held to the end of the method, so the routes published when it ends are built after every
    // user is gone.
    const RoutesChange change(*this);
    if (m_nOneSecTimerID >= 0)
        m_pCmdReactor->cancel_timer(m_nOneSecTimerID, nullptr, 0);
    m_nOneSecTimerID = -1;

    m_acceptor.SetListener(nullptr);
    bool bTcpClose = m_acceptor.close() == 0;
    VQASSERT(bTcpClose);

    // Walks a copy; the table itself is cleared only after every user is disconnected and purged.
    for (const ServerUserPtr& user : GetAllUsers())
    {
        user->Disconnect(false);
        // The connections are gone: no channel keeps a departed id.
        PurgeUserFromChannels(user);
    }
    m_mUsers.clear();
    m_mFileStreams.clear();
    m_vecAdmins.clear();
    m_channelMakers = ChannelMakers();

    // The listener is removed before the socket closes, so no packet reaches a half-stopped node.
    m_packetHandler.RemoveListener(this);
    bool bUdpClose = m_packetHandler.Close();
    VQASSERT(bUdpClose);
    m_workSignal.Close();
    m_relay.ClearHandedOver();
    m_lineWork.clear();
    m_delayedLineWork.clear();
    m_outputWork.clear();
}

int ServerNode::OnTimer(int timerid, int /*userdata*/)
{
    VQASSERT(IsInReactorThread());
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Only the one-second timer is handled.
    if (timerid != ONE_SECOND_TIMER)
        return 0;

    // Route changes made during the tick are published once, when this batch ends.
    const RoutesBatch batch(*this);
    std::vector<std::weak_ptr<ServerUser>> delayed;
    // Swapped out first: a user that delays again lands in the fresh list and waits for the next
    // tick.
    delayed.swap(m_delayedLineWork);
    for (const std::weak_ptr<ServerUser>& entry : delayed)
    {
        if (ServerUserPtr user = entry.lock())
            user->ContinueAfterTick();
    }
    CheckUserTimeouts();
    CheckFileTransfers();
    m_passwordGuesses.Expire(PasswordGuesses::Clock::now());
    SavePendingBans();
    m_bans.Expire(ACE_OS::gettimeofday());

    while (!m_setUpdateUsers.empty())
    {
        // Each id is erased before its announcement; ids of departed or unauthorized users are
        // dropped without one.
        int userid = *m_setUpdateUsers.begin();
        m_setUpdateUsers.erase(m_setUpdateUsers.begin());
        ServerUserPtr user = GetUser(userid);
        if (user && user->IsAuthorized())
        {
            const ScopedLogCharge charge(user->GetLogCharge());
            AnnounceUser(user);
        }
    }
    m_addressLogs.Sweep();

    const uint64_t voiceTX = m_relay.GetVoiceTX();
    const uint64_t voiceRX = m_relay.GetVoiceRX();
    // Differences of running totals: totals of 5000 and then 7000 give a rate of 2000.
    m_nVoiceTXPerSec = voiceTX - m_nLastVoiceTX;
    m_nLastVoiceTX = voiceTX;
    m_nVoiceRXPerSec = voiceRX - m_nLastVoiceRX;
    m_nLastVoiceRX = voiceRX;
    GiveBackMemory();
    return 0;
}

void ServerNode::GiveBackMemory()
{
    // Dropped slow readers leave their queues as holes in the heap, which
    // free() keeps; hand whole free pages back once enough has gone.
    static const size_t TRIM_THRESHOLD = 4 << 20;
    // Below 4 MiB of freed memory the tick does nothing and the count keeps growing.
    if (m_nReleasedBytes < TRIM_THRESHOLD)
        return;
    // The count restarts before trimming; malloc_trim(0) keeps no extra free space at the heap's
    // top.
    m_nReleasedBytes = 0;
    ::malloc_trim(0);
}

ServerUserPtr ServerNode::GetUser(int userid) const
{
    auto ite = m_mUsers.find(userid);
    return ite != m_mUsers.end() ? ite->second : ServerUserPtr();
}

ServerUsers ServerNode::GetAllUsers() const
{
    ServerUsers users;
    users.reserve(m_mUsers.size());
    for (const auto& entry : m_mUsers)
        users.push_back(entry.second);
    return users;
}

int ServerNode::GetNewUserID()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    bool wrapped = false;
    for (;;)
    {
        // Takes the next id below MAX_USER_ID that no user holds. Reaching MAX_USER_ID starts over
        // once; reaching it a second time means every id tried is in use, so the counter is reset
        // and 0 is returned.
        ++m_nLastUserID;
        if (m_nLastUserID < MAX_USER_ID)
        {
            if (m_mUsers.find(m_nLastUserID) == m_mUsers.end())
                return m_nLastUserID;
            continue;
        }
        if (wrapped)
        {
            m_nLastUserID = 0;
            return 0;
        }
        m_nLastUserID = 1;
        wrapped = true;
    }
}

int ServerNode::GetChannelID(const std::string& path)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerChannelPtr channel = FindChannelByPath(GetRootChannel(), path);
    return channel ? channel->GetChannelID() : 0;
}

bool ServerNode::SetFileSharing(const std::string& path)
{
    // Only while not hosting, so no upload is running when leftover temporaries are deleted.
    if (IsHosting())
        return false;
    std::string fixed = FixPath(path);
    ACE_Dirent dir;
    if (dir.open(fixed.c_str()) != 0)
        return false;
    // Uploads cut off by an earlier end of the server; none is running now.
    for (ACE_DIRENT* entry = dir.read(); entry != nullptr; entry = dir.read())
    {
        const std::string name = entry->d_name;
        // For example, "tmp_7.dat" is deleted, while "data_7.dat" and "tmp_a.dat" stay.
        if (IsUploadFileName(name))
            ACE_OS::unlink((fixed + "/" + name).c_str());
    }
    // The root changes only after the folder opened; a failed open keeps the old root.
    m_properties.filesroot = fixed;
    return true;
}

void ServerNode::UpdateServer(const ServerNodeProperties& properties)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Read before the properties are replaced, so switching auto-save off still saves once and
    // stores the switch.
    bool wasAutoSave = IsAutoSave();
    const RoutesChange change(*this); // the subscriptions switch
    m_properties = properties;
    for (const ServerUserPtr& user : GetAllUsers())
    {
        if (!user->IsFileTransfer())
            user->DoServerUpdate(m_properties);
    }
    if (wasAutoSave || IsAutoSave())
        SaveConfig();
}

ACE_Time_Value ServerNode::GetUptime() const
{
    return ACE_OS::gettimeofday() - m_startTime;
}

bool ServerNode::SaveConfig()
{
    m_bBanSavePending = false; // the bans go with the rest
    // Marked saved and timed even when the listener fails to store; with no listener the save
    // counts as done.
    m_bSaved = true;
    m_lastSave = std::chrono::steady_clock::now();
    return m_pListener == nullptr || m_pListener->OnSaveConfiguration(*this);
}

} // namespace server
} // namespace velmoran
