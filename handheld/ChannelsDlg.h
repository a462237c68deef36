// The Channels page: the server's channels as an indented tree, the users of
// the own channel, join and leave. Its id lists are the page's only memory of
// what was announced; the main dialog feeds them from the engine's events.
// Each id is listed once however often it is announced, and a user is shown
// while the engine holds it as a member of the own channel (a server that
// shows all users announces every channel's users).
#pragma once

#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "handheld/TabPageDlg.h"
#include "flat/include/KivVoIPCE.h"

class CChannelsDlg : public CTabPageDlg
{
public:
    explicit CChannelsDlg(CWnd* pParent = nullptr);
    void UpdatePage() override;

    // These change the id lists only: the owner refreshes the page once the
    // engine's batch of messages has been taken in.
    void AddUser(LONG nUserID);
    void AddChannel(LONG nChannelID);
    void RemoveUser(LONG nUserID);
    void RemoveChannel(LONG nChannelID);
    int FindChannelItem(LONG nChannelID) const;
    // The users announced and not removed.
    size_t GetAnnouncedUserCount() const { return m_userIDs.size(); }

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

    // In the order announced, each id once; the sets find an id again
    // without a walk of thousands.
    std::vector<LONG> m_userIDs;
    std::vector<LONG> m_channelIDs;
    std::unordered_set<LONG> m_userIDSet;
    std::unordered_set<LONG> m_channelIDSet;

private:
    struct Row
    {
        LONG channelID;
        CString text;
    };
    typedef std::list<Row> Rows;

    // The rows in list order, built before the list box is filled once.
    void PlaceChannelRows(Rows& rows);
    void FillUsers(LONG myChannel);

    // Where the engine's records are read into, kept between refreshes.
    std::vector<KIV_Channel> m_channelRecords;
    std::vector<KIV_User> m_userRecords;
    std::vector<LONG> m_memberIDs;
    // The first row of each channel in the list box.
    std::unordered_map<LONG, int> m_channelRows;
};
