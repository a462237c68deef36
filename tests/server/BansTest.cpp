/*
 * Server-level tests of bans and password guessing, driven through ServerHarness and line clients.
 * Administrators ban and unban by command, and the node keeps their bans apart from failed-login
 * bans, which cannot push them out. Repeated wrong passwords from one address ban it once
 * loginattempts is passed, and password checks are slowed per address and target. BansTest uses
 * the ConversationTest helpers. Other tests build their own ServerHarness so they can set
 * passwords and loginattempts before Start. AnswerOnItsTurn resends a check refused for want of a
 * turn, and ReadCheckAnswer reads one check's lines.
 */
#include "server/ServerTestLines.h"

#include "core/StringUtils.h"
#include "server/BanList.h"
#include "server/PasswordGuesses.h"

#include <gtest/gtest.h>

using namespace servertest;
using velmoran::server::BannedUser;
using velmoran::server::ServerNodeProperties;

namespace {

// Every test client here connects from this address, so any ban of them lands on it.
const char* const LOOPBACK = "127.0.0.1";

// Sends a password check until it is checked: while the turn of its
// address and target has not come it is refused at once (`refusal`), and
// sent again a little later. The first answer that is not that refusal.
std::string AnswerOnItsTurn(ServerHarness& server, LineClient& client, const std::string& line, int refusal = 202)
{
    // The exact refusal line. Any other answer, including a timeout marker from ReadLine, is
    // returned to the caller.
    const std::string refused = ErrorLine(refusal, GetErrorMessage(refusal));
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(5000);
    for (;;)
    {
        client.Send(line);
        const std::string answer = client.ReadLine();
        // After the deadline the refusal itself is returned, so the caller's comparison fails
        // instead of looping forever.
        if (answer != refused || Clock::now() > end)
            return answer;
        // Gives the server 50 ms of running between tries, so the turn can come.
        server.PumpFor(std::chrono::milliseconds(50));
    }
}

class BansTest : public ConversationTest
{
protected:
    // The time is written as DateTimeToString of whole seconds, so callers must pass the bantime
    // the server stored.
    static std::string BannedLine(const std::string& address, const std::string& channel, int channelid,
                                  const std::string& nickname, const ACE_Time_Value& bantime)
    {
        return "userbanned address=\"" + address + "\" channel=\"" + channel + "\" channelid=" +
               std::to_string(channelid) + " nickname=\"" + nickname + "\" bantime=\"" +
               DateTimeToString(bantime.sec()) + "\"";
    }
};

TEST_F(BansTest, ABannedAddressCanNoLongerLogIn)
{
    // Autosave is on so that the ban raises a "save" event. Clearing the events first means only
    // saves made after the ban count.
    server.node.SetAutoSave(true);
    auto admin = Administrator();
    auto ann = User("ann");
    Track({admin.get(), ann.get()});
    Join(*ann, "/a/");

    server.listener.events.clear();
    admin->tcp.Send("ban userid=" + Id(ann->userid));
    EXPECT_EQ(admin->tcp.ReadLine(), "ok");
    // Saved on the next timer tick, not on the command path.
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("save"); }));

    admin->tcp.Send("listbans");
    // The server sets the ban time itself, so it is read back from the node to build the expected
    // line.
    const BannedUser ban = server.node.GetBannedUsers()[LOOPBACK];
    const std::vector<std::string> expected = {
        BannedLine(LOOPBACK, "/a/", server.node.GetChannelID("/a/"), "ann", ban.bantime), "done"};
    EXPECT_EQ(admin->tcp.ReadUntil("done"), expected);
    EXPECT_EQ(ban.userid, ann->userid);

    // The banned user stays connected and logged in until it logs out.
    ann->tcp.Send("pwc");
    // The ban does not cut off an existing session: the command is still answered.
    EXPECT_EQ(ann->tcp.ReadCommand(), "pwc");
    ann->tcp.Send("logout");
    ASSERT_EQ(ReadUntilCommand(ann->tcp, "loggedout").back(), "loggedout");
    ann->tcp.Send(LoginLine("ann"));
    // After logout the same address is refused with 202, for users and for the administrator login
    // alike.
    EXPECT_EQ(ann->tcp.ReadLine(), Error(202));

    TestClient other(server);
    ASSERT_TRUE(other.Hello());
    other.tcp.Send(LoginLine("other"));
    EXPECT_EQ(other.tcp.ReadLine(), Error(202));
    other.tcp.Send("admin username=\"Admin\" password=\"pw\"");
    EXPECT_EQ(other.tcp.ReadLine(), Error(202));

    // Drains pending lines so the following reads see only the answers to the unban.
    DrainAll();
    server.listener.events.clear();
    admin->tcp.Send(std::string("unban address=\"") + LOOPBACK + "\"");
    EXPECT_EQ(admin->tcp.ReadLine(), "ok");
    // Saved on the next timer tick, not on the command path.
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("save"); }));
    ann->tcp.Send(LoginLine("ann"));
    EXPECT_EQ(ann->tcp.ReadUntil("done").back(), "done");
}

