// One engine of the flat interface, its events aimed at the host's window,
// known to the host by a handle that is never 0 and never reused.
//
// The functions find their instance with Acquire, which holds it against a
// close on another thread until the Lease goes; Close takes the handle out
// of the table first, so calls made while it closes (from an event handler
// served meanwhile, say) find nothing.
#pragma once

#include "platform/WinTypes.h"

#include <memory>
#include <shared_mutex>

class ClientEngine;
class FlatEventHandler;

namespace velmoran {
namespace client {
class ClientNode;
}
} // namespace velmoran

class FlatInstance
{
public:
    // Holds an instance open; empty for a handle that names none.
    class Lease
    {
    public:
        explicit Lease(std::shared_ptr<FlatInstance> instance);
        explicit operator bool() const { return m_instance != nullptr; }
        FlatInstance* operator->() const { return m_instance.get(); }
        FlatInstance& operator*() const { return *m_instance; }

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

    velmoran::client::ClientNode& Node();
    FlatEventHandler& Events() { return *m_events; }

    // The complexity the next sound system starts with.
    int GetComplexity() const { return m_complexity; }
    void SetComplexity(int complexity) { m_complexity = complexity; }

private:
    FlatInstance() = default;

    std::unique_ptr<ClientEngine> m_engine;
    // The engine's handler, while the engine lives.
    FlatEventHandler* m_events = nullptr;
    int m_complexity = 0;
    std::shared_mutex m_useLock;
};
