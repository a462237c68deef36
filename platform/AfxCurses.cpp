// The dialogs drawn in a terminal: each control at its template position
// scaled to character cells, the focused one marked, keys as a handheld's
// buttons would act. A terminal reports no key release, so the keys handed to
// the keyboard hook toggle between down and up at each press.
#include <ncurses.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <string>

#include "platform/AfxTerminal.h"

namespace {

// Dialog units per character cell (a cell is about four units wide, eight high).
const int UNITS_PER_ROW = 8;
// Column(x) multiplies before dividing so no precision is lost: x = 84 gives 84 * 10 / 21 = 40.
const int COLUMN_NUMERATOR = 10;
const int COLUMN_DENOMINATOR = 21;
// Row 0 is kept for the dialog caption that Draw puts there, so template rows start one line
// lower.
const int TOP_ROW = 1;
const int KEY_ESCAPE = 27;
const int KEY_TAB_CHAR = 9;
const int KEY_DELETE_CHAR = 127;
// These are matched against KEY_F(n) numbers, not against raw key codes.
const int HOOK_KEY_FIRST = 5;  // F5..F12 go to the keyboard hook
const int HOOK_KEY_LAST = 12;

// Integer division truncates, so y values 0 to 7 land on row 1 and y = 20 lands on row 1 + 2 = 3.
int Row(LONG y)
{
    return TOP_ROW + y / UNITS_PER_ROW;
}

int Column(LONG x)
{
    return x * COLUMN_NUMERATOR / COLUMN_DENOMINATOR;
}

// A control character (C0, DEL, C1) is drawn as its escape, \xHH, as line mode
// writes it: never sent to the terminal as it is.
const int CONTROL_CELLS = 4;

// Only the low eight bits are written, as two hex digits, so the escape is always four cells and
// agrees with CONTROL_CELLS. A tab (0x09) comes out as \x09 and DEL as \x7F.
std::wstring ControlEscape(wchar_t c)
{
    static const wchar_t HEX[] = L"0123456789ABCDEF";
    auto code = static_cast<uint32_t>(c);
    return std::wstring(L"\\x") + HEX[(code >> 4) & 0xF] + HEX[code & 0xF];
}

// Terminal cells a character takes: two for most CJK and emoji, none for a
// combining mark; any other character without a width is drawn as one
// replacement cell.
int Cells(wchar_t c)
{
    // Control characters count as their four-cell escape, so Fit, Pad and EditWindow measure
    // exactly what is drawn.
    if (AfxIsControlChar(c))
        return CONTROL_CELLS;
    // wcwidth gives -1 for a character the locale cannot print; it takes one cell because Fit
    // draws '?' in its place.
    int width = wcwidth(c);
    return width < 0 ? 1 : width;
}

int Cells(const std::wstring& text)
{
    int total = 0;
    for (wchar_t c : text)
        total += Cells(c);
    return total;
}

// The text cut to `width` cells, never splitting a wide character.
std::wstring Fit(const std::wstring& text, int width)
{
    // Stops at the first character that would overflow, so a wide character at the edge is dropped
    // along with everything after it. The result may hold more wchar_t than `width`, because
    // escapes expand, but never more cells. With "ab\t" and width 5, the tab needs 4 cells on top
    // of 2, so "ab" is returned. A width of zero or less gives an empty string.
    std::wstring out;
    int used = 0;
    for (wchar_t c : text) {
        int cells = Cells(c);
        if (used + cells > width)
            break;
        out += AfxIsControlChar(c) ? ControlEscape(c) : wcwidth(c) < 0 ? std::wstring(1, L'?') : std::wstring(1, c);
        used += cells;
    }
    return out;
}

// The text cut to `width` cells and filled up to it with `fill`.
std::wstring Pad(const std::wstring& text, int width, wchar_t fill)
{
    std::wstring out = Fit(text, width);
    // Cells(out) recounts the fitted text, whose escapes and '?' are plain one-cell characters, so
    // the fill lands exactly on `width`: "ab" at width 5 with '_' becomes "ab___".
    out.append(static_cast<size_t>(std::max(0, width - Cells(out))), fill);
    return out;
}

// The end of the text that fits in `width` cells (an edit field shows where typing goes).
std::wstring FitEnd(const std::wstring& text, int width)
{
    // Walks back from the end while the characters still fit; then Fit re-encodes the suffix. For
    // example, "abcdef" at width 4 gives "cdef".
    size_t start = text.size();
    int used = 0;
    while (start > 0 && used + Cells(text[start - 1]) <= width)
        used += Cells(text[--start]);
    return Fit(text.substr(start), width);
}

void Put(int row, int column, const std::wstring& text, attr_t attributes = A_NORMAL)
{
    // A start outside the screen is dropped silently. Otherwise the text is cut to the columns
    // left, so curses never wraps it onto the next line.
    if (row < 0 || row >= LINES || column < 0 || column >= COLS)
        return;
    std::wstring shown = Fit(text, COLS - column);
    // attron and attroff bracket the write so its attributes do not carry over into later Put
    // calls.
    attron(attributes);
    mvaddnwstr(row, column, shown.c_str(), static_cast<int>(shown.size()));
    attroff(attributes);
}

// Statics, group boxes and unknown kinds are never focused. Read-only edit fields are skipped as
// well, so Tab passes over them. Any other kind is focusable only while enabled.
bool Focusable(HWND hWnd)
{
    switch (AfxGetControlKind(hWnd)) {
    case AfxControlKind::Static:
    case AfxControlKind::GroupBox:
    case AfxControlKind::Other:
        return false;
    case AfxControlKind::Edit:
        return (static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWL_STYLE)) & ES_READONLY) == 0 && IsWindowEnabled(hWnd);
    default:
        return IsWindowEnabled(hWnd);
    }
}

