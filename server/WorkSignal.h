#ifndef VELMORAN_SERVER_WORKSIGNAL_H
#define VELMORAN_SERVER_WORKSIGNAL_H

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

#include <atomic>

namespace velmoran {
namespace server {

// Readable while the command thread has queued work: the reactor sees it
// in the same select as every socket, so queued work and the connections
// take turns. Raised from either thread; its listener runs on the reactor's.
class WorkSignal : public ACE_Event_Handler
{
public:
    class Listener
    {
    public:
        virtual void OnWorkSignal() = 0;

    protected:
        ~Listener() = default;
    };

    explicit WorkSignal(Listener& listener) : m_listener(listener) {}
    ~WorkSignal() override;
    WorkSignal(const WorkSignal&) = delete;
    WorkSignal& operator=(const WorkSignal&) = delete;

    bool Open(ACE_Reactor* reactor);
    void Close();
    void Raise();
    ACE_HANDLE get_handle() const override { return m_fd; }
    int handle_input(ACE_HANDLE) override;

private:
    Listener& m_listener;
    ACE_HANDLE m_fd = ACE_INVALID_HANDLE;
    std::atomic<bool> m_raised{false};
};

} // namespace server
} // namespace velmoran

#endif
