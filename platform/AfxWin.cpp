/*
 * Builds the dialog framework over the WinUser window layer. A per-thread map ties each window
 * handle to its CWnd when AfxWndProc sees WM_NCCREATE carrying that object. AfxWndProc then tells
 * the installed front end of every message before and after handling, and passes the message to
 * WindowProc, which searches message maps from the most derived class up to CWnd. Dialogs come
 * from templates in a process-wide map guarded by a mutex. DoModal's loop gives the front end idle
 * calls and windowless thread messages, while message boxes and file dialogs go to the front end
 * directly; the status text is shared between threads behind its own lock.
 */
#include "platform/AfxWin.h"

#include "platform/PlatformText.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cwchar>
#include <mutex>

namespace {

const wchar_t AFX_DIALOG_CLASS[] = L"#32770";
const int FORMAT_UNITS = 1024;
// LoadIcon answers this base plus the resource ID, so resource 128 becomes handle 0x1080.
const uintptr_t APP_ICON_HANDLE_BASE = 0x1000;

std::map<HWND, CWnd*>& WindowMap()
{
    // The map is per thread, so FromHandlePermanent on any thread but the creating one finds
    // nothing.
    static thread_local std::map<HWND, CWnd*> map;
    return map;
}

std::map<UINT, const AfxDialogTemplate*>& TemplateMap()
{
    static std::map<UINT, const AfxDialogTemplate*> map;
    return map;
}

std::mutex& TemplateLock()
{
    static std::mutex lock;
    return lock;
}

CWinApp* g_pApp = nullptr;
AfxFrontEnd* g_pFrontEnd = nullptr;

}  // namespace

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

void CString::Format(LPCWSTR format, ...)
{
    wchar_t buffer[FORMAT_UNITS];
    va_list args;
    va_start(args, format);
    // vswprintf returns a negative count when the text needs FORMAT_UNITS units or more, so an
    // overlong result leaves the string empty rather than cut.
    int n = vswprintf(buffer, FORMAT_UNITS, format, args);
    va_end(args);
    assign(n >= 0 ? buffer : L"");
}

void AfxRegisterDialogTemplate(const AfxDialogTemplate* pTemplate)
{
    std::lock_guard<std::mutex> guard(TemplateLock());
    // emplace leaves an existing entry in place, which is why the first registration of an ID
    // wins.
    TemplateMap().emplace(pTemplate->id, pTemplate);
}

const AfxDialogTemplate* AfxFindDialogTemplate(UINT nIDTemplate)
{
    std::lock_guard<std::mutex> guard(TemplateLock());
    auto it = TemplateMap().find(nIDTemplate);
    return it != TemplateMap().end() ? it->second : nullptr;
}

void AfxSetFrontEnd(AfxFrontEnd* pFrontEnd)
{
    g_pFrontEnd = pFrontEnd;
}

AfxFrontEnd* AfxGetFrontEnd()
{
    return g_pFrontEnd;
}

void AfxReportError(LPCWSTR text)
{
    if (AfxFrontEnd* frontEnd = AfxGetFrontEnd())
        frontEnd->ReportError(text);
}

// ---- CWnd

CWnd::~CWnd()
{
    // Only a window whose messages come to this object is unregistered and destroyed; a merely
    // attached control stays alive.
    if (m_hWnd != nullptr && m_owned) {
        WindowMap().erase(m_hWnd);
        if (::IsWindow(m_hWnd))
            ::DestroyWindow(m_hWnd);
    }
    m_hWnd = nullptr;
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd)
{
    auto it = WindowMap().find(hWnd);
    return it != WindowMap().end() ? it->second : nullptr;
}

BOOL CWnd::Attach(HWND hWnd)
{
    // Attaching neither registers the handle nor routes its messages here.
    if (m_hWnd != nullptr || hWnd == nullptr)
        return FALSE;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND hWnd = m_hWnd;
    // An owned window keeps its handle; Detach only lets go of an attached one.
    if (!m_owned)
        m_hWnd = nullptr;
    return hWnd;
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    HWND hItem = ::GetDlgItem(m_hWnd, nID);
    if (hItem == nullptr)
        return nullptr;
    // Wrappers are cached per ID, so the pointer stays valid until the control's handle changes or
    // WM_NCDESTROY clears the cache.
    std::unique_ptr<CWnd>& wrapper = m_itemWrappers[nID];
    if (!wrapper || wrapper->m_hWnd != hItem) {
        wrapper.reset(new CWnd());
        wrapper->Attach(hItem);
    }
    return wrapper.get();
}

