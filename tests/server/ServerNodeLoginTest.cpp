/*
 * Tests the node's login stage: the welcome line, refused logins, user and administrator logins,
 * logouts, the UDP hello check, the descriptor reserve and kicks. Most tests use the ServerTest
 * fixture's node and drive clients over TCP and UDP. Each test compares whole reply lines and
 * checks the events recorded by the fixture's listener. AdminLoginChecksTest instead builds a
 * fresh harness for each case, because each case must configure the node before it starts.
 */
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

using namespace servertest;
using velmoran::server::BannedUser;
using velmoran::server::ServerChannel;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;

namespace {

// "loggedin" about a client of TestClient's making, logged in with LoginLine.
std::string LoggedInLine(const TestClient& c, const std::string& nickname)
{
    // Builds the exact line the node sends for a logged-in user: the fields LoginLine sends
    // (bandmode 1, framesize 320 and so on) plus the client's own UDP port. Tests compare whole
    // lines, so a change in the node's field order or defaults must be mirrored here.
    return "loggedin userid=" + Id(c.userid) + " nickname=\"" + nickname + "\" address=\"127.0.0.1\" soundport=" +
           c.Port() +
           " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
           " version=\"3.0.0.1\" packetprotocol=7 admin=0";
}

// Empty subclass: the server, LoggedIn, Admin and SetShowAllUsers all come from ServerTest.
class LoginTest : public ServerTest
{
};

// On a fresh node the first connection gets userid 1 and is reported as "connected 1" before any
// login.
TEST_F(LoginTest, WelcomeCarriesTheDefaultPropertiesAndProtocol39)
{
    LineClient client(server);
    EXPECT_EQ(client.ReadLine(), "welcome userid=1 servername=\"\" motd=\"\" forwarding=1 channels=1 operators=1"
                                 " subscriptions=1 maxusers=1000 showallusers=1 usertimeout=60 protocol=\"3.9\"");
    EXPECT_TRUE(server.listener.Has("connected 1"));
}

TEST_F(LoginTest, RefusedLoginsLeaveTheConnectionUsable)
{
    // A server password gives the password cases something to miss.
    ServerNodeProperties properties = server.node.GetProperties();
    properties.serverpassword = "secret";
    server.node.UpdateServer(properties);

    struct Case
    {
        const char* name;
        bool hello;
        std::string line;
        std::string reply;
    };
    // The first case sends the right password but no hello, so the UDP check comes before the
    // password check.
    const Case kCases[] = {
        {"before the UDP hello", false, LoginLine("ann", "3.9", "secret"),
         ErrorLine(302, "Connect on UDP was unsuccessful")},
        {"wrong server password", true, LoginLine("ann", "3.9", "Secret"), ErrorLine(200, "Incorrect password")},
        {"empty server password", true, LoginLine("ann", "3.9", ""), ErrorLine(200, "Incorrect password")},
        {"no server password", true,
         "login protocol=\"3.9\" nickname=\"ann\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"1\"",
         ErrorLine(2027, "Missing password parameter")},
        {"no protocol", true, "login nickname=\"ann\"", ErrorLine(2026, "Missing  a parameter")},
        {"empty frame size", true,
         "login protocol=\"3.9\" nickname=\"ann\" serverpassword=\"secret\" bandmode=1 framesize=\"\"",
         ErrorLine(2030, "Missing framesize parameter")},
    };
    // After each refusal, a ping answered with pong shows the refused connection still reads
    // commands.
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // A new client per case, so each case starts from a connection that is not logged in.
        TestClient client(server);
        if (c.hello)
        {
            ASSERT_TRUE(client.Hello());
        }
        client.tcp.Send(c.line);
        EXPECT_EQ(client.tcp.ReadLine(), c.reply);
        client.tcp.Send("ping");
        EXPECT_EQ(client.tcp.ReadLine(), "pong");
    }
    // No case may log in, so the listener must never have recorded "login 1".
    EXPECT_FALSE(server.listener.Has("login 1"));
}

