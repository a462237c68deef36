/*
 * Drives the Cevrola dialog against a fake engine and checks what it did. Open creates the dialog,
 * and Event delivers a message to it and returns the handler's answer. The fake keeps each engine
 * call as a text such as "name(args)", which CallsTo and Called read back. Message boxes gather in
 * m_frontEnd.boxes, and the status line is read through AfxGetStatusText.
 */
#include <gtest/gtest.h>

#include "events/include/KivVoIPMessages.h"
#include "handheld/CevrolaTestSupport.h"

TEST_F(CevrolaTest, OpensWithTheEngineAndFourTabsShowingTheSoundPage)
{
    Open();
    EXPECT_EQ(Fake().CallsTo("KIV_InitVoIP"), std::vector<std::string>{"KIV_InitVoIP(hwnd,0)"});
    // The global instance is the one the fake handed out on init.
    EXPECT_EQ(g_nEngineInstance, Fake().instance);
    EXPECT_EQ(Text(m_dlg->m_hWnd), L"Velmoran 3 CE client");
    EXPECT_EQ(Items(Item(*m_dlg, IDC_TAB)), (std::vector<std::wstring>{L"Sound", L"Server", L"Channels", L"Files"}));
    EXPECT_TRUE(IsWindowVisible(m_dlg->m_soundDlg));
    EXPECT_FALSE(IsWindowVisible(m_dlg->m_serverDlg));
    EXPECT_TRUE(m_frontEnd.boxes.empty());
}

TEST_F(CevrolaTest, AFailedInitIsShownOnceAndTheDialogStaysUsable)
{
    Fake().initSucceeds = false;
    Open();
    ASSERT_EQ(m_frontEnd.boxes.size(), 1u);
    EXPECT_EQ(m_frontEnd.boxes[0].caption, L"Initialization");
    EXPECT_EQ(m_frontEnd.boxes[0].text, L"Failed to initialize Velmoran");
    SelectTab(1);
    Click(m_dlg->m_serverDlg, IDC_CONNECT);
    // After a failed init, Connect still reaches the engine: instance 0, an empty host and the
    // page's untyped ports 10300 and 10301.
    EXPECT_EQ(Fake().CallsTo("KIV_Connect"), std::vector<std::string>{"KIV_Connect(0,,10300,10301,0,0)"});
}

TEST_F(CevrolaTest, SelectingATabRefreshesThatPageOnlyAndHidesTheOthers)
{
    Open();
    // Clearing the calls leaves only what the tab change itself caused.
    Fake().calls.clear();
    SelectTab(3);
    EXPECT_TRUE(IsWindowVisible(m_dlg->m_filesDlg));
    for (CWnd* page : {static_cast<CWnd*>(&m_dlg->m_soundDlg), static_cast<CWnd*>(&m_dlg->m_serverDlg),
                       static_cast<CWnd*>(&m_dlg->m_channelsDlg)})
        EXPECT_FALSE(IsWindowVisible(page->m_hWnd));
    EXPECT_TRUE(Fake().Called("KIV_GetChannelFilesCount"));
    EXPECT_FALSE(Fake().Called("KIV_IsSoundSystemInitialized"));  // the Sound page was not refreshed
}

TEST_F(CevrolaTest, AChannelAddedWhileAnotherPageShowsStillReachesTheChannelsPage)
{
    Open();
    Fake().connected = true;
    // The event carries only id 1, so the channel must be in the fake's table before it comes; the
    // list shows the name taken from there.
    Fake().channels[1] = {0, L"root", L"/"};
    EXPECT_EQ(Event(WM_KIVVOIP_ADDCHANNEL, 1), 1);
    EXPECT_EQ(Items(Item(m_dlg->m_channelsDlg, IDC_CHANNELS)), std::vector<std::wstring>{L"root"});
}

