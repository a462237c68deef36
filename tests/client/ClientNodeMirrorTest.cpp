// The mirror against what a hostile or broken server may send: senders it
// never announced, channels announced twice, the root removed, users added
// twice or moved without their removal. What the mirror holds stays one
// tree, one entry an id, and bounded by what the server announced.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/TextConversion.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace clienttest;
using velmoran::client::ClientNode;
using velmoran::client::clientuser_t;
using velmoran::TextMessage;

namespace {

// Many times the bound, so that forgetting is what keeps it.
const int STRANGERS = 4000;
const int FIRST_STRANGER = 10000;

std::string AddUserLine(const std::string& userid, const std::string& channel)
{
    return "adduser userid=" + userid + " nickname=\"u" + userid +
           "\" address=\"127.0.0.1\" soundport=20000 channel=\"" + channel +
           "\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\" packetprotocol=7";
}

std::string AddUserLine(int userid, const std::string& channel)
{
    return AddUserLine(std::to_string(userid), channel);
}

// What the process writes to its standard error meanwhile (the engine logs
// there, from its own thread).
class StderrCapture
{
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        Stop();
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Stop()
    {
        if (m_saved >= 0)
        {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        std::string text;
        std::rewind(m_file);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            text.append(buffer, n);
        return text;
    }

private:
    std::FILE* m_file;
    int m_saved = -1;
};

// One node, connected to a scripted server.
class ClientNodeMirrorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        node.reset(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events));
        ASSERT_TRUE(node->InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2));
        ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.SendWelcome(OWN_ID));
        uint16_t port = 0;
        ASSERT_EQ(ShortPacket(1, OWN_ID), server.udp.Receive(milliseconds(2000), &port));
        server.udp.SendTo(ShortPacket(2, 0), port);
        ASSERT_TRUE(events.WaitFor("OnConnectSuccess"));
        ASSERT_TRUE(Script("addchannel channel=\"/\" channelid=1\r\n"
                           "addchannel channel=\"/a/\" channelid=2\r\n"
                           "addchannel channel=\"/b/\" channelid=3\r\n"
                           "accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=20001 bandmode=1 framesize=320"
                           " encodedframesize=42 fpp=2\r\n"));
    }

    void TearDown() override
    {
        if (node)
            node->Disconnect();
        node.reset();
        reactor.Stop();
    }

    // Sends the lines, then "done", and waits until the node has read them all.
    bool Script(const std::string& lines)
    {
        const size_t before = events.Count("OnListCommandCompleted");
        server.SendRaw(lines + "done\r\n");
        return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; }, milliseconds(30000));
    }

    int KnownStrangers()
    {
        int known = 0;
        for (int id = FIRST_STRANGER; id < FIRST_STRANGER + STRANGERS; ++id)
            known += node->GetUser(id) ? 1 : 0;
        return known;
    }

    ReactorThread reactor;
    RecordingListener events;
    FakeServer server;
    std::unique_ptr<ClientNode> node;
};

