/*
 * Turns a CmdError number into its fixed English text by linear search through two static tables.
 * Any number from VQ3_ERR_MISSING_FIRST to VQ3_ERR_MISSING_LAST, inclusive, is looked up in
 * MISSING_WORDS, and the result is "Missing " plus those words. A missing number that has no words
 * gets " a parameter" instead. Every other number is searched in ERROR_TEXTS, and a number absent
 * there yields "Unknown error". The wide form builds the same text and widens it one byte per
 * character.
 */
#include "core/CmdError.h"

namespace {

// A table row pairing one number with a string literal. The literal has static storage, so the
// pointer FindText returns stays valid for the whole run.
struct ErrorText
{
    CmdError number;
    const char* text;
};

// Searched front to back by FindText, so if a number appeared twice the first row would win. A row
// with a number from 2000 to 2999 would never be reached here, because ErrorMessage sends those
// numbers to MISSING_WORDS first.
const ErrorText ERROR_TEXTS[] = {
    {VQ3_ERR_SYNTAX_ERROR, "Syntax error in command"},
    {VQ3_ERR_UNKNOWN_COMMAND, "Command not recognized"},
    {VQ3_ERR_INCOMPATIBLE_PROTOCOLS, "Incompatible protocols"},
    {VQ3_ERR_NO_FILESTREAM_SUPPORT, "User does not support file streams"},
    {VQ3_ERR_INCORRECT_SERVER_PASSWORD, "Incorrect password"},
    {VQ3_ERR_INCORRECT_CHANNEL_PASSWORD, "Incorrect channel password"},
    {VQ3_ERR_SERVER_BANNED, "Banned from server"},
    {VQ3_ERR_NOT_OPERATOR, "Command requires operator rights"},
    {VQ3_ERR_CHANNEL_CREATION_DENIED, "Channel creation not allowed"},
    {VQ3_ERR_NOT_ADMIN, "Command requires administrator rights"},
    {VQ3_ERR_NOT_USER, "Command requires user logon"},
    {VQ3_ERR_CHANNEL_BANNED, "Banned from channel"},
    {VQ3_ERR_MAX_USERS_EXCEEDED, "Maximum number of users on server exceeded"},
    {VQ3_ERR_MAX_DISKUSAGE_EXCEEDED, "Maximum disk usage exceeded"},
    {VQ3_ERR_OPENFILE_FAILED, "Failed to open file"},
    {VQ3_ERR_NOT_IN_ADMIN_IP_LIST, "IP-address not in administrator IP access-list"},
    {VQ3_ERR_MAX_CHANNEL_USERS_EXCEEDED, "Maximum number of users in channel exceeded"},
    {VQ3_ERR_NOT_SUBSCRIBING_AUDIO, "User is not subscribing to audio"},
    {VQ3_ERR_NOT_SUBSCRIBING_USERMSG, "User is not subscribing to private messages"},
    {VQ3_ERR_NOT_SUBSCRIBING_CHANNELMSG, "User is not subscribing to channel messages"},
    {VQ3_ERR_MAX_FILESTREAMS_EXCEEDED, "The maximum number of file streams has been exceeded"},
    {VQ3_ERR_SUBSCRIPTIONS_DISABLED, "Subscriptions are disabled"},
    {VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED, "Subscription not allowed"},
    {VQ3_ERR_ALREADY_LOGGEDIN, "Already logged in"},
    {VQ3_ERR_NOT_LOGGEDIN, "Not logged in"},
    {VQ3_ERR_UDP_CONNECT_FAILED, "Connect on UDP was unsuccessful"},
    {VQ3_ERR_ALREADY_IN_CHANNEL, "Cannot join the same channel twice"},
    {VQ3_ERR_CHANNEL_EXISTS, "Channel already exists"},
    {VQ3_ERR_USER_NOT_FOUND, "No such user"},
    {VQ3_ERR_CHANNEL_NOT_FOUND, "Incorrect channel path"},
    {VQ3_ERR_BAN_NOT_FOUND, "No such ban exists"},
    {VQ3_ERR_FILETRANSFER_NOT_FOUND, "Unknown file transfer"},
    {VQ3_ERR_FILE_NOT_FOUND, "File not found"},
    {VQ3_ERR_FILE_EXISTS, "File already exists"},
    {VQ3_ERR_FILESHARING_DISABLED, "File sharing is disabled"},
    {VQ3_ERR_FILEPATH_NOT_FOUND, "File path not found"},
    {VQ3_ERR_FILESTREAM_NOT_FOUND, "File stream not found"},
    {VQ3_ERR_FILETRANSFER_FAILED, "File transfer failed"},
};

// The words after "Missing " for the properties that have their own.
const ErrorText MISSING_WORDS[] = {
    {VQ3_ERR_MISSING_USERID, "userid parameter"},
    {VQ3_ERR_MISSING_NICKNAME, "nickname parameter"},
    {VQ3_ERR_MISSING_SERVERPASSWORD, "serverpassword parameter"},
    {VQ3_ERR_MISSING_BANDMODE, "bandmode parameter"},
    {VQ3_ERR_MISSING_VERSION, "version parameter"},
    {VQ3_ERR_MISSING_CHANNEL, "channel parameter"},
    {VQ3_ERR_MISSING_STATUSMODE, "statusmode parameter"},
    {VQ3_ERR_MISSING_STATUSMESSAGE, "statusmessage parameter"},
    {VQ3_ERR_MISSING_CONTENT, "content parameter"},
    {VQ3_ERR_MISSING_FROM, "from parameter"},
    {VQ3_ERR_MISSING_TO, "to parameter"},
    {VQ3_ERR_MISSING_FPP, "fpp parameter"},
    {VQ3_ERR_MISSING_TYPE, "type parameter"},
    {VQ3_ERR_MISSING_USERNAME, "username parameter"},
    {VQ3_ERR_MISSING_TOPIC, "topic parameter"},
    {VQ3_ERR_MISSING_STATIC, "static parameter"},
    {VQ3_ERR_MISSING_SRCCHANNEL, "srcchannel parameter"},
    {VQ3_ERR_MISSING_DESTCHANNEL, "destchannel parameter"},
    {VQ3_ERR_MISSING_PASSWORD, "password parameter"},
    {VQ3_ERR_MISSING_MOTD, "motd parameter"},
    {VQ3_ERR_MISSING_ADDRESS, "address parameter"},
    {VQ3_ERR_MISSING_FRAMESIZE, "framesize parameter"},
    {VQ3_ERR_MISSING_ENCODEDFRAMESIZE, "encodedframesize parameter"},
    {VQ3_ERR_MISSING_TRANSFERID, "transferid parameter"},
    {VQ3_ERR_MISSING_DISKQUOTA, "diskquota parameter"},
    {VQ3_ERR_MISSING_FILESROOT, "filesroot parameter"},
};

// Prefixed to every number in the missing range, whether or not it has its own words.
const char MISSING_PREFIX[] = "Missing ";
// Appended to the prefix as it is, so the text holds two blanks.
const char MISSING_ANY_WORDS[] = " a parameter";
// Also the text for VQ3_SUCCESS, since 0 has no row in either table.
const char UNKNOWN_ERROR[] = "Unknown error";

// The array reference keeps N, so the loop covers exactly the table's rows. Its result is the
// first matching row's text, or nullptr when no row has the number.
template <std::size_t N>
const char* FindText(const ErrorText (&table)[N], CmdError number)
{
    for (const ErrorText& entry : table)
    {
        if (entry.number == number)
            return entry.text;
    }
    return nullptr;
}

// Shared by both specializations so the wide form cannot drift from the narrow one. Example: 2005
// gives "Missing channel parameter". 2022 has no row in MISSING_WORDS and gives "Missing  a
// parameter". 1999 lies outside the range and outside ERROR_TEXTS, so it gives "Unknown error".
std::string ErrorMessage(CmdError nCmdError)
{
    // Both ends are inclusive, so 2000 and 2999 take this branch; 3000 does not.
    if (nCmdError >= VQ3_ERR_MISSING_FIRST && nCmdError <= VQ3_ERR_MISSING_LAST)
    {
        const char* words = FindText(MISSING_WORDS, nCmdError);
        return std::string(MISSING_PREFIX) + (words ? words : MISSING_ANY_WORDS);
    }
    // Only reached for numbers outside 2000 to 2999, such as 312, which finds "Incorrect channel
    // path".
    const char* text = FindText(ERROR_TEXTS, nCmdError);
    return text ? text : UNKNOWN_ERROR;
}

} // namespace

template <>
std::string GetErrorMessage<char>(CmdError nCmdError)
{
    return ErrorMessage(nCmdError);
}

// The texts are ASCII, so each byte is one wide character.
template <>
std::wstring GetErrorMessage<wchar_t>(CmdError nCmdError)
{
    // Widening happens after the whole narrow text is built, so the missing-parameter prefix and
    // the fallback apply to the wide form too.
    std::string text = ErrorMessage(nCmdError);
    return std::wstring(text.begin(), text.end());
}