int Selection(HWND hWnd, AfxControlKind kind)
{
    // Any kind other than list box or combo box is read as a tab control. Win32 reports -1 when
    // nothing is selected, and callers check for that.
    UINT message = kind == AfxControlKind::ListBox ? LB_GETCURSEL
                   : kind == AfxControlKind::ComboBox ? CB_GETCURSEL
                                                      : TCM_GETCURSEL;
    return static_cast<int>(SendMessageW(hWnd, message, 0, 0));
}

// The text of an edit field in `inner` cells with the caret at `caret`: as
// much as fits before the caret, then the caret's cell and what follows.
// Returns the caret's cell.
int EditWindow(const std::wstring& text, size_t caret, int inner, std::wstring& shown)
{
    // The +1 keeps a cell free for the caret itself. With "hello", caret 5 and inner 4, it takes
    // "llo" (before = 3), and the caret cell sits at index 3.
    size_t start = caret;
    int before = 0;
    while (start > 0 && before + Cells(text[start - 1]) + 1 <= inner)
        before += Cells(text[--start]);
    // The characters after the caret fill whatever room is left in the window.
    shown = Fit(text.substr(start), inner);
    return before;
}

// caret: where typing goes in the focused edit field (npos: none shown).
void DrawControl(HWND hWnd, bool focused, size_t caret = std::wstring::npos)
{
    RECT rect = {};
    // The rectangle is taken in template units and mapped to cells. Bottom is exclusive: a rect
    // running from 16 to 40 covers rows 3 to 5. Width and height are each at least one cell.
    GetWindowRect(hWnd, &rect);
    AfxControlKind kind = AfxGetControlKind(hWnd);
    int top = Row(rect.top);
    int left = Column(rect.left);
    int width = std::max(1, Column(rect.right) - left);
    int bottom = std::max(top, Row(rect.bottom) - 1);
    // Disabled controls are dimmed, and the focused one is bold and underlined, on top of whatever
    // each kind draws.
    attr_t attributes = (IsWindowEnabled(hWnd) ? A_NORMAL : A_DIM) | (focused ? (A_BOLD | A_UNDERLINE) : A_NORMAL);
    std::wstring text = AfxWindowText(hWnd);
    switch (kind) {
    case AfxControlKind::Static:
        Put(top, left, Fit(text, width), attributes);
        break;
    case AfxControlKind::GroupBox:
        // The side bars are drawn first, then the corners and borders. The title is written over
        // the top border at left+2 and cut to width-4 so both corners remain.
        for (int row = top + 1; row < bottom; ++row) {
            Put(row, left, L"|");
            Put(row, left + width - 1, L"|");
        }
        Put(top, left, L"+" + std::wstring(static_cast<size_t>(std::max(0, width - 2)), L'-') + L"+");
        Put(bottom, left, L"+" + std::wstring(static_cast<size_t>(std::max(0, width - 2)), L'-') + L"+");
        Put(top, left + 2, Fit(L" " + text + L" ", width - 4), attributes);
        break;
    case AfxControlKind::PushButton:
        // The cut is never narrower than the label plus its brackets, so "OK" in a 3-cell rect
        // still shows as "[ OK ]" and may run past the rect.
        Put(top, left, Fit(L"[ " + text + L" ]", std::max(width, Cells(text) + 4)), attributes);
        break;
    case AfxControlKind::CheckBox:
    case AfxControlKind::RadioButton: {
        bool checked = SendMessageW(hWnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
        std::wstring mark = kind == AfxControlKind::CheckBox ? (checked ? L"[x] " : L"[ ] ")
                                                             : (checked ? L"(*) " : L"( ) ");
        // The extra 4 cells make room for the mark, so the label gets the full template width.
        Put(top, left, Fit(mark + text, width + 4), attributes);
        break;
    }
    case AfxControlKind::Edit: {
        // The text is masked character for character before any fitting, so caret positions still
        // index the real text.
        if ((static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWL_STYLE)) & ES_PASSWORD) != 0)
            text.assign(text.size(), L'*');
        // The two brackets are taken off; at least one cell is always left for the text.
        int inner = std::max(1, width - 2);
        if (caret == std::wstring::npos) {
            // An unfocused field shows its end, where typing would go, padded with '_'.
            Put(top, left, L"[" + Pad(FitEnd(text, inner), inner, L'_') + L"]", attributes);
            break;
        }
        // The text may have been shortened by the program since the caret was stored.
        caret = std::min(caret, text.size());
        std::wstring shown;
        int at = EditWindow(text, caret, inner, shown);
        Put(top, left, L"[" + Pad(shown, inner, L'_') + L"]", attributes);
        // The caret's cell is redrawn in reverse: the character under it, or '_' when the caret is
        // past the end of the text.
        if (at < inner)
            Put(top, left + 1 + at, Fit(caret < text.size() ? text.substr(caret, 1) : L"_", inner - at),
                attributes | A_REVERSE);
        break;
    }
    case AfxControlKind::ComboBox: {
        // Only the selected item is shown. With no selection, or an index out of range, the field
        // is blank. The width minus 4 leaves room for "[", " v]".
        std::vector<std::wstring> items = AfxGetControlItems(hWnd);
        int selected = Selection(hWnd, kind);
        std::wstring shown = selected >= 0 && static_cast<size_t>(selected) < items.size()
                                 ? items[static_cast<size_t>(selected)]
                                 : L"";
        Put(top, left, L"[" + Pad(shown, std::max(1, width - 4), L' ') + L" v]", attributes);
        break;
    }
    case AfxControlKind::ListBox: {
        std::vector<std::wstring> items = AfxGetControlItems(hWnd);
        int selected = Selection(hWnd, kind);
        int rows = std::max(1, bottom - top + 1);
        // The list scrolls only as far as needed to keep the selection on the last visible row.
        // With 3 rows and selection 5, rows 3 to 5 are shown. With -1 the list starts at row 0.
        int first = selected >= rows ? selected - rows + 1 : 0;
        for (int r = 0; r < rows; ++r) {
            size_t index = static_cast<size_t>(first + r);
            // Rows past the last item are filled with '.', so the list's extent stays visible.
            std::wstring line = Pad(index < items.size() ? items[index] : L"", width,
                                    index < items.size() ? L' ' : L'.');
            attr_t lineAttributes = attributes;
            if (static_cast<int>(index) == selected)
                lineAttributes |= A_REVERSE;
            Put(top + r, left, line, lineAttributes);
        }
        break;
    }
    case AfxControlKind::Slider: {
        int low = static_cast<int>(SendMessageW(hWnd, TBM_GETRANGEMIN, 0, 0));
        int high = static_cast<int>(SendMessageW(hWnd, TBM_GETRANGEMAX, 0, 0));
        int position = static_cast<int>(SendMessageW(hWnd, TBM_GETPOS, 0, 0));
        // The track has at least three cells, and the position maps onto it linearly. With range 0
        // to 100, position 50 and a 10-cell track, the mark is at 50 * 9 / 100 = 4. An empty range
        // puts it at 0, and the index is clamped to the track.
        int track = std::max(3, width - 6);
        std::wstring bar(static_cast<size_t>(track), L'-');
        int at = high > low ? (position - low) * (track - 1) / (high - low) : 0;
        bar[static_cast<size_t>(std::max(0, std::min(track - 1, at)))] = L'|';
        Put(top, left, L"<" + bar + L"> " + std::to_wstring(position), attributes);
        AfxControlDrawn(hWnd);
        break;
    }
    case AfxControlKind::Tab: {
        std::vector<std::wstring> items = AfxGetControlItems(hWnd);
        int selected = Selection(hWnd, kind);
        int column = left;
        for (size_t i = 0; i < items.size(); ++i) {
            // Labels run left to right with their F-number, separated by one blank column.
            // HandleKey maps F1 to F4 onto the first four pages.
            std::wstring label = L" F" + std::to_wstring(i + 1) + L" " + items[i] + L" ";
            attr_t itemAttributes = attributes | (static_cast<int>(i) == selected ? A_REVERSE : A_NORMAL);
            Put(top, column, label, itemAttributes);
            column += Cells(label) + 1;
        }
        break;
    }
    default:
        break;
    }
}

