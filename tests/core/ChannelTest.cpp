/*
 * Tests the Channel template through TestChannel and TestUser, covering tree paths and lookups,
 * members, operators, files, text message ids, ClearAll and teardown. The ChannelTree fixture
 * gives each test a fresh tree: a nameless root with Music (holding Rock) and Talk. The AddChild
 * and Join helpers set the back links (a child's parent, a user's channel) before adding, as
 * AddSubChannel expects. TestChannel counts the ClearAll calls that reach it, which shows whether
 * clearing or freeing a parent reached a sub-channel.
 */
#include "core/Channel.h"
#include "core/User.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace velmoran;

namespace {

// Forward declared because TestUser holds a weak_ptr to it.
class TestChannel;

// A user that knows its channel weakly, as both ends' users do.
class TestUser : public User
{
public:
    explicit TestUser(int userid) : User(userid) {}
    void SetChannel(const std::shared_ptr<TestChannel>& channel) { m_channel = channel; }
    std::shared_ptr<TestChannel> GetChannel() const { return m_channel.lock(); }

private:
    // Weak because the channel holds its users strongly. AReleasedTreeFreesEveryNode shows a
    // member held by nothing else going away with its channel, and a strong link back would keep
    // both alive.
    std::weak_ptr<TestChannel> m_channel;
};

class TestChannel : public Channel<TestChannel, TestUser>
{
public:
    using Channel::Channel;
    // Counts the clearing that reaches this channel through its parent; its
    // members forget it, as the client's do.
    void ClearAll() override
    {
        // The count lets tests see that clearing reached a sub-channel. ForgetMembers runs first
        // and leaves each member's GetChannel null, as ClearAllLetsGoOfTheSubtree checks.
        ++m_nClearCalls;
        ForgetMembers();
        Channel::ClearAll();
    }
    int m_nClearCalls = 0;
};

typedef std::shared_ptr<TestChannel> channel_t;
typedef std::shared_ptr<TestUser> user_t;

// Sets the parent before AddSubChannel, because a channel added without a parent is logged, as
// AddSubChannelReportsUnpreparedChannels shows. The caller must keep the returned child if it
// needs it outside the tree.
channel_t AddChild(const channel_t& parent, int channelid, const std::string& name)
{
    auto child = std::make_shared<TestChannel>(channelid, name);
    child->SetParentChannel(parent);
    parent->AddSubChannel(child);
    return child;
}

user_t Join(const channel_t& channel, int userid)
{
    auto user = std::make_shared<TestUser>(userid);
    user->SetChannel(channel);
    channel->AddUser(userid, user);
    return user;
}

// The internal name comes from the id, so File(2, ...) gives "data_2.dat", which
// FilesCountTowardsTheirOwnChannel checks.
ChannelFile File(int fileid, const std::string& name, int64_t size)
{
    ChannelFile file;
    file.fileid = fileid;
    file.filename = name;
    file.internalname = "data_" + std::to_string(fileid) + ".dat";
    file.filesize = size;
    return file;
}

// "/" with "/Music/", "/Music/Rock/" and "/Talk/".
class ChannelTree : public testing::Test
{
protected:
    // The root has id 1 and no name, so its path is "/". Members are initialised in declaration
    // order (root, music, rock, talk), which lets each child be built after its parent.
    ChannelTree()
        : root(std::make_shared<TestChannel>(1)),
          music(AddChild(root, 2, "Music")),
          rock(AddChild(music, 3, "Rock")),
          talk(AddChild(root, 4, "Talk"))
    {
    }

    channel_t root, music, rock, talk;
};

} // namespace

TEST_F(ChannelTree, PathsRunFromTheRoot)
{
    EXPECT_EQ("/", root->GetChannelPath());
    EXPECT_EQ("/Music/", music->GetChannelPath());
    EXPECT_EQ("/Music/Rock/", rock->GetChannelPath());
    EXPECT_TRUE(root->IsRootChannel());
    EXPECT_FALSE(rock->IsRootChannel());
    EXPECT_EQ(music, rock->GetParentChannel());

    // A channel in another tree, with a different id and a lower-case name, still counts as the
    // same channel as Music. A different path or a null pointer does not.
    auto otherRoot = std::make_shared<TestChannel>(1);
    channel_t lowerMusic = AddChild(otherRoot, 9, "music");
    EXPECT_TRUE(music->IsSameChannel(lowerMusic));
    EXPECT_FALSE(music->IsSameChannel(rock));
    EXPECT_FALSE(music->IsSameChannel(channel_t()));
}

