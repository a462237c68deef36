// The Files page: the joined channel's files, sorted by name; download,
// upload and delete.
#pragma once

#include "handheld/TabPageDlg.h"

class CFilesDlg : public CTabPageDlg
{
public:
    explicit CFilesDlg(CWnd* pParent = nullptr);
    void UpdatePage() override;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* pDX) override;

    afx_msg void OnDownload();
    afx_msg void OnUpload();
    afx_msg void OnDelete();

    CListBox m_wndFiles;
};
