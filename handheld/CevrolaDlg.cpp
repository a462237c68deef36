/*
 * Runs the main dialog: it opens the engine bound to its own window, creates the four tab pages
 * and shows only the selected one. Engine event messages reach handlers through the message map.
 * Most handlers only raise a pending flag, asking for a refresh of the Channels page alone or of
 * every page. A few also update the Channels page's id lists, the own user id or the transmitting
 * status. WindowProc runs after each handler and decides when the pending refresh happens. OnOK or
 * OnDestroy closes the engine, and zeroing the instance keeps the second from closing it again.
 */
#include "handheld/CevrolaDlg.h"

#include <algorithm>

#include "events/include/KivVoIPMessages.h"
#include "handheld/Engine.h"
#include "handheld/resource.h"

// Engine instance shared by the pages and by the program's pending-event count. KIV_InitVoIP fills
// it through its pointer, and OnDestroy reads 0 as no engine left to close.
LONG g_nEngineInstance = 0;

namespace {

const wchar_t TRANSMITTING_TEXT[] = L"Transmitting";
const wchar_t NOT_TRANSMITTING_TEXT[] = L"Not transmitting";

bool IsEngineMessage(UINT message)
{
    // A plain numeric range: every id from the first to the last inclusive counts, whether or not
    // the map below has a handler for it.
    return message >= WM_KIVVOIP_CONNECTSUCCESS && message <= WM_KIVVOIP_USERAUDIODATA;
}

}  // namespace

// Channel add, update, remove and join ask only the Channels page to refresh; user, file, session
// and message events ask for every page. USERFORWARDED and COMMANDERROR are taken and dropped, and
// ids missing here fall through to CDialog.
BEGIN_MESSAGE_MAP(CCevrolaDlg, CDialog)
    ON_WM_DESTROY()
    ON_NOTIFY(TCN_SELCHANGE, IDC_TAB, &CCevrolaDlg::OnTabSelChange)
    ON_MESSAGE(WM_KIVVOIP_CONNECTSUCCESS, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_CONNECTFAILED, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_CONNECTIONLOST, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_ACCEPTED, &CCevrolaDlg::OnAccepted)
    ON_MESSAGE(WM_KIVVOIP_LOGGEDOUT, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_ADDCHANNEL, &CCevrolaDlg::OnAddChannel)
    ON_MESSAGE(WM_KIVVOIP_UPDATECHANNEL, &CCevrolaDlg::OnUpdateChannels)
    ON_MESSAGE(WM_KIVVOIP_REMOVECHANNEL, &CCevrolaDlg::OnRemoveChannel)
    ON_MESSAGE(WM_KIVVOIP_JOINEDCHANNEL, &CCevrolaDlg::OnUpdateChannels)
    ON_MESSAGE(WM_KIVVOIP_LEFTCHANNEL, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_ADDUSER, &CCevrolaDlg::OnAddUser)
    ON_MESSAGE(WM_KIVVOIP_UPDATEUSER, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_REMOVEUSER, &CCevrolaDlg::OnRemoveUser)
    ON_MESSAGE(WM_KIVVOIP_ADDFILE, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_REMOVEFILE, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_FILETRANSFERBEGIN, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_FILETRANSFERCOMPLETED, &CCevrolaDlg::OnFileTransferCompleted)
    ON_MESSAGE(WM_KIVVOIP_FILETRANSFERFAILED, &CCevrolaDlg::OnFileTransferFailed)
    ON_MESSAGE(WM_KIVVOIP_USERMESSAGE, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_CHANNELMESSAGE, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_USERTALKING, &CCevrolaDlg::OnUserTalking)
    ON_MESSAGE(WM_KIVVOIP_USERSTOPPEDTALKING, &CCevrolaDlg::OnUserStoppedTalking)
    ON_MESSAGE(WM_KIVVOIP_USERFORWARDED, &CCevrolaDlg::OnIgnore)
    ON_MESSAGE(WM_KIVVOIP_KICKED, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_SERVERUPDATE, &CCevrolaDlg::OnUpdateAll)
    ON_MESSAGE(WM_KIVVOIP_COMMANDERROR, &CCevrolaDlg::OnIgnore)
    ON_MESSAGE(WM_KIVVOIP_HOTKEYTOGGLE, &CCevrolaDlg::OnHotKeyToggle)
    ON_MESSAGE(WM_KIVVOIP_SOUNDDEVICEERROR, &CCevrolaDlg::OnSoundDeviceError)
END_MESSAGE_MAP()

