/*
 * Checks the one information line the server listener writes for each user event: names, channel
 * paths, file names and message contents appear in double quotes with quotes, backslashes, line
 * ends and control bytes escaped, and a user message's content is written as given rather than
 * used as a format. Channel events write nothing, and a message of the wrong type or a missing
 * user yields only a failed-check line. The fixture builds a node over two select reactors, one
 * settings object and the listener, plus two users and a three-level channel tree. Each case runs
 * a lambda under a fresh LogCapture and compares the captured line with its timestamp removed by
 * EventText.
 */
#include "listeners/ServerListener.h"

#include "server/ServerChannel.h"
#include "server/ServerNode.h"
#include "server/ServerUser.h"
#include "settings/VelmoranSettings.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using velmoran::ChannelFile;
using velmoran::TextMessage;
using velmoran::VelmoranSettings;
using velmoran::server::ServerChannel;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerListener;
using velmoran::server::ServerNode;
using velmoran::server::ServerUser;
using velmoran::server::ServerUserPtr;

namespace {

// "Mon Dec 14 2026 14:53:38.123456 " before every information line.
const size_t TIMESTAMP_LENGTH = 32;

// The text of an information line; "<no timestamp>" when the line lacks one.
std::string EventText(const std::string& line)
{
    // A line counts as stamped only if it is at least 32 bytes long, byte 31 is the space closing
    // the stamp, and byte 18 is the colon after the hour in the format shown above; any other line
    // keeps its text behind a marker, so a missing stamp shows up in the failure message instead
    // of being cut away.
    if (line.size() < TIMESTAMP_LENGTH || line[TIMESTAMP_LENGTH - 1] != ' ' || line[18] != ':')
        return "<no timestamp> " + line;
    // Everything after the 32-byte stamp, for example "User #12 name: \"Bob\" logged out.".
    return line.substr(TIMESTAMP_LENGTH);
}

// Links the child both ways, parent pointer and sub-channel entry, so the paths expected below,
// such as "/mu\"sic/jazz/" for jazz, come out of the tree.
ServerChannelPtr AddChannel(const ServerChannelPtr& parent, int id, const std::string& name)
{
    auto channel = std::make_shared<ServerChannel>(id, name);
    channel->SetParentChannel(parent);
    parent->AddSubChannel(channel);
    return channel;
}

// Users and channels as the node would pass them, each with a name that
// needs escaping.
class ServerListenerTest : public ::testing::Test
{
protected:
    // Each ACE_Reactor is given ownership of its select implementation through the true argument;
    // the members are declared so that the reactors, settings and listener exist before the node
    // that receives their addresses.
    ServerListenerTest()
        : cmdReactor(new ACE_Select_Reactor, true),
          udpReactor(new ACE_Select_Reactor, true),
          settings("kivvoip"),
          listener(&settings),
          node("3.0.0.1", &cmdReactor, &udpReactor, &listener)
    {
        // User #3, whose nickname holds two quotes and a backslash; the expected lines show them
        // as \" and \\.
        alice = std::make_shared<ServerUser>(3, &node, nullptr);
        alice->SetNickname("Al \"the\" \\ice");
        // This UDP address and port appear in the login and updated lines.
        alice->SetUdpAddress(ACE_INET_Addr(40001, "127.0.0.1"));
        // Shown as "status: 2" in the updated line.
        alice->SetStatusMode(2);
        bob = std::make_shared<ServerUser>(12, &node, nullptr);
        bob->SetNickname("Bob");
        // The root has id 1 and no name; its path is written as "/".
        root = std::make_shared<ServerChannel>(1);
        music = AddChannel(root, 2, "mu\"sic");
        jazz = AddChannel(music, 3, "jazz");
        // Only the file name appears in the expected lines; the internal name and size are set so
        // the file is complete.
        file.filename = "take \"five\".ogg";
        file.internalname = "data_1.dat";
        file.filesize = 42;
    }

    // Empties the channel tree built in the constructor before the fixture's pointers to it are
    // released.
    ~ServerListenerTest() override { root->ClearAll(); }

