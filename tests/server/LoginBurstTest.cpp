// A newcomer's login burst on a server whose texts are all at their bounds:
// written as the connection drains, so it completes however large it is,
// and consistent with what happens while it is being written.

#include "server/ServerTestLines.h"

#include "core/StreamHandler.h"
#include "server/LoginBurst.h"
#include "server/ServerChannel.h"
#include "server/ServerUser.h"
#include "server/TextBounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

using namespace servertest;
using namespace velmoran::server;

namespace {

std::string Quotes(std::size_t length)
{
    return std::string(length, '"');
}

// The number after " name=" in `line`, -1 when it has none.
int Number(const std::string& line, const std::string& name)
{
    const std::string key = " " + name + "=";
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size());
}

bool Is(const std::string& line, const std::string& command)
{
    return line.compare(0, command.size() + 1, command + " ") == 0 || line == command;
}

// The lines of one section: each line's command and the number it names.
std::vector<int> Numbers(const std::vector<std::string>& lines, const std::string& command, const std::string& name)
{
    std::vector<int> numbers;
    for (const std::string& line : lines)
    {
        if (Is(line, command))
            numbers.push_back(Number(line, name));
    }
    return numbers;
}

// The server at a small user cap, every text of its users and channels at
// its bound and made of quotes (each costs two bytes on the wire).
class LoginBurstTest : public ConversationTest
{
protected:
    void SetUp() override
    {
        ConversationTest::SetUp();
        ServerNodeProperties properties = server.node.GetProperties();
        properties.maxusers = USER_CAP;
        server.node.UpdateServer(properties);
        admin = Administrator();
        Track({admin.get()});
    }

    // `count` protected channels below the root, each path, topic and
    // password at its bound.
    void MakeChannels(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const std::string name = std::to_string(1000 + i) + Quotes(MAX_CHANNEL_PATH_LENGTH - 6);
            paths.push_back("/" + name + "/");
            admin->tcp.Send("makechannel channel=\"" + Escape(paths.back()) + "\" password=\"" +
                            Escape(PASSWORD) + "\" topic=\"" + Escape(Quotes(MAX_TOPIC_LENGTH)) +
                            "\" oppassword=\"" + Escape(Quotes(MAX_PASSWORD_LENGTH)) + "\" maxusers=128");
            if (i % 20 == 19 || i + 1 == count)
                DrainAll();
        }
    }

    // A user at every bound in the channel `channel` (an index of paths);
    // every tracked client reads what its arrival caused.
    std::unique_ptr<TestClient> UserAtBounds(std::size_t channel)
    {
        auto user = std::make_unique<TestClient>(server);
        EXPECT_TRUE(user->Hello());
        const std::string nickname = Quotes(MAX_NICKNAME_LENGTH - 3) + std::to_string(100 + user->userid % 900);
        user->tcp.Send("login protocol=\"3.9\" nickname=\"" + Escape(nickname) +
                       "\" serverpassword=\"\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"" +
                       Escape(Quotes(MAX_VERSION_LENGTH)) + "\"");
        EXPECT_EQ(user->tcp.ReadUntil("done").back(), "done");
        user->tcp.Send("changestatus statusmode=0 statusmessage=\"" + Escape(Quotes(MAX_STATUS_MESSAGE_LENGTH)) +
                       "\"");
        user->tcp.Send("join channel=\"" + Escape(paths[channel]) + "\" password=\"" + Escape(PASSWORD) + "\"");
        EXPECT_EQ(user->tcp.ReadUntil("done").back(), "done");
        Track({user.get()});
        DrainAll();
        return user;
    }

    // What a burst now would hold: the channel ids breadth first, the
    // logged-in user ids ascending, the members' ids channel by channel.
    void Expect(std::vector<int>& channels, std::vector<int>& loggedIn, std::vector<int>& members)
    {
        std::deque<ServerChannelPtr> queue{server.node.GetRootChannel()};
        while (!queue.empty())
        {
            ServerChannelPtr channel = queue.front();
            queue.pop_front();
            for (const ServerChannelPtr& sub : channel->GetSubChannels())
                queue.push_back(sub);
            channels.push_back(channel->GetChannelID());
            for (const ServerUserPtr& member : channel->GetUsers())
                members.push_back(member->GetUserID());
        }
        for (const ServerUserPtr& user : server.node.GetAuthorizedUsers(false))
            loggedIn.push_back(user->GetUserID());
    }

    static const int USER_CAP = 12;
    const std::string PASSWORD = Quotes(MAX_PASSWORD_LENGTH);
    std::unique_ptr<TestClient> admin;
    std::vector<std::string> paths;
};

