// A window implemented by a C++ object with a message map: the object's
// ProcessWindowMessage sees every message first, and what it leaves
// unhandled goes to DefWindowProcW. The window is created on, and belongs
// to, the calling thread.
//
//     class Sink : public CWindowImplBase {
//         BEGIN_MSG_MAP(Sink)
//             MESSAGE_HANDLER(WM_USER + 1, OnPing)
//         END_MSG_MAP()
//         LRESULT OnPing(UINT, WPARAM, LPARAM, BOOL& bHandled);
//     };
#pragma once

#include "platform/WinUser.h"

class CWindowImplBase
{
public:
    CWindowImplBase() = default;
    virtual ~CWindowImplBase();
    CWindowImplBase(const CWindowImplBase&) = delete;
    CWindowImplBase& operator=(const CWindowImplBase&) = delete;

    // NULL when the window could not be made (or is made already).
    HWND Create(HWND hWndParent, const RECT& rect, LPCWSTR szWindowName = nullptr, DWORD dwStyle = 0,
                DWORD dwExStyle = 0, UINT nID = 0, LPVOID lpCreateParam = nullptr);
    BOOL DestroyWindow();
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL IsWindow() const;
    operator HWND() const { return m_hWnd; }

    // Answers TRUE when it handled the message (lResult holds the result).
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwMsgMapID = 0) = 0;
    // The window is gone (m_hWnd is already NULL); the object may delete itself here.
    virtual void OnFinalMessage(HWND hWnd);

    HWND m_hWnd = nullptr;

private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
};

#define BEGIN_MSG_MAP(theClass)                                                                          \
public:                                                                                                  \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,      \
                              DWORD dwMsgMapID = 0) override                                             \
    {                                                                                                    \
        BOOL bHandled = TRUE;                                                                            \
        (void)hWnd;                                                                                      \
        (void)bHandled;                                                                                  \
        switch (dwMsgMapID) {                                                                            \
        case 0:

#define MESSAGE_HANDLER(msg, func)                            \
    if (uMsg == (msg)) {                                      \
        bHandled = TRUE;                                      \
        lResult = func(uMsg, wParam, lParam, bHandled);       \
        if (bHandled)                                         \
            return TRUE;                                      \
    }

#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)        \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {            \
        bHandled = TRUE;                                      \
        lResult = func(uMsg, wParam, lParam, bHandled);       \
        if (bHandled)                                         \
            return TRUE;                                      \
    }

#define END_MSG_MAP() \
    break;            \
    default:          \
        break;        \
    }                 \
    (void)lResult;    \
    return FALSE;     \
    }
