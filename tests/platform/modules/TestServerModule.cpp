// A small in-process server, loaded with dlopen by the creation tests: one
// creatable class with a dual interface, registered by its own script.
#include "platform/ComServer.h"
#include "platform/DispatchTable.h"
#include "platform/Registrar.h"

#include <atomic>

namespace {

// The class and interface ids. The registration entries in kClassScript must name this same class
// id, or creation will not reach DllGetClassObject.
const CLSID CLSID_TestCalc = {0x0C3A57E1, 0x2B6D, 0x4E18, {0x9A, 0x40, 0x7F, 0x11, 0xD2, 0x63, 0x85, 0xB9}};
const IID IID_ITestCalc = {0x0C3A57E2, 0x2B6D, 0x4E18, {0x9A, 0x40, 0x7F, 0x11, 0xD2, 0x63, 0x85, 0xB9}};

// The destructor is protected, so the object is destroyed only through Release.
struct ITestCalc : public IDispatch
{
    virtual HRESULT Add(LONG a, LONG b, LONG* ret) = 0;

protected:
    ~ITestCalc() = default;
};

const DispatchMethod kCalcMethods[] = {DispatchEntry<&ITestCalc::Add>(L"Add", 1, L"Add two numbers")};
// The count 1 matches the length of kCalcMethods.
const DispatchInterface kCalcInterface = {L"ITestCalc", IID_ITestCalc, L"Calc", kCalcMethods, 1, false};

// Each TestCalc holds a ComModuleLock on this module for as long as it lives. DllCanUnloadNow asks
// the module.
ComModule g_module;

class TestCalc final : public ITestCalc
{
public:
    TestCalc() : m_lock(g_module) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestCalc) {
            *ppv = static_cast<ITestCalc*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 0, so the first AddRef makes it 1.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The count is decremented and read in one atomic step, so only one releasing thread can
        // see 0.
        ULONG count = --m_refs;
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispatchGetIDsOfNames(kCalcInterface, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                   UINT* argErr) override
    {
        // The table's entry for Add is called on this object as an ITestCalc.
        return DispatchInvoke(kCalcInterface, static_cast<ITestCalc*>(this), id, flags, params, result, info, argErr);
    }
    HRESULT Add(LONG a, LONG b, LONG* ret) override
    {
        *ret = a + b;
        return S_OK;
    }

private:
    ComModuleLock m_lock;
    std::atomic<ULONG> m_refs{0};
};

// The table has one entry, which matches the count 1 passed to ComGetClassObject.
const ComClassEntry kClasses[] = {{&CLSID_TestCalc, &ComCreateClassFactory<TestCalc>}};

// Registers a versioned ProgID, a version-independent ProgID that points to it through CurVer, and
// the class key with its ProgID, in-process server and Free threading model. On unregistering,
// NoRemove keeps the shared CLSID key, while ForceRemove deletes this class's key and everything
// below it.
const wchar_t kClassScript[] =
    L"HKCR\n"
    L"{\n"
    L"    Velmoran.TestCalc.1 = s 'TestCalc Class'\n"
    L"    {\n"
    L"        CLSID = s '{0C3A57E1-2B6D-4E18-9A40-7F11D26385B9}'\n"
    L"    }\n"
    L"    Velmoran.TestCalc = s 'TestCalc Class'\n"
    L"    {\n"
    L"        CurVer = s 'Velmoran.TestCalc.1'\n"
    L"    }\n"
    L"    NoRemove CLSID\n"
    L"    {\n"
    L"        ForceRemove {0C3A57E1-2B6D-4E18-9A40-7F11D26385B9} = s 'TestCalc Class'\n"
    L"        {\n"
    L"            ProgID = s 'Velmoran.TestCalc.1'\n"
    L"            InprocServer32 = s '%MODULE%'\n"
    L"            {\n"
    L"                val ThreadingModel = s 'Free'\n"
    L"            }\n"
    L"        }\n"
    L"    }\n"
    L"}\n";

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return ComGetClassObject(g_module, kClasses, 1, rclsid, riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow()
{
    return g_module.DllCanUnloadNow();
}

extern "C" HRESULT DllRegisterServer()
{
    // TRUE registers and FALSE unregisters with the same script. Both pass the address of a
    // function inside this module.
    return RegistrarUpdateModule(kClassScript, TRUE, reinterpret_cast<const void*>(&DllRegisterServer), nullptr, 0);
}

extern "C" HRESULT DllUnregisterServer()
{
    return RegistrarUpdateModule(kClassScript, FALSE, reinterpret_cast<const void*>(&DllRegisterServer), nullptr, 0);
}
