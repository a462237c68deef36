/*
 * Checks how command error numbers map to their message texts, in both the narrow and the wide
 * form of GetErrorMessage. One table of fixed texts drives one test. The same table is also the
 * list of numbers allowed to have a text of their own. The missing-property range from 2000 to
 * 2999 is checked on its own, because its texts are built from a property name. Neighbouring
 * numbers, negatives and the int extremes must all fall back to "Unknown error".
 */
#include "core/CmdError.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pairs an error number with the exact narrow text GetErrorMessage must return. The tests widen
// the text byte by byte for the wchar_t check, so these texts must stay ASCII.
struct Case
{
    CmdError number;
    const char* text;
};

// Lists every number that has a fixed text of its own. NoNumberOutsideTheTablesHasAText also reads
// this table as the complete list, so a number given a new fixed text must be added here or that
// scan fails.
const Case kFixedTexts[] = {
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

// The numbers as the peers know them, so a shifted constant shows up too.
TEST(CmdError, ConstantsKeepTheirProtocolNumbers)
{
    // Success is 0 but has no message of its own: OtherNumbersAreUnknown expects 0 to give
    // "Unknown error".
    EXPECT_EQ(0, VQ3_SUCCESS);
    // Spot checks across the 100s, 200s, 300s and 400 of the fixed texts; OtherNumbersAreUnknown
    // probes the numbers beside several of them.
    EXPECT_EQ(100, VQ3_ERR_SYNTAX_ERROR);
    EXPECT_EQ(218, VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED);
    EXPECT_EQ(303, VQ3_ERR_ALREADY_IN_CHANNEL);
    EXPECT_EQ(310, VQ3_ERR_CHANNEL_EXISTS);
    EXPECT_EQ(319, VQ3_ERR_FILESTREAM_NOT_FOUND);
    EXPECT_EQ(400, VQ3_ERR_FILETRANSFER_FAILED);
    // The 2000 range holds the missing-property errors, whose texts
    // MissingPropertyNumbersNameTheProperty checks.
    EXPECT_EQ(2017, VQ3_ERR_MISSING_DESTCHANNEL);
    EXPECT_EQ(2022, VQ3_ERR_MISSING_FILENAME);
    EXPECT_EQ(2026, VQ3_ERR_MISSING_PROTOCOL);
    EXPECT_EQ(2034, VQ3_ERR_MISSING_FILESROOT);
}

TEST(CmdError, EachNumberOfTheTableGivesItsText)
{
    for (const Case& c : kFixedTexts)
    {
        // Puts the number into any failure message, since one loop covers every table row.
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.text, GetErrorMessage(c.number));
        // The wide expectation is the narrow text widened byte by byte, which only matches because
        // the table texts are ASCII.
        std::string text(c.text);
        EXPECT_EQ(std::wstring(text.begin(), text.end()), GetErrorMessage<wchar_t>(c.number));
    }
}

