#include "core/vqassert.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <regex>

TEST(vqassert, WritesOneTimestampedLineAndGoesOn)
{
    LogCapture log;
    int reached = 0;
    vqassert("x > 0", "a", 7);
    ++reached;
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, reached);
    EXPECT_TRUE(std::regex_match(lines[0],
        std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{4} \d{2}:\d{2}:\d{2}\.\d{6} )"
                   R"(Failed assertion x > 0 in file a at line 7)")))
        << lines[0];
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
