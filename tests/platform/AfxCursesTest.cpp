// The curses front end on a pseudo-terminal of the test's own: keys typed as
// a terminal sends them (UTF-8, Escape) and the screen read back from curses.
#include <gtest/gtest.h>

#include <ncurses.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/AfxTerminal.h"
#include "platform/AfxWin.h"

namespace {

const UINT IDD_TYPING = 910;
const int IDC_TYPED = 21;
// The edit field's cells: columns 1 to 29 of row 1 at these dialog units.
const int FIELD_ROW = 1;
const int FIELD_LAST_COLUMN = 29;

const AfxDialogItem kTypingItems[] = {
    {WC_EDITW, IDC_TYPED, L"", WS_TABSTOP, 4, 4, 60, 8},
};
const AfxDialogTemplate kTyping = {IDD_TYPING, L"Typing", 120, 40, 8, L"MS Shell Dlg", kTypingItems,
                                   sizeof(kTypingItems) / sizeof(kTypingItems[0])};

class TypingDlg : public CDialog
{
public:
    TypingDlg() : CDialog(IDD_TYPING) { AfxRegisterDialogTemplate(&kTyping); }

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        field = ::GetDlgItem(m_hWnd, IDC_TYPED);
        window = m_hWnd;
        return TRUE;
    }

    // Published by the dialog's thread for the test's.
    std::atomic<HWND> field{nullptr};
    std::atomic<HWND> window{nullptr};
};

const UINT WM_PROBE_EVENT = WM_APP + 7;

const char* NameProbeEvent(UINT message)
{
    return message == WM_PROBE_EVENT ? "probe" : nullptr;
}

std::wstring RowText(int row)
{
    wchar_t text[512] = {};
    mvinnwstr(row, 0, text, 511);
    return text;
}

std::wstring CellAt(int row, int column)
{
    cchar_t cell;
    if (mvin_wch(row, column, &cell) == ERR)
        return L"<none>";
    wchar_t text[CCHARW_MAX + 1] = {};
    attr_t attributes = 0;
    short pair = 0;
    getcchar(&cell, text, &attributes, &pair, nullptr);
    return text;
}

}  // namespace

