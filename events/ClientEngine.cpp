#include "events/ClientEngine.h"

#include "client/ClientNode.h"
#include "client/ClientReactor.h"
#include "client/sound/TalkingUsers.h"
#include "core/vqassert.h"
#include "events/HotKeyManager.h"

#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <mutex>

const wchar_t* const ClientEngine::VERSION = L"3.0.0.1";

namespace {

// The open engines of the process; the lock keeps a first open and a last
// close on other threads apart.
std::mutex g_shareLock;
int g_openCount = 0;
// How long the last close waits for the process's engine threads.
const int CLOSE_WAIT_SECONDS = 3;

bool AcquireShare(HINSTANCE hookModule, bool lowLevelMouseHook)
{
    std::lock_guard<std::mutex> lock(g_shareLock);
    if (g_openCount == 0) {
        if (ACE::init() == -1)
            return false;
        // Without the hook no hot key is ever seen; the rest works all the same.
        HotKeyManager::InstallHooks(hookModule, lowLevelMouseHook);
    }
    ++g_openCount;
    return true;
}

void ReleaseShare()
{
    std::lock_guard<std::mutex> lock(g_shareLock);
    if (--g_openCount > 0)
        return;
    HotKeyManager::UninstallHooks();
    // Ours are stopped by now; one that still runs keeps ACE up for it.
    if (velmoran::client::WaitForEngineThreads(CLOSE_WAIT_SECONDS))
        ACE::fini();
    else
        VQFAIL("threads ended");
}

ACE_THR_FUNC_RETURN ReactorThreadProc(void* arg)
{
    ACE_Reactor* reactor = static_cast<ACE_Reactor*>(arg);
    reactor->owner(ACE_Thread::self());
    reactor->run_reactor_event_loop();
    return 0;
}

} // namespace

int ClientEngine::GetOpenCount()
{
    std::lock_guard<std::mutex> lock(g_shareLock);
    return g_openCount;
}

std::unique_ptr<ClientEngine> ClientEngine::Open(std::unique_ptr<EventHandler> handler, HINSTANCE hookModule,
                                                 bool lowLevelMouseHook, velmoran::sound::SoundSystem* sound)
{
    if (handler == nullptr || !AcquireShare(hookModule, lowLevelMouseHook))
        return nullptr;
    // From here the destructor undoes whatever was made.
    std::unique_ptr<ClientEngine> engine(new ClientEngine());
    engine->m_shared = true;
    engine->m_handler = std::move(handler);

    ACE_Reactor* reactor = velmoran::client::CreateClientReactor();
    if (reactor == nullptr)
        return nullptr;
    if (ACE_Thread_Manager::instance()->spawn(&ReactorThreadProc, reactor, THR_NEW_LWP | THR_JOINABLE,
                                              &engine->m_reactorThread) == -1) {
        delete reactor;
        return nullptr;
    }
    engine->m_reactor = reactor;
    // The mirror asks whose thread calls it: the reactor's from here on,
    // whether or not that thread has run yet.
    reactor->owner(engine->m_reactorThread);
    EventHandler* events = engine->m_handler.get();
    if (!events->Start())
        return nullptr;
    engine->m_node = new velmoran::client::ClientNode(VERSION, reactor, events, sound);
    events->SetClientNode(engine->m_node);
    return engine;
}

ClientEngine::~ClientEngine()
{
    if (m_handler != nullptr) {
        m_handler->Stop();
        HotKeyManager::Instance()->RemoveListener(m_handler.get());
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
    m_handler.reset();
    delete m_reactor;
    if (m_shared)
        ReleaseShare();
}
