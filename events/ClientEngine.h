// One client engine: a client node, the reactor thread it runs on, and the
// event handler it reports to, which its owner makes (the control's hidden
// window, the flat library's host window) and hands over. The first engine of the process
// sets up what every engine shares (ACE, the keyboard hook); the last one
// to close takes it down.
#pragma once

#include "events/EventHandler.h"
#include "platform/WinTypes.h"

#include <ace/Thread.h>

#include <memory>

class ACE_Reactor;

namespace velmoran {
namespace sound {
class SoundSystem;
}
}

namespace velmoran {
namespace client {
class ClientNode;
}
} // namespace velmoran

class ClientEngine
{
public:
    // The version every engine's node announces.
    static const wchar_t* const VERSION;

    // Engines open in the process.
    static int GetOpenCount();

    // An engine reporting to handler, whose thread it starts. hookModule and lowLevelMouseHook go to the keyboard
    // hook when this is the process's first engine. The node plays on
    // `sound` (null: the process's default), which outlives the engine.
    // Null when a part cannot be made: nothing is then left running.
    static std::unique_ptr<ClientEngine> Open(std::unique_ptr<EventHandler> handler, HINSTANCE hookModule, bool lowLevelMouseHook,
                                              velmoran::sound::SoundSystem* sound = nullptr);

    // Ends the handler's thread (the owner may have ended it first, as it
    // must when sends to its window wait), leaves the server and the sound
    // devices, and ends the reactor thread.
    ~ClientEngine();
    ClientEngine(const ClientEngine&) = delete;
    ClientEngine& operator=(const ClientEngine&) = delete;

    velmoran::client::ClientNode& Node() const { return *m_node; }
    EventHandler& Events() const { return *m_handler; }

private:
    ClientEngine() = default;

    std::unique_ptr<EventHandler> m_handler;
    ACE_Reactor* m_reactor = nullptr;
    ACE_thread_t m_reactorThread{};
    velmoran::client::ClientNode* m_node = nullptr;
    // Whether this engine holds a share of the process's set-up.
    bool m_shared = false;
};