TEST_F(BansTest, ListBansGoesInTextOrderOfTheAddress)
{
    auto admin = Administrator();
    admin->tcp.Send("listbans");
    EXPECT_EQ(admin->tcp.ReadLine(), "done");

    // A ban without a channel names the root's id: the empty path is the root.
    BannedUser ban;
    ban.bantime = ACE_Time_Value(1700000000);
    for (const char* address : {"10.0.0.2", "10.0.0.10", "9.0.0.1"})
    {
        ban.ipaddr = address;
        ban.nickname = std::string("from ") + address;
        // Added straight to the node with no channel, which lists as path "" with id 1.
        server.node.AddBan(address, ban);
    }
    admin->tcp.Send("listbans");
    const std::vector<std::string> expected = {
        BannedLine("10.0.0.10", "", 1, "from 10.0.0.10", ban.bantime),
        BannedLine("10.0.0.2", "", 1, "from 10.0.0.2", ban.bantime),
        BannedLine("9.0.0.1", "", 1, "from 9.0.0.1", ban.bantime),
        "done",
    };
    EXPECT_EQ(admin->tcp.ReadUntil("done"), expected);
}

// An administrator's bans are kept: past MAX_BANS a new one is refused with
// 208 and logged, and every ban held stays.
TEST_F(BansTest, AFullBanListRefusesANewBanAndKeepsItsOwn)
{
    using velmoran::server::BanList;
    auto admin = Administrator();
    auto ann = User("ann");
    Track({admin.get(), ann.get()});
    DrainAll();

    const size_t FULL = BanList::MAX_BANS;
    BannedUser ban;
    for (size_t i = 0; i < FULL; ++i)
    {
        ban.ipaddr = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ban.nickname = "troll " + std::to_string(i);
        ban.bantime = ACE_Time_Value(1700000000 + static_cast<time_t>(i));
        server.node.AddBan(ban.ipaddr, ban);
    }
    ASSERT_EQ(server.node.GetBannedUsers().size(), FULL);
    // Cleared so that only the refusal's log text is searched below.
    log.Clear();

    admin->tcp.Send("ban userid=" + Id(ann->userid));
    EXPECT_EQ(admin->tcp.ReadLine(), Error(208));
    const auto bans = server.node.GetBannedUsers();
    EXPECT_EQ(bans.size(), FULL);
    EXPECT_EQ(bans.count(LOOPBACK), 0u);
    EXPECT_EQ(bans.count("10.1.0.0"), 1u) << "the oldest ban should stay";
    EXPECT_NE(log.Text().find("The ban list holds " + std::to_string(FULL) +
                              " bans made by administrators: the ban of 127.0.0.1 is refused."),
              std::string::npos)
        << log.Text();

    // An unban makes room; a ban renewed at its address takes no room.
    admin->tcp.Send("unban address=\"10.1.0.0\"");
    EXPECT_EQ(admin->tcp.ReadLine(), "ok");
    // The first ban fills the place the unban freed. The second renews the LOOPBACK ban in place,
    // so the size stays FULL and neither is refused.
    for (int i = 0; i < 2; ++i)
    {
        admin->tcp.Send("ban userid=" + Id(ann->userid));
        EXPECT_EQ(admin->tcp.ReadLine(), "ok");
    }
    EXPECT_EQ(server.node.GetBannedUsers().size(), FULL);
    EXPECT_EQ(server.node.GetBannedUsers().count(LOOPBACK), 1u);
}

