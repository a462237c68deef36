#include "client/StreamOpener.h"

#include <utility>

namespace velmoran {
namespace client {

StreamOpener* StreamOpener::Instance()
{
    static StreamOpener instance;
    return &instance;
}

StreamOpener::~StreamOpener()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void StreamOpener::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_ended)
        {
            // Its last step was to set the flag under the mutex: the join is quick.
            m_thread.join();
            m_ended = false;
        }
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }
    m_changed.notify_all();
}

void StreamOpener::WaitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_thread.get_id() == std::this_thread::get_id())
        return;
    m_changed.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

bool StreamOpener::IsOwnThread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.get_id() == std::this_thread::get_id();
}

void StreamOpener::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        const bool woken = m_changed.wait_for(lock, IDLE_LIMIT, [this] { return m_stopping || !m_jobs.empty(); });
        // What is still queued at the end runs too: it closes devices.
        if (m_jobs.empty())
        {
            m_ended = !woken;
            return;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        job();
        // The job's captures (a user, maybe its last owner) go before the next.
        job = nullptr;
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

} // namespace client
} // namespace velmoran
