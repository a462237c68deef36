/*
 * Serves string and version resources that each module exports as a ModuleResourceTable, found
 * with dlopen and dlsym. LoadStringW turns an instance into its file path, reopens that module
 * only if it is already loaded, and searches its strings by id. GetFileVersionInfoSizeW and
 * GetFileVersionInfoW each rebuild the whole version block from the table, loading the module if
 * needed, so the size one answers matches the bytes the other copies while the table is unchanged.
 * VerQueryValueW then reads the copied block alone, through the offsets stored in it, without
 * going back to the module.
 */
#include "platform/WinResource.h"

#include "platform/PlatformText.h"
#include "platform/WinBase.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

using velmoran::platform::ToUtf8;

namespace {

// The version block as GetFileVersionInfoW lays it out: this header, then
// one entry per string, then the texts; offsets count from the block's start,
// so the block may be copied anywhere.
const DWORD VERSION_BLOCK_MAGIC = 0x56524556u;  // "VERV"

// Lies at the block's start; size is the whole block's length in bytes, and stringCount entries
// follow it directly.
struct VersionBlockHeader
{
    DWORD magic;
    DWORD size;
    VS_FIXEDFILEINFO fixed;
    WORD translation[2];  // language, code page
    DWORD stringCount;
};

// One per version string; both offsets lead to null-ended wide texts in the text area after the
// entries.
struct VersionBlockString
{
    DWORD nameOffset;
    DWORD valueOffset;
    DWORD valueLength;  // characters with the ending null
};

// A module loaded for as long as this lives (one more reference when it
// was loaded already).
class LoadedModule
{
public:
    // Null path: the program itself.
    LoadedModule(const std::string* path, bool loadIfNeeded)
    {
        // dlopen with a null path gives a handle for the program itself, on which dlsym searches
        // the program and the libraries loaded into its global scope.
        if (path == nullptr) {
            m_handle = dlopen(nullptr, RTLD_LAZY);
            return;
        }
        // RTLD_NOLOAD only takes one more reference on a module already loaded and fails
        // otherwise; only when loadIfNeeded is set does the second call load the file.
        m_handle = dlopen(path->c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
        if (m_handle == nullptr && loadIfNeeded)
            m_handle = dlopen(path->c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    // Gives back the one reference the constructor took, so a module this object loaded itself is
    // unloaded here unless something else holds it.
    ~LoadedModule()
    {
        if (m_handle != nullptr)
            dlclose(m_handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool Loaded() const { return m_handle != nullptr; }

    // Null when the module was not opened or does not export MODULE_RESOURCES_SYMBOL.
    const ModuleResourceTable* Table() const
    {
        return m_handle == nullptr ? nullptr
                                   : static_cast<const ModuleResourceTable*>(dlsym(m_handle, MODULE_RESOURCES_SYMBOL));
    }

private:
    void* m_handle = nullptr;
};

// The table of a module that stays loaded while the caller holds it.
const ModuleResourceTable* TableOfInstance(HINSTANCE instance)
{
    if (instance == nullptr)
        return LoadedModule(nullptr, false).Table();
    wchar_t path[PATH_MAX];
    DWORD length = GetModuleFileNameW(instance, path, PATH_MAX);
    if (length == 0 || length >= PATH_MAX)
        return nullptr;
    std::string file = ToUtf8(path, length);
    // The temporary is closed before the caller reads the table; opened with RTLD_NOLOAD, that
    // close only gives back the reference it took, so the module stays loaded as long as its other
    // holders keep it.
    return LoadedModule(&file, false).Table();
}

DWORD VersionWord(WORD high, WORD low)
{
    // The first part goes in the high half: fileVersion 3, 0, 0, 1 gives MS 0x00030000 and LS
    // 0x00000001.
    return (static_cast<DWORD>(high) << 16) | low;
}

// The block for a module's version; empty when it has none.
std::string BuildVersionBlock(const ModuleVersion& version)
{
    // Zeroed first, so the fields not set below, such as the flags, subtype and dates, read as 0.
    VersionBlockHeader header = {};
    header.magic = VERSION_BLOCK_MAGIC;
    VS_FIXEDFILEINFO& fixed = header.fixed;
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = VersionWord(version.fileVersion[0], version.fileVersion[1]);
    fixed.dwFileVersionLS = VersionWord(version.fileVersion[2], version.fileVersion[3]);
    fixed.dwProductVersionMS = VersionWord(version.productVersion[0], version.productVersion[1]);
    fixed.dwProductVersionLS = VersionWord(version.productVersion[2], version.productVersion[3]);
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS__WINDOWS32;
    fixed.dwFileType = VFT_DLL;
    header.translation[0] = version.language;
    header.translation[1] = version.codePage;
    header.stringCount = version.stringCount;

    std::string texts;
    std::string entries;
    // Texts start after the header and every entry, a size known before any text is added, so each
    // offset is final when recorded and counts from the block's start.
    const size_t textsStart = sizeof(header) + version.stringCount * sizeof(VersionBlockString);
    auto addText = [&](const wchar_t* text) {
        size_t offset = textsStart + texts.size();
        // Each text is stored whole with its ending null, as raw wchar_t bytes.
        texts.append(reinterpret_cast<const char*>(text), (std::wcslen(text) + 1) * sizeof(wchar_t));
        return static_cast<DWORD>(offset);
    };
    for (UINT i = 0; i < version.stringCount; ++i) {
        VersionBlockString entry = {};
        entry.nameOffset = addText(version.strings[i].name);
        entry.valueOffset = addText(version.strings[i].value);
        // A value of Foo records length 4: three characters plus the null.
        entry.valueLength = static_cast<DWORD>(std::wcslen(version.strings[i].value) + 1);
        entries.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
    }
    header.size = static_cast<DWORD>(textsStart + texts.size());
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + entries + texts;
}

std::string VersionBlockOfFile(LPCWSTR filename)
{
    if (filename == nullptr || *filename == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::string();
    }
    std::string path = ToUtf8(filename, std::wcslen(filename));
    // Loads the file when it is not yet loaded; the block built below holds copies of all texts,
    // so it stays usable after the module is closed on return.
    LoadedModule module(&path, true);
    const ModuleResourceTable* table = module.Table();
    if (table == nullptr || table->version == nullptr) {
        // A module that opened but has no table or no version reports a missing resource type; one
        // that did not open reports a missing file.
        SetLastError(module.Loaded() ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return std::string();
    }
    return BuildVersionBlock(*table->version);
}

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    // A negative size is rejected; 0 is allowed and handled below.
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const ModuleResourceTable* table = TableOfInstance(hInstance);
    const wchar_t* text = nullptr;
    // Linear search that stops at the first string with the id, so a later duplicate id in the
    // table is never read.
    for (UINT i = 0; table != nullptr && i < table->stringCount && text == nullptr; ++i) {
        if (table->strings[i].id == uID)
            text = table->strings[i].text;
    }
    if (text == nullptr) {
        // Leaves an empty string in the buffer when it has room for one.
        if (cchBufferMax > 0)
            *lpBuffer = L'\0';
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    int length = static_cast<int>(std::wcslen(text));
    if (cchBufferMax == 0) {
        *reinterpret_cast<const wchar_t**>(lpBuffer) = text;
        return length;
    }
    // Keeps one place for the null: text Cancel with cchBufferMax 4 copies Can and answers 3.
    int copied = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
    std::wmemcpy(lpBuffer, text, static_cast<size_t>(copied));
    lpBuffer[copied] = L'\0';
    return copied;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle != nullptr)
        *lpdwHandle = 0;
    // Builds the block only to measure it; a failure answers 0 with the last error
    // VersionBlockOfFile set.
    return static_cast<DWORD>(VersionBlockOfFile(lptstrFilename).size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Rebuilt from the module again, not kept from the size call.
    std::string block = VersionBlockOfFile(lptstrFilename);
    if (block.empty())
        return FALSE;
    // Nothing is copied into a buffer smaller than the block.
    if (dwLen < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen)
{
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr)
        return FALSE;
    const char* base = static_cast<const char*>(pBlock);
    const auto* header = static_cast<const VersionBlockHeader*>(pBlock);
    // Rejects blocks not written by GetFileVersionInfoW; every answer points into the caller's
    // block, so it lasts as long as that buffer.
    if (header->magic != VERSION_BLOCK_MAGIC)
        return FALSE;
    std::wstring query(lpSubBlock);
    if (query == L"\\") {
        *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&header->fixed);
        *puLen = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (SameIgnoringCase(query, L"\\VarFileInfo\\Translation")) {
        *lplpBuffer = const_cast<WORD*>(header->translation);
        *puLen = sizeof(header->translation);
        return TRUE;
    }
    const std::wstring prefix = L"\\StringFileInfo\\";
    // The length check guarantees eight characters after the prefix, a backslash after them and at
    // least one name character before any of those positions is read.
    if (query.size() <= prefix.size() + 9 || !SameIgnoringCase(query.substr(0, prefix.size()), prefix) ||
        query[prefix.size() + 8] != L'\\')
        return FALSE;
    wchar_t expected[9];
    // Formats the block's own translation as eight hex digits: language 0x0409 and code page
    // 0x04B0 give 040904b0, which a query with 040904B0 also matches, since the comparison ignores
    // case.
    std::swprintf(expected, 9, L"%04x%04x", header->translation[0], header->translation[1]);
    if (!SameIgnoringCase(query.substr(prefix.size(), 8), expected))
        return FALSE;
    std::wstring name = query.substr(prefix.size() + 9);
    const auto* entries = reinterpret_cast<const VersionBlockString*>(base + sizeof(VersionBlockHeader));
    for (DWORD i = 0; i < header->stringCount; ++i) {
        // The first entry whose name matches without case wins; the answered length counts
        // characters with the null, not bytes.
        if (SameIgnoringCase(name, reinterpret_cast<const wchar_t*>(base + entries[i].nameOffset))) {
            *lplpBuffer = const_cast<char*>(base + entries[i].valueOffset);
            *puLen = entries[i].valueLength;
            return TRUE;
        }
    }
    return FALSE;
}
