/*
 * Tests text messages end to end: private, channel and broadcast messages, the server commands
 * typed into a channel (/help, /stats, /op, /opme, /chpasswd), the message of the day, and what
 * the node's listener is told. The MessagesTest fixture logs in ann and bob to /a/, cid to /b/ and
 * an administrator, then reads away the login traffic so each test sees only what it causes.
 * Message builds the request line a client sends and Deliver the "messagedeliver" line the test
 * expects back. ServerCommand sends one channel message and splits the answer into the reply text,
 * the closing "ok" and anything else. The last test drives a ServerNode directly, with no
 * connection, to check what its listener receives.
 */
#include "server/UdpTestSupport.h"

#include "core/StringUtils.h"

#include <gtest/gtest.h>

using namespace servertest;
using velmoran::TextMessage;
using velmoran::server::ServerNode;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerUserPtr;

namespace {

// The whole expected reply to /help, its lines joined by CRLF; it is compared as a whole, so any
// change to the server's help text must be made here too.
const char* const HELP_TEXT =
    "Valid commands are:\r\n/help - The message you're viewing now.\r\n/op PASSWORD - Become operator of the "
    "channel using the operator password.\r\n/opme PASSWORD - A way to become operator of any channel by using "
    "the server's op-me password.\r\n/chpasswd OLDPASSWORD NEWPASSWORD - Set new channel password.\r\n/stats - "
    "Show server statistics.";

// Builds a "message" request; the content and channel go in unescaped. For example, Message(2, 0,
// "hi", "/a/") gives: message type=2 channel="/a/" content="hi".
std::string Message(int type, int to, const std::string& content, const std::string& channel = "")
{
    std::string line = "message type=" + std::to_string(type);
    // Only type 1 carries a receiver; for the other types `to` is ignored.
    if (type == 1)
        line += " to=" + std::to_string(to);
    if (!channel.empty())
        line += " channel=\"" + channel + "\"";
    return line + " content=\"" + content + "\"";
}

// The delivery line the server is expected to send. Every type but 3 carries channel and
// channelid, even when empty: a private message gives channel="" channelid=0.
std::string Deliver(int type, int from, int to, const std::string& content, bool admin, const std::string& channel,
                    int channelid)
{
    std::string line = "messagedeliver type=" + std::to_string(type) + " from=" + Id(from) + " to=" + Id(to) +
                       " content=\"" + content + "\" admin=" + (admin ? "1" : "0");
    if (type != 3)
        line += " channel=\"" + channel + "\" channelid=" + std::to_string(channelid);
    return line;
}

// ann and bob in /a/, cid in /b/, an administrator.
class MessagesTest : public VoiceTest
{
protected:
    // ann and bob share /a/, so one's channel messages reach the other; cid, alone in /b/, is the
    // outsider.
    void SetUp() override
    {
        VoiceTest::SetUp();
        ann = User("ann");
        bob = User("bob");
        cid = User("cid");
        admin = AdminUser();
        Join(*ann, "/a/");
        Join(*bob, "/a/");
        Join(*cid, "/b/");
        // Reads away the join notices, so that each later Sync holds only what the test itself
        // caused.
        Everybody();
        // Kept for the expected delivery lines, which name the channel by id as well as by path.
        a = server.node.GetChannelID("/a/");
    }

    // Reads what everybody was told so far.
    void Everybody() { SyncAll({ann.get(), bob.get(), cid.get(), admin.get()}); }

    // 2,047 bytes relayed from ann to bob alone: just under 2 KBytes each way.
    void Relay2047Bytes()
    {
        // 3 × 512 + 511 = 2047 bytes, one byte short of 2 KBytes; the stats and motd tests expect
        // this to show as 1. Each read checks the relayed packet's full size.
        for (int size : {512, 512, 512, 511})
        {
            const Bytes packet = VoiceBytes(velmoran::PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, size - 14);
            ASSERT_TRUE(ann->udp.Send(packet));
            ASSERT_EQ(bob->udp.Read().size(), static_cast<size_t>(size));
        }
    }

