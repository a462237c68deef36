#include "server/TextDrops.h"

#include "core/Log.h"
#include "core/ScopedLogCharge.h"
#include "server/LogAllowance.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using velmoran::server::LogAllowance;
using velmoran::server::TextDrops;

namespace {

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The drops are noted while the server works for the sender, whose log
// allowance a flood has used up: the line still comes, once an interval,
// and names the receiver.
TEST(TextDropsTest, TheLineComesWhenTheSenderMayLogNoMore)
{
    LogCapture log;
    LogAllowance sender(3);
    const ScopedLogCharge charge(sender);
    const std::string filler(1000, 'x');
    for (int i = 0; i < 200; ++i)
        LogInfo(filler);
    ASSERT_GT(sender.GetLinesLeftOut(), 0u);
    // A record is paid for into debt: no bulk line fits for a while.
    LogRecord(std::string(20000, 'r'));
    log.Clear();

    TextDrops drops;
    drops.Note(7);
    drops.Note(7);
    drops.Note(9);
    EXPECT_EQ(1u, Count(log.Text(), "dropped for #7 since the last such line.")) << log.Text();
    EXPECT_EQ(1u, Count(log.Text(), "not delivered")) << log.Text();
    EXPECT_EQ(3u, drops.GetTotal());
}

} // namespace
