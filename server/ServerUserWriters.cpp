/*
 * Formats the server's outgoing protocol lines and routes each into the connection's output.
 * TransmitCommand writes at once through SendLine, which asks the node once to flush, unless lines
 * already wait behind a login burst. In that case the line joins m_waiting, whose footprint
 * m_nWaitingBytes is checked against the outgoing limit. WriteWaiting drains that list in order
 * while the queue holds less than BURST_MARK, and writes a burst's lines with m_bWritingBurst set
 * so they pass straight through. TransmitText may drop a text, and TransmitState replaces an older
 * state that is still waiting. Static Format* functions build one line for a whole fan-out; Do*
 * functions send per receiver.
 */
#include "server/ServerUser.h"

#include "core/Commands.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerNode.h"

#include <algorithm>
#include <deque>

namespace velmoran {
namespace server {

namespace {

// Every connection is told this protocol, whatever the settings.
const char* const SERVER_PROTOCOL = "3.9";

// One outgoing line: the command name, then ` name=value` properties.
class LineBuilder
{
public:
    // The line starts as the bare command name; each Add appends one property through
    // AppendProperty and returns the builder, so calls chain.
    explicit LineBuilder(const char* command) : m_line(command) {}

    LineBuilder& Add(const char* name, int value)
    {
        AppendProperty(name, value, m_line);
        return *this;
    }
    LineBuilder& Add(const char* name, bool value)
    {
        AppendProperty(name, value, m_line);
        return *this;
    }
    LineBuilder& Add(const char* name, int64_t value)
    {
        AppendProperty(name, value, m_line);
        return *this;
    }
    LineBuilder& Add(const char* name, const std::string& value)
    {
        AppendProperty(name, value, m_line);
        return *this;
    }
    // Without this overload a string literal would pick Add(bool), since a pointer-to-bool
    // conversion beats the user-defined conversion to std::string.
    LineBuilder& Add(const char* name, const char* value)
    {
        AppendProperty(name, std::string(value), m_line);
        return *this;
    }
    LineBuilder& Add(const char* name, const std::set<int>& value)
    {
        AppendProperty(name, value, m_line);
        return *this;
    }

