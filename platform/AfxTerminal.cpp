/*
 * Drives a running modal dialog from a text stream of commands and reports it back as text.
 * AfxInputReader runs on its own thread: it reads the descriptor, queues lines under a lock and
 * posts WM_AFX_INPUT to the UI thread. AfxLineFrontEnd hooks the dialog's lifetime: OnModalStart
 * starts the reader and prints the first page, while OnThreadMessage and OnIdle call Pump. Pump
 * feeds lines to Execute one at a time, holding the next line back while a `key` settles or a
 * `wait` is pending. Execute acts on the visible controls and prints a page block after most
 * commands, and OnWindowMessage prints the engine's named messages as event lines, which feed
 * `wait event`.
 */
#include "platform/AfxTerminal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <cwctype>

namespace {

// Serves both as the poll timeout and as the period of the ticks the reader posts while ticking is
// on, so a deadline may be noticed up to about this much late.
const int POLL_MILLISECONDS = 100;
const size_t READ_CHUNK = 4096;
// Bounds a line so a stream without newlines cannot grow without end.
const size_t MAX_LINE_BYTES = 64 * 1024;
// Longest `wait`: a day is more than any script means, and its deadline
// cannot overflow the clock.
const long MAX_WAIT_SECONDS = 24 * 60 * 60;
// Names F1 to F12 map to VK_F1 plus the number less one; F13 and above are refused as names.
const long HIGHEST_FUNCTION_KEY = 12;
// Event names kept for a later `wait event`: enough for a login's burst
// between two commands, bounded when a script never waits.
const size_t MAX_KEPT_EVENTS = 4096;
// A key's events are delivered once none is pending for this long (one more
// pass of the message queue serves the one on its way); a key whose events
// never come is given up after the limit.
const std::chrono::milliseconds KEY_SETTLE_QUIET(30);
const std::chrono::seconds KEY_SETTLE_LIMIT(5);
// While the engine's messages keep coming, their page is printed no more often than this.
const std::chrono::milliseconds MIN_BURST_PAGE_INTERVAL(50);
// Window messages a namer may name.
const UINT HIGHEST_MESSAGE = 0xFFFF;
const size_t HELP_WIDTH = 94;
// The same separator joins alternatives in `wait event A|B` and is split on by SplitNames.
const char EVENT_SEPARATOR = '|';

// Splits at each separator and keeps empty pieces: "A|B" gives A and B, "A|" gives A and an empty
// name, and an empty string gives one empty name, which FirstUnknownEvent then rejects.
std::vector<std::string> SplitNames(const std::string& names)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = names.find(EVENT_SEPARATOR, start);
        parts.push_back(names.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

}  // namespace

// Encodes each code unit as one code point, taking one to four bytes by range; values above
// U+10FFFF or in the surrogate range become U+FFFD. Example: U+00E9 is below 0x800, so it gives
// 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F), the bytes C3 A9.
std::string AfxToUtf8(const std::wstring& text)
{
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The lead byte's top bits give the number of continuation bytes (110 one, 1110 two, 11110 three).
// A bad lead byte, a sequence cut off by the end of the text, or a following byte that is not
// 10xxxxxx yields U+FFFD and advances a single byte, so the bytes after it are read again as new
// leads.
std::wstring AfxFromUtf8(const std::string& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // For a one-byte character the added one keeps this false; otherwise it is true when the
        // continuation bytes would run past the end, as for a lone C3 at the end of the text (0 +
        // 1 >= 1).
        if (extra < 0 || i + static_cast<size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        // Keeps the lead byte's payload bits: 0x1F for a two-byte sequence, 0x0F for three, 0x07
        // for four.
        uint32_t value = extra == 0 ? c : (c & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            value = (value << 6) | (next & 0x3F);
        }
        if (!ok) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(value);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// C0 controls, DEL and the C1 range; these are the characters AfxEscape writes as \xHH.
bool AfxIsControlChar(wchar_t c)
{
    auto code = static_cast<uint32_t>(c);
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// Plain characters gather in a run that is encoded to UTF-8 in one call; the five named escapes
// and any other control character end the run. Control characters stop at 0x9F, so two hex digits
// always suffice: U+0007 becomes \x07. SplitWords reads these escapes back into the same
// characters.
std::string AfxEscape(const std::wstring& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    std::wstring run;  // characters passed on as they are
    auto flush = [&out, &run] {
        out += AfxToUtf8(run);
        run.clear();
    };
    for (wchar_t c : text) {
        const char* escape = c == L'\\' ? "\\\\" : c == L'"' ? "\\\"" : c == L'\r' ? "\\r" : c == L'\n' ? "\\n"
                             : c == L'\t'                     ? "\\t"
                                                              : nullptr;
        if (escape == nullptr && !AfxIsControlChar(c)) {
            run += c;
            continue;
        }
        flush();
        if (escape != nullptr) {
            out += escape;
        } else {
            auto code = static_cast<uint32_t>(c);
            out += "\\x";
            out += HEX[(code >> 4) & 0xF];
            out += HEX[code & 0xF];
        }
    }
    flush();
    return out;
}

std::string AfxQuote(const std::wstring& text)
{
    return "\"" + AfxEscape(text) + "\"";
}

// The help text; the null entry ends the list for PrintHelp.
const char* const AFX_LINE_HELP[] = {
    "Commands, one a line; a text with blanks is quoted (\\\\ \\\" \\r \\n \\t \\xHH escapes):",
    "  show                       print the visible page",
    "  tab NAME                   choose a page by its tab's text",
    "  type ID TEXT               replace an edit field's text",
    "  click ID|TEXT              press a button (or Yes/No in a question box)",
    "  select ID INDEX            choose a list's item (0 is the first)",
    "  check ID                   tick or untick a box, choose a radio button",
    "  slide ID VALUE             move a slider",
    "  key down KEY, key up KEY   a key for the keyboard hook (F1-F12, a letter, a digit or a",
    "                             virtual-key code); done once the events it raised are delivered",
    "  answer PATH|cancel         the answer to the next file dialog",
    "  wait TEXT SECONDS          until TEXT is on the page (a control's text or item, the status",
    "                             line) or in a message box no earlier wait matched; met at once",
    "                             when it is there already, whatever a click will change later",
    "  wait exact TEXT SECONDS    the same, but only a whole text equal to TEXT meets it (\"wait",
    "                             exact transmitting\" is not met by \"Not transmitting\")",
    "  wait event NAME SECONDS    until an event line `event NAME ...` is printed: one printed",
    "                             after the wait began, or since the last command other than",
    "                             wait, show and help; each event meets one wait. NAME may be",
    "                             A|B|...: the first of them to come meets it (`met event A`)",
    "  help                       this text",
    "  quit                       close the engine and end",
    "Output: page/control/status/end blocks, `event NAME WPARAM LPARAM`, `messagebox ...`,",
    "`error \"...\"`, `help ...`; control characters in texts are escaped as above.",
    "The exit status is 1 when any command printed an error (a refused or failed command, a",
    "wait that timed out) or showed an error box (`messagebox ... icon=error`), else 0. With",
    "--stop-on-error the session ends at the first of these, reading no further command.",
    nullptr,
};

// Asks the namer about every message from 0 to HIGHEST_MESSAGE, so the names come in
// message-number order at the cost of 65536 calls; IsEventName keeps the result. A null namer
// gives no names.
std::vector<std::string> AfxEventNames(AfxMessageNamer namer)
{
    std::vector<std::string> names;
    if (namer == nullptr)
        return names;
    for (UINT message = 0; message <= HIGHEST_MESSAGE; ++message) {
        const char* known = namer(message);
        if (known != nullptr)
            names.push_back(known);
    }
    return names;
}

// Wraps the names into lines no longer than HELP_WIDTH, each starting with two blanks; the last
// line is added only when it holds a name.
std::vector<std::string> AfxEventNameLines(AfxMessageNamer namer)
{
    std::vector<std::string> lines = {"Events for `wait event`:"};
    std::string line = " ";
    for (const std::string& name : AfxEventNames(namer)) {
        if (line.size() + 1 + name.size() > HELP_WIDTH) {
            lines.push_back(line);
            line = " ";
        }
        line += " " + name;
    }
    if (line.size() > 1)
        lines.push_back(line);
    return lines;
}

// All of the dialog's own template controls are taken, visible or not. Each visible child dialog
// then adds its controls after them, depth first, so a hidden tab page adds nothing. Commands,
// waits and pages see only this list.
std::vector<HWND> AfxVisibleControls(CDialog* pDialog)
{
    std::vector<HWND> controls;
    if (pDialog == nullptr || pDialog->m_hWnd == nullptr)
        return controls;
    controls = pDialog->m_templateControls;
    for (CDialog* child : pDialog->m_childDialogs) {
        if (child->m_hWnd != nullptr && IsWindowVisible(child->m_hWnd)) {
            std::vector<HWND> inner = AfxVisibleControls(child);
            controls.insert(controls.end(), inner.begin(), inner.end());
        }
    }
    return controls;
}

// The selected item of the first tab control in the dialog's own template names the page; with no
// tab or no valid selection, the dialog's caption does.
std::wstring AfxVisiblePageName(CDialog* pDialog)
{
    if (pDialog == nullptr || pDialog->m_hWnd == nullptr)
        return L"";
    for (HWND control : pDialog->m_templateControls) {
        if (AfxGetControlKind(control) == AfxControlKind::Tab) {
            int selected = static_cast<int>(SendMessageW(control, TCM_GETCURSEL, 0, 0));
            std::vector<std::wstring> items = AfxGetControlItems(control);
            if (selected >= 0 && static_cast<size_t>(selected) < items.size())
                return items[static_cast<size_t>(selected)];
        }
    }
    CString caption;
    pDialog->GetWindowText(caption);
    return caption;
}

// Sizes the buffer from the reported length plus the terminator; the result ends at the first
// null.
std::wstring AfxWindowText(HWND hWnd)
{
    int length = GetWindowTextLengthW(hWnd);
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(hWnd, buffer.data(), length + 1);
    return buffer.data();
}

namespace {

bool IsPassword(HWND hWnd)
{
    return AfxGetControlKind(hWnd) == AfxControlKind::Edit &&
           (static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWL_STYLE)) & ES_PASSWORD) != 0;
}

// What a person reads on the control: a password shows as stars.
std::wstring ShownText(HWND hWnd)
{
    std::wstring text = AfxWindowText(hWnd);
    // The stars keep the text's length, so a `wait` on a password field can match only stars,
    // never the typed text.
    return IsPassword(hWnd) ? std::wstring(text.size(), L'*') : text;
}

// For list, combo and tab controls, the selected index; -1 for any other kind, and -1 from the
// control itself when nothing is selected.
int Selection(HWND hWnd)
{
    switch (AfxGetControlKind(hWnd)) {
    case AfxControlKind::ListBox: return static_cast<int>(SendMessageW(hWnd, LB_GETCURSEL, 0, 0));
    case AfxControlKind::ComboBox: return static_cast<int>(SendMessageW(hWnd, CB_GETCURSEL, 0, 0));
    case AfxControlKind::Tab: return static_cast<int>(SendMessageW(hWnd, TCM_GETCURSEL, 0, 0));
    default: return -1;
    }
}

// Splits a command line into words; a quoted word may hold blanks and escapes.
bool SplitWords(const std::string& line, std::vector<std::string>& words)
{
    // Blanks are spaces, tabs and carriage returns, so a line ending in CRLF parses like one
    // ending in LF. False means a quote was opened and never closed; the caller then discards the
    // words.
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size()) {
                    char e = line[i++];
                    if (e == 'x' && i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                        std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                        // The character U+00HH, as the output writes control characters.
                        auto code = static_cast<wchar_t>(std::stoul(line.substr(i, 2), nullptr, 16));
                        word += AfxToUtf8(std::wstring(1, code));
                        i += 2;
                    } else {
                        // Any other escape gives the character itself, so \q is q; a backslash as
                        // the last character is kept literally, but the quote is then unclosed.
                        word += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    }
                } else {
                    word += c;
                }
            }
            if (!closed)
                return false;
        } else {
            // An unquoted word runs to the next blank and takes quotes and backslashes literally.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        words.push_back(word);
    }
    return true;
}

// strtol with base 0 reads a leading 0x as hex and a leading 0 as octal, so "010" is 8; the whole
// text must be consumed.
bool ParseInt(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

// A virtual-key code by number, or by name: F1-F12, a letter or a digit.
bool ParseVirtualKey(const std::string& word, long& vk)
{
    // One letter or digit is its character's code, upper-cased: "a" and "A" both give 0x41, and
    // "5" gives 0x35, not 5. A small code therefore needs two characters, such as "05" (octal
    // under base 0) or "0x05".
    if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) {
        vk = std::toupper(static_cast<unsigned char>(word[0]));
        return true;
    }
    long number = 0;
    if (word.size() >= 2 && (word[0] == 'F' || word[0] == 'f') && std::isdigit(static_cast<unsigned char>(word[1])) &&
        ParseInt(word.substr(1), number) && number >= 1 && number <= HIGHEST_FUNCTION_KEY) {
        vk = VK_F1 + number - 1;
        return true;
    }
    // Anything else must be a number from 1 to 0xFE.
    return ParseInt(word, vk) && vk > 0 && vk <= 0xFE;
}

// A control of the visible page by its id or, failing that, by its text.
HWND FindControl(CDialog* pMain, const std::string& word)
{
    // A word that parses as a number is tried as an id first; -1 is never tried as an id, and a
    // number matching no id falls through to the text search.
    std::vector<HWND> controls = AfxVisibleControls(pMain);
    long id = 0;
    if (ParseInt(word, id) && id != -1) {
        for (HWND control : controls) {
            if (GetDlgCtrlID(control) == id)
                return control;
        }
    }
    std::wstring text = AfxFromUtf8(word);
    for (HWND control : controls) {
        AfxControlKind kind = AfxGetControlKind(control);
        // The text must be equal, case included; labels and group boxes are skipped so that a
        // label bearing a button's text does not take the command.
        if (kind != AfxControlKind::Static && kind != AfxControlKind::GroupBox && AfxWindowText(control) == text)
            return control;
    }
    return nullptr;
}

// The first tab control in AfxVisibleControls order, where the main dialog's own controls come
// before its children's.
HWND FindTab(CDialog* pMain)
{
    for (HWND control : AfxVisibleControls(pMain)) {
        if (AfxGetControlKind(control) == AfxControlKind::Tab)
            return control;
    }
    return nullptr;
}

bool SameTextNoCase(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return towlower(static_cast<wint_t>(x)) == towlower(static_cast<wint_t>(y));
           });
}

