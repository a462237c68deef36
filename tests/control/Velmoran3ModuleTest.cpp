// The built module libKivVoIP.so: its four exports, the registry entries
// of its two scripts and the type library, and creation by ProgID.
#include "control/IKivVoIP.h"

#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Signature shared by DllRegisterServer, DllUnregisterServer and DllCanUnloadNow as the fixture
// casts them from dlsym; DllGetClassObject takes arguments and gets its own type where it is used.
typedef HRESULT (*ExportFn)();

// Each wide character becomes one char by plain truncation, so the expected entries in the tests
// are written in ASCII to compare equal.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Every key under root as "path" and every value as "path|name=text".
void Dump(HKEY key, const std::wstring& path, std::set<std::string>& out)
{
    // Values first, then subkeys; each loop raises the index until the enumeration call returns
    // anything but ERROR_SUCCESS, which ends it one past the last entry or on any other failure.
    for (DWORD i = 0;; ++i) {
        wchar_t name[MAX_REGISTRY_VALUE_NAME + 1];
        // Both lengths are reset on every pass because RegEnumValueW overwrites them with the
        // sizes it found.
        DWORD nameLength = MAX_REGISTRY_VALUE_NAME + 1;
        BYTE data[4096];
        DWORD dataLength = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
            break;
        // Only REG_SZ values are shown as text; any other type becomes "<data>", so for those the
        // set records presence, not contents. A default value has an empty name and gives
        // "path|=text", as in the expected "|=KivVoIP".
        std::wstring value = type == REG_SZ ? std::wstring(reinterpret_cast<const wchar_t*>(data)) : L"<data>";
        out.insert(Narrow(path + L"|" + name + L"=" + value));
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[MAX_REGISTRY_KEY_NAME + 1];
        DWORD nameLength = MAX_REGISTRY_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Keys directly under the root get no leading backslash: under an empty path "CLSID" stays
        // "CLSID", and its child becomes "CLSID\\{...}".
        std::wstring child = path.empty() ? std::wstring(name) : path + L"\\" + name;
        // Each key is recorded even with no values, which is how empty keys such as
        // "...\\Programmable" appear in the set.
        out.insert(Narrow(child));
        HKEY sub = nullptr;
        // A subkey that fails to open is still listed but not descended into.
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            Dump(sub, child, out);
            RegCloseKey(sub);
        }
    }
}

// Each test gets its own registry file under a fresh temporary directory, named in
// VELMORAN_REGISTRY before the module is loaded, so one test's registrations do not reach the
// next.
class ModuleTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and end in
        // exactly six X.
        char directory[] = "/tmp/kivvoip-module-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(directory));
        m_directory = directory;
        // Set before dlopen and before any registry call; the overwrite flag 1 replaces a value
        // left by an earlier test.
        setenv("VELMORAN_REGISTRY", (m_directory + "/registry").c_str(), 1);
        // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here with
        // dlerror's text instead of at a later call.
        m_module = dlopen(KIVVOIP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_module) << dlerror();
        m_register = reinterpret_cast<ExportFn>(dlsym(m_module, "DllRegisterServer"));
        m_unregister = reinterpret_cast<ExportFn>(dlsym(m_module, "DllUnregisterServer"));
        m_canUnload = reinterpret_cast<ExportFn>(dlsym(m_module, "DllCanUnloadNow"));
        ASSERT_NE(nullptr, m_register);
        ASSERT_NE(nullptr, m_unregister);
        ASSERT_NE(nullptr, m_canUnload);
        // All four exports must be present; DllGetClassObject is only checked here and looked up
        // again where it is called.
        ASSERT_NE(nullptr, dlsym(m_module, "DllGetClassObject"));
    }
    void TearDown() override
    {
        if (m_module != nullptr)
            dlclose(m_module);
        // Only the registry file is removed, then the directory.
        unlink((m_directory + "/registry").c_str());
        rmdir(m_directory.c_str());
        // Unset so tests outside this fixture do not inherit the path.
        unsetenv("VELMORAN_REGISTRY");
    }

    // Snapshot of all of HKEY_CLASSES_ROOT as a sorted set, so two snapshots or an expected list
    // compare with ==.
    std::set<std::string> Tree()
    {
        std::set<std::string> tree;
        Dump(HKEY_CLASSES_ROOT, L"", tree);
        return tree;
    }

    std::string m_directory;
    void* m_module = nullptr;
    ExportFn m_register = nullptr;
    ExportFn m_unregister = nullptr;
    ExportFn m_canUnload = nullptr;
};

// Key path as Dump writes it, relative to the root; APPID_TEXT is the braced GUID text as stored
// in values.
const std::string CLSID_KEY = "CLSID\\{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}";
const std::string APPID_TEXT = "{D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}";

