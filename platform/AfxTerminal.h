// Front ends for the dialogs in a terminal: one draws them with curses and
// takes keys, the other reads commands line by line and writes what a person
// would see, for scripts and tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/AfxWin.h"

struct screen;
typedef struct screen SCREEN;

// Posted by the input reader to the UI thread when input is ready.
const UINT WM_AFX_INPUT = WM_APP + 0x3F0;

// A window's text, whatever its length.
std::wstring AfxWindowText(HWND hWnd);

// Names the messages a front end reports as events (nullptr: not reported).
typedef const char* (*AfxMessageNamer)(UINT message);
// Events raised but not yet delivered to the program's windows.
typedef long (*AfxPendingEvents)();

// Lines on a descriptor, each handed to the UI thread as a thread message.
class AfxInputReader
{
public:
    AfxInputReader() = default;
    ~AfxInputReader() { Stop(); }
    // lines: split into lines; otherwise each time input is ready the reader
    // posts and waits for Consumed() before it looks again.
    void Start(int fd, DWORD uiThreadId, bool lines);
    void Stop();
    bool TakeLine(std::string& line);
    bool AtEnd() const { return m_atEnd; }
    void Consumed();
    // Also post every tick while set (a pending wait checks its clock).
    void SetTicking(bool ticking) { m_ticking = ticking; }

private:
    void Run();

    int m_fd = -1;
    DWORD m_uiThreadId = 0;
    bool m_lines = true;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_atEnd{false};
    std::atomic<bool> m_ticking{false};
    std::mutex m_lock;
    std::condition_variable m_consumedSignal;
    bool m_consumed = true;
    std::deque<std::string> m_queue;
    std::string m_partial;
};

class AfxLineFrontEnd : public AfxFrontEnd
{
public:
    // pending: lets a `key` command end only once the events it raised are
    // delivered, so the next command sees them (null: one pass of the queue).
    AfxLineFrontEnd(int inputFd, FILE* output, AfxMessageNamer namer, AfxPendingEvents pending = nullptr);
    ~AfxLineFrontEnd() override;

    int MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) override;
    BOOL FileDialog(CFileDialog& dialog, CString& path) override;
    void OnWindowMessage(CWnd* pWnd, UINT message, WPARAM wParam, LPARAM lParam, bool handled) override;
    void OnModalStart(CDialog* pDialog) override;
    void OnModalEnd(CDialog* pDialog) override;
    void OnThreadMessage(const MSG& msg) override;
    void OnIdle() override;
    void ReportError(LPCWSTR text) override;
    // Whether any command of the session was refused or failed (an `error`
    // line, or a message box that shows an error), so a script's exit status
    // can tell.
    bool ErrorPrinted() const { return m_errorPrinted; }
    // End the session at the first error, as the OK button does, reading no
    // further command.
    void SetStopOnError(bool stop) { m_stopOnError = stop; }

private:
    void Pump();
    int AskYesNo();
    bool WaitSatisfied();
    bool WaitMatches(const std::wstring& text) const;
    bool KeySettled();
    bool IsEventName(const std::string& name);
    // The first of `names` ("A|B") that is no event; empty when all are.
    std::string FirstUnknownEvent(const std::string& names);
    void Execute(const std::string& line);
    void PrintPage();
    // The page after a message its window handled: printed once for a batch
    // of the engine's messages, as a window repaints once (at the batch's end;
    // in a long burst no more often than the printing leaves time for the rest).
    void PrintPageForMessages();
    void PrintError(const std::string& text);
    void PrintHelp();

    int m_inputFd;
    FILE* m_output;
    AfxMessageNamer m_namer;
    AfxPendingEvents m_pending;
    CDialog* m_pMain = nullptr;
    AfxInputReader m_reader;
    std::deque<std::wstring> m_answers;  // for the next file dialogs; empty = cancel
    std::deque<std::wstring> m_boxes;    // message boxes not yet matched by a wait
    std::deque<std::string> m_events;    // event names printed since the last command that acts
    std::vector<std::string> m_eventNames;  // every name the namer knows, found at the first `wait event`
    bool m_waiting = false;
    bool m_waitForEvent = false;
    bool m_waitExact = false;            // the whole text, not a part of it
    std::wstring m_waitText;             // or the events' names, "A|B"
    std::vector<std::string> m_waitEvents;  // those names apart
    std::chrono::steady_clock::time_point m_waitDeadline;
    bool m_settling = false;             // a `key` command's events are still on their way
    bool m_settleQuiet = false;
    std::chrono::steady_clock::time_point m_settleQuietSince;
    std::chrono::steady_clock::time_point m_settleDeadline;
    bool m_executing = false;
    bool m_errorPrinted = false;
    bool m_stopOnError = false;
    bool m_stopping = false;
    bool m_pagePending = false;
    std::chrono::steady_clock::time_point m_lastPage;
    std::chrono::steady_clock::duration m_pageInterval{};
};

