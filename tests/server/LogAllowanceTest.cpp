#include "server/LogAllowance.h"

#include "core/Log.h"
#include "core/ScopedLogCharge.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using velmoran::server::LogAllowance;

namespace {

// Connections of one address draw from its allowance as well as their own:
// however many there are, together they log no more than the address may,
// and what each could not log is counted where it was refused.
TEST(LogAllowanceTest, ConnectionsOfOneAddressShareItsAllowance)
{
    LogCapture log;
    std::shared_ptr<LogAllowance> address = LogAllowance::ForAddress("10.0.0.1");
    LogAllowance first(1);
    LogAllowance second(2);
    first.DrawAlsoFrom(address);
    second.DrawAlsoFrom(address);

    const std::string text(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    size_t written = 0;
    for (int i = 0; i < 200; ++i)
    {
        for (LogAllowance* connection : {&first, &second})
        {
            const ScopedLogCharge charge(*connection);
            LogInfo(text);
            // Not copying what was captured before keeps the loop quick on a slow build.
            written += log.Text().size();
            log.Clear();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each of the two alone could have logged its own burst.
    EXPECT_LE(static_cast<double>(written),
              LogAllowance::ADDRESS_BYTES_BURST + LogAllowance::BYTES_PER_SECOND * seconds + 2 * text.size());
    EXPECT_GT(static_cast<double>(written), LogAllowance::BYTES_BURST);
    EXPECT_GT(address->GetLinesLeftOut(), 0u);

    // The count is logged once there is room again.
    const uint64_t leftOut = address->GetLinesLeftOut();
    log.Clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.Text().empty() && std::chrono::steady_clock::now() < end)
    {
        address->Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(std::string::npos, log.Text().find("Connections from 10.0.0.1: " + std::to_string(leftOut) +
                                                 " log lines left out, past what one address's connections may log."))
        << log.Text();
}

// The record of an act is written however much its connection and address
// have logged, and it is paid for: the bulk after it is cut.
TEST(LogAllowanceTest, ARecordIsNeverLeftOutAndIsPaidFor)
{
    LogCapture log;
    std::shared_ptr<LogAllowance> address = LogAllowance::ForAddress("10.0.0.2");
    LogAllowance connection(7);
    connection.DrawAlsoFrom(address);
    const ScopedLogCharge charge(connection);
    const std::string filler(100, 'f');
    for (int i = 0; i < 3000; ++i)
        LogInfo(filler);
    ASSERT_GT(connection.GetLinesLeftOut(), 0u);
    LogRecord("User #7 deleted file: \"a\".");
    EXPECT_NE(std::string::npos, log.Text().find("User #7 deleted file: \"a\".")) << log.Text().size();

    // A burst of records runs the allowance into debt: bulk waits, records do not.
    for (int i = 0; i < 1000; ++i)
        LogRecord("User #7 kicked by #7 " + filler);
    log.Clear();
    LogInfo("bulk after the records");
    LogRecord("one more record");
    EXPECT_EQ(std::string::npos, log.Text().find("bulk after the records")) << log.Text();
    EXPECT_NE(std::string::npos, log.Text().find("one more record")) << log.Text();
}

// Many addresses, each within its own allowance, are held together to the
// log's bound; what was cut is said in one line once there is room again,
// and a record still goes through.
TEST(LogAllowanceTest, AllConnectionsTogetherAreHeldToTheLogsBound)
{
    LogCapture log;
    const double BOUND = 2000;
    SetLogBound(BOUND);
    std::shared_ptr<LogAllowance> all = LogAllowance::ForAll();
    const int ADDRESSES = 20;
    std::vector<std::shared_ptr<LogAllowance>> addresses;
    std::vector<std::unique_ptr<LogAllowance>> connections;
    for (int i = 0; i < ADDRESSES; ++i)
    {
        addresses.push_back(LogAllowance::ForAddress("10.1.0." + std::to_string(i)));
        addresses.back()->DrawAlsoFrom(all);
        connections.emplace_back(new LogAllowance(100 + i));
        connections.back()->DrawAlsoFrom(addresses.back());
    }

    const std::string text(200, 'x');
    const auto start = std::chrono::steady_clock::now();
    size_t written = 0;
    for (int round = 0; round < 20; ++round)
    {
        for (auto& connection : connections)
        {
            const ScopedLogCharge charge(*connection);
            LogInfo(text);
            written += log.Text().size();
            log.Clear();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each address alone could have logged all of its lines.
    EXPECT_LE(static_cast<double>(written),
              BOUND * LogAllowance::ALL_BURST_SECONDS + BOUND * seconds + 2 * (text.size() + 40));
    EXPECT_GT(all->GetLinesLeftOut(), 0u);
    {
        const ScopedLogCharge charge(*connections.front());
        LogRecord("IP address: 10.1.0.5 banned by #1.");
    }
    EXPECT_NE(std::string::npos, log.Text().find("IP address: 10.1.0.5 banned by #1."));

    // Paid into debt by the record, the bound has room for the count again
    // within a few seconds.
    const uint64_t leftOut = all->GetLinesLeftOut();
    log.Clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.Text().find("All connections: ") == std::string::npos && std::chrono::steady_clock::now() < end)
    {
        all->Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SetLogBound(0);
    EXPECT_NE(std::string::npos, log.Text().find("All connections: " + std::to_string(leftOut) +
                                                 " log lines left out, past what all connections together may log."))
        << log.Text();
}

} // namespace
