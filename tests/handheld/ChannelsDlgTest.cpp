#include <gtest/gtest.h>

#include "control/KivVoIPMessages.h"
#include "handheld/CevrolaTestSupport.h"

class ChannelsDlgTest : public CevrolaTest
{
protected:
    void SetUp() override
    {
        CevrolaTest::SetUp();
        Fake().connected = true;
        Open();
        SelectTab(2);
    }
    CChannelsDlg& Page() { return m_dlg->m_channelsDlg; }
    std::vector<std::wstring> Rows() { return Items(Item(Page(), IDC_CHANNELS)); }
};

TEST_F(ChannelsDlgTest, ChildrenFollowTheirParentIndentedInReverseOrderOfAnnouncement)
{
    Fake().channels = {{1, {0, L"root", L"/"}}, {2, {1, L"A", L"/A/"}}, {3, {1, L"B", L"/B/"}},
                       {4, {2, L"A1", L"/A/A1/"}}};
    for (LONG id : {1, 2, 3, 4})
        Event(WM_KIVVOIP_ADDCHANNEL, static_cast<WPARAM>(id));
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"root", L"- B", L"- A", L"- - A1"}));
    EXPECT_EQ(ItemData(Item(Page(), IDC_CHANNELS)), (std::vector<LPARAM>{1, 3, 2, 4}));
    EXPECT_EQ(Page().FindChannelItem(2), 2);
    EXPECT_EQ(Page().FindChannelItem(9), -1);

    // Choosing a row puts its path where Join takes it from.
    AfxUserSelect(Item(Page(), IDC_CHANNELS), 2);
    EXPECT_EQ(Text(Item(Page(), IDC_CHANNEL_PATH)), L"/A/");
    Click(Page(), IDC_JOIN);
    EXPECT_EQ(Fake().CallsTo("KIV_DoJoinChannel"), std::vector<std::string>{"KIV_DoJoinChannel(7,/A/,,,)"});
}

TEST_F(ChannelsDlgTest, AChannelWhoseParentHasNoRowGoesToTheTop)
{
    Fake().channels = {{1, {0, L"root", L"/"}}, {5, {6, L"orphan", L"/x/orphan/"}}, {6, {1, L"x", L"/x/"}}};
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDCHANNEL, 5);
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"- - orphan", L"root"}));
}

TEST_F(ChannelsDlgTest, UsersAppearAsAnnouncedAndRemovalTakesEveryEntry)
{
    Fake().users = {{10, L"anna"}, {11, L"ben"}};
    Event(WM_KIVVOIP_ADDUSER, 10);
    Event(WM_KIVVOIP_ADDUSER, 10);
    Event(WM_KIVVOIP_ADDUSER, 11);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), (std::vector<std::wstring>{L"anna", L"anna", L"ben"}));
    Event(WM_KIVVOIP_REMOVEUSER, 10);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), std::vector<std::wstring>{L"ben"});
}

TEST_F(ChannelsDlgTest, IdsTheEngineNoLongerKnowsAreSkipped)
{
    Fake().channels = {{1, {0, L"root", L"/"}}};
    Fake().users = {{10, L"anna"}};
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDCHANNEL, 2);
    Event(WM_KIVVOIP_ADDUSER, 12);
    Event(WM_KIVVOIP_ADDUSER, 10);
    EXPECT_EQ(Rows(), std::vector<std::wstring>{L"root"});
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), std::vector<std::wstring>{L"anna"});
}

TEST_F(ChannelsDlgTest, ASessionsChannelsAndUsersGoWithItAndAreNotDoubledByTheNext)
{
    Fake().channels = {{1, {0, L"root", L"/"}}};
    Fake().users = {{10, L"anna"}};
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDUSER, 10);
    Fake().connected = false;
    Event(WM_KIVVOIP_CONNECTIONLOST);
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(IsWindowEnabled(Item(Page(), IDC_JOIN)));

    Fake().connected = true;
    Event(WM_KIVVOIP_CONNECTSUCCESS);
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDUSER, 10);
    EXPECT_EQ(Rows(), std::vector<std::wstring>{L"root"});
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), std::vector<std::wstring>{L"anna"});
}

TEST_F(ChannelsDlgTest, JoinBecomesLeaveInAChannel)
{
    Fake().myChannelID = 1;
    Event(WM_KIVVOIP_JOINEDCHANNEL, 1);
    EXPECT_EQ(Text(Item(Page(), IDC_JOIN)), L"Leave");
    Click(Page(), IDC_JOIN);
    EXPECT_EQ(Fake().CallsTo("KIV_DoLeaveChannel").size(), 1u);
    EXPECT_FALSE(Fake().Called("KIV_DoJoinChannel"));
}
