#ifndef VELMORAN_CLIENT_DEVICECALLER_H
#define VELMORAN_CLIENT_DEVICECALLER_H

#include "client/AudioBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace portaudio {

// Makes the backend's calls that a device can hold for ever (a sound server
// that stopped answering keeps the library's close waiting in its read) on a
// thread of their own, and waits for them only a while. Remembers that a
// device was lost: later closes are waited for only briefly, and the library
// is not ended at exit. Its calls must not outlive the libraries they run
// in: its owner's end (the process's, for the default sound system) waits a
// while for those still under way.
class DeviceCaller
{
public:
    // How long a close is waited for; a device known lost gets the short one.
    static constexpr int64_t CLOSE_WAIT_MSEC = 1500;
    static constexpr int64_t LOST_CLOSE_WAIT_MSEC = 50;
    // A running stream with no callback for this long has lost its device.
    static constexpr int64_t DEVICE_STALL_MSEC = 1000;

    // How long an open (with its start) is waited for: a sound server that
    // stopped answering holds the library's open in its read for as long as
    // it is stopped.
    static constexpr int64_t OPEN_WAIT_MSEC = 2000;

    // How long the owner's end waits for the calls still under way: a
    // close left to its thread on a loaded machine is mostly done by then,
    // one on a device that hangs is not and is left to it.
    static constexpr int64_t END_WAIT_MSEC = 1000;

    static int64_t NowMsec();

    DeviceCaller();
    // Leaves the calls still under way to their threads: its owner waits
    // for them first (WaitForCalls).
    ~DeviceCaller();
    DeviceCaller(const DeviceCaller&) = delete;
    DeviceCaller& operator=(const DeviceCaller&) = delete;

    // Waits at most `limitMsec` until every call made so far has ended, its
    // thread with it. False when some still run.
    bool WaitForCalls(int64_t limitMsec);

    // Opens the stream (and sets its finished callback) on a thread of its
    // own, and waits OPEN_WAIT_MSEC at most. Null when the device refused or
    // did not answer in time (`answered` tells which); an open that completes
    // after that is closed there at once. The stream is not started, so it
    // calls nothing back before its caller starts it.
    AudioStream* OpenBounded(AudioBackend& backend, const AudioStreamParams& params, AudioFinishedCallback finished,
                             bool* answered);

    // Aborts and closes on a thread of its own, then calls `done` there with
    // whether the close succeeded; false when it was left to that thread.
    bool CloseBounded(AudioStream* stream, std::function<void(bool)> done);
    // Active, but its last callback is older than DEVICE_STALL_MSEC.
    bool IsStalled(AudioStream* stream, const std::atomic<int64_t>& lastCallbackMsec);

    void MarkLost() { m_deviceLost = true; }
    bool IsLost() const { return m_deviceLost; }

private:
    struct Calls;

    // Runs `call` on a thread of its own, counted until it has ended.
    void Spawn(std::function<void()> call);

    std::atomic<bool> m_deviceLost{false};
    // Shared with the threads: one may end after its caller.
    std::shared_ptr<Calls> m_calls;
};

} // namespace portaudio

#endif
