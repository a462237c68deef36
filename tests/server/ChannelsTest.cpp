/*
 * Integration tests that drive a running test server over client connections and check what each
 * client is sent when channels are joined, made, moved between, made operator of, updated and
 * removed, and which commands are refused with which error number. Each test logs in users through
 * the ConversationTest helpers, sends protocol lines on a client's TCP link and compares the lines
 * read back, often only up to a given command or "done". Server state is also read directly,
 * through the node's channel tree, its users and the listener's recorded events. Later tests check
 * that ChannelMakers limits channels made by joining per user and per address, and that the server
 * refuses to make a channel once every channel id is taken.
 */
#include "server/ServerTestLines.h"

#include "core/CmdError.h"
#include "server/ChannelMakers.h"

#include <gtest/gtest.h>

using namespace servertest;
using velmoran::server::ChannelProperties;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerNodeProperties;

namespace {

// Adds nothing to ConversationTest; it exists so these tests share one fixture name and its
// server, clients and helpers.
class ChannelsTest : public ConversationTest
{
};

TEST_F(ChannelsTest, JoiningANewPathMakesTheChannelWithTheJoinerAsOperator)
{
    auto ann = User("ann");
    auto bob = User("bob");
    Track({ann.get(), bob.get()});
    DrainAll();
    const std::string annId = Id(ann->userid);

    ann->tcp.Send("join channel=\"/a/\"");
    // The joiner sees its channel added, its join, its own entry and then the update naming it
    // sole operator with one user; "done" closes the reply. The value 2 is the id the first
    // channel after the root gets.
    const std::vector<std::string> expected = {
        ChannelLine("addchannel", "/a/", 2),
        JoinedLine("joined", "/a/", 2),
        AddUserLine(*ann, "ann", "/a/", 2),
        ChannelLine("updatechannel", "/a/", 2, "[" + annId + "]", 1),
        "done",
    };
    EXPECT_EQ(ann->tcp.ReadUntil("done"), expected);
    // The short wait proves that nothing follows "done" for the joiner.
    EXPECT_TRUE(ann->tcp.NothingFor(std::chrono::milliseconds(50)));

    // Somebody outside hears of the channel, the member and the change.
    const std::vector<std::string> outside = {
        ChannelLine("addchannel", "/a/", 2),
        AddUserLine(*ann, "ann", "/a/", 2),
        ChannelLine("updatechannel", "/a/", 2, "[" + annId + "]", 1),
    };
    // Another logged-in user gets the same events without the "joined" and "done" lines, which
    // only the requester receives.
    EXPECT_EQ(ReadUntilCommand(bob->tcp, "updatechannel"), outside);
    EXPECT_TRUE(bob->tcp.NothingFor(std::chrono::milliseconds(50)));
}

TEST_F(ChannelsTest, JoiningAnExistingChannelTellsTheJoinerWhatItDoesNotKnow)
{
    struct Case
    {
        const char* protocol;
        bool toldOfMember; // older clients do not know the users of other channels
    };
    // Each protocol runs with fresh users; only "3.5" expects bob's adduser line before carl's
    // own.
    const Case kCases[] = {{"3.9", false}, {"3.6", false}, {"3.5", true}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.protocol);
        auto bob = User("bob");
        Join(*bob, "/a/");
        // Read after the join because /a/ is made again in every case and its id need not repeat.
        const int aid = server.node.GetChannelID("/a/");
        auto carl = User("carl", c.protocol);
        Drain(bob->tcp);

        // The capital "/A/" still reaches /a/, so the path match here ignores case; no addchannel
        // is expected because the channel already exists.
        carl->tcp.Send("join channel=\"/A/\"");
        std::vector<std::string> expected = {JoinedLine("joined", "/a/", aid)};
        if (c.toldOfMember)
            expected.push_back(AddUserLine(*bob, "bob", "/a/", aid));
        expected.push_back(AddUserLine(*carl, "carl", "/a/", aid));
        expected.push_back(ChannelLine("updatechannel", "/a/", aid, "[" + Id(bob->userid) + "]", 2));
        expected.push_back("done");
        EXPECT_EQ(carl->tcp.ReadUntil("done"), expected);

        // The existing member is told only of the newcomer and of the new user count of 2; the
        // operator stays bob.
        const std::vector<std::string> member = {AddUserLine(*carl, "carl", "/a/", aid),
                                                 ChannelLine("updatechannel", "/a/", aid,
                                                             "[" + Id(bob->userid) + "]", 2)};
        EXPECT_EQ(ReadUntilCommand(bob->tcp, "updatechannel"), member);

        // Both leave; the channel goes with the last of them.
        carl.reset();
        bob.reset();
        // Closing the clients is handled as the server pumps, so the test waits until the root has
        // no sub-channels; the next case then starts from an empty tree.
        ASSERT_TRUE(server.PumpUntil([&] { return server.node.GetRootChannel()->GetSubChannelCount() == 0; }));
    }
}