    ACE_Reactor cmdReactor;
    ACE_Reactor udpReactor;
    VelmoranSettings settings;
    ServerListener listener;
    ServerNode node;
    ServerUserPtr alice;
    ServerUserPtr bob;
    ServerChannelPtr root;
    ServerChannelPtr music;
    ServerChannelPtr jazz;
    ChannelFile file;
};

// Always from #3 to #12, with a channel path that matches no channel in the tree, so a line that
// shows the tree's path proves the listener used its channel argument.
TextMessage Message(int type, const std::string& content)
{
    TextMessage msg;
    msg.msgType = type;
    msg.from = 3;
    msg.to = 12;
    msg.content = content;
    msg.channel = "/elsewhere/";
    return msg;
}

TEST_F(ServerListenerTest, EachEventWritesItsLine)
{
    // Banned user #12 with an IP address; the two ban cases differ only in whether a banning user
    // is given.
    velmoran::server::BannedUser ban;
    ban.userid = 12;
    ban.nickname = "Bob";
    ban.ipaddr = "10.0.0.2";
    // name labels the failure trace, report triggers exactly one listener call, line is the
    // expected text after the stamp.
    struct Case
    {
        const char* name;
        std::function<void()> report;
        const char* line;
    };
    // Expected escapes as examples: "hi\r\nthere" is written as hi\r\nthere with literal
    // backslashes, while "50% off" and "%s%n %d" are written unchanged.
    const Case cases[] = {
        {"connected", [&] { listener.OnUserConnected(alice, ACE_INET_Addr(5000, "127.0.0.2")); },
         "User #3 TCP address: 127.0.0.2 TCP port: 5000 connected."},
        {"login", [&] { listener.OnUserLogin(alice); },
         "User #3 name: \"Al \\\"the\\\" \\\\ice\" UDP address: 127.0.0.1 UDP port: 40001 logged in."},
        {"logged out", [&] { listener.OnUserLoggedOut(bob); }, "User #12 name: \"Bob\" logged out."},
        {"disconnected", [&] { listener.OnUserDisconnected(bob); }, "User #12 name: \"Bob\" disconnected."},
        {"disconnected in a channel",
         [&] {
             // Bob sits in jazz only for this case and is taken out again, so the other cases see
             // him with no channel and their lines carry no Channel part.
             bob->SetChannel(jazz);
             listener.OnUserDisconnected(bob);
             bob->SetChannel(ServerChannelPtr());
         },
         "User #12 name: \"Bob\" Channel: \"/mu\\\"sic/jazz/\" disconnected."},
        {"dropped",
         [&] {
             // The 61 seconds appear verbatim as "dropped after 61 sec".
             bob->SetIdleSeconds(61);
             listener.OnUserDropped(bob);
         },
         "User #12 name: \"Bob\" dropped after 61 sec for inactivity."},
        {"updated", [&] { listener.OnUserUpdated(alice); },
         "User #3 name: \"Al \\\"the\\\" \\\\ice\" status: 2 UDP address: 127.0.0.1 UDP port: 40001 updated."},
        {"joined", [&] { listener.OnUserJoinChannel(bob, jazz); },
         "User #12 name: \"Bob\" joined channel: \"/mu\\\"sic/jazz/\"."},
        {"joined the root", [&] { listener.OnUserJoinChannel(bob, root); },
         "User #12 name: \"Bob\" joined channel: \"/\"."},
        {"left", [&] { listener.OnUserLeaveChannel(bob, music); },
         "User #12 name: \"Bob\" left channel: \"/mu\\\"sic/\"."},
        {"user message",
         [&] { listener.OnUserTextMessage(bob, alice, Message(velmoran::TEXTMSG_USER, "hi\r\nthere")); },
         "User message from #12 name: \"Bob\" to #3 name: \"Al \\\"the\\\" \\\\ice\" content: \"hi\\r\\nthere\"."},
        // The channel argument's path, not the one the message carries.
        {"channel message",
         [&] { listener.OnChannelTextMessage(bob, jazz, Message(velmoran::TEXTMSG_CHANNEL, "50% off")); },
         "Channel message from #12 name: \"Bob\" to channel: \"/mu\\\"sic/jazz/\" content: \"50% off\"."},
        {"broadcast",
         [&] { listener.OnBroadcastTextMessage(alice, Message(velmoran::TEXTMSG_BROADCAST, "%s%n %d")); },
         "Broadcast message from #3 content: \"%s%n %d\"."},
        {"uploaded", [&] { listener.OnFileUploaded(bob, music, file); },
         "User #12 name: \"Bob\" uploaded file: \"take \\\"five\\\".ogg\" to channel: \"/mu\\\"sic/\"."},
        {"downloaded", [&] { listener.OnFileDownloaded(bob, root, file); },
         "User #12 name: \"Bob\" downloaded file: \"take \\\"five\\\".ogg\" from channel: \"/\"."},
        {"kicked", [&] { listener.OnUserKicked(bob, alice); },
         "User #12 name: \"Bob\" kicked by #3 name: \"Al \\\"the\\\" \\\\ice\"."},
        {"banned", [&] { listener.OnUserBanned(ban, alice); },
         "User #12 name: \"Bob\" IP address: 10.0.0.2 banned by #3 name: \"Al \\\"the\\\" \\\\ice\"."},
        {"banned by failed logins", [&] { listener.OnUserBanned(ban, ServerUserPtr()); },
         "User #12 IP address: 10.0.0.2 banned for repeated failed logins."},
        {"unbanned", [&] { listener.OnUserUnbanned("10.0.0.2", bob); },
         "IP address: 10.0.0.2 unbanned by #12 name: \"Bob\"."},
        {"deleted", [&] { listener.OnFileDeleted(alice, jazz, file); },
         "User #3 name: \"Al \\\"the\\\" \\\\ice\" deleted file: \"take \\\"five\\\".ogg\" from channel: "
         "\"/mu\\\"sic/jazz/\"."},
    };
    // A LogCapture per case keeps one case's output from reaching the next case's count.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.report();
        std::vector<std::string> lines = log.Lines();
        // Exactly one line per event; the whole capture is printed when the count is wrong.
        ASSERT_EQ(1u, lines.size()) << log.Text();
        EXPECT_EQ(c.line, EventText(lines[0]));
    }
}

