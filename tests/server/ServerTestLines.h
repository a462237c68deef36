#ifndef VELMORAN_TESTS_SERVER_SERVERTESTLINES_H
#define VELMORAN_TESTS_SERVER_SERVERTESTLINES_H

// The lines a server writes about channels and users, as a client of
// TestClient's making sees them, and a few reading helpers.

#include "server/ServerTestSupport.h"

#include "core/CmdError.h"

#include <initializer_list>
#include <memory>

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

// `text` as it is written between quotes on the wire.
inline std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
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

// Reads and forgets every line the server wrote to this connection before
// it answers a "ping" sent now.
inline void Drain(LineClient& client)
{
    client.Send("ping");
    client.ReadUntil("pong");
}

// A started server and the steps most conversations start with: users
// logged in, channels joined, commands run, and the lines they cause read
// and forgotten by every tracked client.
class ConversationTest : public ServerTest
{
protected:
    static std::string Error(int number) { return ErrorLine(number, GetErrorMessage(number)); }

    // Logs a user in and lets everybody else read what its arrival caused.
    std::unique_ptr<TestClient> User(const std::string& nickname, const std::string& protocol = "3.9")
    {
        auto client = LoggedIn(nickname, protocol);
        DrainAll();
        return client;
    }

    std::unique_ptr<TestClient> Administrator()
    {
        auto client = Admin();
        DrainAll();
        return client;
    }

    // Sends a command that ends in "done" and lets everybody read its lines.
    void Join(TestClient& client, const std::string& path)
    {
        client.tcp.Send("join channel=\"" + path + "\"");
        ASSERT_EQ(client.tcp.ReadUntil("done").back(), "done");
        DrainAll();
    }

    // Runs a command that has no reply of its own.
    void Run(TestClient& client, const std::string& line)
    {
        client.tcp.Send(line);
        client.tcp.Send("ping");
        ASSERT_EQ(client.tcp.ReadUntil("pong").back(), "pong");
        DrainAll();
    }

    void DrainAll()
    {
        for (TestClient* client : m_clients)
            Drain(client->tcp);
    }

    // Clients whose lines DrainAll forgets.
    void Track(std::initializer_list<TestClient*> clients)
    {
        m_clients.insert(m_clients.end(), clients.begin(), clients.end());
    }

private:
    std::vector<TestClient*> m_clients;
};

} // namespace servertest

#endif
