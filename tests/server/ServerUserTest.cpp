#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>
#include <string>

using namespace servertest;

namespace {

class ServerUserTest : public ServerTest
{
};

// The number of an "error" line; -1 for any other line.
int ErrorNumber(const std::string& line)
{
    const std::string prefix = "error number=";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return std::atoi(line.c_str() + prefix.size());
}

TEST_F(ServerUserTest, PingAnswersPongInAnyCaseAndBeforeLogin)
{
    LineClient client(server);
    client.ReadWelcome();
    client.Send("ping");
    EXPECT_EQ(client.ReadLine(), "pong");
    client.Send("PiNg");
    EXPECT_EQ(client.ReadLine(), "pong");
}

TEST_F(ServerUserTest, BadLinesAreAnsweredAndLeaveTheConnectionUsable)
{
    struct Case
    {
        const char* line;
        std::string reply;
    };
    const Case kCases[] = {
        {"hello", ErrorLine(101, "Command not recognized")},
        {"log in=1", ErrorLine(101, "Command not recognized")},
        {"", ErrorLine(101, "Command not recognized")},
        {" ping", ErrorLine(100, "Syntax error in command")},
        {"join channel=\"/a", ErrorLine(100, "Syntax error in command")},
        {"ping a", ErrorLine(100, "Syntax error in command")},
        {"LOGIN nickname=\"x\"", ErrorLine(302, "Connect on UDP was unsuccessful")},
    };
    LineClient client(server);
    client.ReadWelcome();
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.line);
        client.Send(c.line);
        EXPECT_EQ(client.ReadLine(), c.reply);
        client.Send("ping");
        EXPECT_EQ(client.ReadLine(), "pong");
    }
}

TEST_F(ServerUserTest, GatesAnswerInTheirOrder)
{
    struct Case
    {
        const char* who;
        const char* line;
        int error;
    };
    const Case kCases[] = {
        {"guest", "join channel=\"/\"", 301},
        {"guest", "leave", 301},
        {"guest", "whoami", 301},
        {"guest", "makechannel channel=\"/a/\"", 301},
        {"guest", "updateserver", 205},
        {"guest", "querysubscribers", 205},
        {"guest", "regsendfile channel=\"/\" filename=\"a\" filesize=1", 301},
        {"guest", "fileshare diskquota=1", 301},
        {"user", "updateserver servername=\"x\"", 205},
        {"user", "makechannel channel=\"/a/\"", 205},
        {"user", "listbans", 205},
        {"user", "fileshare diskquota=1", 205},
        {"user", "admin username=\"Admin\" password=\"pw\"", 300},
        {"user", "sendfile transferid=1", 300},
        {"admin", "join channel=\"/\"", 206},
        {"admin", "leave", 206},
        {"admin", "whoami", 206},
        {"admin", "login", 206},
    };
    LineClient guest(server);
    guest.ReadWelcome();
    auto user = LoggedIn("ann");
    auto admin = Admin();
    user->tcp.ReadLine(); // "loggedin" about the administrator
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::string(c.who) + ": " + c.line);
        LineClient& client = c.who[0] == 'g' ? guest : c.who[0] == 'u' ? user->tcp : admin->tcp;
        client.Send(c.line);
        EXPECT_EQ(ErrorNumber(client.ReadLine()), c.error);
    }
}

