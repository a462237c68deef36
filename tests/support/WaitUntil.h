// Waits until `done` holds, looking every few milliseconds; false when the
// time ran out first (a condition met just then still counts).
#pragma once

#include <chrono>
#include <thread>

template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