// When the application has a main window, the result is that window cast to CDialog, which is null
// if it is not a dialog; the fallback is used only when there is no main window.
CDialog* MainDialog(CDialog* fallback)
{
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd != nullptr)
        return dynamic_cast<CDialog*>(app->m_pMainWnd);
    return fallback;
}

}  // namespace

// ---- input

void AfxInputReader::Start(int fd, DWORD uiThreadId, bool lines)
{
    // Stopping first joins any earlier thread, so Start may be called again.
    Stop();
    m_fd = fd;
    m_uiThreadId = uiThreadId;
    m_lines = lines;
    m_stop = false;
    m_atEnd = false;
    // True lets the raw-mode reader poll at once instead of waiting for a first Consumed call.
    m_consumed = true;
    m_thread = std::thread([this] { Run(); });
}

void AfxInputReader::Stop()
{
    // The flag ends Run's loop within about POLL_MILLISECONDS; the notify cuts short a raw-mode
    // wait for Consumed.
    m_stop = true;
    m_consumedSignal.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Lines come out in the order read. False means none is queued, which does not mean the input has
// ended; AtEnd tells that.
bool AfxInputReader::TakeLine(std::string& line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.empty())
        return false;
    line = m_queue.front();
    m_queue.pop_front();
    return true;
}

