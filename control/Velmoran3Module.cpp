/*
 * The COM in-process server entry points and their registration. The four exported functions all
 * go through the single module object and a one-entry class table. DllRegisterServer writes the
 * application id first, then the class keys, which point back at that id through %APPID%, and then
 * the type library at the module's own path, stopping at the first failure. DllUnregisterServer
 * tries every removal and reports the first failure. The module's handle and path are found from
 * an address inside the module, not from a handle stored at load time.
 */
#include "control/Velmoran3Module.h"

#include "control/IKivVoIP.h"
#include "control/Velmoran3.h"

#include "platform/Registrar.h"
#include "platform/WinBase.h"

#include <mutex>
#include <string>

// The single module object: DllCanUnloadNow and DllGetClassObject both go through it.
CVelmoran3_ATLModule g_kivVoIPModule;

// %APPID% is filled from APPID_REPLACEMENT; NoRemove keeps the shared AppID key itself on
// unregistration, so only the entries beneath it are taken away.
const wchar_t* const KIVVOIP_APPID_SCRIPT =
    L"HKCR\n"
    L"{\n"
    L"    NoRemove AppID\n"
    L"    {\n"
    L"        '%APPID%' = s 'KivVoIP'\n"
    L"        'KivVoIP.DLL'\n"
    L"        {\n"
    L"            val AppID = s '%APPID%'\n"
    L"        }\n"
    L"    }\n"
    L"}\n";

// Both ProgIDs name the same class id, and CurVer ties the version-independent name to the
// versioned one. ForceRemove on the class key removes its whole subtree on unregistration.
// %MODULE% is not in APPID_REPLACEMENT and is left to RegistrarUpdateModule, which is given an
// address inside this module.
const wchar_t* const KIVVOIP_CLASS_SCRIPT =
    L"HKCR\n"
    L"{\n"
    L"    Ristane.KivVoIP.3 = s 'KivVoIP Class'\n"
    L"    {\n"
    L"        CLSID = s '" KIVVOIP_CLSID_TEXT L"'\n"
    L"    }\n"
    L"    Ristane.KivVoIP = s 'KivVoIP Class'\n"
    L"    {\n"
    L"        CLSID = s '" KIVVOIP_CLSID_TEXT L"'\n"
    L"        CurVer = s 'Ristane.KivVoIP.3'\n"
    L"    }\n"
    L"    NoRemove CLSID\n"
    L"    {\n"
    L"        ForceRemove " KIVVOIP_CLSID_TEXT L" = s 'KivVoIP Class'\n"
    L"        {\n"
    L"            val AppID = s '%APPID%'\n"
    L"            ProgID = s 'Ristane.KivVoIP.3'\n"
    L"            VersionIndependentProgID = s 'Ristane.KivVoIP'\n"
    L"            ForceRemove 'Programmable'\n"
    L"            InprocServer32 = s '%MODULE%'\n"
    L"            {\n"
    L"                val ThreadingModel = s 'Free'\n"
    L"            }\n"
    L"            TypeLib = s '" KIVVOIP_LIBID_TEXT L"'\n"
    L"        }\n"
    L"    }\n"
    L"}\n";

namespace {

// The one substitution both scripts share; the count 1 passed with it in each call matches this
// array's length.
const RegistrarReplacement APPID_REPLACEMENT[] = {{L"APPID", KIVVOIP_APPID_TEXT}};

// One class for DllGetClassObject, whose factory creates CVelmoran3 objects; the count 1 passed to
// ComGetClassObject matches it.
const ComClassEntry CLASSES[] = {{&CLSID_KivVoIP, &ComCreateClassFactory<CVelmoran3>}};

// An address inside this module, to find its path by.
const void* ModuleAddress()
{
    // The function's address only marks a location inside the loaded image and is never called
    // through; any function defined in this module would serve.
    return reinterpret_cast<const void*>(&CVelmoran3_ATLModule::UpdateRegistryAppId);
}

} // namespace

HRESULT CVelmoran3_ATLModule::UpdateRegistryAppId(BOOL bRegister)
{
    return RegistrarUpdateModule(KIVVOIP_APPID_SCRIPT, bRegister, ModuleAddress(), APPID_REPLACEMENT, 1);
}

HRESULT CVelmoran3::UpdateRegistry(BOOL bRegister)
{
    // The class script takes the same replacement because its class key carries an AppID value
    // too.
    return RegistrarUpdateModule(KIVVOIP_CLASS_SCRIPT, bRegister, ModuleAddress(), APPID_REPLACEMENT, 1);
}

HINSTANCE CVelmoran3_ATLModule::GetModuleInstance()
{
    return GetModuleHandleFromAddress(ModuleAddress());
}

LPCOLESTR CVelmoran3_ATLModule::GetModulePath()
{
    // call_once looks the path up a single time even when threads ask at once; the static string
    // keeps the returned pointer valid afterwards.
    static std::once_flag once;
    static std::wstring path;
    std::call_once(once, [] {
        wchar_t buffer[4096];
        // The returned length excludes the terminator; on failure it is 0, the path stays empty
        // and the lookup is not repeated.
        DWORD length = GetModuleFileNameW(GetModuleInstance(), buffer, sizeof(buffer) / sizeof(buffer[0]));
        path.assign(buffer, length);
    });
    return path.c_str();
}

extern "C" HRESULT DllCanUnloadNow()
{
    return g_kivVoIPModule.DllCanUnloadNow();
}

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return ComGetClassObject(g_kivVoIPModule, CLASSES, 1, rclsid, riid, ppv);
}

extern "C" HRESULT DllRegisterServer()
{
    HRESULT hr = CVelmoran3_ATLModule::UpdateRegistryAppId(TRUE);
    if (FAILED(hr))
        return hr;
    hr = CVelmoran3::UpdateRegistry(TRUE);
    if (FAILED(hr))
        return hr;
    return RegisterTypeLibrary(g_ristaneLib, CVelmoran3_ATLModule::GetModulePath());
}

// Takes away all that registration wrote, so no class entry is left
// pointing at a module that is gone.
extern "C" HRESULT DllUnregisterServer()
{
    HRESULT first = S_OK;
    // A braced list is evaluated left to right, so removal runs in the reverse of registration
    // order, and every step runs even after a failure.
    HRESULT results[] = {UnRegisterTypeLibrary(g_ristaneLib), CVelmoran3::UpdateRegistry(FALSE),
                         CVelmoran3_ATLModule::UpdateRegistryAppId(FALSE)};
    // Keeps only the first failure: results of S_OK, E_FAIL and E_ACCESSDENIED give E_FAIL; when
    // all succeed the answer is S_OK.
    for (HRESULT hr : results) {
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}
