// The module: its lock count (DllCanUnloadNow), its application id entry
// and the four exports DllCanUnloadNow, DllGetClassObject,
// DllRegisterServer and DllUnregisterServer.
#pragma once

#include "platform/ComServer.h"

class CVelmoran3_ATLModule : public ComModule
{
public:
    // Registry script 101 (the application id) in register or unregister mode.
    static HRESULT UpdateRegistryAppId(BOOL bRegister);
    // The full path of this module (the shared library, or the program it is linked into).
    static LPCOLESTR GetModulePath();
    // The module's handle, passed to the keyboard hook.
    static HINSTANCE GetModuleInstance();
};

extern CVelmoran3_ATLModule g_kivVoIPModule;

// Registry scripts 101 (application id) and 102 (the class).
extern const wchar_t* const KIVVOIP_APPID_SCRIPT;
extern const wchar_t* const KIVVOIP_CLASS_SCRIPT;

// The module is built with hidden visibility and a version script
// (KivVoIP.map): these four and the resource table are all it exports.
#define KIVVOIP_EXPORT __attribute__((visibility("default")))

extern "C" {
KIVVOIP_EXPORT HRESULT DllCanUnloadNow();
KIVVOIP_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
KIVVOIP_EXPORT HRESULT DllRegisterServer();
KIVVOIP_EXPORT HRESULT DllUnregisterServer();
}