// Raw-mode handshake: after posting a notice, the reader does not poll again until this is called,
// since a descriptor that stays readable would otherwise post a message on every pass.
void AfxInputReader::Consumed()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_consumed = true;
    m_consumedSignal.notify_all();
}

// Runs on the reader thread. In line mode it reads chunks and splits them into lines under m_lock.
// In raw mode it reads nothing and only tells the UI thread that the descriptor is readable. While
// ticking is on, each poll timeout also posts WM_AFX_INPUT so that Pump can check its deadlines.
void AfxInputReader::Run()
{
    char chunk[READ_CHUNK];
    while (!m_stop) {
        if (m_atEnd) {
            // Nothing more to read; a pending wait still needs its clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MILLISECONDS));
            if (m_ticking)
                PostThreadMessageW(m_uiThreadId, WM_AFX_INPUT, 0, 0);
            continue;
        }
        if (!m_lines) {
            std::unique_lock<std::mutex> lock(m_lock);
            m_consumedSignal.wait_for(lock, std::chrono::milliseconds(POLL_MILLISECONDS),
                                      [this] { return m_consumed || m_stop; });
            if (!m_consumed)
                continue;
        }
        pollfd p = {m_fd, POLLIN, 0};
        int ready = poll(&p, 1, POLL_MILLISECONDS);
        if (ready <= 0) {
            if (m_ticking)
                PostThreadMessageW(m_uiThreadId, WM_AFX_INPUT, 0, 0);
            continue;
        }
        if (!m_lines) {
            // A terminal that hung up stays readable for ever: say the input has ended.
            if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                m_atEnd = true;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_consumed = false;
            }
            PostThreadMessageW(m_uiThreadId, WM_AFX_INPUT, 0, 0);
            continue;
        }
        ssize_t n = read(m_fd, chunk, sizeof chunk);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A read of zero (end of file) or an error ends the input; an unfinished last line is
            // still queued, so a script need not end in a newline.
            if (n <= 0) {
                if (!m_partial.empty())
                    m_queue.push_back(m_partial);
                m_partial.clear();
                m_atEnd = true;
            } else {
                for (ssize_t i = 0; i < n; ++i) {
                    if (chunk[i] == '\n') {
                        m_queue.push_back(m_partial);
                        m_partial.clear();
                    } else if (m_partial.size() < MAX_LINE_BYTES) {
                        m_partial += chunk[i];
                    }
                }
            }
        }
        PostThreadMessageW(m_uiThreadId, WM_AFX_INPUT, 0, 0);
    }
}

