/*
 * Maintains the Channels page's own record of announced channel and user ids. Each list is a
 * vector that keeps announce order plus a set that rejects repeats, both filled by the main
 * dialog's add and remove handlers. UpdatePage rebuilds both list boxes from scratch.
 * PlaceChannelRows reads channel records from the engine in batches and orders them as an indented
 * tree. FillUsers then lists the own channel's members. Selecting a channel copies its engine path
 * into the path box, and the Join button joins that path or leaves the current channel.
 */
#include "handheld/ChannelsDlg.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "handheld/Engine.h"
#include "handheld/resource.h"

namespace {

// Deeper than any server nests its channels; stops a parent chain that loops.
const int MAX_CHANNEL_DEPTH = 64;
// Records read from the engine per call: one hold of its lock each.
const size_t RECORDS_PER_READ = 64;

void RemoveAll(std::vector<LONG>& ids, LONG id)
{
    // Erase-remove drops every copy of the id, not just the first.
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Whether `first` comes before `second`, walking from `first`: only an id
// listed twice asks.
template <typename Iterator>
bool Precedes(Iterator first, Iterator second, Iterator end)
{
    // Linear in the distance from first; it reaches end without meeting second when second lies
    // before first.
    for (Iterator it = first; it != end; ++it) {
        if (it == second)
            return true;
    }
    return false;
}

}  // namespace

// Selection changes in either list box reach these handlers because of the templates' LBS_NOTIFY
// style.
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
    // Binds the template's controls by id; UpdatePage and the handlers work only through these
    // members.
    DDX_Control(pDX, IDC_CHANNELS, m_wndChannels);
    DDX_Control(pDX, IDC_USERS, m_wndUsers);
    DDX_Control(pDX, IDC_CHANNEL_PATH, m_wndChannelPath);
    DDX_Control(pDX, IDC_CHANNEL_PASSWORD, m_wndPassword);
    DDX_Control(pDX, IDC_JOIN, m_btnJoin);
}

// An id announced again is still one user or channel: listed once.
void CChannelsDlg::AddUser(LONG nUserID)
{
    // insert() reports false for an id already held, so the vector never gets a duplicate.
    if (m_userIDSet.insert(nUserID).second)
        m_userIDs.push_back(nUserID);
}

void CChannelsDlg::AddChannel(LONG nChannelID)
{
    if (m_channelIDSet.insert(nChannelID).second)
        m_channelIDs.push_back(nChannelID);
}

void CChannelsDlg::RemoveUser(LONG nUserID)
{
    // Only an id the set actually held is searched for in the vector.
    if (m_userIDSet.erase(nUserID) > 0)
        RemoveAll(m_userIDs, nUserID);
}

void CChannelsDlg::RemoveChannel(LONG nChannelID)
{
    if (m_channelIDSet.erase(nChannelID) > 0)
        RemoveAll(m_channelIDs, nChannelID);
}

int CChannelsDlg::FindChannelItem(LONG nChannelID) const
{
    auto found = m_channelRows.find(nChannelID);
    // -1 when the channel got no row in the last refresh.
    return found != m_channelRows.end() ? found->second : -1;
}

void CChannelsDlg::PlaceChannelRows(Rows& rows)
{
    // Each channel goes right after its parent's first row (at the top when
    // the parent has none), one at the root at the end. A channel's depth is
    // its parent's plus one (parents are announced first): only a channel
    // whose parent has no row asks the engine to walk up its chain.
    std::unordered_map<LONG, Rows::iterator> firstRows;
    // Depth of each channel placed so far, read by its children.
    std::unordered_map<LONG, int> depthOf;
    std::vector<KIV_Channel>& records = m_channelRecords;
    // A buffer for one batch, kept in a member so later refreshes reuse it.
    records.resize(RECORDS_PER_READ);
    // Example: 150 ids are read as 64, 64 and then 22 records.
    for (size_t start = 0; start < m_channelIDs.size(); start += RECORDS_PER_READ) {
        const size_t count = std::min(RECORDS_PER_READ, m_channelIDs.size() - start);
        // On a failed read the rows placed so far stay and the remaining channels are left out.
        if (!KIV_GetChannels(g_nEngineInstance, static_cast<LONG>(count), &m_channelIDs[start], records.data(),
                             nullptr))
            return;
        for (size_t i = 0; i < count; ++i) {
            const KIV_Channel& channel = records[i];
            if (channel.nChannelID == 0)
                continue;  // no longer known to the engine
            int depth = 0;
            if (channel.nParentID != 0) {
                auto parentDepth = depthOf.find(channel.nParentID);
                LONG walked = 1;
                KIV_Channel alone = {};
                // The parent's known depth plus one comes first. Failing that, a one-channel
                // read's last argument gives the depth, and if that read fails too the channel is
                // placed one level deep.
                if (parentDepth != depthOf.end())
                    depth = parentDepth->second + 1;
                else if (KIV_GetChannels(g_nEngineInstance, 1, &m_channelIDs[start + i], &alone, &walked))
                    depth = static_cast<int>(walked);
                else
                    depth = 1;
                // Caps the indentation at 64 levels.
                depth = std::min(depth, MAX_CHANNEL_DEPTH);
            }
            depthOf[channel.nChannelID] = depth;
            Rows::iterator at = rows.end();
            CString text;
            if (depth > 0) {
                auto parent = firstRows.find(channel.nParentID);
                // Example: root A is appended, giving [A]. Child B goes after A's row, giving [A,
                // B]. A later child C of A also goes right after A, giving [A, C, B].
                at = parent != firstRows.end() ? std::next(parent->second) : rows.begin();
                // Two characters per level: depth 2 gives "- - name".
                for (int level = 0; level < depth; ++level)
                    text += L"- ";
            }
            text += channel.szName;
            const LONG id = m_channelIDs[start + i];
            Rows::iterator row = rows.insert(at, Row{id, text});
            auto first = firstRows.find(id);
            // Keeps whichever row of this id lies first, so children follow that row.
            if (first == firstRows.end())
                firstRows.emplace(id, row);
            else if (Precedes(row, first->second, rows.end()))
                first->second = row;
        }
    }
}