    // The reply text to a server command that `client` types into a channel;
    // the lines that came with it (an "updatechannel") are left in `others`.
    std::string ServerCommand(VoiceClient& client, const std::string& channel, const std::string& text,
                              std::vector<std::string>* others = nullptr)
    {
        // A server command is a channel message of type 2; the expected answer is the reply first,
        // then "ok".
        std::vector<std::string> lines = client.Command(Message(2, 0, text, channel));
        // Failures return a text in angle brackets rather than asserting, so EXPECT_EQ prints what
        // arrived in place of the reply.
        if (lines.empty() || lines.back() != "ok")
            return "<no ok: " + (lines.empty() ? std::string() : lines.back()) + ">";
        lines.pop_back();
        const std::string reply = lines.empty() ? std::string() : lines.back();
        // The reply counts only if it is a delivery from the sender itself in the same channel;
        // other people's messages are not replies.
        if (reply.compare(0, 15, "messagedeliver ") != 0 || LineValue(reply, "from") != Id(client.userid) ||
            LineValue(reply, "channel") != channel)
            return "<no reply: " + reply + ">";
        lines.pop_back();
        // Extra lines (an operator change's "updatechannel") are allowed only when the caller asks
        // for them; otherwise the first one is reported.
        if (others != nullptr)
            *others = lines;
        else if (!lines.empty())
            return "<more lines: " + lines[0] + ">";
        return LineValue(reply, "content");
    }

    // The ids in the "operators" field of an updatechannel line.
    static std::set<int> Operators(const std::string& updatechannel)
    {
        std::set<int> ids;
        GetProperty(updatechannel, std::string("operators"), ids);
        return ids;
    }

    std::unique_ptr<VoiceClient> ann, bob, cid, admin;
    int a = 0;
};

TEST_F(MessagesTest, APrivateMessageReachesItsReceiverAndTheAdministrators)
{
    EXPECT_EQ(ann->Command(Message(1, bob->userid, "hi")), std::vector<std::string>{"ok"});
    const std::string line = Deliver(1, ann->userid, bob->userid, "hi", false, "", 0);
    EXPECT_EQ(bob->Sync(), std::vector<std::string>{line});
    // An administrator receives private messages by default.
    EXPECT_EQ(admin->Sync(), std::vector<std::string>{line});
    EXPECT_TRUE(cid->Sync().empty());

    // Without a receiver only the administrators are told.
    EXPECT_EQ(ann->Command(Message(1, 0, "all")), std::vector<std::string>{"ok"});
    // A receiver of 0 is accepted, and the line still names to=0.
    EXPECT_EQ(admin->Sync(), std::vector<std::string>{Deliver(1, ann->userid, 0, "all", false, "", 0)});
    EXPECT_TRUE(bob->Sync().empty());

    // To the administrator itself: one copy.
    EXPECT_EQ(ann->Command(Message(1, admin->userid, "boss")), std::vector<std::string>{"ok"});
    // The administrator is both receiver and an administrator, yet gets a single copy.
    EXPECT_EQ(admin->Sync(), std::vector<std::string>{Deliver(1, ann->userid, admin->userid, "boss", false, "", 0)});
}

TEST_F(MessagesTest, RefusedMessagesDeliverNothing)
{
    // With broadcasts off, the type 3 case below is refused for a user who is not an
    // administrator.
    SetProperty(&ServerNodeProperties::allowbroadcast, false);
    Everybody();
    VoiceClient guest(server);
    ASSERT_EQ(bob->Command("unsubscribe userid=" + Id(ann->userid) + " usermsg=1"), std::vector<std::string>{"ok"});
    struct Case
    {
        std::string line;
        int error;
    };
    // Besides bad receivers and channels, the last two lines each lack a required field: a channel
    // for type 2, content for type 1.
    const Case kCases[] = {
        {Message(1, 4321, "x"), 311},
        {Message(1, guest.userid, "x"), 311}, // connected, not logged in
        {Message(1, bob->userid, "x"), 214},  // bob takes none from ann
        {Message(2, 0, "x", "/nowhere/"), 312},
        {Message(3, 0, "x"), 205},
        {"message type=2 content=\"x\"", 2005},
        {"message type=1 to=" + Id(bob->userid), 2025},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ann->Command(c.line), std::vector<std::string>{Error(c.error)});
    }
    // No refused message leaks to anyone, including the guest who is connected but not logged in.
    EXPECT_TRUE(bob->Sync().empty());
    EXPECT_TRUE(cid->Sync().empty());
    EXPECT_TRUE(admin->Sync().empty());
    EXPECT_TRUE(guest.Sync().empty());
}