TEST_F(ChannelsTest, OlderClientsAreToldTheyJoinedBeforeTheyLeaveTheirChannel)
{
    struct Case
    {
        const char* protocol;
        std::vector<std::string> commands;
    };
    // Both protocols get the same lines; "3.4" gets "joined" before its old channel is left and
    // removed, "3.5" only after that.
    const Case kCases[] = {
        {"3.4",
         {"addchannel", "joined", "left", "updatechannel", "removechannel", "adduser", "updatechannel", "done"}},
        {"3.5",
         {"addchannel", "left", "updatechannel", "removechannel", "joined", "adduser", "updatechannel", "done"}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.protocol);
        auto ann = User("ann", c.protocol);
        Join(*ann, "/a/");
        ann->tcp.Send("join channel=\"/b/\"");
        EXPECT_EQ(Commands(ann->tcp.ReadUntil("done")), c.commands);
        // /a/ had only ann in it, so moving her to /b/ removed it.
        EXPECT_FALSE(server.node.GetRootChannel()->GetSubChannel("a"));
        ann.reset();
        ASSERT_TRUE(server.PumpUntil([&] { return server.node.GetRootChannel()->GetSubChannelCount() == 0; }));
    }
}

TEST_F(ChannelsTest, RefusedCommandsAnswerTheirErrorAndChangeNothing)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    // A connection that never logs in; it is what the "before login" and "not logged in" cases
    // below use.
    TestClient guest(server);
    Track({admin.get(), ann.get(), bob.get(), &guest});
    Join(*ann, "/a/");
    Run(*admin, "makechannel channel=\"/locked/\" password=\"pw\"");
    Run(*admin, "makechannel channel=\"/full/\" maxusers=1");
    Join(*bob, "/full/");

    // 509 characters between two slashes make 511, one more than the 510-character path the next
    // test accepts.
    const std::string tooLong = "/" + std::string(509, 'x') + "/";
    ASSERT_EQ(tooLong.size(), 511u);
    struct Case
    {
        const char* name;
        TestClient* client;
        std::string line;
        int number;
    };
    // Each case names the client that sends the line and the error number it must get back; the
    // labels state why it is refused.
    const Case kCases[] = {
        {"wrong password", ann.get(), "join channel=\"/locked/\" password=\"PW\"", 201},
        {"own channel in capitals", ann.get(), "join channel=\"/A\"", 303},
        {"full channel", ann.get(), "join channel=\"/full/\"", 212},
        {"no channel", ann.get(), "join password=\"pw\"", 2005},
        {"no parent", ann.get(), "join channel=\"/nope/deeper/\"", 312},
        {"path too long", ann.get(), "join channel=\"" + tooLong + "\"", 312},
        {"password too long", ann.get(), "join channel=\"/new/\" password=\"" + std::string(511, 'p') + "\"", 201},
        {"join before login", &guest, "join channel=\"/a/\"", 301},
        {"join as administrator", admin.get(), "join channel=\"/a/\"", 206},
        {"make an existing channel", admin.get(), "makechannel channel=\"/LOCKED/\"", 310},
        {"make without parent", admin.get(), "makechannel channel=\"/x/y/\"", 312},
        {"move an administrator", admin.get(), "moveuser destchannel=\"/a/\" userid=" + Id(admin->userid), 311},
        {"move a connection not logged in", admin.get(), "moveuser destchannel=\"/a/\" userid=" + Id(guest.userid),
         311},
        {"move to no channel", admin.get(), "moveuser destchannel=\"/nope/\" userid=" + Id(ann->userid), 312},
        {"move into the own channel", admin.get(), "moveuser destchannel=\"/a/\" userid=" + Id(ann->userid), 303},
        {"op a connection not logged in", admin.get(), "op channel=\"/a/\" userid=" + Id(guest.userid), 311},
        {"op in no channel", admin.get(), "op channel=\"/nope/\" userid=" + Id(ann->userid), 312},
        {"remove no channel", admin.get(), "removechannel channel=\"/nope/\"", 312},
        {"update no channel", admin.get(), "updatechannel channel=\"/nope/\" password=\"\" topic=\"\" static=1",
         312},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        c.client->tcp.Send(c.line);
        EXPECT_EQ(c.client->tcp.ReadLine(), Error(c.number));
        // A refused command must answer with its error line and nothing more.
        EXPECT_TRUE(c.client->tcp.NothingFor(std::chrono::milliseconds(20)));
    }
    // Still only /a/, /locked/ and /full/: no refused line made a channel.
    EXPECT_EQ(server.node.GetRootChannel()->GetSubChannelCount(), 3);
    EXPECT_EQ(server.node.GetUser(ann->userid)->GetChannel()->GetChannelPath(), "/a/");

    // With allowchannels off, joining a path that does not exist answers 204 instead of making it.
    ServerNodeProperties properties = server.node.GetProperties();
    properties.allowchannels = false;
    server.node.UpdateServer(properties);
    DrainAll();
    ann->tcp.Send("join channel=\"/new/\"");
    EXPECT_EQ(ann->tcp.ReadLine(), Error(204));
    // Existing channels can still be joined.
    ann->tcp.Send("join channel=\"/locked/\" password=\"pw\"");
    EXPECT_EQ(ann->tcp.ReadUntil("done").back(), "done");
}