// The next key waiting: a character (isChar; UTF-8 read whole) or one of
// curses' KEY_ codes; false when none waits.
bool NextKey(int& key, bool& isChar)
{
    wint_t value = 0;
    // Curses runs with nodelay (see OnModalStart), so this returns ERR at once when nothing waits.
    // OK means a character; KEY_CODE_YES means a KEY_ code.
    int kind = get_wch(&value);
    if (kind == ERR)
        return false;
    key = static_cast<int>(value);
    isChar = kind == OK;
    return true;
}

bool IsEnter(int key, bool isChar)
{
    // Enter arrives either as a typed '\n' or '\r' or as the keypad's KEY_ENTER.
    return isChar ? key == '\n' || key == '\r' : key == KEY_ENTER;
}

bool IsDelete(int key, bool isChar)
{
    return !isChar && key == KEY_DC;
}

bool IsBackspace(int key, bool isChar)
{
    // Terminals send Backspace as DEL (127), as '\b' or, through keypad, as KEY_BACKSPACE; all
    // three are accepted.
    return isChar ? key == KEY_DELETE_CHAR || key == '\b' : key == KEY_BACKSPACE;
}

bool IsTyped(int key, bool isChar)
{
    // Only printable characters are inserted; control characters and DEL are left to the other
    // tests.
    return isChar && key >= ' ' && key != KEY_DELETE_CHAR && std::iswprint(static_cast<wint_t>(key));
}

