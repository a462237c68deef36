#ifndef VELMORAN_SERVER_SECONDWINDOW_H
#define VELMORAN_SERVER_SECONDWINDOW_H

#include <chrono>
#include <cstddef>

namespace velmoran {
namespace server {

// An amount counted over a window of a second against an allowance: a new
// window starts with the first count a second or more after the last one
// began. Once the allowance is spent the holder holds back (Hold) until the
// node's tick releases it and starts a window afresh. Owned by the command
// reactor's thread.
class SecondWindow
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SecondWindow(size_t allowance) : m_nAllowance(allowance) {}

    // Counts `count` at `now`; true when the window's count has reached the
    // allowance and the holder does not hold back yet.
    bool Count(size_t count, Clock::time_point now);
    bool IsHeld() const { return m_bHeld; }
    void Hold() { m_bHeld = true; }
    // At the node's tick: a held window is let go and starts afresh at `now`.
    void Release(Clock::time_point now);

private:
    const size_t m_nAllowance;
    size_t m_nCount = 0;
    Clock::time_point m_since;
    bool m_bHeld = false;
};

} // namespace server
} // namespace velmoran

#endif
