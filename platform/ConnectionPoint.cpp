/*
 * Serves one outgoing dispatch interface for a container that owns it, borrowing the container's
 * reference count instead of keeping one of its own. Sinks live in a vector of raw IDispatch
 * pointers guarded by a mutex. Advise and Unadvise fill and empty slots under that mutex.
 * FireEvent takes a counted reference to each sink under the lock, then calls it outside the lock.
 * UnadviseAll, which the destructor also runs, drops every remaining reference.
 */
#include "platform/ConnectionPoint.h"

ConnectionPointImpl::ConnectionPointImpl(IConnectionPointContainer* container, REFIID iid)
    : m_container(container), m_iid(iid)
{
}

ConnectionPointImpl::~ConnectionPointImpl()
{
    // The vector holds raw pointers, so destroying it alone would not release the sinks'
    // references.
    UnadviseAll();
}

HRESULT ConnectionPointImpl::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPointImpl::AddRef()
{
    // A reference on the connection point keeps the whole container alive, so the point cannot
    // outlive the object that owns it.
    return m_container->AddRef();
}

ULONG ConnectionPointImpl::Release()
{
    return m_container->Release();
}

HRESULT ConnectionPointImpl::GetConnectionInterface(IID* pIID)
{
    if (pIID == nullptr)
        return E_POINTER;
    *pIID = m_iid;
    return S_OK;
}

HRESULT ConnectionPointImpl::GetConnectionPointContainer(IConnectionPointContainer** ppCPC)
{
    if (ppCPC == nullptr)
        return E_POINTER;
    *ppCPC = m_container;
    // The caller receives its own reference and must release it.
    m_container->AddRef();
    return S_OK;
}

HRESULT ConnectionPointImpl::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (pdwCookie == nullptr)
        return E_POINTER;
    *pdwCookie = 0;
    if (pUnkSink == nullptr)
        return E_POINTER;
    void* sink = nullptr;
    // The sink's code runs here, before the mutex is taken. The reference this QueryInterface adds
    // is the one the slot keeps until Unadvise or UnadviseAll.
    if (FAILED(pUnkSink->QueryInterface(m_iid, &sink)) || sink == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> guard(m_lock);
    // Takes the first empty slot, or grows the vector by one. For example, with slots [A, null, C]
    // a new sink lands in slot 1 and gets cookie 2.
    size_t slot = 0;
    while (slot < m_sinks.size() && m_sinks[slot] != nullptr)
        ++slot;
    if (slot == m_sinks.size())
        m_sinks.push_back(nullptr);
    m_sinks[slot] = static_cast<IDispatch*>(sink);
    *pdwCookie = static_cast<DWORD>(slot + 1);
    return S_OK;
}

HRESULT ConnectionPointImpl::Unadvise(DWORD dwCookie)
{
    IDispatch* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Cookie 0, a cookie past the end and an already emptied slot are all rejected, so
        // unadvising the same cookie twice fails the second time.
        if (dwCookie == 0 || dwCookie > m_sinks.size() || m_sinks[dwCookie - 1] == nullptr)
            return CONNECT_E_NOCONNECTION;
        sink = m_sinks[dwCookie - 1];
        m_sinks[dwCookie - 1] = nullptr;
    }
    // Outside the lock: the sink's last release may call back into us.
    sink->Release();
    return S_OK;
}

HRESULT ConnectionPointImpl::EnumConnections(IEnumConnections** ppEnum)
{
    if (ppEnum != nullptr)
        *ppEnum = nullptr;
    return E_NOTIMPL;
}

size_t ConnectionPointImpl::GetSlotCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sinks.size();
}

IDispatch* ConnectionPointImpl::GetSink(size_t slot) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (slot >= m_sinks.size() || m_sinks[slot] == nullptr)
        return nullptr;
    m_sinks[slot]->AddRef();
    return m_sinks[slot];
}

HRESULT ConnectionPointImpl::FireEvent(DISPID dispid, const VARIANT* args, UINT argCount) const
{
    HRESULT last = S_OK;
    // The slot count is read once. A sink advised during firing into a new slot is not called this
    // round, and a slot emptied meanwhile makes GetSink answer null, so it is skipped.
    size_t slots = GetSlotCount();
    for (size_t slot = 0; slot < slots; ++slot) {
        IDispatch* sink = GetSink(slot);
        if (sink == nullptr)
            continue;
        // Each sink gets fresh copies, so a sink that changes or frees its arguments affects
        // neither the next sink nor the caller's args.
        std::vector<VARIANT> copies(argCount);
        bool copied = true;
        for (UINT i = 0; i < argCount; ++i) {
            VariantInit(&copies[i]);
            // Once a copy fails, the remaining entries stay initialised but uncopied, so the
            // clearing loop below is harmless for every entry.
            if (copied && FAILED(VariantCopy(&copies[i], &args[i])))
                copied = false;
        }
        if (copied) {
            DISPPARAMS params = {argCount > 0 ? copies.data() : nullptr, nullptr, argCount, 0};
            VARIANT result;
            VariantInit(&result);
            // Each Invoke overwrites last, so an earlier sink's failure is lost when a later sink
            // succeeds.
            last = sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                nullptr);
            VariantClear(&result);
        } else {
            last = E_OUTOFMEMORY;
        }
        for (VARIANT& copy : copies)
            VariantClear(&copy);
        sink->Release();
    }
    return last;
}

void ConnectionPointImpl::UnadviseAll()
{
    std::vector<IDispatch*> sinks;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The swap empties the member under the lock; the releases then run outside it, as in
        // Unadvise.
        sinks.swap(m_sinks);
    }
    for (IDispatch* sink : sinks) {
        if (sink != nullptr)
            sink->Release();
    }
}
