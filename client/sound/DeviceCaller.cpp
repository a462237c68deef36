/*
 * Runs blocking audio-library calls (library start, stream open, stream close) on their own
 * threads, waiting for each only up to a limit so a device that never answers cannot hang the
 * caller. The threads live in a Calls record shared through a shared_ptr with every thread, so a
 * thread that outlives the DeviceCaller still has its record. Each thread adds its id to the done
 * list when its call returns, and the next Spawn or WaitForCalls joins it. When a wait runs out,
 * m_deviceLost is set and the abandoned thread finishes the work alone, tearing down what it
 * opened.
 */
#include "client/sound/DeviceCaller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran {
namespace sound {

struct DeviceCaller::Calls
{
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::thread> threads;
    // Threads whose call has returned; joined (at once) by the next caller.
    std::vector<std::thread::id> done;

    // With the mutex held.
    void JoinEnded()
    {
        // A thread adds its id while holding the mutex, as its last step. Holding the mutex here
        // means that step is over, so the join only waits for the thread to exit.
        for (const std::thread::id& id : done) {
            auto it = std::find_if(threads.begin(), threads.end(),
                                   [&](const std::thread& thread) { return thread.get_id() == id; });
            if (it != threads.end()) {
                it->join();
                threads.erase(it);
            }
        }
        done.clear();
    }
};

DeviceCaller::DeviceCaller()
    : m_calls(std::make_shared<Calls>())
{
}

DeviceCaller::~DeviceCaller()
{
    std::lock_guard<std::mutex> lock(m_calls->mutex);
    m_calls->JoinEnded();
    // A device that never answers keeps its thread; the thread keeps what it needs.
    for (std::thread& thread : m_calls->threads)
        thread.detach();
    m_calls->threads.clear();
}

bool DeviceCaller::WaitForCalls(int64_t limitMsec)
{
    std::unique_lock<std::mutex> lock(m_calls->mutex);
    // JoinEnded removes each joined thread together with its done entry, so equal counts mean
    // every spawned call has returned.
    const bool all = m_calls->ended.wait_for(lock, std::chrono::milliseconds(limitMsec), [this] {
        return m_calls->done.size() == m_calls->threads.size();
    });
    m_calls->JoinEnded();
    return all;
}

void DeviceCaller::Spawn(std::function<void()> call)
{
    std::shared_ptr<Calls> calls = m_calls;
    std::lock_guard<std::mutex> lock(calls->mutex);
    calls->JoinEnded();
    // The lambda holds its own copy of the shared record, which keeps the mutex and lists alive
    // however long the call takes.
    calls->threads.emplace_back([calls, call] {
        call();
        std::lock_guard<std::mutex> guard(calls->mutex);
        calls->done.push_back(std::this_thread::get_id());
        calls->ended.notify_all();
    });
}

int64_t DeviceCaller::NowMsec()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DeviceCaller::IsStalled(AudioStream* stream, const std::atomic<int64_t>& lastCallbackMsec)
{
    // A stream that is not active never counts as stalled. An active one counts once more than
    // DEVICE_STALL_MSEC has passed since lastCallbackMsec, which a capture stream sets at its open
    // and in each callback.
    return stream->IsActive() == 1 && NowMsec() - lastCallbackMsec.load() > DEVICE_STALL_MSEC;
}

struct DeviceCaller::LibraryStart
{
    int64_t launchMsec = 0;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool started = false;
};

DeviceCaller::Opened DeviceCaller::OpenBounded(AudioBackend& backend, const AudioStreamParams& params,
                                               AudioFinishedCallback finished, bool start,
                                               std::function<void()> release)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        Opened opened;
    };
    auto state = std::make_shared<State>();
    // The worker gets copies of everything except the backend, and the shared state outlives
    // whichever side finishes last.
    Spawn([&backend, params, finished, start, release, state] {
        Opened opened;
        opened.stream = backend.OpenStream(params);
        // A stream whose finished callback cannot be set is closed and reported as a failed open;
        // it is deleted only when that close succeeded.
        if (opened.stream && finished && !opened.stream->SetFinishedCallback(finished)) {
            if (opened.stream->Close())
                delete opened.stream;
            opened.stream = nullptr;
        }
        bool abandoned = false;
        {
            // An open that took too long is not started at all.
            std::lock_guard<std::mutex> guard(state->mutex);
            abandoned = state->abandoned;
        }
        // Checked once before the start. An open abandoned while Start runs is caught by the
        // second check below.
        if (opened.stream && start && !abandoned)
            opened.started = opened.stream->Start();
        std::unique_lock<std::mutex> lock(state->mutex);
        // While the caller still waits, the result is handed over and the caller owns the stream
        // from here.
        if (!state->abandoned) {
            state->opened = opened;
            state->done = true;
            state->finished.notify_all();
            return;
        }
        lock.unlock();
        // Nobody waits for it any more: stopped and closed at once.
        bool closed = true;
        if (opened.stream) {
            if (opened.started)
                opened.stream->Abort();
            opened.stream->SetFinishedCallback(nullptr);
            closed = opened.stream->Close();
            if (closed)
                delete opened.stream;
        }
        // A stream the library failed to close may still call back: what it
        // uses stays.
        if (closed && release)
            release();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    // wait_for returns false only when time ran out with done unset. The lock is still held then,
    // so setting abandoned cannot interleave with the worker's check.
    if (state->finished.wait_for(lock, std::chrono::milliseconds(OPEN_WAIT_MSEC), [&] { return state->done; }))
        return state->opened;
    state->abandoned = true;
    // As with a close that hangs: the library is not ended under the open.
    m_deviceLost = true;
    Opened unanswered;
    unanswered.answered = false;
    return unanswered;
}

bool DeviceCaller::StartBounded(AudioBackend& backend, bool* answered, int64_t waitMsec, bool sinceLaunch)
{
    if (answered)
        *answered = true;
    if (backend.IsInitialized())
        return true;
    std::shared_ptr<LibraryStart> start;
    {
        std::lock_guard<std::mutex> guard(m_startLock);
        // A start still running is joined rather than repeated, so only one Initialize runs at a
        // time. A finished one is replaced by a fresh attempt, since a success would have returned
        // above.
        start = m_start;
        bool running = false;
        if (start) {
            std::lock_guard<std::mutex> state(start->mutex);
            running = !start->done;
        }
        if (!running) {
            start = std::make_shared<LibraryStart>();
            start->launchMsec = NowMsec();
            m_start = start;
            Spawn([&backend, start] {
                const bool started = backend.Initialize();
                std::lock_guard<std::mutex> guard(start->mutex);
                start->started = started;
                start->done = true;
                start->finished.notify_all();
            });
        }
    }
    std::unique_lock<std::mutex> lock(start->mutex);
    // With sinceLaunch every waiter shares the first launch's deadline. For a launch at 1000 ms
    // with waitMsec 3000, a call at 2500 waits 1500 ms and one at 5000 waits 0, checking done
    // once.
    const int64_t from = sinceLaunch ? start->launchMsec : NowMsec();
    const int64_t left = std::max<int64_t>(0, from + waitMsec - NowMsec());
    if (start->finished.wait_for(lock, std::chrono::milliseconds(left), [&] { return start->done; }))
        return start->started;
    if (answered)
        *answered = false;
    // The library is not ended under its own start.
    m_deviceLost = true;
    return false;
}

bool DeviceCaller::CloseBounded(AudioStream* stream, std::function<void(bool)> done)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    // After a device has been lost, the close gets LOST_CLOSE_WAIT_MSEC instead of
    // CLOSE_WAIT_MSEC.
    const int64_t wait = m_deviceLost ? LOST_CLOSE_WAIT_MSEC : CLOSE_WAIT_MSEC;
    Spawn([stream, state, done] {
        // Aborted only when the stream reports it is running (0); a stopped or unusable stream
        // goes straight to Close.
        if (stream->IsStopped() == 0)
            stream->Abort();
        stream->SetFinishedCallback(nullptr);
        const bool closed = stream->Close();
        if (closed)
            delete stream;
        // done runs on the worker thread, also after the wait below has given up, so any cleanup
        // that must follow the close belongs in it.
        done(closed);
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->done = true;
        }
        state->finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    // True means the close finished within the limit, not that it succeeded; only done learns that
    // outcome.
    if (state->finished.wait_for(lock, std::chrono::milliseconds(wait), [&] { return state->done; }))
        return true;
    // The server hangs: the library waits in its read. Its thread keeps the close.
    m_deviceLost = true;
    return false;
}

} // namespace sound
} // namespace velmoran