TEST_F(LoginTest, LoginIsForUsersThatAreNotLoggedIn)
{
    auto ann = LoggedIn("ann");
    ann->tcp.Send(LoginLine("ann"));
    // A connection that is already logged in is refused with 300 rather than logged in twice.
    EXPECT_EQ(ann->tcp.ReadLine(), ErrorLine(300, "Already logged in"));

    auto admin = Admin();
    admin->tcp.Send(LoginLine("boss"));
    // An administrator connection is refused a user login with 206, and a second administrator
    // login with 300.
    EXPECT_EQ(admin->tcp.ReadLine(), ErrorLine(206, "Command requires user logon"));
    admin->tcp.Send("admin username=\"Admin\" password=\"pw\"");
    EXPECT_EQ(admin->tcp.ReadLine(), ErrorLine(300, "Already logged in"));
}

TEST_F(LoginTest, AdministratorsDoNotCountAgainstTheUserLimit)
{
    // With maxusers 1, ann fills the limit. The administrator still logs in, and bob is refused
    // with 208.
    server.node.SetMaxUsers(1);
    auto ann = LoggedIn("ann");
    auto admin = Admin();
    TestClient bob(server);
    ASSERT_TRUE(bob.Hello());
    bob.tcp.Send(LoginLine("bob"));
    EXPECT_EQ(bob.tcp.ReadLine(), ErrorLine(208, "Maximum number of users on server exceeded"));
}

TEST_F(LoginTest, LoginSendsTheTreeBreadthFirstAndTheLoggedInUsers)
{
    ServerChannelPtr root = server.node.GetRootChannel();
    // The tree is / with A (2) and B (3), and C (4) under A. The order /, /A/, /B/, /A/C/ is
    // breadth-first; depth-first would put /A/C/ before /B/.
    ServerChannelPtr a = AddChannel(root, 2, "A");
    AddChannel(root, 3, "B");
    AddChannel(a, 4, "C");

    auto ann = LoggedIn("ann");
    TestClient bob(server);
    ASSERT_TRUE(bob.Hello());
    bob.tcp.Send(LoginLine("bob"));
    // The non-administrator view of a channel; usercount is 0 because nobody has joined one.
    const std::string channel = " protected=0 topic=\"\" operators=[] usercount=0 diskquota=0 maxusers=128";
    const std::vector<std::string> expected = {
        "accepted userid=" + Id(bob.userid) + " nickname=\"bob\" address=\"127.0.0.1\" soundport=" + bob.Port() +
            " bandmode=1 framesize=320 encodedframesize=42 fpp=2",
        "addchannel channel=\"/\"" + channel + " channelid=1",
        "addchannel channel=\"/A/\"" + channel + " channelid=2",
        "addchannel channel=\"/B/\"" + channel + " channelid=3",
        "addchannel channel=\"/A/C/\"" + channel + " channelid=4",
        LoggedInLine(*ann, "ann"),
        LoggedInLine(bob, "bob"),
        "done",
    };
    // After accepted and the tree, bob gets a loggedin line for each logged-in user, himself last,
    // then done.
    EXPECT_EQ(bob.tcp.ReadUntil("done"), expected);
    // ann, already logged in, hears only bob's loggedin.
    EXPECT_EQ(ann->tcp.ReadLine(), LoggedInLine(bob, "bob"));
    EXPECT_TRUE(server.listener.Has("login " + Id(bob.userid)));
}

TEST_F(LoginTest, WithoutShowAllUsersOnlyAdministratorsHearOfALogin)
{
    SetShowAllUsers(false);

    auto ann = LoggedIn("ann");
    auto admin = Admin();
    // Reading this line first lets the later NothingFor check concern only bob's login.
    ann->tcp.ReadLine(); // "loggedin" about the administrator: everybody hears of one
    TestClient bob(server);
    ASSERT_TRUE(bob.Hello());
    bob.tcp.Send(LoginLine("bob"));
    const std::vector<std::string> bobLines = bob.tcp.ReadUntil("done");
    // Three lines: accepted, a single addchannel and done, with no loggedin lines for other users.
    ASSERT_EQ(bobLines.size(), 3u);
    EXPECT_EQ(bobLines[0].substr(0, 9), "accepted ");
    // Without showallusers the addchannel line has no usercount field.
    EXPECT_EQ(bobLines[1],
              "addchannel channel=\"/\" protected=0 topic=\"\" operators=[] diskquota=0 maxusers=128 channelid=1");
    EXPECT_EQ(admin->tcp.ReadLine(), LoggedInLine(bob, "bob"));
    // Fifty milliseconds of silence stands for ann never hearing of bob.
    EXPECT_TRUE(ann->tcp.NothingFor(std::chrono::milliseconds(50)));
}

