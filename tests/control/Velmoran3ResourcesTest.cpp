// The built module's resources, read as a host reads them: the project
// name by its string id, the version block of the module file.
#include "control/Velmoran3Resources.h"

#include "platform/WinBase.h"
#include "platform/WinResource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The narrow path is widened byte by byte, which keeps an ASCII path unchanged.
std::wstring ModulePath()
{
    const char* path = KIVVOIP_MODULE_PATH;
    return std::wstring(path, path + std::strlen(path));
}

TEST(Velmoran3ResourcesTest, ProjectNameByItsStringId)
{
    HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    wchar_t text[64];
    // 13 is the length of "Velmoran3_ATL" without its terminator; the buffer size is counted in
    // wide characters.
    EXPECT_EQ(13, LoadStringW(module, IDS_PROJNAME, text, 64));
    EXPECT_STREQ(L"Velmoran3_ATL", text);
    // Cut to the room given, and ended.
    EXPECT_EQ(4, LoadStringW(module, IDS_PROJNAME, text, 5));
    EXPECT_STREQ(L"Velm", text);
    // No room asked: the string itself.
    const wchar_t* itself = nullptr;
    // With a size of 0 the buffer argument receives a read-only pointer into the resource, so the
    // text is read with the returned length, not as a terminated string.
    EXPECT_EQ(13, LoadStringW(module, IDS_PROJNAME, reinterpret_cast<LPWSTR>(&itself), 0));
    ASSERT_NE(itself, nullptr);
    EXPECT_EQ(std::wstring(L"Velmoran3_ATL"), std::wstring(itself, 13));
    // An unknown id returns 0, leaves an empty string in the buffer and sets
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(0, LoadStringW(module, IDS_PROJNAME + 1, text, 64));
    EXPECT_STREQ(L"", text);
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    // The platform's own module carries no strings.
    EXPECT_EQ(0, LoadStringW(GetModuleHandleFromAddress(reinterpret_cast<const void*>(&LoadStringW)), IDS_PROJNAME,
                             text, 64));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(Velmoran3ResourcesTest, VersionBlockGivesVersionThreeZeroZeroOneAndTheProductName)
{
    // The handle starts at 1, so the check below shows the call writes 0 into it.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(ModulePath().c_str(), &handle);
    EXPECT_EQ(0u, handle);
    ASSERT_GT(size, 0u);
    // One extra DWORD covers a size that is not a multiple of four: 602 bytes gives 150 + 1 = 151
    // DWORDs, 604 bytes.
    std::vector<DWORD> block(size / sizeof(DWORD) + 1);
    // A buffer one byte short of the reported size is refused.
    EXPECT_FALSE(GetFileVersionInfoW(ModulePath().c_str(), 0, size - 1, block.data()));
    ASSERT_TRUE(GetFileVersionInfoW(ModulePath().c_str(), 0, size, block.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), length);
    const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(static_cast<DWORD>(VS_FFI_SIGNATURE), fixed->dwSignature);
    EXPECT_EQ(0x00030000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x00000001u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00030000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0x00000001u, fixed->dwProductVersionLS);

    // The strings under the block's own language and code page.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // Exactly one translation entry: two WORDs, language and code page, four bytes.
    ASSERT_EQ(4u, length);
    const WORD* translation = static_cast<const WORD*>(value);
    wchar_t language[9];
    // Each WORD is printed as four lowercase hex digits, giving the eight-character key used under
    // StringFileInfo.
    std::swprintf(language, 9, L"%04x%04x", translation[0], translation[1]);
    EXPECT_STREQ(L"040904b0", language);
    struct Case
    {
        const wchar_t* name;
        const wchar_t* value;
    };
    const Case kCases[] = {
        {L"FileVersion", L"3, 0, 0, 1"},
        {L"ProductVersion", L"3, 0, 0, 1"},
        {L"ProductName", L"KivVoIP VoIP Control"},
    };
    for (const Case& c : kCases) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\") + language + L"\\" + c.name;
        SCOPED_TRACE(std::string(query.begin(), query.end()));
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), &value, &length));
        EXPECT_STREQ(c.value, static_cast<const wchar_t*>(value));
        // The length counts the terminator: "3, 0, 0, 1" has 10 characters, so 11.
        EXPECT_EQ(std::wcslen(c.value) + 1, length);
    }
    // An unknown name under the block's own language fails, and so does a known name under another
    // language.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\CompanyLogo", &value, &length));
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040704b0\\ProductName", &value, &length));

    // A file that is no module, and one that carries no resources.
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"/nonexistent/KivVoIP.so", &handle));
    // A missing file sets ERROR_FILE_NOT_FOUND, while the platform's own module, which exists,
    // sets ERROR_RESOURCE_TYPE_NOT_FOUND; the two cases stay apart.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    wchar_t platform[4096];
    DWORD platformLength =
        GetModuleFileNameW(GetModuleHandleFromAddress(reinterpret_cast<const void*>(&LoadStringW)), platform, 4096);
    ASSERT_GT(platformLength, 0u);
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(platform, &handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
}

}  // namespace