// Which F-key numbers are held down on the hook's side.
std::map<int, bool>& HookKeysDown()
{
    // operator[] creates a false entry on a key's first press, so that first press is sent as
    // down.
    static std::map<int, bool> keys;
    return keys;
}

}  // namespace

// When no file is given, the screen defaults to stdout and the keyboard to stdin.
AfxCursesFrontEnd::AfxCursesFrontEnd(AfxMessageNamer namer, FILE* screen, FILE* keyboard)
    : m_namer(namer), m_screenFile(screen != nullptr ? screen : stdout),
      m_keyboardFile(keyboard != nullptr ? keyboard : stdin)
{
}

AfxCursesFrontEnd::~AfxCursesFrontEnd()
{
    // The reader is stopped before curses is shut down. endwin runs only while a modal session is
    // still open, and delscreen frees what newterm made.
    m_reader.Stop();
    if (m_started)
        endwin();
    if (m_screen != nullptr)
        delscreen(m_screen);
}

void AfxCursesFrontEnd::OnModalStart(CDialog* pDialog)
{
    // Only the outermost modal dialog starts a session; nested dialogs reuse it.
    if (m_pMain != nullptr)
        return;
    CWinApp* app = AfxGetApp();
    // The application's main window is tracked if it is a CDialog; otherwise the dialog that just
    // opened is tracked.
    m_pMain = app != nullptr && app->m_pMainWnd != nullptr ? dynamic_cast<CDialog*>(app->m_pMainWnd) : pDialog;
    if (!m_started) {
        // The screen is created once and kept across sessions. OnModalEnd only calls endwin, and
        // set_term with the next draw resumes it.
        if (m_screen == nullptr)
            m_screen = newterm(nullptr, m_screenFile, m_keyboardFile);
        if (m_screen == nullptr) {
            // No usable terminal (TERM unset or unknown): say so rather than wait unseen.
            fprintf(m_screenFile, "This terminal (TERM=%s) cannot draw the dialogs; use --lines.\n",
                    getenv("TERM") != nullptr ? getenv("TERM") : "");
            fflush(m_screenFile);
            // Posting IDCANCEL closes the dialog instead of leaving it waiting for keys nobody can
            // see. Clearing m_pMain keeps the other handlers from acting on it.
            m_pMain->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            m_pMain = nullptr;
            return;
        }
        set_term(m_screen);
        // The settings are cbreak (keys without Enter), noecho, keypad (function keys decoded to
        // KEY_ codes), and nodelay (get_wch never blocks, which NextKey relies on). A 50 ms escape
        // delay separates a lone Esc from escape sequences, and the cursor is hidden because the
        // caret is drawn in reverse.
        cbreak();
        noecho();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(50);
        curs_set(0);
        m_started = true;
    }
    // The keyboard's descriptor is handed to the reader together with this thread's id; its
    // notices are handled as WM_AFX_INPUT in OnThreadMessage.
    m_reader.Start(fileno(m_keyboardFile), GetCurrentThreadId(), false);
    // A lone Escape stays in curses' buffer until its delay passes: look again on every tick.
    m_reader.SetTicking(true);
    Draw();
}

