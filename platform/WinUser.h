// Windows, window messages and message queues; the low-level keyboard hook.
//
// Every window belongs to the thread that created it and is served by that
// thread's queue. A send from the owning thread calls the window procedure
// directly; a send from another thread queues the message and waits, and
// while it waits the sender still serves sends to its own windows. GetMessageW
// and PeekMessageW deliver every pending sent message before they return a
// posted one. Destroying a window, or the end of its thread, answers every
// pending and later send to it with 0 at once. Handles are never reused.
//
// The types, messages and functions a host program needs are declared in
// C in the public platform header; this one adds the rest.
#pragma once

#include "platform/WinBase.h"
#include "platform/WinTypes.h"

struct CREATESTRUCTW
{
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_INVALID_THREAD_ID 1444L

// The thread that owns the window (0 for no window); *lpdwProcessId gets the process.
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
HWND GetParent(HWND hWnd);
BOOL IsChild(HWND hWndParent, HWND hWnd);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);

#define GetWindowLongW(h, i) ((LONG)GetWindowLongPtrW((h), (i)))
#define SetWindowLongW(h, i, v) ((LONG)SetWindowLongPtrW((h), (i), (v)))

// Text goes through WM_SETTEXT and WM_GETTEXT, which DefWindowProcW keeps.
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetWindowTextLengthW(HWND hWnd);
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL IsWindowVisible(HWND hWnd);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);

// What the calling thread's queue holds: QS_* bits in both halves.
#define QS_POSTMESSAGE 0x0008
#define QS_SENDMESSAGE 0x0040
#define QS_ALLPOSTMESSAGE 0x0100
DWORD GetQueueStatus(UINT flags);

// The low-level keyboard hook. A hook procedure runs on the thread that
// installed it, while that thread takes messages (or waits in a send), as
// the platform runs it; key events come from KeyboardHookInject.
#define WH_KEYBOARD_LL 20
#define HC_ACTION 0
#define LLKHF_EXTENDED 0x01
#define LLKHF_INJECTED 0x10
#define LLKHF_ALTDOWN 0x20
#define LLKHF_UP 0x80

typedef LRESULT(CALLBACK* HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

struct KBDLLHOOKSTRUCT
{
    DWORD vkCode;
    DWORD scanCode;
    DWORD flags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};
typedef KBDLLHOOKSTRUCT* PKBDLLHOOKSTRUCT;

// Only WH_KEYBOARD_LL, for the whole process (dwThreadId 0).
HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
BOOL UnhookWindowsHookEx(HHOOK hhk);
// Passes the event to the next hook of the chain; 0 at its end.
LRESULT CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);

// Ours: one key going down or up, as the keyboard would report it. Runs the
// installed hook procedures, newest first, each on its installing thread
// (directly when that is the calling thread), and returns when they are
// done. A hook whose thread has ended is skipped. Modifier state decides
// between WM_KEYDOWN and WM_SYSKEYDOWN as the platform does (Alt held).
void KeyboardHookInject(DWORD vkCode, bool down);

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LWIN 0x5B
#define VK_RWIN 0x5C
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F12 0x7B
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5
