// The Server page: connect and disconnect, log in and out.
#pragma once

#include "handheld/TabPageDlg.h"

// Holds the Server page's controls, which DoDataExchange binds; connection and login state are
// read from the engine each time, so the page keeps no state beyond its widgets.
class CServerDlg : public CTabPageDlg
{
public:
    explicit CServerDlg(CWnd* pParent = nullptr);
    void UpdatePage() override;
    BOOL OnInitDialog() override;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* pDX) override;

    afx_msg void OnConnect();
    afx_msg void OnLogin();

    CEdit m_wndHost;
    CEdit m_wndTcpPort;
    CEdit m_wndUdpPort;
    CButton m_btnConnect;
    CEdit m_wndNickName;
    CEdit m_wndPassword;
    CButton m_btnLogin;
};