// Guessers on more addresses than the pool of failed-login bans holds push
// only each other out: the administrator's ban of a troll stays, and the
// troll stays out.
TEST(BansFailedLoginTest, FailedLoginBansNeverPushOutAnAdministratorsBan)
{
    using velmoran::server::BanList;
    LogCapture log;
    ServerHarness server;
    server.node.UpdateAdmin("Admin", "pw");
    ServerNodeProperties properties = server.node.GetProperties();
    // With a limit of 1, an address is banned at its second failure, so each guesser's two wrong
    // passwords ban its address.
    properties.loginattempts = 1;
    server.node.UpdateServer(properties);
    ASSERT_TRUE(server.Start());

    TestClient troll(server);
    ASSERT_TRUE(troll.Hello());
    troll.tcp.Send(LoginLine("troll", "3.9"));
    ASSERT_EQ(troll.tcp.ReadUntil("done").back(), "done");
    // The troll's address is banned as an administrator's ban, with no banning user.
    ASSERT_EQ(server.node.BanUser(server.node.GetUser(troll.userid), ServerUserPtr()), VQ3_SUCCESS);

    // In rounds of connections that guess side by side.
    const int kGuessers = static_cast<int>(BanList::MAX_AUTOMATIC_BANS) + 50;
    const int kRound = 50;
    std::string last;
    for (int first = 0; first < kGuessers; first += kRound)
    {
        std::vector<std::unique_ptr<PumpedConnection>> round;
        for (int i = first; i < std::min(first + kRound, kGuessers); ++i)
        {
            last = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            round.emplace_back(new PumpedConnection(server, last.c_str(), 0));
            // Both guesses go in one write. Each is answered 200, including the second, which
            // brings the ban.
            ASSERT_TRUE(round.back()->SendRaw("admin username=\"Admin\" password=\"a\"\r\n"
                                              "admin username=\"Admin\" password=\"b\"\r\n"));
        }
        for (const auto& guesser : round)
        {
            ASSERT_GT(guesser->ReadWelcome(), 0);
            ASSERT_EQ(guesser->ReadLine(), ErrorLine(200, GetErrorMessage(200)));
            ASSERT_EQ(guesser->ReadLine(), ErrorLine(200, GetErrorMessage(200)));
        }
    }
    const auto bans = server.node.GetBannedUsers();
    // The automatic pool is full, and the troll's ban is there on top of it.
    EXPECT_EQ(bans.size(), BanList::MAX_AUTOMATIC_BANS + 1);
    ASSERT_EQ(bans.count(LOOPBACK), 1u);
    EXPECT_EQ(bans.at(LOOPBACK).nickname, "troll");
    EXPECT_EQ(bans.count(last), 1u);
    EXPECT_EQ(bans.count("127.1.0.1"), 0u) << "the oldest failed-login ban should have gone";

    troll.tcp.Send("logout");
    ASSERT_EQ(ReadUntilCommand(troll.tcp, "loggedout").back(), "loggedout");
    troll.tcp.Send(LoginLine("troll", "3.9"));
    EXPECT_EQ(troll.tcp.ReadLine(), ErrorLine(202, GetErrorMessage(202)));
}

