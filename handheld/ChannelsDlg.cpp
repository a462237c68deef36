#include "handheld/ChannelsDlg.h"

#include <algorithm>

#include "handheld/Engine.h"
#include "handheld/resource.h"

namespace {

// Deeper than any server nests its channels; stops a parent chain that loops.
const int MAX_CHANNEL_DEPTH = 64;

void RemoveAll(std::vector<LONG>& ids, LONG id)
{
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

BEGIN_MESSAGE_MAP(CChannelsDlg, CTabPageDlg)
    ON_BN_CLICKED(IDC_JOIN, &CChannelsDlg::OnJoin)
    ON_LBN_SELCHANGE(IDC_CHANNELS, &CChannelsDlg::OnChannelSelected)
    ON_LBN_SELCHANGE(IDC_USERS, &CChannelsDlg::OnUserSelected)
END_MESSAGE_MAP()

CChannelsDlg::CChannelsDlg(CWnd* pParent) : CTabPageDlg(IDD_CHANNELS, pParent)
{
}

void CChannelsDlg::DoDataExchange(CDataExchange* pDX)
{
    CTabPageDlg::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CHANNELS, m_wndChannels);
    DDX_Control(pDX, IDC_USERS, m_wndUsers);
    DDX_Control(pDX, IDC_CHANNEL_PATH, m_wndChannelPath);
    DDX_Control(pDX, IDC_CHANNEL_PASSWORD, m_wndPassword);
    DDX_Control(pDX, IDC_JOIN, m_btnJoin);
}

void CChannelsDlg::AddUser(LONG nUserID)
{
    m_userIDs.push_back(nUserID);
    UpdatePage();
}

void CChannelsDlg::AddChannel(LONG nChannelID)
{
    m_channelIDs.push_back(nChannelID);
    UpdatePage();
}

void CChannelsDlg::RemoveUser(LONG nUserID)
{
    RemoveAll(m_userIDs, nUserID);
    UpdatePage();
}

void CChannelsDlg::RemoveChannel(LONG nChannelID)
{
    RemoveAll(m_channelIDs, nChannelID);
    UpdatePage();
}

int CChannelsDlg::FindChannelItem(LONG nChannelID) const
{
    for (int row = 0; row < m_wndChannels.GetCount(); ++row) {
        if (static_cast<LONG>(m_wndChannels.GetItemData(row)) == nChannelID)
            return row;
    }
    return -1;
}

void CChannelsDlg::UpdatePage()
{
    m_wndChannels.ResetContent();
    m_wndUsers.ResetContent();
    BOOL connected = KIV_IsConnected(g_nEngineInstance);
    // What a past session announced is gone with it; a new one announces afresh.
    if (!connected && !KIV_IsConnecting(g_nEngineInstance)) {
        m_channelIDs.clear();
        m_userIDs.clear();
    }

    KIV_Channel channel = {};
    KIV_User user = {};
    for (LONG id : m_channelIDs) {
        if (!KIV_GetChannel(g_nEngineInstance, id, &channel))
            continue;  // no longer known to the engine
        int depth = 0;
        for (LONG parent = KIV_GetChannelParentID(g_nEngineInstance, id); parent >= 1 && depth < MAX_CHANNEL_DEPTH;
             parent = KIV_GetChannelParentID(g_nEngineInstance, parent))
            ++depth;
        int parentRow = FindChannelItem(channel.nParentID);
        int row;
        if (depth == 0) {
            row = m_wndChannels.AddString(channel.szName);
        } else {
            CString text;
            for (int i = 0; i < depth; ++i)
                text += L"- ";
            text += channel.szName;
            row = m_wndChannels.InsertString(parentRow + 1, text);
        }
        m_wndChannels.SetItemData(row, static_cast<DWORD_PTR>(static_cast<INT_PTR>(id)));
    }
    for (LONG id : m_userIDs) {
        if (KIV_GetUser(g_nEngineInstance, id, &user))
            m_wndUsers.AddString(user.szNickName);
    }

    m_btnJoin.EnableWindow(connected ? TRUE : FALSE);
    m_btnJoin.SetWindowText(KIV_GetMyChannelID(g_nEngineInstance) >= 1 ? L"Leave" : L"Join");
}

void CChannelsDlg::OnJoin()
{
    if (KIV_GetMyChannelID(g_nEngineInstance) < 1) {
        CString path;
        CString password;
        m_wndChannelPath.GetWindowText(path);
        m_wndPassword.GetWindowText(password);
        KIV_DoJoinChannel(g_nEngineInstance, path, password, L"", L"");
    } else {
        KIV_DoLeaveChannel(g_nEngineInstance);
    }
}

void CChannelsDlg::OnChannelSelected()
{
    int row = m_wndChannels.GetCurSel();
    if (row < 0)
        return;
    WCHAR path[KIV_STRLEN] = {};
    KIV_GetChannelPath(g_nEngineInstance, static_cast<LONG>(m_wndChannels.GetItemData(row)), path);
    m_wndChannelPath.SetWindowText(path);
}
