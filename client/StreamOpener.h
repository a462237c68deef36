#ifndef VELMORAN_CLIENT_STREAMOPENER_H
#define VELMORAN_CLIENT_STREAMOPENER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmoran {
namespace client {

// Opens, starts and closes playback devices on a thread of its own, one job
// after another. A device can block, and neither the reactor thread nor a
// holder of the engine's lock may wait for one; they hand the work here.
// Process-wide, as the sound system is; the thread starts with a job and ends
// after a while without one, so nobody talking costs no thread.
class StreamOpener
{
public:
    static constexpr std::chrono::milliseconds IDLE_LIMIT{1000};

    static StreamOpener* Instance();

    // Queues a job; it runs with no lock of the caller held.
    void Post(std::function<void()> job);
    // Waits until every job posted so far has run. Never call it while holding
    // a lock a job may wait for (the engine's lock: jobs raise events). On the
    // opener's own thread it returns at once.
    void WaitIdle();
    bool IsOwnThread() const;

private:
    StreamOpener() = default;
    ~StreamOpener();
    StreamOpener(const StreamOpener&) = delete;
    StreamOpener& operator=(const StreamOpener&) = delete;

    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_stopping = false;
    // The thread ended for want of work; it is joined before the next starts.
    bool m_ended = false;
    std::thread m_thread;
};

} // namespace client
} // namespace velmoran

#endif
