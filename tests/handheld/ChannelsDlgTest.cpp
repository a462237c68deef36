#include <gtest/gtest.h>

#include "events/include/KivVoIPMessages.h"
#include "handheld/CevrolaTestSupport.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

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

// A chain of channels, each in the one before: every row indented one more
// than its parent's, and no row has the engine walk up its chain (a chain
// 1000 deep took the page seconds that way).
TEST_F(ChannelsDlgTest, AChainOfChannelsIsIndentedFromItsParentsWithoutAWalkPerRow)
{
    const LONG DEPTH = 100;
    Fake().channels = {{1, {0, L"root", L"/"}}};
    std::wstring path = L"/";
    for (LONG id = 2; id <= DEPTH + 1; ++id) {
        const std::wstring name = L"c" + std::to_wstring(id);
        path += name + L"/";
        Fake().channels[id] = {id - 1, name, path};
    }
    for (LONG id = 1; id <= DEPTH + 1; ++id)
        Event(WM_KIVVOIP_ADDCHANNEL, static_cast<WPARAM>(id));
    const std::vector<std::wstring> rows = Rows();
    ASSERT_EQ(static_cast<size_t>(DEPTH + 1), rows.size());
    EXPECT_EQ(L"root", rows[0]);
    EXPECT_EQ(L"- c2", rows[1]);
    EXPECT_EQ(L"- - c3", rows[2]);
    std::wstring deepest;
    for (int i = 0; i < 64; ++i)
        deepest += L"- ";
    EXPECT_EQ(deepest + L"c" + std::to_wstring(DEPTH + 1), rows.back());
    for (const std::string& call : Fake().CallsTo("KIV_GetChannels"))
        EXPECT_EQ(std::string::npos, call.find("depths")) << call;
}

TEST_F(ChannelsDlgTest, UsersAppearOnceAsAnnouncedAndRemovalTakesThem)
{
    Fake().users = {{10, L"anna"}, {11, L"ben"}};
    Fake().myChannelID = 1;
    Fake().members = {{1, {11, 10}}};
    Event(WM_KIVVOIP_ADDUSER, 10, 1);
    Event(WM_KIVVOIP_ADDUSER, 10, 1);
    Event(WM_KIVVOIP_ADDUSER, 11, 1);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), (std::vector<std::wstring>{L"anna", L"ben"}));
    Fake().members = {{1, {11}}};
    Event(WM_KIVVOIP_REMOVEUSER, 10, 1);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), std::vector<std::wstring>{L"ben"});
}

// A server that shows all users announces every channel's users; the list
// under "Users in joined channel" holds the own channel's only, and a member
// who moves away leaves it.
TEST_F(ChannelsDlgTest, OnlyTheOwnChannelsMembersAreListedAndOneWhoMovesLeaves)
{
    Fake().channels = {{1, {0, L"root", L"/"}}, {2, {1, L"A", L"/A/"}}, {3, {1, L"B", L"/B/"}}};
    Fake().users = {{10, L"anna"}, {11, L"ben"}, {12, L"cleo"}};
    Fake().members = {{1, {}}, {2, {10, 11}}, {3, {12}}};
    for (LONG id : {1, 2, 3})
        Event(WM_KIVVOIP_ADDCHANNEL, static_cast<WPARAM>(id));
    Event(WM_KIVVOIP_ADDUSER, 10, 2);
    Event(WM_KIVVOIP_ADDUSER, 11, 2);
    Event(WM_KIVVOIP_ADDUSER, 12, 3);
    // In no channel: nobody is in the joined channel.
    EXPECT_TRUE(Items(Item(Page(), IDC_USERS)).empty());

    Fake().myChannelID = 2;
    Event(WM_KIVVOIP_JOINEDCHANNEL, 2);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), (std::vector<std::wstring>{L"anna", L"ben"}));

    // ben moves to B: removed from A, added to B.
    Fake().members = {{1, {}}, {2, {10}}, {3, {12, 11}}};
    Event(WM_KIVVOIP_REMOVEUSER, 11, 2);
    Event(WM_KIVVOIP_ADDUSER, 11, 3);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), std::vector<std::wstring>{L"anna"});

    // The own user moves to B too: its members in the order they were announced.
    Fake().myChannelID = 3;
    Event(WM_KIVVOIP_JOINEDCHANNEL, 3);
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), (std::vector<std::wstring>{L"cleo", L"ben"}));
}