// ---- line mode

AfxLineFrontEnd::AfxLineFrontEnd(int inputFd, FILE* output, AfxMessageNamer namer, AfxPendingEvents pending)
    : m_inputFd(inputFd), m_output(output), m_namer(namer), m_pending(pending)
{
}

// Joins the reader thread before the members it uses go away.
AfxLineFrontEnd::~AfxLineFrontEnd()
{
    m_reader.Stop();
}

// Every box is printed and its text kept for a later text wait. A Yes/No box blocks in AskYesNo
// until it is answered; any other box returns IDOK at once.
int AfxLineFrontEnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    const bool yesNo = (type & MB_YESNO) == MB_YESNO;
    // A box that shows an error is a failed command, as an error line is.
    const bool error = (type & MB_ICONMASK) == MB_ICONERROR;
    fprintf(m_output, "messagebox caption=%s text=%s%s%s\n", AfxQuote(caption).c_str(), AfxQuote(text).c_str(),
            yesNo ? " buttons=\"Yes No\"" : "", error ? " icon=error" : "");
    fflush(m_output);
    if (error)
        m_errorPrinted = true;
    m_boxes.push_back(text);
    return yesNo ? AskYesNo() : IDOK;
}

// A question is answered by the user's command alone; while it waits the
// engine's events still come. Input that ends answers No, which changes nothing.
int AfxLineFrontEnd::AskYesNo()
{
    // Without a main dialog the reader has not been started, so No is answered at once.
    if (m_pMain == nullptr)
        return IDNO;
    for (;;) {
        std::string line;
        // Lines other than `click Yes` or `click No` are used up, with an error unless they are
        // blank, so they do not run after the box closes.
        while (m_reader.TakeLine(line)) {
            std::vector<std::string> words;
            if (SplitWords(line, words) && words.size() == 2 && words[0] == "click") {
                if (words[1] == "Yes")
                    return IDYES;
                if (words[1] == "No")
                    return IDNO;
            }
            if (!words.empty())
                PrintError("a message box waits for its answer: click Yes or click No");
        }
        if (m_reader.AtEnd())
            return IDNO;
        // A nested message loop keeps window messages flowing. Thread messages such as
        // WM_AFX_INPUT are not dispatched, but they wake GetMessageW so the queue is read again.
        MSG msg;
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT is posted again so that the outer loop also sees it and ends.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return IDNO;
        }
        if (got > 0 && msg.hwnd != nullptr)
            DispatchMessageW(&msg);
    }
}

