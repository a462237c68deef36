/*
 * Routes text messages from a user to one user, to a channel or to all logged-in users, and
 * answers channel lines that begin with "/" as server commands when the properties allow them.
 * SendTextMessage takes the reactor lock and picks a sender by message type. Each sender checks
 * the receiver's subscription to the sender or an administrator's intercept flags through
 * Receives, then tells the listener. HandleServerCommand builds the reply text that the channel
 * path hands back to the sender alone, while the listener sees the command with its arguments
 * masked. The counting methods walk the user table under the same lock and feed the statistics and
 * message-of-the-day text.
 */
#include "server/ServerNode.h"

#include "core/StringUtils.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

#include <cstdio>

namespace velmoran {
namespace server {

namespace {

const char* const HELP_TEXT =
    "Valid commands are:\r\n"
    "/help - The message you're viewing now.\r\n"
    "/op PASSWORD - Become operator of the channel using the operator password.\r\n"
    "/opme PASSWORD - A way to become operator of any channel by using the server's op-me password.\r\n"
    "/chpasswd OLDPASSWORD NEWPASSWORD - Set new channel password.\r\n"
    "/stats - Show server statistics.";

// The conversions must match the snprintf arguments in HandleServerCommand in order and type: each
// %llu takes a KiloBytes result, and %lld takes the disk usage cast to long long.
const char* const STATS_FORMAT =
    "Version: %s\r\nUptime: %s\r\nUsers online: %d\r\nUsers served: %d\r\nUsers peak: %d\r\n"
    "Voice TX: %llu KBytes\r\nVoice RX: %llu KBytes\r\nCurrent voice TX: %llu KBytes/sec\r\n"
    "Current voice RX: %llu KBytes/sec\r\nActive uploads: %d\r\nActive downloads: %d\r\n"
    "Files total: %d\r\nFiles disk usage: %lld\r\n";
// snprintf cuts the statistics text to 511 characters plus the terminator if the values run
// longer.
const size_t STATS_BUFFER_SIZE = 512;

// The characters that end a server command's word.
const char* const COMMAND_WORD_END = " \r\n";
// What the log sees in place of a server command's arguments.
const char* const MASKED_ARGUMENTS = " ***";

// The command word of a server command, and where its end character lies
// (npos when the content is the word alone).
std::string CommandWord(const std::string& content, size_t& end)
{
    // With no blank or line end, find_first_of gives npos and substr keeps the whole content. For
    // example, "/op secret" gives end 3 and the word "/op".
    end = content.find_first_of(COMMAND_WORD_END);
    return content.substr(0, end);
}

// The password of "/op" and "/opme": everything after the character that
// ended the command word, blanks included.
bool CommandPassword(const std::string& content, std::string& password)
{
    size_t end = 0;
    CommandWord(content, end);
    // For "/op" end is npos, and for "/op " end + 1 is 4, which equals the size, so both report a
    // missing password. For "/op  pw" the password is " pw", with its leading blank kept.
    if (end == std::string::npos || end + 1 >= content.size())
        return false;
    password = content.substr(end + 1);
    return true;
}

// Server commands carry passwords, which must never reach the log.
TextMessage MaskedForLog(const TextMessage& msg)
{
    // The copy keeps every other field, so only the content changes: "/opme pw" becomes "/opme
    // ***", and "/help" stays as it is.
    TextMessage masked = msg;
    size_t end = 0;
    masked.content = CommandWord(msg.content, end);
    if (end != std::string::npos)
        masked.content += MASKED_ARGUMENTS;
    return masked;
}

unsigned long long KiloBytes(uint64_t bytes)
{
    // The shift divides by 1024 and rounds down, so 2047 bytes report as 1.
    return static_cast<unsigned long long>(bytes >> 10);
}

bool Receives(const ServerUser& receiver, const ServerUser& sender, int bit)
{
    // An administrator's intercept bit covers every sender; otherwise the receiver must subscribe
    // to this particular sender.
    return (receiver.GetInterceptFlags() & bit) || (receiver.GetSubscriptions(sender) & bit);
}

} // namespace

bool IsServerCommand(const std::string& text)
{
    // An empty text is never a command.
    return !text.empty() && text[0] == '/';
}

bool IsPasswordCommand(const std::string& text)
{
    if (!IsServerCommand(text))
        return false;
    size_t end = 0;
    const std::string word = CommandWord(text, end);
    // The match is case-insensitive and whole-word, so "/OP x" counts but "/operator x" does not.
    return EqualsNoCase(word, "/op") || EqualsNoCase(word, "/opme");
}

bool IsOpMeCommand(const std::string& text)
{
    if (!IsServerCommand(text))
        return false;
    size_t end = 0;
    return EqualsNoCase(CommandWord(text, end), "/opme");
}

std::string ServerNode::FailedPasswordCommand(const ServerUser& sender, const std::string& target)
{
    // The failed guess is recorded against the target before the fixed reply goes back. /op and
    // /opme share this reply.
    PasswordCheckFailed(sender, target);
    return "Invalid password.";
}

CmdError ServerNode::SendTextMessage(const ServerUserPtr& sender, const TextMessage& msg)
{
    // The three senders take no lock of their own and rely on this guard for the whole dispatch. A
    // message of any other type is dropped and still reports success.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    switch (msg.msgType)
    {
    case TEXTMSG_USER:
        return SendUserTextMessage(sender, msg);
    case TEXTMSG_CHANNEL:
        return SendChannelTextMessage(sender, msg);
    case TEXTMSG_BROADCAST:
        return SendBroadcastTextMessage(sender, msg);
    default:
        return VQ3_SUCCESS;
    }
}

CmdError ServerNode::SendUserTextMessage(const ServerUserPtr& sender, const TextMessage& msg)
{

    // A user id of 0 skips the private delivery, but administrators below still get their copies.
    if (msg.to != 0)
    {
        // Private messages go to logged-in users only, never into a transfer.
        ServerUserPtr receiver = GetUser(msg.to);
        if (!receiver || !receiver->IsAuthorized() || receiver->IsFileTransfer())
            return VQ3_ERR_USER_NOT_FOUND;
        if (!Receives(*receiver, *sender, SUBSCRIBE_USER_MSG))
            return VQ3_ERR_NOT_SUBSCRIBING_USERMSG;
        receiver->DoTextMessage(*sender, msg);
        if (m_pListener != nullptr)
            m_pListener->OnUserTextMessage(sender, receiver, msg);
    }

    for (const ServerUserPtr& admin : m_vecAdmins)
    {
        // An administrator who is the addressee was served above, and the sender never gets its
        // own copy.
        if (admin->GetUserID() == msg.to || admin == sender)
            continue;
        if (Receives(*admin, *sender, SUBSCRIBE_USER_MSG))
            admin->DoTextMessage(*sender, msg);
    }
    return VQ3_SUCCESS;
}

void ServerNode::NoteTextDropped(int receiverid, int senderid)
{
    // The drop is counted against the receiver, and the sender is told only if it is still in the
    // user table.
    m_textDrops.Note(receiverid);
    if (ServerUserPtr sender = GetUser(senderid))
        sender->TextDropped();
}

CmdError ServerNode::SendChannelTextMessage(const ServerUserPtr& sender, const TextMessage& msg)
{
    // The path is checked first, so a command sent to an unknown channel fails with
    // channel-not-found.
    ServerChannelPtr channel = FindChannelByPath(m_pChannels, msg.channel);
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;

    // When commands are off, a line that begins with "/" goes to the channel as plain text.
    if (m_properties.allowcommands && IsServerCommand(msg.content))
    {
        // The reply is a copy of the message with new content, so it keeps the channel and type,
        // and it is delivered to the sender as if from itself.
        TextMessage reply = msg;
        reply.content = HandleServerCommand(sender, msg);
        sender->DoTextMessage(*sender, reply);
        if (m_pListener != nullptr)
            m_pListener->OnChannelTextMessage(sender, channel, MaskedForLog(msg));
        return VQ3_SUCCESS;
    }

    // Formatted once for the crowd; a copy of the members: a writer that
    // drops a connection must not change the list we walk.
    const std::string line = ServerUser::FormatTextMessage(*sender, msg, channel->GetChannelID());
    const ServerUsers members = channel->GetUsers();
    for (const ServerUserPtr& member : members)
    {
        // Channel members need a channel-message subscription to this sender; intercept flags are
        // checked only for administrators in the loop below.
        if (member->GetSubscriptions(*sender) & SUBSCRIBE_CHANNEL_MSG)
            member->TransmitText(line, sender->GetUserID());
    }
    for (const ServerUserPtr& admin : m_vecAdmins)
    {
        if (Receives(*admin, *sender, SUBSCRIBE_CHANNEL_MSG))
            admin->TransmitText(line, sender->GetUserID());
    }
    if (m_pListener != nullptr)
        m_pListener->OnChannelTextMessage(sender, channel, msg);
    return VQ3_SUCCESS;
}

CmdError ServerNode::SendBroadcastTextMessage(const ServerUserPtr& sender, const TextMessage& msg)
{
    ServerUsers receivers = GetAuthorizedUsers(false);
    // Non-administrators may broadcast only when the properties allow it.
    if (!sender->IsAdmin() && !m_properties.allowbroadcast)
        return VQ3_ERR_NOT_ADMIN;

    // A broadcast carries no channel, so it is formatted with channel id 0.
    const std::string line = ServerUser::FormatTextMessage(*sender, msg, 0);
    for (const ServerUserPtr& receiver : receivers)
    {
        if (Receives(*receiver, *sender, SUBSCRIBE_BROADCAST_MSG))
            receiver->TransmitText(line, sender->GetUserID());
    }
    if (m_pListener != nullptr)
        m_pListener->OnBroadcastTextMessage(sender, msg);
    return VQ3_SUCCESS;
}

std::string ServerNode::HandleServerCommand(const ServerUserPtr& sender, const TextMessage& msg)
{
    const std::string& content = msg.content;
    // A non-command gives an empty reply.
    if (!IsServerCommand(content))
        return std::string();

    size_t end = 0;
    const std::string word = CommandWord(content, end);
    if (EqualsNoCase(word, "/stats"))
    {
        int uploads = 0;
        int downloads = 0;
        // Only transfers registered with the file store count.
        GetActiveFileTransfers(uploads, downloads);
        char text[STATS_BUFFER_SIZE];
        // The uptime seconds are cast to int before formatting.
        std::snprintf(text, sizeof text, STATS_FORMAT, m_properties.version.c_str(),
                      FormatUptime(static_cast<int>(GetUptime().sec())).c_str(), GetAuthUserCount(),
                      m_nUsersServed, m_nUsersPeak, KiloBytes(m_relay.GetVoiceTX()), KiloBytes(m_relay.GetVoiceRX()),
                      KiloBytes(m_nVoiceTXPerSec), KiloBytes(m_nVoiceRXPerSec), uploads, downloads,
                      m_pChannels->GetFilesCount(true), static_cast<long long>(GetDiskUsage()));
        return text;
    }
    if (EqualsNoCase(word, "/help"))
        return HELP_TEXT;
    if (EqualsNoCase(word, "/op"))
    {
        std::string password;
        if (!CommandPassword(content, password))
            return "Missing password parameter";
        ServerChannelPtr channel = FindChannelByPath(m_pChannels, msg.channel);
        if (!channel)
            return "Invalid channel path";
        // An empty operator password makes /op fail whatever is typed.
        if (channel->GetOpPassword().empty() || channel->GetOpPassword() != password)
            return FailedPasswordCommand(*sender, PasswordGuesses::OperatorTarget(channel->GetChannelID()));
        OpUser(channel, sender);
        return "You are now operator.";
    }
    if (EqualsNoCase(word, "/chpasswd"))
    {
        ServerChannelPtr channel = FindChannelByPath(m_pChannels, msg.channel);
        if (!channel)
            return "Invalid channel path";
        if (!channel->IsOperator(sender->GetUserID()))
            return "Requires operator status.";
        // Tokenize on blanks must yield exactly the command, the old password and the new one, so
        // "/chpasswd old" is a syntax error.
        const std::vector<std::string> pieces = Tokenize(content, " ");
        if (pieces.size() != 3)
            return "Syntax error.";
        // Unlike /op, a wrong old password here is not recorded as a failed guess.
        if (pieces[1] != channel->GetPassword())
            return "Invalid password.";
        // UpdateChannel takes a full property set, so every other field is copied from the channel
        // to leave it unchanged apart from the password.
        ChannelProperties properties;
        properties.path = msg.channel;
        properties.password = pieces[2];
        properties.topic = channel->GetTopic();
        properties.oppassword = channel->GetOpPassword();
        properties.staticchannel = channel->IsStaticChannel();
        properties.diskquota = channel->GetDiskQuota();
        properties.maxusers = channel->GetMaxUsers();
        if (UpdateChannel(properties) != VQ3_SUCCESS)
            return "Failed to set new password set on channel.";
        return "New password set on channel.";
    }
    if (EqualsNoCase(word, "/opme"))
    {
        std::string password;
        if (!CommandPassword(content, password))
            return "Missing password parameter";
        // An empty server op-me password turns /opme off.
        if (m_properties.opmepassword.empty() || m_properties.opmepassword != password)
            return FailedPasswordCommand(*sender, PasswordGuesses::OpMeTarget());
        // The operator status is for the channel the message was sent in.
        OpUser(FindChannelByPath(m_pChannels, msg.channel), sender);
        return "You are now operator.";
    }
    // Any other word starting with "/" lands here.
    return "Unknown command.";
}

// The welcome and "serverupdate" lines carry the message of the day.
std::string ServerNode::GetMessageOfTheDay()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    int users = 0;
    int admins = 0;
    ServerUserPtr lastUser;
    // Only logged-in users count, and administrators count in both totals. The last user is the
    // logged-in non-administrator with the shortest login duration.
    for (const auto& entry : m_mUsers)
    {
        const ServerUserPtr& user = entry.second;
        if (!user->IsAuthorized())
            continue;
        ++users;
        if (user->IsAdmin())
            ++admins;
        // Ascending ids: on a tie the lower id stays.
        else if (!lastUser || user->GetLoginDuration() < lastUser->GetLoginDuration())
            lastUser = user;
    }

