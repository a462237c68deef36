#include "flat/FlatInstance.h"

#include "events/ClientEngine.h"
#include "flat/FlatEventHandler.h"

#include "platform/WinBase.h"

#include <map>
#include <mutex>

namespace {

// The open instances by handle.
std::mutex g_tableLock;
std::map<LONG, std::shared_ptr<FlatInstance>> g_instances;
LONG g_lastHandle = 0;

} // namespace

FlatInstance::Lease::Lease(std::shared_ptr<FlatInstance> instance) : m_instance(std::move(instance))
{
    if (m_instance)
        m_lock = std::shared_lock<std::shared_mutex>(m_instance->m_useLock);
}

LONG FlatInstance::Create(HWND hostWindow)
{
    std::unique_ptr<FlatEventHandler> events(new FlatEventHandler(hostWindow));
    FlatEventHandler* handler = events.get();
    // The hook is this library's; the low-level mouse hook is never asked for.
    HINSTANCE module = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&FlatInstance::Create));
    std::unique_ptr<ClientEngine> engine = ClientEngine::Open(std::move(events), module, false);
    if (engine == nullptr)
        return 0;
    std::shared_ptr<FlatInstance> instance(new FlatInstance());
    instance->m_engine = std::move(engine);
    instance->m_events = handler;

    std::lock_guard<std::mutex> lock(g_tableLock);
    // Handles run up to the largest LONG and are never given twice.
    if (g_lastHandle == 0x7fffffff)
        return 0;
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
    // Calls still running on other threads finish first.
    std::unique_lock<std::shared_mutex> use(instance->m_useLock);
    instance->m_events = nullptr;
    instance->m_engine.reset();
    return true;
}

FlatInstance::~FlatInstance() = default;

velmoran::client::ClientNode& FlatInstance::Node()
{
    return m_engine->Node();
}