TEST_F(ChannelsTest, APathOf510CharactersIsAccepted)
{
    auto ann = User("ann");
    // "/" plus 508 characters plus "/" is 510 characters in all.
    const std::string path = "/" + std::string(508, 'x') + "/";
    ASSERT_EQ(path.size(), 510u);
    ann->tcp.Send("join channel=\"" + path + "\"");
    EXPECT_EQ(ann->tcp.ReadUntil("done").back(), "done");
}

TEST_F(ChannelsTest, TheLastUserLeavingRemovesEmptyChannelsUpToAStaticOne)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    Track({admin.get(), ann.get(), bob.get()});
    Run(*admin, "makechannel channel=\"/s/\"");
    Join(*ann, "/s/a/");
    // Moving ann deeper leaves /s/a/ empty but still in the tree.
    Join(*ann, "/s/a/b/"); // /s/a/ stays: it has a sub-channel
    ASSERT_TRUE(server.node.GetRootChannel()->GetSubChannel("s")->GetSubChannel("a"));
    const int sid = server.node.GetChannelID("/s/");
    const int aid = server.node.GetChannelID("/s/a/");
    const int bid = server.node.GetChannelID("/s/a/b/");

    ann->tcp.Send("leave");
    // Removed from the deepest up: /s/a/b/ and then /s/a/, stopping at /s/, which was made by the
    // administrator's makechannel and not by a join.
    const std::vector<std::string> removals = {JoinedLine("removechannel", "/s/a/b/", bid),
                                               JoinedLine("removechannel", "/s/a/", aid)};
    for (TestClient* watcher : {admin.get(), bob.get(), ann.get()})
    {
        std::vector<std::string> lines = ReadUntilCommand(watcher->tcp, "removechannel");
        // Keeps only the first removechannel line that was read and the line after it, whatever
        // came before.
        lines = {lines.back(), watcher->tcp.ReadLine()};
        EXPECT_EQ(lines, removals);
        EXPECT_TRUE(watcher->tcp.NothingFor(std::chrono::milliseconds(30)));
    }
    // /s/ is still the same channel with the same id, now with no sub-channels.
    ServerChannelPtr s = server.node.GetRootChannel()->GetSubChannel("s");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetChannelID(), sid);
    EXPECT_EQ(s->GetSubChannelCount(), 0);

    // ann is in no channel now, so a second leave answers 311.
    ann->tcp.Send("leave");
    EXPECT_EQ(ann->tcp.ReadLine(), Error(311));
}

