#ifndef VELMORAN_SERVER_SERVERNODE_H
#define VELMORAN_SERVER_SERVERNODE_H

#include "core/Acceptor.h"
#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/IDGenerator.h"
#include "core/PacketHandler.h"
#include "core/PacketLayout.h"
#include "core/TimerHandler.h"
#include "server/AddressLogAllowances.h"
#include "server/BanList.h"
#include "server/BannedUser.h"
#include "server/ChannelMakers.h"
#include "server/ConnectionLimits.h"
#include "server/FileStore.h"
#include "server/FileStreamInfo.h"
#include "server/PasswordGuesses.h"
#include "server/RelayRoutes.h"
#include "server/ServerChannel.h"
#include "server/ServerFileTransfer.h"
#include "server/ServerNodeListener.h"
#include "server/ServerNodeProperties.h"
#include "server/ServerPointers.h"
#include "server/TextDrops.h"
#include "server/VoiceRelay.h"
#include "server/WorkSignal.h"

#include <ace/Event_Handler.h>
#include <ace/FILE_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Lock.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// "1:02:05": hours (not wrapped at 24), minutes and seconds.
std::string FormatUptime(int seconds);
// True for a channel message that is a server text command ("/stats").
bool IsServerCommand(const std::string& text);
// True for a server text command that checks a password ("/op", "/opme").
bool IsPasswordCommand(const std::string& text);
// True for "/opme", which checks the server-wide op-me password.
bool IsOpMeCommand(const std::string& text);
// Clients of this protocol or newer know every user from their login: they
// are told of users outside their channel and need no "joined" first.
const char* const NOTIFY_PROTOCOL = "3.6";