TEST_F(MessagesTest, AChannelMessageReachesTheMembersThatTakeIt)
{
    // The sender gets its own channel message back, before its "ok".
    EXPECT_EQ(ann->Command(Message(2, 0, "hello", "/a/")),
              (std::vector<std::string>{Deliver(2, ann->userid, 0, "hello", false, "/a/", a), "ok"}));
    EXPECT_EQ(bob->Sync(), std::vector<std::string>{Deliver(2, ann->userid, 0, "hello", false, "/a/", a)});
    EXPECT_TRUE(cid->Sync().empty());
    EXPECT_TRUE(admin->Sync().empty());

    // An outsider may write to the channel, but nobody there takes it.
    EXPECT_EQ(cid->Command(Message(2, 0, "knock", "/a/")), std::vector<std::string>{"ok"});
    EXPECT_TRUE(ann->Sync().empty());

    // bob drops ann's channel messages; the intercepting administrator hears them.
    ASSERT_EQ(bob->Command("unsubscribe userid=" + Id(ann->userid) + " channelmsg=1"), std::vector<std::string>{"ok"});
    ASSERT_EQ(admin->Command("subscribe channelmsg=1"), std::vector<std::string>{"ok"});
    // The administrator subscribed to channel messages receives those of a channel it is not in;
    // bob, having unsubscribed from ann, does not.
    const std::string again = Deliver(2, ann->userid, 0, "again", false, "/a/", a);
    EXPECT_EQ(ann->Command(Message(2, 0, "again", "/a/")), (std::vector<std::string>{again, "ok"}));
    EXPECT_TRUE(bob->Sync().empty());
    EXPECT_EQ(admin->Sync(), std::vector<std::string>{again});
}

TEST_F(MessagesTest, BroadcastsNeedTheSettingOrAnAdministrator)
{
    SetProperty(&ServerNodeProperties::allowbroadcast, false);
    Everybody();
    VoiceClient guest(server);
    // admin=1 marks the sender as an administrator; the broadcast is delivered even though
    // broadcasts are switched off.
    const std::string fromAdmin = Deliver(3, admin->userid, 0, "news", true, "", 0);
    EXPECT_EQ(admin->Command(Message(3, 0, "news")), (std::vector<std::string>{fromAdmin, "ok"}));
    for (VoiceClient* client : {ann.get(), bob.get(), cid.get()})
        EXPECT_EQ(client->Sync(), std::vector<std::string>{fromAdmin});
    // A connection that has not logged in receives no broadcast.
    EXPECT_TRUE(guest.Sync().empty());

    SetProperty(&ServerNodeProperties::allowbroadcast, true);
    Everybody();
    // bob's unsubscribing from ann's broadcasts holds even though broadcasts are now allowed.
    ASSERT_EQ(bob->Command("unsubscribe userid=" + Id(ann->userid) + " broadcastmsg=1"), std::vector<std::string>{"ok"});
    const std::string fromAnn = Deliver(3, ann->userid, 0, "hey", false, "", 0);
    EXPECT_EQ(ann->Command(Message(3, 0, "hey")), (std::vector<std::string>{fromAnn, "ok"}));
    EXPECT_EQ(cid->Sync(), std::vector<std::string>{fromAnn});
    EXPECT_EQ(admin->Sync(), std::vector<std::string>{fromAnn});
    EXPECT_TRUE(bob->Sync().empty());
}

TEST_F(MessagesTest, ServerCommandsAnswerTheSenderAlone)
{
    EXPECT_EQ(ServerCommand(*ann, "/a/", "/help"), HELP_TEXT);
    // Command words match regardless of case, and anything after /help is ignored.
    EXPECT_EQ(ServerCommand(*ann, "/a/", "/HeLp me"), HELP_TEXT);
    EXPECT_EQ(ServerCommand(*ann, "/a/", "/frobnicate"), "Unknown command.");
    // A lone slash is still taken as a command, just an unknown one.
    EXPECT_EQ(ServerCommand(*ann, "/a/", "/"), "Unknown command.");
    EXPECT_TRUE(bob->Sync().empty());
    EXPECT_TRUE(admin->Sync().empty());

    // Switched off, a command is an ordinary channel message.
    SetProperty(&ServerNodeProperties::allowcommands, false);
    Everybody();
    const std::string plain = Deliver(2, ann->userid, 0, "/help", false, "/a/", a);
    EXPECT_EQ(ann->Command(Message(2, 0, "/help", "/a/")), (std::vector<std::string>{plain, "ok"}));
    EXPECT_EQ(bob->Sync(), std::vector<std::string>{plain});
}

