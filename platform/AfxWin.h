// The handheld's dialog framework: an application object, dialogs built from
// templates held as data, message maps, and the common controls, all over the
// windows and message queues of WinUser.h. What a person sees and does goes
// through a front end (AfxTerminal.h draws in a terminal or reads lines); with
// none installed, message boxes answer IDOK and file dialogs are cancelled.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinUser.h"

#define afx_msg

// A wide text with the few operations the dialogs use.
class CString : public std::wstring
{
public:
    CString() = default;
    CString(const wchar_t* text) : std::wstring(text != nullptr ? text : L"") {}
    CString(const std::wstring& text) : std::wstring(text) {}
    operator LPCWSTR() const { return c_str(); }
    int GetLength() const { return static_cast<int>(size()); }
    bool IsEmpty() const { return empty(); }
    void Format(LPCWSTR format, ...);
};

// Control kinds by window class, as a template names them.
#define WC_BUTTONW L"Button"
#define WC_EDITW L"Edit"
#define WC_STATICW L"Static"
#define WC_LISTBOXW L"ListBox"
#define WC_COMBOBOXW L"ComboBox"
#define TRACKBAR_CLASSW L"msctls_trackbar32"
#define WC_TABCONTROLW L"SysTabControl32"

#define BS_PUSHBUTTON 0x0000L
#define BS_DEFPUSHBUTTON 0x0001L
#define BS_AUTOCHECKBOX 0x0003L
#define BS_GROUPBOX 0x0007L
#define BS_AUTORADIOBUTTON 0x0009L
#define BS_TYPEMASK 0x000FL
#define ES_PASSWORD 0x0020L
#define ES_AUTOHSCROLL 0x0080L
#define ES_READONLY 0x0800L
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_SORT 0x0100L
#define TBS_AUTOTICKS 0x0001L
#define SS_LEFT 0x0000L

// One control of a dialog template; positions and sizes in dialog units.
struct AfxDialogItem
{
    LPCWSTR className;
    int id;
    LPCWSTR text;
    DWORD style;
    short x;
    short y;
    short cx;
    short cy;
};

struct AfxDialogTemplate
{
    UINT id;
    LPCWSTR caption;
    short cx;
    short cy;
    WORD fontSize;
    LPCWSTR fontName;
    const AfxDialogItem* items;
    size_t count;
};

// The program's dialog resources; a template registered twice keeps the first.
void AfxRegisterDialogTemplate(const AfxDialogTemplate* pTemplate);
const AfxDialogTemplate* AfxFindDialogTemplate(UINT nIDTemplate);

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
#define MB_OK 0x0000L
#define MB_OKCANCEL 0x0001L
#define MB_YESNO 0x0004L
#define MB_ICONERROR 0x0010L
#define MB_ICONMASK 0x00F0L
#define MB_ICONINFORMATION 0x0040L

#define BN_CLICKED 0
#define EN_CHANGE 0x0300
#define LBN_SELCHANGE 1
#define CBN_SELCHANGE 1
#define LB_ERR (-1)
#define CB_ERR (-1)
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))

struct NMHDR
{
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;
#define NM_CUSTOMDRAW ((UINT)-12)
#define TCN_SELCHANGE ((UINT)-551)
#define TCN_SELCHANGING ((UINT)-552)

#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_CLICK 0x00F5
#define EM_SETREADONLY 0x00CF
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_ADDSTRING 0x0143
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_RESETCONTENT 0x014B
#define CB_SETCURSEL 0x014E
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TB_THUMBPOSITION 4
#define TCM_GETITEMCOUNT 0x1304
#define TCM_GETCURSEL 0x130B
#define TCM_SETCURSEL 0x130C
#define TCM_INSERTITEMW 0x133E
#define TCM_GETITEMW 0x133C
#define TCIF_TEXT 0x0001

struct TCITEMW
{
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};

class CWnd;
class CDialog;
class CDataExchange;

// One entry of a message map; the thunk casts the window to the class that wrote the entry.
typedef void (*AFX_PMSG_THUNK)(CWnd* pWnd, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
struct AFX_MSGMAP_ENTRY
{
    UINT nMessage;
    UINT nCode;
    UINT nID;
    AFX_PMSG_THUNK pfn;
};
struct AFX_MSGMAP
{
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                           \
protected:                                              \
    static const AFX_MSGMAP* GetThisMessageMap();       \
    const AFX_MSGMAP* GetMessageMap() const override;   \
                                                        \
public:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                          \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }   \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                     \
    {                                                                                   \
        typedef theClass ThisClass;                                                     \
        typedef baseClass TheBaseClass;                                                 \
        (void)sizeof(ThisClass*);                                                       \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                               \
    {0, 0, 0, nullptr}};                                                                \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, _messageEntries}; \
    return &messageMap;                                                                 \
    }

