/*
 * Lists the files of the channel the user is in and acts on the selected one. UpdatePage rebuilds
 * the list box from the engine and stores each file's id as the row's item data. Download and
 * delete read that id back from the current row, so they act on the list as it was last filled
 * rather than on a fresh query. Upload passes only a local path to the engine. Download and delete
 * check for a selection first and report a missing one in a message box.
 */
#include "handheld/FilesDlg.h"

#include "handheld/Engine.h"
#include "handheld/resource.h"

namespace {

// The server's name may carry folders; only its last part is offered, so a
// save never lands outside the folder the user picks.
CString LastPathComponent(const wchar_t* name)
{
    // Example: "docs/a/b.txt" is cut at the last slash and gives "b.txt"; a name with no slash or
    // backslash is returned whole.
    std::wstring text(name);
    size_t cut = text.find_last_of(L"/\\");
    return cut == std::wstring::npos ? CString(text) : CString(text.substr(cut + 1));
}

}  // namespace

BEGIN_MESSAGE_MAP(CFilesDlg, CTabPageDlg)
    ON_BN_CLICKED(IDC_DOWNLOAD, &CFilesDlg::OnDownload)
    ON_BN_CLICKED(IDC_UPLOAD, &CFilesDlg::OnUpload)
    ON_BN_CLICKED(IDC_DELETE, &CFilesDlg::OnDelete)
END_MESSAGE_MAP()

CFilesDlg::CFilesDlg(CWnd* pParent) : CTabPageDlg(IDD_FILES, pParent)
{
}

void CFilesDlg::DoDataExchange(CDataExchange* pDX)
{
    CTabPageDlg::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_FILES, m_wndFiles);
}

void CFilesDlg::UpdatePage()
{
    // The list is cleared first so that ids from a channel left since the last refresh never
    // linger as rows.
    m_wndFiles.ResetContent();
    LONG channelID = KIV_GetMyChannelID(g_nEngineInstance);
    LONG count = 0;
    // count starts at 0, so if the engine writes nothing the loop adds no rows.
    KIV_GetChannelFilesCount(g_nEngineInstance, channelID, &count);
    for (LONG i = 0; i < count; ++i) {
        LONG fileID = 0;
        KIV_GetChannelFileID(g_nEngineInstance, channelID, i, &fileID);
        KIV_FileInfo info = {};
        KIV_GetChannelFileInfo(g_nEngineInstance, fileID, &info);
        int row = m_wndFiles.AddString(info.szFileName);
        // The id is kept in the row's item data, widened through INT_PTR so that a negative id
        // keeps its sign; OnDownload and OnDelete narrow it back.
        m_wndFiles.SetItemData(row, static_cast<DWORD_PTR>(static_cast<INT_PTR>(fileID)));
    }
}

void CFilesDlg::OnDownload()
{
    int row = m_wndFiles.GetCurSel();
    if (row < 0) {
        MessageBox(L"No file selected", L"Download", MB_ICONERROR);
        return;
    }
    // This is the id that UpdatePage stored; the file's info is read again so the suggested name
    // is the current one.
    LONG fileID = static_cast<LONG>(m_wndFiles.GetItemData(row));
    KIV_FileInfo info = {};
    KIV_GetChannelFileInfo(g_nEngineInstance, fileID, &info);
    // Opens in save mode with an overwrite prompt, and the suggested name is only the last part of
    // the server's name.
    CFileDialog dialog(FALSE, nullptr, LastPathComponent(info.szFileName), OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       L"All Files (*.*)|*.*||", this);
    if (dialog.DoModal() != IDOK)
        return;
    if (!KIV_DoRecvFile(g_nEngineInstance, fileID, dialog.GetPathName()))
        MessageBox(L"Failed to download file", L"Download", MB_ICONERROR);
}

void CFilesDlg::OnUpload()
{
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, L"All files (*.*)|*.*|", this);
    if (dialog.DoModal() != IDOK)
        return;
    if (!KIV_DoSendFile(g_nEngineInstance, dialog.GetPathName()))
        MessageBox(L"Failed to send file.", L"Upload", MB_ICONERROR);
}

void CFilesDlg::OnDelete()
{
    int row = m_wndFiles.GetCurSel();
    if (row < 0) {
        MessageBox(L"No file selected", L"Delete", MB_ICONERROR);
        return;
    }
    KIV_DoDeleteFile(g_nEngineInstance, static_cast<LONG>(m_wndFiles.GetItemData(row)));
}
