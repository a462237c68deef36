/*
 * Tests channel lookup by path from a root, password protection and what ClearAll resets or keeps.
 * Each test builds a small tree by hand through AddChannel, with ids and names chosen per case.
 */
#include "server/ServerChannel.h"
#include "server/ServerUser.h"

#include <gtest/gtest.h>

#include <memory>

using velmoran::server::FindChannelByPath;
using velmoran::server::ServerChannel;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerUser;

namespace {

// Links both ways, the child's parent and the parent's list, so that path lookup from the root and
// the child's own path both reach it.
ServerChannelPtr AddChannel(const ServerChannelPtr& parent, int id, const std::string& name)
{
    auto channel = std::make_shared<ServerChannel>(id, name);
    channel->SetParentChannel(parent);
    parent->AddSubChannel(channel);
    return channel;
}

TEST(ServerChannelTest, FindChannelByPathWalksNamesIgnoringCase)
{
    auto root = std::make_shared<ServerChannel>(1);
    auto music = AddChannel(root, 2, "Music");
    auto rock = AddChannel(music, 3, "Rock");
    AddChannel(root, 4, "Talk");

    struct Case
    {
        const char* path;
        ServerChannelPtr found;
    };
    // Repeated or missing slashes and letter case do not matter, so "//MUSIC//rock" finds Rock. A
    // lookup walks from the root only, so "/Rock/" and "/Talk/Rock/" find nothing.
    const Case kCases[] = {
        {"/", root},          {"", root},           {"/Music/", music}, {"music", music},
        {"//MUSIC//rock", rock}, {"/Music/Rock/", rock}, {"/Rock/", nullptr}, {"/Music/Jazz/", nullptr},
        {"/Talk/Rock/", nullptr},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FindChannelByPath(root, c.path), c.found);
    }
    EXPECT_EQ(rock->GetChannelPath(), "/Music/Rock/");
}

TEST(ServerChannelTest, ProtectedExactlyWhenItHasAPassword)
{
    ServerChannel channel(2, "a");
    // The flag alone does not make the channel protected; protection follows whether the password
    // is non-empty.
    channel.SetPasswordProtected(true);
    EXPECT_FALSE(channel.IsPasswordProtected());
    channel.SetPassword("pw");
    EXPECT_TRUE(channel.IsPasswordProtected());
    channel.SetPassword("");
    EXPECT_FALSE(channel.IsPasswordProtected());
}

TEST(ServerChannelTest, ClearAllKeepsOperatorsAndTheOperatorPassword)
{
    auto root = std::make_shared<ServerChannel>(1);
    auto a = AddChannel(root, 2, "a");
    auto b = AddChannel(a, 3, "b");
    auto user = std::make_shared<ServerUser>(5, nullptr, nullptr);
    a->AddUser(5, user);
    user->SetChannel(a);
    a->SetPassword("pw");
    a->SetOpPassword("op");
    a->SetTopic("t");
    a->SetStaticChannel(true);
    a->AddOperator(5);

    // The subchannel b loses its name too, though ClearAll is called on a only.
    a->ClearAll();
    EXPECT_EQ(a->GetSubChannelCount(), 0);
    EXPECT_EQ(a->GetUsersCount(), 0);
    EXPECT_EQ(a->GetChannelName(), "");
    EXPECT_EQ(a->GetTopic(), "");
    EXPECT_EQ(a->GetPassword(), "");
    EXPECT_FALSE(a->IsStaticChannel());
    EXPECT_EQ(a->GetOpPassword(), "op");
    EXPECT_TRUE(a->IsOperator(5));
    EXPECT_EQ(b->GetChannelName(), "");
    // The member's own pointer is left alone.
    EXPECT_EQ(user->GetChannel(), a);
}

} // namespace