CCevrolaDlg::CCevrolaDlg(CWnd* pParent)
    : CDialog(IDD_CEVROLA_DIALOG, pParent), m_soundDlg(this), m_serverDlg(this), m_channelsDlg(this),
      m_filesDlg(this)
{
    // Must precede DoModal, which looks up the IDD_CEVROLA_DIALOG template. Registration runs
    // once, so a second dialog does not register again.
    CevrolaRegisterResources();
    // Without an application object the icon stays null, and OnInitDialog passes that null on to
    // SetIcon.
    m_hIcon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : nullptr;
}

CCevrolaDlg::~CCevrolaDlg()
{
    if (m_hWnd != nullptr)
        DestroyWindow();
}

void CCevrolaDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    // Attaches m_wndTab to the template's IDC_TAB control; the pages are laid out against it.
    DDX_Control(pDX, IDC_TAB, m_wndTab);
}

BOOL CCevrolaDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    CenterWindow();

    // The dialog's handle is what the engine posts its events to. On failure only a box is shown;
    // the dialog still runs.
    if (!KIV_InitVoIP(m_hWnd, FALSE, &g_nEngineInstance))
        MessageBox(L"Failed to initialize Velmoran", L"Initialization", MB_ICONERROR);
    // Starting state; only ShowTransmitting changes the text later.
    AfxSetStatusText(NOT_TRANSMITTING_TEXT);

    // Tab index i must match position i in m_pages, which ShowSelectedPage relies on.
    m_wndTab.InsertItem(0, L"Sound");
    m_wndTab.InsertItem(1, L"Server");
    m_wndTab.InsertItem(2, L"Channels");
    m_wndTab.InsertItem(3, L"Files");

    const struct
    {
        CTabPageDlg* page;
        UINT nIDTemplate;
    } pages[] = {{&m_soundDlg, IDD_SOUND}, {&m_serverDlg, IDD_SERVER}, {&m_channelsDlg, IDD_CHANNELS},
                 {&m_filesDlg, IDD_FILES}};
    for (const auto& entry : pages) {
        // Each page is a child of this dialog, built from its own template. SetWindowPos orders it
        // against the tab control without moving or resizing it.
        entry.page->Create(entry.nIDTemplate, this);
        entry.page->SetWindowPos(&m_wndTab, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    }
    // Pages enter m_pages only once all are created, so every page loop sees created windows only.
    for (const auto& entry : pages)
        m_pages.push_back(entry.page);
    ShowSelectedPage();
    return TRUE;
}

void CCevrolaDlg::ShowSelectedPage()
{
    // GetCurSel gives -1 when no tab is selected, and then every page is hidden.
    int selected = m_wndTab.GetCurSel();
    for (size_t i = 0; i < m_pages.size(); ++i) {
        if (static_cast<int>(i) == selected) {
            // Refreshed just before it is shown, so it shows the engine's current state.
            m_pages[i]->UpdatePage();
            m_pages[i]->ShowWindow(SW_SHOW);
        } else {
            m_pages[i]->ShowWindow(SW_HIDE);
        }
    }
}

void CCevrolaDlg::UpdateAllPages()
{
    // Hidden pages are refreshed as well.
    for (CTabPageDlg* page : m_pages)
        page->UpdatePage();
}

void CCevrolaDlg::FlushPageUpdates()
{
    // Both flags are cleared before refreshing, so a request raised during the refresh waits for
    // the next flush instead of being lost. An all-pages request covers the Channels page too.
    const bool all = m_allPagesUpdatePending;
    const bool channels = m_channelsUpdatePending;
    m_allPagesUpdatePending = false;
    m_channelsUpdatePending = false;
    if (!all && !channels)
        return;
    const auto start = std::chrono::steady_clock::now();
    if (all)
        UpdateAllPages();
    else
        m_channelsDlg.UpdatePage();
    m_lastPageUpdate = std::chrono::steady_clock::now();
    // Example: a refresh that took 30 ms makes the next burst wait 4 × 30 = 120 ms. One that took
    // 5 ms gives 20 ms, below the floor, so 50 ms.
    m_burstUpdateInterval =
        std::max<std::chrono::steady_clock::duration>(BURST_UPDATE_INTERVAL, 4 * (m_lastPageUpdate - start));
}

LRESULT CCevrolaDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The handler runs first, so the flags it raises are already set when the test below looks at
    // them.
    LRESULT result = CDialog::WindowProc(message, wParam, lParam);
    // Every engine message may end a batch, the ones no handler takes too.
    if (IsEngineMessage(message) && (m_channelsUpdatePending || m_allPagesUpdatePending) &&
        (KIV_GetPendingEventCount(g_nEngineInstance) == 0 ||
         std::chrono::steady_clock::now() - m_lastPageUpdate >= m_burstUpdateInterval))
        FlushPageUpdates();
    return result;
}