TEST_F(CevrolaTest, AFailedFileTransferShowsTheEnginesErrorText)
{
    Open();
    // The third argument is the error number; the box must carry the fake's text for that same
    // number.
    Event(WM_KIVVOIP_FILETRANSFERFAILED, 0, 210);
    ASSERT_EQ(m_frontEnd.boxes.size(), 1u);
    EXPECT_EQ(m_frontEnd.boxes[0].caption, L"File download");
    EXPECT_EQ(m_frontEnd.boxes[0].text, L"Failed to start file transfer. Error message:\r\n" + FakeErrorText(210));
    Event(WM_KIVVOIP_FILETRANSFERCOMPLETED);
    ASSERT_EQ(m_frontEnd.boxes.size(), 2u);
    EXPECT_EQ(m_frontEnd.boxes[1].text, L"File download completed");
}

TEST_F(CevrolaTest, TheHotKeyStartsAndStopsTransmittingAndTheStatusSaysSo)
{
    Open();
    Event(WM_KIVVOIP_HOTKEYTOGGLE, 1, 1);
    EXPECT_EQ(Fake().CallsTo("KIV_StartTransmitting").size(), 1u);
    EXPECT_EQ(AfxGetStatusText(), L"Transmitting");
    Event(WM_KIVVOIP_HOTKEYTOGGLE, 1, 0);
    EXPECT_EQ(Fake().CallsTo("KIV_StopTransmitting").size(), 1u);
    EXPECT_EQ(AfxGetStatusText(), L"Not transmitting");
}

// Voice activation sends without the hot key: the own user's talking events
// say so, another user's do not.
TEST_F(CevrolaTest, TheStatusFollowsVoiceActivationOfTheOwnUser)
{
    const WPARAM me = 5;
    const WPARAM other = 6;
    Open();
    // Accepted with wParam 5 makes user 5 the own user, which the talking events below are
    // compared with.
    EXPECT_EQ(Event(WM_KIVVOIP_ACCEPTED, me), 1);
    Event(WM_KIVVOIP_USERTALKING, other);
    EXPECT_EQ(AfxGetStatusText(), L"Not transmitting");
    Event(WM_KIVVOIP_USERTALKING, me);
    EXPECT_EQ(AfxGetStatusText(), L"Transmitting");
    // The hot key's release leaves the voice that is still sending.
    Event(WM_KIVVOIP_HOTKEYTOGGLE, 1, 1);
    Event(WM_KIVVOIP_HOTKEYTOGGLE, 1, 0);
    // Releasing the hot key does not reset the status while the own voice still sends.
    EXPECT_EQ(AfxGetStatusText(), L"Transmitting");
    Event(WM_KIVVOIP_USERSTOPPEDTALKING, other);
    EXPECT_EQ(AfxGetStatusText(), L"Transmitting");
    Event(WM_KIVVOIP_USERSTOPPEDTALKING, me);
    EXPECT_EQ(AfxGetStatusText(), L"Not transmitting");
}

TEST_F(CevrolaTest, OkAndCancelBothCloseTheEngineExactlyOnce)
{
    for (int command : {IDOK, IDCANCEL}) {
        SCOPED_TRACE(command);
        // Reset between rounds, so each round's close is counted on its own.
        Fake().Reset();
        Open();
        Event(WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
        m_dlg->DestroyWindow();
        // Both the command and DestroyWindow run, yet KIV_CloseVoIP appears once and the global
        // instance returns to 0.
        EXPECT_EQ(Fake().CallsTo("KIV_CloseVoIP"), std::vector<std::string>{"KIV_CloseVoIP(7)"});
        EXPECT_EQ(g_nEngineInstance, 0);
    }
}

TEST_F(CevrolaTest, EventsThatChangeNothingVisibleAnswerOne)
{
    Open();
    // Each of these must answer 1 even with nothing on screen to change.
    for (UINT message : {WM_KIVVOIP_USERFORWARDED, WM_KIVVOIP_COMMANDERROR, WM_KIVVOIP_SERVERUPDATE,
                         WM_KIVVOIP_CONNECTSUCCESS, WM_KIVVOIP_USERTALKING})
        EXPECT_EQ(Event(message), 1) << message;
}
