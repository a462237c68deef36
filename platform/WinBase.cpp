/*
 * Implements Win32-style thread, module, locking and text-conversion calls on POSIX and the C++
 * library. Text crosses between wchar_t and UTF-8 through ToUtf8 and FromUtf8, which every path
 * and name conversion here uses. Thread ids and the last error live per thread. Modules are dlopen
 * handles kept in one shared map with their resolved path and load count, so LoadLibraryW,
 * FreeLibrary, GetProcAddress and GetModuleFileNameW agree on the known handles; one fixed handle
 * stands for the platform itself and is answered by PlatformCoreProcAddress instead of dlsym.
 */
#include "platform/WinBase.h"
#include "platform/PlatformText.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dlfcn.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace velmoran {
namespace platform {

// Each wchar_t is taken as one code point; surrogate halves and values above U+10FFFF become
// U+FFFD. U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string ToUtf8(const wchar_t* text, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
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

std::string ToUtf8(const std::wstring& text)
{
    return ToUtf8(text.data(), text.size());
}

// Decodes sequences of one to four bytes; a bad lead byte, cut sequence, overlong form, surrogate
// or value above U+10FFFF each yields one U+FFFD.
std::wstring FromUtf8(const char* text, size_t length)
{
    std::wstring out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        unsigned char lead = p[i];
        uint32_t c = 0;
        size_t extra = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        size_t read = 0;  // continuation bytes that belong to this sequence
        while (read < extra && i + 1 + read < length && (p[i + 1 + read] & 0xC0) == 0x80) {
            c = (c << 6) | (p[i + 1 + read] & 0x3F);
            ++read;
        }
        // A cut or bad sequence counts once.
        if (read < extra || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += L'\xFFFD';
            // Skips only the lead and the continuation bytes read, so the byte that broke the
            // sequence is decoded afresh: E2 82 41 gives U+FFFD then 'A'. Overlong C0 80 gives c =
            // 0, below minimum 0x80, so one U+FFFD for both bytes.
            i += 1 + read;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

std::wstring FromUtf8(const std::string& text)
{
    return FromUtf8(text.data(), text.size());
}

}  // namespace platform
}  // namespace velmoran

using velmoran::platform::FromUtf8;
using velmoran::platform::ToUtf8;

namespace {

// Ids are handed out from 1 upward the first time a thread asks, not taken from the system; 0 in
// t_threadId means not yet assigned.
std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_lastError = 0;

// The module handle that stands for the platform itself.
char g_coreModule;
// The address of g_coreModule is a fixed non-null handle that LoadLibraryW returns for the core
// names and the module functions check first.
HMODULE CoreModule()
{
    return reinterpret_cast<HMODULE>(&g_coreModule);
}

struct LoadedModules
{
    std::mutex lock;
    std::map<void*, std::pair<std::string, int>> paths;  // dlopen handle -> path, load count
};
// Allocated once and never freed, so the map stays usable for calls made while static objects are
// destroyed.
LoadedModules& Modules()
{
    static LoadedModules* modules = new LoadedModules;
    return *modules;
}

// Lengths first, then each character after towlower, so "CoreDLL.DLL" matches "coredll.dll".
bool SameNameIgnoringCase(const std::wstring& a, const wchar_t* b)
{
    size_t length = std::wcslen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (towlower(a[i]) != towlower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

// The platform's own functions that code looks up by name.
FARPROC PlatformCoreProcAddress(const char* name);

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = g_nextThreadId++;
    return t_threadId;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

void Sleep(DWORD dwMilliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// Steady-clock milliseconds cut to 32 bits, so the count wraps after 2^32 ms, about 49.7 days;
// only differences between readings mean anything.
DWORD GetTickCount()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (lpLibFileName == nullptr || *lpLibFileName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring name(lpLibFileName);
    // The core names in any case return the platform handle without dlopen or counting;
    // FreeLibrary always accepts that handle.
    if (SameNameIgnoringCase(name, L"coredll.dll") || SameNameIgnoringCase(name, L"coredll"))
        return CoreModule();
    std::string path = ToUtf8(name);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    LoadedModules& modules = Modules();
    std::lock_guard<std::mutex> guard(modules.lock);
    // dlopen returns the same handle for a library already loaded, so one entry counts all its
    // loads; the path is resolved only on the first, keeping the given name when realpath fails.
    auto& entry = modules.paths[handle];
    if (entry.second == 0) {
        char resolved[PATH_MAX];
        entry.first = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    }
    ++entry.second;
    return static_cast<HMODULE>(handle);
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    if (hLibModule == CoreModule())
        return TRUE;
    LoadedModules& modules = Modules();
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        auto it = modules.paths.find(hLibModule);
        if (it == modules.paths.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The entry goes when its count reaches 0; dlclose runs once per call, after the lock is
        // released.
        if (--it->second.second == 0)
            modules.paths.erase(it);
    }
    return dlclose(hLibModule) == 0 ? TRUE : FALSE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (hModule == nullptr || lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FARPROC proc = nullptr;
    if (hModule == CoreModule()) {
        proc = PlatformCoreProcAddress(lpProcName);
    } else {
        {
            LoadedModules& modules = Modules();
            std::lock_guard<std::mutex> guard(modules.lock);
            // Only handles recorded by LoadLibraryW reach dlsym; any other gets
            // ERROR_INVALID_HANDLE.
            if (modules.paths.count(hModule) == 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
        }
        proc = dlsym(hModule, lpProcName);
    }
    if (proc == nullptr)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return proc;
}

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName)
{
    if (lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return GetProcAddress(hModule, ToUtf8(lpProcName, std::wcslen(lpProcName)).c_str());
}

HMODULE GetModuleHandleFromAddress(const void* address)
{
    Dl_info info;
    // Returns the load base of the object holding the address; GetModuleFileNameW resolves such a
    // base through dladdr when it is not a recorded handle.
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr)
        return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::string path;
    if (hModule == nullptr) {
        char buffer[PATH_MAX];
        // A null handle names the running executable; readlink writes no NUL, so the returned
        // length bounds the path.
        ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (length > 0)
            path.assign(buffer, static_cast<size_t>(length));
    } else {
        // The core handle is not in the map, so dladdr on g_coreModule finds the file holding this
        // code; any other unrecorded handle is given to dladdr itself.
        const void* address = hModule == CoreModule() ? static_cast<const void*>(&g_coreModule) : nullptr;
        {
            LoadedModules& modules = Modules();
            std::lock_guard<std::mutex> guard(modules.lock);
            auto it = modules.paths.find(hModule);
            if (it != modules.paths.end())
                path = it->second.first;
        }
        if (path.empty()) {
            Dl_info info;
            if (dladdr(address != nullptr ? address : hModule, &info) != 0 && info.dli_fname != nullptr) {
                char resolved[PATH_MAX];
                path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
            }
        }
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::wstring wide = FromUtf8(path);
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The path is cut to nSize - 1 characters plus NUL and nSize is returned: "/a/b" with nSize 4
    // gives "/a/" and 4, while nSize 5 gives the whole path and 4.
    if (wide.size() >= nSize) {
        std::wmemcpy(lpFilename, wide.data(), nSize - 1);
        lpFilename[nSize - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::wmemcpy(lpFilename, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
}

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpVersionInformation->dwMajorVersion = 5;
    lpVersionInformation->dwMinorVersion = 0;
    lpVersionInformation->dwBuildNumber = 1;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_CE;
    lpVersionInformation->szCSDVersion[0] = L'\0';
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // A recursive mutex lets the owning thread enter again; each Enter needs a matching Leave on
    // the same thread, and Initialize must come before any other call.
    lpCriticalSection->lock = new std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    delete lpCriticalSection->lock;
    lpCriticalSection->lock = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    lpCriticalSection->lock->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    lpCriticalSection->lock->unlock();
}

// The code page and flags are ignored: input is always decoded as UTF-8.
int MultiByteToWideChar(UINT, DWORD, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar)
{
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text and its NUL.
    size_t length = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    // With -1 the output ends in L'\0' and the count includes it: bytes C3 A9 then NUL give 2.
    std::wstring wide = FromUtf8(lpMultiByteStr, length);
    // A zero cchWideChar only asks for the needed count; nothing is written.
    if (cchWideChar == 0)
        return static_cast<int>(wide.size());
    if (lpWideCharStr == nullptr || wide.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpWideCharStr, wide.data(), wide.size());
    return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                        LPCSTR, BOOL* lpUsedDefaultChar)
{
    // Set before any check, so the flag reads FALSE on every return.
    if (lpUsedDefaultChar != nullptr)
        *lpUsedDefaultChar = FALSE;
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the NUL is converted and counted too; code page and default character are ignored,
    // so output is always UTF-8.
    size_t length = cchWideChar < 0 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string narrow = ToUtf8(lpWideCharStr, length);
    if (cbMultiByte == 0)
        return static_cast<int>(narrow.size());
    if (lpMultiByteStr == nullptr || narrow.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return static_cast<int>(narrow.size());
}
