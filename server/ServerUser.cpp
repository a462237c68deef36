/*
 * Runs one client connection of the server: bytes from the stream go either to the file transfer
 * or to the line intake, whose complete lines come back through ProcessCommand and are matched
 * against the command table. Each command is checked against its gates and, where the node asks
 * for it, a password turn, before its handler runs; handlers read the parsed properties and mostly
 * hand the work to ServerNode. Output is flushed after each batch of lines, and log lines caused
 * by this connection are charged to its own allowance. Closing is two-stage: Disconnect detaches
 * or keeps the stream for a close report, and OnClosed then tells the node the user has gone.
 */
#include "server/ServerUser.h"

#include "core/Commands.h"
#include "core/Log.h"
#include "core/ScopedLogCharge.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerNode.h"
#include "server/TextBounds.h"

#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velmoran {
namespace server {

namespace {

// Sent when a text message's content or a status message is missing.
const CmdError ERR_MISSING_TEXT = 2025;

// Gates, tested in this order; the first that fails answers the command.
enum Gate : unsigned
{
    // Each gate is a distinct bit so that a command's entry can combine several with "|";
    // CheckGates tests them in the order declared here.
    GATE_L = 1,   // logged in
    GATE_LA = 2,  // logged in, or an administrator
    GATE_U = 4,   // not an administrator
    GATE_A = 8,   // an administrator
    GATE_N = 16,  // not logged in
    GATE_H = 32,  // heard on UDP
};

} // namespace

// One row of the command table: the command word, the OR of the gates it must pass, and the member
// handler that runs once they pass.
struct ServerUser::CommandEntry
{
    // Compared with the line's command word ignoring case, so "LOGIN" and "login" select the same
    // row.
    const char* name;
    // Zero means no gate, as for "quit", "ping" and "filedeliver", which are accepted in any
    // state.
    unsigned gates;
    // The handler may set keep to false to end the connection; its return value, if not success,
    // is sent back as an error.
    CmdError (ServerUser::*handler)(const PropertyMap& props, bool& keep);
};

// Compared in this order, ignoring case; the first match decides.
const ServerUser::CommandEntry ServerUser::s_commands[] = {
    {"quit", 0, &ServerUser::HandleQuit},
    {"login", GATE_U | GATE_N | GATE_H, &ServerUser::HandleLogin},
    {"logout", GATE_L, &ServerUser::HandleLogout},
    {"changenick", GATE_L, &ServerUser::HandleChangeNick},
    {"ping", 0, &ServerUser::HandlePing},
    {"join", GATE_L | GATE_U, &ServerUser::HandleJoinChannel},
    {"leave", GATE_L | GATE_U, &ServerUser::HandleLeaveChannel},
    {"pwc", GATE_L, &ServerUser::HandlePwc},
    {"whoami", GATE_L | GATE_U, &ServerUser::HandleWhoAmI},
    {"changestatus", GATE_L, &ServerUser::HandleChangeStatus},
    {"message", GATE_L, &ServerUser::HandleMessage},
    {"kick", GATE_L, &ServerUser::HandleKick},
    {"admin", GATE_N, &ServerUser::HandleAdminLogin},
    {"makechannel", GATE_L | GATE_A, &ServerUser::HandleMakeChannel},
    {"updatechannel", GATE_L | GATE_A, &ServerUser::HandleUpdateChannel},
    {"removechannel", GATE_L | GATE_A, &ServerUser::HandleRemoveChannel},
    {"moveuser", GATE_L | GATE_A, &ServerUser::HandleMoveUser},
    {"updateserver", GATE_A, &ServerUser::HandleUpdateServer},
    {"updateadmin", GATE_A, &ServerUser::HandleUpdateAdmin},
    {"saveconfig", GATE_A, &ServerUser::HandleSaveConfig},
    {"op", GATE_L, &ServerUser::HandleOp},
    {"ban", GATE_A, &ServerUser::HandleBan},
    {"unban", GATE_A, &ServerUser::HandleUnban},
    {"listbans", GATE_A, &ServerUser::HandleListBans},
    {"regsendfile", GATE_LA, &ServerUser::HandleRegSendFile},
    {"regrecvfile", GATE_LA, &ServerUser::HandleRegRecvFile},
    {"sendfile", GATE_N, &ServerUser::HandleSendFile},
    {"recvfile", GATE_N, &ServerUser::HandleRecvFile},
    {"filedeliver", 0, &ServerUser::HandleFileDeliver},
    // Changes a server-wide setting, so administrators only.
    {"fileshare", GATE_LA | GATE_A, &ServerUser::HandleFileShare},
    {"deletefile", GATE_L, &ServerUser::HandleDeleteFile},
    {"subscribe", GATE_L, &ServerUser::HandleSubscribe},
    {"unsubscribe", GATE_L, &ServerUser::HandleUnsubscribe},
    {"querysubscribers", GATE_A, &ServerUser::HandleQuerySubscribers},
    {"openstream", GATE_L, &ServerUser::HandleOpenStream},
    {"closestream", GATE_L, &ServerUser::HandleCloseStream},
};

// The intake and the transfer are given this user and call back into it, so it must outlive both;
// the log allowance is keyed by the user id.
ServerUser::ServerUser(int userid, ServerNode* node, StreamHandler* stream)
    : User(userid),
      m_bAuthorized(false),
      m_stream(stream),
      m_pServerNode(node),
      m_bHelloReceived(false),
      m_nIdleSeconds(0),
      m_intake(*this),
      m_transfer(*this, node),
      m_nInterceptFlags(0),
      m_logAllowance(userid)
{
}

// The transfer is closed first, while the user is still whole. Reaching this point with a live
// stream is reported as a failure, and the listener is still detached.
ServerUser::~ServerUser()
{
    CloseTransfer();
    if (m_stream != nullptr)
    {
        VQFAIL("m_stream == NULL");
        // The connection outlives us: it must not call back into a freed user.
        m_stream->SetListener(nullptr);
    }
    // A stream kept only for its close report is also detached so that it does not call back.
    if (m_closingStream != nullptr)
        m_closingStream->SetListener(nullptr);
}

// Collects the state the connection limits judge by; a transfer counts as present whenever the
// transfer id is nonzero.
ConnectionLimits::Standing ServerUser::GetStanding() const
{
    ConnectionLimits::Standing standing;
    standing.loggedIn = IsAuthorized();
    standing.admin = IsAdmin();
    standing.transfer = GetTransferID() != 0;
    return standing;
}

void ServerUser::OnOpened()
{
    VQASSERT(m_stream);
}

// The local reference keeps this object alive until the end of this method, even after the node
// has let go of it.
void ServerUser::OnClosed()
{
    // The node drops its reference to us in UserDisconnected.
    ServerUserPtr self = weak_from_this().lock();
    // Memory is credited back only if Disconnect has not already done so: Disconnect clears
    // m_stream right after its own credit, so the footprint is never returned twice.
    if (m_stream != nullptr)
        m_pServerNode->NoteReleasedMemory(GetQueuedFootprint() + StreamHandler::RECV_BUFFER_SIZE);
    m_stream = nullptr;
    m_closingStream = nullptr;
    m_intake.Stop();
    ForgetWaiting();
    {
        // The lines of its end are this connection's too.
        const ScopedLogCharge charge(m_logAllowance);
        m_pServerNode->UserDisconnected(GetUserID());
    }
    // The allowance is closed only after the node's disconnect handling, whose log lines are still
    // charged to it.
    m_logAllowance.Close();
}

void ServerUser::OnReceive(const char* data, int len, bool& keep)
{
    // A read of zero or fewer bytes is reported and ignored rather than passed on.
    if (len <= 0)
    {
        VQFAIL("len>0");
        return;
    }
    VQASSERT(m_pServerNode->IsInReactorThread());
    // A command may end this connection and the node's reference with it.
    ServerUserPtr self = weak_from_this().lock();

    // While a file upload is being received, every byte is file data and bypasses line parsing and
    // the quit check.
    if (m_transfer.IsReceiving())
    {
        const ScopedLogCharge charge(m_logAllowance);
        m_transfer.ReceiveFileData(data, len, keep);
        return;
    }
    if (IsQuitting())
        return; // only the peer's end still matters

    // Append may set keep to false, and then no lines are processed and nothing is flushed.
    m_intake.Append(data, static_cast<size_t>(len), keep);
    if (!keep)
        return;
    // Answers produced by all the lines of this read go out together in the single flush that
    // follows.
    ProcessLines(keep);
    FlushOutput();
}

void ServerUser::PauseIntakeReading(bool pause)
{
    if (m_stream != nullptr)
        m_stream->PauseReading(pause);
}

// Small reads shrink the receive buffer while lines are being skipped; going back to the full size
// is left out while a transfer is active, so the transfer's buffer size is not overridden.
void ServerUser::SetIntakeSmallReads(bool small)
{
    if (m_stream == nullptr)
        return;
    if (small)
        m_stream->SetRecvBufferSize(LineIntake::SKIPPED_LINE_READ_SIZE);
    else if (!m_transfer.IsActive())
        m_stream->SetRecvBufferSize(StreamHandler::RECV_BUFFER_SIZE);
}

// The node holds only a weak reference, so line work delayed or queued for a user that has since
// gone is not done.
void ServerUser::DelayIntake()
{
    m_pServerNode->DelayLineWork(weak_from_this());
}

void ServerUser::QueueIntake()
{
    m_pServerNode->QueueLineWork(weak_from_this());
}

// Subtracts this connection's own queued lines from the node's total; for example, with 10 lines
// queued on the node and 4 of them ours, 6 are queued for others.
uint64_t ServerUser::GetLinesQueuedForOthers() const
{
    return m_pServerNode->GetLinesQueued() - m_nLinesQueued;
}

uint64_t ServerUser::GetBytesQueued() const
{
    return m_pServerNode->GetBytesQueued();
}

void ServerUser::ContinueAfterTick()
{
    m_intake.TickPassed();
    ContinueLines();
}

// Resumes line work that the intake held back; without pending lines or with the stream already
// gone there is nothing to do.
void ServerUser::ContinueLines()
{
    if (!m_intake.IsPending() || m_stream == nullptr)
        return;
    ServerUserPtr self = weak_from_this().lock();
    m_intake.ResumeReading();
    bool keep = true;
    ProcessLines(keep);
    FlushOutput();
    // Unlike OnReceive, where the caller acts on keep, here the connection is closed directly,
    // with the close report kept.
    if (!keep)
        Disconnect(true);
}

// Both guards are scoped objects, so the log charge and the route batch last exactly as long as
// the intake's processing.
void ServerUser::ProcessLines(bool& keep)
{
    // What these lines make the server log is this connection's to pay.
    const ScopedLogCharge charge(m_logAllowance);
    // The share's changes of the routes are published once, at its end.
    const ServerNode::RoutesBatch batch(*m_pServerNode);
    m_intake.ProcessLines(keep);
}

void ServerUser::OnSendReady()
{
    const ScopedLogCharge charge(m_logAllowance);
    // While a download is sending, readiness goes only to file data; otherwise queued lines are
    // written and a pending quit may end.
    if (m_transfer.IsSending())
        m_transfer.SendFileData();
    else
    {
        WriteWaiting();
        EndQuitWhenWritten();
    }
}

void ServerUser::EndQuitWhenWritten()
{
    // A quitting connection is closed once nothing is left in our waiting lines or in the stream's
    // own queue.
    if (IsQuitting() && m_stream != nullptr && m_waiting.empty() && m_stream->msg_queue()->is_empty())
        Disconnect(true);
}

void ServerUser::QuitTick()
{
    // The tick count is restarted by HandleQuit, so a quit that never finishes writing is closed
    // after QUIT_FLUSH_SECONDS ticks.
    if (IsQuitting() && ++m_nQuitTicks >= QUIT_FLUSH_SECONDS)
        Disconnect(true);
}

// With notify the stream is kept in m_closingStream so its close still reaches OnClosed; without
// it the listener is detached first and no close report arrives.
void ServerUser::Disconnect(bool notify)
{
    if (m_stream != nullptr)
        m_pServerNode->NoteReleasedMemory(GetQueuedFootprint() + StreamHandler::RECV_BUFFER_SIZE);
    m_intake.Stop();
    ForgetWaiting();
    // A second call after the stream is gone only matters when it is silent and a report is still
    // pending.
    if (m_stream == nullptr)
    {
        // Closed before with a report to come: a silent disconnect cancels it.
        if (!notify && m_closingStream != nullptr)
        {
            m_closingStream->SetListener(nullptr);
            m_closingStream = nullptr;
        }
        return;
    }
    StreamHandler* stream = m_stream;
    m_stream = nullptr;
    if (notify)
        m_closingStream = stream;
    else
        stream->SetListener(nullptr);
    stream->Close();
}

// Without a stream the default-constructed address is returned.
ACE_INET_Addr ServerUser::GetRemoteAddress() const
{
    ACE_INET_Addr addr;
    if (m_stream != nullptr)
        m_stream->peer().get_remote_addr(addr);
    return addr;
}

// Measured from the time recorded when a login succeeded.
ACE_Time_Value ServerUser::GetLoginDuration() const
{
    return ACE_OS::gettimeofday() - m_loginTime;
}

// The first failing gate decides the error. For "login" (U, N and H), an administrator gets
// VQ3_ERR_NOT_USER before the logged-in check is reached; for "fileshare" (LA and A), a logged-in
// user who is not an administrator passes LA and fails A with VQ3_ERR_NOT_ADMIN.
CmdError ServerUser::CheckGates(unsigned gates) const
{
    if ((gates & GATE_L) && !IsAuthorized())
        return VQ3_ERR_NOT_LOGGEDIN;
    if ((gates & GATE_LA) && !IsAuthorized() && !IsAdmin())
        return VQ3_ERR_NOT_LOGGEDIN;
    if ((gates & GATE_U) && IsAdmin())
        return VQ3_ERR_NOT_USER;
    if ((gates & GATE_A) && !IsAdmin())
        return VQ3_ERR_NOT_ADMIN;
    if ((gates & GATE_N) && IsAuthorized())
        return VQ3_ERR_ALREADY_LOGGEDIN;
    if ((gates & GATE_H) && !m_bHelloReceived)
        return VQ3_ERR_UDP_CONNECT_FAILED;
    return VQ3_SUCCESS;
}

void ServerUser::ProcessCommand(const std::string& line, bool& keep)
{
    if (LineIntake::IsUnknownStandIn(line))
    {
        DoError(VQ3_ERR_UNKNOWN_COMMAND);
        return;
    }
    std::string cmd;
    // The command word is taken before the length check, but nothing uses it until the line has
    // passed that check.
    GetCommand(line, cmd);
    // Past the work bound a line is refused unread: no command needs that
    // much. Nothing legitimate carries a NUL, and C strings (the log) end there.
    if (line.size() > LineIntake::MAX_COMMAND_LENGTH || line.find('\0') != std::string::npos)
    {
        DoError(VQ3_ERR_SYNTAX_ERROR);
        return;
    }
    // Parsed once: the handler reads the properties from here. A line
    // without a blank has no properties and no syntax error.
    PropertyMap properties;
    size_t repeats = 0;
    if (line.find(' ') != std::string::npos && !ExtractProperties(line, properties, repeats))
    {
        DoError(VQ3_ERR_SYNTAX_ERROR);
        return;
    }
    // A repeated property is reported as a failure but does not stop the command.
    if (repeats > 0)
        VQFAIL("properties.find(prop) == properties.end()");
    // Text bounds are checked on the parsed properties before any command is matched, so even an
    // unknown command with oversized text is refused with the bounds error.
    const CmdError bounds = CheckTextBounds(properties);
    if (bounds != VQ3_SUCCESS)
    {
        DoError(bounds);
        return;
    }
    for (const CommandEntry& entry : s_commands)
    {
        if (!EqualsNoCase(cmd, std::string(entry.name)))
            continue;
        CmdError err = CheckGates(entry.gates);
        // A guess whose turn has not come is refused at once rather than
        // held: the connection's other lines (its pings) go on meanwhile.
        std::string target;
        CmdError refusal = VQ3_SUCCESS;
        // The password turn is asked for only when the gates passed and the node says this command
        // and its properties carry a password; a refused turn sends the error the node supplied.
        if (err == VQ3_SUCCESS && m_pServerNode->ChecksPassword(cmd, properties, target, refusal) &&
            !m_pServerNode->TakePasswordTurn(*this, target))
            err = refusal;
        if (err == VQ3_SUCCESS)
            err = (this->*entry.handler)(properties, keep);
        // What an administrator did is on record, whatever came of it: the
        // commands only administrators may give, and operators made or removed.
        if (IsAdmin() && ((entry.gates & GATE_A) || entry.handler == &ServerUser::HandleOp))
            m_pServerNode->ReportAdminCommand(shared_from_this(), entry.name, properties, err);
        if (err != VQ3_SUCCESS)
            DoError(err);
        return;
    }
    // Reached only when no table entry matched the command word.
    DoError(VQ3_ERR_UNKNOWN_COMMAND);
}

// ---------------------------------------------------------------- handlers

CmdError ServerUser::HandleQuit(const PropertyMap& /*props*/, bool& keep)
{
    // The answers to the lines before the quit go out first (a client may
    // send its last commands and the quit in one write).
    if (m_transfer.IsActive() || m_stream == nullptr || GetQueuedFootprint() == 0)
    {
        // Closes at once when a transfer is active, the stream is gone, or nothing is queued to
        // write; keep set to false makes the caller drop the connection.
        keep = false;
        return VQ3_SUCCESS;
    }
    // Otherwise the quit waits: the tick count restarts and reading is unpaused so that the peer's
    // close is noticed.
    m_nQuitTicks = 0;
    m_stream->PauseReading(false); // the peer's end is still seen
    return VQ3_SUCCESS;
}

// Properties are stored as soon as they are read, so a login failing on a later missing property
// leaves the earlier ones, such as protocol and nickname, already set.
CmdError ServerUser::HandleLogin(const PropertyMap& props, bool& /*keep*/)
{
    std::string protocol, nickname, serverpassword, version;
    int bandmode = 0, framesize = 0, encodedframesize = 0, fpp = 0;
    if (!GetProperty(props, "protocol", protocol))
        return VQ3_ERR_MISSING_PROTOCOL;
    m_protocol = protocol;
    if (!GetProperty(props, "nickname", nickname))
        return VQ3_ERR_MISSING_NICKNAME;
    SetNickname(nickname);
    if (!GetProperty(props, "serverpassword", serverpassword))
        return VQ3_ERR_MISSING_PASSWORD;
    if (!GetProperty(props, "bandmode", bandmode))
        return VQ3_ERR_MISSING_BANDMODE;
    SetBandMode(bandmode);
    if (!GetProperty(props, "framesize", framesize))
        return VQ3_ERR_MISSING_FRAMESIZE;
    SetFrameSize(framesize);
    if (!GetProperty(props, "encodedframesize", encodedframesize))
        return VQ3_ERR_MISSING_ENCODEDFRAMESIZE;
    SetEncodedFrameSize(encodedframesize);
    if (!GetProperty(props, "fpp", fpp))
        return VQ3_ERR_MISSING_FPP;
    SetFramesPerPacket(fpp);
    if (!GetProperty(props, "version", version))
        return VQ3_ERR_MISSING_VERSION;
    SetVersion(version);

    // The node decides the login, including the server password; only on success is the reply sent
    // and the login time recorded.
    CmdError err = m_pServerNode->UserLogin(shared_from_this(), serverpassword);
    if (err != VQ3_SUCCESS)
        return err;
    DoDone();
    m_loginTime = ACE_OS::gettimeofday();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleLogout(const PropertyMap& /*props*/, bool& /*keep*/)
{
    return m_pServerNode->UserLogout(shared_from_this());
}

CmdError ServerUser::HandleChangeNick(const PropertyMap& props, bool& /*keep*/)
{
    std::string nickname;
    if (!GetProperty(props, "nickname", nickname))
        return VQ3_ERR_MISSING_NICKNAME;
    SetNickname(nickname);
    return m_pServerNode->UpdateUser(shared_from_this());
}

CmdError ServerUser::HandlePing(const PropertyMap& /*props*/, bool& /*keep*/)
{
    m_nIdleSeconds = 0;
    DoPong();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleJoinChannel(const PropertyMap& props, bool& /*keep*/)
{
    std::string channel, password, topic, oppassword;
    if (!GetProperty(props, "channel", channel))
        return VQ3_ERR_MISSING_CHANNEL;
    // Password, topic and operator password are optional and stay empty when absent.
    GetProperty(props, "password", password);
    GetProperty(props, "topic", topic);
    GetProperty(props, "oppassword", oppassword);
    return m_pServerNode->JoinChannel(shared_from_this(), channel, password, topic, oppassword);
}

CmdError ServerUser::HandleLeaveChannel(const PropertyMap& /*props*/, bool& /*keep*/)
{
    ServerChannelPtr channel = GetChannel();
    // A user in no channel gets VQ3_ERR_USER_NOT_FOUND.
    if (!channel)
        return VQ3_ERR_USER_NOT_FOUND;
    return m_pServerNode->LeaveChannel(shared_from_this(), channel);
}

CmdError ServerUser::HandlePwc(const PropertyMap& /*props*/, bool& /*keep*/)
{
    DoPwc();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleWhoAmI(const PropertyMap& /*props*/, bool& /*keep*/)
{
    DoYouAre();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleChangeStatus(const PropertyMap& props, bool& /*keep*/)
{
    int statusmode = 0;
    std::string statusmessage;
    // Both properties must be present before either is stored, so a partial change leaves the
    // status untouched.
    if (!GetProperty(props, "statusmode", statusmode))
        return VQ3_ERR_MISSING_STATUSMODE;
    if (!GetProperty(props, "statusmessage", statusmessage))
        return ERR_MISSING_TEXT;
    SetStatusMode(statusmode);
    SetStatusMessage(statusmessage);
    return m_pServerNode->UpdateUser(shared_from_this());
}

CmdError ServerUser::HandleMessage(const PropertyMap& props, bool& /*keep*/)
{
    int type = 0;
    // Types 1 to 3 are accepted; a missing type and one out of range get the same error.
    if (!GetProperty(props, "type", type) || type < 1 || type > 3)
        return VQ3_ERR_MISSING_TYPE;
    std::string channel;
    GetProperty(props, "channel", channel);
    int to = 0;
    // Only type 1 needs a recipient and only type 2 a channel; for other types "to" is sent as 0
    // even if given.
    if (type == 1 && !GetProperty(props, "to", to))
        return VQ3_ERR_MISSING_TO;
    if (type == 2 && channel.empty())
        return VQ3_ERR_MISSING_CHANNEL;
    std::string content;
    if (!GetProperty(props, "content", content))
        return ERR_MISSING_TEXT;

    TextMessage msg;
    msg.msgType = type;
    msg.from = GetUserID();
    msg.to = type == 1 ? to : 0;
    msg.content = content;
    msg.channel = channel;
    CmdError err = m_pServerNode->SendTextMessage(shared_from_this(), msg);
    if (err != VQ3_SUCCESS)
        return err;
    DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleKick(const PropertyMap& props, bool& /*keep*/)
{
    int userid = 0;
    if (!GetProperty(props, "userid", userid))
        return VQ3_ERR_MISSING_USERID;
    // An administrator may kick anyone; others only another user in their own channel, and only
    // while they are its operator.
    if (!IsAdmin())
    {
        ServerChannelPtr channel = GetChannel();
        if (!channel || !channel->UserExists(userid) || userid == GetUserID())
            return VQ3_ERR_USER_NOT_FOUND;
        if (!channel->IsOperator(GetUserID()))
            return VQ3_ERR_NOT_OPERATOR;
    }
    // The target is looked up by id and passed as found; deciding what an unknown id means is left
    // to KickUser.
    return m_pServerNode->KickUser(m_pServerNode->GetUser(userid), weak_from_this().lock());
}

CmdError ServerUser::HandleAdminLogin(const PropertyMap& props, bool& /*keep*/)
{
    std::string username, password, nickname, protocol, version;
    if (!GetProperty(props, "username", username))
        return VQ3_ERR_MISSING_USERNAME;
    if (!GetProperty(props, "password", password))
        return VQ3_ERR_MISSING_PASSWORD;
    // Nickname, protocol and version are optional; a missing protocol sets m_protocol to empty,
    // replacing any value it had.
    GetProperty(props, "nickname", nickname);
    GetProperty(props, "protocol", protocol);
    GetProperty(props, "version", version);
    m_protocol = protocol;
    SetVersion(version);

    CmdError err = m_pServerNode->AdminLogin(shared_from_this(), username, password, nickname);
    if (err != VQ3_SUCCESS)
        return err;
    DoDone();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleMakeChannel(const PropertyMap& props, bool& /*keep*/)
{
    ChannelProperties properties;
    if (!GetProperty(props, "channel", properties.path))
        return VQ3_ERR_MISSING_CHANNEL;
    GetProperty(props, "password", properties.password);
    GetProperty(props, "topic", properties.topic);
    GetProperty(props, "diskquota", properties.diskquota);
    GetProperty(props, "oppassword", properties.oppassword);
    GetProperty(props, "maxusers", properties.maxusers);
    // Channels made by this command are always static.
    properties.staticchannel = true;
    return m_pServerNode->MakeChannel(properties);
}

CmdError ServerUser::HandleUpdateChannel(const PropertyMap& props, bool& /*keep*/)
{
    ChannelProperties properties;
    // Unlike "makechannel", password, topic and the static flag are all required here.
    if (!GetProperty(props, "channel", properties.path))
        return VQ3_ERR_MISSING_CHANNEL;
    if (!GetProperty(props, "password", properties.password))
        return VQ3_ERR_MISSING_PASSWORD;
    if (!GetProperty(props, "topic", properties.topic))
        return VQ3_ERR_MISSING_TOPIC;
    if (!GetProperty(props, "static", properties.staticchannel))
        return VQ3_ERR_MISSING_STATIC;
    GetProperty(props, "diskquota", properties.diskquota);
    GetProperty(props, "oppassword", properties.oppassword);
    GetProperty(props, "maxusers", properties.maxusers);
    return m_pServerNode->UpdateChannel(properties);
}

CmdError ServerUser::HandleRemoveChannel(const PropertyMap& props, bool& /*keep*/)
{
    std::string channel;
    if (!GetProperty(props, "channel", channel))
        return VQ3_ERR_MISSING_CHANNEL;
    return m_pServerNode->RemoveChannel(channel);
}

CmdError ServerUser::HandleMoveUser(const PropertyMap& props, bool& /*keep*/)
{
    std::string destchannel;
    int userid = 0;
    if (!GetProperty(props, "destchannel", destchannel))
        return VQ3_ERR_MISSING_DESTCHANNEL;
    if (!GetProperty(props, "userid", userid))
        return VQ3_ERR_MISSING_USERID;
    // The destination path is resolved from the root and the result is passed on as found, as is
    // the user looked up by id.
    return m_pServerNode->MoveUser(m_pServerNode->GetUser(userid),
                                   FindChannelByPath(m_pServerNode->GetRootChannel(), destchannel));
}

CmdError ServerUser::HandleUpdateServer(const PropertyMap& props, bool& /*keep*/)
{
    // Starts from the current settings, so each property left out keeps its value.
    ServerNodeProperties properties = m_pServerNode->GetProperties();
    GetProperty(props, "channels", properties.allowchannels);
    GetProperty(props, "operators", properties.allowoperators);
    GetProperty(props, "autosave", properties.autosave);
    GetProperty(props, "motd", properties.motd);
    GetProperty(props, "servername", properties.servername);
    GetProperty(props, "serverpassword", properties.serverpassword);
    GetProperty(props, "maxusers", properties.maxusers);
    GetProperty(props, "opmepassword", properties.opmepassword);
    GetProperty(props, "subscriptions", properties.subscriptions);
    // The server password again under its short name, which wins.
    GetProperty(props, "password", properties.serverpassword);
    int port = 0;
    // The port is cast to u_short without a range check; for example 70000 becomes 4464.
    if (GetProperty(props, "hostport", port))
        properties.hostaddr.set_port_number(static_cast<u_short>(port));
    if (GetProperty(props, "soundport", port))
        properties.soundaddr.set_port_number(static_cast<u_short>(port));
    GetProperty(props, "usertimeout", properties.usertimeout);
    // The update always answers success from this handler.
    m_pServerNode->UpdateServer(properties);
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleUpdateAdmin(const PropertyMap& props, bool& /*keep*/)
{
    std::string username, password;
    if (!GetProperty(props, "username", username))
        return VQ3_ERR_MISSING_USERNAME;
    if (!GetProperty(props, "password", password))
        return VQ3_ERR_MISSING_PASSWORD;
    m_pServerNode->UpdateAdmin(username, password);
    DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleSaveConfig(const PropertyMap& /*props*/, bool& /*keep*/)
{
    if (!m_pServerNode->SaveConfig())
        return VQ3_ERR_OPENFILE_FAILED;
    DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleOp(const PropertyMap& props, bool& /*keep*/)
{
    int userid = 0;
    std::string channel;
    if (!GetProperty(props, "userid", userid))
        return VQ3_ERR_MISSING_USERID;
    if (!GetProperty(props, "channel", channel))
        return VQ3_ERR_MISSING_CHANNEL;
    // A non-administrator may act only on the channel they are in, named by a path equal to its
    // own, and only as its operator.
    if (!IsAdmin())
    {
        ServerChannelPtr own = GetChannel();
        if (!own || !ChannelPathsEqual(channel, own->GetChannelPath()) || !own->IsOperator(GetUserID()))
            return VQ3_ERR_NOT_OPERATOR;
    }
    return m_pServerNode->OpUser(FindChannelByPath(m_pServerNode->GetRootChannel(), channel),
                                 m_pServerNode->GetUser(userid));
}

CmdError ServerUser::HandleBan(const PropertyMap& props, bool& /*keep*/)
{
    int userid = 0;
    if (!GetProperty(props, "userid", userid))
        return VQ3_ERR_MISSING_USERID;
    CmdError err = m_pServerNode->BanUser(m_pServerNode->GetUser(userid), weak_from_this().lock());
    if (err != VQ3_SUCCESS)
        return err;
    DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleUnban(const PropertyMap& props, bool& /*keep*/)
{
    std::string address;
    if (!GetProperty(props, "address", address))
        return VQ3_ERR_MISSING_ADDRESS;
    CmdError err = m_pServerNode->Unban(address, weak_from_this().lock());
    if (err != VQ3_SUCCESS)
        return err;
    DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleListBans(const PropertyMap& /*props*/, bool& /*keep*/)
{
    return m_pServerNode->ListBans(*this);
}

// Shared by the two registration commands; inbound marks an upload, which alone needs a file size.
CmdError ServerUser::RegisterFileTransfer(const PropertyMap& props, bool inbound)
{
    ServerFileTransfer transfer;
    if (!GetProperty(props, "channel", transfer.channel))
        return VQ3_ERR_MISSING_CHANNEL;
    if (!GetProperty(props, "filename", transfer.filename))
        return VQ3_ERR_MISSING_FILENAME;
    if (inbound && !GetProperty(props, "filesize", transfer.filesize))
        return VQ3_ERR_MISSING_FILESIZE;
    transfer.userid = GetUserID();
    transfer.inbound = inbound;

    // The node fills in the transfer, including its id, which must then be positive.
    CmdError err = m_pServerNode->AddFileTransfer(*this, transfer);
    if (err != VQ3_SUCCESS)
    {
        // A rejection is answered with its own reply carrying the error, so success is returned to
        // keep ProcessCommand from also sending an error.
        DoFileRejected(err);
        return VQ3_SUCCESS;
    }
    VQASSERT(transfer.transferid > 0);
    DoFileAccepted(transfer);
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleRegSendFile(const PropertyMap& props, bool& /*keep*/)
{
    return RegisterFileTransfer(props, true);
}

CmdError ServerUser::HandleRegRecvFile(const PropertyMap& props, bool& /*keep*/)
{
    return RegisterFileTransfer(props, false);
}

CmdError ServerUser::HandleSendFile(const PropertyMap& props, bool& keep)
{
    int transferid = 0;
    if (!GetProperty(props, "transferid", transferid))
        return VQ3_ERR_MISSING_TRANSFERID;
    // Only one transfer at a time is allowed on a connection.
    if (m_transfer.IsActive())
        return VQ3_ERR_FILETRANSFER_NOT_FOUND; // a download is under way here
    return m_transfer.StartUpload(transferid, keep);
}

CmdError ServerUser::HandleRecvFile(const PropertyMap& props, bool& /*keep*/)
{
    int transferid = 0;
    if (!GetProperty(props, "transferid", transferid))
        return VQ3_ERR_MISSING_TRANSFERID;
    if (m_transfer.IsActive())
        return VQ3_ERR_FILETRANSFER_NOT_FOUND; // a download is under way here
    return m_transfer.StartDownload(transferid);
}

CmdError ServerUser::HandleFileDeliver(const PropertyMap& /*props*/, bool& /*keep*/)
{
    // Raw data only for a download that "recvfile" prepared on this
    // connection, and only after every line before it.
    if (!m_transfer.IsDownloadPrepared() || HasWaitingLines())
        return VQ3_ERR_FILETRANSFER_NOT_FOUND;
    m_transfer.StartSending();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleFileShare(const PropertyMap& props, bool& /*keep*/)
{
    int64_t diskquota = 0;
    if (!GetProperty(props, "diskquota", diskquota))
        return VQ3_ERR_MISSING_DISKQUOTA;
    m_pServerNode->SetDefaultDiskQuota(diskquota);
    // The reply reports the share settings after the new default quota has been stored.
    DoFileShareInfo();
    return VQ3_SUCCESS;
}

CmdError ServerUser::HandleDeleteFile(const PropertyMap& props, bool& /*keep*/)
{
    std::string filename, channel;
    if (!GetProperty(props, "filename", filename))
        return VQ3_ERR_MISSING_FILENAME;
    if (!GetProperty(props, "channel", channel))
        return VQ3_ERR_MISSING_CHANNEL;
    // The channel is resolved before the node is called, so an unknown path gets
    // VQ3_ERR_CHANNEL_NOT_FOUND here.
    ServerChannelPtr chan = FindChannelByPath(m_pServerNode->GetRootChannel(), channel);
    if (!chan)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    return m_pServerNode->DeleteFile(shared_from_this(), chan, filename);
}

CmdError ServerUser::HandleSubscription(const PropertyMap& props, bool subscribe)
{
    int userid = 0;
    // Without a user id (or with id 0) the request is about all users and needs an administrator.
    GetProperty(props, "userid", userid);
    // A bit is selected by its property's presence, whatever the value.
    static const struct { const char* name; int bit; } kBits[] = {
        {"audio", SUBSCRIBE_AUDIO},
        {"usermsg", SUBSCRIBE_USER_MSG},
        {"channelmsg", SUBSCRIBE_CHANNEL_MSG},
        {"broadcastmsg", SUBSCRIBE_BROADCAST_MSG},
    };
    int bits = SUBSCRIBE_NONE;
    for (const auto& b : kBits)
    {
        std::string value;
        // A property that is present but has an empty value selects no bit.
        if (GetProperty(props, b.name, value) && !value.empty())
            bits |= b.bit;
    }
    if (userid != 0)
    {
        const ServerUserPtr target = m_pServerNode->GetUser(userid);
        return subscribe ? m_pServerNode->SubscribeUser(*this, target, bits)
                         : m_pServerNode->UnsubscribeUser(*this, target, bits);
    }
    if (!IsAdmin())
        return VQ3_ERR_NOT_ADMIN;
    return subscribe ? m_pServerNode->AdminSubscribe(*this, bits) : m_pServerNode->AdminUnsubscribe(*this, bits);
}

CmdError ServerUser::HandleSubscribe(const PropertyMap& props, bool& /*keep*/)
{
    return HandleSubscription(props, true);
}

CmdError ServerUser::HandleUnsubscribe(const PropertyMap& props, bool& /*keep*/)
{
    return HandleSubscription(props, false);
}

// Without a user id, id 0 is looked up and whatever the node returns for it is passed on.
CmdError ServerUser::HandleQuerySubscribers(const PropertyMap& props, bool& /*keep*/)
{
    int userid = 0;
    GetProperty(props, "userid", userid);
    // Here a bit is selected only by a true value.
    static const struct { const char* name; int bit; } kBits[] = {
        {"audio", SUBSCRIBE_AUDIO},
        {"usermsg", SUBSCRIBE_USER_MSG},
        {"channelmsg", SUBSCRIBE_CHANNEL_MSG},
        {"broadcastmsg", SUBSCRIBE_BROADCAST_MSG},
    };
    int bits = SUBSCRIBE_NONE;
    for (const auto& b : kBits)
    {
        bool selected = false;
        if (GetProperty(props, b.name, selected) && selected)
            bits |= b.bit;
    }
    return m_pServerNode->QuerySubscribers(*this, m_pServerNode->GetUser(userid), bits);
}

CmdError ServerUser::HandleOpenStream(const PropertyMap& props, bool& /*keep*/)
{
    // Every property is optional; fields not given keep the defaults of FileStreamInfo.
    FileStreamInfo stream;
    GetProperty(props, "userid", stream.to);
    GetProperty(props, "bandmode", stream.bandmode);
    GetProperty(props, "fpp", stream.fpp);
    GetProperty(props, "framesize", stream.framesize);
    GetProperty(props, "encodedframesize", stream.encodedframesize);
    GetProperty(props, "filename", stream.filename);
    return m_pServerNode->OpenStream(*this, m_pServerNode->GetUser(stream.to), stream);
}

CmdError ServerUser::HandleCloseStream(const PropertyMap& props, bool& /*keep*/)
{
    // A missing user id leaves 0, which is looked up like any other.
    int userid = 0;
    GetProperty(props, "userid", userid);
    return m_pServerNode->CloseStream(*this, m_pServerNode->GetUser(userid));
}

} // namespace server
} // namespace velmoran