TEST_F(ChannelTree, SubChannelsAreFoundByNameIgnoringCaseAndById)
{
    EXPECT_EQ(music, root->GetSubChannel("MUSIC"));
    EXPECT_EQ(rock, music->GetSubChannel("rOcK"));
    EXPECT_EQ(nullptr, root->GetSubChannel("Rock")) << "names are looked up one level only";
    EXPECT_EQ(nullptr, root->GetSubChannel("Musi"));
    EXPECT_EQ(2, root->GetSubChannelCount());
    EXPECT_EQ((TestChannel::channels_t{music, talk}), root->GetSubChannels());

    // With the flag set, the id lookup searches the whole subtree; without it, only direct
    // children.
    EXPECT_EQ(rock, root->GetSubChannel(3, true));
    EXPECT_EQ(nullptr, root->GetSubChannel(3, false));
    EXPECT_EQ(rock, music->GetSubChannel(3, false));
    EXPECT_EQ(nullptr, root->GetSubChannel(1, true)) << "a channel's own id is not compared";

    root->RemoveSubChannel("mUsIc");
    EXPECT_EQ((TestChannel::channels_t{talk}), root->GetSubChannels());
    EXPECT_EQ(root, music->GetParentChannel()) << "the removed channel keeps its parent";
    root->RemoveSubChannel("none");
    EXPECT_EQ(1, root->GetSubChannelCount());
}

TEST_F(ChannelTree, ANameAddedTwiceIsFoundInOrderOfAdditionAndARenamedChannelByItsNewName)
{
    // Two children whose names differ only in case can coexist. RemoveSubChannel removes only the
    // first match, and the later one is found after it.
    channel_t second = AddChild(root, 5, "TALK");
    EXPECT_EQ(talk, root->GetSubChannel("talk"));
    root->RemoveSubChannel("Talk");
    EXPECT_EQ(second, root->GetSubChannel("talk"));
    EXPECT_EQ((TestChannel::channels_t{music, second}), root->GetSubChannels());

    // A channel renamed in place (a cleared one loses its name) is found by
    // what it is called now, never by what it was called.
    music->SetChannelName("Songs");
    EXPECT_EQ(nullptr, root->GetSubChannel("Music"));
    music->SetChannelName("Music");
    EXPECT_EQ(music, root->GetSubChannel("music"));

    root->ClearAll();
    EXPECT_EQ(nullptr, root->GetSubChannel("music"));
    EXPECT_EQ(0, root->GetSubChannelCount());
}

TEST_F(ChannelTree, AddSubChannelReportsUnpreparedChannels)
{
    LogCapture log;
    // A null channel is logged and not added, so the count stays at 2. The orphan and the nameless
    // channel each log one line but are still added.
    root->AddSubChannel(channel_t());
    EXPECT_EQ(2, root->GetSubChannelCount());
    EXPECT_NE(std::string::npos, log.Text().find("Failed assertion !pSubChannel.null()"));

    log.Clear();
    auto orphan = std::make_shared<TestChannel>(5, "Orphan");
    root->AddSubChannel(orphan);
    auto nameless = std::make_shared<TestChannel>(6);
    nameless->SetParentChannel(root);
    root->AddSubChannel(nameless);
    EXPECT_EQ(2u, log.Lines().size());
    EXPECT_EQ(4, root->GetSubChannelCount()) << "both are added all the same";
}

TEST_F(ChannelTree, UsersAreHeldPerChannelAndFoundDepthFirst)
{
    user_t seven = Join(rock, 7);
    // GetUser searches the subtree only when its flag is set, while UserExists looks at the
    // channel's own members.
    EXPECT_EQ(nullptr, root->GetUser(7, false));
    EXPECT_EQ(seven, root->GetUser(7, true));
    EXPECT_FALSE(root->UserExists(7));
    EXPECT_TRUE(rock->UserExists(7));

    // The same id further along is not reached: Music's subtree comes first.
    Join(talk, 7);
    EXPECT_EQ(seven, root->GetUser(7, true));

    // Adding id 8 a second time leaves the member count at 1 but lists it twice in GetUsers.
    // RemoveUser then drops every listed entry for that id.
    user_t eight = Join(music, 8);
    music->AddUser(8, eight);
    EXPECT_EQ(1, music->GetUsersCount());
    EXPECT_EQ(2u, music->GetUsers().size()) << "the join order lists each AddUser";
    user_t nine = Join(music, 9);
    EXPECT_EQ((TestChannel::users_t{eight, eight, nine}), music->GetUsers());

    music->RemoveUser(8);
    EXPECT_EQ(1, music->GetUsersCount());
    EXPECT_EQ((TestChannel::users_t{nine}), music->GetUsers());
    EXPECT_EQ(nullptr, music->GetUser(8, false));
}

