// The example client's dialog in this process over the real flat library,
// fed by a scripted server at the size of a full one: a login burst of 1000
// channels and then 1000 users (one a channel, as a server that shows all
// users announces them) is taken in whole, while a user's commands
// (sent to the dialog's windows from another thread, as input reaches them)
// are answered promptly.
#include "KivVoIPCETestSupport.h"
#include "LoginBurstSupport.h"

#include "handheld/CevrolaDlg.h"
#include "handheld/Engine.h"
#include "handheld/resource.h"
#include "platform/AfxWin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using flattest::LoginBurst;
using flattest::PumpUntil;

const int BURST_SIZE = 1000;
// Generous for two loaded cores and the sanitizers (0.2 s in a release build, 1.3 s under
// ThreadSanitizer on eight); a page refreshed after each message took 48 s in a release build.
const std::chrono::seconds BURST_LIMIT(20);
const std::chrono::milliseconds COMMAND_LIMIT(3000);

class CevrolaScaleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dlg.Create(IDD_CEVROLA_DIALOG));
        m_handle = g_nEngineInstance;
        ASSERT_NE(0, m_handle);
        ASSERT_TRUE(KIV_LaunchSoundSystem(m_handle, 0, -1, -1, 8000, 2, FALSE));
        ASSERT_TRUE(KIV_Connect(m_handle, L"127.0.0.1", m_server.TcpPort(), m_server.UdpPort(), 0, 0));
        ASSERT_TRUE(flattest::WelcomeClient(m_server, [] {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }));
        ASSERT_TRUE(PumpUntil([this] { return KIV_IsConnected(m_handle) != FALSE; }));
    }

    void TearDown() override
    {
        if (m_dlg.m_hWnd != nullptr)
            m_dlg.DestroyWindow();
        g_nEngineInstance = 0;
    }

    HWND Control(const CWnd& page, int id) const { return ::GetDlgItem(page.m_hWnd, id); }
    std::vector<std::wstring> ChannelRows() const { return AfxGetControlItems(Control(m_dlg.m_channelsDlg, IDC_CHANNELS)); }
    std::vector<std::wstring> UserRows() const { return AfxGetControlItems(Control(m_dlg.m_channelsDlg, IDC_USERS)); }

    clienttest::FakeServer m_server;
    CCevrolaDlg m_dlg;
    LONG m_handle = 0;
};

