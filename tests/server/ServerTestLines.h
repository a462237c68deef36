#ifndef VELMORAN_TESTS_SERVER_SERVERTESTLINES_H
#define VELMORAN_TESTS_SERVER_SERVERTESTLINES_H

// The lines a server writes about channels and users, as a client of
// TestClient's making sees them, and a few reading helpers.

#include "server/ServerTestSupport.h"

#include <string>
#include <vector>

namespace servertest {

// The command names of `lines`, in order.
inline std::vector<std::string> Commands(const std::vector<std::string>& lines)
{
    std::vector<std::string> names;
    for (const std::string& line : lines)
        names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// "addchannel" or "updatechannel" as a user who is not an administrator
// sees it, with show-all-users on.
inline std::string ChannelLine(const std::string& command, const std::string& path, int channelid,
                               const std::string& operators = "[]", int usercount = 0, bool isProtected = false)
{
    return command + " channel=\"" + path + "\" protected=" + (isProtected ? "1" : "0") +
           " topic=\"\" operators=" + operators + " usercount=" + std::to_string(usercount) +
           " diskquota=0 maxusers=128 channelid=" + std::to_string(channelid);
}

// "adduser" about a client logged in with LoginLine.
inline std::string AddUserLine(const TestClient& c, const std::string& nickname, const std::string& path,
                               int channelid)
{
    return "adduser userid=" + Id(c.userid) + " nickname=\"" + nickname + "\" address=\"127.0.0.1\" soundport=" +
           c.Port() + " channel=\"" + path + "\" channelid=" + std::to_string(channelid) +
           " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
           " version=\"3.0.0.1\" packetprotocol=7";
}

inline std::string JoinedLine(const std::string& command, const std::string& path, int channelid)
{
    return command + " channel=\"" + path + "\" channelid=" + std::to_string(channelid);
}

// Reads lines until one whose command is `command` (included).
inline std::vector<std::string> ReadUntilCommand(LineClient& client, const std::string& command)
{
    std::vector<std::string> lines;
    for (;;)
    {
        std::string line = client.ReadLine();
        lines.push_back(line);
        if (line.substr(0, line.find(' ')) == command || line == TIMED_OUT || line == CLOSED)
            return lines;
    }
}

// Reads and forgets whatever arrives until the line stays quiet.
inline void Drain(LineClient& client)
{
    for (int lines = 0; lines < 100000; ++lines)
    {
        const std::string line = client.ReadLine(std::chrono::milliseconds(30));
        if (line == TIMED_OUT || line == CLOSED)
            return;
    }
}

} // namespace servertest

#endif