void CWnd::SetDlgItemText(int nID, LPCWSTR text)
{
    ::SetWindowTextW(::GetDlgItem(m_hWnd, nID), text);
}

int CWnd::GetDlgItemText(int nID, CString& text) const
{
    HWND hItem = ::GetDlgItem(m_hWnd, nID);
    text.clear();
    if (hItem == nullptr)
        return 0;
    // A temporary wrapper is attached and detached so that its destructor leaves the control
    // alone.
    CWnd item;
    item.Attach(hItem);
    item.GetWindowText(text);
    item.Detach();
    return text.GetLength();
}

void CWnd::GetWindowText(CString& text) const
{
    int length = ::GetWindowTextLengthW(m_hWnd);
    // One extra unit for the terminator: a 5-character text needs 6.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(m_hWnd, buffer.data(), length + 1);
    text.assign(buffer.data());
}

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags)
{
    return ::SetWindowPos(m_hWnd, pWndInsertAfter != nullptr ? pWndInsertAfter->m_hWnd : HWND_TOP, x, y, cx, cy,
                          nFlags);
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bBigIcon ? 1 : 0, reinterpret_cast<LPARAM>(hIcon)));
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    if (caption == nullptr)
        caption = AfxGetApp() != nullptr && AfxGetApp()->m_pszAppName != nullptr ? AfxGetApp()->m_pszAppName : L"";
    return g_pFrontEnd != nullptr ? g_pFrontEnd->MessageBox(text, caption, type) : IDOK;
}

BOOL CWnd::DestroyWindow()
{
    return m_hWnd != nullptr ? ::DestroyWindow(m_hWnd) : FALSE;
}

const AFX_MSGMAP* CWnd::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const
{
    return GetThisMessageMap();
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result))
        return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    // A WM_NOTIFY without its header is treated as unhandled rather than read.
    const NMHDR* header = message == WM_NOTIFY ? reinterpret_cast<const NMHDR*>(lParam) : nullptr;
    if (message == WM_NOTIFY && header == nullptr)
        return FALSE;
    // The first matching entry wins, so an entry in a derived class's map hides one for the same
    // message in a base map.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn != nullptr; ++entry) {
            if (entry->nMessage != message)
                continue;
            // MAKEWPARAM(IDOK, BN_CLICKED) matches ON_BN_CLICKED(IDOK, ...); ON_COMMAND's code 0
            // is the same as BN_CLICKED.
            if (message == WM_COMMAND && (entry->nID != LOWORD(wParam) || entry->nCode != HIWORD(wParam)))
                continue;
            if (message == WM_NOTIFY && (entry->nID != header->idFrom || entry->nCode != header->code))
                continue;
            *pResult = 0;
            entry->pfn(this, wParam, lParam, pResult);
            return TRUE;
        }
    }
    return FALSE;
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* pWnd = CWnd::FromHandlePermanent(hWnd);
    // Only a window created with a CWnd as its create parameter is tied to an object; other
    // windows fall through to the default procedure.
    if (pWnd == nullptr && message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        pWnd = static_cast<CWnd*>(create->lpCreateParams);
        if (pWnd != nullptr) {
            pWnd->m_hWnd = hWnd;
            pWnd->m_owned = true;
            WindowMap()[hWnd] = pWnd;
        }
    }
    if (pWnd == nullptr)
        return ::DefWindowProcW(hWnd, message, wParam, lParam);
    // The front end is read once so the same object gets both the before and the after call.
    AfxFrontEnd* frontEnd = g_pFrontEnd;
    if (frontEnd != nullptr)
        frontEnd->OnWindowMessage(pWnd, message, wParam, lParam, false);
    LRESULT result = pWnd->WindowProc(message, wParam, lParam);
    // PostNcDestroy may delete the object, so everything is cleared first and no handled call
    // follows.
    if (message == WM_NCDESTROY) {
        WindowMap().erase(hWnd);
        pWnd->m_hWnd = nullptr;
        pWnd->m_owned = false;
        pWnd->m_itemWrappers.clear();
        pWnd->PostNcDestroy();
        return result;
    }
    if (frontEnd != nullptr)
        frontEnd->OnWindowMessage(pWnd, message, wParam, lParam, true);
    return result;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    // A control already bound is left as it is, so repeated UpdateData calls do not rebind it.
    if (rControl.m_hWnd == nullptr)
        rControl.Attach(::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC));
}

// ---- CDialog

