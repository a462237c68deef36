#include "server/LogAllowance.h"

#include "core/Log.h"

#include <algorithm>
#include <utility>

namespace velmoran {
namespace server {

LogAllowance::LogAllowance(int userid)
    : LogAllowance("User #" + std::to_string(userid), "one connection", BYTES_BURST, true)
{
}

LogAllowance::LogAllowance(std::string subject, std::string holder, double bytesBurst, bool countsChecks)
    : m_subject(std::move(subject)),
      m_holder(std::move(holder)),
      m_bytesBurst(bytesBurst),
      m_bCountsChecks(countsChecks),
      m_bytes(bytesBurst),
      m_time(std::chrono::steady_clock::now())
{
}

std::shared_ptr<LogAllowance> LogAllowance::ForAddress(const std::string& address)
{
    return std::shared_ptr<LogAllowance>(
        new LogAllowance("Connections from " + address, "one address's connections", ADDRESS_BYTES_BURST, false));
}

void LogAllowance::Refill()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_time).count();
    m_time = now;
    m_bytes = std::min(m_bytesBurst, m_bytes + seconds * BYTES_PER_SECOND);
    m_checks = std::min(FAILED_CHECKS_BURST, m_checks + seconds * FAILED_CHECKS_PER_SECOND);
}

bool LogAllowance::Admit(std::size_t bytes, bool failedCheck)
{
    Refill();
    if (failedCheck && m_bCountsChecks && m_checks < 1)
    {
        ++m_nChecksLeftOut;
        return false;
    }
    if (m_bytes < static_cast<double>(bytes))
    {
        ++m_nLinesLeftOut;
        return false;
    }
    // Left out there, it is counted there.
    if (m_pAddress && !m_pAddress->Admit(bytes, false))
        return false;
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

bool LogAllowance::Settle()
{
    Refill();
    if ((m_nLinesLeftOut > 0 || m_nChecksLeftOut > 0) && m_bytes > 0)
        Close();
    return m_nLinesLeftOut == 0 && m_nChecksLeftOut == 0 && m_bytes >= m_bytesBurst &&
           m_checks >= FAILED_CHECKS_BURST;
}

void LogAllowance::ReportLeftOut()
{
    if (m_nLinesLeftOut == 0 && m_nChecksLeftOut == 0)
        return;
    std::string text = m_subject + ": " + std::to_string(m_nLinesLeftOut) + " log lines";
    if (m_bCountsChecks)
        text += " and " + std::to_string(m_nChecksLeftOut) + " failed-check reports";
    text += " left out, past what " + m_holder + " may log.";
    m_nLinesLeftOut = 0;
    m_nChecksLeftOut = 0;
    m_bytes -= static_cast<double>(text.size());
    if (m_pAddress)
        m_pAddress->m_bytes -= static_cast<double>(text.size());
    LogError(text);
}

} // namespace server
} // namespace velmoran