TEST_F(MessagesTest, StatsCountWholeKilobytes)
{
    Relay2047Bytes();

    // The command word matches regardless of case here too; cid asks from its own channel, away
    // from the traffic.
    const std::string stats = ServerCommand(*cid, "/b/", "/STATS");
    const std::vector<std::string> lines = Tokenize(stats, "\r\n");
    // Only prefixes are compared: uptime and current rates vary. "Uptime: 0:00:0" holds only while
    // the server is under ten seconds old.
    const std::vector<std::string> expected = {
        "Version: 3.0.0.1",   "Uptime: 0:00:0",           "Users online: 4",      "Users served: 3",
        "Users peak: 3",      "Voice TX: 1 KBytes",       "Voice RX: 1 KBytes",   "Current voice TX: ",
        "Current voice RX: ", "Active uploads: 0",        "Active downloads: 0",  "Files total: 0",
        "Files disk usage: 0"};
    ASSERT_EQ(lines.size(), expected.size()) << stats;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].compare(0, expected[i].size(), expected[i]), 0) << lines[i];
    // The last line also ends in CRLF, so splitting leaves no empty trailing line to count.
    EXPECT_EQ(stats.substr(stats.size() - 2), "\r\n");
    EXPECT_TRUE(ann->Sync().empty());
}

TEST_F(MessagesTest, OpTakesTheChannelsOperatorPassword)
{
    auto dan = User("dan");
    auto eve = User("eve");
    // dan creates /o/ with an operator password and so becomes its operator; eve joins as an
    // ordinary member.
    Join(*dan, "/o/", " oppassword=\"op pw\"");
    Join(*eve, "/o/");
    Everybody();
    dan->Sync();
    struct Case
    {
        const char* channel;
        const char* text;
        const char* reply;
    };
    // "/op " counts as missing, while "/op  op pw" passes " op pw", leading blank included, as the
    // password.
    const Case kCases[] = {
        {"/o/", "/op", "Missing password parameter"},
        {"/o/", "/op ", "Missing password parameter"},
        {"/o/", "/op wrong", "Invalid password."},
        {"/o/", "/op  op pw", "Invalid password."}, // the second blank belongs to the password
        {"/o/", "/op op", "Invalid password."},
        {"/a/", "/op op pw", "Invalid password."},  // /a/ has no operator password
        {"/a/", "/op ", "Missing password parameter"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ServerCommand(*eve, c.channel, c.text), c.reply);
    }
    // No failed attempt told dan of anything.
    EXPECT_TRUE(dan->Sync().empty());

    // The failures above put the operator password of /o/ in a penalty for
    // this address: the right one is refused at once until its turn comes.
    std::vector<std::string> others;
    std::string reply = ServerCommand(*eve, "/o/", "/OP op pw", &others);
    // Error 207 comes instead of any reply while the penalty lasts; the loop below retries every
    // 50 ms for up to five seconds.
    EXPECT_EQ(reply, "<no ok: " + Error(207) + ">");
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(5000);
    while (reply != "You are now operator." && Clock::now() < end)
    {
        others.clear();
        server.PumpFor(std::chrono::milliseconds(50));
        reply = ServerCommand(*eve, "/o/", "/OP op pw", &others);
    }
    EXPECT_EQ(reply, "You are now operator.");
    // The operator change reaches eve, who asked, and dan, the other member.
    EXPECT_EQ(Operators(FindLine(others, "updatechannel")), (std::set<int>{dan->userid, eve->userid}));
    EXPECT_EQ(Operators(FindLine(dan->Sync(), "updatechannel")), (std::set<int>{dan->userid, eve->userid}));
}

TEST_F(MessagesTest, OpMeTakesTheServersPassword)
{
    // With no op-me password set, any given one is refused.
    EXPECT_EQ(ServerCommand(*bob, "/a/", "/opme anything"), "Invalid password.");
    ServerNodeProperties properties = server.node.GetProperties();
    properties.opmepassword = "master key";
    server.node.UpdateServer(properties);
    Everybody();

    EXPECT_EQ(ServerCommand(*bob, "/a/", "/opme"), "Missing password parameter");
    EXPECT_EQ(ServerCommand(*bob, "/a/", "/opme master"), "Invalid password.");
    // Any channel can be named, the sender's own or not.
    std::vector<std::string> others;
    // bob becomes operator of /b/ without being in it; cid there sees the new list of operators.
    EXPECT_EQ(ServerCommand(*bob, "/b/", "/opme master key", &others), "You are now operator.");
    EXPECT_EQ(Operators(FindLine(cid->Sync(), "updatechannel")), (std::set<int>{bob->userid, cid->userid}));
    // An unknown channel is refused before the command runs, so no reply comes.
    EXPECT_EQ(ServerCommand(*bob, "/nowhere/", "/opme master key"), "<no ok: " + Error(312) + ">");
}

