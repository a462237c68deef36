/*
 * Tests of the exact lines the server writes about channels, users and itself. They cover
 * addchannel lines, whose passwords only an administrator sees; adduser lines sent at login, which
 * depend on the client's protocol; updateuser lines after a nickname change; and
 * message-of-the-day substitution. Each test sets up state directly on the node, logs clients in,
 * and compares whole received lines. The fixture's helpers filter received lines by command name,
 * and place a user into a channel without a join command.
 */
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace servertest;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerNodeProperties;

namespace {

class ServerUserWritersTest : public ServerTest
{
protected:
    // Lines of `lines` that start with `command` and a blank.
    static std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& command)
    {
        // The match needs the command followed by a blank, so "adduser" picks "adduser userid=3
        // ..." but not "addusers ..." or a bare "adduser".
        std::vector<std::string> found;
        for (const std::string& line : lines)
        {
            if (line.compare(0, command.size() + 1, command + " ") == 0)
                found.push_back(line);
        }
        return found;
    }

    // The next line of that command, passing over others.
    static std::string NextOf(LineClient& client, const std::string& command)
    {
        // Returns the timeout or closed sentinel as soon as it is read, so a missing line fails
        // the caller's comparison instead of looping forever.
        for (;;)
        {
            std::string line = client.ReadLine();
            if (line == TIMED_OUT || line == CLOSED || line.compare(0, command.size() + 1, command + " ") == 0)
                return line;
        }
    }

    // Puts a connected user into `channel` as a join would.
    void Place(int userid, const ServerChannelPtr& channel)
    {
        // Both sides are set, the channel's member list and the user's own channel, so writers
        // that look from either side agree.
        ServerUserPtr user = server.node.GetUser(userid);
        channel->AddUser(userid, user);
        user->SetChannel(channel);
    }
};

TEST_F(ServerUserWritersTest, ChannelLinesShowPasswordsToAdministratorsOnly)
{
    // Id 2 under the root gives the path "/A/" and channelid=2 in every line below.
    ServerChannelPtr a = AddChannel(server.node.GetRootChannel(), 2, "A");
    a->SetPassword("pw\"1");
    a->SetOpPassword("op");
    a->SetTopic("say \"hi\"");
    // Operators added as 7 then 3 are expected back as [3,7].
    a->AddOperator(7);
    a->AddOperator(3);
    a->SetDiskQuota(1048576);
    a->SetMaxUsers(10);
    auto ann = LoggedIn("ann");
    Place(ann->userid, a);

    TestClient bob(server);
    ASSERT_TRUE(bob.Hello());
    bob.tcp.Send(LoginLine("bob"));
    // The two addchannel lines are the root's and A's, so A is at index 1.
    std::vector<std::string> channels = Only(bob.tcp.ReadUntil("done"), "addchannel");
    ASSERT_EQ(channels.size(), 2u);
    // A non-administrator sees protected=1 in place of the password, and the quote in the topic is
    // escaped as \".
    EXPECT_EQ(channels[1], "addchannel channel=\"/A/\" protected=1 topic=\"say \\\"hi\\\"\" operators=[3,7]"
                           " usercount=1 diskquota=1048576 maxusers=10 channelid=2");

    TestClient admin(server);
    admin.tcp.Send("admin username=\"Admin\" password=\"pw\"");
    channels = Only(admin.tcp.ReadUntil("done"), "addchannel");
    ASSERT_EQ(channels.size(), 2u);
    // The administrator also gets password, static and oppassword, with the quote in the password
    // escaped the same way.
    EXPECT_EQ(channels[1], "addchannel channel=\"/A/\" password=\"pw\\\"1\" static=0 oppassword=\"op\""
                           " topic=\"say \\\"hi\\\"\" operators=[3,7] usercount=1 diskquota=1048576 maxusers=10"
                           " channelid=2");

    SetShowAllUsers(false);
    TestClient carol(server);
    ASSERT_TRUE(carol.Hello());
    carol.tcp.Send(LoginLine("carol"));
    channels = Only(carol.tcp.ReadUntil("done"), "addchannel");
    ASSERT_EQ(channels.size(), 2u);
    // With showallusers off, usercount is left out of the line.
    EXPECT_EQ(channels[1], "addchannel channel=\"/A/\" protected=1 topic=\"say \\\"hi\\\"\" operators=[3,7]"
                           " diskquota=1048576 maxusers=10 channelid=2");
}

