/*
 * Drives connection and login from the Server page. UpdatePage derives every control's state from
 * the engine's flags: while connected or connecting, the address fields are locked and the button
 * offers Disconnect, and while authorized on a live connection, the login fields are locked and
 * Login becomes Logout. OnConnect toggles on those same flags and then refreshes the page at once.
 * OnLogin toggles on the authorized flag alone and does not refresh the page itself.
 */
#include "handheld/ServerDlg.h"

#include "handheld/Engine.h"
#include "handheld/resource.h"

namespace {

const wchar_t DEFAULT_TCP_PORT[] = L"10300";
const wchar_t DEFAULT_UDP_PORT[] = L"10301";
const wchar_t DEFAULT_NICKNAME[] = L"Pocket PC 2003";

}  // namespace

BEGIN_MESSAGE_MAP(CServerDlg, CTabPageDlg)
    ON_BN_CLICKED(IDC_CONNECT, &CServerDlg::OnConnect)
    ON_BN_CLICKED(IDC_LOGIN, &CServerDlg::OnLogin)
END_MESSAGE_MAP()

CServerDlg::CServerDlg(CWnd* pParent) : CTabPageDlg(IDD_SERVER, pParent)
{
}

void CServerDlg::DoDataExchange(CDataExchange* pDX)
{
    CTabPageDlg::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_HOST, m_wndHost);
    DDX_Control(pDX, IDC_TCP_PORT, m_wndTcpPort);
    DDX_Control(pDX, IDC_UDP_PORT, m_wndUdpPort);
    DDX_Control(pDX, IDC_CONNECT, m_btnConnect);
    DDX_Control(pDX, IDC_NICKNAME, m_wndNickName);
    DDX_Control(pDX, IDC_SERVER_PASSWORD, m_wndPassword);
    DDX_Control(pDX, IDC_LOGIN, m_btnLogin);
}

BOOL CServerDlg::OnInitDialog()
{
    CTabPageDlg::OnInitDialog();
    m_wndHost.SetWindowText(L"");
    m_wndTcpPort.SetWindowText(DEFAULT_TCP_PORT);
    m_wndUdpPort.SetWindowText(DEFAULT_UDP_PORT);
    m_wndNickName.SetWindowText(DEFAULT_NICKNAME);
    return TRUE;
}

void CServerDlg::UpdatePage()
{
    // Connecting counts as busy, so a pending attempt can be cancelled with the same button.
    BOOL busy = KIV_IsConnected(g_nEngineInstance) || KIV_IsConnecting(g_nEngineInstance);
    m_wndHost.EnableWindow(!busy);
    m_wndTcpPort.EnableWindow(!busy);
    m_wndUdpPort.EnableWindow(!busy);
    m_btnConnect.SetWindowText(busy ? L"Disconnect" : L"Connect");
    // Login needs a completed connection; while the engine is only connecting, the button stays
    // disabled.
    m_btnLogin.EnableWindow(KIV_IsConnected(g_nEngineInstance) ? TRUE : FALSE);
    // Authorized is masked by busy, so the login fields unlock once the connection is gone,
    // whatever the engine's authorized flag still says.
    BOOL authorized = KIV_IsAuthorized(g_nEngineInstance) && busy;
    m_wndNickName.EnableWindow(!authorized);
    m_wndPassword.EnableWindow(!authorized);
    m_btnLogin.SetWindowText(authorized ? L"Logout" : L"Login");
}

void CServerDlg::OnConnect()
{
    if (KIV_IsConnected(g_nEngineInstance) || KIV_IsConnecting(g_nEngineInstance)) {
        KIV_Disconnect(g_nEngineInstance);
    } else {
        CString host;
        CString tcpPort;
        CString udpPort;
        m_wndHost.GetWindowText(host);
        m_wndTcpPort.GetWindowText(tcpPort);
        m_wndUdpPort.GetWindowText(udpPort);
        // _wtoi gives 0 for text that is not a number; the two trailing zeros are the local TCP
        // and UDP ports.
        KIV_Connect(g_nEngineInstance, host, _wtoi(tcpPort), _wtoi(udpPort), 0, 0);
    }
    // The page is refreshed at once so the button reads Disconnect while the attempt runs.
    UpdatePage();
}

void CServerDlg::OnLogin()
{
    // Unlike UpdatePage, this tests the authorized flag alone, without the connection state.
    if (KIV_IsAuthorized(g_nEngineInstance)) {
        KIV_DoLogout(g_nEngineInstance);
    } else {
        CString nickName;
        CString password;
        m_wndNickName.GetWindowText(nickName);
        m_wndPassword.GetWindowText(password);
        KIV_DoLogin(g_nEngineInstance, nickName, password);
    }
}