TEST_F(BansTest, BanCommandsAnswerTheirRefusals)
{
    auto admin = Administrator();
    auto ann = User("ann");
    TestClient guest(server);
    Track({admin.get(), ann.get(), &guest});
    DrainAll();

    struct Case
    {
        const char* name;
        TestClient* client;
        std::string line;
        int number;
    };
    // Each refused command and the error number it must answer with. The guest never logs in, so
    // it is refused like an unknown user.
    const Case kCases[] = {
        {"ban as a user", ann.get(), "ban userid=" + Id(ann->userid), 205},
        {"list as a user", ann.get(), "listbans", 205},
        {"ban without user", admin.get(), "ban", 2000},
        {"ban nobody", admin.get(), "ban userid=999", 311},
        {"ban a connection not logged in", admin.get(), "ban userid=" + Id(guest.userid), 311},
        {"unban without address", admin.get(), "unban", 2029},
        {"unban an address not banned", admin.get(), "unban address=\"10.9.9.9\"", 313},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        c.client->tcp.Send(c.line);
        EXPECT_EQ(c.client->tcp.ReadLine(), Error(c.number));
    }
    // None of the refused commands left a ban behind.
    EXPECT_TRUE(server.node.GetBannedUsers().empty());
}

TEST_F(BansTest, BanningAnAdministratorBansItsConnectionsAddress)
{
    auto boss = Administrator();
    auto deputy = Administrator();
    Track({boss.get(), deputy.get()});
    DrainAll();
    // Banning an administrator bans the address of its connection and records its user id and the
    // nickname "Admin".
    boss->tcp.Send("ban userid=" + Id(deputy->userid));
    EXPECT_EQ(boss->tcp.ReadLine(), "ok");
    const auto bans = server.node.GetBannedUsers();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans.begin()->first, LOOPBACK);
    EXPECT_EQ(bans.begin()->second.userid, deputy->userid);
    EXPECT_EQ(bans.begin()->second.nickname, "Admin");

    deputy->tcp.Send("logout");
    ASSERT_EQ(ReadUntilCommand(deputy->tcp, "loggedout").back(), "loggedout");
    deputy->tcp.Send("admin username=\"Admin\" password=\"pw\"");
    EXPECT_EQ(deputy->tcp.ReadLine(), Error(202));
}