TEST_F(ServerUserTest, MissingPropertiesAreNamed)
{
    struct Case
    {
        bool admin;
        const char* line;
        int error;
    };
    const Case kCases[] = {
        {false, "changenick", 2001},
        {false, "changestatus statusmessage=\"away\"", 2006},
        {false, "changestatus statusmode=1", 2025},
        {false, "message type=4 content=\"x\"", 2012},
        {false, "message content=\"x\"", 2012},
        {false, "message type=2 content=\"x\"", 2005},
        {false, "message type=1 content=\"x\"", 2010},
        {false, "message type=1 to=1", 2025},
        {false, "kick userid=\"\"", 2000},
        {false, "op channel=\"/\"", 2000},
        {false, "op userid=1", 2005},
        {false, "join", 2005},
        {false, "regsendfile channel=\"/\" filename=\"a\"", 2023},
        {false, "regrecvfile channel=\"/\"", 2022},
        {false, "regrecvfile filename=\"a\"", 2005},
        {false, "deletefile channel=\"/\"", 2022},
        {true, "makechannel topic=\"t\"", 2005},
        {true, "updatechannel channel=\"/\" topic=\"t\" static=1", 2027},
        {true, "updatechannel channel=\"/\" password=\"\" static=1", 2014},
        {true, "updatechannel channel=\"/\" password=\"\" topic=\"t\"", 2015},
        {true, "removechannel", 2005},
        {true, "moveuser userid=1", 2017},
        {true, "moveuser destchannel=\"/\"", 2000},
        {true, "updateadmin username=\"Admin\"", 2027},
        {true, "updateadmin password=\"pw\"", 2013},
        {true, "ban", 2000},
        {true, "unban", 2029},
        {true, "fileshare", 2033},
    };
    auto user = LoggedIn("ann");
    auto admin = Admin();
    user->tcp.ReadLine(); // "loggedin" about the administrator
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.line);
        LineClient& client = c.admin ? admin->tcp : user->tcp;
        client.Send(c.line);
        EXPECT_EQ(ErrorNumber(client.ReadLine()), c.error);
    }
}

TEST_F(ServerUserTest, TransferCommandsNeedTheirTransferId)
{
    LineClient client(server);
    client.ReadWelcome();
    client.Send("sendfile");
    EXPECT_EQ(client.ReadLine(), ErrorLine(2032, "Missing transferid parameter"));
    client.Send("recvfile transferid=\"\"");
    EXPECT_EQ(client.ReadLine(), ErrorLine(2032, "Missing transferid parameter"));
    // Raw data flows only after "recvfile" prepared a download here.
    client.Send("filedeliver");
    EXPECT_EQ(client.ReadLine(), ErrorLine(314, "Unknown file transfer"));
    client.Send("ping");
    EXPECT_EQ(client.ReadLine(), "pong");
}

TEST_F(ServerUserTest, RepliesOfAUserInNoChannel)
{
    auto ann = LoggedIn("ann");
    ann->tcp.Send("whoami");
    EXPECT_EQ(ann->tcp.ReadLine(), "youare userid=" + Id(ann->userid) + " nickname=\"ann\" address=\"127.0.0.1\""
                                   " soundport=" + ann->Port() + " bandmode=1 framesize=320 encodedframesize=42");
    ann->tcp.Send("pwc");
    EXPECT_EQ(ann->tcp.ReadLine(), "pwc channel=\"\" channelid=0");
    ann->tcp.Send("leave");
    EXPECT_EQ(ann->tcp.ReadLine(), ErrorLine(311, "No such user"));
}

TEST_F(ServerUserTest, NicknameAndStatusChangesAreAnnounced)
{
    auto ann = LoggedIn("ann");
    auto old = LoggedIn("old", "3.5");
    ann->tcp.ReadLine(); // "loggedin" about old
    const std::string tail = " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=3 statusmessage=\"away\""
                             " version=\"3.0.0.1\" packetprotocol=7";
    ann->tcp.Send("changestatus statusmode=3 statusmessage=\"away\"");
    ann->tcp.Send("changenick nickname=\"Ann\"");
    // In no channel there is no channel in the line.
    const std::string prefix = "updateuser userid=" + Id(ann->userid);
    const std::string address = " address=\"127.0.0.1\" soundport=" + ann->Port();
    EXPECT_EQ(ann->tcp.ReadLine(), prefix + " nickname=\"ann\"" + address + tail);
    EXPECT_EQ(ann->tcp.ReadLine(), prefix + " nickname=\"Ann\"" + address + tail);
    // Users older than 3.6 hear nothing about users outside their channel.
    EXPECT_TRUE(old->tcp.NothingFor(std::chrono::milliseconds(50)));
}

