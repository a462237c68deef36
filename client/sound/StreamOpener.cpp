#include "client/sound/StreamOpener.h"

#include <algorithm>
#include <utility>

namespace velmoran {
namespace client {

namespace {

thread_local bool t_ownThread = false;

} // namespace

StreamOpener* StreamOpener::Instance()
{
    // Never freed: a thread left to a device the sound server never answers
    // may come back to it while the process ends. The end drains it instead.
    static StreamOpener* instance = new StreamOpener;
    static struct Drain
    {
        ~Drain() { instance->Stop(); }
    } drain;
    return instance;
}

void StreamOpener::Stop()
{
    std::vector<std::thread> threads;
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_work.notify_all();
        // What is queued still runs (it closes devices), within a bound.
        idle = m_done.wait_for(lock, EXIT_WAIT, [this] { return m_jobs.empty() && m_busy == 0; });
        threads.swap(m_threads);
    }
    m_work.notify_all();
    for (std::thread& thread : threads)
    {
        // The process ends: a device the sound server never answers keeps
        // its thread, which is left to it.
        if (idle)
            thread.join();
        else
            thread.detach();
    }
}

// Called with the mutex held. An ended thread set its mark under the mutex
// as its last step: the join is quick.
void StreamOpener::JoinEnded()
{
    for (const std::thread::id& id : m_ended)
    {
        auto it = std::find_if(m_threads.begin(), m_threads.end(),
                               [&](const std::thread& thread) { return thread.get_id() == id; });
        if (it != m_threads.end())
        {
            it->join();
            m_threads.erase(it);
        }
    }
    m_ended.clear();
}

void StreamOpener::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        JoinEnded();
        // A thread more only when every one is at work.
        if (m_waiting < m_jobs.size() && m_threads.size() < MAX_THREADS)
            m_threads.emplace_back([this] { Run(); });
    }
    m_work.notify_one();
}

bool StreamOpener::WaitIdle(std::chrono::milliseconds limit)
{
    if (t_ownThread)
        return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_done.wait_for(lock, limit, [this] { return m_jobs.empty() && m_busy == 0; });
}

bool StreamOpener::IsOwnThread() const
{
    return t_ownThread;
}

size_t StreamOpener::GetThreadCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.size() - m_ended.size();
}

void StreamOpener::Run()
{
    t_ownThread = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        ++m_waiting;
        m_work.wait_for(lock, IDLE_LIMIT, [this] { return m_stopping || !m_jobs.empty(); });
        --m_waiting;
        // What is still queued at the end runs too: it closes devices.
        if (m_jobs.empty())
        {
            if (!m_stopping)
                m_ended.push_back(std::this_thread::get_id());
            m_done.notify_all();
            return;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_busy;
        lock.unlock();
        job();
        // The job's captures (a user, maybe its last owner) go before the next.
        job = nullptr;
        lock.lock();
        --m_busy;
        m_done.notify_all();
    }
}

} // namespace client
} // namespace velmoran
