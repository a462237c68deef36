#ifndef VELMORAN_SERVER_LOGALLOWANCE_H
#define VELMORAN_SERVER_LOGALLOWANCE_H

#include "core/LogCharge.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmoran {
namespace server {

// What one connection, or all the connections of one address together,
// may make the server log: log bytes, and for a connection failed-check
// reports too, each have a rate and a burst. Lines past them are left out
// and counted, and the count is logged with the next admitted line or when
// the connection ends. A connection's lines draw from its address's
// allowance as well, so that a peer that connects and closes without end,
// or logs through many connections, is held to one address's share. Owned
// by the command thread.
class LogAllowance : public LogCharge
{
public:
    // Together with the burst, no second holds more than 100 KB of one
    // connection's lines.
    static constexpr double BYTES_PER_SECOND = 32 * 1024;
    static constexpr double BYTES_BURST = 64 * 1024;
    static constexpr double FAILED_CHECKS_PER_SECOND = 2;
    static constexpr double FAILED_CHECKS_BURST = 4;
    // An address: no second holds more than 100 KB of its lines either, and
    // a lone connection meets its own bound first.
    static constexpr double ADDRESS_BYTES_BURST = 68 * 1024;

    // One connection's.
    explicit LogAllowance(int userid);
    // The connections' of `address` (its dotted text) together.
    static std::shared_ptr<LogAllowance> ForAddress(const std::string& address);

    // This connection's lines draw from `address` too.
    void DrawAlsoFrom(const std::shared_ptr<LogAllowance>& address) { m_pAddress = address; }

    bool Admit(std::size_t bytes, bool failedCheck) override;
    // Logs the count of what was left out, if anything: the connection ends.
    void Close();
    // Logs the count of what was left out once there is room for it again;
    // true when nothing is owed or left out any more, so that the allowance
    // is as good as a new one.
    bool Settle();

    std::uint64_t GetLinesLeftOut() const { return m_nLinesLeftOut; }
    std::uint64_t GetChecksLeftOut() const { return m_nChecksLeftOut; }

private:
    LogAllowance(std::string subject, std::string holder, double bytesBurst, bool countsChecks);
    void Refill();
    void ReportLeftOut();

    // "User #<id>", "Connections from <address>".
    const std::string m_subject;
    // Whose bound it is: "one connection", "one address's connections".
    const std::string m_holder;
    const double m_bytesBurst;
    const bool m_bCountsChecks;
    std::shared_ptr<LogAllowance> m_pAddress;
    double m_bytes;
    double m_checks = FAILED_CHECKS_BURST;
    std::chrono::steady_clock::time_point m_time;
    // Left out since the last count was logged.
    std::uint64_t m_nLinesLeftOut = 0;
    std::uint64_t m_nChecksLeftOut = 0;
};

} // namespace server
} // namespace velmoran

#endif
