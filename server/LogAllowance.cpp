#include "server/LogAllowance.h"

#include "core/Log.h"

#include <algorithm>
#include <string>

namespace velmoran {
namespace server {

LogAllowance::LogAllowance(int userid)
    : m_nUserID(userid),
      m_time(std::chrono::steady_clock::now())
{
}

void LogAllowance::Refill()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_time).count();
    m_time = now;
    m_bytes = std::min(BYTES_BURST, m_bytes + seconds * BYTES_PER_SECOND);
    m_checks = std::min(FAILED_CHECKS_BURST, m_checks + seconds * FAILED_CHECKS_PER_SECOND);
}

bool LogAllowance::Admit(std::size_t bytes, bool failedCheck)
{
    Refill();
    if (failedCheck && m_checks < 1)
    {
        ++m_nChecksLeftOut;
        return false;
    }
    if (m_bytes < static_cast<double>(bytes))
    {
        ++m_nLinesLeftOut;
        return false;
    }
    ReportLeftOut();
    m_bytes -= static_cast<double>(bytes);
    if (failedCheck)
        m_checks -= 1;
    return true;
}

void LogAllowance::Close()
{
    LogCharge* previous = SwapLogCharge(nullptr);
    ReportLeftOut();
    SwapLogCharge(previous);
}

void LogAllowance::ReportLeftOut()
{
    if (m_nLinesLeftOut == 0 && m_nChecksLeftOut == 0)
        return;
    const std::string text = "User #" + std::to_string(m_nUserID) + ": " + std::to_string(m_nLinesLeftOut) +
                             " log lines and " + std::to_string(m_nChecksLeftOut) +
                             " failed-check reports left out, past what one connection may log.";
    m_nLinesLeftOut = 0;
    m_nChecksLeftOut = 0;
    m_bytes -= static_cast<double>(text.size());
    LogError(text);
}

} // namespace server
} // namespace velmoran
