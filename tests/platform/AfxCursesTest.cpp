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
