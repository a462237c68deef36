#ifndef VELMORAN_SERVER_LOGALLOWANCE_H
#define VELMORAN_SERVER_LOGALLOWANCE_H

#include "core/LogCharge.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmoran {
namespace server {

// What one connection may make the server log: its log bytes and its
// failed-check reports each have a rate and a burst. Lines past them are
// left out and counted, and the count is logged with the connection's next
// admitted line or when it ends. Owned by the command thread.
class LogAllowance : public LogCharge
{
public:
    // Together with the burst, no second holds more than 100 KB of one
    // connection's lines.
    static constexpr double BYTES_PER_SECOND = 32 * 1024;
    static constexpr double BYTES_BURST = 64 * 1024;
    static constexpr double FAILED_CHECKS_PER_SECOND = 2;
    static constexpr double FAILED_CHECKS_BURST = 4;

    explicit LogAllowance(int userid);

    bool Admit(std::size_t bytes, bool failedCheck) override;
    // Logs the count of what was left out, if anything: the connection ends.
    void Close();

    std::uint64_t GetLinesLeftOut() const { return m_nLinesLeftOut; }
    std::uint64_t GetChecksLeftOut() const { return m_nChecksLeftOut; }

private:
    void Refill();
    void ReportLeftOut();

    const int m_nUserID;
    double m_bytes = BYTES_BURST;
    double m_checks = FAILED_CHECKS_BURST;
    std::chrono::steady_clock::time_point m_time;
    // Left out since the last count was logged.
    std::uint64_t m_nLinesLeftOut = 0;
    std::uint64_t m_nChecksLeftOut = 0;
};

} // namespace server
} // namespace velmoran

#endif
