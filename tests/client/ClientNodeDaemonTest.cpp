// Client nodes against the real velmorand on 127.0.0.1: connect, log in,
// and a scripted session of two clients whose mirrors must match what the
// daemon holds.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "daemon/DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

using namespace clienttest;
using velmoran::client::ClientNode;
using velmoran::client::clientchannel_t;
using velmoran::client::clientuser_t;
using velmoran::client::WideToUtf8;
using velmoran::TextMessage;

namespace {

// The daemon in a temporary directory on free ports with a files root,
// stopped by its pid; `hosting` of Start goes into its settings.
using DaemonRun = testsupport::LoopbackDaemon;

// One client engine: its reactor thread, its listener and its node.
struct Client
{
    Client() : node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events)) {}
    ~Client()
    {
        node->Disconnect();
        node.reset();
        reactor.Stop();
    }

    bool ConnectTo(const DaemonRun& run)
    {
        return node->InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2) &&
               node->Connect(L"127.0.0.1", run.tcpPort, run.udpPort, 0, 0, 0) && events.WaitFor("OnConnectSuccess");
    }

    bool Login(const std::wstring& nickname)
    {
        return node->DoLogin(nickname, L"") && events.WaitFor("OnAccepted");
    }

    // The nicknames of a channel's members, in join order.
    std::vector<std::string> Members(const std::wstring& path)
    {
        std::vector<std::string> names;
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        clientchannel_t channel = node->GetChannelFromPath(node->GetRootChannel(), path);
        if (!channel)
            return {"<no channel>"};
        for (const clientuser_t& user : channel->GetUsers())
            names.push_back(user->GetNickname());
        return names;
    }

    int ChannelId(const std::wstring& path)
    {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        clientchannel_t channel = node->GetChannelFromPath(node->GetRootChannel(), path);
        return channel ? channel->GetChannelID() : 0;
    }

    // The number at `index` (0-based) after the event's name.
    static int Arg(const std::string& event, int index)
    {
        size_t at = event.find(' ');
        for (int i = 0; i < index && at != std::string::npos; ++i)
            at = event.find(' ', at + 1);
        return at == std::string::npos ? 0 : std::atoi(event.c_str() + at + 1);
    }

    ReactorThread reactor;
    RecordingListener events;
    std::unique_ptr<ClientNode> node;
};

} // namespace

TEST(ClientNodeDaemonTest, ConnectsAndLogsIn)
{
    DaemonRun run;
    ASSERT_TRUE(run.Start());
    Client a;
    ASSERT_TRUE(a.ConnectTo(run));
    EXPECT_TRUE(a.node->IsConnected());
    EXPECT_GT(a.node->GetUserID(), 0);
    velmoran::client::ServerInfo info;
    ASSERT_TRUE(a.node->GetServerProperties(info));
    EXPECT_EQ(L"3.9", info.protocol);

    ASSERT_TRUE(a.Login(L"a"));
    EXPECT_EQ(std::vector<std::string>{"OnAccepted " + std::to_string(a.node->GetUserID())},
              a.events.Matching("OnAccepted"));
    EXPECT_TRUE(a.node->IsLoggedIn());
    // The tree arrives root first, parents before children.
    ASSERT_TRUE(WaitUntil([&] { return a.node->GetRootChannel() != nullptr; }));
    EXPECT_EQ("OnAddChannel " + std::to_string(a.node->GetRootChannel()->GetChannelID()),
              a.events.Matching("OnAddChannel").front());

    // A ping is answered: the server stays.
    a.node->SetServerTimeout(2);
    a.node->SetTcpKeepAliveInterval(1);
    std::this_thread::sleep_for(milliseconds(3500));
    EXPECT_TRUE(a.node->IsConnected());
    EXPECT_EQ(0u, a.events.Count("OnConnectionLost"));
}