TEST_F(ServerUserTest, LinesAreCutAcrossReads)
{
    LineClient client(server);
    client.ReadWelcome();
    client.SendRaw("ping\r\nwhoami\r\npi");
    EXPECT_EQ(client.ReadLine(), "pong");
    EXPECT_EQ(client.ReadLine(), ErrorLine(301, "Not logged in"));
    EXPECT_TRUE(client.NothingFor(std::chrono::milliseconds(30)));
    client.SendRaw("ng\r\n");
    EXPECT_EQ(client.ReadLine(), "pong");
}

// A client may send its last commands and the quit in one write: their
// answers come before the close, and nothing after the quit is answered.
TEST_F(ServerUserTest, QuitClosesAfterTheAnswersBeforeItAndIgnoresTheRest)
{
    struct Case
    {
        const char* bytes;
        std::vector<std::string> answers;
    };
    const Case kCases[] = {
        {"quit\r\nping\r\n", {}},
        {"ping\r\nping\r\nquit\r\n", {"pong", "pong"}},
        {"ping\r\nwhoami\r\nquit\r\nping\r\n", {"pong", ErrorLine(301, "Not logged in")}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.bytes);
        LineClient client(server);
        const int id = client.ReadWelcome();
        client.SendRaw(c.bytes);
        for (const std::string& answer : c.answers)
            EXPECT_EQ(client.ReadLine(), answer);
        EXPECT_EQ(client.ReadLine(), CLOSED);
        EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); }));
    }

    // A peer that reads nothing after its quit is not waited for beyond the
    // bound, however much it still had coming.
    LineClient deaf(server, 4096);
    const int id = deaf.ReadWelcome();
    ASSERT_TRUE(deaf.LimitServerSendBuffer(4096));
    std::string asks;
    for (int i = 0; i < 2000; ++i)
        asks += "whoami\r\n"; // 43 bytes of answer each
    ASSERT_TRUE(deaf.SendRaw(asks + "quit\r\n"));
    ServerUserPtr user;
    ASSERT_TRUE(server.PumpUntil([&] {
        user = server.node.GetUser(id);
        return !user || user->IsQuitting();
    }));
    ASSERT_TRUE(user != nullptr);
    EXPECT_GT(user->GetQueuedFootprint(), 0u);
    user.reset();
    const auto limit = std::chrono::seconds(velmoran::server::ServerUser::QUIT_FLUSH_SECONDS + 3);
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); }, limit));
}

TEST_F(ServerUserTest, AnUnfinishedLinePast64KiBClosesTheConnection)
{
    LineClient client(server);
    const int id = client.ReadWelcome();
    // A line of exactly the limit is still read (and, past the work bound,
    // refused as a syntax error).
    std::string line = "ping";
    line.append(velmoran::server::LineIntake::MAX_LINE_LENGTH - line.size() - 2, ' ');
    client.SendRaw(line + "\r\n");
    EXPECT_EQ(ErrorNumber(client.ReadLine()), 100);
    client.Send("ping");
    EXPECT_EQ(client.ReadLine(), "pong");
    // One word past the work bound is no command's name, as it would be whole,
    // whether it arrives in one piece or in several.
    const std::string word(velmoran::server::LineIntake::MAX_COMMAND_LENGTH + 100, 'x');
    client.SendRaw(word + "\r\n");
    EXPECT_EQ(ErrorNumber(client.ReadLine()), 101);
    client.SendRaw(word.substr(0, 100));
    client.SendRaw(word + "\r\n");
    EXPECT_EQ(ErrorNumber(client.ReadLine()), 101);
    client.Send("ping");
    EXPECT_EQ(client.ReadLine(), "pong");

    client.SendRaw(std::string(velmoran::server::LineIntake::MAX_LINE_LENGTH + 1, 'x'));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); }));
}