TEST_F(ServerListenerTest, ChannelEventsWriteNothing)
{
    LogCapture log;
    // None of the three channel events may write anything, not even an empty line.
    listener.OnChannelCreated(jazz);
    listener.OnChannelUpdated(jazz);
    listener.OnChannelRemoved(jazz);
    EXPECT_EQ("", log.Text());
}

TEST_F(ServerListenerTest, WrongMessageTypeOrMissingUserIsAFailedCheckOnly)
{
    struct Case
    {
        const char* name;
        std::function<void()> report;
        const char* check;
    };
    // Each message type reaches the handler of another type, or a null user reaches the connect
    // handler.
    const Case cases[] = {
        {"user message as channel message",
         [&] { listener.OnUserTextMessage(bob, alice, Message(velmoran::TEXTMSG_CHANNEL, "x")); },
         "Failed assertion msg.msgType == VQUserMsg in file "},
        {"channel message as user message",
         [&] { listener.OnChannelTextMessage(bob, jazz, Message(velmoran::TEXTMSG_USER, "x")); },
         "Failed assertion msg.msgType == VQChannelMsg in file "},
        {"broadcast as user message",
         [&] { listener.OnBroadcastTextMessage(bob, Message(velmoran::TEXTMSG_USER, "x")); },
         "Failed assertion msg.msgType == VQBroadcastMsg in file "},
        {"connected without a user", [&] { listener.OnUserConnected(ServerUserPtr(), ACE_INET_Addr(1, "127.0.0.1")); },
         "Failed assertion !user.null() in file "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.report();
        std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(1u, lines.size()) << log.Text();
        // Only a prefix is compared, position 0 of find, because the rest of the line names a
        // source file and line.
        EXPECT_EQ(0u, EventText(lines[0]).find(c.check)) << lines[0];
    }
}

} // namespace

namespace {

// User texts with a NUL and terminal controls: the line is complete, with
// the address, the recipient and the content, and holds no raw control.
TEST_F(ServerListenerTest, UserTextsCannotCutOrForgeALine)
{
    // Built with an explicit length of 6 so the NUL stays inside the nickname; a plain literal
    // would end at it.
    alice->SetNickname(std::string("Al\0ice", 6));
    // Backspaces, an escape sequence and a vertical tab, which the expected line shows as \x08,
    // \x1b and \x0b while the printable "[2KMallory" stays as it is.
    bob->SetNickname("Bob\b\b\b\x1b[2KMallory\x0b");
    struct Case
    {
        const char* name;
        std::function<void()> report;
        const char* line;
    };
    const Case cases[] = {
        {"login", [&] { listener.OnUserLogin(alice); },
         "User #3 name: \"Al\\x00ice\" UDP address: 127.0.0.1 UDP port: 40001 logged in."},
        {"user message",
         [&] {
             // Seven bytes with a NUL and an escape sequence; both come out as \x00 and \x1b in
             // the content.
             listener.OnUserTextMessage(alice, bob, Message(velmoran::TEXTMSG_USER, std::string("a\0b\x1b[1A", 7)));
         },
         "User message from #3 name: \"Al\\x00ice\" to #12 name: \"Bob\\x08\\x08\\x08\\x1b[2KMallory\\x0b\" content: "
         "\"a\\x00b\\x1b[1A\"."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.report();
        std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(1u, lines.size()) << log.Text();
        EXPECT_EQ(c.line, EventText(lines[0]));
    }
}

} // namespace