TEST_F(LoginTest, AdministratorLoginHasItsOwnForms)
{
    auto ann = LoggedIn("ann");
    TestClient admin(server);
    // The username is sent as "ADMIN", but the expected lines report the nickname "Admin".
    admin.tcp.Send("admin username=\"ADMIN\" password=\"pw\" protocol=\"3.9\" version=\"3.0.0.1\"");
    const std::string adminLoggedIn = "loggedin userid=" + Id(admin.userid) +
                                      " nickname=\"Admin\" address=\"0.0.0.0\" soundport=0 bandmode=-1"
                                      " framesize=-1 encodedframesize=-1 fpp=-1 statusmode=0 statusmessage=\"\""
                                      " version=\"3.0.0.1\" packetprotocol=0 admin=1";
    // The administrator's view adds channel passwords and static, a serverupdate with passwords
    // and ports, and fileshareinfo.
    const std::vector<std::string> expected = {
        "accepted userid=" + Id(admin.userid),
        "addchannel channel=\"/\" password=\"\" static=1 oppassword=\"\" topic=\"\" operators=[] usercount=0"
        " diskquota=0 maxusers=128 channelid=1",
        LoggedInLine(*ann, "ann"),
        adminLoggedIn,
        "serverupdate servername=\"\" motd=\"\" forwarding=1 channels=1 operators=1 maxusers=1000 showallusers=1"
        " usertimeout=60 subscriptions=1 serverpassword=\"\" opmepassword=\"\" autosave=0 hostport=" +
            std::to_string(server.tcpPort) + " soundport=" + std::to_string(server.udpPort),
        "fileshareinfo filesroot=\"\" diskquota=0 maxdiskusage=0",
        "done",
    };
    EXPECT_EQ(admin.tcp.ReadUntil("done"), expected);
    EXPECT_EQ(ann->tcp.ReadLine(), adminLoggedIn);
    // Unlike a user's login, an administrator's login records no "login" event.
    EXPECT_FALSE(server.listener.Has("login " + Id(admin.userid)));
}

// Together the cases give the order of checks: ban first, then the access list, then the account
// and password.
TEST(AdminLoginChecksTest, RefusalsInTheirOrder)
{
    LogCapture log;
    struct Case
    {
        const char* name;
        void (*setup)(ServerNode& node);
        const char* line;
        std::string reply;
    };
    const Case kCases[] = {
        {"banned before anything else",
         [](ServerNode& node) {
             node.UpdateAdmin("Admin", "pw");
             node.AddAdminAccessIP("10.0.0.1");
             node.AddBan("127.0.0.1", BannedUser());
         },
         "admin username=\"Admin\" password=\"pw\"", ErrorLine(202, "Banned from server")},
        {"outside the access list before the account",
         [](ServerNode& node) {
             node.UpdateAdmin("Admin", "pw");
             node.AddAdminAccessIP("10.0.0.1");
         },
         "admin username=\"Admin\" password=\"wrong\"",
         ErrorLine(211, "IP-address not in administrator IP access-list")},
        {"inside the access list", [](ServerNode& node) {
             node.UpdateAdmin("Admin", "pw");
             node.AddAdminAccessIP("127.0.0.1");
         },
         "admin username=\"Admin\" password=\"pw\"", "accepted userid=1"},
        {"wrong password", [](ServerNode& node) { node.UpdateAdmin("Admin", "pw"); },
         "admin username=\"Admin\" password=\"PW\"", ErrorLine(200, "Incorrect password")},
        {"empty account", [](ServerNode&) {}, "admin username=\"\" password=\"\"",
         ErrorLine(200, "Incorrect password")},
        {"account without password", [](ServerNode& node) { node.UpdateAdmin("Admin", ""); },
         "admin username=\"Admin\" password=\"\"", ErrorLine(200, "Incorrect password")},
        {"no password property", [](ServerNode& node) { node.UpdateAdmin("Admin", "pw"); },
         "admin username=\"Admin\"", ErrorLine(2027, "Missing password parameter")},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        ServerHarness server;
        // Setup runs before Start, so the account, access list and ban are in place before the
        // client connects.
        c.setup(server.node);
        ASSERT_TRUE(server.Start());
        LineClient client(server);
        // ReadWelcome consumes the welcome, so the next ReadLine is the reply to the login.
        client.ReadWelcome();
        client.Send(c.line);
        EXPECT_EQ(client.ReadLine(), c.reply);
    }
}