// `head` followed by " a=1" until the line (with its CR LF) is `length` long.
std::string RepeatedPropertyLine(const std::string& head, size_t length)
{
    std::string line = head;
    while (line.size() + 4 + 2 <= length)
        line += " a=1";
    return line + "\r\n";
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& part)
{
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// 64 KB lines of one property given thousands of times, from connections
// that have not logged in (and, for "login", one heard on UDP): each is
// refused as a syntax error without being parsed, and another user's ping
// is answered meanwhile. The times are generous: a line parsed again per
// property and reported per repeat held the thread for seconds here.
TEST_F(ServerUserTest, LinesOfRepeatedPropertiesAreRefusedCheaplyWhileOthersPingsAreAnswered)
{
    using velmoran::server::LineIntake;
    const std::unique_ptr<TestClient> victim = LoggedIn("victim");
    const size_t BIG = 0xFFF0;
    const std::string ping = RepeatedPropertyLine("ping", BIG);
    const std::string login = RepeatedPropertyLine(
        "login protocol=\"3.9\" nickname=\"x\" serverpassword=\"\" bandmode=1 framesize=320 "
        "encodedframesize=42 fpp=2 version=\"3.0.0.1\"", BIG);
    ASSERT_GT(ping.size(), LineIntake::MAX_COMMAND_LENGTH);

    const int PINGERS = 16;
    const int LOGINS = 4;
    std::vector<std::unique_ptr<LineClient>> pingers;
    std::vector<std::unique_ptr<TestClient>> logins;
    for (int i = 0; i < PINGERS; ++i)
    {
        pingers.push_back(std::make_unique<LineClient>(server));
        ASSERT_GT(pingers.back()->ReadWelcome(), 0);
    }
    for (int i = 0; i < LOGINS; ++i)
    {
        logins.push_back(std::make_unique<TestClient>(server));
        ASSERT_TRUE(logins.back()->Hello());
    }
    for (auto& pinger : pingers)
        ASSERT_TRUE(pinger->SendRaw(ping + ping));
    for (auto& client : logins)
        ASSERT_TRUE(client->tcp.SendRaw(login + login));

    const auto sent = std::chrono::steady_clock::now();
    victim->tcp.Send("ping");
    EXPECT_EQ(victim->tcp.ReadCommand(), "pong");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));

    for (auto& pinger : pingers)
    {
        EXPECT_EQ(ErrorNumber(pinger->ReadLine()), 100);
        EXPECT_EQ(ErrorNumber(pinger->ReadLine()), 100);
    }
    for (auto& client : logins)
    {
        EXPECT_EQ(ErrorNumber(client->tcp.ReadLine()), 100);
        EXPECT_EQ(ErrorNumber(client->tcp.ReadLine()), 100);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
}

// Under the work bound a line of repeats is parsed once and answered; its
// repeats are reported once a line, and a connection's reports are few a
// second, the rest counted in one line when it ends.
TEST_F(ServerUserTest, RepeatedPropertiesAreReportedOnceALineAndAFewTimesASecond)
{
    using velmoran::server::LineIntake;
    const std::string line = RepeatedPropertyLine("ping", LineIntake::MAX_COMMAND_LENGTH);
    const int LINES = 40;
    {
        LineClient client(server);
        const int id = client.ReadWelcome();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < LINES; ++i)
        {
            ASSERT_TRUE(client.SendRaw(line));
            ASSERT_EQ(client.ReadLine(), "pong");
        }
        // At most the burst and the rate over the time it took: few, when
        // each repeat was reported before.
        using velmoran::server::LogAllowance;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double allowed = LogAllowance::FAILED_CHECKS_BURST + LogAllowance::FAILED_CHECKS_PER_SECOND * seconds + 1;
        const std::vector<std::string> lines = log.Lines();
        const size_t reports = CountLines(lines, "Failed assertion properties.find(prop) == properties.end()");
        EXPECT_GE(reports, 1u);
        EXPECT_LE(static_cast<double>(reports), std::min(allowed, LINES / 2.0)) << log.Text().substr(0, 2000);
        client.Send("quit");
        ASSERT_TRUE(client.WaitClosed());
        ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); }));
    }
    // Every repeat is either reported or counted, the last count when the
    // connection ended.
    const std::vector<std::string> lines = log.Lines();
    const size_t reports = CountLines(lines, "Failed assertion properties.find(prop) == properties.end()");
    ASSERT_LE(1u, CountLines(lines, "failed-check reports left out")) << log.Text().substr(0, 2000);
    size_t counted = 0;
    const std::string before = " log lines and ";
    for (const std::string& text : lines)
    {
        const size_t at = text.find(before);
        if (text.find("failed-check reports left out") != std::string::npos && at != std::string::npos)
            counted += static_cast<size_t>(std::atoi(text.c_str() + at + before.size()));
    }
    EXPECT_EQ(static_cast<size_t>(LINES), reports + counted);
}

