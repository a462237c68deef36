#ifndef VELMORAN_CLIENT_SOUND_CALLBACKSCOPE_H
#define VELMORAN_CLIENT_SOUND_CALLBACKSCOPE_H

#include <atomic>
#include <chrono>
#include <thread>

namespace velmoran {
namespace sound {

// Marks an audio callback under way, so a close can wait until it has left.
class CallbackScope
{
public:
    explicit CallbackScope(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~CallbackScope() { m_flag = false; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // A callback only copies and decodes: it leaves within a period, unless
    // a loaded machine takes its core away for a while, and what it uses
    // must not be freed before. Bounded all the same, as a close must be.
    // False when it had not left by then.
    static bool WaitOut(const std::atomic<bool>& inCallback)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_OUT_MSEC);
        while (inCallback.load()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    static constexpr int WAIT_OUT_MSEC = 1000;

private:
    std::atomic<bool>& m_flag;
};

} // namespace sound
} // namespace velmoran

#endif
