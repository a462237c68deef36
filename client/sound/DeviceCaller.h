#ifndef VELMORAN_CLIENT_SOUND_DEVICECALLER_H
#define VELMORAN_CLIENT_SOUND_DEVICECALLER_H

#include "client/sound/AudioBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velmoran {
namespace sound {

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

    // How long an open (with its start), or the library's start, is waited
    // for: a sound server that stopped answering holds the library's open
    // (and its start, which probes every device) in its read for as long as
    // it is stopped.
    static constexpr int64_t OPEN_WAIT_MSEC = 2000;
    // How long the device lists wait for the library's start, counted from
    // its launch (so lists asked one after another wait that long in all):
    // a host lists the devices before anything else, and on a loaded
    // machine the start (a JACK client for each device) may take seconds;
    // an empty list would leave it nothing to pick.
    static constexpr int64_t LIST_START_WAIT_MSEC = 10000;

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

    // How an open went.
    struct Opened
    {
        AudioStream* stream = nullptr;
        // False: the device did not answer in time (else it refused, or opened).
        bool answered = true;
        // The start asked for went through.
        bool started = false;
    };

    // Opens the stream, sets its finished callback and, with `start`, starts
    // it, all on a thread of its own, and waits OPEN_WAIT_MSEC at most for
    // the lot. No stream when the device refused the open or did not answer
    // in time; a stream whose start failed is returned all the same, not
    // started. When the device did not answer, whatever completes later is
    // stopped and closed there at once, and `release` then runs there: the
    // stream's user data is the open's from then on (its callbacks may run
    // until the close), so the caller must not free it, and must have set
    // nothing in it that a callback would call on after the caller gives up.
    Opened OpenBounded(AudioBackend& backend, const AudioStreamParams& params, AudioFinishedCallback finished,
                       bool start, std::function<void()> release);

    // Starts the library on a thread of its own and waits `waitMsec` at
    // most, counted from the call or, `sinceLaunch`, from the start's
    // launch; a caller that comes while a start is under way waits for that
    // one. False when it failed or did not end in time (`answered` tells
    // which); a start that ends later leaves the library started for the
    // next caller.
    bool StartBounded(AudioBackend& backend, bool* answered = nullptr, int64_t waitMsec = OPEN_WAIT_MSEC,
                      bool sinceLaunch = false);

    // Aborts and closes on a thread of its own, then calls `done` there with
    // whether the close succeeded; false when it was left to that thread.
    bool CloseBounded(AudioStream* stream, std::function<void(bool)> done);
    // Active, but its last callback is older than DEVICE_STALL_MSEC.
    bool IsStalled(AudioStream* stream, const std::atomic<int64_t>& lastCallbackMsec);

    void MarkLost() { m_deviceLost = true; }
    bool IsLost() const { return m_deviceLost; }

private:
    struct Calls;
    struct LibraryStart;

    // Runs `call` on a thread of its own, counted until it has ended.
    void Spawn(std::function<void()> call);

    std::atomic<bool> m_deviceLost{false};
    // Shared with the threads: one may end after its caller.
    std::shared_ptr<Calls> m_calls;
    std::mutex m_startLock;
    // The library's last start, kept while it runs.
    std::shared_ptr<LibraryStart> m_start;
};

} // namespace sound
} // namespace velmoran

#endif