    // Appends CRLF and moves the text out, leaving the builder's string moved-from, so End is
    // called once per builder.
    std::string End()
    {
        m_line += "\r\n";
        return std::move(m_line);
    }

private:
    std::string m_line;
};

// What a line waiting behind a login burst holds: its entry and its text.
size_t WaitingFootprint(const std::string& line)
{
    // Counts the deque entry, the string's capacity plus terminator, and an allocator estimate.
    // Example: a 100-byte line with capacity 100 and a 32-byte std::string gives 64 + 101 + 16 =
    // 181. Because it reads capacity, callers measure the very string they later subtract.
    const size_t MALLOC_OVERHEAD = 16;
    return 2 * sizeof(std::string) + line.capacity() + 1 + MALLOC_OVERHEAD;
}

bool IsEmptyAddress(const ACE_INET_Addr& addr)
{
    // True only when both the IPv4 address and the port are zero, as for a user whose UDP address
    // was never set.
    return GetIPv4Address(addr) == 0 && addr.get_port_number() == 0;
}

// Breadth first from `root`: the root, its children, their children.
template <typename Visit>
void WalkChannels(const ServerChannelPtr& root, bool recursive, Visit visit)
{
    // Children are queued before their parent is visited, which keeps the order breadth first.
    // Without `recursive`, only the root is visited.
    std::deque<ServerChannelPtr> queue{root};
    while (!queue.empty())
    {
        ServerChannelPtr channel = queue.front();
        queue.pop_front();
        if (recursive)
        {
            for (const ServerChannelPtr& sub : channel->GetSubChannels())
                queue.push_back(sub);
        }
        visit(channel);
    }
}

} // namespace

void ServerUser::CheckEventReceiver() const
{
    // A burst goes on after a logout: its lines are what the login promised.
    if (!m_bWritingBurst)
        VQASSERT(m_stream == NULL || IsAuthorized());
}

void ServerUser::TransmitCommand(const std::string& line)
{
    if (m_transfer.IsSending())
    {
        // A line would land in the middle of the raw file data.
        VQFAIL("!(m_bFileTransfer && m_bInbound == false)");
        return;
    }
    // Nothing new for a connection that quit; a burst under way goes on, as
    // the lines waiting behind it came before the quit.
    if (m_stream == nullptr || (IsQuitting() && !m_bWritingBurst))
        return;
    // Each line is charged when it is made, including one that goes to wait, and not when it is
    // finally written.
    m_pServerNode->CountLineQueued(line.size());
    ++m_nLinesQueued;
    // Once something waits, a new line goes behind it to keep the order. A burst's own lines skip
    // this, because WriteWaiting has already taken the burst out of the list and the waiting lines
    // belong after it.
    if (!m_waiting.empty() && !m_bWritingBurst)
    {
        m_waiting.push_back(Waiting{line, nullptr, 0});
        // The footprint is taken from the copy stored in the deque, the same string WriteWaiting
        // later subtracts it from.
        m_nWaitingBytes += WaitingFootprint(m_waiting.back().line);
        CheckWaitingBytes();
        return;
    }
    SendLine(line);
}

bool ServerUser::TransmitText(const std::string& line, int senderid)
{
    CheckEventReceiver();
    if (m_stream == nullptr || m_transfer.IsSending())
        return false;
    // Bytes already sent let m_textShares release the shares of texts that have gone out.
    const uint64_t sent = m_stream->GetBytesSent();
    m_textShares.Sent(sent);
    // The text must fit under TEXT_QUEUE_SHARE together with everything queued or waiting, and
    // within the sender's share.
    if (GetQueuedFootprint() + line.size() <= TEXT_QUEUE_SHARE && m_textShares.Fits(senderid, line.size()))
    {
        // Out once what is queued before it has gone; the lines waiting
        // behind a burst are counted by what they hold, a little more.
        const uint64_t end = sent + m_stream->msg_queue()->message_bytes() + m_nWaitingBytes + line.size();
        TransmitCommand(line);
        // TransmitCommand can end the connection through a refused line or the waiting-bytes
        // check, so the share is recorded only while the stream remains.
        if (m_stream != nullptr)
            m_textShares.Queued(senderid, line.size(), end);
        return true;
    }
    // Charged all the same: the sender's credit bounds what it makes us do.
    m_pServerNode->CountLineQueued(line.size());
    m_pServerNode->NoteTextDropped(GetUserID(), senderid);
    return false;
}

void ServerUser::TransmitEvent(const std::string& line)
{
    CheckEventReceiver();
    TransmitCommand(line);
}

void ServerUser::TransmitState(const std::string& line, StateKind kind, int id)
{
    CheckEventReceiver();
    // Puts the kind in the high 32 bits and the id in the low 32 bits: user 5 gives 0x100000005
    // and channel 5 gives 0x200000005. Both kinds are non-zero, so 0 is free to mark lines that
    // are not states.
    const uint64_t subject = (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(id);
    // A state waits only when lines already wait or the queue holds at least STATE_MARK. During a
    // burst, a file send or a quit it goes to TransmitCommand, which writes or discards it as
    // usual.
    const bool behind = m_stream != nullptr && !m_bWritingBurst && !m_transfer.IsSending() && !IsQuitting() &&
                        (!m_waiting.empty() || m_stream->msg_queue()->message_bytes() >= STATE_MARK);
    if (!behind)
    {
        TransmitCommand(line);
        return;
    }
    // The older state still waiting says nothing the newer one does not;
    // the newer goes last, after whatever came between.
    auto older = m_waitingStates.find(subject);
    if (older != m_waitingStates.end())
    {
        // The stale entry keeps its place in the deque but loses its text. Its footprint drops by
        // the difference, and what is left is subtracted when WriteWaiting pops it.
        Waiting& stale = *older->second;
        const size_t before = WaitingFootprint(stale.line);
        std::string().swap(stale.line);
        m_nWaitingBytes -= before - WaitingFootprint(stale.line);
        // A zero subject stops WriteWaiting from erasing the map entry that now belongs to the
        // newer line.
        stale.subject = 0;
        m_waitingStates.erase(older);
    }
    m_pServerNode->CountLineQueued(line.size());
    ++m_nLinesQueued;
    m_waiting.push_back(Waiting{line, nullptr, subject});
    // The pointer stays valid because deque push_back and push_front keep references to existing
    // elements; only pop_front invalidates the element it removes.
    m_waitingStates[subject] = &m_waiting.back();
    m_nWaitingBytes += WaitingFootprint(m_waiting.back().line);
    CheckWaitingBytes();
}

// A zero timeout makes SendData fail instead of blocking when the queue cannot take the line.
void ServerUser::SendLine(const std::string& line)
{
    // A peer that does not read its lines is dropped.
    if (m_stream->SendData(line.data(), static_cast<int>(line.size()), &ACE_Time_Value::zero) < 0)
    {
        Disconnect(true);
        return;
    }
    // The node is asked once per batch of lines. FlushOutput clears the flag, so the next line
    // asks again.
    if (!m_bOutputQueued)
    {
        m_bOutputQueued = true;
        m_pServerNode->QueueOutput(weak_from_this());
    }
}

void ServerUser::FlushOutput()
{
    m_bOutputQueued = false;
    if (m_stream != nullptr)
        m_stream->Flush();
}

// The burst's whole footprint is counted before any of it is written, so a burst too large for the
// outgoing limit ends the connection. It is queued behind lines already waiting.
void ServerUser::StartLoginBurst(std::unique_ptr<LoginBurst> burst)
{
    if (m_stream == nullptr || !burst)
        return;
    m_nWaitingBytes += burst->GetFootprint();
    m_waiting.push_back(Waiting{std::string(), std::move(burst), 0});
    CheckWaitingBytes();
    WriteWaiting();
}

void ServerUser::CheckWaitingBytes()
{
    // Compares the stream's queued footprint plus everything waiting against MAX_QUEUED_BYTES.
    if (m_stream != nullptr && m_stream->GetQueuedFootprint() + m_nWaitingBytes > StreamHandler::MAX_QUEUED_BYTES)
        Disconnect(true);
}

size_t ServerUser::GetQueuedFootprint() const
{
    // After the stream closes, only the waiting lines count.
    return (m_stream != nullptr ? m_stream->GetQueuedFootprint() : 0) + m_nWaitingBytes;
}

void ServerUser::WriteWaiting()
{
    const ServerNodeProperties& properties = m_pServerNode->GetProperties();
    while (m_stream != nullptr && !m_waiting.empty() && m_stream->msg_queue()->message_bytes() < BURST_MARK)
    {
        if (!m_waiting.front().burst)
        {
            Waiting& front = m_waiting.front();
            // Subtracted before the move, because moving the text out changes the capacity the
            // footprint is computed from.
            m_nWaitingBytes -= WaitingFootprint(front.line);
            if (front.subject != 0)
            {
                auto state = m_waitingStates.find(front.subject);
                // The map entry is erased only if it still points at this element.
                if (state != m_waitingStates.end() && state->second == &front)
                    m_waitingStates.erase(state);
            }
            // Moved out before pop_front, which destroys the element.
            const std::string line = std::move(front.line);
            m_waiting.pop_front();
            // A state a newer one replaced has nothing left to say.
            if (!line.empty())
                SendLine(line);
            continue;
        }
        // Out of the list while it writes: a refused line ends the
        // connection and empties the list.
        std::unique_ptr<LoginBurst> burst = std::move(m_waiting.front().burst);
        m_waiting.pop_front();
        bool more = true;
        m_bWritingBurst = true;
        // Each WriteNext writes the burst's next lines. The loop stops when the burst is done, the
        // stream closed, or the queue reached BURST_MARK.
        while (more && m_stream != nullptr && m_stream->msg_queue()->message_bytes() < BURST_MARK)
            more = burst->WriteNext(*this, properties);
        m_bWritingBurst = false;
        // A refused line disconnected the user; its waiting list is gone and the local burst is
        // released here.
        if (m_stream == nullptr)
            return;
        // An unfinished burst goes back to the front, ahead of lines queued while it wrote, and
        // its footprint stays counted.
        if (more)
        {
            m_waiting.push_front(Waiting{std::string(), std::move(burst), 0});
            return;
        }
        // Only a finished burst releases the footprint added by StartLoginBurst.
        m_nWaitingBytes -= burst->GetFootprint();
    }
}

void ServerUser::ForgetWaiting()
{
    // The bursts hold other users: nothing of them may outlive the connection.
    m_waitingStates.clear();
    m_waiting.clear();
    m_nWaitingBytes = 0;
}

void ServerUser::DoWelcome(const ServerNodeProperties& properties)
{
    // Goes through TransmitCommand without the receiver check, because the welcome is written
    // before any login. The protocol property is always SERVER_PROTOCOL.
    TransmitCommand(LineBuilder("welcome")
                        .Add("userid", GetUserID())
                        .Add("servername", properties.servername)
                        .Add("motd", m_pServerNode->GetMessageOfTheDay())
                        .Add("forwarding", true)
                        .Add("channels", properties.allowchannels)
                        .Add("operators", properties.allowoperators)
                        .Add("subscriptions", properties.subscriptions)
                        .Add("maxusers", properties.maxusers)
                        .Add("showallusers", properties.showallusers)
                        .Add("usertimeout", properties.usertimeout)
                        .Add("protocol", SERVER_PROTOCOL)
                        .End());
}

void ServerUser::DoAccepted()
{
    LineBuilder line("accepted");
    line.Add("userid", GetUserID());
    // An administrator is told only its user id; everybody else also gets its own nickname, UDP
    // address and audio settings.
    if (!IsAdmin())
    {
        line.Add("nickname", GetNickname())
            .Add("address", GetIPAddressText(GetUdpAddress()))
            .Add("soundport", static_cast<int>(GetUdpAddress().get_port_number()))
            .Add("bandmode", GetBandMode())
            .Add("framesize", GetFrameSize())
            .Add("encodedframesize", GetEncodedFrameSize())
            .Add("fpp", GetFramesPerPacket());
    }
    TransmitCommand(line.End());
}

void ServerUser::DoError(int number)
{
    TransmitCommand(
        LineBuilder("error").Add("number", number).Add("message", GetErrorMessage(number)).End());
}

void ServerUser::DoOk()
{
    TransmitCommand(LineBuilder("ok").End());
}

void ServerUser::DoDone()
{
    TransmitCommand(LineBuilder("done").End());
}

void ServerUser::DoPong()
{
    TransmitCommand(LineBuilder("pong").End());
}

void ServerUser::DoYouAre()
{
    TransmitCommand(LineBuilder("youare")
                        .Add("userid", GetUserID())
                        .Add("nickname", GetNickname())
                        .Add("address", GetIPAddressText(GetUdpAddress()))
                        .Add("soundport", static_cast<int>(GetUdpAddress().get_port_number()))
                        .Add("bandmode", GetBandMode())
                        .Add("framesize", GetFrameSize())
                        .Add("encodedframesize", GetEncodedFrameSize())
                        .End());
}

void ServerUser::DoPwc()
{
    CheckEventReceiver();
    ServerChannelPtr channel = GetChannel();
    // Without a channel the path is empty and the id is 0.
    TransmitCommand(LineBuilder("pwc")
                        .Add("channel", channel ? channel->GetChannelPath() : std::string())
                        .Add("channelid", channel ? channel->GetChannelID() : 0)
                        .End());
}

// Static, so a fan-out formats it once and hands the same text to every receiver.
std::string ServerUser::FormatLoggedIn(const ServerUser& user)
{
    return LineBuilder("loggedin")
        .Add("userid", user.GetUserID())
        .Add("nickname", user.GetNickname())
        .Add("address", GetIPAddressText(user.GetUdpAddress()))
        .Add("soundport", static_cast<int>(user.GetUdpAddress().get_port_number()))
        .Add("bandmode", user.GetBandMode())
        .Add("framesize", user.GetFrameSize())
        .Add("encodedframesize", user.GetEncodedFrameSize())
        .Add("fpp", user.GetFramesPerPacket())
        .Add("statusmode", user.GetStatusMode())
        .Add("statusmessage", user.GetStatusMessage())
        .Add("version", user.GetVersion())
        .Add("packetprotocol", user.GetPacketProtocol())
        .Add("admin", user.IsAdmin())
        .End();
}

void ServerUser::DoLoggedIn(const ServerUser& user)
{
    TransmitEvent(FormatLoggedIn(user));
}

std::string ServerUser::FormatLoggedOut(const ServerUser& user)
{
    return LineBuilder("loggedout").Add("userid", user.GetUserID()).End();
}

void ServerUser::DoLoggedOut(const ServerUser& user)
{
    TransmitEvent(FormatLoggedOut(user));
}

void ServerUser::DoLoggedOut()
{
    CheckEventReceiver();
    // The bare reply to this connection's own logout, with no user id.
    TransmitCommand(LineBuilder("loggedout").End());
}

std::string ServerUser::FormatUserLine(const char* command, const ServerUser& user, const ServerChannel* channel,
                                       bool tcpFallback)
{
    ACE_INET_Addr address = user.GetUdpAddress();
    int soundport = address.get_port_number();
    if (tcpFallback && IsEmptyAddress(address))
    {
        address = user.GetRemoteAddress();
        soundport = 0;
    }
    LineBuilder line(command);
    line.Add("userid", user.GetUserID())
        .Add("nickname", user.GetNickname())
        .Add("address", GetIPAddressText(address))
        .Add("soundport", soundport);
    // Without a channel the line carries no channel or channelid properties.
    if (channel != nullptr)
        line.Add("channel", channel->GetChannelPath()).Add("channelid", channel->GetChannelID());
    line.Add("bandmode", user.GetBandMode())
        .Add("framesize", user.GetFrameSize())
        .Add("encodedframesize", user.GetEncodedFrameSize())
        .Add("fpp", user.GetFramesPerPacket())
        .Add("statusmode", user.GetStatusMode())
        .Add("statusmessage", user.GetStatusMessage())
        .Add("version", user.GetVersion())
        .Add("packetprotocol", user.GetPacketProtocol());
    return line.End();
}

std::string ServerUser::FormatAddUser(const ServerUser& user, const ServerChannel& channel)
{
    return FormatUserLine("adduser", user, &channel, true);
}

std::string ServerUser::FormatUpdateUser(const ServerUser& user)
{
    // The user's current channel, or none, so no fallback address is used here.
    ServerChannelPtr channel = user.GetChannel();
    return FormatUserLine("updateuser", user, channel.get(), false);
}

void ServerUser::DoAddUser(const ServerUser& user, const ServerChannel& channel)
{
    // A burst tells a member as it was: one that logged in again as an
    // administrator since is still told where it was.
    if (!m_bWritingBurst)
        VQASSERT(!user.IsAdmin());
    TransmitEvent(FormatAddUser(user, channel));
}

void ServerUser::DoUpdateUser(const ServerUser& user)
{
    // Uses TransmitEvent, so every update is written in turn and none is replaced by a later one.
    TransmitEvent(FormatUpdateUser(user));
}

std::string ServerUser::FormatRemoveUser(const ServerUser& user, const ServerChannel& channel)
{
    return LineBuilder("removeuser")
        .Add("userid", user.GetUserID())
        .Add("channel", channel.GetChannelPath())
        .Add("channelid", channel.GetChannelID())
        .End();
}

void ServerUser::DoRemoveUser(const ServerUser& user, const ServerChannel& channel)
{
    TransmitEvent(FormatRemoveUser(user, channel));
}

std::string ServerUser::FormatChannelLine(const char* command, const ServerChannel& channel, bool admin,
                                          bool showallusers)
{
    LineBuilder line(command);
    line.Add("channel", channel.GetChannelPath());
    if (admin)
    {
        line.Add("password", channel.GetPassword())
            .Add("static", channel.IsStaticChannel())
            .Add("oppassword", channel.GetOpPassword());
    }
    else
    {
        line.Add("protected", channel.IsPasswordProtected());
    }
    line.Add("topic", channel.GetTopic()).Add("operators", channel.GetOperators());
    // A member count is sent only when the server is set to show all users.
    if (showallusers)
        line.Add("usercount", channel.GetUsersCount());
    // The cast picks the 64-bit overload for the disk quota.
    line.Add("diskquota", static_cast<int64_t>(channel.GetDiskQuota()))
        .Add("maxusers", channel.GetMaxUsers())
        .Add("channelid", channel.GetChannelID());
    return line.End();
}

void ServerUser::DoAddChannel(const ServerChannel& channel)
{
    TransmitEvent(
        FormatChannelLine("addchannel", channel, IsAdmin(), m_pServerNode->GetProperties().showallusers));
}

void ServerUser::DoUpdateChannel(const ServerChannel& channel)
{
    // Sent as a state: for a receiver that is behind, a newer update of the same channel replaces
    // the one still waiting.
    TransmitState(
        FormatChannelLine("updatechannel", channel, IsAdmin(), m_pServerNode->GetProperties().showallusers),
        STATE_CHANNEL, channel.GetChannelID());
}

std::string ServerUser::FormatRemoveChannel(const ServerChannel& channel)
{
    return LineBuilder("removechannel")
        .Add("channel", channel.GetChannelPath())
        .Add("channelid", channel.GetChannelID())
        .End();
}

void ServerUser::DoRemoveChannel(const ServerChannel& channel)
{
    TransmitEvent(FormatRemoveChannel(channel));
}

void ServerUser::DoJoinedChannel(const ServerChannel& channel)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("joined")
                        .Add("channel", channel.GetChannelPath())
                        .Add("channelid", channel.GetChannelID())
                        .End());
}

void ServerUser::DoLeftChannel(const ServerChannel& channel)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("left")
                        .Add("channel", channel.GetChannelPath())
                        .Add("channelid", channel.GetChannelID())
                        .End());
}