void AfxCursesFrontEnd::OnModalEnd(CDialog* pDialog)
{
    // Only the end of the tracked dialog closes the session; nested dialogs ending leave the
    // screen up.
    if (pDialog != m_pMain)
        return;
    m_reader.Stop();
    m_pMain = nullptr;
    if (m_started) {
        endwin();
        m_started = false;
    }
}

void AfxCursesFrontEnd::OnThreadMessage(const MSG& msg)
{
    if (msg.message != WM_AFX_INPUT)
        return;
    // At end of input the dialog is cancelled, since no further keys can arrive.
    if (m_reader.AtEnd() && m_pMain != nullptr && !m_pMain->IsModalEnded()) {
        m_pMain->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    }
    int key = 0;
    bool isChar = false;
    // Every waiting key is drained in one pass. The loop stops once a key has closed the dialog,
    // because OnModalEnd may have cleared m_pMain during HandleKey.
    while (NextKey(key, isChar)) {
        HandleKey(key, isChar);
        if (m_pMain == nullptr || m_pMain->IsModalEnded())
            break;
    }
    // This tells the reader the keys were taken, so it may watch for more.
    m_reader.Consumed();
}

void AfxCursesFrontEnd::OnIdle()
{
    // The whole screen is redrawn once the message queue is idle, so changes the program made to
    // controls show up.
    Draw();
}

// The engine's last event stays on the bottom line: the pages do not show
// everything (another user talking), and the line mode prints it too.
void AfxCursesFrontEnd::OnWindowMessage(CWnd* pWnd, UINT message, WPARAM wParam, LPARAM lParam, bool handled)
{
    // Only messages the dialog left unhandled are recorded, and only those the namer has a name
    // for. The text is "<name> <wParam> <lParam>", for example "<name> 3 0".
    if (handled || m_pMain == nullptr || pWnd != m_pMain || m_namer == nullptr)
        return;
    const char* name = m_namer(message);
    if (name == nullptr)
        return;
    m_lastEvent = AfxFromUtf8(std::string(name) + " " + std::to_string(static_cast<long long>(wParam)) + " " +
                              std::to_string(static_cast<long long>(lParam)));
}

std::vector<HWND> AfxCursesFrontEnd::FocusOrder() const
{
    // The order is recomputed on each call, so controls that were hidden, disabled or switched
    // with a page drop out at once.
    std::vector<HWND> order;
    for (HWND control : AfxVisibleControls(m_pMain)) {
        if (Focusable(control))
            order.push_back(control);
    }
    return order;
}