void CCevrolaDlg::OnTabSelChange(NMHDR*, LRESULT* pResult)
{
    // The tab control reads 0 as handled.
    ShowSelectedPage();
    *pResult = 0;
}

void CCevrolaDlg::OnOK()
{
    // The engine closes before the dialog ends, and zeroing the instance tells OnDestroy it is
    // already closed.
    KIV_CloseVoIP(g_nEngineInstance);
    g_nEngineInstance = 0;
    CDialog::OnOK();
}

void CCevrolaDlg::OnDestroy()
{
    // Cancel ends the dialog too; the engine must not outlive it.
    if (g_nEngineInstance != 0) {
        KIV_CloseVoIP(g_nEngineInstance);
        g_nEngineInstance = 0;
    }
    // Emptied so that no later page loop reaches pages whose windows are gone.
    m_pages.clear();
}

LRESULT CCevrolaDlg::OnUpdateAll(WPARAM, LPARAM)
{
    // Only records the request; WindowProc decides when the refresh runs.
    RequestAllPagesUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnIgnore(WPARAM, LPARAM)
{
    return 1;
}

LRESULT CCevrolaDlg::OnAddChannel(WPARAM wParam, LPARAM)
{
    // wParam carries the channel id. It enters the page's list before the refresh, so
    // PlaceChannelRows finds it.
    m_channelsDlg.AddChannel(static_cast<LONG>(wParam));
    RequestChannelsUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnUpdateChannels(WPARAM, LPARAM)
{
    RequestChannelsUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnRemoveChannel(WPARAM wParam, LPARAM)
{
    m_channelsDlg.RemoveChannel(static_cast<LONG>(wParam));
    RequestChannelsUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnAddUser(WPARAM wParam, LPARAM)
{
    m_channelsDlg.AddUser(static_cast<LONG>(wParam));
    // A user change can show on any page, so every page is marked.
    RequestAllPagesUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnRemoveUser(WPARAM wParam, LPARAM)
{
    m_channelsDlg.RemoveUser(static_cast<LONG>(wParam));
    RequestAllPagesUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnFileTransferCompleted(WPARAM, LPARAM)
{
    MessageBox(L"File download completed");
    return 1;
}

LRESULT CCevrolaDlg::OnFileTransferFailed(WPARAM, LPARAM lParam)
{
    // lParam carries the engine's error code, turned into text in a zeroed KIV_STRLEN buffer.
    WCHAR error[KIV_STRLEN] = {};
    KIV_GetErrorMessage(static_cast<LONG>(lParam), error);
    CString text(L"Failed to start file transfer. Error message:\r\n");
    text += error;
    MessageBox(text, L"File download", MB_ICONERROR);
    return 1;
}

LRESULT CCevrolaDlg::OnSoundDeviceError(WPARAM, LPARAM)
{
    m_soundDlg.OnSoundDeviceError();
    return 1;
}

LRESULT CCevrolaDlg::OnHotKeyToggle(WPARAM, LPARAM lParam)
{
    // A nonzero lParam means the hotkey went down, so transmitting starts; zero stops it.
    BOOL ok = lParam != 0 ? KIV_StartTransmitting(g_nEngineInstance) : KIV_StopTransmitting(g_nEngineInstance);
    // True only when a start succeeded. Example: lParam 1 with a failed start gives false, and the
    // status stays "Not transmitting" unless voice activation is sending.
    m_bPushToTalk = lParam != 0 && ok;
    ShowTransmitting();
    return 1;
}

LRESULT CCevrolaDlg::OnAccepted(WPARAM wParam, LPARAM)
{
    // wParam is the own user id, which the talking handlers compare against.
    m_nMyUserID = static_cast<LONG>(wParam);
    RequestAllPagesUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnUserTalking(WPARAM wParam, LPARAM)
{
    // Only the own user's talking changes the status; every user's talking still marks the pages.
    if (static_cast<LONG>(wParam) == m_nMyUserID) {
        m_bVoiceActive = true;
        ShowTransmitting();
    }
    RequestAllPagesUpdate();
    return 1;
}

LRESULT CCevrolaDlg::OnUserStoppedTalking(WPARAM wParam, LPARAM)
{
    if (static_cast<LONG>(wParam) == m_nMyUserID) {
        m_bVoiceActive = false;
        ShowTransmitting();
    }
    RequestAllPagesUpdate();
    return 1;
}

void CCevrolaDlg::ShowTransmitting()
{
    // Either push-to-talk or voice activation is enough to show "Transmitting".
    AfxSetStatusText(m_bPushToTalk || m_bVoiceActive ? TRANSMITTING_TEXT : NOT_TRANSMITTING_TEXT);
}