// Answers are used in the order given, one per dialog; an empty queue, `cancel` or an empty quoted
// path each return FALSE.
BOOL AfxLineFrontEnd::FileDialog(CFileDialog&, CString& path)
{
    if (m_answers.empty())
        return FALSE;
    std::wstring answer = m_answers.front();
    m_answers.pop_front();
    if (answer.empty())
        return FALSE;
    path = answer;
    return TRUE;
}

// Only named messages sent to the main dialog count. An unhandled one prints an event line and is
// kept for `wait event`, with the oldest dropped past MAX_KEPT_EVENTS; a handled one only asks for
// a fresh page.
void AfxLineFrontEnd::OnWindowMessage(CWnd* pWnd, UINT message, WPARAM wParam, LPARAM lParam, bool handled)
{
    if (m_pMain == nullptr || pWnd != m_pMain || m_namer == nullptr)
        return;
    const char* name = m_namer(message);
    if (name == nullptr)
        return;
    if (!handled) {
        fprintf(m_output, "event %s %lld %lld\n", name, static_cast<long long>(wParam), static_cast<long long>(lParam));
        fflush(m_output);
        if (m_events.size() >= MAX_KEPT_EVENTS)
            m_events.pop_front();
        m_events.push_back(name);
    } else {
        m_pagePending = true;
        PrintPageForMessages();
    }
}

// Prints at once when no engine message is pending. While some are pending, it waits until
// m_pageInterval has passed since the last page began. Example: a page that takes 30 ms to print
// sets the interval to 120 ms; one that takes 5 ms gets the 50 ms floor.
void AfxLineFrontEnd::PrintPageForMessages()
{
    if (!m_pagePending)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (m_pending != nullptr && m_pending() > 0 && now - m_lastPage < m_pageInterval)
        return;
    PrintPage();
    // A page of thousands of rows costs its size: in a burst, print it at
    // most a fifth of the time.
    const auto cost = std::chrono::steady_clock::now() - now;
    m_pageInterval = std::max<std::chrono::steady_clock::duration>(MIN_BURST_PAGE_INTERVAL, 4 * cost);
}

// Only the first modal dialog becomes the main one, and nested ones return here. The reader starts
// in line mode with this thread's id, so its posts reach the loop that runs the dialog.
void AfxLineFrontEnd::OnModalStart(CDialog* pDialog)
{
    if (m_pMain != nullptr)
        return;
    m_pMain = MainDialog(pDialog);
    m_reader.Start(m_inputFd, GetCurrentThreadId(), true);
    // What a person sees before doing anything.
    PrintPage();
}