void AfxCursesFrontEnd::MoveFocus(int step)
{
    std::vector<HWND> order = FocusOrder();
    if (order.empty()) {
        m_focus = nullptr;
        return;
    }
    // A focus not in the order (none yet, or a control that left) goes to the first focusable
    // control and does not move by the step.
    auto it = std::find(order.begin(), order.end(), m_focus);
    if (it == order.end()) {
        m_focus = order.front();
        return;
    }
    auto index = static_cast<int>(it - order.begin());
    auto count = static_cast<int>(order.size());
    // The index wraps both ways: from index 0 with step -1 among 4 controls, ((-1 % 4) + 4) % 4 =
    // 3.
    m_focus = order[static_cast<size_t>(((index + step) % count + count) % count)];
}

void AfxCursesFrontEnd::HandleKey(int key, bool isChar)
{
    if (m_pMain == nullptr)
        return;
    // If the focused control has vanished, focus returns to the page's first non-tab control
    // before the key is used.
    std::vector<HWND> order = FocusOrder();
    if (std::find(order.begin(), order.end(), m_focus) == order.end())
        m_focus = FirstOnPage(order);
    // F1 to F4 choose pages 0 to 3 on every visible tab control.
    if (!isChar && key >= KEY_F(1) && key <= KEY_F(4)) {
        for (HWND control : AfxVisibleControls(m_pMain)) {
            if (AfxGetControlKind(control) == AfxControlKind::Tab)
                AfxUserSelect(control, key - KEY_F(1));
        }
        // Typing goes to the page's first field, not to the tabs.
        m_focus = FirstOnPage(FocusOrder());
        return;
    }
    if (!isChar && key >= KEY_F(HOOK_KEY_FIRST) && key <= KEY_F(HOOK_KEY_LAST)) {
        // F5 gives number 5 and VK_F1 + 4, which is VK_F5. Each press flips the stored state, so
        // presses alternate between down and up.
        int number = key - KEY_F(0);
        bool& down = HookKeysDown()[number];
        down = !down;
        KeyboardHookInject(static_cast<DWORD>(VK_F1 + number - 1), down);
        return;
    }
    if (isChar && key == KEY_ESCAPE) {
        m_pMain->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    }
    // Tab moves forward; Shift-Tab, which keypad reports as KEY_BTAB, moves back.
    if ((isChar && key == KEY_TAB_CHAR) || (!isChar && key == KEY_BTAB)) {
        MoveFocus(isChar ? 1 : -1);
        return;
    }
    if (m_focus == nullptr)
        return;
    AfxControlKind kind = AfxGetControlKind(m_focus);
    // Up and Left give -1, Down and Right give +1; typed characters and every other key give 0.
    int step = isChar ? 0 : key == KEY_UP || key == KEY_LEFT ? -1 : key == KEY_DOWN || key == KEY_RIGHT ? 1 : 0;
    switch (kind) {
    case AfxControlKind::PushButton:
    case AfxControlKind::CheckBox:
    case AfxControlKind::RadioButton:
        if (IsEnter(key, isChar) || (isChar && key == ' '))
            AfxUserClick(m_focus);
        else if (step != 0)
            MoveFocus(step);
        break;
    case AfxControlKind::ListBox:
    case AfxControlKind::ComboBox:
    case AfxControlKind::Tab:
        // The new selection never goes below 0, so from -1 either arrow selects item 0.
        if (step != 0) {
            int selected = Selection(m_focus, kind);
            AfxUserSelect(m_focus, std::max(0, selected + step));
        }
        break;
    case AfxControlKind::Slider:
        if (step != 0)
            AfxUserSlide(m_focus, static_cast<int>(SendMessageW(m_focus, TBM_GETPOS, 0, 0)) + step);
        break;
    case AfxControlKind::Edit: {
        // Left, Right, Home, End, Backspace and Delete act at the caret, inside
        // the field; Up and Down (and Tab, Enter) leave it.
        std::wstring text = AfxWindowText(m_focus);
        // The reference is m_caret itself, so moving it here updates the caret Draw shows.
        size_t& caret = Caret(text.size());
        if (IsBackspace(key, isChar)) {
            // Backspace at the start, or Delete at the end, changes nothing and sends no text.
            if (caret == 0)
                return;
            text.erase(--caret, 1);
        } else if (IsDelete(key, isChar)) {
            if (caret >= text.size())
                return;
            text.erase(caret, 1);
        } else if (IsEnter(key, isChar)) {
            MoveFocus(1);
            return;
        } else if (IsTyped(key, isChar)) {
            text.insert(caret++, 1, static_cast<wchar_t>(key));
        } else if (!isChar && (key == KEY_LEFT || key == KEY_RIGHT || key == KEY_HOME || key == KEY_END)) {
            // Moving the caret changes no text, so the method returns before AfxUserType.
            caret = key == KEY_HOME ? 0
                    : key == KEY_END ? text.size()
                    : key == KEY_LEFT ? (caret > 0 ? caret - 1 : 0)
                                      : std::min(text.size(), caret + 1);
            return;
        } else if (step != 0) {
            MoveFocus(step);
            return;
        } else {
            return;
        }
        // Only the branches that change the text get here; the whole new text is passed on, not
        // the single key.
        AfxUserType(m_focus, text.c_str());
        break;
    }
    default:
        break;
    }
}

