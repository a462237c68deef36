/*
 * Turns each node event into one log line. Every handler builds its line in an ostringstream with
 * the small writers of the anonymous namespace (user, address, quoted text). It passes the
 * finished text to LogInfo for routine events, or to LogRecord for file deletions and
 * administration events. Every text a user chose goes through Escaped and between quotes, and
 * message content is first cut by LoggedContent. The handlers share no state; the settings pointer
 * is read only by OnSaveConfiguration.
 */
#include "listeners/ServerListener.h"

#include "core/Commands.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerChannel.h"
#include "server/ServerUser.h"

#include <sstream>

namespace velmoran {
namespace server {

namespace {

// Opens and closes every text a user chose, so the reader can see where a name or message ends
// within the line.
const char QUOTE = '"';
// How a connection that only carried file transfers is named: it has no
// user behind it.
const char* const TRANSFER_CONNECTION = "Transfer connection #";

// A message's content is logged up to this many bytes: enough to see what
// it was, while the log's size does not follow the users' texts.
const std::string::size_type MAX_LOGGED_CONTENT = 64;
const char* const CONTENT_CUT = " [...]";

// Returns content unchanged up to 64 bytes; a longer text is cut to at most 64 bytes and marked
// with CONTENT_CUT. Example: a two-byte character at bytes 63 and 64 makes content[64] a
// continuation byte (10xxxxxx), so cut steps back to 63, the character's lead byte, and 63 bytes
// plus " [...]" are kept.
std::string LoggedContent(const std::string& content)
{
    if (content.size() <= MAX_LOGGED_CONTENT)
        return content;
    // Reading content[cut] is in range here because the size is known to exceed 64.
    std::string::size_type cut = MAX_LOGGED_CONTENT;
    // Never in the middle of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80)
        --cut;
    return content.substr(0, cut) + CONTENT_CUT;
}

// Every user-chosen text in this file passes through this one call before it is quoted.
std::string Escaped(const std::string& text)
{
    return EscapeString(text);
}

// "User #<id> name: "<nickname>"", the start of most lines.
void WriteUser(std::ostringstream& line, const char* prefix, const ServerUser& user)
{
    // The prefix goes directly before the ID, so a prefix such as "to #" yields "to #7 name:
    // "..."".
    line << prefix << user.GetUserID() << " name: " << QUOTE << Escaped(user.GetNickname()) << QUOTE;
}

// Writes a leading space and repeats the kind before both parts, e.g. " UDP address: <ip> UDP
// port: 5000".
void WriteAddress(std::ostringstream& line, const char* kind, const ACE_INET_Addr& addr)
{
    line << ' ' << kind << " address: " << GetIPAddressText(addr) << ' ' << kind
         << " port: " << addr.get_port_number();
}

// The leading space is included, so callers chain several of these without adding separators.
void WriteQuoted(std::ostringstream& line, const char* label, const std::string& text)
{
    line << ' ' << label << ' ' << QUOTE << Escaped(text) << QUOTE;
}

} // namespace

// Only stores the pointer; OnSaveConfiguration is what reads it.
ServerListener::ServerListener(VelmoranSettings* settings)
    : m_pSettings(settings)
{
}

void ServerListener::OnUserConnected(const ServerUserPtr& user, const ACE_INET_Addr& peer)
{
    // A null user trips the assertion and logs nothing instead of being dereferenced.
    if (!user)
    {
        VQFAIL("!user.null()");
        return;
    }
    std::ostringstream line;
    // This line carries just the ID and the TCP peer; the nickname first appears in the login
    // line.
    line << "User #" << user->GetUserID();
    WriteAddress(line, "TCP", peer);
    line << " connected.";
    LogInfo(line.str());
}

void ServerListener::OnUserLogin(const ServerUserPtr& user)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    // The login line records the user's UDP address, while the connect line recorded the TCP one.
    WriteAddress(line, "UDP", user->GetUdpAddress());
    line << " logged in.";
    LogInfo(line.str());
}

void ServerListener::OnUserLoggedOut(const ServerUserPtr& user)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    line << " logged out.";
    LogInfo(line.str());
}

void ServerListener::OnUserDisconnected(const ServerUserPtr& user)
{
    std::ostringstream line;
    // A transfer connection has no user behind it, so it is named by its ID only and no channel is
    // written.
    if (user->IsTransferConnection())
    {
        line << TRANSFER_CONNECTION << user->GetUserID() << " disconnected.";
        LogInfo(line.str());
        return;
    }
    WriteUser(line, "User #", *user);
    // The channel part appears only when the user is still in a channel at the moment of
    // disconnecting.
    if (ServerChannelPtr channel = user->GetChannel())
        WriteQuoted(line, "Channel:", channel->GetChannelPath());
    line << " disconnected.";
    LogInfo(line.str());
}

void ServerListener::OnUserDropped(const ServerUserPtr& user)
{
    std::ostringstream line;
    if (user->IsTransferConnection())
        line << TRANSFER_CONNECTION << user->GetUserID();
    else
        WriteUser(line, "User #", *user);
    // Both kinds of connection report the idle time that got them dropped.
    line << " dropped after " << user->GetIdleSeconds() << " sec for inactivity.";
    LogInfo(line.str());
}

void ServerListener::OnUserUpdated(const ServerUserPtr& user)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    line << " status: " << user->GetStatusMode();
    WriteAddress(line, "UDP", user->GetUdpAddress());
    line << " updated.";
    LogInfo(line.str());
}