// The server: the listening sockets, every connection's server user, the
// channel tree, bans, administrators, file transfers and statistics.
// Every operation that reads or changes users, channels, bans, transfers or
// streams holds the command reactor's lock for its run.
class ServerNode : public TimerListener,
                   public AcceptListener,
                   public velmoran::PacketListener,
                   private VoiceRelay::Listener,
                   private WorkSignal::Listener
{
public:
    static const int ONE_SECOND_TIMER = 1;
    // User ids run from 1 to MAX_USER_ID - 1.
    static const int MAX_USER_ID = 0x7FFF;
    // Open file-transfer registrations one user may hold: a full server of
    // the default 1000 users stays below the 32,766 transfer ids.
    static const int MAX_REGISTRATIONS_PER_USER = 16;
    // A user's UDP address follows a new source at once, but not again
    // within this: a NAT rebinding still moves it, a sender flipping between
    // ports moves it a few times a second at most.
    static constexpr int UDP_MOVE_INTERVAL_MS = 250;

    ServerNode(const std::string& version, ACE_Reactor* cmdReactor, ACE_Reactor* udpReactor,
               ServerNodeListener* listener);
    int OnTimer(int timerid, int userdata) override;
    virtual ~ServerNode();
    int SendPacket(const char* data, int len, const ACE_INET_Addr& to) override;
    void ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from) override;
    void OnNewConnection(StreamHandler* handler) override;

    ServerNode(const ServerNode&) = delete;
    ServerNode& operator=(const ServerNode&) = delete;

    // Readies the calling thread to run the UDP reactor: names it "server-udp".
    static void PrepareUdpThread();

    // Work the command thread does in one go (a connection's share of
    // lines, a batch of handed-over datagrams): changes of the routes made
    // inside are published once, when the outermost batch ends, and the
    // node's UDP answers wait until then, so nothing answers a change
    // before its routes are out.
    class RoutesBatch
    {
    public:
        explicit RoutesBatch(ServerNode& node);
        ~RoutesBatch();
        RoutesBatch(const RoutesBatch&) = delete;
        RoutesBatch& operator=(const RoutesBatch&) = delete;

    private:
        ServerNode& m_node;
    };
    // The routes of `users` and `admins` as they stand, in plain values.
    static std::shared_ptr<const RelayRoutes> TakeRoutes(const std::map<int, ServerUserPtr>& users,
                                                         const ServerUsers& admins, bool subscriptions);
    // Counts the routes published: a change of who hears whom moves it.
    uint64_t GetRoutesVersion() const { return m_relay.GetRoutesVersion(); }
    // A connection with lines it has not come to yet: it gets its next
    // share on a later pass, after the other connections had theirs.
    void QueueLineWork(std::weak_ptr<ServerUser> user);
    // A connection whose commands have written their share of lines for
    // now, or that sent its share of bytes past the work bound: it goes
    // on at the timer's next tick.
    void DelayLineWork(std::weak_ptr<ServerUser> user) { m_delayedLineWork.push_back(std::move(user)); }
    // A connection with lines queued, to be written in turn with the others,
    // OUTPUT_FLUSH_BATCH connections a pass.
    void QueueOutput(std::weak_ptr<ServerUser> user);
    static constexpr size_t OUTPUT_FLUSH_BATCH = 64;
    // Counts every line queued for a connection, and every text dropped
    // for one, under the reactor's lock: what a command made the server
    // write, charged to the connection that sent it.
    void CountLineQueued(size_t bytes)
    {
        ++m_nLinesQueued;
        m_nBytesQueued += bytes;
    }
    uint64_t GetLinesQueued() const { return m_nLinesQueued; }
    uint64_t GetBytesQueued() const { return m_nBytesQueued; }
    // A text of `senderid` that `receiverid` could not take: noted for the
    // log, and told to the sender's intake, which reads a sender whose
    // texts keep being dropped no faster than its allowance.
    void NoteTextDropped(int receiverid, int senderid);
    uint64_t GetTextsDropped() const { return m_textDrops.GetTotal(); }
    // Datagrams the UDP thread handed to the command thread, in all.
    uint64_t GetHandedOverCount() const { return m_relay.GetHandedOverCount(); }
    // Memory a connection gave up (its buffers and output queue): the heap
    // is given back to the system on the timer once enough has been freed.
    void NoteReleasedMemory(size_t bytes) { m_nReleasedBytes += bytes; }

    // --- Node, start and stop, properties, statistics ---
    bool StartServer(uint16_t tcpport, uint16_t udpport, uint32_t ip);
    void StopServer();
    bool IsHosting() const { return m_bHosting; }
    ACE_Lock& GetReactorLock();
    // Connections, the timer and the queued line work belong to the
    // command reactor's thread; other threads come in through the locked
    // operations only. Checked at those entry points.
    bool IsInReactorThread() const;
    const ServerNodeProperties& GetProperties() const { return m_properties; }
    void SetMaxUsers(int maxusers) { m_properties.maxusers = maxusers; }
    // The descriptors the process may open, for the reserve kept for other
    // addresses; 0 (the default): the process's own limit.
    void SetDescriptorLimit(int limit) { m_connectionLimits.SetDescriptorLimit(limit); }
    bool IsAutoSave() const { return m_properties.autosave; }
    void SetAutoSave(bool autosave) { m_properties.autosave = autosave; }
    void SetDefaultDiskQuota(int64_t diskquota) { m_properties.diskquota = diskquota; }
    int64_t GetDefaultDiskQuota() const { return m_properties.diskquota; }
    int64_t GetMaxDiskUsage() const { return m_properties.maxdiskusage; }
    std::string GetFilesRoot() const { return m_properties.filesroot; }
    bool SetFileSharing(const std::string& path);
    void UpdateServer(const ServerNodeProperties& properties);
    ServerChannelPtr GetRootChannel() const { return m_pChannels; }
    ServerUserPtr GetUser(int userid) const;
    int GetNewUserID();
    int GetChannelID(const std::string& path);
    ACE_Time_Value GetUptime() const;
    // False when the listener could not store the configuration.
    bool SaveConfig();

    // --- Connections, logins, logouts and administrators ---
    CmdError UserLogin(const ServerUserPtr& user, const std::string& serverpassword);
    CmdError AdminLogin(const ServerUserPtr& user, const std::string& username, const std::string& password,
                        const std::string& nickname);
    bool CheckAdminAccount(const std::string& username, const std::string& password) const;
    void UpdateAdmin(const std::string& username, const std::string& password);
    void AddAdminAccessIP(const std::string& address);
    CmdError UserLogout(const ServerUserPtr& user);
    void UserDisconnected(int userid);
    void CheckUserTimeouts();
    // The record of an administrator's command and its outcome.
    void ReportAdminCommand(const ServerUserPtr& admin, const std::string& command, const PropertyMap& properties,
                            CmdError result);
    // The listener hears of the kick when `by`, the kicking user, is given.
    CmdError KickUser(const ServerUserPtr& user, const ServerUserPtr& by = ServerUserPtr());
    // Tells the user's state to those who see it; within
    // USER_UPDATE_INTERVAL_MS of the last time, at the next tick instead.
    CmdError UpdateUser(const ServerUserPtr& user);
    static constexpr int USER_UPDATE_INTERVAL_MS = 500;
    // The live list of logged-in administrators, in login order.
    const ServerUsers& GetAdmins();
    ServerUsers GetAuthorizedUsers(bool excludeAdmins);
    ServerUsers GetNotifyUsers();
    ServerUsers GetNotifyUsersOutside(const ServerChannelPtr& excludeChannel);

    // --- Channels ---
    CmdError MakeChannel(const ChannelProperties& properties);
    CmdError UpdateChannel(const ChannelProperties& properties);
    CmdError RemoveChannel(const std::string& path);
    void RemoveEmptyChannels(ServerChannelPtr channel);
    // Joins the channel at `path`, made first when there is none.
    CmdError JoinChannel(const ServerUserPtr& user, const std::string& path, const std::string& password,
                         const std::string& topic, const std::string& oppassword);
    CmdError LeaveChannel(const ServerUserPtr& user, const ServerChannelPtr& channel);
    // `user` and `channel` as the caller found them by id and path: either may be missing.
    CmdError MoveUser(const ServerUserPtr& user, const ServerChannelPtr& channel);
    CmdError OpUser(const ServerChannelPtr& channel, const ServerUserPtr& user);
    void NotifyUpdateChannel(const ServerChannelPtr& channel);

    // --- Bans ---
    void AddBan(const std::string& address, const BannedUser& ban);
    void RemoveBan(const std::string& address);
    bool IsBanned(const std::string& address);
    // `by`: the administrator, named in the listener's report.
    CmdError Unban(const std::string& address, const ServerUserPtr& by = ServerUserPtr());
    CmdError BanUser(const ServerUserPtr& user, const ServerUserPtr& by = ServerUserPtr());
    // Every ban that holds now, of both kinds.
    std::map<std::string, BannedUser> GetBannedUsers();
    // The bans administrators made, which last: what the settings keep.
    std::map<std::string, BannedUser> GetSavedBans();
    // Writes the bans to `user`, who asked for them.
    CmdError ListBans(ServerUser& user);
    // `admin` marks a failed administrator login: a user's successful login
    // clears only the failed user logins, so it never hides password guessing
    // on the administrator account.
    void AddFailedLogin(const ServerUserPtr& user, const std::string& address, bool admin);
    void ClearFailedLogins(const std::string& address, bool admin);
    // Password guessing from one address is slowed, per target, whatever
    // login-attempts says. Whether `command` with `props` checks a password
    // (a login, an administrator login, a join of a channel that has one,
    // "/op" or "/opme"): what it guesses at (PasswordGuesses) and the error
    // that refuses it while its turn has not come. Whether such a check
    // from the user's address may run now (else it is refused at once), and
    // a failed check.
    bool ChecksPassword(const std::string& command, const PropertyMap& props, std::string& target, CmdError& refusal);
    bool TakePasswordTurn(const ServerUser& user, const std::string& target);
    void PasswordCheckFailed(const ServerUser& user, const std::string& target);
    // A ban or an unban under auto-save is saved at once when no save was
    // written within SAVE_INTERVAL_MS; else it waits for the one-second
    // timer (or the next full save, or the stop), so that a burst of bans
    // writes the settings file about once a second.
    void SaveBansLater();
    void SavePendingBans();
    static constexpr int SAVE_INTERVAL_MS = 1000;

    // --- Text messages, server text commands, message of the day ---
    // `sender` is the user `msg.from` names.
    CmdError SendTextMessage(const ServerUserPtr& sender, const TextMessage& msg);
    std::string HandleServerCommand(const ServerUserPtr& sender, const TextMessage& msg);
    std::string GetMessageOfTheDay();
    int GetAuthUserCount();
    int GetActiveFileTransfers(int& uploads, int& downloads);

    // --- UDP, voice forwarding and file streams ---
    void ReceivedHelloPacket(const char* data, int len, const ACE_INET_Addr& from);
    void ReceivedKeepAlivePacket(const char* data, int len, const ACE_INET_Addr& from);
    // What the UDP thread handed over for the node (a hello, a keep-alive,
    // voice from an address no route knows), handled in order. The command
    // reactor is told to call it; a caller driving the node by hand may too.
    void HandleNodeDatagrams();
    // One share of the command thread's queued work: handed-over
    // datagrams, connections' further lines. The work signal runs it; a
    // caller driving the node by hand runs it between its passes. True
    // while work is left for a later share.
    bool DoPendingWork();
    // `receiver`: the user named by `stream.to`, if there is one.
    CmdError OpenStream(ServerUser& sender, const ServerUserPtr& receiver, const FileStreamInfo& stream);
    CmdError CloseStream(ServerUser& sender, const ServerUserPtr& receiver);

    // --- Subscriptions ---
    // `target`: the user the line names, if there is one.
    CmdError SubscribeUser(ServerUser& user, const ServerUserPtr& target, int bits);
    CmdError UnsubscribeUser(ServerUser& user, const ServerUserPtr& target, int bits);
    CmdError AdminSubscribe(ServerUser& admin, int bits);
    CmdError AdminUnsubscribe(ServerUser& admin, int bits);
    CmdError QuerySubscribers(ServerUser& admin, const ServerUserPtr& target, int bits);

    // --- Files ---
    // A registration by `user`, whose id `transfer` carries.
    CmdError AddFileTransfer(ServerUser& user, ServerFileTransfer& transfer);
    // `connection` asks to serve the registration, `inbound` the direction
    // it asks for ("sendfile" or "recvfile").
    CmdError StartFileTransfer(ServerUser& connection, int transferid, bool inbound, ServerFileTransfer& transfer,
                               ACE_FILE_IO& file);
    CmdError FileTransferCompleted(int transferid);
    CmdError DeleteFile(const ServerUserPtr& user, const ServerChannelPtr& channel, const std::string& filename);
    int64_t GetDiskUsage();
    // By path, for what holds only the path (the settings).
    bool AddFileToChannel(const ChannelFile& file, const std::string& channel);
    void AddFileToChannel(const ChannelFile& file, ServerChannel& channel);
    void RemoveFileFromChannel(const std::string& filename, ServerChannel& channel);
    // Ends what a departing connection holds: its transfer under way, the
    // registration it serves and the unserved registrations it made.
    void CloseFileTransfers(const ServerUserPtr& user);
    // A transfer connection has moved `position` bytes of `transferid` by
    // now: it is not stalled.
    void FileTransferMoved(int transferid, int64_t position);
    // Stored files ("data_*.dat") of the files root that no channel names,
    // such as those of channels that were not static when the server last
    // stopped. Looked for once the channels are loaded; they count in the
    // disk usage until they are gone from the folder.
    typedef FileStore::UnreferencedFiles UnreferencedFiles;
    UnreferencedFiles FindUnreferencedFiles();
    UnreferencedFiles GetUnreferencedFiles();