TEST_F(ChannelsDlgTest, ChannelsAnnouncedTwiceAreListedOnce)
{
    Fake().channels = {{1, {0, L"root", L"/"}}, {2, {1, L"A", L"/A/"}}};
    for (LONG id : {1, 2, 2, 1})
        Event(WM_KIVVOIP_ADDCHANNEL, static_cast<WPARAM>(id));
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"root", L"- A"}));
    Event(WM_KIVVOIP_REMOVECHANNEL, 2);
    EXPECT_EQ(Rows(), std::vector<std::wstring>{L"root"});
}

TEST_F(ChannelsDlgTest, IdsTheEngineNoLongerKnowsAreSkipped)
{
    Fake().channels = {{1, {0, L"root", L"/"}}};
    Fake().users = {{10, L"anna"}};
    Fake().myChannelID = 1;
    Fake().members = {{1, {12, 10}}};
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDCHANNEL, 2);
    Event(WM_KIVVOIP_ADDUSER, 12, 1);
    Event(WM_KIVVOIP_ADDUSER, 10, 1);
    EXPECT_EQ(Rows(), std::vector<std::wstring>{L"root"});
    EXPECT_EQ(Items(Item(Page(), IDC_USERS)), std::vector<std::wstring>{L"anna"});
}

TEST_F(ChannelsDlgTest, ASessionsChannelsAndUsersGoWithItAndAreNotDoubledByTheNext)
{
    Fake().channels = {{1, {0, L"root", L"/"}}};
    Fake().users = {{10, L"anna"}};
    Fake().myChannelID = 1;
    Fake().members = {{1, {10}}};
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDUSER, 10, 1);
    Fake().connected = false;
    Event(WM_KIVVOIP_CONNECTIONLOST);
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(IsWindowEnabled(Item(Page(), IDC_JOIN)));

    Fake().connected = true;
    Event(WM_KIVVOIP_CONNECTSUCCESS);
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    Event(WM_KIVVOIP_ADDUSER, 10, 1);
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

namespace {

// The page as the flat calls give it, one channel at a time: each row goes
// after the first row of its parent (at the top when the parent has none),
// a root channel at the end. What both ways of refreshing must show.
struct PageRows
{
    std::vector<std::wstring> channels;
    std::vector<LPARAM> channelIDs;
    std::vector<std::wstring> users;

