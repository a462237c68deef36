// Threads, errors, modules and text conversion as the handheld offers them.
#pragma once

#include "platform/WinTypes.h"

#include <mutex>

DWORD GetCurrentProcessId();
void SetLastError(DWORD dwErrCode);
DWORD GetTickCount();

// Modules: a path is loaded with dlopen; "coredll.dll" names the platform
// itself, whose functions GetProcAddress finds by their names.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
// The module holding the given address (found with dladdr); not counted.
HMODULE GetModuleHandleFromAddress(const void* address);
// The module's full path; null hModule names the program.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

struct OSVERSIONINFOW
{
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
typedef OSVERSIONINFOW OSVERSIONINFO;
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_PLATFORM_WIN32_CE 3
// The handheld's own answer: its platform, version 5.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
inline BOOL GetVersionEx(LPOSVERSIONINFOW lpVersionInformation)
{
    return GetVersionExW(lpVersionInformation);
}

// Atomic counters (reference counts); each answers the new value.
inline LONG InterlockedIncrement(LONG volatile* addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Answers the value before.
inline LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// A recursive lock, as the platform's critical section is.
struct CRITICAL_SECTION
{
    std::recursive_mutex* lock;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

#define CP_ACP 0
#define CP_UTF8 65001
// Both code pages are UTF-8 here. A size of 0 asks for the size needed.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
