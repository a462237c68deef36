/*
 * Drives the files tab of the handheld dialog against the fake engine. The fixture fills channel 3
 * with three files, opens the dialog and selects tab 3. Each test then checks the list's order,
 * what the Download, Upload and Delete buttons pass to the engine, and which message boxes they
 * raise. Rows are chosen by index, and each row maps back to its file id through its item data.
 */
#include <gtest/gtest.h>

#include "events/include/KivVoIPMessages.h"
#include "handheld/CevrolaTestSupport.h"

class FilesDlgTest : public CevrolaTest
{
protected:
    void SetUp() override
    {
        CevrolaTest::SetUp();
        Fake().connected = true;
        Fake().myChannelID = 3;
        // Given out of order, so the list's rows show that the page sorts them by name instead of
        // keeping the fake's order.
        Fake().files[3] = {{7, L"zeta.txt"}, {8, L"Alpha.wav"}, {9, L"folder/mid.bin"}};
        Open();
        SelectTab(3);
    }
    CFilesDlg& Page() { return m_dlg->m_filesDlg; }
    HWND List() { return Item(Page(), IDC_FILES); }
};

TEST_F(FilesDlgTest, TheListIsSortedByNameAndKeepsEachFilesId)
{
    EXPECT_EQ(Items(List()), (std::vector<std::wstring>{L"Alpha.wav", L"folder/mid.bin", L"zeta.txt"}));
    EXPECT_EQ(ItemData(List()), (std::vector<LPARAM>{8, 9, 7}));
    Fake().files[3].push_back({10, L"beta"});
    // The event carries only the new id 10, so the page has to find the name in the fake's list;
    // the push_back must come first, and "beta" lands in the second row.
    Event(WM_KIVVOIP_ADDFILE, 10);
    EXPECT_EQ(Items(List()), (std::vector<std::wstring>{L"Alpha.wav", L"beta", L"folder/mid.bin", L"zeta.txt"}));
    EXPECT_EQ(ItemData(List()), (std::vector<LPARAM>{8, 10, 9, 7}));
}

TEST_F(FilesDlgTest, WithoutASelectionDownloadAndDeleteSayNoFileSelectedAndCallNothing)
{
    Fake().calls.clear();
    struct Case
    {
        int button;
        const wchar_t* caption;
    };
    const Case kCases[] = {{IDC_DOWNLOAD, L"Download"}, {IDC_DELETE, L"Delete"}};
    for (const Case& c : kCases) {
        m_frontEnd.boxes.clear();
        Click(Page(), c.button);
        ASSERT_EQ(m_frontEnd.boxes.size(), 1u);
        EXPECT_EQ(m_frontEnd.boxes[0].caption, c.caption);
        EXPECT_EQ(m_frontEnd.boxes[0].text, L"No file selected");
    }
    // Neither button may reach the engine or open the file picker when no row is selected.
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_TRUE(m_frontEnd.offeredNames.empty());
}

TEST_F(FilesDlgTest, DownloadProposesOnlyTheNamesLastPartAndSavesWhereTheUserSays)
{
    AfxUserSelect(List(), 1);
    m_frontEnd.answers.push_back(L"/tmp/x/mid.bin");
    Click(Page(), IDC_DOWNLOAD);
    EXPECT_EQ(m_frontEnd.offeredNames, std::vector<std::wstring>{L"mid.bin"});
    // Row 1 is "folder/mid.bin", whose id 9 comes from the row's item data; the save path is the
    // user's answer exactly as given.
    EXPECT_EQ(Fake().CallsTo("KIV_DoRecvFile"), std::vector<std::string>{"KIV_DoRecvFile(7,9,/tmp/x/mid.bin)"});
    EXPECT_TRUE(m_frontEnd.boxes.empty());

    Fake().recvFileSucceeds = false;
    m_frontEnd.answers.push_back(L"/tmp/x/mid.bin");
    Click(Page(), IDC_DOWNLOAD);
    ASSERT_EQ(m_frontEnd.boxes.size(), 1u);
    EXPECT_EQ(m_frontEnd.boxes[0].caption, L"Download");
    EXPECT_EQ(m_frontEnd.boxes[0].text, L"Failed to download file");

    // No answer is queued, which the front end treats as a cancelled picker, so the call count
    // stays at two.
    Click(Page(), IDC_DOWNLOAD);  // cancelled
    EXPECT_EQ(Fake().CallsTo("KIV_DoRecvFile").size(), 2u);
}

TEST_F(FilesDlgTest, UploadSendsTheChosenFileAndReportsAFailure)
{
    Click(Page(), IDC_UPLOAD);  // cancelled
    EXPECT_FALSE(Fake().Called("KIV_DoSendFile"));
    m_frontEnd.answers.push_back(L"/tmp/up.txt");
    Fake().sendFileSucceeds = false;
    Click(Page(), IDC_UPLOAD);
    EXPECT_EQ(Fake().CallsTo("KIV_DoSendFile"), std::vector<std::string>{"KIV_DoSendFile(7,/tmp/up.txt)"});
    ASSERT_EQ(m_frontEnd.boxes.size(), 1u);
    EXPECT_EQ(m_frontEnd.boxes[0].caption, L"Upload");
    EXPECT_EQ(m_frontEnd.boxes[0].text, L"Failed to send file.");
}

TEST_F(FilesDlgTest, DeleteAsksForTheSelectedRowsFile)
{
    AfxUserSelect(List(), 2);
    Click(Page(), IDC_DELETE);
    EXPECT_EQ(Fake().CallsTo("KIV_DoDeleteFile"), std::vector<std::string>{"KIV_DoDeleteFile(7,7)"});
}