TEST_F(ChannelTree, OperatorsAreRemovedOneLevelDown)
{
    // RemoveOperator with true reaches the channel and its direct children only.
    for (const channel_t& channel : {root, music, rock, talk})
        channel->AddOperator(3);
    root->RemoveOperator(3, true);
    EXPECT_FALSE(root->IsOperator(3));
    EXPECT_FALSE(music->IsOperator(3));
    EXPECT_FALSE(talk->IsOperator(3));
    EXPECT_TRUE(rock->IsOperator(3)) << "grandchildren keep their operators";

    rock->SetOperators({1, 2});
    EXPECT_EQ((std::set<int>{1, 2}), rock->GetOperators());
    rock->RemoveOperator(1, false);
    EXPECT_EQ((std::set<int>{2}), rock->GetOperators());
}

TEST_F(ChannelTree, FilesCountTowardsTheirOwnChannel)
{
    EXPECT_EQ(0, music->GetDiskQuota());
    EXPECT_EQ(DEFAULT_CHANNEL_MAX_USERS, music->GetMaxUsers());
    // 5 << 32 does not fit in 32 bits, so the quota and the usage sum (3 << 32) + 100 check that
    // sizes are kept as int64.
    const int64_t quota = int64_t(5) << 32;
    music->SetDiskQuota(quota);
    EXPECT_EQ(quota, music->GetDiskQuota());

    music->AddFile(File(1, "song.wav", int64_t(3) << 32));
    music->AddFile(File(2, "notes.txt", 100));
    rock->AddFile(File(3, "riff.wav", 4000));
    EXPECT_EQ((int64_t(3) << 32) + 100, music->GetDiskUsage());
    EXPECT_EQ(4000, rock->GetDiskUsage());

    EXPECT_TRUE(music->FileExists("song.wav"));
    EXPECT_FALSE(music->FileExists("Song.wav")) << "file names compare exactly";

    // A failed lookup leaves the output untouched, so fileid stays 99.
    ChannelFile file = File(99, "untouched", 0);
    EXPECT_FALSE(music->GetFile("Song.wav", file));
    EXPECT_EQ(99, file.fileid);
    ASSERT_TRUE(music->GetFile("notes.txt", file));
    EXPECT_EQ(2, file.fileid);
    EXPECT_EQ("data_2.dat", file.internalname);

    EXPECT_FALSE(root->GetFile(3, file, false));
    ASSERT_TRUE(root->GetFile(3, file, true));
    EXPECT_EQ("riff.wav", file.filename);
    // Counting the whole subtree gives Music's 2 files plus Rock's 1. The root itself holds none.
    EXPECT_EQ(3, root->GetFilesCount(true));
    EXPECT_EQ(2, music->GetFilesCount(false));
    EXPECT_EQ(0, root->GetFilesCount(false));

    // Duplicates are kept, and removal by name takes every one of them.
    music->AddFile(File(4, "song.wav", 1));
    EXPECT_EQ(3u, music->GetFiles().size());
    // Case-sensitive names mean "SONG.WAV" removes nothing. The exact name then removes both
    // song.wav entries, leaving only notes.txt.
    music->RemoveFile("SONG.WAV");
    EXPECT_EQ(3u, music->GetFiles().size());
    music->RemoveFile("song.wav");
    ASSERT_EQ(1u, music->GetFiles().size());
    EXPECT_EQ("notes.txt", music->GetFiles()[0].filename);
    music->ClearFiles();
    EXPECT_EQ(0, music->GetDiskUsage());
}