// A nested dialog's end is ignored; only the main dialog's end stops the reader.
void AfxLineFrontEnd::OnModalEnd(CDialog* pDialog)
{
    if (pDialog != m_pMain)
        return;
    m_reader.Stop();
    m_pMain = nullptr;
}

void AfxLineFrontEnd::OnThreadMessage(const MSG& msg)
{
    if (msg.message == WM_AFX_INPUT)
        Pump();
}

// A page held back by the throttle is printed here once the queue goes idle.
void AfxLineFrontEnd::OnIdle()
{
    PrintPageForMessages();
    Pump();
}

bool AfxLineFrontEnd::WaitSatisfied()
{
    // The earliest kept event that carries any wanted name meets the wait, and it is dropped along
    // with every older event. Example: with A, B and C kept, `wait event B|C` prints `met event B`
    // and leaves only C.
    if (m_waitForEvent) {
        auto it = std::find_if(m_events.begin(), m_events.end(), [this](const std::string& event) {
            return std::find(m_waitEvents.begin(), m_waitEvents.end(), event) != m_waitEvents.end();
        });
        if (it == m_events.end())
            return false;
        fprintf(m_output, "met event %s\n", it->c_str());
        fflush(m_output);
        // Each event meets one wait; a second wait for the same name needs another.
        m_events.erase(m_events.begin(), it + 1);
        return true;
    }
    // The status line is checked first and is never used up, so it meets every wait that matches
    // it.
    if (WaitMatches(AfxGetStatusText()))
        return true;
    // A matching box is erased together with all older boxes, so each box meets one wait at most.
    for (auto it = m_boxes.begin(); it != m_boxes.end(); ++it) {
        if (WaitMatches(*it)) {
            m_boxes.erase(m_boxes.begin(), it + 1);
            return true;
        }
    }
    for (HWND control : AfxVisibleControls(m_pMain)) {
        if (WaitMatches(ShownText(control)))
            return true;
        for (const std::wstring& item : AfxGetControlItems(control)) {
            if (WaitMatches(item))
                return true;
        }
    }
    return false;
}

// Case-sensitive. In the substring form an empty text matches anything, so `wait "" 5` is met at
// once.
bool AfxLineFrontEnd::WaitMatches(const std::wstring& text) const
{
    return m_waitExact ? text == m_waitText : text.find(m_waitText) != std::wstring::npos;
}

// True once the events a `key` command raised have reached their windows: none
// pending, twice, with a pass of the message queue between (an event the
// engine has taken from its queue may still be on its way in a send).
bool AfxLineFrontEnd::KeySettled()
{
    auto now = std::chrono::steady_clock::now();
    if (now >= m_settleDeadline)
        return true;
    if (m_pending != nullptr && m_pending() > 0) {
        m_settleQuiet = false;
        return false;
    }
    // The first quiet check only starts the clock. Example: quiet at t=0 ms, a check at 10 ms is
    // still false, and a check at 35 ms is true if nothing became pending in between.
    if (!m_settleQuiet) {
        m_settleQuiet = true;
        m_settleQuietSince = now;
        return false;
    }
    return now - m_settleQuietSince >= KEY_SETTLE_QUIET;
}

// The namer's full scan runs on first use; later calls reuse the list.
bool AfxLineFrontEnd::IsEventName(const std::string& name)
{
    if (m_eventNames.empty())
        m_eventNames = AfxEventNames(m_namer);
    return std::find(m_eventNames.begin(), m_eventNames.end(), name) != m_eventNames.end();
}

// Returns the first name the namer does not know, or the whole list when an empty name appears (as
// in "A||B"); an empty result means every name is known.
std::string AfxLineFrontEnd::FirstUnknownEvent(const std::string& names)
{
    for (const std::string& name : SplitNames(names)) {
        if (!IsEventName(name))
            return name.empty() ? names : name;
    }
    return std::string();
}