TEST_F(ServerUserWritersTest, LoginTellsUsersInChannelsToNewerClientsOnly)
{
    ServerChannelPtr root = server.node.GetRootChannel();
    ServerChannelPtr a = AddChannel(root, 2, "A");
    auto ann = LoggedIn("ann");
    Place(ann->userid, a);
    // A member not heard on UDP yet is shown at its TCP address, port 0.
    TestClient quiet(server);
    Place(quiet.userid, root);

    const std::string tail = " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
                             " version=\"3.0.0.1\" packetprotocol=7";
    TestClient bob(server);
    ASSERT_TRUE(bob.Hello());
    bob.tcp.Send(LoginLine("bob", "3.6"));
    const std::vector<std::string> expected = {
        "adduser userid=" + Id(quiet.userid) +
            " nickname=\"\" address=\"127.0.0.1\" soundport=0 channel=\"/\" channelid=1 bandmode=-1 framesize=-1"
            " encodedframesize=-1 fpp=-1 statusmode=0 statusmessage=\"\" version=\"\" packetprotocol=0",
        "adduser userid=" + Id(ann->userid) + " nickname=\"ann\" address=\"127.0.0.1\" soundport=" + ann->Port() +
            " channel=\"/A/\" channelid=2" + tail,
    };
    // quiet, in the root channel, is expected before ann, in /A/.
    EXPECT_EQ(Only(bob.tcp.ReadUntil("done"), "adduser"), expected);

    TestClient old(server);
    ASSERT_TRUE(old.Hello());
    old.tcp.Send(LoginLine("old", "3.5"));
    // A 3.5 client gets no adduser lines at all for users in channels.
    EXPECT_TRUE(Only(old.tcp.ReadUntil("done"), "adduser").empty());
}

TEST_F(ServerUserWritersTest, UpdateUserInAChannelNamesItForMembersAndOthers)
{
    ServerChannelPtr a = AddChannel(server.node.GetRootChannel(), 2, "A");
    auto ann = LoggedIn("ann");
    auto bob = LoggedIn("bob");
    // This line is read first so that the next line ann reads is the updateuser.
    ann->tcp.ReadLine(); // "loggedin" about bob
    Place(ann->userid, a);

    ann->tcp.Send("changenick nickname=\"Ann\"");
    const std::string line = "updateuser userid=" + Id(ann->userid) + " nickname=\"Ann\" address=\"127.0.0.1\""
                             " soundport=" + ann->Port() + " channel=\"/A/\" channelid=2 bandmode=1 framesize=320"
                             " encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\" version=\"3.0.0.1\""
                             " packetprotocol=7";
    EXPECT_EQ(ann->tcp.ReadLine(), line);
    // bob is in no channel yet receives the same line, channel included.
    EXPECT_EQ(bob->tcp.ReadLine(), line);
    ann->tcp.Send("pwc");
    EXPECT_EQ(ann->tcp.ReadLine(), "pwc channel=\"/A/\" channelid=2");
}

TEST_F(ServerUserWritersTest, MessageOfTheDayVariablesAreReplacedForUsersOnly)
{
    ServerNodeProperties properties = server.node.GetProperties();
    properties.motd = "%users% on, %admins% admin, last %lastuser%";
    server.node.UpdateServer(properties);
    auto ann = LoggedIn("ann");
    auto bob = LoggedIn("bob");
    auto admin = Admin();

    LineClient guest(server);
    const std::string common = " forwarding=1 channels=1 operators=1";
    // The guest's id is expected to be the administrator's plus one. In the motd, %users% becomes
    // 3 (ann, bob and the administrator), %admins% becomes 1, and %lastuser% becomes bob.
    EXPECT_EQ(guest.ReadLine(), "welcome userid=" + Id(admin->userid + 1) +
                                    " servername=\"\" motd=\"3 on, 1 admin, last bob\"" + common +
                                    " subscriptions=1 maxusers=1000 showallusers=1 usertimeout=60 protocol=\"3.9\"");

    admin->tcp.Send("updateserver servername=\"V\"");
    const std::string rest = " maxusers=1000 showallusers=1 usertimeout=60 subscriptions=1";
    // The administrator gets the raw motd plus the admin-only fields, with ports taken from the
    // running server.
    EXPECT_EQ(NextOf(admin->tcp, "serverupdate"),
              "serverupdate servername=\"V\" motd=\"%users% on, %admins% admin, last %lastuser%\"" + common + rest +
                  " serverpassword=\"\" opmepassword=\"\" autosave=0 hostport=" + std::to_string(server.tcpPort) +
                  " soundport=" + std::to_string(server.udpPort));
    const std::string userLine = "serverupdate servername=\"V\" motd=\"3 on, 1 admin, last bob\"" + common + rest;
    // A logged-in user and a guest both get the substituted motd and no admin-only fields.
    EXPECT_EQ(NextOf(ann->tcp, "serverupdate"), userLine);
    EXPECT_EQ(NextOf(guest, "serverupdate"), userLine);
}

} // namespace