TEST_F(MessagesTest, ChpasswdNeedsAnOperatorAndTheOldPassword)
{
    auto fay = User("fay");
    Join(*fay, "/p/", " password=\"old\"");
    Everybody();
    struct Case
    {
        VoiceClient* client;
        const char* channel;
        const char* text;
        const char* reply;
    };
    // Operator status is checked before the number of words, so bob without it gets that answer
    // even for a bare /chpasswd; ann, as the first one in /a/, has it.
    const Case kCases[] = {
        {bob.get(), "/a/", "/chpasswd a b", "Requires operator status."},
        {bob.get(), "/a/", "/chpasswd", "Requires operator status."},
        {ann.get(), "/a/", "/chpasswd x", "Syntax error."},
        {ann.get(), "/a/", "/chpasswd a b c", "Syntax error."},
        // A channel without a password never gets one this way.
        {ann.get(), "/a/", "/chpasswd wrong new", "Invalid password."},
        {fay.get(), "/p/", "/chpasswd OLD new", "Invalid password."},
        {fay.get(), "/nowhere/", "/chpasswd old new", nullptr},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ServerCommand(*c.client, c.channel, c.text), c.reply ? c.reply : "<no ok: " + Error(312) + ">");
    }

    std::vector<std::string> others;
    // Runs of blanks between and after the words are accepted.
    EXPECT_EQ(ServerCommand(*fay, "/p/", "/chpasswd  old   new ", &others), "New password set on channel.");
    Everybody();
    // After the change the old password no longer admits anyone, and the new one does.
    EXPECT_EQ(cid->Command("join channel=\"/p/\" password=\"old\""), std::vector<std::string>{Error(201)});
    cid->tcp.Send("join channel=\"/p/\" password=\"new\"");
    EXPECT_EQ(cid->tcp.ReadUntil("done").back(), "done");
}

TEST_F(MessagesTest, TheMessageOfTheDayShowsTrafficUptimeAndTheLastUser)
{
    Relay2047Bytes();
    ServerNodeProperties properties = server.node.GetProperties();
    // Each %name% is replaced when a connection is welcomed; the test reads the result from a
    // fresh connection.
    properties.motd = "tx %voicetx% rx %voicerx% up %uptime% last %lastuser% %users%/%admins%";
    server.node.UpdateServer(properties);

    LineClient guest(server);
    const std::string motd = LineValue(guest.ReadLine(), "motd");
    // The 2047 relayed bytes show as 1 each way; uptime is matched only to its first seconds
    // digit.
    const std::string start = "tx 1 rx 1 up 0:00:0";
    EXPECT_EQ(motd.compare(0, start.size(), start), 0) << motd;
    // cid is named the last user, with four users and one administrator, matching the four logged
    // in at setup.
    EXPECT_EQ(motd.substr(motd.find(" last ")), " last cid 4/1");
}

// The listener keeps the log; what it is told of a server command.
class MessageRecorder : public velmoran::server::ServerNodeListener
{
public:
    // Keeps the content of each channel message as the listener is given it, which is what would
    // be logged.
    void OnChannelTextMessage(const ServerUserPtr&, const ServerChannelPtr&, const TextMessage& msg) override
    {
        contents.push_back(msg.content);
    }
    std::vector<std::string> contents;
};

TEST(MessagesLogTest, ServerCommandPasswordsNeverReachTheListener)
{
    MessageRecorder recorder;
    std::unique_ptr<ACE_Reactor> reactor(CreateSelectReactor());
    // A node built with no listening socket: the user is added idle and marked authorized by hand,
    // so SendTextMessage can be called directly.
    ServerNode node("3.0.0.1", reactor.get(), reactor.get(), &recorder);
    ServerNodeInspector::AddIdleUser(node, 1);
    node.GetUser(1)->SetAuthorized(true);

    struct Case
    {
        const char* content;
        const char* logged;
    };
    // The password part is replaced by "***" while the command word keeps its case; a CRLF after
    // it becomes a single blank. A command without an argument, and text not starting with a
    // slash, pass unchanged.
    const Case kCases[] = {
        {"/op secret", "/op ***"},
        {"/opme two words", "/opme ***"},
        {"/chpasswd old new", "/chpasswd ***"},
        {"/OPME\r\nsecret", "/OPME ***"},
        {"/op", "/op"},
        {"/stats", "/stats"},
        {"not /op secret", "not /op secret"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.content);
        // Cleared on each case so that exactly one message is expected per send.
        recorder.contents.clear();
        TextMessage msg;
        msg.msgType = velmoran::TEXTMSG_CHANNEL;
        msg.from = 1;
        msg.content = c.content;
        msg.channel = "/";
        EXPECT_EQ(node.SendTextMessage(node.GetUser(1), msg), VQ3_SUCCESS);
        EXPECT_EQ(recorder.contents, std::vector<std::string>{c.logged});
    }
}

} // namespace
