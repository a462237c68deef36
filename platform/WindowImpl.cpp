/*
 * Binds a window of one private class to a CWindowImplBase object. Create registers the class once
 * and passes the object in through the create parameters, and the shared WindowProc then finds the
 * object in GWLP_USERDATA on every message. The object is tied to the window on WM_NCCREATE and
 * untied on WM_NCDESTROY, after which OnFinalMessage runs.
 */
#include "platform/WindowImpl.h"

#include <mutex>

namespace {

const wchar_t WINDOW_IMPL_CLASS[] = L"VelmoranWindowImpl";

void RegisterImplClass(WNDPROC proc)
{
    // Registration happens once per process: the procedure from the first call is the one kept,
    // and a failed RegisterClassW is not retried.
    static std::once_flag once;
    std::call_once(once, [proc] {
        WNDCLASSW cls = {};
        cls.lpfnWndProc = proc;
        cls.lpszClassName = WINDOW_IMPL_CLASS;
        RegisterClassW(&cls);
    });
}

// Carries the object through lpCreateParams to WindowProc, since GWLP_USERDATA is still empty at
// that point.
struct CreateParams
{
    CWindowImplBase* window;
    LPVOID userParam;
};

}  // namespace

CWindowImplBase::~CWindowImplBase()
{
    // A window still alive would call into a destroyed object: cut it loose.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, 0);
    }
}

HWND CWindowImplBase::Create(HWND hWndParent, const RECT& rect, LPCWSTR szWindowName, DWORD dwStyle,
                             DWORD dwExStyle, UINT nID, LPVOID lpCreateParam)
{
    // A second Create on an object that is already bound fails instead of rebinding it.
    if (m_hWnd != nullptr)
        return nullptr;
    RegisterImplClass(&CWindowImplBase::WindowProc);
    CreateParams params = {this, lpCreateParam};
    // WindowProc ties the window to this object on its first message.
    HWND hwnd = CreateWindowExW(dwExStyle, WINDOW_IMPL_CLASS, szWindowName, dwStyle, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, hWndParent,
                                reinterpret_cast<HMENU>(static_cast<uintptr_t>(nID)), nullptr, &params);
    return hwnd;
}

BOOL CWindowImplBase::DestroyWindow()
{
    return m_hWnd != nullptr ? ::DestroyWindow(m_hWnd) : FALSE;
}

LRESULT CWindowImplBase::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWindowImplBase::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWindowImplBase::IsWindow() const
{
    return m_hWnd != nullptr && ::IsWindow(m_hWnd);
}

void CWindowImplBase::OnFinalMessage(HWND)
{
}

LRESULT CALLBACK CWindowImplBase::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CWindowImplBase*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    // Only WM_NCCREATE can bind; any message before it, or after unbinding, goes straight to
    // DefWindowProcW.
    if (self == nullptr && uMsg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* params = static_cast<CreateParams*>(create->lpCreateParams);
        self = params->window;
        self->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Puts back the caller's lpCreateParam, so the object's own WM_NCCREATE handler sees it
        // and not the internal CreateParams.
        create->lpCreateParams = params->userParam;
    }
    if (self == nullptr)
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    LRESULT result = 0;
    if (!self->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, result, 0))
        result = DefWindowProcW(hWnd, uMsg, wParam, lParam);
    // The object is untied only after its handler has seen WM_NCDESTROY, and OnFinalMessage comes
    // last so that it may delete the object.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        self->m_hWnd = nullptr;
        self->OnFinalMessage(hWnd);
    }
    return result;
}
