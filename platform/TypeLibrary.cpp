/*
 * Writes and removes a type library's registration under HKEY_CLASSES_ROOT. RegisterTypeLibrary
 * builds key paths from the libid text, the major.minor version, the locale in hex and each
 * interface's iid, and sets every value through SetText, stopping at the first failing status
 * inside one RegistryBatch. UnRegisterTypeLibrary deletes the version tree, then the libid key,
 * then each interface key, each delete written at once.
 */
#include "platform/DispatchTable.h"
#include "platform/Registry.h"
#include "platform/RegistryBatch.h"

#include <cstdio>
#include <string>

namespace {

// Decimal major.minor, e.g. 1 and 12 give "1.12"; it names the version key and each interface's
// Version value.
std::wstring VersionText(const TypeLibrary& library)
{
    wchar_t text[32];
    std::swprintf(text, 32, L"%u.%u", library.majorVersion, library.minorVersion);
    return text;
}

// Opens or creates the key and sets one REG_SZ value whose byte count includes the NUL, e.g. "1.0"
// gives 4 * sizeof(wchar_t); the key is closed even when the set fails.
LSTATUS SetText(const std::wstring& keyPath, const wchar_t* name, const std::wstring& text)
{
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                     nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status;
}

HRESULT FromStatus(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

}  // namespace

HRESULT RegisterTypeLibrary(const TypeLibrary& library, LPCOLESTR modulePath)
{
    // A null interface list is accepted only when interfaceCount is 0.
    if (modulePath == nullptr || (library.interfaces == nullptr && library.interfaceCount > 0))
        return E_INVALIDARG;
    std::wstring libid = GuidText(library.libid);
    std::wstring version = VersionText(library);
    std::wstring base = L"TypeLib\\" + libid + L"\\" + version;
    std::wstring path(modulePath);
    // Text before the last '/', e.g. "/opt/app/lib.so" gives "/opt/app"; a path with no '/' gives
    // an empty directory.
    std::wstring directory = path.substr(0, path.find_last_of(L'/') == std::wstring::npos ? 0 : path.find_last_of(L'/'));
    wchar_t lcid[16];
    // Lowercase hex without leading zeros, e.g. 0x1A gives "1a".
    std::swprintf(lcid, 16, L"%x", static_cast<unsigned>(library.lcid));
    // Every SetText below runs on this thread inside the batch, so the file is written once, at
    // Commit.
    velmoran::platform::RegistryBatch batch;
    LSTATUS status = SetText(base, nullptr, library.help != nullptr ? library.help : library.name);
    if (status == ERROR_SUCCESS)
        status = SetText(base + L"\\FLAGS", nullptr, L"0");
    if (status == ERROR_SUCCESS)
        status = SetText(base + L"\\HELPDIR", nullptr, directory);
    if (status == ERROR_SUCCESS)
        status = SetText(base + L"\\" + lcid + L"\\win32", nullptr, path);
    for (UINT i = 0; status == ERROR_SUCCESS && i < library.interfaceCount; ++i) {
        const DispatchInterface& itf = *library.interfaces[i];
        std::wstring key = L"Interface\\" + GuidText(itf.iid);
        status = SetText(key, nullptr, itf.name);
        if (status == ERROR_SUCCESS)
            status = SetText(key + L"\\TypeLib", nullptr, libid);
        if (status == ERROR_SUCCESS)
            status = SetText(key + L"\\TypeLib", L"Version", version);
    }
    // Commit runs even after a failed step; either failure gives TYPE_E_REGISTRYACCESS.
    bool saved = batch.Commit();
    return status == ERROR_SUCCESS && saved ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLibrary(const TypeLibrary& library)
{
    std::wstring libid = GuidText(library.libid);
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"TypeLib\\" + libid + L"\\" + VersionText(library)).c_str());
    if (status == ERROR_FILE_NOT_FOUND)
        return TYPE_E_LIBNOTREGISTERED;
    if (status != ERROR_SUCCESS)
        return FromStatus(status);
    // The library's key goes with its last version.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (L"TypeLib\\" + libid).c_str());
    // A missing interface key is skipped; any other failure returns at once, leaving later
    // interface keys in place.
    for (UINT i = 0; i < library.interfaceCount; ++i) {
        status = RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"Interface\\" + GuidText(library.interfaces[i]->iid)).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return FromStatus(status);
    }
    return S_OK;
}
