// The control object's life: its interfaces, and the engine it holds from
// InitVoIP to CloseVoIP.
#include "control/Velmoran3.h"

#include "client/sound/SoundLoopback.h"
#include "control/ControlEventHandler.h"
#include "events/ClientEngine.h"

#include <mutex>

namespace {

// Keeps an initialisation and a close of the same object on two threads apart.
std::mutex g_instanceLock;

const ComInterfaceEntry INTERFACE_MAP[] = {
    {&IID_IKivVoIP, &ComCastTo<CVelmoran3, IKivVoIP>},
    {&IID_IDispatch, &ComCastTo<CVelmoran3, IKivVoIP>},
    {&IID_IConnectionPointContainer, &ComCastTo<CVelmoran3, IConnectionPointContainer>},
};

} // namespace

CVelmoran3::CVelmoran3()
    : CProxyIKivVoIPEvents(static_cast<IConnectionPointContainer*>(this)),
      m_moduleLock(g_kivVoIPModule),
      m_refCount(0),
      m_szLocalBindIP(nullptr),
      m_pClientNode(nullptr),
      m_pEventHandler(nullptr),
      m_pSoundLoopback(nullptr)
{
}

CVelmoran3::~CVelmoran3()
{
    SysFreeString(m_szLocalBindIP);
    m_szLocalBindIP = nullptr;
}

int CVelmoran3::GetInstanceCount()
{
    return ClientEngine::GetOpenCount();
}

HRESULT CVelmoran3::QueryInterface(REFIID riid, void** ppv)
{
    return ComQueryInterface(this, INTERFACE_MAP, sizeof(INTERFACE_MAP) / sizeof(INTERFACE_MAP[0]), riid, ppv);
}

ULONG CVelmoran3::AddRef()
{
    return ++m_refCount;
}

ULONG CVelmoran3::Release()
{
    ULONG count = --m_refCount;
    if (count == 0) {
        // Closing may fire nothing more but still runs connection-point
        // code that references the object: hold it meanwhile.
        m_refCount = 1;
        FinalRelease();
        delete this;
    }
    return count;
}

void CVelmoran3::FinalRelease()
{
    Close();
}

HRESULT CVelmoran3::GetTypeInfoCount(UINT* pctinfo)
{
    if (pctinfo == nullptr)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT CVelmoran3::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo != nullptr)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CVelmoran3::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId)
{
    return DispatchGetIDsOfNames(g_kivVoIPInterface, rgszNames, cNames, rgDispId);
}

HRESULT CVelmoran3::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr)
{
    return DispatchInvoke(g_kivVoIPInterface, static_cast<IKivVoIP*>(this), dispIdMember, wFlags, pDispParams,
                          pVarResult, pExcepInfo, puArgErr);
}

HRESULT CVelmoran3::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    if (ppEnum != nullptr)
        *ppEnum = nullptr;
    return E_NOTIMPL;
}

HRESULT CVelmoran3::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    if (ppCP == nullptr)
        return E_POINTER;
    *ppCP = nullptr;
    if (riid != DIID_IKivVoIPEvents)
        return CONNECT_E_NOCONNECTION;
    m_eventsPoint.AddRef();
    *ppCP = &m_eventsPoint;
    return S_OK;
}

HRESULT CVelmoran3::InitVoIP(VARIANT_BOOL bLowLevelMouseHook, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (m_pClientNode != nullptr)
        return S_OK;

    // The window first: without it no event could ever reach the host.
    std::unique_ptr<ControlEventHandler> handler(new ControlEventHandler());
    if (handler->CreateSinkWindow() == nullptr)
        return S_OK;
    ControlEventHandler* events = handler.get();
    m_engine = ClientEngine::Open(std::move(handler), CVelmoran3_ATLModule::GetModuleInstance(),
                                  bLowLevelMouseHook != VARIANT_FALSE, m_pSound);
    if (m_engine == nullptr)
        return S_OK;

    m_pEventHandler = events;
    m_pClientNode = &m_engine->Node();
    events->SetControl(this);
    *ret = VARIANT_TRUE;
    return S_OK;
}

HRESULT CVelmoran3::CloseVoIP(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = Close() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

BOOL CVelmoran3::Close()
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (m_pClientNode == nullptr)
        return FALSE;

    // A loopback test left running would keep its streams open past the engine.
    if (m_pSoundLoopback != nullptr) {
        m_pSoundLoopback->StopTest();
        delete m_pSoundLoopback;
        m_pSoundLoopback = nullptr;
    }

    // No more events: the queue drops what it holds, the window goes, and
    // the handler's thread (which may have waited in a send to it) ends.
    m_pEventHandler->CloseQueue();
    m_pEventHandler->DestroySinkWindow();
    m_pEventHandler->Stop();
    m_pEventHandler->SetControl(nullptr);
    m_pEventHandler->SetTalkingCallback(nullptr, nullptr);

    m_pClientNode = nullptr;
    m_pEventHandler = nullptr;
    m_engine.reset();
    return TRUE;
}