size_t& AfxCursesFrontEnd::Caret(size_t length)
{
    // A field newly focused puts the caret at its end; text the program set
    // meanwhile may be shorter.
    if (m_caretWindow != m_focus) {
        m_caretWindow = m_focus;
        m_caret = length;
    }
    m_caret = std::min(m_caret, length);
    return m_caret;
}

HWND AfxCursesFrontEnd::FirstOnPage(const std::vector<HWND>& order) const
{
    // The page's first field is the first non-tab control in focus order. If only tabs are
    // focusable it is the first tab, and with an empty order it is null.
    for (HWND control : order) {
        if (AfxGetControlKind(control) != AfxControlKind::Tab)
            return control;
    }
    return order.empty() ? nullptr : order.front();
}

void AfxCursesFrontEnd::Draw()
{
    if (!m_started || m_pMain == nullptr || m_pMain->m_hWnd == nullptr)
        return;
    // The whole screen is erased and drawn again on each call; nothing carries over from the
    // previous frame.
    erase();
    CString caption;
    m_pMain->GetWindowText(caption);
    Put(0, 0, caption, A_BOLD);
    std::vector<HWND> controls = AfxVisibleControls(m_pMain);
    // Group boxes are drawn first, so the controls inside them are drawn over their frames.
    for (HWND control : controls) {
        if (AfxGetControlKind(control) == AfxControlKind::GroupBox)
            DrawControl(control, false);
    }
    for (HWND control : controls) {
        if (AfxGetControlKind(control) == AfxControlKind::GroupBox)
            continue;
        size_t caret = std::wstring::npos;
        // Calling Caret here also resets the caret to the end of a newly focused field before any
        // key reaches it.
        if (control == m_focus && AfxGetControlKind(control) == AfxControlKind::Edit)
            caret = Caret(static_cast<size_t>(GetWindowTextLengthW(control)));
        DrawControl(control, control == m_focus, caret);
    }
    std::wstring status = AfxGetStatusText() + L"  |  " +
                          (m_lastEvent.empty() ? std::wstring() : L"event " + m_lastEvent + L"  |  ") +
                          L"F1-F4 pages, Tab moves, Enter presses, Esc quits, "
                          L"F5-F12 hot keys (each press: down, next press: up)";
    // The status and the last event take the bottom line in reverse video, cut to the screen
    // width.
    Put(LINES - 1, 0, Fit(status, COLS), A_REVERSE);
    // An open message or file box is drawn last, over the dialog.
    if (m_overlay)
        DrawOverlay(m_overlayTitle, m_overlayBody, m_overlayFooter);
    refresh();
}