TEST_F(ServerUserTest, APeerThatStopsReadingIsDroppedAndOthersGoOn)
{
    TestClient other(server);
    // A small receive window, so the server's queue fills soon.
    LineClient slow(server, 4096);
    const int id = slow.ReadWelcome();
    ASSERT_GT(id, 0);
    // Each three-byte line earns an error line of some 45 bytes.
    std::string burst;
    for (int i = 0; i < 4000; ++i)
        burst += "x\r\n";
    // Under ThreadSanitizer the node takes some 10 s to queue the megabyte,
    // longer than one send's wait: only the time bound ends the sending.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (!server.listener.Has("disconnected " + Id(id)) && Clock::now() < end)
    {
        slow.SendRaw(burst);
        server.Pump(0);
    }
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); }));
    other.tcp.Send("ping");
    EXPECT_EQ(other.tcp.ReadLine(), "pong");
}

TEST_F(ServerUserTest, AdministratorCommandsThatAnswerOk)
{
    auto admin = Admin();
    server.listener.events.clear();
    admin->tcp.Send("saveconfig");
    EXPECT_EQ(admin->tcp.ReadLine(), "ok");
    EXPECT_TRUE(server.listener.Has("save"));
    admin->tcp.Send("updateadmin username=\"Boss\" password=\"secret\"");
    EXPECT_EQ(admin->tcp.ReadLine(), "ok");
    EXPECT_TRUE(server.node.CheckAdminAccount("BOSS", "secret"));
    EXPECT_FALSE(server.node.CheckAdminAccount("Boss", "Secret"));
    admin->tcp.Send("fileshare diskquota=4096");
    EXPECT_EQ(admin->tcp.ReadLine(), "fileshareinfo filesroot=\"\" diskquota=4096 maxdiskusage=0");
    EXPECT_EQ(server.node.GetDefaultDiskQuota(), 4096);
}

TEST_F(ServerUserTest, UpdateServerReadsItsOptionalProperties)
{
    auto admin = Admin();
    LineClient guest(server);
    guest.ReadWelcome();
    admin->tcp.Send("updateserver servername=\"Velmoran\" serverpassword=\"a\" password=\"b\" maxusers=5"
                    " channels=0 usertimeout=30 hostport=4000 soundport=4001");
    const auto& properties = server.node.GetProperties();
    EXPECT_EQ(admin->tcp.ReadLine(),
              "serverupdate servername=\"Velmoran\" motd=\"\" forwarding=1 channels=0 operators=1 maxusers=5"
              " showallusers=1 usertimeout=30 subscriptions=1 serverpassword=\"b\" opmepassword=\"\" autosave=0"
              " hostport=4000 soundport=4001");
    EXPECT_EQ(guest.ReadLine(), "serverupdate servername=\"Velmoran\" motd=\"\" forwarding=1 channels=0 operators=1"
                                " maxusers=5 showallusers=1 usertimeout=30 subscriptions=1");
    EXPECT_EQ(properties.serverpassword, "b");
    EXPECT_EQ(properties.usertimeout, 30);
    EXPECT_FALSE(properties.allowchannels);
}

} // namespace