TEST_F(LoginTest, LoggedOutGoesToReceiversOfProtocol38AndNewer)
{
    auto ann = LoggedIn("ann");
    auto carol = LoggedIn("carol", "3.8");
    auto dave = LoggedIn("dave", "3.7");
    // ann and carol read through dave's loggedin, so their queues are empty before the logout.
    ann->tcp.ReadUntil(LoggedInLine(*dave, "dave"));
    carol->tcp.ReadUntil(LoggedInLine(*dave, "dave"));

    ann->tcp.Send("logout");
    // The user who logs out gets a bare "loggedout"; the others get one carrying its userid.
    EXPECT_EQ(ann->tcp.ReadLine(), "loggedout");
    EXPECT_EQ(carol->tcp.ReadLine(), "loggedout userid=" + Id(ann->userid));
    // dave, on protocol 3.7, hears nothing, while carol on 3.8 does.
    EXPECT_TRUE(dave->tcp.NothingFor(std::chrono::milliseconds(50)));
    EXPECT_TRUE(server.listener.Has("loggedout " + Id(ann->userid)));

    // Logged out, the connection may log in again.
    ann->tcp.Send(LoginLine("ann"));
    // The last line being done shows the second login ran through its tree and user list.
    EXPECT_EQ(ann->tcp.ReadUntil("done").back(), "done");
}

TEST_F(LoginTest, AnAdministratorsLogoutReachesEverybodyItsLoginReached)
{
    SetShowAllUsers(false);
    auto ann = LoggedIn("ann");
    auto admin = Admin();
    // Even without showallusers, ann hears of the administrator's login; ReadCommand checks only
    // the command word.
    ASSERT_EQ(ann->tcp.ReadCommand(), "loggedin");

    admin->tcp.Send("logout");
    EXPECT_EQ(admin->tcp.ReadLine(), "loggedout");
    // ann heard the administrator's login, so she also hears its logout.
    EXPECT_EQ(ann->tcp.ReadLine(), "loggedout userid=" + Id(admin->userid));
    // Logged out, the connection has no administrator rights left.
    admin->tcp.Send("saveconfig");
    // After logout, an administrator command is refused with 205.
    EXPECT_EQ(admin->tcp.ReadLine(), ErrorLine(205, "Command requires administrator rights"));
}

TEST_F(LoginTest, LogoutPurgesTheUserEvenWhenTheLeaveFails)
{
    ServerChannelPtr root = server.node.GetRootChannel();
    ServerChannelPtr a = AddChannel(root, 2, "A");
    ServerChannelPtr b = AddChannel(root, 3, "B");
    auto ann = LoggedIn("ann");
    const int id = ann->userid;
    // Held by a channel its leave does not find it in.
    ServerUserPtr user = server.node.GetUser(id);
    // The user is put straight into A and B and made operator of both, while its own channel is
    // root. Joins would keep these in step, so here they differ.
    a->AddUser(id, user);
    b->AddUser(id, user);
    user->SetChannel(root);
    a->AddOperator(id);
    b->AddOperator(id);

    ann->tcp.Send("logout");
    // The channels it ran announce their new operator sets first.
    EXPECT_EQ(ann->tcp.ReadUntil("loggedout").back(), "loggedout");
    // After logout, no channel holds the user as member or operator, and the user object has no
    // channel.
    EXPECT_FALSE(root->GetUser(id, true));
    EXPECT_FALSE(a->IsOperator(id));
    EXPECT_FALSE(b->IsOperator(id));
    EXPECT_FALSE(user->GetChannel());
    EXPECT_TRUE(server.listener.Has("loggedout " + Id(id)));
}

TEST_F(LoginTest, ALaterConnectionWithTheSameIdInheritsNothing)
{
    ServerChannelPtr a = AddChannel(server.node.GetRootChannel(), 2, "A");
    auto ann = LoggedIn("ann");
    const int id = ann->userid;
    ServerUserPtr user = server.node.GetUser(id);
    a->AddUser(id, user);
    user->SetChannel(a);
    a->AddOperator(id);
    // Drops the test's reference, so only the node and channel A hold the user.
    user.reset();

    ann.reset(); // the client goes away without a logout
    // Waiting for the disconnected event makes sure the node's cleanup has run before the id is
    // reused.
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(id)); }));

    // Setting the last id to id - 1 makes the next connection receive the same id.
    ServerNodeInspector::SetLastUserID(server.node, id - 1);
    TestClient next(server);
    ASSERT_EQ(next.userid, id);
    EXPECT_FALSE(a->IsOperator(id));
    EXPECT_FALSE(a->UserExists(id));
    // The new user object has no channel, so nothing carried over from channel A.
    EXPECT_FALSE(server.node.GetUser(id)->GetChannel());
}