// A burst over the outgoing limit, as a full server at its bounds gives:
// it completes in the order of the login, each channel and user once, and
// another login meanwhile is not held up by it.
TEST_F(LoginBurstTest, ABurstLargerThanTheOutgoingLimitCompletesInOrder)
{
    // An administrator sees each channel with its passwords: about 4 KB.
    const int CHANNELS = 300;
    MakeChannels(CHANNELS);
    std::vector<std::unique_ptr<TestClient>> users;
    for (int i = 0; i < USER_CAP - 1; ++i)
        users.push_back(UserAtBounds(static_cast<std::size_t>(i) % 3 * 100));

    std::vector<int> channels, loggedIn, members;
    Expect(channels, loggedIn, members);
    TestClient newcomer(server, 4096);
    newcomer.tcp.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
    loggedIn.push_back(newcomer.userid);
    // The first lines only: the rest waits for the newcomer to read.
    ASSERT_EQ(newcomer.tcp.ReadCommand(), "accepted");
    ASSERT_TRUE(server.node.GetUser(newcomer.userid)->HasWaitingLines());

    // The last user the cap allows logs in meanwhile.
    auto last = LoggedIn("last");
    server.PumpFor(std::chrono::milliseconds(50));

    std::vector<std::string> burst = newcomer.tcp.ReadUntil("done");
    ASSERT_EQ(burst.back(), "done");
    std::size_t bytes = 0;
    for (const std::string& line : burst)
        bytes += line.size() + 2;
    EXPECT_GT(bytes, StreamHandler::MAX_QUEUED_BYTES);

    // Each section in its place, then what happened since.
    std::vector<std::string> sections;
    for (const std::string& line : burst)
    {
        const std::string command = line.substr(0, line.find(' '));
        if (sections.empty() || sections.back() != command)
            sections.push_back(command);
    }
    const std::vector<std::string> expected = {"addchannel", "loggedin", "adduser", "serverupdate",
                                               "fileshareinfo", "done"};
    EXPECT_EQ(sections, expected);
    EXPECT_EQ(Numbers(burst, "addchannel", "channelid"), channels);
    EXPECT_EQ(Numbers(burst, "loggedin", "userid"), loggedIn);
    EXPECT_EQ(Numbers(burst, "adduser", "userid"), members);
    EXPECT_EQ(members.size(), users.size());
    EXPECT_EQ(Number(newcomer.tcp.ReadLine(), "userid"), last->userid);
}