TEST_F(ChannelsTest, RemovingAnOccupiedChannelDisconnectsItsMembers)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    auto carl = User("carl");
    auto dave = User("dave");
    Track({admin.get(), ann.get(), bob.get(), carl.get(), dave.get()});
    Run(*admin, "makechannel channel=\"/a/\"");
    Run(*admin, "makechannel channel=\"/a/b/\"");
    Join(*ann, "/a/b/");
    Join(*bob, "/a/b/");
    Join(*carl, "/a/");
    const int aid = server.node.GetChannelID("/a/");
    const int bid = server.node.GetChannelID("/a/b/");

    // Removing /a/ also removes /a/b/, and every member of either loses its connection; dave, who
    // is in no channel, stays connected.
    admin->tcp.Send("removechannel channel=\"/a/\"");
    for (TestClient* member : {ann.get(), bob.get(), carl.get()})
        EXPECT_TRUE(member->tcp.WaitClosed());
    const std::vector<std::string> removals = {JoinedLine("removechannel", "/a/b/", bid),
                                               JoinedLine("removechannel", "/a/", aid)};
    // Watchers that stay connected hear the removals deepest first and then one loggedout line for
    // each of the three members.
    for (TestClient* watcher : {admin.get(), dave.get()})
    {
        EXPECT_EQ(watcher->tcp.ReadLine(), removals[0]);
        EXPECT_EQ(watcher->tcp.ReadLine(), removals[1]);
        // Then the members' logouts as their connections close.
        EXPECT_EQ(Commands({watcher->tcp.ReadLine(), watcher->tcp.ReadLine(), watcher->tcp.ReadLine()}),
                  std::vector<std::string>(3, "loggedout"));
    }
    EXPECT_EQ(server.node.GetRootChannel()->GetSubChannelCount(), 0);
    for (TestClient* member : {ann.get(), bob.get(), carl.get()})
        EXPECT_TRUE(server.listener.Has("disconnected " + Id(member->userid)));
    EXPECT_TRUE(server.node.GetUser(dave->userid));
}

TEST_F(ChannelsTest, AMovePassesThePasswordAndTheMovedUserGetsDone)
{
    auto admin = Administrator();
    auto ann = User("ann");
    Track({admin.get(), ann.get()});
    Run(*admin, "makechannel channel=\"/locked/\" password=\"pw\"");
    Join(*ann, "/a/");

    // The administrator moves ann into a password channel without giving a password, and
    // "/Locked/" still finds /locked/.
    admin->tcp.Send("moveuser destchannel=\"/Locked/\" userid=" + Id(ann->userid));
    const std::vector<std::string> lines = ann->tcp.ReadUntil("done");
    EXPECT_EQ(Commands(lines).front(), "left");
    EXPECT_EQ(lines.back(), "done");
    // The move emptied /a/ and put ann in /locked/.
    EXPECT_EQ(server.node.GetUser(ann->userid)->GetChannel()->GetChannelPath(), "/locked/");
    // The creator of /a/ was its operator; the moved user is none of /locked/.
    EXPECT_FALSE(server.node.GetRootChannel()->GetSubChannel("locked")->IsOperator(ann->userid));
}

