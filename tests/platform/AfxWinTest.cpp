/*
 * Tests the AfxWin layer without a real windowing system: dialogs built from registered templates
 * are driven directly through control wrappers, through the line front end, or through a front end
 * that answers boxes in code. Each line-mode run writes its whole script to a pipe and closes the
 * write end, so the commands end at end of input. DoModal then runs on a thread with the front end
 * installed, and the printed output is read from a temporary file only after that thread has
 * joined. The front end is process-wide state set by AfxSetFrontEnd, so each test clears or
 * restores it before returning.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/AfxTerminal.h"
#include "platform/AfxWin.h"

namespace {

// Scripts and expected output name these controls by number ("type 11", "click 99", "slide 18 3",
// "control 14 listbox"), so renumbering one means editing those strings too.
const UINT IDD_PROBE = 900;
const int IDC_NAME = 11;
const int IDC_PRESS = 12;
const int IDC_OPEN = 13;
const int IDC_LIST = 14;
const int IDC_BOX = 15;
const int IDC_FIRST = 16;
const int IDC_SECOND = 17;
const int IDC_LEVEL = 18;
const int IDC_KINDS = 19;
const int IDC_SAVE = 20;
const int IDC_FAIL = 21;

// The label has id -1, and the output prints it as "control -1 static". The list's LBS_SORT drives
// the sorting checks, and the trackbar's "Slider1" text appears in its printed line.
const AfxDialogItem kProbeItems[] = {
    {WC_EDITW, IDC_NAME, L"", WS_TABSTOP, 4, 4, 60, 8},
    {WC_BUTTONW, IDC_PRESS, L"Press", BS_PUSHBUTTON, 4, 12, 40, 8},
    {WC_BUTTONW, IDC_OPEN, L"Open", BS_PUSHBUTTON, 48, 12, 40, 8},
    {WC_LISTBOXW, IDC_LIST, L"", LBS_NOTIFY | LBS_SORT, 4, 20, 60, 24},
    {WC_BUTTONW, IDC_BOX, L"Box", BS_AUTOCHECKBOX, 4, 48, 40, 8},
    {WC_BUTTONW, IDC_FIRST, L"One", BS_AUTORADIOBUTTON, 4, 56, 40, 8},
    {WC_BUTTONW, IDC_SECOND, L"Two", BS_AUTORADIOBUTTON, 48, 56, 40, 8},
    {TRACKBAR_CLASSW, IDC_LEVEL, L"Slider1", 0, 4, 64, 60, 8},
    {WC_COMBOBOXW, IDC_KINDS, L"", CBS_DROPDOWNLIST, 4, 72, 60, 30},
    {WC_STATICW, -1, L"Label", SS_LEFT, 70, 4, 30, 8},
    {WC_BUTTONW, IDC_SAVE, L"Save", BS_PUSHBUTTON, 70, 12, 30, 8},
    {WC_BUTTONW, IDC_FAIL, L"Fail", BS_PUSHBUTTON, 70, 20, 30, 8},
};
// Line mode prints this title as the page name ("page Probe"), and the item count is taken from
// the array so the two cannot disagree.
const AfxDialogTemplate kProbe = {IDD_PROBE, L"Probe", 120, 100, 8, L"MS Shell Dlg", kProbeItems,
                                  sizeof(kProbeItems) / sizeof(kProbeItems[0])};

class ProbeDlg : public CDialog
{
public:
    // The template is registered in the constructor, so it is known before Create or DoModal looks
    // up IDD_PROBE.
    ProbeDlg() : CDialog(IDD_PROBE) { AfxRegisterDialogTemplate(&kProbe); }

    // Attaching the wrappers here lets tests use m_list and m_level once the dialog exists. The
    // range 0 to 5 is what makes SetPos(9) read back as 5.
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        m_list.Attach(::GetDlgItem(m_hWnd, IDC_LIST));
        m_level.Attach(::GetDlgItem(m_hWnd, IDC_LEVEL));
        m_level.SetRange(0, 5);
        return TRUE;
    }

    // The tests read these counters after DoModal has returned. The single "slide 18 3" command
    // accounts for scrolls being 1.
    int presses = 0;
    int selections = 0;
    int scrolls = 0;
    CString chosen;
    std::vector<std::wstring> saved;  // each save dialog's path; empty when cancelled
    CListBox m_list;
    CSliderCtrl m_level;

protected:
    DECLARE_MESSAGE_MAP()
    void OnPress()
    {
        ++presses;
        // The text holds CR LF, double quotes and a backslash, so the printed box must show them
        // as \r\n, \" and \\.
        MessageBox(L"line one\r\nsaid \"hi\" \\ there", L"Probe");
    }
    // MB_ICONERROR makes line mode print icon=error, and that box counts as a failure of the
    // session.
    void OnFail() { MessageBox(L"Failed to send file.", L"Upload", MB_ICONERROR); }
    void OnOpen()
    {
        // TRUE asks for an open dialog. In line mode the path comes from an earlier "answer"
        // command.
        CFileDialog dialog(TRUE);
        if (dialog.DoModal() == IDOK)
            chosen = dialog.GetPathName();
    }
    void OnSave()
    {
        // With the default name there.bin and OFN_OVERWRITEPROMPT, saving over an existing file
        // raises the "Confirm Save As" box before DoModal returns.
        CFileDialog dialog(FALSE, nullptr, L"there.bin", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
        // A cancelled save is stored as an empty string, so a "No" answer is told apart from a
        // save that never ran.
        saved.push_back(dialog.DoModal() == IDOK ? std::wstring(dialog.GetPathName()) : std::wstring());
    }
    void OnListChange() { ++selections; }
    LRESULT OnScroll(WPARAM, LPARAM)
    {
        ++scrolls;
        return 0;
    }
};

// Button clicks, list selection changes and WM_HSCROLL from the trackbar reach the counters and
// handlers above through this map.
BEGIN_MESSAGE_MAP(ProbeDlg, CDialog)
    ON_BN_CLICKED(IDC_PRESS, &ProbeDlg::OnPress)
    ON_BN_CLICKED(IDC_OPEN, &ProbeDlg::OnOpen)
    ON_BN_CLICKED(IDC_SAVE, &ProbeDlg::OnSave)
    ON_BN_CLICKED(IDC_FAIL, &ProbeDlg::OnFail)
    ON_LBN_SELCHANGE(IDC_LIST, &ProbeDlg::OnListChange)
    ON_MESSAGE(WM_HSCROLL, &ProbeDlg::OnScroll)
END_MESSAGE_MAP()

}  // namespace

TEST(AfxControlsTest, ListsKeepItemDataThroughSortingInsertionAndDeletion)
{
    ProbeDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_PROBE));
    // This is a reference, so items added here land in the dialog's own list.
    CListBox& list = dlg.m_list;
    // AddString returns the sorted index, and each item's data is its name's length. That lets the
    // data be traced after reordering: Apple 5, fig 3, pear 4.
    for (const wchar_t* name : {L"pear", L"Apple", L"fig"})
        list.SetItemData(list.AddString(name), static_cast<DWORD_PTR>(wcslen(name)));
    EXPECT_EQ(AfxGetControlItems(list), (std::vector<std::wstring>{L"Apple", L"fig", L"pear"}));
    // After sorting, index 1 is "fig", whose data is 3.
    EXPECT_EQ(list.GetItemData(1), 3u);
    list.SetCurSel(2);
    // InsertString ignores sorting, so "zz" goes to index 0 and the selected "pear" moves from 2
    // to 3.
    EXPECT_EQ(list.InsertString(0, L"zz"), 0);  // a given position holds even in a sorted list
    EXPECT_EQ(list.GetCurSel(), 3);
    // Deleting index 0 moves the selection back from 3 to 2, and pear keeps its data of 4.
    list.DeleteString(0);
    EXPECT_EQ(list.GetCurSel(), 2);
    CString text;
    list.GetText(2, text);
    EXPECT_EQ(text, L"pear");
    EXPECT_EQ(list.GetItemData(2), 4u);
    // An index past the end returns LB_ERR rather than stale data.
    EXPECT_EQ(static_cast<LRESULT>(list.GetItemData(9)), LB_ERR);

    CComboBox combo;
    combo.Attach(::GetDlgItem(dlg.m_hWnd, IDC_KINDS));
    // The combo has no items, so GetCurSel yields the error value, and asking for that index's
    // data returns CB_ERR as well.
    EXPECT_EQ(static_cast<LRESULT>(combo.GetItemData(combo.GetCurSel())), CB_ERR);  // empty: no selection

    dlg.m_level.SetPos(9);
    EXPECT_EQ(dlg.m_level.GetPos(), 5);
    // The two auto radio buttons act as one group: clicking the second unchecks the first.
    AfxUserClick(::GetDlgItem(dlg.m_hWnd, IDC_FIRST));
    AfxUserClick(::GetDlgItem(dlg.m_hWnd, IDC_SECOND));
    EXPECT_EQ(SendMessageW(::GetDlgItem(dlg.m_hWnd, IDC_FIRST), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(SendMessageW(::GetDlgItem(dlg.m_hWnd, IDC_SECOND), BM_GETCHECK, 0, 0), BST_CHECKED);
    // A disabled button refuses the simulated click, and its handler never runs.
    EnableWindow(::GetDlgItem(dlg.m_hWnd, IDC_PRESS), FALSE);
    EXPECT_FALSE(AfxUserClick(::GetDlgItem(dlg.m_hWnd, IDC_PRESS)));
    EXPECT_EQ(dlg.presses, 0);
    // Create made a modeless dialog, which is ended here by DestroyWindow.
    dlg.DestroyWindow();
}

TEST(AfxLineFrontEndTest, CommandsActOnTheControlsAndTheOutputSaysWhatAPersonWouldSee)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    FILE* output = tmpfile();
    ASSERT_NE(output, nullptr);
    // Line by line, the script covers a quoted argument with escaped quotes, a click by caption,
    // an unknown command, a missing control, typing into a button, a selection, a slide, a check,
    // an answer for the coming Open dialog, a wait met within 5 seconds, a 0-second wait that must
    // time out, and quit.
    const char script[] = "type 11 \"a \\\"b\\\"\"\n"
                          "click Press\n"
                          "frobnicate\n"
                          "click 99\n"
                          "type 12 text\n"
                          "select 14 0\n"
                          "slide 18 3\n"
                          "check Box\n"
                          "answer /tmp/some/file\n"
                          "click Open\n"
                          "wait \"said\" 5\n"
                          "wait nothing-like-this 0\n"
                          "quit\n";
    // The script is small enough for the pipe's buffer, so it is written whole before any reader
    // exists.
    ASSERT_EQ(write(input[1], script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
    close(input[1]);

    ProbeDlg dlg;
    INT_PTR result = 0;
    // The front end is installed and cleared on the dialog's own thread around DoModal. Joining
    // then ensures all output is written before it is read.
    std::thread ui([&] {
        AfxLineFrontEnd frontEnd(input[0], output, nullptr);
        AfxSetFrontEnd(&frontEnd);
        result = dlg.DoModal();
        AfxSetFrontEnd(nullptr);
    });
    ui.join();
    close(input[0]);

    // The same FILE was written by the front end, so it is rewound before being read back.
    rewind(output);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, output)) > 0;)
        text.append(buffer, n);
    fclose(output);

    // Quit ends the modal loop with IDOK.
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.presses, 1);
    EXPECT_EQ(dlg.scrolls, 1);
    EXPECT_EQ(dlg.chosen, L"/tmp/some/file");
    EXPECT_NE(text.find("control 11 edit text=\"a \\\"b\\\"\" enabled\n"), std::string::npos) << text;
    EXPECT_NE(text.find("messagebox caption=\"Probe\" text=\"line one\\r\\nsaid \\\"hi\\\" \\\\ there\"\n"),
              std::string::npos)
        << text;
    for (const char* error : {"error \"unknown command: frobnicate\"", "error \"no control 99 on this page\"",
                              "error \"control 12 takes no typing\"",
                              "error \"timed out waiting for \\\"nothing-like-this\\\"\""})
        EXPECT_NE(text.find(error), std::string::npos) << error << "\n" << text;
    EXPECT_NE(text.find("control 18 slider text=\"Slider1\" enabled value=3"), std::string::npos);
    EXPECT_NE(text.find("control 15 checkbox text=\"Box\" enabled checked"), std::string::npos);
    // The list is never filled in this test, so it shows no selection and no items.
    EXPECT_NE(text.find("control 14 listbox text=\"\" enabled selected=-1 items=[]"), std::string::npos);
    EXPECT_NE(text.find("control -1 static text=\"Label\" enabled"), std::string::npos);
    EXPECT_NE(text.find("page Probe\n"), std::string::npos);
}

namespace {

// Runs the probe dialog in line mode over `script`; what it printed, and in
// `failed` whether the session failed.
std::string RunLines(ProbeDlg& dlg, const std::string& script, bool stopOnError = false, bool* failed = nullptr)
{
    // A setup failure returns a marker text in place of the output, so the test's expectations
    // fail and the marker shows in their messages.
    int input[2];
    if (pipe(input) != 0)
        return "<no pipe>";
    FILE* output = tmpfile();
    if (write(input[1], script.data(), script.size()) != static_cast<ssize_t>(script.size()))
        return "<short write>";
    close(input[1]);
    std::thread ui([&] {
        AfxLineFrontEnd frontEnd(input[0], output, nullptr);
        // Stop-on-error is set before the front end is installed, so it applies from the first
        // command.
        frontEnd.SetStopOnError(stopOnError);
        AfxSetFrontEnd(&frontEnd);
        dlg.DoModal();
        AfxSetFrontEnd(nullptr);
        // ErrorPrinted is read while frontEnd is still alive, before the lambda's scope ends.
        if (failed != nullptr)
            *failed = frontEnd.ErrorPrinted();
    });
    ui.join();
    close(input[0]);
    rewind(output);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, output)) > 0;)
        text.append(buffer, n);
    fclose(output);
    return text;
}

}  // namespace

// The overwrite question waits for the user's own answer; nothing answers it by itself.
TEST(AfxLineFrontEndTest, OverwriteQuestionIsAnsweredOnlyByClickYesOrNo)
{
    // A real file is needed, because the overwrite question is only asked when the chosen path
    // already exists.
    char dir[] = "/tmp/velmoran-lines-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string existing = std::string(dir) + "/there.bin";
    FILE* file = fopen(existing.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    // A byte-wise widening works here because the path from mkdtemp is ASCII.
    const std::wstring path(existing.begin(), existing.end());

    struct Case {
        const char* script;
        std::vector<std::wstring> saved;
        const char* error;
    };
    // "No" cancels the save and records "". "Yes" records the path. Other commands while the box
    // is open are refused with an error, and Press never runs. An empty case reaches the end of
    // input, which answers no.
    const Case cases[] = {
        {"click No\n", {L""}, nullptr},
        {"click Yes\n", {path}, nullptr},
        {"show\nclick Press\nclick No\n", {L""}, "error \"a message box waits for its answer: click Yes or click No\""},
        {"", {L""}, nullptr},  // the input ends: no
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProbeDlg dlg;
        // "answer" sets the path that the file dialog will return, and "click Save" opens that
        // dialog, which then asks the overwrite question.
        std::string text = RunLines(dlg, "answer " + existing + "\nclick Save\n" + c.script + "quit\n");
        EXPECT_EQ(dlg.saved, c.saved) << text;
        EXPECT_EQ(dlg.presses, 0) << text;
        // The prompt's newline is printed escaped as \n, and the box lists its buttons as "Yes
        // No".
        EXPECT_NE(text.find("messagebox caption=\"Confirm Save As\" text=\"" + existing +
                            " already exists.\\nDo you want to replace it?\" buttons=\"Yes No\"\n"),
                  std::string::npos) << text;
        if (c.error != nullptr) {
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        }
    }
    unlink(existing.c_str());
    rmdir(dir);
}

// The first page comes before any command, with the status line; keys go by
// name or number; a wait too long for the clock is refused.
TEST(AfxLineFrontEndTest, FirstPageStatusLineKeyNamesAndWaitBounds)
{
    // The status text is global. It is set before the dialog so the first page includes it, and it
    // is cleared at the end so later tests do not see it.
    AfxSetStatusText(L"Not transmitting");
    ProbeDlg dlg;
    // F5, f12 (in lower case), a, 7 and the code 116 are accepted; F13, Tab and 300 are refused.
    // The waits 9223372036, 86401 and -1 are all outside 0 to 86400.
    std::string text = RunLines(dlg, "key down F5\nkey up f12\nkey down a\nkey down 7\nkey down 116\n"
                                     "key down F13\nkey down Tab\nkey down 300\n"
                                     "wait x 9223372036\nwait x 86401\nwait x -1\nquit\n");
    // Position 0 shows that the page is printed before any command is run.
    EXPECT_EQ(0u, text.find("page Probe\n")) << text;
    EXPECT_NE(text.find("status text=\"Not transmitting\"\nend\n"), std::string::npos) << text;
    for (const char* refused : {"F13", "Tab", "300"})
        EXPECT_NE(text.find(std::string("error \"not a key (F1-F12, a letter, a digit or a virtual-key code): ") +
                            refused + "\""),
                  std::string::npos) << refused << "\n" << text;
    size_t errors = 0;
    for (size_t at = text.find("error "); at != std::string::npos; at = text.find("error ", at + 1))
        ++errors;
    // Three refused keys plus three refused waits make six errors, so no accepted key may print an
    // error.
    EXPECT_EQ(6u, errors) << text;
    for (const char* refused : {"9223372036", "86401", "-1"})
        EXPECT_NE(text.find(std::string("error \"not a number of seconds (0 to 86400): ") + refused + "\""),
                  std::string::npos) << refused << "\n" << text;
    AfxSetStatusText(L"");
}

// A plain wait is met by a part of a text; an exact one only by a whole text
// of the page, the status line or a box.
TEST(AfxLineFrontEndTest, WaitExactIsMetOnlyByAWholeText)
{
    AfxSetStatusText(L"Not transmitting");
    ProbeDlg dlg;
    bool failed = false;
    // A partial text meets a plain wait but not an exact one. The whole status line, the whole
    // label and the whole box text meet exact waits. In "wait exact x", the x is read as the
    // seconds and refused.
    const std::string text = RunLines(dlg,
                                      "wait exact transmitting 0\n"
                                      "wait transmitting 0\n"
                                      "wait exact \"Not transmitting\" 0\n"
                                      "wait exact Lab 0\n"
                                      "wait exact Label 0\n"
                                      "click Press\n"
                                      "wait exact \"said \\\"hi\\\"\" 0\n"
                                      "wait exact \"line one\\r\\nsaid \\\"hi\\\" \\\\ there\" 0\n"
                                      "wait exact x\n"
                                      "quit\n",
                                      false, &failed);
    AfxSetStatusText(L"");
    // Error lines mark the session as failed even without stop-on-error.
    EXPECT_TRUE(failed);
    std::vector<std::string> errors;
    for (size_t at = text.find("error "); at != std::string::npos; at = text.find("error ", at + 1))
        errors.push_back(text.substr(at, text.find('\n', at) - at));
    EXPECT_EQ((std::vector<std::string>{"error \"timed out waiting for exact \\\"transmitting\\\"\"",
                                        "error \"timed out waiting for exact \\\"Lab\\\"\"",
                                        "error \"timed out waiting for exact \\\"said \\\\\\\"hi\\\\\\\"\\\"\"",
                                        "error \"not a number of seconds (0 to 86400): x\""}),
              errors)
        << text;
}

// A box that shows an error fails the session as an error line does; with
// stop-on-error the session ends at the first of either, running nothing after.
TEST(AfxLineFrontEndTest, AnErrorBoxFailsTheSessionAndStopOnErrorEndsItThere)
{
    struct Case
    {
        const char* name;
        const char* script;
        bool stopOnError;
        bool failed;
        int presses;
    };
    const Case cases[] = {
        {"error box", "click Fail\nclick Press\nquit\n", false, true, 1},
        {"plain box", "click Press\nquit\n", false, false, 1},
        {"stop at an error box", "click Fail\nclick Press\nquit\n", true, true, 0},
        {"stop at an error line", "click 99\nclick Press\nquit\n", true, true, 0},
        {"stop at a timed-out wait", "wait nothing-like-this 0\nclick Press\nquit\n", true, true, 0},
        {"nothing to stop at", "click Press\nquit\n", true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDlg dlg;
        // Starting from the opposite of the expected value makes a run that never writes the flag
        // fail the check.
        bool failed = !c.failed;
        const std::string text = RunLines(dlg, c.script, c.stopOnError, &failed);
        EXPECT_EQ(c.failed, failed) << text;
        EXPECT_EQ(c.presses, dlg.presses) << text;
        // The error box is printed whenever the script clicks Fail, including when stop-on-error
        // ends the session right after it.
        EXPECT_EQ(text.find("messagebox caption=\"Upload\" text=\"Failed to send file.\" icon=error\n") !=
                      std::string::npos,
                  std::string(c.script).find("Fail") != std::string::npos)
            << text;
        // A plain MessageBox call carries no icon, so its line must have no icon attribute.
        EXPECT_EQ(std::string::npos, text.find("messagebox caption=\"Probe\" text=\"line one\\r\\nsaid \\\"hi\\\" \\\\ there\" icon"))
            << text;
    }
}

namespace {

// Answers a file dialog with a path and every yes-no box with `yes`.
class AnsweringFrontEnd : public AfxFrontEnd
{
public:
    // Each box is recorded as "caption: text" for the test to inspect. Yes-no boxes get the answer
    // set in `yes`, and any other box gets IDOK.
    int MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) override
    {
        boxes.push_back(std::wstring(caption) + L": " + text);
        return (type & MB_YESNO) == MB_YESNO ? (yes ? IDYES : IDNO) : IDOK;
    }
    // Returning TRUE accepts the dialog with `path` as the chosen file.
    BOOL FileDialog(CFileDialog&, CString& chosen) override
    {
        chosen = path;
        return TRUE;
    }

    CString path;
    bool yes = true;
    std::vector<std::wstring> boxes;
};

}  // namespace

// Saving over a file that exists takes the user's yes; opening one, or a
// save dialog without the prompt, does not ask.
TEST(AfxFileDialogTest, SavingOverAnExistingFileAsksFirst)
{
    char dir[] = "/tmp/velmoran-afx-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string existing = std::string(dir) + "/there.bin";
    FILE* file = fopen(existing.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    const std::wstring there(existing.begin(), existing.end());
    // The last 9 characters are "there.bin", so this is new.bin in the same directory, a file that
    // does not exist.
    const std::wstring absent = std::wstring(there.begin(), there.end() - 9) + L"new.bin";

    struct Case {
        BOOL open;
        DWORD flags;
        std::wstring path;
        bool yes;
        INT_PTR result;
        size_t boxes;
    };
    // Only a save with OFN_OVERWRITEPROMPT onto an existing file asks, and its answer decides
    // between IDOK and IDCANCEL. The absent file, the save without the flag and the open dialog
    // ask nothing.
    const Case cases[] = {
        {FALSE, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, there, true, IDOK, 1},
        {FALSE, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, there, false, IDCANCEL, 1},
        {FALSE, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, absent, false, IDOK, 0},
        {FALSE, OFN_HIDEREADONLY, there, false, IDOK, 0},
        {TRUE, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, there, false, IDOK, 0},
    };
    // The front end in place beforehand is restored after the cases, since AnsweringFrontEnd
    // objects die at the end of each loop pass.
    AfxFrontEnd* before = AfxGetFrontEnd();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "open " << c.open << " flags " << c.flags << " yes " << c.yes);
        AnsweringFrontEnd front;
        front.path = c.path;
        front.yes = c.yes;
        AfxSetFrontEnd(&front);
        CFileDialog dialog(c.open, nullptr, L"there.bin", c.flags);
        EXPECT_EQ(dialog.DoModal(), c.result);
        // A cancelled dialog leaves the path name empty.
        EXPECT_EQ(dialog.GetPathName(), c.result == IDOK ? c.path : std::wstring());
        // ASSERT stops the case here, so boxes[0] is never read from an empty vector.
        ASSERT_EQ(front.boxes.size(), c.boxes);
        if (c.boxes > 0) {
            EXPECT_EQ(front.boxes[0], L"Confirm Save As: " + c.path + L" already exists.\nDo you want to replace it?");
        }
    }
    AfxSetFrontEnd(before);
    unlink(existing.c_str());
    rmdir(dir);
}

namespace {

const UINT IDD_EVENTS = 901;
const int IDC_RAISE = 31;
const int IDC_QUIET = 32;
const int IDC_HOSTILE_LIST = 33;
const int IDC_HOSTILE_EDIT = 34;
const int IDC_HOSTILE_BOX = 35;
const UINT WM_RAISED_EVENT = WM_APP + 9;

// Texts as a hostile server could send them: a title change, a screen clear,
// a bell, a cursor report request and C1 controls (CSI, NEL).
const AfxDialogItem kEventItems[] = {
    {WC_BUTTONW, IDC_RAISE, L"Raise", BS_PUSHBUTTON, 4, 4, 40, 8},
    {WC_BUTTONW, IDC_QUIET, L"Quiet", BS_PUSHBUTTON, 48, 4, 40, 8},
    {WC_STATICW, -1, L"a\x1b[2Jb\x07" L"c\x9b" L"6n\x85" L"d\x7f", SS_LEFT, 4, 12, 60, 8},
    {WC_LISTBOXW, IDC_HOSTILE_LIST, L"", LBS_NOTIFY, 4, 20, 60, 24},
    {WC_EDITW, IDC_HOSTILE_EDIT, L"", WS_TABSTOP, 4, 48, 60, 8},
    {WC_BUTTONW, IDC_HOSTILE_BOX, L"Box", BS_PUSHBUTTON, 4, 56, 40, 8},
};
// The title embeds an OSC title-change sequence, which must be printed escaped on the "page" line.
const AfxDialogTemplate kEvents = {IDD_EVENTS, L"Ev\x1b]0;owned\x07", 120, 100, 8, L"MS Shell Dlg", kEventItems,
                                   sizeof(kEventItems) / sizeof(kEventItems[0])};

class EventDlg : public CDialog
{
public:
    EventDlg() : CDialog(IDD_EVENTS) { AfxRegisterDialogTemplate(&kEvents); }

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        ::SendMessageW(::GetDlgItem(m_hWnd, IDC_HOSTILE_LIST), LB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(L"\x1b[6n\x90q\x9c"));
        return TRUE;
    }

protected:
    DECLARE_MESSAGE_MAP()
    // The event comes after the command that raised it has been taken.
    void OnRaise() { PostMessage(WM_RAISED_EVENT, 1, 2); }
    void OnQuiet() {}
    // Both the box text and the caption carry escape sequences, so the messagebox line must escape
    // them too.
    void OnHostile() { MessageBox(L"file \x1b[31mred\x1b[0m\x9d" L"0;x\x07", L"\x1b" L"c"); }
    LRESULT OnProbe(WPARAM, LPARAM) { return 1; }
};

BEGIN_MESSAGE_MAP(EventDlg, CDialog)
    ON_BN_CLICKED(IDC_RAISE, &EventDlg::OnRaise)
    ON_BN_CLICKED(IDC_QUIET, &EventDlg::OnQuiet)
    ON_BN_CLICKED(IDC_HOSTILE_BOX, &EventDlg::OnHostile)
    ON_MESSAGE(WM_RAISED_EVENT, &EventDlg::OnProbe)
END_MESSAGE_MAP()

const UINT WM_NEVER_RAISED = WM_APP + 10;

// "never" is a named event that nothing posts, so it can stand in alternatives and be listed by
// help without ever meeting a wait.
const char* NameEvents(UINT message)
{
    if (message == WM_NEVER_RAISED)
        return "never";
    return message == WM_RAISED_EVENT ? "probe" : nullptr;
}

// This works like RunLines, but with the event namer installed and no stop-on-error.
std::string RunEventLines(EventDlg& dlg, const std::string& script)
{
    int input[2];
    if (pipe(input) != 0)
        return "<no pipe>";
    FILE* output = tmpfile();
    if (write(input[1], script.data(), script.size()) != static_cast<ssize_t>(script.size()))
        return "<short write>";
    close(input[1]);
    std::thread ui([&] {
        AfxLineFrontEnd frontEnd(input[0], output, &NameEvents);
        AfxSetFrontEnd(&frontEnd);
        dlg.DoModal();
        AfxSetFrontEnd(nullptr);
    });
    ui.join();
    close(input[0]);
    rewind(output);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, output)) > 0;)
        text.append(buffer, n);
    fclose(output);
    return text;
}

// The search moves on by one character, so overlapping matches are each counted.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

}  // namespace

// `wait event` is met by an event printed after it began or since the last
// command that acts; each event meets one wait; show does not forget them.
TEST(AfxLineFrontEndTest, WaitEventMeetsEachPrintedEventOnce)
{
    struct Case {
        const char* script;
        size_t timeouts;
    };
    const Case cases[] = {
        {"click Raise\nwait event probe 10\n", 0},                       // comes after the wait began
        {"click Raise\nwait event probe 10\nwait event probe 1\n", 1},   // one event, one wait
        {"click Raise\nclick Raise\nwait event probe 10\nwait event probe 10\n", 0},
        {"click Raise\nwait Raise 5\nshow\nwait event probe 10\n", 0},  // printed during the text wait, kept
        // Printed during a text wait (the raise's message is dispatched
        // before the wait's deadline is looked at), then forgotten.
        {"click Raise\nwait nosuchtext 1\nclick Quiet\nwait event probe 1\n", 1},
        {"wait event probe 0\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EventDlg dlg;
        std::string text = RunEventLines(dlg, std::string(c.script) + "quit\n");
        // The count of timeouts must match the case, and the next check allows no errors other
        // than timeouts.
        EXPECT_EQ(c.timeouts, Count(text, "error \"timed out waiting for event \\\"probe\\\"\"\n")) << text;
        EXPECT_EQ(0u, Count(text, "error ") - Count(text, "error \"timed out")) << text;
    }
    EventDlg dlg;
    // "nosuch" is not an event name. "wait event 0" has only two words, so it becomes a text wait
    // for "event" with no time.
    std::string text = RunEventLines(dlg, "wait event nosuch 1\nwait event 0\nquit\n");
    EXPECT_NE(text.find("error \"no event nosuch\"\n"), std::string::npos) << text;
    // Two words after wait: a wait for the text "event".
    EXPECT_NE(text.find("error \"timed out waiting for \\\"event\\\"\""), std::string::npos) << text;
}

// `wait event A|B` is met by whichever comes first and says which; every
// name must be an event's; `help` lists the names a wait takes.
TEST(AfxLineFrontEndTest, WaitEventWithAlternativesSaysWhichCame)
{
    struct Case {
        const char* script;
        const char* met;       // the line that says which event met the wait
        size_t timeouts;
    };
    // The order of alternatives does not matter. One raise meets only the first wait, so the
    // second times out, and with no raise at all the wait times out.
    const Case cases[] = {
        {"click Raise\nwait event never|probe 10\n", "met event probe\n", 0},
        {"click Raise\nwait event probe|never 10\nwait event never|probe 1\n", "met event probe\n", 1},
        {"wait event never|probe 0\n", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EventDlg dlg;
        std::string text = RunEventLines(dlg, std::string(c.script) + "quit\n");
        // Only waits written as "never|probe" can produce this timeout text, so in the second case
        // it counts just the second wait.
        EXPECT_EQ(c.timeouts, Count(text, "error \"timed out waiting for event \\\"never|probe\\\"\"\n")) << text;
        EXPECT_EQ(c.met != nullptr ? 1u : 0u, Count(text, "met event ")) << text;
        if (c.met != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.met)) << text;
        }
    }
    EventDlg dlg;
    // An unknown name is reported on its own, while an empty alternative makes the whole "probe|"
    // the unknown name. Help lists both names.
    std::string text = RunEventLines(dlg, "wait event probe|nosuch 1\nwait event probe| 1\nhelp\nquit\n");
    EXPECT_NE(text.find("error \"no event nosuch\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("error \"no event probe|\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("help   probe never\n"), std::string::npos) << text;
}

// No text reaches the output with a control character in it: page names,
// controls, items, message boxes and the errors that echo a command.
TEST(AfxLineFrontEndTest, ControlCharactersInEveryPrintedTextAreEscaped)
{
    EventDlg dlg;
    // The quoted \x escapes put real ESC and CSI characters into the edit. The raw bell byte is
    // passed straight through in a command. Clicking Box raises the hostile message box.
    std::string text = RunEventLines(dlg, "type 34 \"x\\x1By\\x9Bz\"\nclick \"\\x1b[2J\"\n"
                                          "click \"bell\x07\"\nclick Box\nhelp\nquit\n");
    // Every byte is checked: C0 controls other than newline, DEL, and UTF-8 encoded C1 controls
    // (0xC2 followed by 0x80 to 0x9F) must all be absent.
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F) << "byte " << int(byte) << " at " << i;
        EXPECT_FALSE(byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                     static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            << "C1 at " << i;
    }
    // The escaped forms use upper-case hex, which applies equally to titles, labels, list items,
    // edits, echoed commands, boxes and help.
    for (const char* shown : {"page Ev\\x1B]0;owned\\x07\n", "control -1 static text=\"a\\x1B[2Jb\\x07c\\x9B6n\\x85d\\x7F\"",
                              "items=[\"\\x1B[6n\\x90q\\x9C\"]", "control 34 edit text=\"x\\x1By\\x9Bz\"",
                              "error \"no control \\x1B[2J on this page\"", "error \"no control bell\\x07 on this page\"",
                              "messagebox caption=\"\\x1B" "c\" text=\"file \\x1B[31mred\\x1B[0m\\x9D" "0;x\\x07\"",
                              "help   wait event NAME SECONDS"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}