class AfxCursesFrontEnd : public AfxFrontEnd
{
public:
    // Draws on `screen` and reads keys from `keyboard` (standard output and
    // input when null), so the program may send its own standard output elsewhere.
    explicit AfxCursesFrontEnd(AfxMessageNamer namer, FILE* screen = nullptr, FILE* keyboard = nullptr);
    ~AfxCursesFrontEnd() override;

    int MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) override;
    BOOL FileDialog(CFileDialog& dialog, CString& path) override;
    void OnModalStart(CDialog* pDialog) override;
    void OnModalEnd(CDialog* pDialog) override;
    void OnThreadMessage(const MSG& msg) override;
    void OnIdle() override;
    void OnWindowMessage(CWnd* pWnd, UINT message, WPARAM wParam, LPARAM lParam, bool handled) override;
    void ReportError(LPCWSTR text) override;

private:
    // key: a character when isChar, else one of curses' KEY_ codes.
    void HandleKey(int key, bool isChar);
    HWND FirstOnPage(const std::vector<HWND>& order) const;
    void Draw();
    void DrawOverlay(const std::wstring& title, const std::wstring& body, const std::wstring& footer);
    // Reads keys inside a modal box until done() says so; serves window messages meanwhile.
    template <typename OnKey>
    void RunModalKeys(OnKey onKey);
    std::vector<HWND> FocusOrder() const;
    void MoveFocus(int step);

    AfxMessageNamer m_namer;
    FILE* m_screenFile;
    FILE* m_keyboardFile;
    SCREEN* m_screen = nullptr;
    CDialog* m_pMain = nullptr;
    AfxInputReader m_reader;
    HWND m_focus = nullptr;
    bool m_started = false;
    std::wstring m_lastEvent;
    // Where typing goes in the focused edit field, and that field.
    size_t& Caret(size_t length);
    size_t m_caret = 0;
    HWND m_caretWindow = nullptr;
    std::wstring m_overlayTitle;
    std::wstring m_overlayBody;
    std::wstring m_overlayFooter;
    bool m_overlay = false;
};

// The visible page of a dialog: the dialog's own controls, then those of its
// visible child dialogs; its name is the selected tab's text (or the caption).
std::vector<HWND> AfxVisibleControls(CDialog* pDialog);
std::wstring AfxVisiblePageName(CDialog* pDialog);
// Texts quoted as the protocol's lines quote them: `\\`, `\"`, `\r`, `\n`,
// `\t`, and every other control character (C0, DEL, C1) as `\xHH`, so that no
// text from a server reaches the terminal as a command.
std::string AfxQuote(const std::wstring& text);
// The same escapes without the quotes.
std::string AfxEscape(const std::wstring& text);
bool AfxIsControlChar(wchar_t c);
// The line mode's commands and what each matches, one a line.
extern const char* const AFX_LINE_HELP[];
// Every event name `namer` knows, in message order.
std::vector<std::string> AfxEventNames(AfxMessageNamer namer);
// The help's lines that list them, wrapped for a terminal.
std::vector<std::string> AfxEventNameLines(AfxMessageNamer namer);
std::string AfxToUtf8(const std::wstring& text);
std::wstring AfxFromUtf8(const std::string& text);
