// The Channels page: the server's channels as an indented tree, the users the
// engine has announced, join and leave. Its id lists are the page's only
// memory of what exists; the main dialog feeds them from the engine's events.
#pragma once

#include <vector>

#include "handheld/TabPageDlg.h"

class CChannelsDlg : public CTabPageDlg
{
public:
    explicit CChannelsDlg(CWnd* pParent = nullptr);
    void UpdatePage() override;

    void AddUser(LONG nUserID);
    void AddChannel(LONG nChannelID);
    void RemoveUser(LONG nUserID);
    void RemoveChannel(LONG nChannelID);
    int FindChannelItem(LONG nChannelID) const;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* pDX) override;

    afx_msg void OnJoin();
    afx_msg void OnChannelSelected();
    afx_msg void OnUserSelected() {}

    CListBox m_wndChannels;
    CListBox m_wndUsers;
    CEdit m_wndChannelPath;
    CEdit m_wndPassword;
    CButton m_btnJoin;

    std::vector<LONG> m_userIDs;
    std::vector<LONG> m_channelIDs;
};