    std::string motd = m_properties.motd;
    // Each placeholder is replaced wherever it occurs, and the voice totals are in kilobytes
    // through the same shift by 10 as KiloBytes.
    ReplaceAll(motd, "%users%", IntToStr(users));
    ReplaceAll(motd, "%admins%", IntToStr(admins));
    ReplaceAll(motd, "%uptime%", FormatUptime(static_cast<int>(GetUptime().sec())));
    ReplaceAll(motd, "%voicetx%", Int64ToStr(static_cast<int64_t>(m_relay.GetVoiceTX() >> 10)));
    ReplaceAll(motd, "%voicerx%", Int64ToStr(static_cast<int64_t>(m_relay.GetVoiceRX() >> 10)));
    // With no logged-in non-administrator, "%lastuser%" becomes empty.
    ReplaceAll(motd, "%lastuser%", lastUser ? lastUser->GetNickname() : std::string());
    return motd;
}

// The login counts logged-in users with it.
int ServerNode::GetAuthUserCount()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    int count = 0;
    for (const auto& entry : m_mUsers)
    {
        // Connections that have not logged in, file transfers among them if they are not
        // authorized, are left out.
        if (entry.second->IsAuthorized())
            ++count;
    }
    return count;
}

int ServerNode::GetActiveFileTransfers(int& uploads, int& downloads)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    uploads = 0;
    downloads = 0;
    for (const auto& entry : m_mUsers)
    {
        const ServerUser& user = *entry.second;
        // A transfer connection counts only while its transfer id is registered with the file
        // store. Inbound counts as an upload, outbound as a download, and the total is returned.
        if (!user.IsFileTransfer() || !m_files.IsRegistered(user.GetTransferID()))
            continue;
        if (user.IsInbound())
            ++uploads;
        else
            ++downloads;
    }
    return uploads + downloads;
}

} // namespace server
} // namespace velmoran