// Failed logins of one address, counted until a login from it succeeds.
TEST(BansFailedLoginTest, TheLimitOfFailedLoginsBansTheAddress)
{
    struct Case
    {
        int loginattempts;
        int failuresToBan; // 0: never
    };
    // A limit of 3 bans at the third failure, and a limit of 1 at the second. A limit of 0 never
    // bans, which is shown with five failures.
    const Case kCases[] = {{3, 3}, {1, 2}, {0, 0}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE("loginattempts " + std::to_string(c.loginattempts));
        LogCapture log;
        ServerHarness server;
        ServerNodeProperties properties = server.node.GetProperties();
        properties.serverpassword = "secret";
        properties.loginattempts = c.loginattempts;
        server.node.UpdateServer(properties);
        ASSERT_TRUE(server.Start());

        TestClient ann(server);
        ASSERT_TRUE(ann.Hello());
        const int tries = c.failuresToBan > 0 ? c.failuresToBan : 5;
        for (int failure = 1; failure <= tries; ++failure)
        {
            SCOPED_TRACE("failure " + std::to_string(failure));
            EXPECT_FALSE(server.node.IsBanned(LOOPBACK));
            // Checks from one address are slowed, so a 202 turn refusal is retried until the
            // password is actually checked.
            EXPECT_EQ(AnswerOnItsTurn(server, ann.tcp, LoginLine("ann", "3.9", "wrong")),
                      ErrorLine(200, GetErrorMessage(200)));
        }
        EXPECT_EQ(server.node.IsBanned(LOOPBACK), c.failuresToBan > 0);
        if (c.failuresToBan == 0)
            continue;

        const BannedUser ban = server.node.GetBannedUsers()[LOOPBACK];
        EXPECT_EQ(ban.userid, ann.userid);
        // A failed-login ban carries the user id but neither a nickname nor a channel path.
        EXPECT_EQ(ban.nickname, "");
        EXPECT_EQ(ban.chanpath, "");
        ann.tcp.Send(LoginLine("ann", "3.9", "secret"));
        // While banned, the right password is refused with 202.
        EXPECT_EQ(ann.tcp.ReadLine(), ErrorLine(202, GetErrorMessage(202)));

        // The count stays: after an unban the next failure bans at once.
        ASSERT_EQ(server.node.Unban(LOOPBACK), VQ3_SUCCESS);
        EXPECT_EQ(AnswerOnItsTurn(server, ann.tcp, LoginLine("ann", "3.9", "wrong")),
                  ErrorLine(200, GetErrorMessage(200)));
        EXPECT_TRUE(server.node.IsBanned(LOOPBACK));

        // A login that succeeds clears the count.
        ASSERT_EQ(server.node.Unban(LOOPBACK), VQ3_SUCCESS);
        // An accepted login answers a line starting with "accepted", followed by lines up to
        // "done".
        ASSERT_EQ(AnswerOnItsTurn(server, ann.tcp, LoginLine("ann", "3.9", "secret")).rfind("accepted", 0), 0u);
        ASSERT_EQ(ann.tcp.ReadUntil("done").back(), "done");
        ann.tcp.Send("logout");
        ASSERT_EQ(ReadUntilCommand(ann.tcp, "loggedout").back(), "loggedout");
        EXPECT_EQ(AnswerOnItsTurn(server, ann.tcp, LoginLine("ann", "3.9", "wrong")),
                  ErrorLine(200, GetErrorMessage(200)));
        // With the count cleared by the success, one failure no longer bans, even with a limit of
        // 1.
        EXPECT_FALSE(server.node.IsBanned(LOOPBACK));
    }
}

} // namespace

namespace {

// Failed administrator logins keep counting even when successful user logins from the same address
// come between them. The third failure bans.
TEST(BansFailedLoginTest, FailedAdministratorLoginsBanWhateverUserLoginsComeBetween)
{
    LogCapture log;
    ServerHarness server;
    server.node.UpdateAdmin("Admin", "pw");
    ServerNodeProperties properties = server.node.GetProperties();
    properties.loginattempts = 3;
    server.node.UpdateServer(properties);
    ASSERT_TRUE(server.Start());

    for (int failure = 1; failure <= 3; ++failure)
    {
        SCOPED_TRACE("failure " + std::to_string(failure));
        EXPECT_FALSE(server.node.IsBanned(LOOPBACK));
        // A new connection for each guess shows that the count belongs to the address, not the
        // connection.
        TestClient guesser(server);
        guesser.tcp.Send("admin username=\"Admin\" password=\"guess" + std::to_string(failure) + "\"");
        EXPECT_EQ(guesser.tcp.ReadLine(), ErrorLine(200, GetErrorMessage(200)));
        // Breaks here so that no user login follows the third failure.
        if (failure == 3)
            break;
        // A user logs in from the same address between the guesses.
        TestClient user(server);
        ASSERT_TRUE(user.Hello());
        user.tcp.Send(LoginLine("ann", "3.9"));
        ASSERT_EQ(user.tcp.ReadUntil("done").back(), "done");
    }
    EXPECT_TRUE(server.node.IsBanned(LOOPBACK));

    // The administrator's own password clears the count.
    ASSERT_EQ(server.node.Unban(LOOPBACK), VQ3_SUCCESS);
    TestClient admin(server);
    ASSERT_EQ(AnswerOnItsTurn(server, admin.tcp, "admin username=\"Admin\" password=\"pw\"").rfind("accepted", 0),
              0u);
    ASSERT_EQ(admin.tcp.ReadUntil("done").back(), "done");
    properties = server.node.GetProperties();
    properties.serverpassword = "secret";
    // The server password is set while the server runs, so that wrong user passwords count as
    // failures.
    server.node.UpdateServer(properties);
    TestClient ann(server);
    ASSERT_TRUE(ann.Hello());
    for (int failure = 1; failure <= 2; ++failure)
    {
        ann.tcp.Send(LoginLine("ann", "3.9", "wrong"));
        EXPECT_EQ(ann.tcp.ReadLine(), ErrorLine(200, GetErrorMessage(200)));
    }
    EXPECT_FALSE(server.node.IsBanned(LOOPBACK));
}

} // namespace

