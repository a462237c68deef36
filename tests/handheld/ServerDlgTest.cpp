/*
 * Checks the server tab of the handheld dialog: the template's default fields, how Connect turns
 * into Disconnect and locks the address fields while connecting, and how Login is offered only
 * once connected, then becomes Logout with the name and password locked.
 */
#include <gtest/gtest.h>

#include "handheld/CevrolaTestSupport.h"

class ServerDlgTest : public CevrolaTest
{
protected:
    void SetUp() override
    {
        CevrolaTest::SetUp();
        Open();
        SelectTab(1);
    }
    CServerDlg& Page() { return m_dlg->m_serverDlg; }
    bool Enabled(int id) { return IsWindowEnabled(Item(Page(), id)) != FALSE; }
};

TEST_F(ServerDlgTest, TemplateDefaults)
{
    EXPECT_EQ(Text(Item(Page(), IDC_HOST)), L"");
    EXPECT_EQ(Text(Item(Page(), IDC_TCP_PORT)), L"10300");
    EXPECT_EQ(Text(Item(Page(), IDC_UDP_PORT)), L"10301");
    EXPECT_EQ(Text(Item(Page(), IDC_NICKNAME)), L"Pocket PC 2003");
    EXPECT_EQ(Text(Item(Page(), IDC_CONNECT)), L"Connect");
    EXPECT_FALSE(Enabled(IDC_LOGIN));
    EXPECT_NE(GetWindowLongPtrW(Item(Page(), IDC_SERVER_PASSWORD), GWL_STYLE) & ES_PASSWORD, 0);
}

TEST_F(ServerDlgTest, ConnectTurnsIntoDisconnectWhileConnecting)
{
    AfxUserType(Item(Page(), IDC_HOST), L"127.0.0.1");
    AfxUserType(Item(Page(), IDC_TCP_PORT), L"abc");
    Click(Page(), IDC_CONNECT);
    // The unparsable TCP port "abc" reaches the engine as 0, while the untouched UDP field passes
    // its default 10301.
    EXPECT_EQ(Fake().CallsTo("KIV_Connect"), std::vector<std::string>{"KIV_Connect(7,127.0.0.1,0,10301,0,0)"});
    EXPECT_EQ(Text(Item(Page(), IDC_CONNECT)), L"Disconnect");
    for (int id : {IDC_HOST, IDC_TCP_PORT, IDC_UDP_PORT})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_FALSE(Enabled(IDC_LOGIN));

    // The button's action follows the fake's state, so the state is set to connected before the
    // second click to make that click disconnect.
    Fake().connecting = false;
    Fake().connected = true;
    Click(Page(), IDC_CONNECT);
    EXPECT_EQ(Fake().CallsTo("KIV_Disconnect").size(), 1u);
}

TEST_F(ServerDlgTest, LoginOnlyWhenConnectedThenLogoutWithNameAndPasswordLocked)
{
    Fake().connected = true;
    Page().UpdatePage();
    EXPECT_TRUE(Enabled(IDC_LOGIN));
    AfxUserType(Item(Page(), IDC_SERVER_PASSWORD), L"secret");
    Click(Page(), IDC_LOGIN);
    // The nickname sent is the template default, since the test never types one.
    EXPECT_EQ(Fake().CallsTo("KIV_DoLogin"), std::vector<std::string>{"KIV_DoLogin(7,Pocket PC 2003,secret)"});

    Fake().authorized = true;
    Page().UpdatePage();
    EXPECT_EQ(Text(Item(Page(), IDC_LOGIN)), L"Logout");
    EXPECT_FALSE(Enabled(IDC_NICKNAME));
    EXPECT_FALSE(Enabled(IDC_SERVER_PASSWORD));
    Click(Page(), IDC_LOGIN);
    EXPECT_EQ(Fake().CallsTo("KIV_DoLogout").size(), 1u);
}