    bool operator==(const PageRows& other) const
    {
        return channels == other.channels && channelIDs == other.channelIDs && users == other.users;
    }
};

PageRows ExpectedRows(const std::vector<LONG>& channelIDs, const std::vector<LONG>& userIDs)
{
    PageRows page;
    for (LONG id : channelIDs) {
        KIV_Channel channel = {};
        if (!KIV_GetChannel(Fake().instance, id, &channel))
            continue;
        int depth = 0;
        for (LONG parent = KIV_GetChannelParentID(Fake().instance, id); parent >= 1 && depth < 64;
             parent = KIV_GetChannelParentID(Fake().instance, parent))
            ++depth;
        auto parentRow = std::find(page.channelIDs.begin(), page.channelIDs.end(), channel.nParentID);
        std::wstring text;
        for (int i = 0; i < depth; ++i)
            text += L"- ";
        text += channel.szName;
        size_t at = page.channels.size();
        if (depth > 0)
            at = parentRow != page.channelIDs.end() ? static_cast<size_t>(parentRow - page.channelIDs.begin()) + 1 : 0;
        page.channels.insert(page.channels.begin() + static_cast<std::ptrdiff_t>(at), text);
        page.channelIDs.insert(page.channelIDs.begin() + static_cast<std::ptrdiff_t>(at), id);
    }
    const std::vector<LONG>& members = Fake().members[Fake().myChannelID];
    for (LONG id : userIDs) {
        KIV_User user = {};
        if (std::find(members.begin(), members.end(), id) != members.end() && KIV_GetUser(Fake().instance, id, &user))
            page.users.push_back(user.szNickName);
    }
    return page;
}

struct PageEvent
{
    UINT message;
    LONG id;
};

// A server's tree of 40 channels (some children announced before their
// parents, a few parents never known) and 30 users; ids past those are
// announced but unknown to the engine.
void MakeServer(std::mt19937& random)
{
    Fake().channels[1] = {0, L"root", L"/"};
    for (LONG id = 2; id <= 40; ++id) {
        const LONG parent = random() % 8 == 0 ? static_cast<LONG>(id + 1 + random() % 5)
                                              : static_cast<LONG>(1 + random() % (id - 1));
        Fake().channels[id] = {parent, L"ch" + std::to_wstring(id), L"/"};
    }
    // The own channel holds two users in three; the others are elsewhere.
    Fake().myChannelID = 1;
    for (LONG id = 100; id < 130; ++id) {
        Fake().users[id] = L"user" + std::to_wstring(id);
        Fake().members[id % 3 == 0 ? 2 : 1].push_back(id);
    }
}

std::vector<std::vector<PageEvent>> MakeBatches(std::mt19937& random, size_t count)
{
    const UINT kinds[] = {WM_KIVVOIP_ADDCHANNEL, WM_KIVVOIP_ADDCHANNEL,  WM_KIVVOIP_REMOVECHANNEL,
                          WM_KIVVOIP_ADDUSER,    WM_KIVVOIP_REMOVEUSER,  WM_KIVVOIP_USERTALKING,
                          WM_KIVVOIP_USERSTOPPEDTALKING, WM_KIVVOIP_UPDATECHANNEL, WM_KIVVOIP_LISTCOMMANDCOMPLETED};
    std::vector<std::vector<PageEvent>> batches(count);
    for (std::vector<PageEvent>& batch : batches) {
        const size_t size = 1 + random() % 12;
        for (size_t i = 0; i < size; ++i) {
            const UINT kind = kinds[random() % (sizeof kinds / sizeof kinds[0])];
            const bool user = kind == WM_KIVVOIP_ADDUSER || kind == WM_KIVVOIP_REMOVEUSER ||
                              kind == WM_KIVVOIP_USERTALKING || kind == WM_KIVVOIP_USERSTOPPEDTALKING;
            batch.push_back({kind, user ? static_cast<LONG>(100 + random() % 33) : static_cast<LONG>(1 + random() % 44)});
        }
    }
    return batches;
}

void Apply(const PageEvent& event, std::vector<LONG>& channelIDs, std::vector<LONG>& userIDs)
{
    // An id announced again is listed once.
    auto addOnce = [&event](std::vector<LONG>& ids) {
        if (std::find(ids.begin(), ids.end(), event.id) == ids.end())
            ids.push_back(event.id);
    };
    if (event.message == WM_KIVVOIP_ADDCHANNEL)
        addOnce(channelIDs);
    if (event.message == WM_KIVVOIP_ADDUSER)
        addOnce(userIDs);
    if (event.message == WM_KIVVOIP_REMOVECHANNEL)
        channelIDs.erase(std::remove(channelIDs.begin(), channelIDs.end(), event.id), channelIDs.end());
    if (event.message == WM_KIVVOIP_REMOVEUSER)
        userIDs.erase(std::remove(userIDs.begin(), userIDs.end(), event.id), userIDs.end());
}

}  // namespace

