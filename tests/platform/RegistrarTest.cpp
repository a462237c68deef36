/*
 * Tests for the registrar script runner, type library registration and in-process activation, each
 * run against the empty temporary registry that TemporaryRegistry provides. Scripts name keys in
 * nested braces, set default values with "= s" and named ones with val, and fill %NAME%
 * placeholders from a RegistrarReplacement array. Listing() gives one entry per key and one per
 * value, written "key|name=value" with an empty name for the default value. Registering and then
 * unregistering a script must leave only the keys marked NoRemove and keys the script did not
 * write. The activation tests load the test server module through exported entry points and check
 * that it is unloaded once the last object is released.
 */
#include "RegistryTestSupport.h"

#include "platform/ComBase.h"
#include "platform/DispatchTable.h"
#include "platform/Registrar.h"
#include "platform/WinBase.h"

#include <dlfcn.h>

namespace {

// NoRemove keeps AppID when unregistering; the quoted names are key names, and %APPID% is filled
// in from kReplacements.
const wchar_t kAppIdScript[] =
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

// ForceRemove deletes any existing tree under that key before writing it; that is why the stale
// subkey planted below does not appear in the expected listing.
const wchar_t kClassScript[] =
    L"HKCR\n"
    L"{\n"
    L"    Ristane.KivVoIP.3 = s 'KivVoIP Class'\n"
    L"    {\n"
    L"        CLSID = s '{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}'\n"
    L"    }\n"
    L"    Ristane.KivVoIP = s 'KivVoIP Class'\n"
    L"    {\n"
    L"        CLSID = s '{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}'\n"
    L"        CurVer = s 'Ristane.KivVoIP.3'\n"
    L"    }\n"
    L"    NoRemove CLSID\n"
    L"    {\n"
    L"        ForceRemove {5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5} = s 'KivVoIP Class'\n"
    L"        {\n"
    L"            val AppID = s '%APPID%'\n"
    L"            ProgID = s 'Ristane.KivVoIP.3'\n"
    L"            VersionIndependentProgID = s 'Ristane.KivVoIP'\n"
    L"            ForceRemove 'Programmable'\n"
    L"            InprocServer32 = s '%MODULE%'\n"
    L"            {\n"
    L"                val ThreadingModel = s 'Free'\n"
    L"            }\n"
    L"            'TypeLib' = s '{A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}'\n"
    L"        }\n"
    L"    }\n"
    L"}\n";

const wchar_t kAppId[] = L"{D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}";
const wchar_t kClsidKey[] = L"CLSID\\{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}";
// The path contains a quote and braces, and the expected listing shows it stored exactly as given,
// so replacement text is not parsed again as script.
const RegistrarReplacement kReplacements[] = {{L"MODULE", L"/opt/it's {odd}/libKivVoIP.so"},
                                              {L"Module_Raw", L"/opt/it's {odd}/libKivVoIP.so"},
                                              {L"APPID", kAppId}};

class RegistrarTest : public TemporaryRegistry
{
};

TEST_F(RegistrarTest, ScriptsRegisteredAndUnregisteredLeaveExactlyTheExpectedKeys)
{
    // Someone else's class under the shared CLSID key, and a stale entry under ours.
    SetText(L"CLSID\\{00000000-1111-2222-3333-444444444444}", nullptr, L"Other Class");
    // Planted under our own CLSID key; the ForceRemove in the class script must wipe it.
    SetText((std::wstring(kClsidKey) + L"\\Stale").c_str(), nullptr, L"left over");

    // The count 3 passed with kReplacements must match its length.
    ASSERT_EQ(RegistrarRunScript(kAppIdScript, TRUE, kReplacements, 3), S_OK);
    ASSERT_EQ(RegistrarRunScript(kClassScript, TRUE, kReplacements, 3), S_OK);
    std::wstring c = kClsidKey;
    // The other class survives registration, while the stale entry and all of the AppID key's
    // contents are replaced by exactly what the scripts declare.
    std::set<std::wstring> expected = {
        L"AppID",
        L"AppID\\{D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}",
        L"AppID\\{D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}|=KivVoIP",
        L"AppID\\KivVoIP.DLL",
        L"AppID\\KivVoIP.DLL|AppID={D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}",
        L"Ristane.KivVoIP.3",
        L"Ristane.KivVoIP.3|=KivVoIP Class",
        L"Ristane.KivVoIP.3\\CLSID",
        L"Ristane.KivVoIP.3\\CLSID|={5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}",
        L"Ristane.KivVoIP",
        L"Ristane.KivVoIP|=KivVoIP Class",
        L"Ristane.KivVoIP\\CLSID",
        L"Ristane.KivVoIP\\CLSID|={5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}",
        L"Ristane.KivVoIP\\CurVer",
        L"Ristane.KivVoIP\\CurVer|=Ristane.KivVoIP.3",
        L"CLSID",
        L"CLSID\\{00000000-1111-2222-3333-444444444444}",
        L"CLSID\\{00000000-1111-2222-3333-444444444444}|=Other Class",
        c,
        c + L"|=KivVoIP Class",
        c + L"|AppID={D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}",
        c + L"\\ProgID",
        c + L"\\ProgID|=Ristane.KivVoIP.3",
        c + L"\\VersionIndependentProgID",
        c + L"\\VersionIndependentProgID|=Ristane.KivVoIP",
        c + L"\\Programmable",
        c + L"\\InprocServer32",
        c + L"\\InprocServer32|=/opt/it's {odd}/libKivVoIP.so",
        c + L"\\InprocServer32|ThreadingModel=Free",
        c + L"\\TypeLib",
        c + L"\\TypeLib|={A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}",
    };
    EXPECT_EQ(Listing(), expected);

    // Registering again changes nothing.
    ASSERT_EQ(RegistrarRunScript(kClassScript, TRUE, kReplacements, 3), S_OK);
    EXPECT_EQ(Listing(), expected);

    // Unregistering removes every key below AppID but keeps the NoRemove root itself.
    ASSERT_EQ(RegistrarRunScript(kAppIdScript, FALSE, kReplacements, 3), S_OK);
    std::set<std::wstring> withoutAppId;
    for (const std::wstring& entry : expected) {
        if (entry.rfind(L"AppID\\", 0) != 0)
            withoutAppId.insert(entry);
    }
    EXPECT_EQ(Listing(), withoutAppId);

    ASSERT_EQ(RegistrarRunScript(kClassScript, FALSE, kReplacements, 3), S_OK);
    // Only the NoRemove roots and the other class remain, so every key and value the class script
    // wrote is gone.
    EXPECT_EQ(Listing(), (std::set<std::wstring>{L"AppID", L"CLSID", L"CLSID\\{00000000-1111-2222-3333-444444444444}",
                                                 L"CLSID\\{00000000-1111-2222-3333-444444444444}|=Other Class"}));
    // Unregistering what is not there is no error.
    EXPECT_EQ(RegistrarRunScript(kClassScript, FALSE, kReplacements, 3), S_OK);
}

TEST_F(RegistrarTest, PlainKeyKeepsSubkeysThatAreNotTheScripts)
{
    SetText(L"Shared\\Theirs", nullptr, L"kept");
    // Shared is a plain key that already holds a subkey not written by the script; Alone is an
    // empty key.
    const wchar_t script[] = L"HKCR { Shared = s 'ours' { val Mine = d 7 } Alone { } }";
    ASSERT_EQ(RegistrarRunScript(script, TRUE, nullptr, 0), S_OK);
    // The script's changes are in the file: another file, then this one again.
    setenv("VELMORAN_REGISTRY", (m_directory + "/other").c_str(), 1);
    EXPECT_TRUE(Listing().empty());
    setenv("VELMORAN_REGISTRY", m_path.c_str(), 1);
    // A DWORD value is listed with a '#' prefix, so "d 7" appears as "#7".
    EXPECT_EQ(Listing().count(L"Shared|Mine=#7"), 1u);
    EXPECT_EQ(Listing().count(L"Alone"), 1u);
    ASSERT_EQ(RegistrarRunScript(script, FALSE, nullptr, 0), S_OK);
    // Unregistering removes the named value Mine and the empty key Alone, but Shared stays, with
    // its default value, because Theirs is still beneath it.
    EXPECT_EQ(Listing(), (std::set<std::wstring>{L"Shared", L"Shared|=ours", L"Shared\\Theirs",
                                                 L"Shared\\Theirs|=kept"}));
}

TEST_F(RegistrarTest, MalformedScriptsAreRefusedWithoutWritingAnything)
{
    // Each script has one fault: an unclosed quote, an unknown placeholder, an unterminated
    // placeholder, a missing closing brace, an unknown root, an unknown type letter, a non-numeric
    // DWORD, a val without a name, or NoRemove without a key.
    const wchar_t* kBad[] = {
        L"HKCR { Key = s 'unclosed }",
        L"HKCR { Key = s '%UNKNOWN%' }",
        L"HKCR { Key = s '%MODULE' }",
        L"HKCR { Key { }",
        L"HKXX { Key }",
        L"HKCR { Key = q 'x' }",
        L"HKCR { Key = d 'ten' }",
        L"HKCR { Key { val = s 'x' } }",
        L"HKCR { NoRemove }",
    };
    for (const wchar_t* script : kBad) {
        SCOPED_TRACE(testing::Message() << script);
        EXPECT_EQ(RegistrarRunScript(script, TRUE, kReplacements, 3), DISP_E_EXCEPTION);
    }
    // The listing is still empty, so each refusal happens before anything is written.
    EXPECT_TRUE(Listing().empty());
    // A doubled quote and a doubled percent are escapes: 'It''s' becomes It's and 100%% becomes
    // 100%.
    EXPECT_EQ(RegistrarRunScript(L"HKCR { 'It''s' = s '100%% sure' }", TRUE, nullptr, 0), S_OK);
    EXPECT_EQ(Listing(), (std::set<std::wstring>{L"It's", L"It's|=100% sure"}));
}

TEST_F(RegistrarTest, ModulePathIsFoundFromAnAddressInTheModule)
{
    const wchar_t script[] = L"HKCR { Where = s '%MODULE%' { Raw = s '%Module_Raw%' } }";
    // The address of RegistrarRunScript lies inside the platform library, so %MODULE% resolves to
    // that library's absolute path; only that path prefix and the library's name are checked.
    ASSERT_EQ(RegistrarUpdateModule(script, TRUE, reinterpret_cast<const void*>(&RegistrarRunScript), nullptr, 0),
              S_OK);
    std::set<std::wstring> listing = Listing();
    bool found = false;
    for (const std::wstring& entry : listing) {
        if (entry.rfind(L"Where|=/", 0) == 0 && entry.find(L"velmoran_platform") != std::wstring::npos)
            found = true;
    }
    EXPECT_TRUE(found);
}

struct IEmpty : public IDispatch
{
};
const DispatchInterface kEmptyInterface = {
    L"IKivVoIP", {0x2F8D6B13, 0xE4A7, 0x4C95, {0xA3, 0x1B, 0xC8, 0x6E, 0x07, 0xF4, 0xD2, 0x9A}}, L"IKivVoIP Interface",
    nullptr, 0, false};
const DispatchInterface* const kInterfaces[] = {&kEmptyInterface};
// The locale 0x409 appears in the listing as the hex subkey 409, under version 3.0.
const TypeLibrary kLibrary = {L"RistaneLib", {0xA07C2E91, 0x3B58, 0x4D1E, {0xB6, 0xF4, 0x7E, 0x0D, 0x95, 0xC2, 0x1A, 0x38}},
                              3, 0, 0x409, L"KivVoIP 3.0 Type Library", kInterfaces, 1};

TEST_F(RegistrarTest, TypeLibraryRegistrationWritesAndRemovesItsKeys)
{
    ASSERT_EQ(RegisterTypeLibrary(kLibrary, L"/usr/lib/libKivVoIP.so"), S_OK);
    const std::wstring lib = L"TypeLib\\{A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}";
    const std::wstring itf = L"Interface\\{2F8D6B13-E4A7-4C95-A31B-C86E07F4D29A}";
    std::set<std::wstring> listing = Listing();
    EXPECT_EQ(listing.count(lib + L"\\3.0|=KivVoIP 3.0 Type Library"), 1u);
    EXPECT_EQ(listing.count(lib + L"\\3.0\\409\\win32|=/usr/lib/libKivVoIP.so"), 1u);
    // HELPDIR is the module path with its file name removed: /usr/lib/libKivVoIP.so gives
    // /usr/lib.
    EXPECT_EQ(listing.count(lib + L"\\3.0\\HELPDIR|=/usr/lib"), 1u);
    EXPECT_EQ(listing.count(itf + L"|=IKivVoIP"), 1u);
    EXPECT_EQ(listing.count(itf + L"\\TypeLib|={A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}"), 1u);
    EXPECT_EQ(listing.count(itf + L"\\TypeLib|Version=3.0"), 1u);
    ASSERT_EQ(UnRegisterTypeLibrary(kLibrary), S_OK);
    // Only the two empty roots remain after unregistering.
    EXPECT_EQ(Listing(), (std::set<std::wstring>{L"Interface", L"TypeLib"}));
    // Unlike a registrar script, unregistering a library that is not there is an error.
    EXPECT_EQ(UnRegisterTypeLibrary(kLibrary), TYPE_E_LIBNOTREGISTERED);
}

class ActivationTest : public TemporaryRegistry
{
protected:
    // Calls an export of the test module through a handle of our own.
    static HRESULT CallExport(const char* name)
    {
        // The handle is released before returning, so the test's own reference never keeps the
        // module loaded.
        HMODULE module = LoadLibraryW(PLATFORM_TEST_SERVER_WIDE_PATH);
        if (module == nullptr)
            return E_FAIL;
        auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
        HRESULT hr = function != nullptr ? function() : E_FAIL;
        FreeLibrary(module);
        return hr;
    }