BEGIN_MESSAGE_MAP(CDialog, CWnd)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd)
{
}

CDialog::~CDialog()
{
    // The dialog leaves its parent's child list so that front ends never walk a deleted dialog.
    if (m_pParentWnd != nullptr) {
        std::vector<CDialog*>& siblings = m_pParentWnd->m_childDialogs;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (*it == this) {
                siblings.erase(it);
                break;
            }
        }
    }
}

BOOL CDialog::CreateFromTemplate(CWnd* pParentWnd, bool child)
{
    m_pTemplate = AfxFindDialogTemplate(m_nIDHelp);
    // Fails with no registered template or when the window already exists.
    if (m_pTemplate == nullptr || m_hWnd != nullptr)
        return FALSE;
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW cls = {};
        cls.lpfnWndProc = &AfxWndProc;
        cls.lpszClassName = AFX_DIALOG_CLASS;
        RegisterClassW(&cls);
    });
    AfxRegisterControlClasses();
    m_pParentWnd = pParentWnd;
    // A child is not visible until shown; a top-level dialog is a visible popup with a caption.
    DWORD style = child ? WS_CHILD : (WS_POPUP | WS_CAPTION | WS_VISIBLE);
    HWND hParent = pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr;
    // Passing this as the create parameter lets AfxWndProc bind the window during creation.
    if (CreateWindowExW(0, AFX_DIALOG_CLASS, m_pTemplate->caption, style, 0, 0, m_pTemplate->cx, m_pTemplate->cy,
                        hParent, nullptr, nullptr, this) == nullptr)
        return FALSE;
    m_templateControls.clear();
    // Controls that fail to be created are skipped, so m_templateControls can be shorter than the
    // template's count.
    for (size_t i = 0; i < m_pTemplate->count; ++i) {
        const AfxDialogItem& item = m_pTemplate->items[i];
        HWND hItem = CreateWindowExW(0, item.className, item.text, WS_CHILD | WS_VISIBLE | item.style, item.x, item.y,
                                     item.cx, item.cy, m_hWnd,
                                     reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), nullptr, nullptr);
        if (hItem != nullptr)
            m_templateControls.push_back(hItem);
    }
    if (child && pParentWnd != nullptr)
        pParentWnd->m_childDialogs.push_back(this);
    // Sent after the controls exist so that OnInitDialog and DDX_Control can find them.
    SendMessage(WM_INITDIALOG);
    return TRUE;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    m_nIDHelp = nIDTemplate;
    return CreateFromTemplate(pParentWnd, pParentWnd != nullptr);
}

INT_PTR CDialog::DoModal()
{
    // Reset so the same object can run modally again.
    m_modalEnded = false;
    m_modalResult = -1;
    if (!CreateFromTemplate(m_pParentWnd, false))
        return -1;
    m_modalRunning = true;
    AfxFrontEnd* frontEnd = g_pFrontEnd;
    if (frontEnd != nullptr)
        frontEnd->OnModalStart(this);
    while (!m_modalEnded && m_hWnd != nullptr) {
        MSG msg;
        // With the queue empty, the front end gets one idle call, and the loop checks again before
        // blocking, since that call may have ended the dialog.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (frontEnd != nullptr)
                frontEnd->OnIdle();
            if (m_modalEnded || m_hWnd == nullptr)
                break;
            BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            // 0 means WM_QUIT and counts as cancel; an error return is just retried.
            if (got == 0) {
                m_modalResult = IDCANCEL;
                break;
            }
            if (got < 0)
                continue;
        }
        if (msg.message == WM_QUIT) {
            m_modalResult = IDCANCEL;
            break;
        }
        // Windowless messages, such as those the input reader posts, go to the front end rather
        // than to any window.
        if (msg.hwnd == nullptr) {
            if (frontEnd != nullptr)
                frontEnd->OnThreadMessage(msg);
        } else {
            DispatchMessageW(&msg);
        }
    }
    m_modalRunning = false;
    if (frontEnd != nullptr)
        frontEnd->OnModalEnd(this);
    // Destroyed only after OnModalEnd, so the front end still sees the dialog's window there.
    if (m_hWnd != nullptr)
        DestroyWindow();
    return m_modalResult;
}

