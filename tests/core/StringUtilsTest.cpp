/*
 * Checks the string helpers against tables of cases: number parsing and printing, substring
 * replacement, case-insensitive comparison, tokenizing, path cleanup, version ordering, date text
 * and hex. Each table loop wraps its row in SCOPED_TRACE, so a failing expectation names the input
 * that caused it. The last test checks that the reactor from CreateSelectReactor dispatches a
 * timer.
 */
#include "core/StringUtils.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace {

// Parsing skips leading spaces, takes an optional sign and stops at the first non-digit, so " -3x"
// gives -3 and text with no digits gives 0. Values beyond int range clamp to INT_MAX or INT_MIN
// instead of wrapping.
TEST(StringUtils, NumberConversions)
{
    struct IntCase { const char* text; int value; };
    const IntCase kInts[] = {
        {"12", 12},      {" -3x", -3},          {"+7", 7},
        {"abc", 0},      {"", 0},               {"2147483647", INT_MAX},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"4294967297", INT_MAX},
    };
    for (const IntCase& c : kInts)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, StrToInt(c.text));
    }
    EXPECT_EQ("-5", IntToStr(-5));
    EXPECT_EQ("-2147483648", IntToStr(INT_MIN));

    struct Int64Case { const char* text; std::int64_t value; };
    // The 64-bit parser follows the same rules; 1 << 40 needs more than 32 bits, so it comes back
    // whole only if no step narrows it.
    const Int64Case kInt64s[] = {
        {"1099511627776", std::int64_t(1) << 40},
        {" -12x", -12},
        {"abc", 0},
        {"", 0},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const Int64Case& c : kInt64s)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, StrToInt64(c.text));
    }
    EXPECT_EQ("-9223372036854775808", Int64ToStr(INT64_MIN));
    EXPECT_EQ("0", Int64ToStr(0));
}

// Each search resumes after the inserted text, so replacing "a" with "aa" in "aaa" gives six
// characters instead of looping. Matches do not overlap, so "aaaa" holds two "aa" and becomes
// "aa". An empty search string leaves the text alone.
TEST(StringUtils, ReplaceAllNeverSearchesInsertedText)
{
    struct Case { const char* text; const char* what; const char* with; const char* result; };
    const Case kCases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"aaaa", "aa", "a", "aa"},
        {"abcabc", "bc", "", "aa"},
        {"a.b.c", ".", "..", "a..b..c"},
        {"xx", "xx", "y", "y"},
        {"none", "z", "y", "none"},
        {"keep", "", "y", "keep"},
        {"", "a", "b", ""},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::string(c.text) + " / " + c.what + " / " + c.with);
        std::string s = c.text;
        ReplaceAll(s, c.what, c.with);
        EXPECT_EQ(c.result, s);
    }
}

TEST(StringUtils, CaseInsensitiveComparison)
{
    EXPECT_TRUE(EqualsNoCase("Admin", "aDMIN"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("a", "ab"));
    EXPECT_FALSE(EqualsNoCase("/op", "/oq"));
    EXPECT_TRUE(EqualsNoCase(std::wstring(L"Ping"), std::wstring(L"PING")));
    EXPECT_FALSE(EqualsNoCase(std::wstring(L"Ping"), std::wstring(L"Pong")));
    EXPECT_EQ("mixed case 1/2", ToLower("MiXeD CASE 1/2"));
    EXPECT_EQ(L"mixed", ToLower(std::wstring(L"MiXeD")));
}

// Any character in the delimiter set splits the text, and runs of delimiters yield no empty
// tokens: "a,b;;c" with ",;" gives three. An empty set returns the whole text as one token.
TEST(StringUtils, TokenizeDropsEmptyRuns)
{
    struct Case { const char* text; const char* delimiters; std::vector<std::string> tokens; };
    const Case kCases[] = {
        {"  a  b ", " ", {"a", "b"}},
        {"a", " ", {"a"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"abc", "", {"abc"}},
        {"2026/03/07 09:05", "/ :", {"2026", "03", "07", "09", "05"}},
        {"/op  secret", " ", {"/op", "secret"}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.tokens, Tokenize(c.text, c.delimiters));
    }
}

TEST(StringUtils, PathsAndFileNames)
{
    struct FixCase { const char* path; const char* fixed; };
    // FixPath collapses repeated slashes and drops a trailing one, so a path of only slashes
    // becomes empty, while the leading slash of "/a" stays.
    const FixCase kFixes[] = {
        {"/srv//files/", "/srv/files"}, {"a//b///", "a/b"}, {"/", ""}, {"//", ""},
        {"", ""},                       {"a", "a"},         {"/a", "/a"}, {"a/b/", "a/b"},
    };
    for (const FixCase& c : kFixes)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.fixed, FixPath(c.path));
    }

    struct NameCase { const char* path; bool ok; const char* name; };
    // Only an empty path fails, and then the output keeps its old value, which the "untouched"
    // sentinel shows; "dir/" succeeds with an empty name.
    const NameCase kNames[] = {
        {"", false, "untouched"},
        {"dir/file.txt", true, "file.txt"},
        {"/a/b/c", true, "c"},
        {"file", true, "file"},
        {"dir/", true, ""},
    };
    for (const NameCase& c : kNames)
    {
        SCOPED_TRACE(c.path);
        std::string name = "untouched";
        EXPECT_EQ(c.ok, ExtractFileName(c.path, name));
        EXPECT_EQ(c.name, name);
    }
}