#define ON_COMMAND_NOTIFY_(code, id, memberFxn)                                                      \
    {WM_COMMAND, (UINT)(code), (UINT)(id), [](CWnd* w, WPARAM, LPARAM, LRESULT*) {                  \
         (static_cast<ThisClass*>(w)->*(memberFxn))();                                               \
     }},
#define ON_BN_CLICKED(id, memberFxn) ON_COMMAND_NOTIFY_(BN_CLICKED, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_COMMAND_NOTIFY_(LBN_SELCHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_COMMAND_NOTIFY_(CBN_SELCHANGE, id, memberFxn)
#define ON_COMMAND(id, memberFxn) ON_COMMAND_NOTIFY_(0, id, memberFxn)
#define ON_NOTIFY(code, id, memberFxn)                                                              \
    {WM_NOTIFY, (UINT)(code), (UINT)(id), [](CWnd* w, WPARAM, LPARAM lp, LRESULT* r) {              \
         (static_cast<ThisClass*>(w)->*(memberFxn))(reinterpret_cast<NMHDR*>(lp), r);                \
     }},
#define ON_MESSAGE(message, memberFxn)                                                              \
    {(UINT)(message), 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp, LRESULT* r) {                         \
         *r = (static_cast<ThisClass*>(w)->*(memberFxn))(wp, lp);                                    \
     }},
#define ON_WM_DESTROY()                                                                             \
    {WM_DESTROY, 0, 0, [](CWnd* w, WPARAM, LPARAM, LRESULT*) { static_cast<ThisClass*>(w)->OnDestroy(); }},

class CWnd
{
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandlePermanent(HWND hWnd);

    // Ties this object to an existing window (a control) without taking its messages.
    BOOL Attach(HWND hWnd);
    HWND Detach();

    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    CWnd* GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, LPCWSTR text);
    int GetDlgItemText(int nID, CString& text) const;
    void SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }
    void GetWindowText(CString& text) const;
    BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    void CenterWindow() {}
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);
    virtual BOOL DestroyWindow();

    HWND m_hWnd = nullptr;

    // The windows a dialog made from its template, in template order, and the
    // dialogs made as its children, in creation order: what a front end draws.
    std::vector<HWND> m_templateControls;
    std::vector<CDialog*> m_childDialogs;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void PostNcDestroy() {}
    // Finds the message-map entry for the message; TRUE when one handled it.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    friend class CDialog;

private:
    mutable std::map<int, std::unique_ptr<CWnd>> m_itemWrappers;
    bool m_owned = false;  // the window's messages come to this object
};

class CDataExchange
{
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd
{
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Runs the dialog until EndDialog; answers its result (-1 when it could not be made).
    virtual INT_PTR DoModal();
    // A modeless dialog (a child when pParentWnd is a dialog).
    virtual BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    void EndDialog(int nResult);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    virtual BOOL OnInitDialog();
    bool IsModalRunning() const { return m_modalRunning; }
    bool IsModalEnded() const { return m_modalEnded; }
    const AfxDialogTemplate* GetTemplate() const { return m_pTemplate; }

protected:
    DECLARE_MESSAGE_MAP()
    virtual void DoDataExchange(CDataExchange* /*pDX*/) {}
    virtual void OnOK();
    virtual void OnCancel();
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    UINT m_nIDHelp;
    CWnd* m_pParentWnd;

private:
    BOOL CreateFromTemplate(CWnd* pParentWnd, bool child);

    const AfxDialogTemplate* m_pTemplate = nullptr;
    bool m_modalRunning = false;
    bool m_modalEnded = false;
    int m_modalResult = -1;
};

class CButton : public CWnd
{
public:
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int nCheck) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck)); }
};

class CEdit : public CWnd
{
public:
    BOOL SetReadOnly(BOOL bReadOnly = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, bReadOnly)); }
};

class CStatic : public CWnd
{
};

class CListBox : public CWnd
{
public:
    int AddString(LPCWSTR text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, (LPARAM)text)); }
    int InsertString(int nIndex, LPCWSTR text)
    {
        return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(nIndex), (LPARAM)text));
    }
    int DeleteString(UINT nIndex) { return static_cast<int>(SendMessage(LB_DELETESTRING, nIndex)); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    int SetCurSel(int nSelect) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nSelect))); }
    DWORD_PTR GetItemData(int nIndex) const
    {
        return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(nIndex)));
    }
    int SetItemData(int nIndex, DWORD_PTR data)
    {
        return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(nIndex), (LPARAM)data));
    }
    void GetText(int nIndex, CString& text) const;
};