TEST_F(ClientNodeMirrorTest, SendersNeverAnnouncedCostABoundedNumberOfUsers)
{
    ASSERT_TRUE(Script(AddUserLine(7, "/a/") + "\r\n"));
    std::string lines;
    for (int i = 0; i < STRANGERS; ++i)
        lines += "messagedeliver type=1 from=" + std::to_string(FIRST_STRANGER + i) + " content=\"m" +
                 std::to_string(i) + "\"\r\n";
    // The announced user speaks in the middle of the stream too.
    lines += "messagedeliver type=1 from=7 content=\"from a member\"\r\n";
    ASSERT_TRUE(Script(lines));

    EXPECT_EQ(static_cast<size_t>(STRANGERS + 1), events.Count("OnUserMessage"));
    EXPECT_LE(KnownStrangers(), static_cast<int>(ClientNode::MAX_STRANGERS));
    EXPECT_LE(node->GetUserCount(), ClientNode::MAX_STRANGERS + 1);
    // The most recent strangers are still known, their texts with them.
    const std::vector<std::string> messages = events.Matching("OnUserMessage " + std::to_string(FIRST_STRANGER + STRANGERS - 1));
    ASSERT_EQ(1u, messages.size());
    clientuser_t last = node->GetUser(FIRST_STRANGER + STRANGERS - 1);
    ASSERT_TRUE(last);
    TextMessage msg;
    const int msgid = std::stoi(messages[0].substr(messages[0].rfind(' ') + 1));
    ASSERT_TRUE(last->GetTextMessage(msgid, msg));
    EXPECT_EQ("m" + std::to_string(STRANGERS - 1), msg.content);
    // An announced user is never forgotten for them.
    ASSERT_TRUE(node->GetUser(7));
    EXPECT_EQ(node->GetChannel(2), node->GetUser(7)->GetChannel());

    // A stranger the server announces later is a user like any other: the
    // strangers that follow do not push it out.
    const int announced = FIRST_STRANGER + STRANGERS - 2;
    ASSERT_TRUE(Script(AddUserLine(announced, "/b/") + "\r\n"));
    std::string more;
    for (int i = 0; i < static_cast<int>(ClientNode::MAX_STRANGERS) * 2; ++i)
        more += "messagedeliver type=3 from=" + std::to_string(FIRST_STRANGER + i) + " content=\"again\"\r\n";
    ASSERT_TRUE(Script(more));
    ASSERT_TRUE(node->GetUser(announced));
    EXPECT_EQ("u" + std::to_string(announced), node->GetUser(announced)->GetNickname());
    EXPECT_LE(node->GetUserCount(), ClientNode::MAX_STRANGERS + 2);
}

TEST_F(ClientNodeMirrorTest, ChannelAnnouncedTwiceIsRefusedAndRemovalsHideNothing)
{
    const size_t addsBefore = events.Count("OnAddChannel");
    ASSERT_TRUE(Script("addchannel channel=\"/c/\" channelid=2\r\n"    // a known id at a new path
                       "addchannel channel=\"/A/\" channelid=9\r\n"    // a known path under a new id
                       "addchannel channel=\"/a/d/\" channelid=4\r\n"));
    EXPECT_EQ(addsBefore + 1, events.Count("OnAddChannel"));
    EXPECT_EQ(L"/a/", velmoran::client::Utf8ToWide(node->GetChannel(2)->GetChannelPath()));
    EXPECT_FALSE(node->GetChannelFromPath(node->GetRootChannel(), L"/c/"));
    EXPECT_FALSE(node->GetChannel(9));
    EXPECT_EQ(2, node->GetChannelParentID(4));

    // The second /a/ never existed, so removing /a/ leaves nothing of it behind.
    ASSERT_TRUE(Script("removechannel channel=\"/a/\" channelid=2\r\n"));
    EXPECT_FALSE(node->GetChannel(2));
    EXPECT_FALSE(node->GetChannel(4));
    EXPECT_FALSE(node->GetChannelFromPath(node->GetRootChannel(), L"/a/"));
    EXPECT_TRUE(node->GetChannel(3));
}

TEST_F(ClientNodeMirrorTest, RemovingTheRootLeavesTheTreeOfTheSession)
{
    ASSERT_TRUE(Script(AddUserLine(7, "/a/") + "\r\njoined channel=\"/b/\"\r\n"));
    ASSERT_TRUE(node->IsLoggedIn());
    const size_t removes = events.Count("OnRemoveChannel");
    ASSERT_TRUE(Script("removechannel channel=\"/\" channelid=1\r\n"));
    EXPECT_EQ(removes, events.Count("OnRemoveChannel"));
    EXPECT_EQ(0u, events.Count("OnKicked"));
    for (int id : {1, 2, 3})
        EXPECT_TRUE(node->GetChannel(id)) << id;
    EXPECT_TRUE(node->GetRootChannel());
    EXPECT_EQ(node->GetChannel(3), node->GetMyChannel());
    EXPECT_EQ(node->GetChannel(2), node->GetChannelFromPath(node->GetRootChannel(), L"/a/"));
    EXPECT_TRUE(node->IsConnected());
}

