/*
 * Checks that vqassert writes exactly one line to the log and then returns, so the caller goes on.
 * The line is a timestamp followed by the failed expression, file and line. VQASSERT writes
 * nothing while its condition holds.
 */
#include "core/vqassert.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cctype>

TEST(vqassert, WritesOneTimestampedLineAndGoesOn)
{
    LogCapture log;
    int reached = 0;
    // Reaching the increment shows that a failed check does not stop the program.
    vqassert("x > 0", "a", 7);
    ++reached;
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, reached);
    // "Mon Dec 14 2026 14:53:38.123456 " then the report.
    const std::string pattern = "AAA AAA 00 0000 00:00:00.000000 ";
    const std::string report = "Failed assertion x > 0 in file a at line 7";
    ASSERT_EQ(pattern.size() + report.size(), lines[0].size()) << lines[0];
    for (size_t i = 0; i < pattern.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(lines[0][i]);
        // A position marked 'A' must hold a letter and one marked '0' a digit, and every other
        // character must match exactly, so any day, month, date and time is accepted.
        bool ok = pattern[i] == 'A' ? std::isalpha(c) != 0
                : pattern[i] == '0' ? std::isdigit(c) != 0
                : lines[0][i] == pattern[i];
        EXPECT_TRUE(ok) << "at " << i << ": " << lines[0];
    }
    EXPECT_EQ(report, lines[0].substr(pattern.size()));
}

TEST(vqassert, MacroReportsOnlyFailedChecks)
{
    LogCapture log;
    int value = 1;
    VQASSERT(value == 1);
    EXPECT_EQ("", log.Text());
    VQASSERT(value == 2);
    EXPECT_NE(std::string::npos, log.Text().find("Failed assertion value == 2 in file "));
}
