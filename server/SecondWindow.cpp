/*
 * Counts amounts in one-second windows and reports once when a window that is not held reaches its
 * allowance.
 */
#include "server/SecondWindow.h"

namespace velmoran {
namespace server {

bool SecondWindow::Count(size_t count, Clock::time_point now)
{
    if (now - m_since >= std::chrono::seconds(1))
    {
        m_since = now;
        m_nCount = 0;
    }
    m_nCount += count;
    // With an allowance of 3, counts of 1, 1 and 1 give false, false, true.
    return m_nCount >= m_nAllowance && !m_bHeld;
}

void SecondWindow::Release(Clock::time_point now)
{
    if (!m_bHeld)
        return;
    m_bHeld = false;
    m_nCount = 0;
    m_since = now;
}

} // namespace server
} // namespace velmoran