TEST(CmdError, MissingPropertyNumbersNameTheProperty)
{
    // Every number from 2000 to 2999 yields "Missing <name> parameter". 2999 still gets that form,
    // while 3000 counts as unknown in OtherNumbersAreUnknown.
    const Case kMissing[] = {
        {VQ3_ERR_MISSING_USERID, "Missing userid parameter"},
        {VQ3_ERR_MISSING_NICKNAME, "Missing nickname parameter"},
        {VQ3_ERR_MISSING_SERVERPASSWORD, "Missing serverpassword parameter"},
        {VQ3_ERR_MISSING_BANDMODE, "Missing bandmode parameter"},
        {VQ3_ERR_MISSING_VERSION, "Missing version parameter"},
        {VQ3_ERR_MISSING_CHANNEL, "Missing channel parameter"},
        {VQ3_ERR_MISSING_STATUSMODE, "Missing statusmode parameter"},
        {VQ3_ERR_MISSING_STATUSMESSAGE, "Missing statusmessage parameter"},
        {VQ3_ERR_MISSING_CONTENT, "Missing content parameter"},
        {VQ3_ERR_MISSING_FROM, "Missing from parameter"},
        {VQ3_ERR_MISSING_TO, "Missing to parameter"},
        {VQ3_ERR_MISSING_FPP, "Missing fpp parameter"},
        {VQ3_ERR_MISSING_TYPE, "Missing type parameter"},
        {VQ3_ERR_MISSING_USERNAME, "Missing username parameter"},
        {VQ3_ERR_MISSING_TOPIC, "Missing topic parameter"},
        {VQ3_ERR_MISSING_STATIC, "Missing static parameter"},
        {VQ3_ERR_MISSING_SRCCHANNEL, "Missing srcchannel parameter"},
        {VQ3_ERR_MISSING_DESTCHANNEL, "Missing destchannel parameter"},
        {VQ3_ERR_MISSING_PASSWORD, "Missing password parameter"},
        {VQ3_ERR_MISSING_MOTD, "Missing motd parameter"},
        {VQ3_ERR_MISSING_ADDRESS, "Missing address parameter"},
        {VQ3_ERR_MISSING_FRAMESIZE, "Missing framesize parameter"},
        {VQ3_ERR_MISSING_ENCODEDFRAMESIZE, "Missing encodedframesize parameter"},
        {VQ3_ERR_MISSING_TRANSFERID, "Missing transferid parameter"},
        {VQ3_ERR_MISSING_DISKQUOTA, "Missing diskquota parameter"},
        {VQ3_ERR_MISSING_FILESROOT, "Missing filesroot parameter"},
        // Without words of their own: two blanks after "Missing".
        {2018, "Missing  a parameter"},
        {2021, "Missing  a parameter"},
        {VQ3_ERR_MISSING_FILENAME, "Missing  a parameter"},
        {VQ3_ERR_MISSING_FILESIZE, "Missing  a parameter"},
        {2024, "Missing  a parameter"},
        {2025, "Missing  a parameter"},
        {VQ3_ERR_MISSING_PROTOCOL, "Missing  a parameter"},
        {2035, "Missing  a parameter"},
        {2999, "Missing  a parameter"},
    };
    for (const Case& c : kMissing)
    {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.text, GetErrorMessage(c.number));
    }
    // One wide check shows the property name is widened into the same sentence.
    EXPECT_EQ(L"Missing filesroot parameter", GetErrorMessage<wchar_t>(VQ3_ERR_MISSING_FILESROOT));
}

TEST(CmdError, OtherNumbersAreUnknown)
{
    // Probes numbers beside the fixed ones (99 below 100, 219 above 218, 1999 and 3000 around the
    // missing-property range), negatives and both int extremes. INT_MIN is written as -2147483647
    // - 1 because the literal 2147483648 alone does not fit in int.
    const CmdError kUnknown[] = {0, 1, 99, 104, 199, 219, 299, 304, 309, 320, 401, 1999, 3000, -1,
                                 -100, 2147483647, -2147483647 - 1};
    for (CmdError number : kUnknown)
    {
        SCOPED_TRACE(number);
        EXPECT_EQ("Unknown error", GetErrorMessage(number));
        EXPECT_EQ(L"Unknown error", GetErrorMessage<wchar_t>(number));
    }
}

TEST(CmdError, NoNumberOutsideTheTablesHasAText)
{
    // Scans -10 to 3999, skipping the missing-property range, and requires "Unknown error" for
    // every number kFixedTexts does not list. ASSERT ends the scan at the first mismatch instead
    // of reporting thousands.
    for (CmdError number = -10; number < 4000; ++number)
    {
        if (number >= 2000 && number <= 2999)
            continue;
        bool listed = false;
        for (const Case& c : kFixedTexts)
            listed = listed || c.number == number;
        if (!listed)
        {
            ASSERT_EQ("Unknown error", GetErrorMessage(number)) << number;
        }
    }
}

} // namespace