TEST_F(ChannelsDlgTest, RefreshedOncePerBatchThePageShowsWhatRefreshingAfterEachMessageShows)
{
    std::mt19937 random(27);
    MakeServer(random);
    const std::vector<std::vector<PageEvent>> batches = MakeBatches(random, 150);

    // The rows after each batch, the page refreshed after every message
    // (none waits behind it) and then only when a batch is taken in.
    auto run = [&](bool batched, size_t& refreshes, std::chrono::milliseconds& took) {
        Open();
        SelectTab(2);
        Fake().calls.clear();
        std::vector<PageRows> seen;
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<PageEvent>& batch : batches) {
            for (size_t i = 0; i < batch.size(); ++i) {
                Fake().pendingEvents = batched ? static_cast<LONG>(batch.size() - 1 - i) : 0;
                Event(batch[i].message, static_cast<WPARAM>(batch[i].id));
            }
            seen.push_back({Rows(), ItemData(Item(Page(), IDC_CHANNELS)), Items(Item(Page(), IDC_USERS))});
        }
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        refreshes = Fake().CallsTo("KIV_GetMyChannelID").size();
        return seen;
    };
    size_t eachRefreshes = 0;
    size_t batchRefreshes = 0;
    std::chrono::milliseconds eachTook{};
    std::chrono::milliseconds batchTook{};
    const std::vector<PageRows> afterEach = run(false, eachRefreshes, eachTook);
    const std::vector<PageRows> afterBatch = run(true, batchRefreshes, batchTook);

    std::vector<LONG> channelIDs;
    std::vector<LONG> userIDs;
    size_t messages = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE(b);
        for (const PageEvent& event : batches[b])
            Apply(event, channelIDs, userIDs);
        messages += batches[b].size();
        const PageRows expected = ExpectedRows(channelIDs, userIDs);
        ASSERT_EQ(expected, afterEach[b]);
        ASSERT_EQ(expected, afterBatch[b]);
    }
    // Each refresh asks the own channel once per page that shows it (the
    // Channels and Files pages); a batch refreshes them once, and a batch
    // that outlasts the burst interval once more each time.
    EXPECT_GE(eachRefreshes, messages);
    const size_t slack = static_cast<size_t>(batchTook / CCevrolaDlg::BURST_UPDATE_INTERVAL) + 1;
    EXPECT_LE(batchRefreshes, 2 * (batches.size() + slack));
}

TEST_F(ChannelsDlgTest, ALongBurstIsShownEveryIntervalAndInFullWhenItEnds)
{
    Fake().channels = {{1, {0, L"root", L"/"}}, {2, {1, L"A", L"/A/"}}, {3, {1, L"B", L"/B/"}}};
    Fake().pendingEvents = 100;  // the burst goes on
    // The first message of a burst is shown at once: nothing was shown for longer than the interval.
    Event(WM_KIVVOIP_ADDCHANNEL, 1);
    EXPECT_EQ(Rows(), std::vector<std::wstring>{L"root"});
    const auto shown = std::chrono::steady_clock::now();
    Event(WM_KIVVOIP_ADDCHANNEL, 2);
    if (std::chrono::steady_clock::now() - shown < CCevrolaDlg::BURST_UPDATE_INTERVAL) {
        EXPECT_EQ(Rows(), std::vector<std::wstring>{L"root"});
    }
    std::this_thread::sleep_for(CCevrolaDlg::BURST_UPDATE_INTERVAL + std::chrono::milliseconds(10));
    Event(WM_KIVVOIP_USERTALKING, 10);
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"root", L"- A"}));

    // A message no handler takes still ends the batch.
    Event(WM_KIVVOIP_ADDCHANNEL, 3);
    Fake().pendingEvents = 0;
    Event(WM_KIVVOIP_LISTCOMMANDCOMPLETED);
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"root", L"- B", L"- A"}));
}
