#include "flat/FlatInstance.h"

#include "client/ClientNode.h"
#include "client/ClientReactor.h"
#include "client/TalkingUsers.h"
#include "events/HotKeyManager.h"
#include "core/vqassert.h"
#include "flat/FlatEventHandler.h"

#include "platform/WinBase.h"

#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <map>
#include <mutex>

const wchar_t* const FlatInstance::VERSION = L"3.0.0.1";

namespace {

// The open instances. The first one sets up and the last one takes down
// what the process shares (ACE, the keyboard hook).
std::mutex g_tableLock;
std::map<LONG, std::shared_ptr<FlatInstance>> g_instances;
LONG g_lastHandle = 0;
int g_liveCount = 0;
// How long the last close waits for the process's engine threads.
const int CLOSE_WAIT_SECONDS = 3;

ACE_THR_FUNC_RETURN ReactorThreadProc(void* arg)
{
    ACE_Reactor* reactor = static_cast<ACE_Reactor*>(arg);
    reactor->owner(ACE_Thread::self());
    reactor->run_reactor_event_loop();
    return 0;
}

} // namespace

FlatInstance::Lease::Lease(std::shared_ptr<FlatInstance> instance) : m_instance(std::move(instance))
{
    if (m_instance)
        m_lock = std::shared_lock<std::shared_mutex>(m_instance->m_useLock);
}

LONG FlatInstance::Create(HWND hostWindow)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    // Handles run up to the largest LONG and are never given twice.
    if (g_lastHandle == 0x7fffffff)
        return 0;

    const bool first = g_liveCount == 0;
    if (first) {
        if (ACE::init() == -1)
            return 0;
        // Without the hook no hot key is ever seen; the rest works all the same.
        HotKeyManager::InstallHooks(GetModuleHandleFromAddress(reinterpret_cast<const void*>(&ReactorThreadProc)),
                                    false);
    }
    auto undoFirst = [first] {
        if (first) {
            HotKeyManager::UninstallHooks();
            ACE::fini();
        }
    };

    std::shared_ptr<FlatInstance> instance(new FlatInstance());
    instance->m_reactor = velmoran::client::CreateClientReactor();
    if (instance->m_reactor == nullptr ||
        ACE_Thread_Manager::instance()->spawn(&ReactorThreadProc, instance->m_reactor, THR_NEW_LWP | THR_JOINABLE,
                                              &instance->m_reactorThread) == -1) {
        delete instance->m_reactor;
        instance->m_reactor = nullptr;
        undoFirst();
        return 0;
    }
    instance->m_events = new FlatEventHandler(hostWindow);
    if (!instance->m_events->Start()) {
        instance->TearDown();
        undoFirst();
        return 0;
    }
    instance->m_node = new velmoran::client::ClientNode(VERSION, instance->m_reactor, instance->m_events);
    instance->m_events->SetNode(instance->m_node);

    ++g_liveCount;
    const LONG handle = ++g_lastHandle;
    g_instances[handle] = instance;
    return handle;
}

FlatInstance::Lease FlatInstance::Acquire(LONG handle)
{
    std::shared_ptr<FlatInstance> instance;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        auto ite = g_instances.find(handle);
        if (ite != g_instances.end())
            instance = ite->second;
    }
    return Lease(std::move(instance));
}

bool FlatInstance::Close(LONG handle)
{
    std::shared_ptr<FlatInstance> instance;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        auto ite = g_instances.find(handle);
        if (ite == g_instances.end())
            return false;
        instance = ite->second;
        g_instances.erase(ite);
    }
    // No more events: the host's handlers may call in while this waits,
    // so no lock of the instance is held yet.
    instance->m_events->Shutdown();
    {
        // Calls still running on other threads finish first.
        std::unique_lock<std::shared_mutex> use(instance->m_useLock);
        instance->TearDown();
    }

    std::lock_guard<std::mutex> lock(g_tableLock);
    if (--g_liveCount == 0) {
        HotKeyManager::UninstallHooks();
        // Ours are stopped by now; one that still runs keeps ACE up for it.
        if (velmoran::client::WaitForEngineThreads(CLOSE_WAIT_SECONDS))
            ACE::fini();
        else
            VQFAIL("threads ended");
    }
    return true;
}

FlatInstance::~FlatInstance()
{
    TearDown();
}

void FlatInstance::TearDown()
{
    if (m_events != nullptr) {
        m_events->Shutdown();
        HotKeyManager::Instance()->RemoveListener(m_events);
    }
    if (m_node != nullptr) {
        if (m_node->IsConnected() || m_node->IsConnecting())
            m_node->Disconnect();
        if (m_node->IsSoundInitialized())
            m_node->CloseSoundSystem();
    }
    if (TalkingUsers::Instance()->GetListenerCount() == 0)
        TalkingUsers::Instance()->Stop();
    if (m_reactor != nullptr) {
        m_reactor->end_reactor_event_loop();
        ACE_Thread_Manager::instance()->join(m_reactorThread);
    }
    delete m_node;
    m_node = nullptr;
    delete m_events;
    m_events = nullptr;
    delete m_reactor;
    m_reactor = nullptr;
}
