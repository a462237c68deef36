/*
 * Numbers the command protocol uses to refuse a command, plus the declaration of GetErrorMessage,
 * which maps a number to its text. The numbers are plain ints, so a value outside the defined
 * constants compiles fine and simply maps to the fallback text. The primary template is declared
 * without a body; definitions are shown only for char and wchar_t.
 */
#ifndef VELMORAN_CORE_CMDERROR_H
#define VELMORAN_CORE_CMDERROR_H

#include <string>

// A refusal in the command protocol: one number, grouped by hundreds.
// 2000 to 2999 name the property that a command lacked.
typedef int CmdError;

// Not an error. GetErrorMessage has no text for it and returns "Unknown error".
constexpr CmdError VQ3_SUCCESS = 0;

// The command itself
constexpr CmdError VQ3_ERR_SYNTAX_ERROR = 100;
constexpr CmdError VQ3_ERR_UNKNOWN_COMMAND = 101;
constexpr CmdError VQ3_ERR_INCOMPATIBLE_PROTOCOLS = 102;
constexpr CmdError VQ3_ERR_NO_FILESTREAM_SUPPORT = 103;

// Rights and limits
constexpr CmdError VQ3_ERR_INCORRECT_SERVER_PASSWORD = 200;
constexpr CmdError VQ3_ERR_INCORRECT_CHANNEL_PASSWORD = 201;
constexpr CmdError VQ3_ERR_SERVER_BANNED = 202;
constexpr CmdError VQ3_ERR_NOT_OPERATOR = 203;
constexpr CmdError VQ3_ERR_CHANNEL_CREATION_DENIED = 204;
constexpr CmdError VQ3_ERR_NOT_ADMIN = 205;
constexpr CmdError VQ3_ERR_NOT_USER = 206;
constexpr CmdError VQ3_ERR_CHANNEL_BANNED = 207;
constexpr CmdError VQ3_ERR_MAX_USERS_EXCEEDED = 208;
constexpr CmdError VQ3_ERR_MAX_DISKUSAGE_EXCEEDED = 209;
constexpr CmdError VQ3_ERR_OPENFILE_FAILED = 210;
constexpr CmdError VQ3_ERR_NOT_IN_ADMIN_IP_LIST = 211;
constexpr CmdError VQ3_ERR_MAX_CHANNEL_USERS_EXCEEDED = 212;
constexpr CmdError VQ3_ERR_NOT_SUBSCRIBING_AUDIO = 213;
constexpr CmdError VQ3_ERR_NOT_SUBSCRIBING_USERMSG = 214;
constexpr CmdError VQ3_ERR_NOT_SUBSCRIBING_CHANNELMSG = 215;
constexpr CmdError VQ3_ERR_MAX_FILESTREAMS_EXCEEDED = 216;
constexpr CmdError VQ3_ERR_SUBSCRIPTIONS_DISABLED = 217;
constexpr CmdError VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED = 218;

// State and lookups
constexpr CmdError VQ3_ERR_ALREADY_LOGGEDIN = 300;
constexpr CmdError VQ3_ERR_NOT_LOGGEDIN = 301;
constexpr CmdError VQ3_ERR_UDP_CONNECT_FAILED = 302;
constexpr CmdError VQ3_ERR_ALREADY_IN_CHANNEL = 303;
// The numbering jumps from 303 to 310. Nothing is defined in between, so those numbers map to
// "Unknown error".
constexpr CmdError VQ3_ERR_CHANNEL_EXISTS = 310;
constexpr CmdError VQ3_ERR_USER_NOT_FOUND = 311;
constexpr CmdError VQ3_ERR_CHANNEL_NOT_FOUND = 312;
constexpr CmdError VQ3_ERR_BAN_NOT_FOUND = 313;
constexpr CmdError VQ3_ERR_FILETRANSFER_NOT_FOUND = 314;
constexpr CmdError VQ3_ERR_FILE_NOT_FOUND = 315;
constexpr CmdError VQ3_ERR_FILE_EXISTS = 316;
constexpr CmdError VQ3_ERR_FILESHARING_DISABLED = 317;
constexpr CmdError VQ3_ERR_FILEPATH_NOT_FOUND = 318;
constexpr CmdError VQ3_ERR_FILESTREAM_NOT_FOUND = 319;