// m_executing turns away nested calls: a command's SendMessage or a message box's loop can run
// OnIdle or OnThreadMessage, and those return at once. Each pass first ends the session on a
// recorded error, then waits for a key to settle, then for a pending wait, and only then takes a
// line, so commands never overlap.
void AfxLineFrontEnd::Pump()
{
    if (m_executing || m_pMain == nullptr)
        return;
    m_executing = true;
    // The loop ends once the main dialog has closed, including through an IDOK sent from within
    // this loop.
    while (m_pMain != nullptr && m_pMain->m_hWnd != nullptr && m_pMain->IsModalRunning() && !m_pMain->IsModalEnded()) {
        if (m_stopOnError && m_errorPrinted) {
            // Once: closing may serve events that print more errors.
            if (!m_stopping) {
                m_stopping = true;
                m_pMain->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            }
            break;
        }
        if (m_settling) {
            if (!KeySettled())
                break;
            m_settling = false;
            // Ticking stays on only if a wait is also pending.
            m_reader.SetTicking(m_waiting);
            PrintPage();
            continue;
        }
        if (m_waiting) {
            if (WaitSatisfied()) {
                m_waiting = false;
                m_reader.SetTicking(false);
                PrintPage();
                continue;
            }
            // Checked after WaitSatisfied, so `wait TEXT 0` succeeds when TEXT is already there
            // and times out on the same pass otherwise.
            if (std::chrono::steady_clock::now() >= m_waitDeadline) {
                m_waiting = false;
                m_reader.SetTicking(false);
                PrintError(std::string("timed out waiting for ") +
                           (m_waitForEvent ? "event " : m_waitExact ? "exact " : "") + AfxQuote(m_waitText));
                PrintPage();
                continue;
            }
            // Back to the message loop; the next tick, input notice or idle call resumes here.
            break;
        }
        std::string line;
        if (!m_reader.TakeLine(line)) {
            // Input that has ended with no line left closes the dialog as its OK button would.
            if (m_reader.AtEnd())
                m_pMain->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            break;
        }
        Execute(line);
    }
    m_executing = false;
}

void AfxLineFrontEnd::ReportError(LPCWSTR text)
{
    PrintError(AfxToUtf8(text));
}

// The flag feeds the exit status and --stop-on-error. The text is decoded and escaped again, so
// control characters in it print as they do in other output.
void AfxLineFrontEnd::PrintError(const std::string& text)
{
    m_errorPrinted = true;
    fprintf(m_output, "error %s\n", AfxQuote(AfxFromUtf8(text)).c_str());
    fflush(m_output);
}

void AfxLineFrontEnd::Execute(const std::string& line)
{
    std::vector<std::string> words;
    if (!SplitWords(line, words)) {
        PrintError("unterminated quote: " + line);
        PrintPage();
        return;
    }
    if (words.empty())
        return;
    const std::string& command = words[0];
    // A wrong number of words matches no branch and ends as "unknown command".
    auto argumentCount = [&words](size_t n) { return words.size() == n + 1; };
    // A `wait event` after this command looks only at what follows it.
    if (command != "wait" && command != "show" && command != "help")
        m_events.clear();
    std::string error;
    if (command == "quit" && argumentCount(0)) {
        // No page follows, since the dialog may already be gone.
        m_pMain->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return;
    } else if (command == "show" && argumentCount(0)) {
    } else if (command == "help" && argumentCount(0)) {
        PrintHelp();
        return;
    } else if (command == "tab" && argumentCount(1)) {
        HWND tab = FindTab(m_pMain);
        std::vector<std::wstring> items = tab != nullptr ? AfxGetControlItems(tab) : std::vector<std::wstring>();
        std::wstring name = AfxFromUtf8(words[1]);
        // Tab texts are compared without case, and the first match is chosen.
        auto it = std::find_if(items.begin(), items.end(),
                               [&name](const std::wstring& item) { return SameTextNoCase(item, name); });
        if (it == items.end())
            error = "no tab " + words[1];
        else if (!AfxUserSelect(tab, static_cast<int>(it - items.begin())))
            error = "tab " + words[1] + " cannot be chosen";
    } else if (command == "answer" && argumentCount(1)) {
        // `cancel` is stored as an empty answer, which FileDialog treats as a refusal.
        m_answers.push_back(words[1] == "cancel" ? std::wstring() : AfxFromUtf8(words[1]));
    } else if (command == "key" && argumentCount(2) && (words[1] == "down" || words[1] == "up")) {
        long vk = 0;
        if (!ParseVirtualKey(words[2], vk)) {
            error = "not a key (F1-F12, a letter, a digit or a virtual-key code): " + words[2];
        } else {
            // No page is printed now; Pump prints it once KeySettled holds, and ticking keeps Pump
            // being called meanwhile.
            KeyboardHookInject(static_cast<DWORD>(vk), words[1] == "down");
            // The next command comes once what the key raised has arrived.
            m_settling = true;
            m_settleQuiet = false;
            m_settleDeadline = std::chrono::steady_clock::now() + KEY_SETTLE_LIMIT;
            m_reader.SetTicking(true);
            return;  // the page follows when the key's events are in
        }
    } else if (command == "wait" &&
               (argumentCount(2) || (argumentCount(3) && (words[1] == "event" || words[1] == "exact")))) {
        // Four words mean `wait event` or `wait exact`, and three a plain wait; in both forms the
        // text is the word just before the seconds.
        const bool event = words.size() == 4 && words[1] == "event";
        const std::string& text = words[words.size() - 2];
        long seconds = 0;
        if (!ParseInt(words.back(), seconds) || seconds < 0 || seconds > MAX_WAIT_SECONDS) {
            error = "not a number of seconds (0 to " + std::to_string(MAX_WAIT_SECONDS) + "): " + words.back();
        } else if (event && !FirstUnknownEvent(text).empty()) {
            error = "no event " + FirstUnknownEvent(text);
        } else {
            m_waiting = true;
            m_waitForEvent = event;
            m_waitExact = words.size() == 4 && words[1] == "exact";
            m_waitText = AfxFromUtf8(text);
            m_waitEvents = event ? SplitNames(text) : std::vector<std::string>();
            m_waitDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            m_reader.SetTicking(true);
            return;  // the page follows when the wait ends
        }
    } else if ((command == "type" && argumentCount(2)) || (command == "click" && argumentCount(1)) ||
               (command == "select" && argumentCount(2)) || (command == "check" && argumentCount(1)) ||
               (command == "slide" && argumentCount(2))) {
        // The control is looked up on the visible page for each command, so an id on a hidden tab
        // page gives "no control".
        HWND control = FindControl(m_pMain, words[1]);
        long number = 0;
        AfxControlKind kind = AfxGetControlKind(control);
        if (control == nullptr) {
            error = "no control " + words[1] + " on this page";
        } else if (!IsWindowEnabled(control)) {
            error = "control " + words[1] + " is disabled";
        } else if (command == "type") {
            if (!AfxUserType(control, AfxFromUtf8(words[2]).c_str()))
                error = "control " + words[1] + " takes no typing";
        } else if (command == "click") {
            if (!AfxUserClick(control))
                error = "control " + words[1] + " is not a button";
        } else if (command == "check") {
            // `check` acts through a click: it toggles a check box, so a second `check` unticks
            // it, and it selects a radio button.
            if (kind != AfxControlKind::CheckBox && kind != AfxControlKind::RadioButton)
                error = "control " + words[1] + " is not a check or radio box";
            else
                AfxUserClick(control);
        } else if (!ParseInt(words[2], number)) {
            error = "not a number: " + words[2];
        } else if (command == "select") {
            if (!AfxUserSelect(control, static_cast<int>(number)))
                error = "control " + words[1] + " has no item " + words[2];
        } else if (!AfxUserSlide(control, static_cast<int>(number))) {
            error = "control " + words[1] + " is not a slider";
        }
    } else {
        error = "unknown command: " + line;
    }
    if (!error.empty())
        PrintError(error);
    // A page follows every command except quit, help, key and a wait that has started; a failed
    // command prints its error first.
    if (m_pMain != nullptr && m_pMain->m_hWnd != nullptr)
        PrintPage();
}

