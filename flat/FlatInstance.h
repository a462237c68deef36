// One engine of the flat interface: a client node with its reactor thread
// and its event handler, known to the host by a handle that is never 0 and
// never reused.
//
// The functions find their instance with Acquire, which holds it against a
// close on another thread until the Lease goes; Close takes the handle out
// of the table first, so calls made while it closes (from an event handler
// served meanwhile, say) find nothing.
#pragma once

#include "platform/WinTypes.h"

#include <ace/Thread.h>

#include <memory>
#include <shared_mutex>

class ACE_Reactor;
class FlatEventHandler;

namespace velmoran {
namespace client {
class ClientNode;
}
} // namespace velmoran

class FlatInstance
{
public:
    static const wchar_t* const VERSION;

    // Holds an instance open; empty for a handle that names none.
    class Lease
    {
    public:
        explicit Lease(std::shared_ptr<FlatInstance> instance);
        explicit operator bool() const { return m_instance != nullptr; }
        FlatInstance* operator->() const { return m_instance.get(); }

    private:
        std::shared_ptr<FlatInstance> m_instance;
        std::shared_lock<std::shared_mutex> m_lock;
    };

    // A new engine sending its events to hostWindow; 0 when it cannot be built.
    static LONG Create(HWND hostWindow);
    static Lease Acquire(LONG handle);
    // False for a handle that names no instance.
    static bool Close(LONG handle);

    ~FlatInstance();

    velmoran::client::ClientNode& Node() { return *m_node; }
    FlatEventHandler& Events() { return *m_events; }

    // The complexity the next sound system starts with.
    int GetComplexity() const { return m_complexity; }
    void SetComplexity(int complexity) { m_complexity = complexity; }

private:
    FlatInstance() = default;
    void TearDown();

    ACE_Reactor* m_reactor = nullptr;
    ACE_thread_t m_reactorThread{};
    FlatEventHandler* m_events = nullptr;
    velmoran::client::ClientNode* m_node = nullptr;
    int m_complexity = 0;
    std::shared_mutex m_useLock;
};