void AfxCursesFrontEnd::DrawOverlay(const std::wstring& title, const std::wstring& body, const std::wstring& footer)
{
    std::vector<std::wstring> lines;
    std::wstring current;
    // Lines are split at '\n' and any '\r' is dropped; a trailing newline leaves an empty last
    // line.
    for (wchar_t c : body) {
        if (c == L'\n') {
            lines.push_back(current);
            current.clear();
        } else if (c != L'\r') {
            current += c;
        }
    }
    lines.push_back(current);
    int width = std::min(COLS - 2, 60);
    // The box is roughly centred: with 24 lines and 3 body lines, it starts at row 12 - 1 - 2 = 9,
    // and never above row 1.
    int top = std::max(1, LINES / 2 - static_cast<int>(lines.size()) / 2 - 2);
    int left = std::max(0, (COLS - width) / 2);
    std::wstring blank(static_cast<size_t>(width), L' ');
    // The title row is filled with dashes and cut to width-1, then closed with "+", so it spans
    // exactly `width` cells.
    Put(top, left, Fit(L"+- " + title + L" " + std::wstring(static_cast<size_t>(width), L'-'), width - 1) + L"+",
        A_BOLD);
    int row = top + 1;
    for (const std::wstring& line : lines) {
        // Each row is blanked in reverse before its text goes on, so the box covers the whole
        // width of the dialog behind it.
        Put(row, left, blank, A_REVERSE);
        Put(row++, left + 1, Fit(line, width - 2), A_REVERSE);
    }
    Put(row, left, blank, A_REVERSE);
    Put(row++, left + 1, Fit(footer, width - 2), A_REVERSE | A_BOLD);
    Put(row, left, L"+" + std::wstring(static_cast<size_t>(width - 2), L'-') + L"+", A_BOLD);
}

template <typename OnKey>
void AfxCursesFrontEnd::RunModalKeys(OnKey onKey)
{
    // Draw shows the overlay for as long as this loop runs.
    m_overlay = true;
    bool done = false;
    // This box reads the keys from now on; the reader may look for more.
    m_reader.Consumed();
    while (!done) {
        Draw();
        MSG msg;
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // WM_QUIT is posted again so the outer message loop ends too.
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got < 0)
            continue;
        // Window messages are dispatched as usual; of the thread messages, only input notices are
        // used and the rest are dropped.
        if (msg.hwnd != nullptr) {
            DispatchMessageW(&msg);
            continue;
        }
        if (msg.message != WM_AFX_INPUT)
            continue;
        int key = 0;
        bool isChar = false;
        // Keys go to onKey until it returns true; keys still waiting are left for the dialog.
        while (!done && NextKey(key, isChar))
            done = onKey(key, isChar);
        m_reader.Consumed();
    }
    m_overlay = false;
    Draw();
}

int AfxCursesFrontEnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    // Before curses has started, no box is shown and the answer is IDOK.
    if (!m_started)
        return IDOK;
    bool yesNo = (type & MB_YESNO) == MB_YESNO;
    m_overlayTitle = caption;
    m_overlayBody = text;
    m_overlayFooter = yesNo ? L"y: Yes   n: No" : L"Enter: OK";
    int answer = IDOK;
    RunModalKeys([&](int key, bool isChar) {
        // A yes/no box takes only 'y' or 'n'; an OK box is closed by Enter, space or Esc.
        if (yesNo && isChar && (key == 'y' || key == 'n')) {
            answer = key == 'y' ? IDYES : IDNO;
            return true;
        }
        if (!yesNo && (IsEnter(key, isChar) || (isChar && (key == ' ' || key == KEY_ESCAPE))))
            return true;
        return false;
    });
    return answer;
}

void AfxCursesFrontEnd::ReportError(LPCWSTR text)
{
    // Errors are shown as an OK box titled "Error" and block until dismissed.
    MessageBox(text, L"Error", MB_OK);
}


BOOL AfxCursesFrontEnd::FileDialog(CFileDialog& dialog, CString& path)
{
    // Before curses has started, the prompt is not shown and the result is the same as a cancel.
    if (!m_started)
        return FALSE;
    std::wstring typed = dialog.m_defaultName;
    bool confirmed = false;
    m_overlayTitle = dialog.m_bOpenFileDialog ? L"Open file" : L"Save file as";
    m_overlayFooter = L"Enter: OK   Esc: Cancel";
    m_overlayBody = L"Path: " + typed + L"_";
    RunModalKeys([&](int key, bool isChar) {
        if (IsEnter(key, isChar)) {
            // Enter on an empty path ends the prompt as a cancel.
            confirmed = !typed.empty();
            return true;
        }
        if (isChar && key == KEY_ESCAPE)
            return true;
        if (IsBackspace(key, isChar)) {
            if (!typed.empty())
                typed.pop_back();
        } else if (IsTyped(key, isChar)) {
            typed += static_cast<wchar_t>(key);
        }
        // The trailing '_' marks where typing goes, and the body is redrawn after each key.
        m_overlayBody = L"Path: " + typed + L"_";
        Draw();
        return false;
    });
    if (!confirmed)
        return FALSE;
    path = typed;
    return TRUE;
}