void ServerUser::DoServerUpdate(const ServerNodeProperties& properties)
{
    CheckEventReceiver();
    LineBuilder line("serverupdate");
    line.Add("servername", properties.servername)
        .Add("motd", IsAdmin() ? properties.motd : m_pServerNode->GetMessageOfTheDay())
        .Add("forwarding", true)
        .Add("channels", properties.allowchannels)
        .Add("operators", properties.allowoperators)
        .Add("maxusers", properties.maxusers)
        .Add("showallusers", properties.showallusers)
        .Add("usertimeout", properties.usertimeout)
        .Add("subscriptions", properties.subscriptions);
    // Server passwords, autosave and the host and sound ports go only to administrators.
    if (IsAdmin())
    {
        line.Add("serverpassword", properties.serverpassword)
            .Add("opmepassword", properties.opmepassword)
            .Add("autosave", properties.autosave)
            .Add("hostport", static_cast<int>(properties.hostaddr.get_port_number()))
            .Add("soundport", static_cast<int>(properties.soundaddr.get_port_number()));
    }
    TransmitCommand(line.End());
}

std::string ServerUser::FormatTextMessage(const ServerUser& sender, const TextMessage& msg, int channelid)
{
    LineBuilder line("messagedeliver");
    line.Add("type", msg.msgType)
        .Add("from", msg.from)
        .Add("to", msg.to)
        .Add("content", msg.content)
        .Add("admin", sender.IsAdmin());
    // Messages of type 3 carry no channel or channelid properties.
    if (msg.msgType != 3)
        line.Add("channel", msg.channel).Add("channelid", channelid);
    return line.End();
}