TEST_F(ChannelsTest, AnyLoggedInUserCanBeMadeOperatorOfAnyChannel)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    Track({admin.get(), ann.get(), bob.get()});
    Join(*ann, "/a/");
    Join(*bob, "/b/");
    const int bid = server.node.GetChannelID("/b/");

    // ann is not a member of /b/ and still becomes its operator; the operator list now names ann
    // and bob, the user count stays 1.
    admin->tcp.Send("op channel=\"/b/\" userid=" + Id(ann->userid));
    const std::string operators = "[" + Id(ann->userid) + "," + Id(bob->userid) + "]";
    EXPECT_EQ(ann->tcp.ReadLine(), ChannelLine("updatechannel", "/b/", bid, operators, 1));
    EXPECT_EQ(bob->tcp.ReadLine(), ChannelLine("updatechannel", "/b/", bid, operators, 1));

    // With show-all-users off only the members hear of a channel's change.
    SetShowAllUsers(false);
    DrainAll();
    // With show-all-users off, only bob, /b/'s one member, receives the update: neither ann nor
    // the administrator who sent the command hears of it.
    admin->tcp.Send("op channel=\"/b/\" userid=" + Id(admin->userid));
    EXPECT_EQ(Commands({bob->tcp.ReadLine()}), std::vector<std::string>{"updatechannel"});
    EXPECT_TRUE(ann->tcp.NothingFor(std::chrono::milliseconds(50)));
    EXPECT_TRUE(admin->tcp.NothingFor(std::chrono::milliseconds(10)));
}

TEST_F(ChannelsTest, AdministratorsAndUsersEachHearAChannelEventInTheirOwnTerms)
{
    // Administrators before and after the users: one event meets both kinds
    // of receiver in either order.
    auto first = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    auto last = Administrator();
    Track({first.get(), ann.get(), bob.get(), last.get()});
    DrainAll();

    // ann makes /p/ with a password and an operator password by joining it.
    ann->tcp.Send("join channel=\"/p/\" password=\"secret\" oppassword=\"opsecret\"");
    ASSERT_EQ(ann->tcp.ReadUntil("done").back(), "done");
    const std::string pid = std::to_string(server.node.GetChannelID("/p/"));
    const std::string annOnly = "[" + Id(ann->userid) + "]";
    // Builds the full line an administrator receives, password and operator password included, for
    // a given command, operator list and user count.
    const auto adminLine = [&](const std::string& command, const std::string& operators, int usercount) {
        return command + " channel=\"/p/\" password=\"secret\" static=0 oppassword=\"opsecret\" topic=\"\" operators=" +
               operators + " usercount=" + std::to_string(usercount) + " diskquota=0 maxusers=128 channelid=" + pid;
    };
    // Keeps only lines that start with "addchannel " or "updatechannel "; rfind with position 0
    // tests only for a prefix.
    const auto channelLines = [](const std::vector<std::string>& lines) {
        std::vector<std::string> kept;
        for (const std::string& line : lines)
        {
            if (line.rfind("addchannel ", 0) == 0 || line.rfind("updatechannel ", 0) == 0)
                kept.push_back(line);
        }
        return kept;
    };
    // The addchannel line is sent before ann is in the channel, so it has no operators and a user
    // count of 0; the update that follows has her as operator and a count of 1.
    const std::vector<std::string> toAdmins = {adminLine("addchannel", "[]", 0),
                                               adminLine("updatechannel", annOnly, 1)};
    EXPECT_EQ(channelLines(ReadUntilCommand(first->tcp, "updatechannel")), toAdmins);
    EXPECT_EQ(channelLines(ReadUntilCommand(last->tcp, "updatechannel")), toAdmins);
    const int id = server.node.GetChannelID("/p/");
    // A user who is no member gets the ChannelLine form with its last argument set to true, not
    // the administrators' form.
    const std::vector<std::string> toUsers = {ChannelLine("addchannel", "/p/", id, "[]", 0, true),
                                              ChannelLine("updatechannel", "/p/", id, annOnly, 1, true)};
    EXPECT_EQ(channelLines(ReadUntilCommand(bob->tcp, "updatechannel")), toUsers);

    // The next event is told as it is now, to each in its own terms.
    bob->tcp.Send("join channel=\"/p/\" password=\"secret\"");
    ASSERT_EQ(bob->tcp.ReadUntil("done").back(), "done");
    EXPECT_EQ(ReadUntilCommand(first->tcp, "updatechannel").back(), adminLine("updatechannel", annOnly, 2));
    EXPECT_EQ(ReadUntilCommand(last->tcp, "updatechannel").back(), adminLine("updatechannel", annOnly, 2));
    EXPECT_EQ(ReadUntilCommand(ann->tcp, "updatechannel").back(),
              ChannelLine("updatechannel", "/p/", id, annOnly, 2, true));
}

