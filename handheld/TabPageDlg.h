// What the main dialog's four tab pages share: each re-reads the engine's
// state when it is shown or an event concerns it, and Enter closes no page.
#pragma once

#include "platform/AfxWin.h"

class CTabPageDlg : public CDialog
{
public:
    CTabPageDlg(UINT nIDTemplate, CWnd* pParent);
    virtual void UpdatePage() = 0;

protected:
    void OnOK() override {}
};
