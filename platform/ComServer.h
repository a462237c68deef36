// What an in-process server module needs to serve its classes: a module
// lock count for DllCanUnloadNow, a class factory per class and the lookup
// DllGetClassObject makes. A module keeps one ComModule of its own.
#pragma once

#include "platform/ComBase.h"

#include <atomic>
#include <new>

class ComModule
{
public:
    LONG Lock() { return ++m_lockCount; }
    LONG Unlock() { return --m_lockCount; }
    LONG GetLockCount() const { return m_lockCount.load(); }
    // S_OK when nothing holds the module any more, else S_FALSE.
    HRESULT DllCanUnloadNow() const { return m_lockCount.load() == 0 ? S_OK : S_FALSE; }

private:
    std::atomic<LONG> m_lockCount{0};
};

// Held by every live object and locked server: the module stays loaded.
class ComModuleLock
{
public:
    explicit ComModuleLock(ComModule& module) : m_module(module) { m_module.Lock(); }
    ~ComModuleLock() { m_module.Unlock(); }
    ComModuleLock(const ComModuleLock&) = delete;
    ComModuleLock& operator=(const ComModuleLock&) = delete;

private:
    ComModule& m_module;
};

// A class factory for T: T is default-constructible, starts with a reference
// count of 0 and deletes itself on its last Release.
template <class T>
class ComClassFactory final : public IClassFactory
{
public:
    explicit ComClassFactory(ComModule& module) : m_module(module) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        T* object = new (std::nothrow) T();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        object->AddRef();
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override
    {
        if (fLock)
            m_module.Lock();
        else
            m_module.Unlock();
        return S_OK;
    }

private:
    ~ComClassFactory() = default;

    ComModule& m_module;
    std::atomic<ULONG> m_refCount{1};
};

// An object's interface map: the interfaces it answers and how to reach
// each from the object. The first entry also answers IID_IUnknown (the
// object's identity).
//     const ComInterfaceEntry kMap[] = {
//         {&IID_IKivVoIP, &ComCastTo<CVelmoran3, IKivVoIP>},
//         {&IID_IDispatch, &ComCastTo<CVelmoran3, IKivVoIP>},
//         {&IID_IConnectionPointContainer, &ComCastTo<CVelmoran3, IConnectionPointContainer>}};
//     return ComQueryInterface(this, kMap, 3, riid, ppv);
struct ComInterfaceEntry
{
    const IID* iid;
    IUnknown* (*cast)(void* object);
};

template <class T, class I>
IUnknown* ComCastTo(void* object)
{
    return static_cast<I*>(static_cast<T*>(object));
}

// Finds riid in the map; the interface found is AddRef'ed. E_NOINTERFACE otherwise.
template <class T>
HRESULT ComQueryInterface(T* object, const ComInterfaceEntry* map, size_t count, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (*map[i].iid == riid || (i == 0 && riid == IID_IUnknown)) {
            IUnknown* found = map[i].cast(object);
            found->AddRef();
            *ppv = found;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// One creatable class of a module.
struct ComClassEntry
{
    const CLSID* clsid;
    HRESULT (*createFactory)(ComModule& module, REFIID riid, void** ppv);
};

template <class T>
HRESULT ComCreateClassFactory(ComModule& module, REFIID riid, void** ppv)
{
    auto* factory = new (std::nothrow) ComClassFactory<T>(module);
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// The body of a module's DllGetClassObject: the factory of the class whose
// identifier matches, CLASS_E_CLASSNOTAVAILABLE for any other.
HRESULT ComGetClassObject(ComModule& module, const ComClassEntry* classes, size_t count, REFCLSID rclsid,
                          REFIID riid, void** ppv);