TEST_F(ChannelsTest, TheRootKeepsItsOpennessAndStaticFlag)
{
    auto admin = Administrator();
    // The update asks for a password, static=0 and other settings on the root.
    admin->tcp.Send("updatechannel channel=\"/\" password=\"pw\" topic=\"hello\" static=0 maxusers=5");
    // The echo shows the root's topic and maxusers changed, its password still empty and static
    // still 1, with channel id 1.
    EXPECT_EQ(ReadUntilCommand(admin->tcp, "updatechannel").back(),
              "updatechannel channel=\"/\" password=\"\" static=1 oppassword=\"\" topic=\"hello\" operators=[]"
              " usercount=0 diskquota=0 maxusers=5 channelid=1");
    ServerChannelPtr root = server.node.GetRootChannel();
    EXPECT_FALSE(root->IsPasswordProtected());
    EXPECT_TRUE(root->IsStaticChannel());

    // The root path makes nothing and is no error.
    ChannelProperties properties;
    properties.path = "/";
    // Making "/" returns VQ3_SUCCESS and adds no sub-channel.
    EXPECT_EQ(server.node.MakeChannel(properties), VQ3_SUCCESS);
    EXPECT_EQ(root->GetSubChannelCount(), 0);
}

TEST_F(ChannelsTest, StaticChannelsAreSavedWhenAutosaveIsOn)
{
    // With autosave on, making or removing a static channel records a "save" event on the
    // listener; a channel that is not static records none.
    server.node.SetAutoSave(true);
    struct Case
    {
        const char* name;
        bool isStatic;
        bool saves;
    };
    const Case kCases[] = {{"static", true, true}, {"not static", false, false}};
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        ChannelProperties properties;
        properties.path = "/c/";
        properties.staticchannel = c.isStatic;
        // Events are cleared before each call, so "save" is looked for only in what that call
        // caused.
        server.listener.events.clear();
        EXPECT_EQ(server.node.MakeChannel(properties), VQ3_SUCCESS);
        EXPECT_EQ(server.listener.Has("save"), c.saves);
        server.listener.events.clear();
        EXPECT_EQ(server.node.RemoveChannel("/c/"), VQ3_SUCCESS);
        EXPECT_EQ(server.listener.Has("save"), c.saves);
    }
}

