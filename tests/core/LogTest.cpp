#include "core/Log.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogTest, ControlCharactersAreEscaped)
{
    struct Case
    {
        std::string text;
        std::string escaped;
    };
    // The NUL case needs an explicit length to keep its zero byte. A UTF-8 lead byte cut off at
    // the end is kept as it is.
    const Case kCases[] = {
        {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay"},
        {std::string("nick\0 logged in.", 16), "nick\\x00 logged in."},
        {"back\bspace, tab\t, vt\v, esc\x1b[2J, del\x7f", "back\\x08space, tab\\x09, vt\\x0b, esc\\x1b[2J, del\\x7f"},
        {"two\r\nlines", "two\\x0d\\x0alines"},
        {"csi \xc2\x9b" "2J, nbsp \xc2\xa0, \xc3\xa9t\xc3\xa9", "csi \\u009b2J, nbsp \xc2\xa0, \xc3\xa9t\xc3\xa9"},
        {"cut \xc2", "cut \xc2"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(EscapeLogText(c.text), c.escaped);
    }
}

TEST(LogTest, EveryLineIsWrittenWholeAndAlone)
{
    LogCapture log;
    LogInfo(std::string("User #1 name: \"a\0b\x1b[1A\" logged in.", 35));
    LogError("error\nforged line");
    // LogErrorText splits its text at the newline into separate lines, each escaped, so three
    // calls give four lines.
    LogErrorText("first line\nsecond line\x07");
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u) << log.Text();
    EXPECT_NE(lines[0].find(" User #1 name: \"a\\x00b\\x1b[1A\" logged in."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" error\\x0aforged line"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "first line");
    EXPECT_EQ(lines[3], "second line\\x07");
}

TEST(LogTest, AnOverlongLineLosesItsMiddleNotItsEnd)
{
    LogCapture log;
    // Each of the 4000 escape bytes becomes four characters, far past the limit. The middle is
    // replaced by " [...] ", while the start and the final "\x1b end." survive.
    LogInfo("start " + std::string(4000, '\x1b') + " end.");
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), static_cast<size_t>(ACE_MAXLOGMSGLEN));
    EXPECT_NE(lines[0].find(" start \\x1b"), std::string::npos);
    EXPECT_NE(lines[0].find(" [...] "), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), "\\x1b end.");
}

} // namespace
