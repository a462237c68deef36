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

// What one connection, the connections of one address together, or all
// connections together may make the server log: log bytes, and for a
// connection failed-check reports too, each have a rate and a burst. Bulk
// lines past them are left out and counted, and the count is logged with
// the next admitted line or when the connection ends, once the holder above
// has room for it. Records of acts are never left out: they are paid for,
// even into debt, so that what follows them is cut instead. A connection's
// lines draw from its address's allowance as well, and an address's from
// all connections' (whose rate is the log's bound, GetLogBound), so that a
// peer that connects and closes without end, or logs through many
// connections or addresses, is held to its share. Owned by the command
// thread.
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
    // All connections: the log's bound a second, this many seconds of it at once.
    static constexpr double ALL_BURST_SECONDS = 10;

    // One connection's.
    explicit LogAllowance(int userid);
    // The connections' of `address` (its dotted text) together.
    static std::shared_ptr<LogAllowance> ForAddress(const std::string& address);
    // All connections' together.
    static std::shared_ptr<LogAllowance> ForAll();

    // This allowance's lines draw from `above` too (a connection's from its
    // address's, an address's from all connections').
    void DrawAlsoFrom(const std::shared_ptr<LogAllowance>& above) { m_pAbove = above; }

    bool Admit(std::size_t bytes, LogLineKind kind) override;
    // Logs the count of what was left out, if anything: the connection ends.
    void Close();
    // Logs the count of what was left out once there is room for it again;
    // true when nothing is owed or left out any more, so that the allowance
    // is as good as a new one.
    bool Settle();

    std::uint64_t GetLinesLeftOut() const { return m_nLinesLeftOut; }
    std::uint64_t GetChecksLeftOut() const { return m_nChecksLeftOut; }

private:
    LogAllowance(std::string subject, std::string holder, double bytesBurst, bool countsChecks, bool followsBound);
    void Refill();
    void Spend(double bytes);
    // Whether a line of `bytes` would be admitted here and above, counting nothing.
    bool HasRoomFor(std::size_t bytes);
    void ReportLeftOut();

    // "User #<id>", "Connections from <address>", "All connections".
    const std::string m_subject;
    // Whose bound it is: "one connection", "one address's connections".
    const std::string m_holder;
    const bool m_bCountsChecks;
    // All connections': the rate is the log's bound, none without one.
    const bool m_bFollowsBound;
    double m_bytesPerSecond = BYTES_PER_SECOND;
    double m_bytesBurst;
    std::shared_ptr<LogAllowance> m_pAbove;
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