// One user makes a bounded number of channels that are alive at once, by
// nesting or one after another; joining channels that exist and others'
// making stay as they were, and a removed channel counts no more.
TEST_F(ChannelsTest, ChannelsMadeByJoiningAreBoundedPerUser)
{
    const int kMax = velmoran::server::ChannelMakers::MAX_CHANNELS_PER_USER;
    auto ann = User("ann");
    auto bob = User("bob");
    Track({ann.get(), bob.get()});
    std::string path = "/";
    // Each join goes one level deeper, so ann makes kMax nested channels; the chain stays because
    // each channel in it has a sub-channel and the last one holds ann.
    for (int i = 0; i < kMax; ++i)
    {
        path += "n" + std::to_string(i) + "/";
        Join(*ann, path);
    }
    // Both a channel one level deeper and one beside the chain are refused, as ann is at her
    // bound.
    ann->tcp.Send("join channel=\"" + path + "deeper/\"");
    EXPECT_EQ(ann->tcp.ReadLine(), Error(VQ3_ERR_CHANNEL_CREATION_DENIED));
    ann->tcp.Send("join channel=\"/beside/\"");
    EXPECT_EQ(ann->tcp.ReadLine(), Error(VQ3_ERR_CHANNEL_CREATION_DENIED));
    // GetChannelID answers 0 for a path that does not exist.
    EXPECT_EQ(server.node.GetChannelID("/beside/"), 0);

    Join(*bob, "/bob/");
    // Moving to bob's channel empties the chain, which is removed from /n0/ down, so ann counts no
    // channels again and can make /beside/.
    Join(*ann, "/bob/"); // ann's chain goes, and with it her count
    EXPECT_EQ(server.node.GetChannelID("/n0/"), 0);
    Join(*ann, "/beside/");
    EXPECT_NE(server.node.GetChannelID("/beside/"), 0);
}

// Channels a user made and left to others stop counting for it: someone
// sitting in them does not hold their maker at its bound.
TEST_F(ChannelsTest, MadeChannelsLeftToOthersStopCountingForTheirMaker)
{
    const int kMax = velmoran::server::ChannelMakers::MAX_CHANNELS_PER_USER;
    auto ann = User("ann");
    auto bob = User("bob");
    Track({ann.get(), bob.get()});
    std::string path = "/";
    for (int i = 0; i < kMax; ++i)
    {
        path += "n" + std::to_string(i) + "/";
        Join(*ann, path);
    }
    // bob sits in the deepest channel, so the chain stays after ann leaves it.
    Join(*bob, path); // keeps ann's chain alive
    // Leaving her own channels makes them stop counting for ann, so /beside/ can be made while the
    // chain still exists.
    Run(*ann, "leave");
    Join(*ann, "/beside/");
    EXPECT_NE(server.node.GetChannelID("/beside/"), 0);
    EXPECT_NE(server.node.GetChannelID(path), 0);
}