// A user who leaves and one who arrives while a slow reader's burst is
// being written: the newcomer is told each once, and what it is told last
// about each is true.
TEST_F(LoginBurstTest, UsersLeavingAndArrivingDuringABurstAreToldOnceAndTruly)
{
    MakeChannels(150);
    std::vector<std::unique_ptr<TestClient>> users;
    for (int i = 0; i < USER_CAP - 1; ++i)
        users.push_back(UserAtBounds(static_cast<std::size_t>(i) * 10 % 150));

    std::vector<int> channels, loggedIn, members;
    Expect(channels, loggedIn, members);
    TestClient newcomer(server, 4096);
    ASSERT_TRUE(newcomer.Hello());
    newcomer.tcp.Send(LoginLine("newcomer"));
    std::vector<std::string> lines;
    lines.push_back(newcomer.tcp.ReadLine());
    ASSERT_EQ(Commands(lines), std::vector<std::string>{"accepted"});

    ASSERT_TRUE(server.node.GetUser(newcomer.userid)->HasWaitingLines());
    // The last user told of in each section goes; another comes, joins and
    // renames itself, and one who stays renames itself too.
    const int leaver = loggedIn.back();
    ASSERT_EQ(users.back()->userid, leaver);
    users.back()->tcp.Send("quit");
    server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(leaver)); });
    auto arrival = LoggedIn("arrival");
    Join(*arrival, "/new/");
    Run(*arrival, "changenick nickname=\"renamed\"");
    Run(*users.front(), "changenick nickname=\"stayer\"");

    for (std::string line = lines.back(); line != TIMED_OUT && line != CLOSED;)
    {
        line = newcomer.tcp.ReadLine(std::chrono::milliseconds(500));
        lines.push_back(line);
    }
    lines.pop_back();
    const auto done = std::find(lines.begin(), lines.end(), "done");
    ASSERT_NE(done, lines.end());
    const std::vector<std::string> burst(lines.begin(), done);
    const std::vector<std::string> after(done + 1, lines.end());

    // The burst is the server as it was at the login, the newcomer last.
    EXPECT_EQ(Numbers(burst, "addchannel", "channelid"), channels);
    loggedIn.push_back(newcomer.userid);
    EXPECT_EQ(Numbers(burst, "loggedin", "userid"), loggedIn);
    EXPECT_EQ(Numbers(burst, "adduser", "userid"), members);

    // Replayed as a client keeps them, every line leaves the truth.
    std::set<int> present, inChannels;
    std::map<int, std::string> nicknames;
    for (const std::string& line : lines)
    {
        const int userid = Number(line, "userid");
        if (Is(line, "loggedin"))
        {
            EXPECT_TRUE(present.insert(userid).second) << "told twice: " << userid;
            nicknames[userid] = line.substr(line.find("nickname="), 40);
        }
        else if (Is(line, "loggedout"))
            EXPECT_EQ(present.erase(userid), 1u) << "never told of: " << userid;
        else if (Is(line, "adduser"))
            EXPECT_TRUE(inChannels.insert(userid).second) << "added twice: " << userid;
        else if (Is(line, "removeuser"))
            EXPECT_EQ(inChannels.erase(userid), 1u) << "never added: " << userid;
        else if (Is(line, "updateuser"))
            nicknames[userid] = line.substr(line.find("nickname="), 40);
    }
    std::set<int> truePresent, trueInChannels;
    for (const ServerUserPtr& user : server.node.GetAuthorizedUsers(false))
    {
        truePresent.insert(user->GetUserID());
        if (user->GetChannel())
            trueInChannels.insert(user->GetUserID());
    }
    EXPECT_EQ(present, truePresent);
    EXPECT_EQ(inChannels, trueInChannels);
    EXPECT_EQ(present.count(leaver), 0u);
    EXPECT_EQ(nicknames[arrival->userid].substr(0, 19), "nickname=\"renamed\" ");
    EXPECT_EQ(nicknames[users.front()->userid].substr(0, 18), "nickname=\"stayer\" ");
    // What happened since came after the burst.
    EXPECT_EQ(Numbers(after, "loggedout", "userid"), std::vector<int>{leaver});
    EXPECT_EQ(Numbers(after, "loggedin", "userid"), std::vector<int>{arrival->userid});
}

// A newcomer that never reads holds back the rest of its burst and what
// comes after it; once that passes the outgoing limit it is dropped, and
// the others are served all along.
TEST_F(LoginBurstTest, ANewcomerThatNeverReadsIsDroppedWithoutHarmingOthers)
{
    MakeChannels(60);
    auto talker = UserAtBounds(0);

    TestClient newcomer(server, 4096);
    ASSERT_TRUE(newcomer.Hello());
    newcomer.tcp.Send(LoginLine("newcomer"));
    server.PumpUntil([&] { return server.listener.Has("login " + Id(newcomer.userid)); });

    // Another login completes at once meanwhile.
    auto other = LoggedIn("other");
    Track({other.get()});

    // Channels made and removed at their bounds, events everybody must see
    // (a channel's newer settings take the place of older ones still
    // waiting, and texts for a connection this far behind are dropped
    // instead): the others read them.
    auto update = [&](int i) {
        const std::string path = "/" + std::to_string(9000 + i / 2) + Quotes(MAX_CHANNEL_PATH_LENGTH - 6) + "/";
        if (i % 2 == 1)
            return "removechannel channel=\"" + Escape(path) + "\"";
        return "makechannel channel=\"" + Escape(path) + "\" password=\"" + Escape(PASSWORD) + "\" topic=\"" +
               Escape(Quotes(MAX_TOPIC_LENGTH)) + "\" oppassword=\"" + Escape(Quotes(MAX_PASSWORD_LENGTH)) +
               "\" maxusers=128";
    };
    const std::string dropped = "disconnected " + Id(newcomer.userid);
    for (int round = 0; round < 200 && !server.listener.Has(dropped); ++round)
    {
        for (int i = 0; i < 20; ++i)
            admin->tcp.Send(update(i));
        DrainAll();
    }
    EXPECT_TRUE(server.listener.Has(dropped));
    EXPECT_TRUE(newcomer.tcp.WaitClosed());
    // The others noticed nothing but the newcomer's leaving.
    for (TestClient* client : {talker.get(), other.get(), admin.get()})
    {
        client->tcp.Send("ping");
        std::vector<std::string> lines = client->tcp.ReadUntil("pong");
        EXPECT_EQ(lines.back(), "pong");
    }
}