namespace {

// What a password check guesses at: its line with a password, the right
// one, whether it is sent logged in, and its refusal while its turn has
// not come.
struct PasswordTarget
{
    const char* name;
    // Builds the command that checks the given password for this target.
    std::string (*line)(const std::string& password);
    // The password StartWithEveryPassword sets for this target.
    const char* right;
    // True when the command is only accepted from a logged-in user.
    bool loggedIn;
    // The error number this target answers while its turn has not come.
    int refusal;
};

std::string ServerPasswordLine(const std::string& password)
{
    return LoginLine("honest", "3.9", password);
}
std::string AdminPasswordLine(const std::string& password)
{
    return "admin username=\"Admin\" password=\"" + password + "\"";
}
std::string ChannelPasswordLine(const std::string& password)
{
    return "join channel=\"/locked/\" password=\"" + password + "\"";
}
std::string OpPasswordLine(const std::string& password)
{
    return "message type=2 channel=\"/locked/\" content=\"/op " + password + "\"";
}
std::string OpMePasswordLine(const std::string& password)
{
    return "message type=2 channel=\"/\" content=\"/opme " + password + "\"";
}

// Channel and operator checks refuse with 207. Logins and op-me refuse with 202.
const PasswordTarget kPasswordTargets[] = {
    {"server password", ServerPasswordLine, "secret", false, 202},
    {"administrator", AdminPasswordLine, "pw", false, 202},
    {"channel password", ChannelPasswordLine, "door", true, 207},
    {"operator password", OpPasswordLine, "op", true, 207},
    {"op-me password", OpMePasswordLine, "opme", true, 202},
};

// Reads one check's answer: the lines up to "done", "ok" or an error.
std::vector<std::string> ReadCheckAnswer(LineClient& client, std::chrono::milliseconds limit)
{
    // One deadline is shared by every read of the answer.
    const Clock::time_point end = Clock::now() + limit;
    std::vector<std::string> lines;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // Each read waits at least 1 ms, even once the time left is zero or negative.
        lines.push_back(client.ReadLine(std::max(left, std::chrono::milliseconds(1))));
        const std::string& line = lines.back();
        // Ends on "done", "ok", any error, or ReadLine's timeout or closed markers. Whichever it
        // is comes last in the result.
        if (line == "done" || line == "ok" || line.rfind("error ", 0) == 0 || line == TIMED_OUT || line == CLOSED)
            return lines;
    }
}

// A guesser of one target puts it in a penalty for its address; an honest
// user of that address is still answered within a second for every target
// with the right password: let in, or, for the very target guessed at,
// refused at once. Its ping is answered meanwhile.

// A server whose every password is set: the server's, the administrator's,
// op-me, and "/locked/"'s channel and operator passwords.
bool StartWithEveryPassword(ServerHarness& server)
{
    server.node.UpdateAdmin("Admin", "pw");
    ServerNodeProperties properties = server.node.GetProperties();
    properties.serverpassword = "secret";
    properties.opmepassword = "opme";
    server.node.UpdateServer(properties);
    velmoran::server::ChannelProperties locked;
    locked.path = "/locked/";
    locked.password = "door";
    locked.oppassword = "op";
    // The channel is made before Start. The function returns false if either step fails.
    return server.node.MakeChannel(locked) == VQ3_SUCCESS && server.Start();
}