void CChannelsDlg::FillUsers(LONG myChannel)
{
    // The own channel's members, in the order they were announced.
    if (myChannel < 1)
        return;
    LONG count = 0;
    // The buffer always holds at least one batch.
    m_memberIDs.resize(std::max<size_t>(m_memberIDs.size(), RECORDS_PER_READ));
    if (!KIV_GetChannelUsers(g_nEngineInstance, myChannel, static_cast<LONG>(m_memberIDs.size()), m_memberIDs.data(),
                             &count))
        return;
    // count is compared with the buffer size: more members than slots grows the buffer to count
    // and asks again. Example: 100 members against 64 slots leads to a second read into 100 slots.
    if (static_cast<size_t>(count) > m_memberIDs.size()) {
        m_memberIDs.resize(static_cast<size_t>(count));
        if (!KIV_GetChannelUsers(g_nEngineInstance, myChannel, count, m_memberIDs.data(), &count))
            return;
        // Never reads past the buffer, even if the second call reports more than it has room for.
        count = std::min(count, static_cast<LONG>(m_memberIDs.size()));
    }
    // Members are shown in this page's announce order, and a member never announced is left out.
    const std::unordered_set<LONG> members(m_memberIDs.begin(), m_memberIDs.begin() + count);
    std::vector<LONG> shown;
    for (LONG id : m_userIDs) {
        if (members.count(id) > 0)
            shown.push_back(id);
    }

    std::vector<KIV_User>& records = m_userRecords;
    records.resize(RECORDS_PER_READ);
    for (size_t start = 0; start < shown.size(); start += RECORDS_PER_READ) {
        const size_t batch = std::min(RECORDS_PER_READ, shown.size() - start);
        if (!KIV_GetUsers(g_nEngineInstance, static_cast<LONG>(batch), &shown[start], records.data()))
            return;
        for (size_t i = 0; i < batch; ++i) {
            // A record with id 0 is skipped.
            if (records[i].nUserID != 0)
                m_wndUsers.AddString(records[i].szNickName);
        }
    }
}

void CChannelsDlg::UpdatePage()
{
    // Both boxes and the id-to-row map start empty, so rows from a past refresh never remain.
    m_wndChannels.ResetContent();
    m_wndUsers.ResetContent();
    m_channelRows.clear();
    BOOL connected = KIV_IsConnected(g_nEngineInstance);
    // What a past session announced is gone with it; a new one announces afresh.
    if (!connected && !KIV_IsConnecting(g_nEngineInstance)) {
        m_channelIDs.clear();
        m_userIDs.clear();
        m_channelIDSet.clear();
        m_userIDSet.clear();
    }

    Rows rows;
    PlaceChannelRows(rows);
    for (const Row& placed : rows) {
        const int row = m_wndChannels.AddString(placed.text);
        // Each row carries its channel id, widened through INT_PTR; OnChannelSelected narrows it
        // back to LONG.
        m_wndChannels.SetItemData(row, static_cast<DWORD_PTR>(static_cast<INT_PTR>(placed.channelID)));
        // Valid because the channel box does not sort: row numbers follow insertion order.
        m_channelRows.emplace(placed.channelID, row);
    }
    const LONG myChannel = KIV_GetMyChannelID(g_nEngineInstance);
    FillUsers(myChannel);

    // Joining or leaving needs a connection; the label follows whether a channel is joined.
    m_btnJoin.EnableWindow(connected ? TRUE : FALSE);
    m_btnJoin.SetWindowText(myChannel >= 1 ? L"Leave" : L"Join");
}

void CChannelsDlg::OnJoin()
{
    // Checked again at click time, since the label shows the state of the last refresh.
    if (KIV_GetMyChannelID(g_nEngineInstance) < 1) {
        CString path;
        CString password;
        m_wndChannelPath.GetWindowText(path);
        m_wndPassword.GetWindowText(password);
        // The last two arguments are passed as empty strings.
        KIV_DoJoinChannel(g_nEngineInstance, path, password, L"", L"");
    } else {
        KIV_DoLeaveChannel(g_nEngineInstance);
    }
}

void CChannelsDlg::OnChannelSelected()
{
    // -1 when no row is selected.
    int row = m_wndChannels.GetCurSel();
    if (row < 0)
        return;
    WCHAR path[KIV_STRLEN] = {};
    // The row's item data gives the channel id, and the engine writes that channel's path into the
    // buffer.
    KIV_GetChannelPath(g_nEngineInstance, static_cast<LONG>(m_wndChannels.GetItemData(row)), path);
    m_wndChannelPath.SetWindowText(path);
}