TEST_F(ModuleTest, RegistrationWritesExactlyTheScriptsKeysAndUnregistrationTakesThemAway)
{
    ASSERT_EQ(S_OK, m_register());
    std::set<std::string> scripts;
    std::set<std::string> library;
    // TypeLib and Interface entries are split out because only two of their keys are pinned below;
    // every other entry must match the expected set exactly.
    for (const std::string& line : Tree()) {
        if (line.compare(0, 7, "TypeLib") == 0 || line.compare(0, 9, "Interface") == 0)
            library.insert(line);
        else
            scripts.insert(line);
    }
    // Parent keys such as "AppID" and "CLSID" appear on their own because Dump records every key
    // it passes through.
    const std::set<std::string> expected = {
        "AppID",
        "AppID\\" + APPID_TEXT,
        "AppID\\" + APPID_TEXT + "|=KivVoIP",
        "AppID\\KivVoIP.DLL",
        "AppID\\KivVoIP.DLL|AppID=" + APPID_TEXT,
        "Ristane.KivVoIP.3",
        "Ristane.KivVoIP.3|=KivVoIP Class",
        "Ristane.KivVoIP.3\\CLSID",
        "Ristane.KivVoIP.3\\CLSID|={5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}",
        "Ristane.KivVoIP",
        "Ristane.KivVoIP|=KivVoIP Class",
        "Ristane.KivVoIP\\CLSID",
        "Ristane.KivVoIP\\CLSID|={5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}",
        "Ristane.KivVoIP\\CurVer",
        "Ristane.KivVoIP\\CurVer|=Ristane.KivVoIP.3",
        "CLSID",
        CLSID_KEY,
        CLSID_KEY + "|=KivVoIP Class",
        CLSID_KEY + "|AppID=" + APPID_TEXT,
        CLSID_KEY + "\\ProgID",
        CLSID_KEY + "\\ProgID|=Ristane.KivVoIP.3",
        CLSID_KEY + "\\VersionIndependentProgID",
        CLSID_KEY + "\\VersionIndependentProgID|=Ristane.KivVoIP",
        CLSID_KEY + "\\Programmable",
        CLSID_KEY + "\\InprocServer32",
        CLSID_KEY + "\\InprocServer32|=" + std::string(KIVVOIP_MODULE_PATH),
        CLSID_KEY + "\\InprocServer32|ThreadingModel=Free",
        CLSID_KEY + "\\TypeLib",
        CLSID_KEY + "\\TypeLib|={A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}",
    };
    EXPECT_EQ(expected, scripts);
    EXPECT_EQ(1u, library.count("TypeLib\\{A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}"));
    EXPECT_EQ(1u, library.count("Interface\\{2F8D6B13-E4A7-4C95-A31B-C86E07F4D29A}"));

    // Registering again changes nothing.
    ASSERT_EQ(S_OK, m_register());
    std::set<std::string> again = Tree();
    // A repeated registration must leave the entry count unchanged: any new key or value would
    // raise it.
    EXPECT_EQ(expected.size() + library.size(), again.size());

    // Nothing is left that points at the module.
    ASSERT_EQ(S_OK, m_unregister());
    std::set<std::string> left = Tree();
    // After unregistering, only the four root keys may remain, empty; any deeper entry fails and
    // is printed.
    for (const std::string& line : left)
        EXPECT_TRUE(line == "AppID" || line == "CLSID" || line == "TypeLib" || line == "Interface") << line;
    CLSID clsid;
    // With the ProgID key gone, CLSIDFromProgID reports CO_E_CLASSSTRING.
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(KIVVOIP_PROGID, &clsid));
}

TEST_F(ModuleTest, CreatedByProgIdItInitialisesAndHoldsTheModuleWhileAlive)
{
    ASSERT_EQ(S_OK, m_register());
    // With no object alive the module reports S_OK; a live instance turns it to S_FALSE, and the
    // last Release turns it back.
    EXPECT_EQ(S_OK, m_canUnload());
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(KIVVOIP_PROGID, &clsid));
    EXPECT_EQ(CLSID_KivVoIP, clsid);
    // The version-independent ProgID must also resolve, and its result is the class id used for
    // creation.
    ASSERT_EQ(S_OK, CLSIDFromProgID(KIVVOIP_VERSION_INDEPENDENT_PROGID, &clsid));
    IKivVoIP* control = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKivVoIP,
                                     reinterpret_cast<void**>(&control)));
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(S_FALSE, m_canUnload());

    VARIANT_BOOL ret = VARIANT_FALSE;
    EXPECT_EQ(S_OK, control->InitVoIP(VARIANT_FALSE, &ret));
    EXPECT_EQ(VARIANT_TRUE, ret);
    EXPECT_EQ(S_OK, control->CloseVoIP(&ret));
    EXPECT_EQ(VARIANT_TRUE, ret);

    IUnknown* other = nullptr;
    // The control does not hand out the class factory interface.
    EXPECT_EQ(E_NOINTERFACE, control->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&other)));
    // Release returns the remaining count; 0 means the test held the only reference.
    EXPECT_EQ(0u, control->Release());
    EXPECT_EQ(S_OK, m_canUnload());
    ASSERT_EQ(S_OK, m_unregister());
}

TEST_F(ModuleTest, ClassObjectOnlyForItsClass)
{
    typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
    GetClassObjectFn getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(m_module, "DllGetClassObject"));
    void* factory = nullptr;
    // An interface id passed as the class id is refused with CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(IID_IKivVoIP, IID_IClassFactory, &factory));
    ASSERT_EQ(S_OK, getClassObject(CLSID_KivVoIP, IID_IClassFactory, &factory));
    IClassFactory* classFactory = static_cast<IClassFactory*>(factory);
    // While locked the module reports S_FALSE; after the unlock and the factory's release nothing
    // holds it, and it reports S_OK again.
    EXPECT_EQ(S_OK, classFactory->LockServer(TRUE));
    EXPECT_EQ(S_FALSE, m_canUnload());
    EXPECT_EQ(S_OK, classFactory->LockServer(FALSE));
    classFactory->Release();
    EXPECT_EQ(S_OK, m_canUnload());
}

} // namespace
