#include "server/LogAllowance.h"

#include "core/Log.h"
#include "core/ScopedLogCharge.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
            const size_t before = log.Text().size();
            LogInfo(text);
            written += log.Text().size() - before;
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

} // namespace