TEST_F(CevrolaScaleTest, AThousandChannelsThenAThousandUsersAreAllShownWhileCommandsAreAnswered)
{
    const HWND channels = Control(m_dlg.m_channelsDlg, IDC_CHANNELS);
    std::atomic<bool> burstDone(false);
    std::atomic<long long> slowestCommandMs(0);
    std::atomic<int> commands(0);
    std::atomic<bool> userDone(false);
    // A user's queries of the page, answered on the dialog's thread between engine messages.
    std::thread user([&] {
        while (!burstDone.load()) {
            const auto asked = std::chrono::steady_clock::now();
            SendMessageW(channels, LB_GETCOUNT, 0, 0);
            const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - asked).count();
            if (took > slowestCommandMs.load())
                slowestCommandMs.store(took);
            ++commands;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        userDone.store(true);
    });
    std::thread server([&] {
        m_server.SendRaw(LoginBurst::ChannelLines(BURST_SIZE));
        m_server.SendRaw(LoginBurst::UserLines(BURST_SIZE, BURST_SIZE));
    });

    const auto start = std::chrono::steady_clock::now();
    const bool shown = PumpUntil(
        [&] {
            return SendMessageW(channels, LB_GETCOUNT, 0, 0) == BURST_SIZE + 1 &&
                   m_dlg.m_channelsDlg.GetAnnouncedUserCount() == static_cast<size_t>(BURST_SIZE);
        },
        BURST_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    burstDone.store(true);
    server.join();
    // The user's last query may wait for this thread to take messages.
    PumpUntil([&] { return userDone.load(); });
    user.join();

    ASSERT_TRUE(shown) << ChannelRows().size() << " channel rows and " << m_dlg.m_channelsDlg.GetAnnouncedUserCount()
                       << " users after "
                       << seconds << " s";
    std::cout << "[ figures  ] " << BURST_SIZE << " channels and " << BURST_SIZE << " users shown in " << seconds
              << " s; " << commands.load() << " queries, the slowest answered in " << slowestCommandMs.load()
              << " ms\n";
    EXPECT_LT(std::chrono::milliseconds(slowestCommandMs.load()), COMMAND_LIMIT);
    EXPECT_GT(commands.load(), 0);
    EXPECT_EQ(0, KIV_GetPendingEventCount(m_handle));

    // The rows are the page's: the root first, each group with its channels
    // below it in reverse order of announcement, every channel found by id.
    const std::vector<std::wstring> rows = ChannelRows();
    EXPECT_EQ(L"", rows[0]);
    EXPECT_EQ(L"- g0", rows[rows.size() - LoginBurst::CHANNELS_PER_GROUP]);
    EXPECT_EQ(L"- - c9", rows[rows.size() - LoginBurst::CHANNELS_PER_GROUP + 1]);
    EXPECT_EQ(0, m_dlg.m_channelsDlg.FindChannelItem(LoginBurst::ROOT_CHANNEL_ID));
    for (int i = 0; i < BURST_SIZE; ++i) {
        const int row = m_dlg.m_channelsDlg.FindChannelItem(LoginBurst::ChannelID(i));
        ASSERT_GE(row, 0) << i;
        EXPECT_EQ(LoginBurst::ChannelID(i), static_cast<int>(SendMessageW(channels, LB_GETITEMDATA, row, 0)));
    }
    // Every channel's users are known, and the page lists the own channel's only.
    EXPECT_TRUE(UserRows().empty());
    KIV_User last;
    EXPECT_TRUE(KIV_GetUser(m_handle, LoginBurst::FIRST_USER_ID + BURST_SIZE - 1, &last));
    m_server.SendRaw("joined channel=\"" + LoginBurst::ChannelPath(7) + "\"\r\n");
    ASSERT_TRUE(PumpUntil([&] { return UserRows() == std::vector<std::wstring>{L"u7"}; }));
}

TEST_F(CevrolaScaleTest, ManyRecordsAtOnceAreTheSingleCallsRecords)
{
    m_server.SendRaw(LoginBurst::ChannelLines(30) + LoginBurst::UserLines(5, 30) + "done\r\n");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg.m_channelsDlg.GetAnnouncedUserCount() == 5; }));

    const std::vector<LONG> channelIDs = {LoginBurst::ROOT_CHANNEL_ID, LoginBurst::ChannelID(0),
                                          LoginBurst::ChannelID(13), 999};
    const std::vector<LONG> expectedDepths = {0, 1, 2, -1};
    std::vector<KIV_Channel> records(channelIDs.size());
    std::vector<LONG> depths(channelIDs.size(), 77);
    ASSERT_TRUE(KIV_GetChannels(m_handle, static_cast<LONG>(channelIDs.size()), channelIDs.data(), records.data(),
                                depths.data()));
    EXPECT_EQ(expectedDepths, depths);
    for (size_t i = 0; i < channelIDs.size(); ++i) {
        SCOPED_TRACE(channelIDs[i]);
        KIV_Channel single;
        const BOOL known = KIV_GetChannel(m_handle, channelIDs[i], &single);
        EXPECT_EQ(known ? channelIDs[i] : 0, records[i].nChannelID);
        EXPECT_EQ(single.nParentID, records[i].nParentID);
        EXPECT_EQ(std::wstring(single.szName), std::wstring(records[i].szName));
    }
    EXPECT_EQ(L"c13", std::wstring(records[2].szName));

    const std::vector<LONG> userIDs = {LoginBurst::FIRST_USER_ID + 4, 5000};
    std::vector<KIV_User> people(userIDs.size());
    ASSERT_TRUE(KIV_GetUsers(m_handle, static_cast<LONG>(userIDs.size()), userIDs.data(), people.data()));
    EXPECT_EQ(userIDs[0], people[0].nUserID);
    EXPECT_EQ(L"u4", std::wstring(people[0].szNickName));
    EXPECT_EQ(0, people[1].nUserID);

    // Refusals: no records asked for is fine, a missing buffer is not.
    EXPECT_TRUE(KIV_GetChannels(m_handle, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(KIV_GetChannels(m_handle, 1, channelIDs.data(), nullptr, nullptr));
    EXPECT_FALSE(KIV_GetUsers(m_handle, -1, userIDs.data(), people.data()));
}

// A server that shows all users announces every channel's; the page lists
// the own channel's members only, and one who moves away leaves the list.
TEST_F(CevrolaScaleTest, AMemberWhoMovesLeavesTheJoinedChannelsList)
{
    auto addUser = [](int id, const std::string& path) {
        return "adduser userid=" + std::to_string(id) + " nickname=\"n" + std::to_string(id) +
               "\" address=\"127.0.0.1\" soundport=20000 channel=\"" + path +
               "\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
               " packetprotocol=7\r\n";
    };
    m_server.SendRaw(LoginBurst::ChannelLines(3) + addUser(101, "/g0/") + addUser(102, "/g0/") +
                     addUser(103, "/g0/c1/") + "joined channel=\"/g0/\"\r\n");
    ASSERT_TRUE(PumpUntil([&] { return UserRows() == std::vector<std::wstring>{L"n101", L"n102"}; }))
        << UserRows().size() << " rows";

    // n102 moves to the other channel: removed from the own one, added there.
    m_server.SendRaw("removeuser userid=102 channel=\"/g0/\"\r\n" + addUser(102, "/g0/c1/"));
    ASSERT_TRUE(PumpUntil([&] { return UserRows() == std::vector<std::wstring>{L"n101"}; })) << UserRows().size();

    // The same again, without the removal: the engine takes n101 out of the own channel all the same.
    // The engine tells the removal before the add, so the page may be empty while the add still waits.
    m_server.SendRaw(addUser(101, "/g0/c2/") + "done\r\n");
    ASSERT_TRUE(PumpUntil([&] { return UserRows().empty() && m_dlg.m_channelsDlg.GetAnnouncedUserCount() == 3; }))
        << UserRows().size() << " rows, " << m_dlg.m_channelsDlg.GetAnnouncedUserCount() << " users known";
}

} // namespace