// A transfer
constexpr CmdError VQ3_ERR_FILETRANSFER_FAILED = 400;

// Missing properties
constexpr CmdError VQ3_ERR_MISSING_USERID = 2000;
constexpr CmdError VQ3_ERR_MISSING_NICKNAME = 2001;
constexpr CmdError VQ3_ERR_MISSING_SERVERPASSWORD = 2002;
constexpr CmdError VQ3_ERR_MISSING_BANDMODE = 2003;
constexpr CmdError VQ3_ERR_MISSING_VERSION = 2004;
constexpr CmdError VQ3_ERR_MISSING_CHANNEL = 2005;
constexpr CmdError VQ3_ERR_MISSING_STATUSMODE = 2006;
constexpr CmdError VQ3_ERR_MISSING_STATUSMESSAGE = 2007;
constexpr CmdError VQ3_ERR_MISSING_CONTENT = 2008;
constexpr CmdError VQ3_ERR_MISSING_FROM = 2009;
constexpr CmdError VQ3_ERR_MISSING_TO = 2010;
constexpr CmdError VQ3_ERR_MISSING_FPP = 2011;
constexpr CmdError VQ3_ERR_MISSING_TYPE = 2012;
constexpr CmdError VQ3_ERR_MISSING_USERNAME = 2013;
constexpr CmdError VQ3_ERR_MISSING_TOPIC = 2014;
constexpr CmdError VQ3_ERR_MISSING_STATIC = 2015;
constexpr CmdError VQ3_ERR_MISSING_SRCCHANNEL = 2016;
constexpr CmdError VQ3_ERR_MISSING_DESTCHANNEL = 2017;
// FILENAME, FILESIZE and PROTOCOL have no row in MISSING_WORDS, so their text is "Missing  a
// parameter".
constexpr CmdError VQ3_ERR_MISSING_FILENAME = 2022;
constexpr CmdError VQ3_ERR_MISSING_FILESIZE = 2023;
constexpr CmdError VQ3_ERR_MISSING_PROTOCOL = 2026;
constexpr CmdError VQ3_ERR_MISSING_PASSWORD = 2027;
constexpr CmdError VQ3_ERR_MISSING_MOTD = 2028;
constexpr CmdError VQ3_ERR_MISSING_ADDRESS = 2029;
constexpr CmdError VQ3_ERR_MISSING_FRAMESIZE = 2030;
constexpr CmdError VQ3_ERR_MISSING_ENCODEDFRAMESIZE = 2031;
constexpr CmdError VQ3_ERR_MISSING_TRANSFERID = 2032;
constexpr CmdError VQ3_ERR_MISSING_DISKQUOTA = 2033;
constexpr CmdError VQ3_ERR_MISSING_FILESROOT = 2034;

// The range of the missing-property numbers.
constexpr CmdError VQ3_ERR_MISSING_FIRST = 2000;
constexpr CmdError VQ3_ERR_MISSING_LAST = 2999;

// The fixed text of a number; "Unknown error" for a number without one.
// The client takes the wide form, GetErrorMessage<wchar_t>.
template <typename C = char>
std::basic_string<C> GetErrorMessage(CmdError nCmdError);
// An explicit specialization must be declared before its first use in each translation unit.
// Without these two declarations a caller would try to instantiate the primary template, which has
// no body.
template <>
std::string GetErrorMessage<char>(CmdError nCmdError);
// Widens the char text byte by byte, so it holds the same characters as GetErrorMessage<char> for
// the same number.
template <>
std::wstring GetErrorMessage<wchar_t>(CmdError nCmdError);

#endif
