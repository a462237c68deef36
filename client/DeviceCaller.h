#ifndef VELMORAN_CLIENT_DEVICECALLER_H
#define VELMORAN_CLIENT_DEVICECALLER_H

#include "client/AudioBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace portaudio {

// Makes the backend's calls that a device can hold for ever (a sound server
// that stopped answering keeps the library's close waiting in its read) on a
// thread of their own, and waits for them only a while. Remembers that a
// device was lost: later closes are waited for only briefly, and the library
// is not ended at exit.
class DeviceCaller
{
public:
    // How long a close is waited for; a device known lost gets the short one.
    static constexpr int64_t CLOSE_WAIT_MSEC = 1500;
    static constexpr int64_t LOST_CLOSE_WAIT_MSEC = 50;
    // A running stream with no callback for this long has lost its device.
    static constexpr int64_t DEVICE_STALL_MSEC = 1000;

    static int64_t NowMsec();

    // Aborts and closes on a thread of its own, then calls `done` there with
    // whether the close succeeded; false when it was left to that thread.
    bool CloseBounded(AudioStream* stream, std::function<void(bool)> done);
    // Active, but its last callback is older than DEVICE_STALL_MSEC.
    bool IsStalled(AudioStream* stream, const std::atomic<int64_t>& lastCallbackMsec);

    void MarkLost() { m_deviceLost = true; }
    bool IsLost() const { return m_deviceLost; }

private:
    std::atomic<bool> m_deviceLost{false};
};

} // namespace portaudio

#endif
