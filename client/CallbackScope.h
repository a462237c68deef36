#ifndef VELMORAN_CLIENT_CALLBACKSCOPE_H
#define VELMORAN_CLIENT_CALLBACKSCOPE_H

#include <atomic>
#include <chrono>
#include <thread>

namespace portaudio {

// Marks an audio callback under way, so a close can wait until it has left.
class CallbackScope
{
public:
    explicit CallbackScope(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~CallbackScope() { m_flag = false; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // A callback only copies and decodes: it leaves within a period. Bounded
    // all the same, as a close must be.
    static void WaitOut(const std::atomic<bool>& inCallback)
    {
        for (int i = 0; i < 1000 && inCallback.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

private:
    std::atomic<bool>& m_flag;
};

} // namespace portaudio

#endif
