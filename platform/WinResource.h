// A module's resources as a host reads them: its strings by id
// (LoadStringW) and its version block (GetFileVersionInfoW, VerQueryValueW).
//
// A module here carries its resources as a table it exports under the name
// MODULE_RESOURCES_SYMBOL:
//
//     extern "C" MODULE_RESOURCES_EXPORT const ModuleResourceTable PlatformModuleResources = {...};
#pragma once

#include "platform/WinTypes.h"

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VOS__WINDOWS32 0x00000004L
#define VFT_DLL 0x00000002L

struct VS_FIXEDFILEINFO
{
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

// The string with that id into lpBuffer (cut to cchBufferMax - 1
// characters and ended); the characters copied, 0 when there is no such
// string. With cchBufferMax 0, lpBuffer receives a pointer to the string
// itself (not ended) and the answer is its length. hInstance: a module
// (LoadLibraryW, GetModuleHandleFromAddress), or null for the program.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// The size of the module file's version block; 0 when it has none.
// The module is loaded for the read when it is not already.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version block into lpData (dwLen bytes, as the size said).
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Within a version block: "\\" the VS_FIXEDFILEINFO; "\\VarFileInfo\\Translation"
// the language and code page (two WORDs); "\\StringFileInfo\\llllcccc\\Name"
// a string value, its length in characters with its ending null.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

// Ours: what a module declares.
struct ModuleResourceString
{
    UINT id;
    const wchar_t* text;
};

struct ModuleVersionString
{
    const wchar_t* name;   // "ProductName", "FileVersion", ...
    const wchar_t* value;
};

struct ModuleVersion
{
    WORD fileVersion[4];     // 3, 0, 0, 1
    WORD productVersion[4];
    WORD language;           // 0x0409
    WORD codePage;           // 0x04B0 (Unicode)
    const ModuleVersionString* strings;
    UINT stringCount;
};

struct ModuleResourceTable
{
    const ModuleResourceString* strings;
    UINT stringCount;
    const ModuleVersion* version;  // null: no version block
};

#define MODULE_RESOURCES_SYMBOL "PlatformModuleResources"
#define MODULE_RESOURCES_EXPORT __attribute__((visibility("default")))