TEST(StringUtils, VersionSameOrNewer)
{
    struct Case { const char* version; const char* than; bool result; };
    // Parts compare as numbers, so "3.10" is newer than "3.9" although it sorts lower as text. An
    // empty version is never the same or newer.
    const Case kCases[] = {
        {"3.9", "3.6", true},
        {"3.6", "3.6", true},
        {"3.0", "3.6", false},
        {"3.10", "3.9", true},
        {"3.5", "3.8", false},
        {"3.9", "3.0", true},
        {"4.0", "3.6", true},   // a greater major number is newer
        {"10.0", "9.9", true},
        {"3.6", "4.0", false},
        {"2.9", "3.0", false},
        {"3", "3.6", false},
        {"3.6", "3", true},
        {"0.5", "3", false},
        {"3", "4", true},
        {"", "3.5", false},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::string(c.version) + " vs " + c.than);
        EXPECT_EQ(c.result, VersionSameOrNewer(c.version, c.than));
    }
}

TEST(StringUtils, DateTimeTextRoundTrip)
{
    // tm_mon counts from 0, so 2 is March; tm_isdst of -1 lets mktime decide whether daylight
    // saving applies.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_isdst = -1;
    std::time_t when = mktime(&local);
    ASSERT_NE(static_cast<std::time_t>(-1), when);
    EXPECT_EQ("2026/03/07 09:05", DateTimeToString(when));
    EXPECT_EQ("2026/03/07 09:05", DateTimeToString(when + 59)); // seconds are not shown

    std::tm parsed{};
    ASSERT_TRUE(StringToDateTime("2026/03/07 09:05", parsed));
    EXPECT_EQ(2026 - 1900, parsed.tm_year);
    EXPECT_EQ(2, parsed.tm_mon);
    EXPECT_EQ(7, parsed.tm_mday);
    EXPECT_EQ(9, parsed.tm_hour);
    EXPECT_EQ(5, parsed.tm_min);
    EXPECT_EQ(0, parsed.tm_sec);
    EXPECT_EQ(when, mktime(&parsed));

    // tm_year of 1 marks the struct, so each rejected form (no time, empty, or with seconds) must
    // leave it unchanged.
    std::tm untouched{};
    untouched.tm_year = 1;
    EXPECT_FALSE(StringToDateTime("2026/03/07", untouched));
    EXPECT_FALSE(StringToDateTime("", untouched));
    EXPECT_FALSE(StringToDateTime("2026/03/07 09:05:00", untouched));
    EXPECT_EQ(1, untouched.tm_year);
}

TEST(StringUtils, HexRoundTrip)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xab, 0xff, 0x10};
    // Output is lowercase, two digits per byte, keeping leading zeros.
    EXPECT_EQ("000fabff10", BytesToHex(bytes, sizeof(bytes)));
    EXPECT_EQ("", BytesToHex(bytes, 0));

    // back starts non-empty to show that HexToBytes replaces its contents. Uppercase digits are
    // accepted, and an odd trailing digit is dropped, so "abc" gives only 0xab.
    std::vector<unsigned char> back = {9, 9};
    HexToBytes("000fABff10", back);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof(bytes)), back);
    HexToBytes("abc", back);
    EXPECT_EQ(std::vector<unsigned char>{0xab}, back);
}

class CountingTimer : public ACE_Event_Handler
{
public:
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        ++m_nCalls;
        return 0;
    }
    int m_nCalls = 0;
};

TEST(StringUtils, CreateSelectReactorRunsTimers)
{
    std::unique_ptr<ACE_Reactor> reactor(CreateSelectReactor());
    ASSERT_NE(nullptr, reactor.get());
    CountingTimer timer;
    ASSERT_NE(-1, reactor->schedule_timer(&timer, nullptr, ACE_Time_Value::zero));
    // A zero-delay one-shot timer should fire on the first pass; up to 50 passes of 100 ms give a
    // slow machine five seconds.
    for (int pass = 0; pass < 50 && timer.m_nCalls == 0; ++pass)
    {
        ACE_Time_Value wait(0, 100000);
        reactor->handle_events(wait);
    }
    EXPECT_EQ(1, timer.m_nCalls);
    // timer is destroyed before reactor, so it is cancelled here so that the reactor holds no
    // pointer to it once it is gone.
    reactor->cancel_timer(&timer);
}

} // namespace