// A user that leaves its channels to others and comes back under a new id
// makes more, but one address no more than its bound, however many ids it
// took; another address is not held back by it.
TEST_F(ChannelsTest, ChannelsMadeByJoiningAreBoundedPerAddress)
{
    const int kPerUser = velmoran::server::ChannelMakers::MAX_CHANNELS_PER_USER;
    const int kPerAddress = velmoran::server::ChannelMakers::MAX_CHANNELS_PER_ADDRESS;
    // A holder in the deepest channel of a chain keeps it alive; a chain
    // stays within the path bound.
    const int kChainLength = 8 * kPerUser;
    // Each holder stays logged in and sits in the deepest channel of its chain; the makers quit
    // after making theirs.
    std::vector<std::unique_ptr<TestClient>> holders;
    std::string path;
    int chained = kChainLength;
    // Loops until kPerAddress channels are made in all: each chain's root made by a holder, plus
    // up to kPerUser nested channels for each maker.
    for (int made = 0; made < kPerAddress;)
    {
        // chained starts at kChainLength, so the first pass always opens a chain; a new one starts
        // whenever the current one reaches kChainLength.
        if (chained >= kChainLength)
        {
            holders.push_back(User("holder"));
            path = "/chain" + std::to_string(holders.size()) + "/";
            Join(*holders.back(), path);
            ++made;
            chained = 0;
        }
        auto maker = User("maker");
        for (int i = 0; i < kPerUser && made < kPerAddress; ++i, ++made, ++chained)
        {
            path += "x/";
            Join(*maker, path);
        }
        // The holder moves into the maker's deepest channel, so the maker's chain stays alive once
        // the maker is gone.
        Join(*holders.back(), path);
        const int makerId = maker->userid;
        maker->tcp.Send("quit");
        ASSERT_TRUE(maker->tcp.WaitClosed());
        // The next maker starts only after the server has handled this one's disconnect, so its id
        // is gone when the next one makes channels.
        ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(makerId)); }));
    }
    auto late = User("late");
    late->tcp.Send("join channel=\"" + path + "deeper/\"");
    // A new user from the same address, with no channels of its own, is still refused because the
    // address is at its bound.
    EXPECT_EQ(late->tcp.ReadLine(), Error(VQ3_ERR_CHANNEL_CREATION_DENIED));
    EXPECT_EQ(server.node.GetChannelID(path + "deeper/"), 0);

    PumpedConnection elsewhere(server, "127.0.0.2", 0);
    UdpClient elsewhereUdp(server, "127.0.0.2");
    const int elsewhereId = elsewhere.ReadWelcome();
    elsewhereUdp.SendHello(elsewhereId);
    ASSERT_FALSE(elsewhereUdp.ReadDatagram().empty());
    elsewhere.Send(LoginLine("elsewhere"));
    std::string line;
    // Reads until "done", stopping early on a timeout or a closed connection; the lines are not
    // checked.
    while ((line = elsewhere.ReadLine()) != "done" && line != TIMED_OUT && line != CLOSED)
    {
    }
    elsewhere.Send("join channel=\"" + path + "deeper/\"");
    while ((line = elsewhere.ReadLine()) != "done" && line != TIMED_OUT && line != CLOSED)
    {
    }
    // The same path the address at its bound could not make is made from the other address.
    EXPECT_NE(server.node.GetChannelID(path + "deeper/"), 0);
}

TEST_F(ChannelsTest, WhenEveryChannelIdIsTakenMakingAChannelIsRefused)
{
    // Ids 2 to 32766 below a root of id 1, in a tree two levels deep so
    // that finding a parent stays cheap.
    const int kChannelIdLimit = 0x7FFF;
    // 0x7FFF minus 2 gives 32765, the count of ids from 2 to 32766.
    const int available = kChannelIdLimit - 2;
    int made = 0;
    // Each parent is one channel and up to 200 children follow it, so about 160 parents fill all
    // ids; the loop stops as soon as made reaches available.
    for (int parent = 0; made < available; ++parent)
    {
        ChannelProperties properties;
        properties.path = "/p" + std::to_string(parent) + "/";
        ASSERT_EQ(server.node.MakeChannel(properties), VQ3_SUCCESS);
        ++made;
        for (int child = 0; child < 200 && made < available; ++child, ++made)
        {
            ChannelProperties sub;
            sub.path = properties.path + "c" + std::to_string(child) + "/";
            ASSERT_EQ(server.node.MakeChannel(sub), VQ3_SUCCESS);
        }
    }
    ChannelProperties more;
    more.path = "/more/";
    // With every id taken, MakeChannel refuses and the path does not exist.
    EXPECT_EQ(server.node.MakeChannel(more), VQ3_ERR_CHANNEL_CREATION_DENIED);
    EXPECT_EQ(server.node.GetChannelID("/more/"), 0);

    // A removed channel gives its id back.
    const int freed = server.node.GetChannelID("/p0/c0/");
    ASSERT_EQ(server.node.RemoveChannel("/p0/c0/"), VQ3_SUCCESS);
    EXPECT_EQ(server.node.MakeChannel(more), VQ3_SUCCESS);
    EXPECT_EQ(server.node.GetChannelID("/more/"), freed);
}

} // namespace
