// The control object's life: its interfaces, and the engine it holds from
// InitVoIP to CloseVoIP.
#include "control/Velmoran3.h"

#include "client/ClientNode.h"
#include "client/ClientReactor.h"
#include "client/SoundLoopback.h"
#include "client/TalkingUsers.h"
#include "control/ControlEventHandler.h"
#include "events/HotKeyManager.h"
#include "core/vqassert.h"

#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <mutex>

const wchar_t* const CVelmoran3::VERSION = L"3.0.0.1";

namespace {

// Initialised objects of the process. The first initialisation and the
// last close set up and take down what the process shares (ACE, the
// keyboard hook); the lock keeps objects on other threads out meanwhile.
std::mutex g_instanceLock;
int g_instanceCount = 0;
// How long the last close waits for the process's engine threads.
const int CLOSE_WAIT_SECONDS = 3;

ACE_THR_FUNC_RETURN ReactorThreadProc(void* arg)
{
    ACE_Reactor* reactor = static_cast<ACE_Reactor*>(arg);
    reactor->owner(ACE_Thread::self());
    reactor->run_reactor_event_loop();
    return 0;
}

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
      m_pSoundLoopback(nullptr),
      m_pReactor(nullptr),
      m_reactorThread()
{
}

CVelmoran3::~CVelmoran3()
{
    SysFreeString(m_szLocalBindIP);
    m_szLocalBindIP = nullptr;
}

int CVelmoran3::GetInstanceCount()
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return g_instanceCount;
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

    const bool first = g_instanceCount == 0;
    if (first) {
        if (ACE::init() == -1)
            return S_OK;
        // Without a hook the hot keys never see a key; the control works all the same.
        HotKeyManager::InstallHooks(CVelmoran3_ATLModule::GetModuleInstance(), bLowLevelMouseHook != VARIANT_FALSE);
    }
    auto undoFirst = [first] {
        if (first) {
            HotKeyManager::UninstallHooks();
            ACE::fini();
        }
    };

    if (m_pReactor != nullptr)
        vqassert("m_pReactor == NULL", "Velmoran3", 93);

    // The window first: without it no event could ever reach the host.
    ControlEventHandler* handler = new ControlEventHandler();
    if (handler->CreateSinkWindow() == nullptr) {
        delete handler;
        undoFirst();
        return S_OK;
    }

    ACE_Reactor* reactor = velmoran::client::CreateClientReactor();
    ACE_thread_t reactorThread{};
    if (reactor == nullptr ||
        ACE_Thread_Manager::instance()->spawn(&ReactorThreadProc, reactor, THR_NEW_LWP | THR_JOINABLE,
                                              &reactorThread) == -1) {
        delete reactor;
        handler->DestroySinkWindow();
        delete handler;
        undoFirst();
        return S_OK;
    }

    if (!handler->Start()) {
        reactor->end_reactor_event_loop();
        ACE_Thread_Manager::instance()->join(reactorThread);
        delete reactor;
        handler->DestroySinkWindow();
        delete handler;
        undoFirst();
        return S_OK;
    }

    m_pReactor = reactor;
    m_reactorThread = reactorThread;
    m_pEventHandler = handler;
    m_pClientNode = new velmoran::client::ClientNode(VERSION, m_pReactor, handler);
    handler->SetControl(this);
    handler->SetClientNode(m_pClientNode);
    ++g_instanceCount;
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
    HotKeyManager::Instance()->RemoveListener(m_pEventHandler);

    if (m_pClientNode->IsConnected() || m_pClientNode->IsConnecting())
        m_pClientNode->Disconnect();
    if (m_pClientNode->IsSoundInitialized())
        m_pClientNode->CloseSoundSystem();
    if (TalkingUsers::Instance()->GetListenerCount() == 0)
        TalkingUsers::Instance()->Stop();

    m_pReactor->end_reactor_event_loop();
    ACE_Thread_Manager::instance()->join(m_reactorThread);

    const bool last = g_instanceCount == 1;
    bool threadsEnded = true;
    if (last) {
        HotKeyManager::UninstallHooks();
        // Ours are stopped by now; one that still runs keeps ACE up for it.
        threadsEnded = velmoran::client::WaitForEngineThreads(CLOSE_WAIT_SECONDS);
        if (!threadsEnded)
            VQFAIL("threads ended");
    }

    delete m_pClientNode;
    m_pClientNode = nullptr;
    delete m_pEventHandler;
    m_pEventHandler = nullptr;
    delete m_pReactor;
    m_pReactor = nullptr;

    if (last && threadsEnded)
        ACE::fini();
    --g_instanceCount;
    return TRUE;
}
