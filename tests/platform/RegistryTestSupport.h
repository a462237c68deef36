// A registry file of the test's own in a fresh temporary directory, and a
// listing of everything the registry holds.
#pragma once

#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

// Each test gets a fresh directory from mkdtemp and the VELMORAN_REGISTRY environment variable set
// to a path inside it. TearDown points the variable elsewhere and deletes the whole tree, so no
// registry file outlives its test.
class TemporaryRegistry : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array.
        // Afterwards it holds the name of the directory that was made.
        char pattern[] = "/tmp/velmoran-registry-XXXXXX";
        // A fatal failure in SetUp makes gtest skip the test body. None of the fields are set in
        // that case.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_directory = pattern;
        // Neither the config subdirectory nor the file is created here.
        m_path = m_directory + "/config/registry";
        // The overwrite flag 1 replaces any value inherited from the process environment.
        setenv("VELMORAN_REGISTRY", m_path.c_str(), 1);
    }
    void TearDown() override
    {
        // The next test names its own file; nothing may fall back to the user's.
        setenv("VELMORAN_REGISTRY", (m_directory + "/gone").c_str(), 1);
        std::string command = "rm -rf '" + m_directory + "'";
        // std::system returns 0 only when the shell and rm both succeed. rm -rf also takes the
        // config subdirectory and anything written under it.
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // "path" for a key, "path|name=text" for a text value, "path|name=#n" for a number.
    static std::set<std::wstring> Listing(HKEY root = HKEY_CLASSES_ROOT, const std::wstring& prefix = L"")
    {
        // A set sorts and drops duplicates, so comparing listings does not depend on the order the
        // registry enumerates in.
        std::set<std::wstring> out;
        for (DWORD i = 0;; ++i) {
            wchar_t name[512];
            // The length is in/out and the call overwrites it, so it is reset on every index. The
            // data size on the next line is reset for the same reason.
            DWORD nameLength = 512;
            BYTE data[2048];
            DWORD size = sizeof(data), type = 0;
            if (RegEnumValueW(root, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
                break;
            // A REG_DWORD of 5 named Count under key A\B lists as "A\B|Count=#5". A value at the
            // root has an empty prefix and lists as "|Count=#5". Every other type is read as a
            // wide string.
            std::wstring value = type == REG_DWORD ? L"#" + std::to_wstring(*reinterpret_cast<DWORD*>(data))
                                                   : std::wstring(reinterpret_cast<wchar_t*>(data));
            out.insert(prefix + L"|" + name + L"=" + value);
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[512];
            DWORD length = 512;
            if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            // Top-level keys get no leading backslash, so the listing holds "CLSID" and then
            // "CLSID\sub".
            std::wstring path = prefix.empty() ? name : prefix + L"\\" + name;
            out.insert(path);
            HKEY child = nullptr;
            // A key that cannot be opened is still listed by name, but nothing below it is listed.
            if (RegOpenKeyExW(root, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
                std::set<std::wstring> below = Listing(child, path);
                out.insert(below.begin(), below.end());
                RegCloseKey(child);
            }
        }
        return out;
    }

    static void SetText(const wchar_t* keyPath, const wchar_t* name, const wchar_t* text)
    {
        HKEY key = nullptr;
        // RegCreateKeyExW opens the key if it exists and otherwise creates it, along with any
        // missing keys on the path. A failed ASSERT returns from this helper only.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::string m_directory;
    std::string m_path;
};