void CDialog::EndDialog(int nResult)
{
    m_modalResult = nResult;
    m_modalEnded = true;
    // A modeless dialog is only hidden, never destroyed, here.
    if (m_modalRunning)
        PostMessageW(nullptr, WM_NULL, 0, 0);  // wakes the loop when this came inside a wait
    else
        ShowWindow(SW_HIDE);
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // The message map is searched first, so a map entry for IDOK or IDCANCEL replaces the default
    // OK and Cancel handling.
    if (OnWndMsg(message, wParam, lParam, &result))
        return result;
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
            OnOK();
            return 0;
        }
        if (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED) {
            OnCancel();
            return 0;
        }
        // Other commands stop here and never reach DefWindowProc.
        return 0;
    case WM_CLOSE:
        OnCancel();
        return 0;
    default:
        return DefWindowProc(message, wParam, lParam);
    }
}

// ---- files, application, message boxes

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCWSTR lpszDefExt, LPCWSTR lpszFileName, DWORD dwFlags,
                         LPCWSTR lpszFilter, CWnd*)
    : m_bOpenFileDialog(bOpenFileDialog), m_defaultName(lpszFileName), m_defaultExt(lpszDefExt),
      m_filter(lpszFilter), m_flags(dwFlags)
{
}

INT_PTR CFileDialog::DoModal()
{
    CString path;
    // Cancelled when there is no front end, the front end declines, or the path is empty.
    if (g_pFrontEnd == nullptr || !g_pFrontEnd->FileDialog(*this, path) || path.IsEmpty())
        return IDCANCEL;
    // Saving over a file that is there already needs the user's yes; what
    // the program does with the path then takes that as agreed.
    struct stat info;
    if (!m_bOpenFileDialog && (m_flags & OFN_OVERWRITEPROMPT) && ::stat(velmoran::platform::ToUtf8(path).c_str(), &info) == 0) {
        const CString question = path + L" already exists.\nDo you want to replace it?";
        // Any answer but IDYES cancels, and m_pathName keeps its previous value.
        if (g_pFrontEnd->MessageBox(question.c_str(), L"Confirm Save As", MB_YESNO) != IDYES)
            return IDCANCEL;
    }
    m_pathName = path;
    return IDOK;
}

CString CFileDialog::GetFileName() const
{
    // "/tmp/a.txt" gives "a.txt"; a path with no slash is returned whole.
    size_t slash = m_pathName.find_last_of(L'/');
    return slash == std::wstring::npos ? m_pathName : CString(m_pathName.substr(slash + 1));
}

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    // Only the first CWinApp constructed becomes the global application.
    if (g_pApp == nullptr)
        g_pApp = this;
}

CWinApp::~CWinApp()
{
    // A later instance leaves the registered one in place.
    if (g_pApp == this)
        g_pApp = nullptr;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    // Icons are not drawn here; a handle that names the resource is enough.
    return reinterpret_cast<HICON>(APP_ICON_HANDLE_BASE + nIDResource);
}

CWinApp* AfxGetApp()
{
    return g_pApp;
}

int AfxWinMain()
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr)
        return 1;
    // InitInstance's answer is not checked; the exit code comes from ExitInstance alone.
    app->InitInstance();
    return app->ExitInstance();
}

int AfxMessageBox(LPCWSTR text, UINT type)
{
    LPCWSTR caption = g_pApp != nullptr && g_pApp->m_pszAppName != nullptr ? g_pApp->m_pszAppName : L"";
    return g_pFrontEnd != nullptr ? g_pFrontEnd->MessageBox(text, caption, type) : IDOK;
}

namespace {

std::mutex& StatusLock()
{
    static std::mutex lock;
    return lock;
}

CString& StatusText()
{
    static CString text;
    return text;
}

}  // namespace

void AfxSetStatusText(LPCWSTR text)
{
    std::lock_guard<std::mutex> guard(StatusLock());
    // The getter returns a copy made under the lock, so no caller keeps a reference into the
    // shared text.
    StatusText() = CString(text);
}

CString AfxGetStatusText()
{
    std::lock_guard<std::mutex> guard(StatusLock());
    return StatusText();
}

int _wtoi(const wchar_t* text)
{
    if (text == nullptr)
        return 0;
    // Only spaces and tabs are skipped; "-" or "" yields 0.
    while (*text == L' ' || *text == L'\t')
        ++text;
    bool negative = *text == L'-';
    if (*text == L'-' || *text == L'+')
        ++text;
    long long value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        value = value * 10 + (*text - L'0');
        // The clamp happens at every digit, so "99999999999" gives 2147483647 and "-99999999999"
        // gives -2147483647.
        if (value > 0x7FFFFFFFLL)
            value = 0x7FFFFFFFLL;  // saturates instead of wrapping
    }
    return static_cast<int>(negative ? -value : value);
}