private:
    friend class ServerNodeInspector; // tests reach the user table through it

    // The join's work once the channel is found (or made) and its password checked.
    CmdError EnterChannel(const ServerUserPtr& user, const ServerChannelPtr& channel, bool makeOperator);
    // Takes `user` out of `channel`, on its way to `next` (none for a leave).
    CmdError RemoveFromChannel(const ServerUserPtr& user, const ServerChannelPtr& channel,
                               const ServerChannelPtr& next);
    // Purges a departed user from every channel and operator set.
    void PurgeUserFromChannels(const ServerUserPtr& user);
    void RemoveMemberEverywhere(const ServerUserPtr& user);
    void RemoveOperatorEverywhere(int userid);
    // Forgets everything other connections keep about a departed user id.
    void ForgetUserID(int userid);
    ServerUsers GetAllUsers() const;
    // A save was written within SAVE_INTERVAL_MS.
    bool SavedRecently() const;

    // Members and administrators only, where the channel has a password.
    bool MayUseChannelFiles(const ServerUser* user, const ServerChannelPtr& channel) const;
    // The files' share of the one-second timer: registrations left unused
    // for the user timeout go, transfer connections that moved no byte for
    // as long are closed, and stored files removed by hand stop counting.
    void CheckFileTransfers();
    void ExpireFileTransfers();
    // Writes "updateuser" for `user` to those who see it, now.
    void AnnounceUser(const ServerUserPtr& user);
    // Bounds the kernel's send buffer of a connection that has logged in.
    static void BoundSendBuffer(ServerUser& user);
    // Fits each measured upload's reservation to its rate; the uploads that
    // can no longer grow into room enough to go on.
    std::vector<int> FollowUploadRates(FileStore::Clock::time_point now, std::chrono::seconds measure);
    bool IsInternalNameUsed(const std::string& internalname) const;

    // The relay handed datagrams over: the work signal takes them up.
    void OnHandedOver() override;
    // UDP senders: only the host of a user's TCP connection speaks for it.
    bool IsUserHost(const ServerUser& user, const ACE_INET_Addr& from) const;
    void FollowUdpAddress(ServerUser& user, const ACE_INET_Addr& from);
    // Moves the user's UDP address to `from` unless it moved too recently;
    // false when refused.
    bool MoveUdpAddress(ServerUser& user, const ACE_INET_Addr& from);
    // The node's own UDP answers (acknowledgements, keep-alive replies):
    // held while a batch is open, sent after its routes.
    void SendNodeAnswer(const char* data, int len, const ACE_INET_Addr& to);
    void GiveBackMemory();
    // Voice the routes could not place: the node checks its sender.
    void RelayAtNode(const VoiceRelay::NodeDatagram& datagram);
    // The work signal: the queued work's share of this pass.
    void OnWorkSignal() override;

    // Every change of who may send voice or who hears whom holds one of
    // these (under the reactor's lock) from before it changes anything until
    // it is done; when the outermost ends, routes holding the change are
    // published. Lines leave only once the reactor's lock is free, so a
    // client never reads the answer to a change before its routes are out.
    class RoutesChange
    {
    public:
        explicit RoutesChange(ServerNode& node);
        ~RoutesChange();
        RoutesChange(const RoutesChange&) = delete;
        RoutesChange& operator=(const RoutesChange&) = delete;

    private:
        ServerNode& m_node;
    };
    // Builds the routes from the node as it stands, under the reactor's lock.
    void PublishRoutes();
    // A change of the routes is done: published now, or when the batch ends.
    void RoutesChanged();
    // A "/op" or "/opme" with a wrong password: counted, and its answer.
    std::string FailedPasswordCommand(const ServerUser& sender, const std::string& target);
    // Text messages by type.
    CmdError SendUserTextMessage(const ServerUserPtr& sender, const TextMessage& msg);
    CmdError SendChannelTextMessage(const ServerUserPtr& sender, const TextMessage& msg);
    CmdError SendBroadcastTextMessage(const ServerUserPtr& sender, const TextMessage& msg);

    bool m_bHosting;
    std::map<int, ServerUserPtr> m_mUsers;
    ServerUsers m_vecAdmins;
    BanList m_bans;
    bool m_bBanSavePending = false;
    bool m_bSaved = false;
    std::chrono::steady_clock::time_point m_lastSave;
    int m_nLastUserID;
    // How many connections one address may hold before they log in.
    ConnectionLimits m_connectionLimits;
    // What the connections of each address may make the server log.
    AddressLogAllowances m_addressLogs;
    Acceptor m_acceptor;
    // Both threads send on its socket without a lock: the kernel sends each
    // datagram whole, and voice must not wait behind an acknowledgement.
    PacketHandler m_packetHandler;
    ServerChannelPtr m_pChannels;
    std::set<std::string> m_setAdminIPs;
    FileStore m_files;
    std::multimap<int, FileStreamInfo> m_mFileStreams;
    long m_nOneSecTimerID;
    std::set<int> m_setUpdateUsers;
    // When each user's state was last told.
    std::map<int, std::chrono::steady_clock::time_point> m_lastUserUpdates;
    IDGenerator m_channelIDs;
    ChannelMakers m_channelMakers;
    PasswordGuesses m_passwordGuesses;
    ACE_Reactor* m_pCmdReactor;
    ACE_Time_Value m_startTime;
    uint64_t m_nLastVoiceTX;
    uint64_t m_nLastVoiceRX;
    uint64_t m_nVoiceTXPerSec;
    uint64_t m_nVoiceRXPerSec;
    int m_nUsersPeak;
    int m_nUsersServed;
    ServerNodeListener* m_pListener;
    ServerNodeProperties m_properties;
    // Nesting of RoutesChange and RoutesBatch, under the reactor's lock;
    // routes changed in the open batch; answers waiting for its end.
    int m_nRoutesChanges = 0;
    int m_nRoutesBatches = 0;
    bool m_bRoutesStale = false;
    struct NodeAnswer
    {
        std::vector<char> bytes;
        ACE_INET_Addr to;
    };
    std::vector<NodeAnswer> m_vecNodeAnswers;
    // Connections with lines left for a later pass, in turn.
    std::deque<std::weak_ptr<ServerUser>> m_lineWork;
    std::vector<std::weak_ptr<ServerUser>> m_delayedLineWork;
    std::deque<std::weak_ptr<ServerUser>> m_outputWork;
    uint64_t m_nLinesQueued = 0;
    uint64_t m_nBytesQueued = 0;
    TextDrops m_textDrops;
    size_t m_nReleasedBytes = 0;
    // The command thread's relay of handed-over voice.
    std::vector<const ACE_INET_Addr*> m_vecNodeRouteAddrs;
    std::vector<VoiceRelay::OutgoingDatagram> m_vecNodeRelayed;
    // The UDP thread's work, and the routes and hand-overs it shares with ours.
    VoiceRelay m_relay;
    WorkSignal m_workSignal;
};

} // namespace server
} // namespace velmoran

#endif