TEST_F(ClientNodeMirrorTest, AUserIsAddedOnceAndInOneChannel)
{
    ASSERT_TRUE(Script(AddUserLine(7, "/a/") + "\r\n" + AddUserLine(7, "/a/") + "\r\n" + AddUserLine(7, "/A/") +
                       "\r\n"));
    EXPECT_EQ(std::vector<std::string>{"OnAddUser 7 2"}, events.Matching("OnAddUser"));
    EXPECT_EQ(1u, node->GetChannel(2)->GetUsers().size());

    // Moved without its removal: it leaves the old channel, and the host hears both.
    ASSERT_TRUE(Script(AddUserLine(7, "/b/") + "\r\n"));
    EXPECT_EQ((std::vector<std::string>{"OnRemoveUser 7 2"}), events.Matching("OnRemoveUser"));
    EXPECT_EQ((std::vector<std::string>{"OnAddUser 7 2", "OnAddUser 7 3"}), events.Matching("OnAddUser"));
    EXPECT_EQ(0u, node->GetChannel(2)->GetUsers().size());
    EXPECT_EQ(1u, node->GetChannel(3)->GetUsers().size());
    EXPECT_EQ(node->GetChannel(3), node->GetUser(7)->GetChannel());
    const std::vector<std::string> all = events.Events();
    const auto removed = std::find(all.begin(), all.end(), "OnRemoveUser 7 2");
    const auto added = std::find(all.begin(), all.end(), "OnAddUser 7 3");
    EXPECT_LT(removed - all.begin(), added - all.begin());
}

// Ids out of 1..2^31-1, negative sizes and counts out of 0..2^31-1 name
// nothing: such a line changes nothing and raises nothing (a saturated id
// would name user 2147483647, a real one here, an administrator even), and
// only the first is logged. A removal whose id and path name two channels
// removes neither.
TEST_F(ClientNodeMirrorTest, LinesWithValuesOutOfRangeAreIgnoredAndLoggedOnce)
{
    const std::string TOP = std::to_string(INT_MAX);
    ASSERT_TRUE(Script("loggedin userid=" + TOP + " nickname=\"root\" admin=1\r\n" + AddUserLine(TOP, "/a/") +
                       "\r\n" + AddUserLine(7, "/a/") + "\r\n"));
    // A registration waits for its answer (to a folder no file can be made in).
    ASSERT_TRUE(node->DoRecvFile(L"/proc/none/down.bin", L"f", L"/a/"));
    const size_t users = node->GetUserCount();
    const std::string USER = " nickname=\"x\" address=\"127.0.0.1\" soundport=20000 bandmode=1 framesize=320"
                             " encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\"";
    const std::string STREAM = " bandmode=2 framesize=640 encodedframesize=70 fpp=1 filename=\"s.wav\"";
    const std::string lines[] = {
        "adduser userid=4294967307 channel=\"/a/\"" + USER,
        "adduser userid=-5 channel=\"/b/\"" + USER,
        "adduser userid=0 channel=\"/b/\"" + USER,
        "loggedin userid=4294967307 nickname=\"x\"",
        "loggedout userid=-5",
        "loggedout userid=2147483648",
        "updateuser userid=4294967307" + USER,
        "removeuser userid=4294967307 channel=\"/a/\"",
        "messagedeliver type=1 from=-1 content=\"hi\"",
        "messagedeliver type=3 from=4294967307 content=\"hi\"",
        "addfile filesize=-1 channel=\"/a/\" filename=\"f\"",
        "addchannel channelid=4294967307 channel=\"/c/\"",
        "addchannel diskquota=-1 channel=\"/d/\" channelid=9",
        "addchannel usercount=-1 channel=\"/c/\"",
        "addchannel maxusers=4294967307 channel=\"/c/\"",
        "addchannel operators=[7,-5] channel=\"/c/\"",
        "updatechannel channel=\"/a/\" usercount=-1",
        "updatechannel channel=\"/a/\" maxusers=-1",
        "updatechannel channel=\"/a/\" operators=[4294967307]",
        "removechannel channelid=3 channel=\"/a/\"",
        "serverupdate servername=\"x\" usercount=-1",
        "openstream from=4294967307 to=0" + STREAM,
        "openstream from=" + TOP + " to=-1" + STREAM,
        "closestream from=-1 to=0",
        "fileaccepted transferid=4294967307",
        "filerejected number=-1",
    };
    StderrCapture log;
    for (const std::string& line : lines)
    {
        SCOPED_TRACE(line);
        events.Clear();
        ASSERT_TRUE(Script(line + "\r\n"));
        EXPECT_EQ(std::vector<std::string>{"OnListCommandCompleted"}, events.Events());
        EXPECT_EQ(users, node->GetUserCount());
        clientuser_t top = node->GetUser(INT_MAX);
        ASSERT_TRUE(top);
        EXPECT_EQ(node->GetChannel(2), top->GetChannel());
        EXPECT_EQ(1, top->GetBandMode());
        EXPECT_TRUE(node->GetChannel(2)->UserExists(INT_MAX));
        EXPECT_TRUE(node->GetChannel(2)->UserExists(7));
        EXPECT_TRUE(node->GetChannel(2)->GetFiles().empty());
        EXPECT_EQ(0, node->GetChannel(2)->GetUserCount());
        EXPECT_EQ(velmoran::DEFAULT_CHANNEL_MAX_USERS, node->GetChannel(2)->GetMaxUsers());
        EXPECT_TRUE(node->GetChannel(2)->GetOperators().empty());
        EXPECT_TRUE(node->GetChannel(3));
        EXPECT_FALSE(node->GetUser(-5));
        EXPECT_FALSE(node->GetUser(-1));
        EXPECT_FALSE(node->GetChannelFromPath(node->GetRootChannel(), L"/c/"));
        EXPECT_FALSE(node->GetChannelFromPath(node->GetRootChannel(), L"/d/"));
        velmoran::client::ServerFileTransfer transfer;
        int64_t transferred = 0;
        EXPECT_FALSE(node->GetFileTransfer(INT_MAX, transfer, transferred));
    }
    const std::string logged = log.Stop();
    size_t count = 0;
    for (size_t at = logged.find("out of range"); at != std::string::npos; at = logged.find("out of range", at + 1))
        ++count;
    EXPECT_EQ(1u, count) << logged;

    // Values in range are taken as ever; the registration is still the one
    // that waits.
    events.Clear();
    ASSERT_TRUE(Script("removechannel channel=\"/b/\" channelid=3\r\n"
                       "addfile channel=\"/a/\" filename=\"f\" filesize=0\r\n"
                       "updatechannel channel=\"/a/\" usercount=2 maxusers=0 operators=[7," + TOP + "]\r\n"
                       "filerejected number=316\r\n"
                       "loggedout userid=" + TOP + "\r\n"));
    EXPECT_EQ((std::vector<std::string>{"OnRemoveChannel 3", "OnAddFile 2 1", "OnUpdateChannel 2",
                                        "OnFileTransferFailed 0 316", "OnUserLoggedOut " + TOP,
                                        "OnListCommandCompleted"}),
              events.Events());
    EXPECT_EQ(2, node->GetChannel(2)->GetUserCount());
    EXPECT_EQ(0, node->GetChannel(2)->GetMaxUsers());
    EXPECT_EQ((std::set<int>{7, INT_MAX}), node->GetChannel(2)->GetOperators());
}

} // namespace

