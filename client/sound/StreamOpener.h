#ifndef VELMORAN_CLIENT_SOUND_STREAMOPENER_H
#define VELMORAN_CLIENT_SOUND_STREAMOPENER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran {
namespace client {

// Opens, starts and closes playback devices on threads of its own. A device
// can block, and neither the reactor thread nor a holder of the engine's lock
// may wait for one; they hand the work here. Jobs run on up to MAX_THREADS
// threads at once, so many talkers starting together do not wait for each
// other's devices; a caller that needs its jobs in order keeps them from
// overlapping itself. Process-wide, as the sound system is; a thread starts
// with a job and ends after a while without one, so nobody talking costs no
// thread.
class StreamOpener
{
public:
    static constexpr std::chrono::milliseconds IDLE_LIMIT{1000};
    static constexpr size_t MAX_THREADS = 4;
    // How long the process's end waits for the jobs under way.
    static constexpr std::chrono::milliseconds EXIT_WAIT{1000};

    static StreamOpener* Instance();

    // Queues a job; it runs with no lock of the caller held.
    void Post(std::function<void()> job);
    // Waits until every job posted so far has run, at most `limit`: a device
    // the sound server never answers keeps its job for good. False when jobs
    // were still running. Never call it while holding a lock a job may wait
    // for (the engine's lock: jobs raise events). On one of the opener's own
    // threads it returns at once.
    bool WaitIdle(std::chrono::milliseconds limit);
    bool IsOwnThread() const;
    // Threads it runs now (for tests and benchmarks).
    size_t GetThreadCount() const;

private:
    StreamOpener() = default;
    ~StreamOpener() = delete;
    // At the process's end: runs what is queued (it closes devices) within
    // EXIT_WAIT, then joins the threads, or leaves them when one is stuck.
    void Stop();
    StreamOpener(const StreamOpener&) = delete;
    StreamOpener& operator=(const StreamOpener&) = delete;

    void Run();
    void JoinEnded();

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_jobs;
    size_t m_busy = 0;
    size_t m_waiting = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
    // Threads that ended for want of work; joined before the next starts.
    std::vector<std::thread::id> m_ended;
};

} // namespace client
} // namespace velmoran

#endif