    static bool ModuleLoaded()
    {
        // RTLD_NOLOAD returns a handle only if the module is already loaded; dlclose drops the
        // extra reference that this call added.
        void* handle = dlopen(PLATFORM_TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr)
            dlclose(handle);
        return handle != nullptr;
    }
};

TEST_F(ActivationTest, CreationByProgIdLoadsTheModuleWhichUnloadsAfterTheLastRelease)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    // Registration went through CallExport, whose handle is already freed, so nothing holds the
    // module.
    EXPECT_FALSE(ModuleLoaded());

    CLSID clsid = {};
    // The version-independent ProgID follows its CurVer.
    ASSERT_EQ(CLSIDFromProgID(L"Velmoran.TestCalc", &clsid), S_OK);
    CLSID direct = {};
    // The lowercase ProgID resolves as well, so ProgID lookup ignores case.
    ASSERT_EQ(CLSIDFromProgID(L"velmoran.testcalc.1", &direct), S_OK);
    EXPECT_EQ(clsid, direct);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(clsid, &progId), S_OK);
    // The stored form of the ProgID comes back, not the case the caller used.
    EXPECT_STREQ(progId, L"Velmoran.TestCalc.1");
    CoTaskMemFree(progId);

    IDispatch* calc = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&calc)),
              S_OK);
    EXPECT_TRUE(ModuleLoaded());
    OLECHAR name[] = L"Add";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(calc->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // The two arguments are 2 and 3; since Add is order-independent the sum is 5 whichever way the
    // arguments are read.
    args[0].vt = args[1].vt = VT_I4;
    args[0].lVal = 2;
    args[1].lVal = 3;
    // Two positional arguments and no named ones.
    DISPPARAMS params = {args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(calc->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 5);

    // The object is still alive, so the module refuses to unload and CoFreeUnusedLibraries leaves
    // it loaded.
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_FALSE);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ModuleLoaded());
    calc->Release();
    // After the last Release the module agrees to unload, and the next CoFreeUnusedLibraries
    // unloads it.
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded());

    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    // Unregistering leaves only the CLSID root.
    EXPECT_EQ(Listing(), (std::set<std::wstring>{L"CLSID"}));
    EXPECT_EQ(CLSIDFromProgID(L"Velmoran.TestCalc", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ActivationTest, CreationFailuresSayWhatIsMissing)
{
    IUnknown* object = nullptr;
    const CLSID unknown = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    // No registry entry at all gives REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
    // An entry whose server path cannot be loaded gives CO_E_DLLNOTFOUND instead, and no object is
    // returned.
    SetText(L"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", nullptr, L"/no/such/module.so");
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
              CO_E_DLLNOTFOUND);
    EXPECT_EQ(object, nullptr);
    CLSID clsid = {};
    EXPECT_EQ(CLSIDFromProgID(L"No.Such.Class", &clsid), CO_E_CLASSSTRING);
    SetText(L"Bad.Class\\CLSID", nullptr, L"not a guid");
    // A missing ProgID gives CO_E_CLASSSTRING, but a ProgID whose CLSID text cannot be parsed
    // gives REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CLSIDFromProgID(L"Bad.Class", &clsid), REGDB_E_CLASSNOTREG);
}

}  // namespace
