// Creation of registered classes: ProgID -> CLSID -> InprocServer32 ->
// dlopen -> DllGetClassObject.
#include "platform/ComBase.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using velmoran::platform::ToUtf8;

namespace {

// The first pass reads the given ProgID's CLSID; if that is missing it follows CurVer once, and
// the second pass reads that ProgID's CLSID. So a ProgID whose CurVer target also lacks a CLSID
// fails with CO_E_CLASSSTRING.
const int MAX_PROGID_HOPS = 2;  // a version-independent ProgID -> its CurVer

// canUnloadNow may be null, and such a module is never closed by CoFreeUnusedLibraries.
struct ServerModule
{
    void* handle;
    LPFNGETCLASSOBJECT getClassObject;
    LPFNCANUNLOADNOW canUnloadNow;
};

struct RegisteredClass
{
    CLSID clsid;
    IUnknown* object;
};

// The one mutex guards both maps and the cookie counter.
struct ActivationState
{
    std::mutex lock;
    std::map<std::string, ServerModule> modules;  // by path
    std::map<DWORD, RegisteredClass> classes;     // by cookie
    // Starts at 1 and goes up by one for each registration.
    DWORD nextCookie = 1;
};

ActivationState& GetActivationState()
{
    // Allocated on first use and never destroyed, so calls made during static destruction still
    // find valid state.
    static ActivationState* state = new ActivationState;
    return *state;
}

// The default value of HKCR\<keyPath> as text.
bool ReadDefault(const std::wstring& keyPath, std::wstring* text)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // The first query only learns the byte size and checks that the value is a string.
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
    // Rounds the byte size to wide characters and adds one zero, so a value stored without a
    // terminator still ends terminated; e.g. 10 bytes with 2-byte wchar_t gives 5+1 = 6 slots.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD room = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    ok = ok && RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &room) ==
                   ERROR_SUCCESS;
    RegCloseKey(key);
    // On failure *text is left as it was.
    if (ok)
        *text = buffer.data();
    return ok;
}

HRESULT LoadServer(const std::wstring& path, ServerModule* module)
{
    std::string narrow = ToUtf8(path);
    ActivationState& state = GetActivationState();
    // The lock is held across dlopen, so two threads cannot both load and cache the same path.
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.modules.find(narrow);
    if (found != state.modules.end()) {
        *module = found->second;
        return S_OK;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than on a later call; RTLD_LOCAL keeps
    // the module's symbols out of later lookups.
    void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return CO_E_DLLNOTFOUND;
    ServerModule loaded = {handle, reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject")),
                           reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"))};
    // DllGetClassObject is required; DllCanUnloadNow is optional.
    if (loaded.getClassObject == nullptr) {
        dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    state.modules[narrow] = loaded;
    *module = loaded;
    return S_OK;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* pclsid)
{
    if (lpszProgID == nullptr || pclsid == nullptr)
        return E_INVALIDARG;
    std::wstring progId(lpszProgID);
    // A backslash would let the text reach a different subkey path.
    if (progId.empty() || progId.find(L'\\') != std::wstring::npos)
        return CO_E_CLASSSTRING;
    for (int hop = 0; hop < MAX_PROGID_HOPS; ++hop) {
        std::wstring text;
        if (ReadDefault(progId + L"\\CLSID", &text))
            return SUCCEEDED(CLSIDFromString(text.c_str(), pclsid)) ? S_OK : REGDB_E_CLASSNOTREG;
        std::wstring current;
        if (!ReadDefault(progId + L"\\CurVer", &current) || current.empty() ||
            current.find(L'\\') != std::wstring::npos)
            break;
        progId = current;
    }
    return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID)
{
    if (lplpszProgID == nullptr)
        return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::wstring text;
    if (!ReadDefault(L"CLSID\\" + GuidText(clsid) + L"\\ProgID", &text))
        return REGDB_E_CLASSNOTREG;
    // The caller owns the copy and frees it with CoTaskMemFree.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    *lplpszProgID = copy;
    return S_OK;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD, DWORD, LPDWORD lpdwRegister)
{
    if (pUnk == nullptr || lpdwRegister == nullptr)
        return E_INVALIDARG;
    ActivationState& state = GetActivationState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The registration holds its own reference until CoRevokeClassObject releases it.
    pUnk->AddRef();
    *lpdwRegister = state.nextCookie++;
    state.classes[*lpdwRegister] = RegisteredClass{rclsid, pUnk};
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    IUnknown* object = nullptr;
    {
        ActivationState& state = GetActivationState();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.classes.find(dwRegister);
        if (it == state.classes.end())
            return E_INVALIDARG;
        object = it->second.object;
        state.classes.erase(it);
    }
    // Released after the lock is dropped, because a final Release may run code that calls back
    // into these functions, and the non-recursive mutex would deadlock.
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* registered = nullptr;
    {
        ActivationState& state = GetActivationState();
        std::lock_guard<std::mutex> guard(state.lock);
        // A linear scan in cookie order, so among duplicate CLSIDs the earliest registration wins.
        for (auto& entry : state.classes) {
            if (entry.second.clsid == rclsid) {
                registered = entry.second.object;
                // Taking a reference under the lock keeps a concurrent revoke from destroying the
                // object before QueryInterface.
                registered->AddRef();
                break;
            }
        }
    }
    if (registered != nullptr) {
        HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }
    // Classes registered in-process match any context; only the registry path needs
    // CLSCTX_INPROC_SERVER.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    std::wstring path;
    if (!ReadDefault(L"CLSID\\" + GuidText(rclsid) + L"\\InprocServer32", &path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    ServerModule module = {};
    HRESULT hr = LoadServer(path, &module);
    if (FAILED(hr))
        return hr;
    return module.getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    // The class object is always requested as IClassFactory, and the caller's riid goes to
    // CreateInstance.
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    std::vector<void*> unload;
    {
        ActivationState& state = GetActivationState();
        std::lock_guard<std::mutex> guard(state.lock);
        // DllCanUnloadNow is called with the lock held; matching modules leave the cache, and
        // dlclose waits until the lock is released.
        for (auto it = state.modules.begin(); it != state.modules.end();) {
            if (it->second.canUnloadNow != nullptr && it->second.canUnloadNow() == S_OK) {
                unload.push_back(it->second.handle);
                it = state.modules.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (void* handle : unload)
        dlclose(handle);
}