// What a burst writes, recorded as "command id" entries.
class RecordingReceiver : public LoginBurst::Receiver
{
public:
    void DoAddChannel(const ServerChannel& channel) override { Note("addchannel", channel.GetChannelID()); }
    void DoLoggedIn(const ServerUser& user) override { Note("loggedin", user.GetUserID()); }
    void DoAddUser(const ServerUser& user, const ServerChannel& channel) override
    {
        Note("adduser", user.GetUserID() * 100 + channel.GetChannelID());
    }
    void DoAddFile(const velmoran::ChannelFile& file, const ServerChannel& channel) override
    {
        lines.push_back("addfile " + file.filename + " " + std::to_string(channel.GetChannelID()));
    }
    void DoServerUpdate(const ServerNodeProperties& /*properties*/) override { lines.push_back("serverupdate"); }
    void DoFileShareInfo() override { lines.push_back("fileshareinfo"); }
    void DoOpenStream(int from, const FileStreamInfo& stream) override { Note("openstream", from * 100 + stream.to); }

    std::vector<std::string> lines;

private:
    void Note(const char* command, int id) { lines.push_back(std::string(command) + " " + std::to_string(id)); }
};

// A burst without a node or a connection: its sections come out in their
// fixed order whatever order they were taken in, one line a call, and a
// member who leaves after the login is still told as it was taken.
TEST(LoginBurstSections, WrittenInOrderToAnyReceiverAsTakenAtTheLogin)
{
    auto root = std::make_shared<ServerChannel>(1);
    auto sub = std::make_shared<ServerChannel>(2, "a");
    sub->SetParentChannel(root);
    root->AddSubChannel(sub);
    auto ann = std::make_shared<ServerUser>(5, nullptr, nullptr);
    auto bob = std::make_shared<ServerUser>(6, nullptr, nullptr);
    sub->AddUser(5, ann);
    sub->AddUser(6, bob);
    velmoran::ChannelFile file;
    file.filename = "f.txt";
    file.filesize = 3;
    sub->AddFile(file);
    std::multimap<int, FileStreamInfo> streams;
    FileStreamInfo stream;
    stream.to = 6;
    streams.emplace(5, stream);

    LoginBurst burst;
    burst.TakeFileStreams(streams);
    burst.TakeServerInfo();
    burst.TakeChannels(root);
    burst.TakeLoggedIn({bob, ann});
    burst.TakeChannelFiles();
    burst.TakeChannelUsers();
    sub->RemoveUser(6);

    RecordingReceiver receiver;
    const ServerNodeProperties properties;
    int calls = 0;
    while (burst.WriteNext(receiver, properties) && calls < 100)
    {
        ++calls;
        ASSERT_EQ(static_cast<size_t>(calls), receiver.lines.size());
    }
    const std::vector<std::string> expected = {"addchannel 1", "addchannel 2",  "loggedin 6",    "loggedin 5",
                                               "adduser 502",  "adduser 602",   "addfile f.txt 2", "serverupdate",
                                               "fileshareinfo", "openstream 506"};
    EXPECT_EQ(expected, receiver.lines);
    root->ClearAll();
    sub->ClearAll();
}

} // namespace