// The host's disconnect leaves the mirror to the reactor thread, which
// empties it before the call returns: no change from the host's thread.
TEST_F(ClientNodeMirrorTest, AHostsDisconnectEmptiesTheMirrorOnTheReactorThread)
{
    ASSERT_TRUE(Script(AddUserLine(OWN_ID, "/a/") + "\r\n" + AddUserLine(7, "/a/") + "\r\n" +
                       AddUserLine(8, "/b/") + "\r\njoined channel=\"/a/\"\r\n"));
    ASSERT_TRUE(node->GetMyChannel());
    ASSERT_TRUE(node->GetUser(8));
    StderrCapture errors;
    node->Disconnect();
    EXPECT_FALSE(node->GetRootChannel());
    EXPECT_FALSE(node->GetMyChannel());
    EXPECT_FALSE(node->GetChannel(2));
    EXPECT_FALSE(node->GetUser(OWN_ID));
    EXPECT_FALSE(node->GetUser(7));
    EXPECT_FALSE(node->IsConnected());
    EXPECT_FALSE(node->IsLoggedIn());
    // A connection abandoned at once is let go the same way.
    FakeServer second;
    ASSERT_TRUE(node->Connect(L"127.0.0.1", second.TcpPort(), second.UdpPort(), 0, 0, 0));
    node->Disconnect();
    const std::string text = errors.Stop();
    EXPECT_EQ(text.find("IsOwnerThread"), std::string::npos) << text;
    EXPECT_EQ(text.find("reactor thread ran the call"), std::string::npos) << text;
}