void ServerUser::DoTextMessage(const ServerUser& sender, const TextMessage& msg)
{
    // An empty path names no channel here, not the root.
    const int channelid =
        msg.msgType != 3 && !msg.channel.empty() ? m_pServerNode->GetChannelID(msg.channel) : 0;
    // Goes through TransmitText, so the text can be dropped when this receiver is behind or the
    // sender has used its share.
    TransmitText(FormatTextMessage(sender, msg, channelid), sender.GetUserID());
}

void ServerUser::DoUserBanned(const BannedUser& ban)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("userbanned")
                        .Add("address", ban.ipaddr)
                        .Add("channel", ban.chanpath)
                        .Add("channelid", m_pServerNode->GetChannelID(ban.chanpath))
                        .Add("nickname", ban.nickname)
                        .Add("bantime", DateTimeToString(ban.bantime.sec()))
                        .End());
}

void ServerUser::DoAddFile(const ChannelFile& file, const ServerChannel& channel)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("addfile")
                        .Add("filename", file.filename)
                        .Add("filesize", static_cast<int64_t>(file.filesize))
                        .Add("channel", channel.GetChannelPath())
                        .Add("channelid", channel.GetChannelID())
                        .End());
}

void ServerUser::DoRemoveFile(const std::string& filename, const ServerChannel& channel)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("removefile")
                        .Add("filename", filename)
                        .Add("channel", channel.GetChannelPath())
                        .Add("channelid", channel.GetChannelID())
                        .End());
}