TEST(BansFailedLoginTest, AnHonestUserOfAGuessersAddressIsAnsweredAtOnce)
{
    const std::chrono::milliseconds kAnswerLimit(1000);
    // Every pair of guessed and checked target, 25 runs, each with its own server.
    for (const PasswordTarget& guessed : kPasswordTargets)
    {
        for (const PasswordTarget& honest : kPasswordTargets)
        {
            SCOPED_TRACE(std::string(guessed.name) + " guessed, " + honest.name + " checked");
            LogCapture log;
            ServerHarness server;
            ASSERT_TRUE(StartWithEveryPassword(server));

            TestClient user(server);
            ASSERT_TRUE(user.Hello());
            if (honest.loggedIn)
            {
                user.tcp.Send(LoginLine("honest", "3.9", "secret"));
                ASSERT_EQ(user.tcp.ReadUntil("done").back(), "done");
            }
            TestClient guesser(server);
            ASSERT_TRUE(guesser.Hello());
            if (guessed.loggedIn)
            {
                guesser.tcp.Send(LoginLine("guesser", "3.9", "secret"));
                ASSERT_EQ(guesser.tcp.ReadUntil("done").back(), "done");
            }
            // Guesses past the free failures, so the guessed target is in its penalty when the
            // honest user checks.
            for (int i = 0; i < velmoran::server::PasswordGuesses::FREE_FAILURES + 3; ++i)
            {
                guesser.tcp.Send(guessed.line("guess" + std::to_string(i)));
                const std::string last = ReadCheckAnswer(guesser.tcp, std::chrono::milliseconds(5000)).back();
                // Each guess is answered by a check or a turn refusal. Op-command guesses end in
                // "ok", like any message.
                ASSERT_TRUE(last == "ok" || last.rfind("error ", 0) == 0) << last;
            }

            const Clock::time_point asked = Clock::now();
            // The check and a ping go in one write, so a held check would also hold the ping.
            ASSERT_TRUE(user.tcp.SendRaw(honest.line(honest.right) + "\r\nping\r\n"));
            const std::vector<std::string> answer = ReadCheckAnswer(user.tcp, kAnswerLimit);
            const std::string& last = answer.back();
            const bool refused = last == ErrorLine(honest.refusal, GetErrorMessage(honest.refusal));
            // Logins and joins end in "done". A successful /op or /opme ends in "ok" right after a
            // line saying "You are now operator.".
            const bool letIn = last == "done" || (last == "ok" && answer.size() >= 2 &&
                                                  answer[answer.size() - 2].find("You are now operator.") !=
                                                      std::string::npos);
            // Only the target being guessed at may be refused. Every other target must let the
            // honest user in.
            if (&guessed == &honest)
                EXPECT_TRUE(letIn || refused) << last;
            else
                EXPECT_TRUE(letIn) << last;
            std::string pong;
            while ((pong = user.tcp.ReadLine(kAnswerLimit)) != "pong" && pong != TIMED_OUT && pong != CLOSED)
            {
            }
            EXPECT_EQ(pong, "pong");
            // The check, its answer and the pong all fit within one second.
            EXPECT_LT(Clock::now() - asked, kAnswerLimit);
        }
    }
}

