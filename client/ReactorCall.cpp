#include "client/ReactorCall.h"

#include "core/vqassert.h"

#include <ace/Event_Handler.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmoran {
namespace client {

constexpr std::chrono::seconds ReactorCall::WAIT_LIMIT;

namespace {

// What the caller and the reactor thread share: the caller may give up
// waiting, and the work must then never run (the state it was for is gone).
struct CallState
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    std::function<void()> work;
};

// A notification's handler: runs the work once and deletes itself.
class CallHandler : public ACE_Event_Handler
{
public:
    explicit CallHandler(std::shared_ptr<CallState> state)
        : ACE_Event_Handler(nullptr, ACE_Event_Handler::LO_PRIORITY)
        , m_state(std::move(state))
    {
    }

    int handle_exception(ACE_HANDLE) override
    {
        {
            std::unique_lock<std::mutex> lock(m_state->lock);
            if (!m_state->abandoned)
            {
                // The work runs without the state's lock: it may be long.
                std::function<void()> work = std::move(m_state->work);
                lock.unlock();
                work();
                lock.lock();
            }
            m_state->done = true;
        }
        m_state->changed.notify_all();
        delete this;
        return 0;
    }

private:
    std::shared_ptr<CallState> m_state;
};

} // namespace

bool ReactorCall::IsReactorThread(ACE_Reactor* reactor)
{
    if (reactor == nullptr || reactor->reactor_event_loop_done())
        return true;
    ACE_thread_t owner;
    return reactor->owner(&owner) == 0 && ACE_OS::thr_equal(owner, ACE_OS::thr_self());
}

bool ReactorCall::Run(ACE_Reactor* reactor, const std::function<void()>& work)
{
    if (IsReactorThread(reactor))
    {
        work();
        return true;
    }
    std::shared_ptr<CallState> state = std::make_shared<CallState>();
    state->work = work;
    CallHandler* handler = new CallHandler(state);
    if (reactor->notify(handler, ACE_Event_Handler::EXCEPT_MASK) == -1)
    {
        delete handler;
        VQFAIL("reactor->notify()");
        return false;
    }
    std::unique_lock<std::mutex> lock(state->lock);
    if (!state->changed.wait_for(lock, WAIT_LIMIT, [&] { return state->done; }))
    {
        // The handler stays queued and frees itself if it is ever dispatched.
        state->abandoned = true;
        VQFAIL("reactor thread ran the call");
        return false;
    }
    return true;
}

} // namespace client
} // namespace velmoran