TEST(ClientNodeDaemonTest, TwoClientsMirrorTheServer)
{
    DaemonRun run;
    // A static channel with one stored file, so the file list comes from the daemon.
    std::ofstream(run.WorkFile("files/data_1.dat")) << "12345";
    ASSERT_TRUE(run.Start("<static-channels><channel><name>Music</name><topic>tunes</topic><max-users>20</max-users>"
                          "<file name=\"song.txt\"><internalname>data_1.dat</internalname><filesize>5</filesize>"
                          "</file><channel><name>Deep</name></channel></channel></static-channels>"));

    const std::wstring nickA = L"Zo\u00eb \U0001F600";
    const std::wstring room = L"/Kana\u0142\U0001F3B5/";
    Client a, b;
    ASSERT_TRUE(a.ConnectTo(run));
    ASSERT_TRUE(b.ConnectTo(run));
    ASSERT_TRUE(a.Login(nickA));
    ASSERT_TRUE(b.Login(L"b"));
    const int idA = a.node->GetUserID();
    const int idB = b.node->GetUserID();

    // The static tree with its file, parents before children.
    ASSERT_TRUE(WaitUntil([&] { return a.ChannelId(L"/Music/Deep/") != 0; }));
    const int music = a.ChannelId(L"/Music/");
    const std::vector<std::string> added = a.events.Matching("OnAddChannel");
    const auto position = [&](int id) {
        return std::find(added.begin(), added.end(), "OnAddChannel " + std::to_string(id)) - added.begin();
    };
    EXPECT_LT(position(a.node->GetRootChannel()->GetChannelID()), position(music));
    EXPECT_LT(position(music), position(a.ChannelId(L"/Music/Deep/")));
    clientchannel_t musicChannel = a.node->GetChannel(music);
    ASSERT_TRUE(musicChannel);
    EXPECT_EQ("tunes", musicChannel->GetTopic());
    EXPECT_EQ(20, musicChannel->GetMaxUsers());
    // Files are told to the channel's members only.
    EXPECT_TRUE(musicChannel->GetFiles().empty());

    // A makes a channel with a name beyond ASCII; B joins it.
    ASSERT_TRUE(a.node->DoJoinChannel(room, L"", L"topic \u00e9", L""));
    ASSERT_TRUE(a.events.WaitFor("OnJoinedChannel"));
    const int roomId = a.ChannelId(room);
    ASSERT_NE(0, roomId);
    EXPECT_EQ(a.node->GetChannel(roomId), a.node->GetMyChannel());
    EXPECT_EQ(WideToUtf8(room), a.node->GetMyChannel()->GetChannelPath());
    EXPECT_EQ("topic \xc3\xa9", a.node->GetMyChannel()->GetTopic());

    ASSERT_TRUE(WaitUntil([&] { return b.ChannelId(room) != 0; }));
    ASSERT_TRUE(b.node->DoJoinChannel(room, L"", L"", L""));
    ASSERT_TRUE(b.events.WaitFor("OnJoinedChannel"));
    ASSERT_TRUE(a.events.WaitFor("OnAddUser " + std::to_string(idB)));
    // The joiner's own adduser may follow its joined.
    ASSERT_TRUE(b.events.WaitFor("OnAddUser " + std::to_string(idB)));
    EXPECT_EQ((std::vector<std::string>{WideToUtf8(nickA), "b"}), a.Members(room));
    EXPECT_EQ((std::vector<std::string>{WideToUtf8(nickA), "b"}), b.Members(room));
    clientuser_t aSeenByB = b.node->GetUser(idA);
    ASSERT_TRUE(aSeenByB);
    EXPECT_EQ(WideToUtf8(nickA), aSeenByB->GetNickname());
    EXPECT_EQ("3.0.0.1", aSeenByB->GetVersion());
    EXPECT_EQ(1, aSeenByB->GetBandMode());
    EXPECT_EQ(42, aSeenByB->GetEncodedFrameSize());

    // Messages: each fetched once.
    ASSERT_TRUE(a.node->DoUserMessage(idB, L"private \U0001F600"));
    ASSERT_TRUE(b.events.WaitFor("OnUserMessage " + std::to_string(idA)));
    const int userMsg = Client::Arg(b.events.Matching("OnUserMessage").front(), 1);
    TextMessage msg;
    ASSERT_TRUE(b.node->GetUser(idA)->GetTextMessage(userMsg, msg));
    EXPECT_EQ("private \xf0\x9f\x98\x80", msg.content);
    EXPECT_FALSE(b.node->GetUser(idA)->GetTextMessage(userMsg, msg));

    ASSERT_TRUE(b.node->DoChannelMessage(L"to the room"));
    ASSERT_TRUE(a.events.WaitFor("OnChannelMessage " + std::to_string(roomId)));
    const int chanMsg = Client::Arg(a.events.Matching("OnChannelMessage").front(), 1);
    ASSERT_TRUE(a.node->GetChannel(roomId)->GetTextMessage(chanMsg, msg));
    EXPECT_EQ("to the room", msg.content);
    EXPECT_EQ(idB, msg.from);

    // B leaves: both mirrors lose it from the room.
    ASSERT_TRUE(b.node->DoLeaveChannel());
    ASSERT_TRUE(b.events.WaitFor("OnLeftChannel " + std::to_string(roomId)));
    ASSERT_TRUE(a.events.WaitFor("OnRemoveUser " + std::to_string(idB) + " " + std::to_string(roomId)));
    EXPECT_EQ(std::vector<std::string>{WideToUtf8(nickA)}, a.Members(room));
    EXPECT_FALSE(b.node->GetMyChannel());

    // B joins Music: A sees it there, since the server shows all users.
    ASSERT_TRUE(b.node->DoJoinChannel(L"/Music/", L"", L"", L""));
    ASSERT_TRUE(b.events.WaitFor("OnJoinedChannel " + std::to_string(music)));
    ASSERT_TRUE(a.events.WaitFor("OnAddUser " + std::to_string(idB) + " " + std::to_string(music)));
    EXPECT_EQ(std::vector<std::string>{"b"}, a.Members(L"/Music/"));
    ASSERT_TRUE(b.events.WaitFor("OnAddFile " + std::to_string(music)));
    clientchannel_t musicOfB = b.node->GetChannel(music);
    ASSERT_EQ(1u, musicOfB->GetFiles().size());
    EXPECT_EQ("song.txt", musicOfB->GetFiles()[0].filename);
    EXPECT_EQ(5, musicOfB->GetFiles()[0].filesize);
    EXPECT_EQ(Client::Arg(b.events.Matching("OnAddFile").front(), 1), musicOfB->GetFiles()[0].fileid);

    // Leaving forgets the channel's files.
    ASSERT_TRUE(b.node->DoLeaveChannel());
    ASSERT_TRUE(b.events.WaitFor("OnLeftChannel " + std::to_string(music)));
    EXPECT_TRUE(musicOfB->GetFiles().empty());

    // B logs out: A forgets it.
    ASSERT_TRUE(b.node->DoLogout());
    ASSERT_TRUE(a.events.WaitFor("OnUserLoggedOut " + std::to_string(idB)));
    EXPECT_FALSE(a.node->GetUser(idB));
    EXPECT_EQ(std::vector<std::string>{}, a.Members(L"/Music/"));
    ASSERT_TRUE(b.events.WaitFor("OnLoggedOut"));
    EXPECT_FALSE(b.node->GetRootChannel());
    EXPECT_FALSE(b.node->IsLoggedIn());

    // A leaves its room: a room nobody is in is gone.
    ASSERT_TRUE(a.node->DoLeaveChannel());
    ASSERT_TRUE(a.events.WaitFor("OnRemoveChannel " + std::to_string(roomId)));
    EXPECT_FALSE(a.node->GetChannel(roomId));
    EXPECT_TRUE(a.node->IsConnected());
}