TEST_F(LoginTest, HelloFromAnotherHostIsIgnored)
{
    TestClient ann(server);
    UdpClient stranger(server, "127.0.0.2");
    stranger.SendHello(ann.userid);
    // No datagram arrives within 100 ms, so the node does not answer the hello.
    EXPECT_TRUE(stranger.ReadDatagram(std::chrono::milliseconds(100)).empty());
    ann.tcp.Send(LoginLine("ann"));
    // No hello was accepted for ann, so her login fails with 302.
    EXPECT_EQ(ann.tcp.ReadLine(), ErrorLine(302, "Connect on UDP was unsuccessful"));
}

// Near the process's descriptor limit the last descriptors are kept for
// addresses that hold few connections: one that opens connection after
// connection is refused there, without a welcome, while a newcomer from
// another address still gets its welcome.
TEST_F(LoginTest, TheLastDescriptorsAreKeptForOtherAddresses)
{
    using velmoran::server::ConnectionLimits;
    // socket returns the lowest free descriptor, so once closed, probe is the next number the
    // process would hand out.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // About ten connections before the reserve: each takes two descriptors
    // here, the client's and the server's.
    const int kBeforeReserve = 20;
    // The limit leaves kBeforeReserve descriptors above the current ones before the reserve
    // begins.
    server.node.SetDescriptorLimit(probe + kBeforeReserve + ConnectionLimits::DESCRIPTOR_RESERVE);

    std::vector<std::unique_ptr<PumpedConnection>> flood;
    size_t welcomed = 0;
    for (int i = 0; i < 40; ++i)
    {
        flood.push_back(std::make_unique<PumpedConnection>(server, "127.0.0.2", 0));
        ASSERT_TRUE(flood.back()->IsConnected());
        // The first connection that gets no welcome is the refusal, so the loop stops there.
        if (flood.back()->ReadWelcome() <= 0)
            break;
        ++welcomed;
    }
    // Each connection uses two descriptors, so about 20 / 2 = 10 fit; the bound allows 8 to leave
    // slack.
    EXPECT_GE(welcomed, static_cast<size_t>(kBeforeReserve / 2 - 2));
    // Fewer than 40 welcomes shows a refusal happened.
    EXPECT_LT(welcomed, 40u) << "never refused";

    for (int i = 0; i < ConnectionLimits::RESERVE_SHARE; ++i)
    {
        PumpedConnection newcomer(server, "127.0.0.3", 0);
        EXPECT_GT(newcomer.ReadWelcome(), 0) << i;
    }
    const std::string text = log.Text();
    // The log line names the flooding address and the reason for the refusal.
    EXPECT_NE(std::string::npos, text.find("Connections from 127.0.0.2 are closed at once: the server is near its "
                                           "limit of open files"))
        << text;
}

TEST_F(LoginTest, KickTargetsOnlyLoggedInUsers)
{
    auto admin = Admin();
    TestClient idle(server);
    auto ann = LoggedIn("ann");
    admin->tcp.ReadLine(); // "loggedin" about ann

    // idle is connected but not logged in, so a kick on its id answers 311.
    admin->tcp.Send("kick userid=" + Id(idle.userid));
    EXPECT_EQ(admin->tcp.ReadLine(), ErrorLine(311, "No such user"));
    // An empty userid counts as missing and answers 2000.
    admin->tcp.Send("kick userid=\"\"");
    EXPECT_EQ(admin->tcp.ReadLine(), ErrorLine(2000, "Missing userid parameter"));

    admin->tcp.Send("kick userid=" + Id(ann->userid));
    // The kick closes ann's connection; the administrator then gets her loggedout, and the
    // listener records the disconnect.
    EXPECT_TRUE(ann->tcp.WaitClosed());
    EXPECT_EQ(admin->tcp.ReadLine(), "loggedout userid=" + Id(ann->userid));
    EXPECT_TRUE(server.listener.Has("disconnected " + Id(ann->userid)));
}

} // namespace
