/*
 * A connection's, an address's and all connections' allowances are token buckets chained upward
 * through m_pAbove, each topped up by Refill from the time gone by before it decides anything.
 * Admit pays a record at every level even into debt (floored at minus one burst) and always admits
 * it. A bulk line or failed check is admitted only when this level and every level above have
 * room, and the level that refuses it counts it. ReportLeftOut logs the pending counts once the
 * levels above have room; Close and Settle call it when the connection ends or while it is idle.
 */
#include "server/LogAllowance.h"

#include "core/Log.h"

#include <algorithm>
#include <utility>

namespace velmoran {
namespace server {

// A connection's allowance counts failed checks and keeps the fixed rate BYTES_PER_SECOND.
LogAllowance::LogAllowance(int userid)
    : LogAllowance("User #" + std::to_string(userid), "one connection", BYTES_BURST, true, false)
{
}

LogAllowance::LogAllowance(std::string subject, std::string holder, double bytesBurst, bool countsChecks,
                           bool followsBound)
    : m_subject(std::move(subject)),
      m_holder(std::move(holder)),
      m_bCountsChecks(countsChecks),
      m_bFollowsBound(followsBound),
      m_bytesBurst(bytesBurst),
      m_bytes(bytesBurst),
      m_time(std::chrono::steady_clock::now())
{
}

std::shared_ptr<LogAllowance> LogAllowance::ForAddress(const std::string& address)
{
    return std::shared_ptr<LogAllowance>(new LogAllowance("Connections from " + address, "one address's connections",
                                                          ADDRESS_BYTES_BURST, false, false));
}

std::shared_ptr<LogAllowance> LogAllowance::ForAll()
{
    // The burst uses the bound at creation; Refill recomputes both rate and burst from GetLogBound
    // on every call.
    const double burst = GetLogBound() * ALL_BURST_SECONDS;
    return std::shared_ptr<LogAllowance>(
        new LogAllowance("All connections", "all connections together", burst, false, true));
}

void LogAllowance::Refill()
{
    if (m_bFollowsBound)
    {
        // Example: a bound of 0 at creation gives a burst of 0; a later bound of 1000 bytes a
        // second gives a 10000-byte burst, and the bytes start at 10000.
        const double wasBurst = m_bytesBurst;
        m_bytesPerSecond = GetLogBound();
        m_bytesBurst = m_bytesPerSecond * ALL_BURST_SECONDS;
        // A bound set after the allowance was made starts full.
        if (wasBurst <= 0)
            m_bytes = m_bytesBurst;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_time).count();
    m_time = now;
    // Example: 0.5 s at 32768 bytes a second adds 16384 bytes, up to the burst; checks gain 1
    // every half second, up to 4.
    m_bytes = std::min(m_bytesBurst, m_bytes + seconds * m_bytesPerSecond);
    m_checks = std::min(FAILED_CHECKS_BURST, m_checks + seconds * FAILED_CHECKS_PER_SECOND);
}

void LogAllowance::Spend(double bytes)
{
    // A debt no deeper than a burst: records cut what follows them for a
    // bounded time only.
    m_bytes = std::max(-m_bytesBurst, m_bytes - bytes);
}

bool LogAllowance::HasRoomFor(std::size_t bytes)
{
    Refill();
    // With no log bound, all connections' allowance lets everything through and never holds back
    // the levels below it.
    if (m_bFollowsBound && m_bytesPerSecond <= 0)
        return true;
    return m_bytes >= static_cast<double>(bytes) && (!m_pAbove || m_pAbove->HasRoomFor(bytes));
}

bool LogAllowance::Admit(std::size_t bytes, LogLineKind kind)
{
    Refill();
    if (m_bFollowsBound && m_bytesPerSecond <= 0)
        return true;
    // A record's cost is charged upward as well, and the verdict from above is ignored.
    if (kind == LogLineKind::RECORD)
    {
        Spend(static_cast<double>(bytes));
        if (m_pAbove)
            m_pAbove->Admit(bytes, kind);
        return true;
    }
    // Only a connection's allowance counts checks, and a failed-check report needs a whole check
    // as well as its bytes.
    if (kind == LogLineKind::FAILED_CHECK && m_bCountsChecks && m_checks < 1)
    {
        ++m_nChecksLeftOut;
        return false;
    }
    // Example: with 100 bytes left, a 150-byte line is refused and counted, and nothing is spent.
    if (m_bytes < static_cast<double>(bytes))
    {
        ++m_nLinesLeftOut;
        return false;
    }
    // Left out there, it is counted there.
    if (m_pAbove && !m_pAbove->Admit(bytes, LogLineKind::BULK))
        return false;
    // This level is charged only after every level above has admitted the line, so a refusal
    // higher up leaves its bytes untouched.
    Spend(static_cast<double>(bytes));
    if (kind == LogLineKind::FAILED_CHECK)
        m_checks -= 1;
    // An admitted line shows there is room again, so any pending count is tried right after it.
    ReportLeftOut();
    return true;
}

void LogAllowance::Close()
{
    // No log charge is in force while the count is logged, and the previous one is put back
    // afterwards.
    LogCharge* previous = SwapLogCharge(nullptr);
    ReportLeftOut();
    SwapLogCharge(previous);
}

bool LogAllowance::Settle()
{
    Refill();
    // The count is tried only once any debt left by records has been paid off.
    if ((m_nLinesLeftOut > 0 || m_nChecksLeftOut > 0) && m_bytes > 0)
        Close();
    // True only when nothing is pending and both buckets are full.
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
    // The count itself is a line of the holder above: said once there is room.
    const std::size_t cost = text.size() + LOG_LINE_OVERHEAD;
    // If the count's own line does not fit above, the counts stay and are tried again with a later
    // admitted line or Settle.
    if (m_pAbove && !m_pAbove->HasRoomFor(cost))
        return;
    if (m_pAbove)
        m_pAbove->Admit(cost, LogLineKind::BULK);
    m_nLinesLeftOut = 0;
    m_nChecksLeftOut = 0;
    // The count is paid here without a room check, so it can push this level into debt.
    Spend(static_cast<double>(cost));
    LogError(text);
}

} // namespace server
} // namespace velmoran