void ServerListener::OnUserJoinChannel(const ServerUserPtr& user, const ServerChannelPtr& channel)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    WriteQuoted(line, "joined channel:", channel->GetChannelPath());
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnUserLeaveChannel(const ServerUserPtr& user, const ServerChannelPtr& channel)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    WriteQuoted(line, "left channel:", channel->GetChannelPath());
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnUserTextMessage(const ServerUserPtr& from, const ServerUserPtr& to, const TextMessage& msg)
{
    // The type must match the handler; a mismatch fails the assertion and nothing is logged. The
    // channel and broadcast handlers guard the same way.
    if (msg.msgType != TEXTMSG_USER)
    {
        VQFAIL("msg.msgType == VQUserMsg");
        return;
    }
    std::ostringstream line;
    WriteUser(line, "User message from #", *from);
    line << ' ';
    WriteUser(line, "to #", *to);
    // Only the first 64 bytes of the text, cut by LoggedContent, reach the log.
    WriteQuoted(line, "content:", LoggedContent(msg.content));
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnChannelTextMessage(const ServerUserPtr& from, const ServerChannelPtr& channel,
                                          const TextMessage& msg)
{
    if (msg.msgType != TEXTMSG_CHANNEL)
    {
        VQFAIL("msg.msgType == VQChannelMsg");
        return;
    }
    std::ostringstream line;
    WriteUser(line, "Channel message from #", *from);
    WriteQuoted(line, "to channel:", channel->GetChannelPath());
    WriteQuoted(line, "content:", LoggedContent(msg.content));
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnBroadcastTextMessage(const ServerUserPtr& from, const TextMessage& msg)
{
    if (msg.msgType != TEXTMSG_BROADCAST)
    {
        VQFAIL("msg.msgType == VQBroadcastMsg");
        return;
    }
    std::ostringstream line;
    // The broadcast line names the sender by ID alone, without the nickname WriteUser would add.
    line << "Broadcast message from #" << from->GetUserID();
    WriteQuoted(line, "content:", LoggedContent(msg.content));
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnFileUploaded(const ServerUserPtr& user, const ServerChannelPtr& channel,
                                    const ChannelFile& file)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    WriteQuoted(line, "uploaded file:", file.filename);
    WriteQuoted(line, "to channel:", channel->GetChannelPath());
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnFileDownloaded(const ServerUserPtr& user, const ServerChannelPtr& channel,
                                      const ChannelFile& file)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    WriteQuoted(line, "downloaded file:", file.filename);
    WriteQuoted(line, "from channel:", channel->GetChannelPath());
    line << '.';
    LogInfo(line.str());
}

void ServerListener::OnFileDeleted(const ServerUserPtr& user, const ServerChannelPtr& channel,
                                   const ChannelFile& file)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    WriteQuoted(line, "deleted file:", file.filename);
    WriteQuoted(line, "from channel:", channel->GetChannelPath());
    line << '.';
    // Deletions go through LogRecord, like the kicks, bans and administrator actions below,
    // whereas uploads and downloads use LogInfo.
    LogRecord(line.str());
}

void ServerListener::OnAdminLogin(const ServerUserPtr& admin)
{
    std::ostringstream line;
    WriteUser(line, "User #", *admin);
    // An administrator is never heard on UDP: the address it logged in from.
    WriteAddress(line, "TCP", admin->GetRemoteAddress());
    line << " logged in as administrator.";
    LogRecord(line.str());
}

void ServerListener::OnUserKicked(const ServerUserPtr& user, const ServerUserPtr& by)
{
    std::ostringstream line;
    WriteUser(line, "User #", *user);
    line << ' ';
    WriteUser(line, "kicked by #", *by);
    line << '.';
    LogRecord(line.str());
}

void ServerListener::OnUserBanned(const BannedUser& ban, const ServerUserPtr& by)
{
    std::ostringstream line;
    line << "User #" << ban.userid;
    // No acting user means the ban came from failed logins: the line then has neither a nickname
    // nor a banning user.
    if (!by)
    {
        line << " IP address: " << ban.ipaddr << " banned for repeated failed logins.";
        LogRecord(line.str());
        return;
    }
    WriteQuoted(line, "name:", ban.nickname);
    line << " IP address: " << ban.ipaddr << ' ';
    WriteUser(line, "banned by #", *by);
    line << '.';
    LogRecord(line.str());
}

void ServerListener::OnUserUnbanned(const std::string& address, const ServerUserPtr& by)
{
    std::ostringstream line;
    line << "IP address: " << Escaped(address) << " unbanned";
    // The acting user is written only when there is one.
    if (by)
    {
        line << ' ';
        WriteUser(line, "by #", *by);
    }
    line << '.';
    LogRecord(line.str());
}

void ServerListener::OnAdminCommand(const ServerUserPtr& admin, const std::string& command,
                                    const PropertyMap& properties, CmdError result)
{
    std::ostringstream line;
    WriteUser(line, "Administrator #", *admin);
    line << " command: " << command;
    // The test is a case-insensitive substring match: a key such as "opPassword" lowercases to
    // "oppassword", contains "password", and is shown as opPassword=(not logged). Every other
    // value is escaped and quoted.
    for (const auto& property : properties)
    {
        // Passwords (an account's, a channel's, the server's) never reach the log.
        if (ToLower(property.first).find("password") != std::string::npos)
            line << ' ' << Escaped(property.first) << "=(not logged)";
        else
            line << ' ' << Escaped(property.first) << '=' << QUOTE << Escaped(property.second) << QUOTE;
    }
    // Any result other than VQ3_SUCCESS is written as its number.
    if (result == VQ3_SUCCESS)
        line << " done.";
    else
        line << " refused with error " << result << '.';
    LogRecord(line.str());
}

} // namespace server
} // namespace velmoran
