/*
 * Base constructor for the tab pages; it registers the program's resources before the page's
 * dialog is made.
 */
#include "handheld/TabPageDlg.h"

#include "handheld/resource.h"

CTabPageDlg::CTabPageDlg(UINT nIDTemplate, CWnd* pParent) : CDialog(nIDTemplate, pParent)
{
    CevrolaRegisterResources();
}
