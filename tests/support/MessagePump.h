#ifndef VELMORAN_TESTS_SUPPORT_MESSAGEPUMP_H
#define VELMORAN_TESTS_SUPPORT_MESSAGEPUMP_H

#include "platform/WinUser.h"

#include <chrono>
#include <functional>
#include <thread>

namespace messagepump {

// Takes and dispatches the calling thread's messages (which also serves the
// sends waiting for its windows) until `done` holds or `limit` passes,
// resting `pause` between rounds; no pause only yields, for a test that
// times how fast the sends come.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::microseconds pause)
{
    const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        else
            std::this_thread::yield();
    }
}

} // namespace messagepump

#endif
