/*
 * Runs the backend's open and close of an audio stream each on a detached thread and waits for it
 * only a bounded time, so a device that stops answering cannot hold the caller. Each call shares a
 * small state block with its thread through a shared pointer, so the thread may outlive the
 * caller's wait. A timed-out open marks the state abandoned, and the thread then closes what it
 * opened. Any timeout marks the device lost, which shortens later close waits to
 * LOST_CLOSE_WAIT_MSEC.
 */
#include "client/DeviceCaller.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace portaudio {

int64_t DeviceCaller::NowMsec()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DeviceCaller::IsStalled(AudioStream* stream, const std::atomic<int64_t>& lastCallbackMsec)
{
    // Only an active stream can stall: with the last callback at 5000 ms and now 6200 ms, 1200
    // exceeds DEVICE_STALL_MSEC (1000).
    return stream->IsActive() == 1 && NowMsec() - lastCallbackMsec.load() > DEVICE_STALL_MSEC;
}

AudioStream* DeviceCaller::OpenBounded(AudioBackend& backend, const AudioStreamParams& params,
                                       AudioFinishedCallback finished, bool* answered)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        AudioStream* stream = nullptr;
    };
    auto state = std::make_shared<State>();
    // Starts true and turns false only on a timeout, so a null result with `answered` true means
    // the device refused.
    if (answered)
        *answered = true;
    std::thread([&backend, params, finished, state] {
        AudioStream* stream = backend.OpenStream(params);
        // A stream whose finished callback cannot be set counts as refused; it is deleted only
        // when its close succeeds.
        if (stream && finished && !stream->SetFinishedCallback(finished)) {
            if (stream->Close())
                delete stream;
            stream = nullptr;
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        // The waiter sets `abandoned` under the same mutex, so the stream either reaches the
        // caller or is closed here, never both.
        if (!state->abandoned) {
            state->stream = stream;
            state->done = true;
            state->finished.notify_all();
            return;
        }
        // Nobody waits for it any more; it never ran.
        lock.unlock();
        if (stream && stream->Close())
            delete stream;
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->finished.wait_for(lock, std::chrono::milliseconds(OPEN_WAIT_MSEC), [&] { return state->done; }))
        return state->stream;
    state->abandoned = true;
    if (answered)
        *answered = false;
    // As with a close that hangs: the library is not ended under the open.
    m_deviceLost = true;
    return nullptr;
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
    // Chosen once, before the thread starts.
    const int64_t wait = m_deviceLost ? LOST_CLOSE_WAIT_MSEC : CLOSE_WAIT_MSEC;
    std::thread([stream, state, done] {
        if (stream->IsStopped() == 0)
            stream->Abort();
        // Cleared before the close, so nothing calls back while the stream goes.
        stream->SetFinishedCallback(nullptr);
        const bool closed = stream->Close();
        if (closed)
            delete stream;
        // Runs on the close thread, possibly long after CloseBounded has returned false.
        done(closed);
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->done = true;
        }
        state->finished.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->finished.wait_for(lock, std::chrono::milliseconds(wait), [&] { return state->done; }))
        return true;
    // The server hangs: the library waits in its read. Its thread keeps the close.
    m_deviceLost = true;
    return false;
}

} // namespace portaudio
