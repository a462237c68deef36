// Outgoing interfaces: a connection point container hands out connection
// points, each of which keeps the sinks advised for one interface.
#pragma once

#include "platform/OleAuto.h"

#include <mutex>
#include <vector>

#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200L)
#define CONNECT_E_ADVISELIMIT ((HRESULT)0x80040201L)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202L)

extern const IID IID_IConnectionPoint;
extern const IID IID_IConnectionPointContainer;

struct IEnumConnections;
struct IEnumConnectionPoints;
struct IConnectionPointContainer;

struct IConnectionPoint : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// A connection point for one dispatch interface, a member of its container:
// its references are the container's. Sinks sit in slots; a sink's cookie is
// its slot number plus one, and an emptied slot is reused by the next Advise.
class ConnectionPointImpl final : public IConnectionPoint
{
public:
    ConnectionPointImpl(IConnectionPointContainer* container, REFIID iid);
    ~ConnectionPointImpl();
    ConnectionPointImpl(const ConnectionPointImpl&) = delete;
    ConnectionPointImpl& operator=(const ConnectionPointImpl&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // The sink must answer the connection point's interface, which derives from IDispatch.
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

    const IID& GetIID() const { return m_iid; }
    size_t GetSlotCount() const;
    // The sink in slot with a reference for the caller, or null.
    IDispatch* GetSink(size_t slot) const;
    // Calls Invoke (DISPATCH_METHOD) on every sink in slot order, with a copy
    // of args (the last argument first) each; the lock is not held while a
    // sink runs, so a sink may advise or unadvise from inside its handler.
    // Answers the HRESULT of the last Invoke, S_OK when no sink was called.
    HRESULT FireEvent(DISPID dispid, const VARIANT* args, UINT argCount) const;
    // Releases every sink (the container is going away).
    void UnadviseAll();

private:
    IConnectionPointContainer* m_container;
    IID m_iid;
    mutable std::mutex m_lock;
    std::vector<IDispatch*> m_sinks;
};
