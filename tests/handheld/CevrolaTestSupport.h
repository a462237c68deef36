// Opens the main dialog over the fake flat library, with a front end that
// records message boxes and answers file dialogs.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "handheld/CevrolaDlg.h"
#include "handheld/Engine.h"
#include "handheld/FakeKivVoIPCE.h"
#include "handheld/resource.h"

// Takes the place of the real front end: every message box is kept in boxes, and file dialogs are
// answered from the queued answers.
class RecordingFrontEnd : public AfxFrontEnd
{
public:
    struct Box
    {
        std::wstring caption;
        std::wstring text;
    };

    // Always returns IDOK, so code that asks for confirmation carries on as though the user
    // confirmed.
    int MessageBox(LPCWSTR text, LPCWSTR caption, UINT) override
    {
        boxes.push_back({caption, text});
        return IDOK;
    }

    // The offered default name is kept even when no answer is queued. Answers are used in
    // first-in, first-out order, and an empty queue returns FALSE, like a cancelled dialog.
    BOOL FileDialog(CFileDialog& dialog, CString& path) override
    {
        offeredNames.push_back(dialog.m_defaultName);
        if (answers.empty())
            return FALSE;
        path = answers.front();
        answers.pop_front();
        return TRUE;
    }

    std::vector<Box> boxes;
    std::deque<std::wstring> answers;
    std::vector<std::wstring> offeredNames;
};

class CevrolaTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The fake is one shared static, so each test starts from default state and an empty call
        // record.
        Fake().Reset();
        AfxSetFrontEnd(&m_frontEnd);
    }

    void TearDown() override
    {
        // The dialog is destroyed while the recording front end is still installed, and only then
        // unhooked.
        m_dlg.reset();
        AfxSetFrontEnd(nullptr);
        g_nEngineInstance = 0;
    }

    void Open()
    {
        // Can be called more than once per test; reset destroys the previous dialog before the new
        // one is created.
        m_dlg.reset(new CCevrolaDlg());
        ASSERT_TRUE(m_dlg->Create(IDD_CEVROLA_DIALOG));
    }

    static HWND Item(const CWnd& page, int id) { return ::GetDlgItem(page.m_hWnd, id); }

    static std::wstring Text(HWND hWnd)
    {
        // Text longer than KIV_STRLEN - 1 characters comes back cut short.
        wchar_t buffer[KIV_STRLEN] = {};
        GetWindowTextW(hWnd, buffer, KIV_STRLEN);
        return buffer;
    }

    static std::vector<std::wstring> Items(HWND hWnd) { return AfxGetControlItems(hWnd); }

    static std::vector<LPARAM> ItemData(HWND hWnd)
    {
        std::vector<LPARAM> data;
        // Asks for each index's item data in list order, so the result lines up with Items.
        for (size_t i = 0; i < AfxGetControlItems(hWnd).size(); ++i)
            data.push_back(SendMessageW(hWnd, LB_GETITEMDATA, i, 0));
        return data;
    }

    void SelectTab(int index) { ASSERT_TRUE(AfxUserSelect(Item(*m_dlg, IDC_TAB), index)); }

    LRESULT Event(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        // Sent synchronously, so the handler has finished by the time this returns with its
        // result.
        return SendMessageW(m_dlg->m_hWnd, message, wParam, lParam);
    }

    void Click(const CWnd& page, int id) { ASSERT_TRUE(AfxUserClick(Item(page, id))); }

    RecordingFrontEnd m_frontEnd;
    std::unique_ptr<CCevrolaDlg> m_dlg;
};