// Password guesses of every kind from one address (server and administrator
// logins, channel passwords, "/op" and "/opme") are checked a few at once,
// then one a turn per target, however many connections send them and
// whatever login-attempts says; the guesses whose turn has not come are
// refused at once, so the guessers' later lines (a ping) are not held.
// Another address is answered at once meanwhile.
TEST(BansFailedLoginTest, PasswordGuessesOfEveryKindAreSlowedPerAddressAndTarget)
{
    const int kGuesses = 10;
    const int kTargets = 5;
    const std::chrono::milliseconds kWindow(2500);
    // The free failures of each target, and about one turn a second after them.
    const int kMaxChecked = kTargets * (velmoran::server::PasswordGuesses::FREE_FAILURES + 3);
    LogCapture log;
    ServerHarness server;
    ASSERT_TRUE(StartWithEveryPassword(server));

    TestClient member(server);
    ASSERT_TRUE(member.Hello());
    member.tcp.Send(LoginLine("member", "3.9", "secret"));
    ASSERT_EQ(member.tcp.ReadUntil("done").back(), "done");
    TestClient loginGuesser(server);
    ASSERT_TRUE(loginGuesser.Hello());
    // Never greeted: the administrator command is checked without it, as in the earlier guess
    // test.
    TestClient adminGuesser(server);

    std::string joins, ops, logins, admins;
    for (int i = 0; i < kGuesses; ++i)
    {
        const std::string guess = "guess" + std::to_string(i);
        logins += LoginLine("ann", "3.9", guess) + "\r\n";
        admins += "admin username=\"Admin\" password=\"" + guess + "\"\r\n";
        joins += "join channel=\"/locked/\" password=\"" + guess + "\"\r\n";
        // Every guess tries both /op and /opme. With joins, that makes 30 guesses from member,
        // plus 10 each from the two guessers, 50 in all.
        ops += "message type=2 channel=\"/locked/\" content=\"/op " + guess + "\"\r\n" +
               "message type=2 channel=\"/\" content=\"/opme " + guess + "\"\r\n";
    }
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(loginGuesser.tcp.SendRaw(logins + "ping\r\n"));
    ASSERT_TRUE(adminGuesser.tcp.SendRaw(admins + "ping\r\n"));
    ASSERT_TRUE(member.tcp.SendRaw(joins + ops + "ping\r\n"));

    // Another address logs in with the right password at once.
    PumpedConnection other(server, "127.0.0.2", 0);
    UdpClient otherUdp(server, "127.0.0.2");
    const int otherId = other.ReadWelcome();
    otherUdp.SendHello(otherId);
    ASSERT_FALSE(otherUdp.ReadDatagram().empty());
    other.Send(LoginLine("other", "3.9", "secret"));
    std::string answer;
    while ((answer = other.ReadLine()) != "done" && answer != TIMED_OUT && answer != CLOSED)
    {
    }
    EXPECT_EQ(answer, "done");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));

    int checked = 0;
    int refused = 0;
    int pongs = 0;
    // Polls each guesser with 1 ms reads for the whole 2.5 s window.
    while (Clock::now() - start < kWindow)
    {
        for (LineClient* guesser : {&loginGuesser.tcp, &adminGuesser.tcp, &member.tcp})
        {
            const std::string line = guesser->ReadLine(std::chrono::milliseconds(1));
            // A checked guess answers 200 or 201, or "Invalid password." for the op commands.
            if (line.rfind("error number=200", 0) == 0 || line.rfind("error number=201", 0) == 0 ||
                line.find("Invalid password.") != std::string::npos)
                ++checked;
            // A guess whose turn had not come answers 202 or 207.
            if (line.rfind("error number=202", 0) == 0 || line.rfind("error number=207", 0) == 0)
                ++refused;
            if (line == "pong")
            {
                ++pongs;
                // Every guess before the ping was answered by then.
                EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
            }
        }
    }
    EXPECT_GE(checked, kTargets * velmoran::server::PasswordGuesses::FREE_FAILURES);
    EXPECT_LE(checked, kMaxChecked);
    // Each of the 50 guesses is answered exactly once, either checked or refused.
    EXPECT_EQ(checked + refused, kTargets * kGuesses);
    // One pong for each of the three guessing connections.
    EXPECT_EQ(pongs, 3);
}
} // namespace