TEST_F(ChannelTree, ChannelMessageIdsWrapAfter65535)
{
    TextMessage msg;
    msg.msgType = TEXTMSG_CHANNEL;
    msg.channel = music->GetChannelPath();
    // Each id from 1 to 65535 is fetched as soon as it is added, which takes the message out.
    // After that, the next id wraps to 0 and then continues at 1.
    for (int id = 1; id <= 65535; ++id)
    {
        TextMessage fetched;
        ASSERT_EQ(id, music->AddTextMessage(msg));
        ASSERT_TRUE(music->GetTextMessage(id, fetched));
    }
    msg.content = "wrapped";
    EXPECT_EQ(0, music->AddTextMessage(msg));
    EXPECT_EQ(1, music->AddTextMessage(msg));

    TextMessage fetched;
    ASSERT_TRUE(music->GetTextMessage(0, fetched));
    EXPECT_EQ("wrapped", fetched.content);
    // The stored message keeps the channel path that was set before the loop.
    EXPECT_EQ("/Music/", fetched.channel);
    EXPECT_FALSE(music->GetTextMessage(0, fetched)) << "each message is handed out once";
    EXPECT_FALSE(root->GetTextMessage(1, fetched)) << "each channel has its own store";
}

// ClearAll empties the members, operators and sub-channels. A sub-channel held by nothing else is
// destroyed, and Rock, held by the fixture, is cleared and left without a parent. The join list,
// files and messages survive.
TEST_F(ChannelTree, ClearAllLetsGoOfTheSubtree)
{
    user_t member = Join(music, 5);
    music->AddOperator(5);
    music->AddFile(File(1, "a", 10));
    TextMessage msg;
    const int msgid = music->AddTextMessage(msg);
    user_t deep = Join(rock, 6);
    std::weak_ptr<TestChannel> unheld = AddChild(music, 7, "Jazz");

    music->ClearAll();
    EXPECT_EQ(1, music->m_nClearCalls);
    EXPECT_EQ(nullptr, member->GetChannel());
    EXPECT_EQ(0, music->GetUsersCount());
    EXPECT_TRUE(music->GetOperators().empty());
    EXPECT_EQ(0, music->GetSubChannelCount());
    EXPECT_TRUE(unheld.expired()) << "a sub-channel nobody else holds is destroyed";

    // The sub-channels are cleared as well and cut from their parent.
    EXPECT_EQ(1, rock->m_nClearCalls);
    EXPECT_EQ(nullptr, deep->GetChannel());
    EXPECT_EQ(0, rock->GetUsersCount());
    EXPECT_TRUE(rock->IsRootChannel());

    // What the destructor frees is left.
    EXPECT_EQ(1u, music->GetUsers().size());
    EXPECT_EQ(1, music->GetFilesCount(false));
    EXPECT_TRUE(music->GetTextMessage(msgid, msg));
}

// Once every handle to the tree is dropped, every channel is freed. A user held outside survives
// with no channel. Rock, still held, survives as a root whose path loses the leading '/', and it
// was cleared once by its parent's teardown.
TEST_F(ChannelTree, AReleasedTreeFreesEveryNode)
{
    user_t held = Join(rock, 1);
    std::weak_ptr<TestUser> onlyInTree = Join(talk, 2);
    std::weak_ptr<TestChannel> weakRoot = root, weakMusic = music, weakTalk = talk;
    channel_t keptRock = rock;
    rock->AddFile(File(1, "a", 1));
    root.reset();
    music.reset();
    talk.reset();
    rock.reset();

    EXPECT_TRUE(weakRoot.expired());
    EXPECT_TRUE(weakMusic.expired());
    EXPECT_TRUE(weakTalk.expired());
    EXPECT_TRUE(onlyInTree.expired()) << "a member nobody else holds goes with its channel";
    EXPECT_EQ(nullptr, held->GetChannel());

    // A channel still held elsewhere outlives its parent and becomes a root.
    EXPECT_EQ(nullptr, keptRock->GetParentChannel());
    EXPECT_TRUE(keptRock->IsRootChannel());
    EXPECT_EQ("Rock/", keptRock->GetChannelPath());
    EXPECT_EQ(1, keptRock->m_nClearCalls);
}

TEST(Channel, StartsEmpty)
{
    // A named channel with no parent is a root whose path is its own name, "Lobby/". The default
    // maximum number of users is 128.
    TestChannel channel(7, "Lobby");
    EXPECT_EQ(7, channel.GetChannelID());
    EXPECT_EQ("Lobby", channel.GetChannelName());
    EXPECT_EQ("Lobby/", channel.GetChannelPath()) << "only a nameless root starts a path with '/'";
    EXPECT_EQ(DEFAULT_CHANNEL_MAX_USERS, channel.GetMaxUsers());
    EXPECT_EQ(128, channel.GetMaxUsers());
    EXPECT_EQ(0, channel.GetDiskQuota());
    EXPECT_FALSE(channel.IsStaticChannel());
    EXPECT_FALSE(channel.IsPasswordProtected());
    EXPECT_TRUE(channel.IsRootChannel());
}