void ServerUser::DoFileShareInfo()
{
    CheckEventReceiver();
    const ServerNodeProperties& properties = m_pServerNode->GetProperties();
    TransmitCommand(LineBuilder("fileshareinfo")
                        .Add("filesroot", properties.filesroot)
                        .Add("diskquota", properties.diskquota)
                        .Add("maxdiskusage", properties.maxdiskusage)
                        .End());
}

void ServerUser::DoFileAccepted(const ServerFileTransfer& transfer)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("fileaccepted").Add("transferid", transfer.transferid).End());
}

void ServerUser::DoFileRejected(int number)
{
    CheckEventReceiver();
    TransmitCommand(LineBuilder("filerejected").Add("number", number).End());
}

void ServerUser::DoFileReady()
{
    // Reports this connection's own transfer id and file size.
    TransmitCommand(
        LineBuilder("fileready").Add("transferid", m_transfer.GetTransferID()).Add("filesize", m_transfer.GetFileSize()).End());
}

void ServerUser::DoFileDeliver(const ServerFileTransfer& transfer)
{
    TransmitCommand(LineBuilder("filedeliver")
                        .Add("filesize", transfer.filesize)
                        .Add("filename", transfer.filename)
                        .End());
}

void ServerUser::DoFileCompleted()
{
    TransmitCommand(LineBuilder("filecompleted").End());
}

