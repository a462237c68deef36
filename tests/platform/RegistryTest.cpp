/*
 * Tests for the file-backed registry: creating keys, setting and querying values by
 * case-insensitive names, reporting buffer sizes, deleting keys and values, and how the backing
 * file is created, reloaded and refused when damaged. TemporaryRegistry supplies m_path,
 * m_directory, SetText and Listing. Pointing the registry path variable at another file and then
 * back forces the registry to be read again from disk.
 */
#include "RegistryTestSupport.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

class RegistryTest : public TemporaryRegistry
{
};

// Returns the whole file as text; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(RegistryTest, KeysAndValuesAreWrittenReadAndDeleted)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Ristane.KivVoIP\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    // The temporary registry starts empty, so the key is newly created.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const wchar_t text[] = L"{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}";
    // sizeof(text) includes the terminating NUL, and the size checks below rely on that.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    DWORD number = 42;
    ASSERT_EQ(RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Names compare without regard to case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"ristane.kivvoip\\clsid", 0, KEY_READ, &key), ERROR_SUCCESS);
    wchar_t read[64];
    DWORD size = 4, type = 0;
    // A 4-byte buffer is too small, so the call fails with ERROR_MORE_DATA and sets size to the
    // bytes needed; an empty name and a null name both address the default value.
    EXPECT_EQ(RegQueryValueExW(key, L"", nullptr, &type, reinterpret_cast<LPBYTE>(read), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof(text));
    size = sizeof(read);
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(read), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(read, text);
    DWORD readNumber = 0;
    size = sizeof(readNumber);
    ASSERT_EQ(RegQueryValueExW(key, L"COUNT", nullptr, &type, reinterpret_cast<LPBYTE>(&readNumber), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(readNumber, 42u);
    // Out parameters may all be null when only checking whether a value exists.
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L"Count"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, L"Count"), ERROR_FILE_NOT_FOUND);

    // A key with subkeys is deleted only as a tree; a handle to a deleted key says so.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"Ristane.KivVoIP"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Ristane.KivVoIP"), ERROR_SUCCESS);
    // The handle opened earlier stays valid as a handle but reports that its key has been deleted.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Ristane.KivVoIP", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(Listing().empty());
}

TEST_F(RegistryTest, FileIsMadeOnFirstUseForItsOwnerOnlyAndKeptAcrossLoads)
{
    struct stat info;
    // The file does not exist until the first write.
    ASSERT_NE(stat(m_path.c_str(), &info), 0);
    SetText(L"AppID\\KivVoIP.DLL", L"AppID", L"{D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}");
    // Spaces, a percent sign, non-ASCII text, a newline and a tab must all survive a round trip
    // through the file.
    SetText(L"Odd name with spaces %25 and \u00e9", nullptr, L"line\none\ttab");
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::set<std::wstring> before = Listing();
    // Another file, then this one again: what comes back is what the file holds.
    std::string elsewhere = m_directory + "/other";
    setenv("VELMORAN_REGISTRY", elsewhere.c_str(), 1);
    EXPECT_TRUE(Listing().empty());
    setenv("VELMORAN_REGISTRY", m_path.c_str(), 1);
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(before.count(L"Odd name with spaces %25 and \u00e9|=line\none\ttab"), 1u);
}

TEST_F(RegistryTest, UnreadableFileIsNeitherUsedNorWrittenOver)
{
    SetText(L"Kept", nullptr, L"yes");
    std::string path = m_path;
    {
        // An appended unparsable line makes the whole file unreadable.
        std::ofstream out(path, std::ios::app);
        out << "garbage line\n";
    }
    std::string damaged = ReadFile(path);
    // Switching to another file and back makes the registry read the damaged file again.
    setenv("VELMORAN_REGISTRY", (m_directory + "/other").c_str(), 1);
    Listing();
    setenv("VELMORAN_REGISTRY", path.c_str(), 1);
    HKEY key = nullptr;
    // Reads and writes both fail with ERROR_READ_FAULT rather than starting an empty registry.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Kept", 0, KEY_READ, &key), ERROR_READ_FAULT);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_READ_FAULT);
    // The damaged file is left exactly as it was, not overwritten.
    EXPECT_EQ(ReadFile(path), damaged);
}

}  // namespace
