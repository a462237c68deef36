/*
 * Defines the well-known interface IDs, GUID equality, and no-op runtime initialization, and
 * routes task memory through malloc and free. It also converts GUIDs to and from their braced text
 * form and looks up a class factory in a module's class table. CLSIDFromString walks one pointer
 * through the text with Expect and ReadHex, which advance only on success. ComGetClassObject is
 * the shared lookup a server module can use to answer a DllGetClassObject request.
 */
#include "platform/ComBase.h"
#include "platform/ComServer.h"
#include "platform/ConnectionPoint.h"
#include "platform/OleAuto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A,
                                           {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Compares all sizeof(GUID) bytes, so two GUIDs are equal only if every field matches.
bool operator==(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// No per-thread state is kept, so initialization always succeeds and CoUninitialize does nothing.
HRESULT CoInitialize(void*)
{
    return S_OK;
}

HRESULT CoInitializeEx(void*, DWORD)
{
    return S_OK;
}

void CoUninitialize()
{
}

void* CoTaskMemAlloc(size_t cb)
{
    // A zero-byte request allocates one byte, so success never returns the null that malloc(0) may
    // give.
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(void* pv)
{
    std::free(pv);
}

namespace {

int HexDigit(OLECHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Reads exactly digits hex digits.
bool ReadHex(const OLECHAR*& p, int digits, uint64_t* value)
{
    // Every digit is checked before p moves, so on failure p stays where it was.
    uint64_t result = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(p[i]);
        if (d < 0)
            return false;
        result = (result << 4) | static_cast<uint64_t>(d);
    }
    p += digits;
    *value = result;
    return true;
}

bool Expect(const OLECHAR*& p, OLECHAR c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR psz, CLSID* pclsid)
{
    if (psz == nullptr || pclsid == nullptr)
        return E_INVALIDARG;
    const OLECHAR* p = psz;
    GUID guid = {};
    uint64_t value = 0;
    // E.g. "{00020400-0000-0000-C000-000000000046}": 8, 4, and 4 hex digits fill Data1..Data3,
    // then eight 2-digit bytes fill Data4. Hex letters may be either case.
    if (!Expect(p, L'{') || !ReadHex(p, 8, &value))
        return CO_E_CLASSSTRING;
    guid.Data1 = static_cast<DWORD>(value);
    if (!Expect(p, L'-') || !ReadHex(p, 4, &value))
        return CO_E_CLASSSTRING;
    guid.Data2 = static_cast<WORD>(value);
    if (!Expect(p, L'-') || !ReadHex(p, 4, &value))
        return CO_E_CLASSSTRING;
    guid.Data3 = static_cast<WORD>(value);
    if (!Expect(p, L'-'))
        return CO_E_CLASSSTRING;
    for (int i = 0; i < 8; ++i) {
        // The dash comes only after the first two Data4 bytes, giving the 4-12 grouping.
        if (i == 2 && !Expect(p, L'-'))
            return CO_E_CLASSSTRING;
        if (!ReadHex(p, 2, &value))
            return CO_E_CLASSSTRING;
        guid.Data4[i] = static_cast<BYTE>(value);
    }
    // Text after the closing brace is rejected.
    if (!Expect(p, L'}') || *p != L'\0')
        return CO_E_CLASSSTRING;
    *pclsid = guid;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR psz, IID* piid)
{
    HRESULT hr = CLSIDFromString(psz, piid);
    // Only the syntax error is remapped; null arguments already give E_INVALIDARG.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR psz, int cchMax)
{
    // 38 characters plus the NUL. A smaller buffer gets nothing written, and the function returns
    // 0.
    const int GUID_STRING_CHARS = 39;
    if (psz == nullptr || cchMax < GUID_STRING_CHARS)
        return 0;
    std::swprintf(psz, static_cast<size_t>(cchMax), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(rguid.Data1), rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1],
                  rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    return GUID_STRING_CHARS;
}

HRESULT ComGetClassObject(ComModule& module, const ComClassEntry* classes, size_t count, REFCLSID rclsid,
                          REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // The first entry whose CLSID matches builds the factory; riid and ppv pass through to
    // createFactory unchanged.
    for (size_t i = 0; i < count; ++i) {
        if (*classes[i].clsid == rclsid)
            return classes[i].createFactory(module, riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