void AfxLineFrontEnd::PrintPage()
{
    // The throttle state is reset even when there is no dialog left to print.
    m_pagePending = false;
    m_lastPage = std::chrono::steady_clock::now();
    if (m_pMain == nullptr || m_pMain->m_hWnd == nullptr)
        return;
    // The block is a page line, one control line per visible control (id, kind, shown text, state,
    // and the check, slider value or items where they apply), a status line and end. It is built
    // whole, then written and flushed at once.
    std::string out = "page " + AfxEscape(AfxVisiblePageName(m_pMain)) + "\n";
    for (HWND control : AfxVisibleControls(m_pMain)) {
        AfxControlKind kind = AfxGetControlKind(control);
        out += "control " + std::to_string(GetDlgCtrlID(control)) + " " + AfxControlKindName(kind) +
               " text=" + AfxQuote(ShownText(control)) + (IsWindowEnabled(control) ? " enabled" : " disabled");
        if ((kind == AfxControlKind::CheckBox || kind == AfxControlKind::RadioButton) &&
            SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED)
            out += " checked";
        if (kind == AfxControlKind::Slider)
            out += " value=" + std::to_string(SendMessageW(control, TBM_GETPOS, 0, 0));
        if (kind == AfxControlKind::ListBox || kind == AfxControlKind::ComboBox || kind == AfxControlKind::Tab) {
            out += " selected=" + std::to_string(Selection(control)) + " items=[";
            std::vector<std::wstring> items = AfxGetControlItems(control);
            for (size_t i = 0; i < items.size(); ++i)
                out += (i > 0 ? "," : "") + AfxQuote(items[i]);
            out += "]";
        }
        out += "\n";
    }
    out += "status text=" + AfxQuote(AfxGetStatusText()) + "\n";
    out += "end\n";
    fputs(out.c_str(), m_output);
    fflush(m_output);
}

// Each line is prefixed "help ": first the fixed text, then the event names the namer knows.
void AfxLineFrontEnd::PrintHelp()
{
    std::string out;
    for (const char* const* line = AFX_LINE_HELP; *line != nullptr; ++line)
        out += std::string("help ") + *line + "\n";
    for (const std::string& line : AfxEventNameLines(m_namer))
        out += "help " + line + "\n";
    fputs(out.c_str(), m_output);
    fflush(m_output);
}
