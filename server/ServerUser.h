#ifndef VELMORAN_SERVER_SERVERUSER_H
#define VELMORAN_SERVER_SERVERUSER_H

#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/StreamHandler.h"
#include "core/User.h"
#include "server/BannedUser.h"
#include "server/ConnectionLimits.h"
#include "server/FileStreamInfo.h"
#include "server/IPv4Address.h"
#include "server/LineIntake.h"
#include "server/LogAllowance.h"
#include "server/LoginBurst.h"
#include "server/ServerChannel.h"
#include "server/ServerFileTransfer.h"
#include "server/ServerNodeProperties.h"
#include "server/ServerPointers.h"
#include "server/SubscriptionBits.h"
#include "server/TextShares.h"
#include "server/TransferConnection.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

class ServerNode;

// The server's side of one TCP connection: cuts its bytes into command
// lines, checks rights, calls the node and writes replies and events.
class ServerUser : public velmoran::User,
                   public StreamListener,
                   public ConnectionLimits::Connection,
                   public LoginBurst::Receiver,
                   public std::enable_shared_from_this<ServerUser>,
                   private LineIntake::Owner
{
public:
    // A login burst's next lines are written while less than this is queued.
    static const size_t BURST_MARK = 0x10000;

    ServerUser(int userid, ServerNode* node, StreamHandler* stream);
    ~ServerUser() override;

    ServerUser(const ServerUser&) = delete;
    ServerUser& operator=(const ServerUser&) = delete;

    // StreamListener
    void OnOpened() override;
    void OnClosed() override;
    void OnReceive(const char* data, int len, bool& keep) override;
    void OnSendReady() override;
    ssize_t ReceiveFromSocket(ACE_HANDLE socket, bool& keep) override { return m_transfer.ReceiveFromSocket(socket, keep); }
    bool IsReceivePaused() const override { return m_intake.IsPending(); }

    // A text for this connection is dropped (not the connection) while its
    // output holds more than this, or when its sender has its share of the
    // texts waiting here (TextShares). State changes are never dropped:
    // they alone can fill the queue to its limit, which ends a connection
    // that does not read.
    static constexpr size_t TEXT_QUEUE_SHARE = StreamHandler::MAX_QUEUED_BYTES / 2;
    // The socket's own send buffer, once logged in: what waits in the kernel
    // waits outside the queue's bounds, in front of every line.
    static constexpr int COMMAND_SEND_BUFFER = 0x8000;
    // Who pays for the log lines made for this connection: the connection,
    // within what its address may log (SetAddressLog).
    LogCharge& GetLogCharge() { return m_logAllowance; }
    void SetAddressLog(const std::shared_ptr<LogAllowance>& address) { m_logAllowance.DrawAlsoFrom(address); }
    // The next share of lines already received; called by the node.
    void ContinueLines();
    // At the node's tick, for a connection that asked for it: reading goes
    // on if it waited for the passed-over bytes' or the dropped texts'
    // allowance, then the lines.
    void ContinueAfterTick();
    // A text of the line being processed was dropped by a receiver.
    void TextDropped() { m_intake.TextDropped(); }
    // Has the lines queued so far written: at once after a share of this
    // connection's own commands, by the node in turn for the others.
    void FlushOutput();
    // Memory held for this connection's output: the queue's blocks with
    // their bookkeeping and the lines waiting behind a login burst.
    size_t GetQueuedFootprint() const;

    // Closes the connection; without `notify` no callback reaches this user.
    void Disconnect(bool notify);
    // After "quit" the lines queued before it are still written, and the
    // connection closes once they are out, or after QUIT_FLUSH_SECONDS of
    // the node's ticks at the latest: a peer that does not read is not
    // waited for. Nothing read or made for it after the quit is kept.
    static const int QUIT_FLUSH_SECONDS = 5;
    bool IsQuitting() const { return m_nQuitTicks >= 0; }
    // A tick of the node's timer for a quitting connection.
    void QuitTick();
    ACE_INET_Addr GetRemoteAddress() const;
    ACE_Time_Value GetLoginDuration() const;
    void ProcessCommand(const std::string& line, bool& keep);

    // State kept for the node.
    bool IsAuthorized() const { return m_bAuthorized; }
    void SetAuthorized(bool authorized) { m_bAuthorized = authorized; }
    const std::string& GetProtocol() const { return m_protocol; }
    void SetProtocol(const std::string& protocol) { m_protocol = protocol; }
    bool IsHelloReceived() const { return m_bHelloReceived; }
    void SetHelloReceived() { m_bHelloReceived = true; }
    int GetIdleSeconds() const { return m_nIdleSeconds; }
    void SetIdleSeconds(int seconds) { m_nIdleSeconds = seconds; }
    // Dropped for inactivity: it is closing, and dropped only once however
    // long its end takes to come back.
    bool IsDropped() const { return m_bDropped; }
    void SetDropped() { m_bDropped = true; }
    ServerChannelPtr GetChannel() const { return m_channel.lock(); }
    void SetChannel(const ServerChannelPtr& channel) { m_channel = channel; }
    bool IsFileTransfer() const { return m_transfer.IsActive(); }
    // A connection that has carried a file transfer and never logged in:
    // it has no name to be logged under.
    bool IsTransferConnection() const { return m_transfer.HasCarried() && !m_bAuthorized; }
    bool IsInbound() const { return m_transfer.IsInbound(); }
    int GetTransferID() const { return m_transfer.GetTransferID(); }
    ConnectionLimits::Standing GetStanding() const override;
    int GetInterceptFlags() const { return m_nInterceptFlags; }
    // When the UDP address last moved to another source.
    std::chrono::steady_clock::time_point GetUdpMoveTime() const { return m_udpMoveTime; }
    void SetUdpMoveTime(std::chrono::steady_clock::time_point time) { m_udpMoveTime = time; }
    void SetInterceptFlags(int flags) { m_nInterceptFlags = flags; }

    // Subscriptions.
    int GetSubscriptions(const ServerUser& user) const;
    // The sorted ids whose voice this user's own entries decide: an
    // administrator hears these (and what it intercepts), anybody else hears
    // its channel and the administrators but these.
    std::vector<int> GetAudioExceptions() const;
    // Whether `userid` is among GetAudioExceptions().
    bool HasAudioException(int userid) const;
    void Subscribe(const ServerUser& user, int bits);
    void Unsubscribe(const ServerUser& user, int bits);
    // Drops what this user subscribed or unsubscribed for a departed id.
    void ForgetSubscriptions(int userid);

    // File transfers.
    void CloseTransfer() { m_transfer.Close(); }
    // The connection; NULL once it is closed.
    StreamHandler* GetStream() const { return m_stream; }

    // Line writers. While a login burst is being written, every other line
    // for this connection waits behind it, in order.
    void TransmitCommand(const std::string& line);
    // Writes `burst` as the connection drains, after what waits already.
    void StartLoginBurst(std::unique_ptr<LoginBurst> burst);
    // Lines still waiting behind a login burst.
    bool HasWaitingLines() const { return !m_waiting.empty(); }
    // A text message from `senderid`: written unless this connection's
    // output is too far behind for texts (TEXT_QUEUE_SHARE) or the sender
    // has its share of the texts waiting here; the sender is charged for it
    // either way. Whether it was written.
    bool TransmitText(const std::string& line, int senderid);
    // An event line for a logged-in receiver. A fan-out formats the line
    // once (Format*, once per variant a receiver may see) and hands the
    // same text to each receiver.
    void TransmitEvent(const std::string& line);
    // Whose whole state a state line tells: a user's ("updateuser") or a
    // channel's ("updatechannel"); their ids are counted apart.
    enum StateKind
    {
        STATE_USER = 1,
        STATE_CHANNEL = 2
    };
    // An event that tells the whole state of a subject: for a receiver
    // whose output is behind (STATE_MARK), it waits in the connection's
    // own list, where a newer state of the same subject takes its place at
    // the end.
    void TransmitState(const std::string& line, StateKind kind, int id);
    static constexpr size_t STATE_MARK = 0x8000;
    static std::string FormatLoggedIn(const ServerUser& user);
    static std::string FormatLoggedOut(const ServerUser& user);
    static std::string FormatAddUser(const ServerUser& user, const ServerChannel& channel);
    static std::string FormatUpdateUser(const ServerUser& user);
    static std::string FormatRemoveUser(const ServerUser& user, const ServerChannel& channel);
    // Administrators see the channel's passwords; the others only whether it has one.
    static std::string FormatChannelLine(const char* command, const ServerChannel& channel, bool admin,
                                         bool showallusers);
    static std::string FormatRemoveChannel(const ServerChannel& channel);
    // "messagedeliver"; `channelid` is that of the message's channel path.
    static std::string FormatTextMessage(const ServerUser& sender, const TextMessage& msg, int channelid);
    void DoWelcome(const ServerNodeProperties& properties);
    void DoAccepted();
    void DoError(int number);
    void DoOk();
    void DoDone();
    void DoPong();
    void DoYouAre();
    void DoPwc();
    void DoLoggedIn(const ServerUser& user) override;
    void DoLoggedOut(const ServerUser& user);
    void DoLoggedOut();
    void DoAddUser(const ServerUser& user, const ServerChannel& channel) override;
    void DoUpdateUser(const ServerUser& user);
    void DoRemoveUser(const ServerUser& user, const ServerChannel& channel);
    void DoAddChannel(const ServerChannel& channel) override;
    void DoUpdateChannel(const ServerChannel& channel);
    void DoRemoveChannel(const ServerChannel& channel);
    void DoJoinedChannel(const ServerChannel& channel);
    void DoLeftChannel(const ServerChannel& channel);
    void DoServerUpdate(const ServerNodeProperties& properties) override;
    void DoTextMessage(const ServerUser& sender, const TextMessage& msg);
    void DoUserBanned(const BannedUser& ban);
    void DoAddFile(const ChannelFile& file, const ServerChannel& channel) override;
    void DoRemoveFile(const std::string& filename, const ServerChannel& channel);
    void DoFileShareInfo() override;
    void DoFileAccepted(const ServerFileTransfer& transfer);
    void DoFileRejected(int number);
    void DoFileReady();
    void DoFileDeliver(const ServerFileTransfer& transfer);
    void DoFileCompleted();
    void DoOpenStream(int from, const FileStreamInfo& stream) override;
    void DoCloseStream(int from, int to);
    void DoSubscribersResult(int userid, int bits, const std::set<int>& subscribers);
    // A tree dump, breadth first from the channel given (a login burst
    // takes its own, LoginBurst).
    void DoAddFiles(const ServerChannelPtr& channel, bool recursive);

    // Command handlers; each returns the error to answer, 0 when it has
    // answered itself or needs no answer.
    CmdError HandleLogin(const PropertyMap& props, bool& keep);
    CmdError HandleLogout(const PropertyMap& props, bool& keep);
    CmdError HandleChangeNick(const PropertyMap& props, bool& keep);
    CmdError HandlePing(const PropertyMap& props, bool& keep);
    CmdError HandleJoinChannel(const PropertyMap& props, bool& keep);
    CmdError HandleLeaveChannel(const PropertyMap& props, bool& keep);
    CmdError HandlePwc(const PropertyMap& props, bool& keep);
    CmdError HandleWhoAmI(const PropertyMap& props, bool& keep);
    CmdError HandleChangeStatus(const PropertyMap& props, bool& keep);
    CmdError HandleMessage(const PropertyMap& props, bool& keep);
    CmdError HandleKick(const PropertyMap& props, bool& keep);
    CmdError HandleAdminLogin(const PropertyMap& props, bool& keep);
    CmdError HandleMakeChannel(const PropertyMap& props, bool& keep);
    CmdError HandleUpdateChannel(const PropertyMap& props, bool& keep);
    CmdError HandleRemoveChannel(const PropertyMap& props, bool& keep);
    CmdError HandleMoveUser(const PropertyMap& props, bool& keep);
    CmdError HandleUpdateServer(const PropertyMap& props, bool& keep);
    CmdError HandleUpdateAdmin(const PropertyMap& props, bool& keep);
    CmdError HandleSaveConfig(const PropertyMap& props, bool& keep);
    CmdError HandleOp(const PropertyMap& props, bool& keep);
    CmdError HandleBan(const PropertyMap& props, bool& keep);
    CmdError HandleUnban(const PropertyMap& props, bool& keep);
    CmdError HandleListBans(const PropertyMap& props, bool& keep);
    CmdError HandleRegSendFile(const PropertyMap& props, bool& keep);
    CmdError HandleRegRecvFile(const PropertyMap& props, bool& keep);
    CmdError HandleSendFile(const PropertyMap& props, bool& keep);
    CmdError HandleRecvFile(const PropertyMap& props, bool& keep);
    CmdError HandleFileDeliver(const PropertyMap& props, bool& keep);
    CmdError HandleFileShare(const PropertyMap& props, bool& keep);
    CmdError HandleDeleteFile(const PropertyMap& props, bool& keep);
    CmdError HandleSubscribe(const PropertyMap& props, bool& keep);
    CmdError HandleUnsubscribe(const PropertyMap& props, bool& keep);
    CmdError HandleQuerySubscribers(const PropertyMap& props, bool& keep);
    CmdError HandleOpenStream(const PropertyMap& props, bool& keep);
    CmdError HandleCloseStream(const PropertyMap& props, bool& keep);

private:
    struct CommandEntry;
    // The command table: name, gates, handler.
    static const CommandEntry s_commands[];

    CmdError HandleQuit(const PropertyMap& props, bool& keep);
    CmdError HandleSubscription(const PropertyMap& props, bool subscribe);
    CmdError RegisterFileTransfer(const PropertyMap& props, bool inbound);
    // Gates that `gates` (a set of gate bits) lets through; else the error.
    CmdError CheckGates(unsigned gates) const;
    static std::string FormatUserLine(const char* command, const ServerUser& user, const ServerChannel* channel,
                                      bool tcpFallback);
    // Reports writing an event to a connection that is not logged in.
    void CheckEventReceiver() const;
    // Queues a line on the connection; a full queue ends the connection.
    void SendLine(const std::string& line);
    // Moves waiting lines and burst lines to the connection while it holds
    // less than BURST_MARK.
    void WriteWaiting();
    // Ends the connection when what waits and what is queued pass the
    // outgoing limit: a peer that does not read is dropped.
    void CheckWaitingBytes();
    void ForgetWaiting();
    // Runs one share of the complete lines, charged to this connection.
    void ProcessLines(bool& keep);
    // LineIntake::Owner
    bool IsIntakeOpen() const override { return m_stream != nullptr; }
    bool IsIntakeQuitting() const override { return IsQuitting(); }
    void PauseIntakeReading(bool pause) override;
    void SetIntakeSmallReads(bool small) override;
    void DelayIntake() override;
    void QueueIntake() override;
    void ProcessIntakeLine(const std::string& line, bool& keep) override { ProcessCommand(line, keep); }
    bool IsCreditUnbounded() const override { return IsAdmin(); }
    uint64_t GetLinesQueuedForOthers() const override;
    uint64_t GetBytesQueued() const override;
    // Closes a quitting connection once what it still had to write is out.
    void EndQuitWhenWritten();

    bool m_bAuthorized;
    StreamHandler* m_stream;
    // A connection we closed that has not reported its end yet; it still
    // calls back into us until then.
    StreamHandler* m_closingStream = nullptr;
    std::string m_protocol;
    ServerNode* m_pServerNode;
    bool m_bHelloReceived;
    int m_nIdleSeconds;
    bool m_bDropped = false;
    std::weak_ptr<ServerChannel> m_channel;
    ACE_Time_Value m_loginTime;
    LineIntake m_intake;
    // Ticks since "quit" while its answers are written; -1 before any quit.
    int m_nQuitTicks = -1;
    // Lines queued and the node asked to have them written.
    bool m_bOutputQueued = false;
    // Lines ever queued for this connection.
    uint64_t m_nLinesQueued = 0;
    // The texts waiting in this connection's output, by sender.
    TextShares m_textShares;
    std::chrono::steady_clock::time_point m_udpMoveTime;
    TransferConnection m_transfer;
    int m_nInterceptFlags;
    std::map<int, int> m_mSubscriptions;
    std::map<int, int> m_mUnsubscriptions;
    // What this connection's lines may make the server log.
    LogAllowance m_logAllowance;

    // A line, or a login burst, that waits for the ones before it.
    struct Waiting
    {
        std::string line;
        std::unique_ptr<LoginBurst> burst;
        uint64_t subject = 0; // of a state line (kind and id), else 0
    };
    std::deque<Waiting> m_waiting;
    // The state lines in m_waiting by subject: at most one each.
    std::map<uint64_t, Waiting*> m_waitingStates;
    // The lines' bytes and the bursts' footprints in m_waiting.
    size_t m_nWaitingBytes = 0;
    // Lines written now belong to the burst being written.
    bool m_bWritingBurst = false;
};

} // namespace server
} // namespace velmoran

#endif