void ServerUser::DoOpenStream(int from, const FileStreamInfo& stream)
{
    TransmitCommand(LineBuilder("openstream")
                        .Add("from", from)
                        .Add("bandmode", stream.bandmode)
                        .Add("framesize", stream.framesize)
                        .Add("encodedframesize", stream.encodedframesize)
                        .Add("fpp", stream.fpp)
                        .Add("filename", stream.filename)
                        .Add("to", stream.to)
                        .End());
}

void ServerUser::DoCloseStream(int from, int to)
{
    TransmitCommand(LineBuilder("closestream").Add("from", from).Add("to", to).End());
}

void ServerUser::DoSubscribersResult(int userid, int bits, const std::set<int>& subscribers)
{
    // The subscription bits are split into one boolean property per kind.
    TransmitCommand(LineBuilder("subscribersresult")
                        .Add("userid", userid)
                        .Add("audio", (bits & SUBSCRIBE_AUDIO) != 0)
                        .Add("usermsg", (bits & SUBSCRIBE_USER_MSG) != 0)
                        .Add("channelmsg", (bits & SUBSCRIBE_CHANNEL_MSG) != 0)
                        .Add("broadcastmsg", (bits & SUBSCRIBE_BROADCAST_MSG) != 0)
                        .Add("subscribers", subscribers)
                        .End());
}

void ServerUser::DoAddFiles(const ServerChannelPtr& channel, bool recursive)
{
    // A null channel writes no lines and only reports the failure.
    if (!channel)
    {
        VQFAIL("channel.get()");
        return;
    }
    WalkChannels(channel, recursive, [this](const ServerChannelPtr& chan) {
        const auto files = chan->GetFiles();
        // Each file goes out as its own addfile line through DoAddFile, which checks the receiver.
        for (const ChannelFile& file : files)
            DoAddFile(file, *chan);
    });
}

} // namespace server
} // namespace velmoran