// Non-ASCII text arrives whole, and a character two cells wide keeps the
// field's closing bracket where it belongs; the bottom line shows the last
// named event.
TEST(AfxCursesFrontEndTest, WideCharactersAreTypedWholeAndDrawnByTheirCells)
{
    int master = -1;
    int slave = -1;
    winsize size = {24, 80, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    FILE* screen = fdopen(dup(slave), "w");
    FILE* keyboard = fdopen(dup(slave), "r");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(keyboard, nullptr);
    std::string locale = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const char* term = std::getenv("TERM");
    std::string oldTerm = term != nullptr ? term : "";
    setenv("TERM", "xterm", 1);

    // The terminal's side: what the program draws is read and dropped.
    std::thread drain([master] {
        char buffer[4096];
        while (read(master, buffer, sizeof buffer) > 0) {
        }
    });

    TypingDlg dlg;
    std::wstring typed;
    std::wstring closing;
    std::wstring bottom;
    std::thread ui([&] {
        AfxCursesFrontEnd frontEnd(&NameProbeEvent, screen, keyboard);
        AfxSetFrontEnd(&frontEnd);
        dlg.DoModal();
        // The screen curses kept is still there until the front end goes.
        closing = CellAt(FIELD_ROW, FIELD_LAST_COLUMN);
        bottom = RowText(size.ws_row - 1);
        AfxSetFrontEnd(nullptr);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dlg.field.load() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No ASSERT while the dialog's thread runs: Escape must still end it.
    const std::wstring expected = L"Zo\u00eb \u00dcnal \u674e";
    EXPECT_NE(dlg.field.load(), nullptr);
    if (dlg.field.load() != nullptr) {
        const char keys[] = "Zo\xc3\xab \xc3\x9cnal \xe6\x9d\x8e";
        EXPECT_EQ(write(master, keys, sizeof keys - 1), static_cast<ssize_t>(sizeof keys - 1));
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            typed = AfxWindowText(dlg.field.load());
        } while (typed != expected && std::chrono::steady_clock::now() < deadline);
        ::PostMessageW(dlg.window.load(), WM_PROBE_EVENT, 3, 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(write(master, "\x1b", 1), 1);
    ui.join();

    EXPECT_EQ(typed, expected);
    EXPECT_EQ(closing, L"]");
    EXPECT_NE(bottom.find(L"event probe 3 4"), std::wstring::npos) << AfxToUtf8(bottom);

    // The terminal's side reads until every end of the program's side is closed.
    close(slave);
    fclose(screen);
    fclose(keyboard);
    drain.join();
    close(master);
    std::setlocale(LC_ALL, locale.c_str());
    if (oldTerm.empty())
        unsetenv("TERM");
    else
        setenv("TERM", oldTerm.c_str(), 1);
}

namespace {

const UINT IDD_EDITING = 911;
const int IDC_EDITED = 22;
const int IDC_NEXT = 23;

// A second field below the first, and a label as a hostile server could name it.
const AfxDialogItem kEditingItems[] = {
    {WC_EDITW, IDC_EDITED, L"", WS_TABSTOP, 4, 4, 60, 8},
    {WC_EDITW, IDC_NEXT, L"", WS_TABSTOP, 4, 12, 60, 8},
    {WC_STATICW, -1, L"x\x1b[2Jy\x07z\x9b" L"6n", SS_LEFT, 4, 20, 100, 8},
};
const AfxDialogTemplate kEditing = {IDD_EDITING, L"Editing", 120, 40, 8, L"MS Shell Dlg", kEditingItems,
                                    sizeof(kEditingItems) / sizeof(kEditingItems[0])};

class EditingDlg : public CDialog
{
public:
    EditingDlg() : CDialog(IDD_EDITING) { AfxRegisterDialogTemplate(&kEditing); }

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        field = ::GetDlgItem(m_hWnd, IDC_EDITED);
        next = ::GetDlgItem(m_hWnd, IDC_NEXT);
        return TRUE;
    }

    std::atomic<HWND> field{nullptr};
    std::atomic<HWND> next{nullptr};
};

// Keys as xterm sends them in keypad mode.
const char KEY_LEFT_SEQ[] = "\x1bOD";
const char KEY_RIGHT_SEQ[] = "\x1bOC";
const char KEY_HOME_SEQ[] = "\x1bOH";
const char KEY_END_SEQ[] = "\x1bOF";
const char KEY_DELETE_SEQ[] = "\x1b[3~";
const char KEY_DOWN_SEQ[] = "\x1bOB";

}  // namespace

// Left, Right, Home, End, Backspace and Delete edit inside the field (the
// focus stays), Down leaves it; a label's control characters are drawn as
// escapes and never reach the terminal.
TEST(AfxCursesFrontEndTest, EditKeysActInsideTheFieldAndControlCharactersAreDrawnVisibly)
{
    int master = -1;
    int slave = -1;
    winsize size = {24, 80, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    FILE* screen = fdopen(dup(slave), "w");
    FILE* keyboard = fdopen(dup(slave), "r");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(keyboard, nullptr);
    std::string locale = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const char* term = std::getenv("TERM");
    std::string oldTerm = term != nullptr ? term : "";
    setenv("TERM", "xterm", 1);

    // Everything the program sends to the terminal, read after it has ended.
    std::string sent;
    std::thread drain([master, &sent] {
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
            sent.append(buffer, static_cast<size_t>(n));
    });

    EditingDlg dlg;
    std::wstring label;
    std::thread ui([&] {
        AfxCursesFrontEnd frontEnd(nullptr, screen, keyboard);
        AfxSetFrontEnd(&frontEnd);
        dlg.DoModal();
        label = RowText(3);
        AfxSetFrontEnd(nullptr);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dlg.field.load() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No ASSERT while the dialog's thread runs: Escape must still end it.
    auto typeAndWait = [&](const std::string& keys, HWND field, const std::wstring& expected) {
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        std::wstring text;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            text = AfxWindowText(field);
        } while (text != expected && std::chrono::steady_clock::now() < until);
        EXPECT_EQ(text, expected) << keys.size() << " bytes of keys";
    };
    EXPECT_NE(dlg.field.load(), nullptr);
    if (dlg.field.load() != nullptr) {
        HWND field = dlg.field.load();
        typeAndWait("abcd", field, L"abcd");
        typeAndWait(std::string(KEY_LEFT_SEQ) + KEY_LEFT_SEQ + "X", field, L"abXcd");
        typeAndWait(std::string(KEY_HOME_SEQ) + KEY_DELETE_SEQ + "Y", field, L"YbXcd");
        typeAndWait(std::string(KEY_RIGHT_SEQ) + "\x7f", field, L"YXcd");  // Backspace before the caret
        typeAndWait(std::string(KEY_END_SEQ) + KEY_RIGHT_SEQ + KEY_DELETE_SEQ + "Z", field, L"YXcdZ");
        typeAndWait(std::string(KEY_DOWN_SEQ) + "n", dlg.next.load(), L"n");
        EXPECT_EQ(AfxWindowText(field), L"YXcdZ");
    }
    EXPECT_EQ(write(master, "\x1b", 1), 1);
    ui.join();

    EXPECT_NE(label.find(L"x\\x1B[2Jy\\x07z\\x9B6n"), std::wstring::npos) << AfxToUtf8(label);

    close(slave);
    fclose(screen);
    fclose(keyboard);
    drain.join();
    close(master);
    EXPECT_EQ(sent.find('\x07'), std::string::npos);
    EXPECT_EQ(sent.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(sent.find("\x1b[2Jy"), std::string::npos);
    std::setlocale(LC_ALL, locale.c_str());
    if (oldTerm.empty())
        unsetenv("TERM");
    else
        setenv("TERM", oldTerm.c_str(), 1);
}