class CComboBox : public CWnd
{
public:
    int AddString(LPCWSTR text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, (LPARAM)text)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int SetCurSel(int nSelect) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nSelect))); }
    DWORD_PTR GetItemData(int nIndex) const
    {
        return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(nIndex)));
    }
    int SetItemData(int nIndex, DWORD_PTR data)
    {
        return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(nIndex), (LPARAM)data));
    }
    void GetLBText(int nIndex, CString& text) const;
};

class CSliderCtrl : public CWnd
{
public:
    void SetRange(int nMin, int nMax, BOOL bRedraw = FALSE)
    {
        SendMessage(TBM_SETRANGE, bRedraw, MAKELONG(nMin, nMax));
    }
    void SetPos(int nPos) { SendMessage(TBM_SETPOS, TRUE, nPos); }
    int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
    int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
    int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
};

class CTabCtrl : public CWnd
{
public:
    LONG InsertItem(int nItem, LPCWSTR text);
    int GetCurSel() const { return static_cast<int>(SendMessage(TCM_GETCURSEL)); }
    int SetCurSel(int nItem) { return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(nItem))); }
    int GetItemCount() const { return static_cast<int>(SendMessage(TCM_GETITEMCOUNT)); }
};

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000

// A file chosen by path: the front end asks for it.
class CFileDialog
{
public:
    CFileDialog(BOOL bOpenFileDialog, LPCWSTR lpszDefExt = nullptr, LPCWSTR lpszFileName = nullptr,
                DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR lpszFilter = nullptr,
                CWnd* pParentWnd = nullptr);
    INT_PTR DoModal();
    CString GetPathName() const { return m_pathName; }
    CString GetFileName() const;

    BOOL m_bOpenFileDialog;
    CString m_defaultName;
    CString m_defaultExt;
    CString m_filter;
    DWORD m_flags;

private:
    CString m_pathName;
};

class CWinApp
{
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    virtual ~CWinApp();
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    HICON LoadIcon(UINT nIDResource) const;

    CWnd* m_pMainWnd = nullptr;
    LPCWSTR m_pszAppName;
};

CWinApp* AfxGetApp();
// The program's run: InitInstance, then ExitInstance's answer (the exit code).
int AfxWinMain();
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK);

// What a person sees and does: installed by the program before AfxWinMain.
class AfxFrontEnd
{
public:
    virtual ~AfxFrontEnd() = default;
    virtual int MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) = 0;
    // TRUE with a path when the user confirms.
    virtual BOOL FileDialog(CFileDialog& dialog, CString& path) = 0;
    // Every message a dialog's window procedure gets, before and after it is handled.
    virtual void OnWindowMessage(CWnd* /*pWnd*/, UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/,
                                 bool /*handled*/)
    {
    }
    // A modal dialog's loop starts and ends; the loop hands over thread messages with no window.
    virtual void OnModalStart(CDialog* /*pDialog*/) {}
    virtual void OnModalEnd(CDialog* /*pDialog*/) {}
    virtual void OnThreadMessage(const MSG& /*msg*/) {}
    // The loop has nothing more waiting.
    virtual void OnIdle() {}
    // Something the user asked for failed: said where the user looks.
    virtual void ReportError(LPCWSTR /*text*/) {}
};

void AfxSetFrontEnd(AfxFrontEnd* pFrontEnd);
AfxFrontEnd* AfxGetFrontEnd();
// Hands `text` to the front end as a failure of what the user asked for.
void AfxReportError(LPCWSTR text);

// What a front end needs of a control: its kind, and the acts of a person on it
// (each sends the notification the control would send).
enum class AfxControlKind { Static, GroupBox, PushButton, CheckBox, RadioButton, Edit, ListBox, ComboBox, Slider, Tab, Other };
AfxControlKind AfxGetControlKind(HWND hWnd);
// "static", "groupbox", "button", "checkbox", "radio", "edit", "listbox", "combobox", "slider", "tab".
const char* AfxControlKindName(AfxControlKind kind);
// The texts of a list, combo box or tab control's items.
std::vector<std::wstring> AfxGetControlItems(HWND hWnd);
BOOL AfxUserClick(HWND hWnd);
BOOL AfxUserSelect(HWND hWnd, int nIndex);
BOOL AfxUserSlide(HWND hWnd, int nPos);
BOOL AfxUserType(HWND hWnd, LPCWSTR text);
// A slider tells its parent whenever it is drawn.
void AfxControlDrawn(HWND hWnd);
void AfxRegisterControlClasses();

// The line at the bottom of the screen, for what the program wants always in view.
void AfxSetStatusText(LPCWSTR text);
CString AfxGetStatusText();

// Wide text to integer: leading blanks and sign, then digits; 0 when there are none.
int _wtoi(const wchar_t* text);
