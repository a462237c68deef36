/*
 * Tests the text protocol helpers that cut command lines out of a receive buffer and read the
 * command name and its key=value properties. It also tests the typed getters, the builders that
 * write those values, escaping, and channel path comparison. Each typed case is written once in
 * ASCII and run for both char and wchar_t, converting through Text and Narrow. Parses that trip an
 * internal assertion are caught through LogCapture and counted. Two tests feed thousands of texts
 * from a fixed-seed generator: one checks that unescape undoes escape, and one compares unescape
 * with a stepwise reference.
 */
#include "core/Commands.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The cases are written once in ASCII and run in the server's narrow form and
// the client's wide form.
template <typename C>
std::basic_string<C> Text(const std::string& ascii)
{
    // Widens each byte to one code unit, so only ASCII input keeps its meaning. Explicit-length
    // texts containing NUL pass through as well.
    return std::basic_string<C>(ascii.begin(), ascii.end());
}

template <typename C>
std::string Narrow(const std::basic_string<C>& text)
{
    // Casts each unit back to char, which keeps only ASCII results intact. Non-ASCII results are
    // compared as wide strings in CommandsWide instead.
    std::string narrow;
    for (C c : text)
        narrow += static_cast<char>(c);
    return narrow;
}

int CountReports(const LogCapture& log)
{
    // Counts captured lines carrying the assertion marker, so a case can demand exactly one report
    // rather than merely some.
    int count = 0;
    for (const std::string& line : log.Lines())
        count += line.find("Failed assertion ") != std::string::npos ? 1 : 0;
    return count;
}

// A fixed generator, so a failing text comes back on every run.
class TextGenerator
{
public:
    // The same seed always yields the same sequence, which is what makes the seeds 7 and 20260314
    // below reproducible.
    explicit TextGenerator(std::uint32_t seed) : m_state(seed) {}

    std::uint32_t Next()
    {
        // Takes a linear congruential step; the unsigned multiply and add wrap modulo 2^32 by the
        // language rules.
        m_state = m_state * 1664525u + 1013904223u;
        // Drops the low 8 bits, which cycle with short periods in this kind of generator. From
        // seed 7 the state becomes 1025555898 and the result 4006077.
        return m_state >> 8;
    }

    std::string Make(const std::string& alphabet, std::size_t maxLength)
    {
        // Picks a length from 0 to maxLength inclusive. With maxLength 16 and the first value from
        // seed 7, 4006077 % 17 gives a length of 10.
        std::size_t length = Next() % (maxLength + 1);
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += alphabet[Next() % alphabet.size()];
        return text;
    }

private:
    // Holds the last state, advanced in place by each Next call.
    std::uint32_t m_state;
};

// The explicit length 16 keeps the embedded NUL and the final x, which the plain char pointer
// constructor would cut off. Three of the sixteen characters are backslashes and several are n, r
// and quote, so escape pairs and backslash runs of both parities come up often.
const std::string kEscapeAlphabet("\\\\\\\"\r\nnnrr\"a \t\0x", 16);

// The unescape rule spelt out step by step: three passes for \n, \r and \",
// each leaving a pair alone when an odd number of backslashes precedes it,
// then every double backslash to one.
std::string ReferenceUnescape(const std::string& text)
{
    std::string current = text;
    // Order matters: the backslash-n pass runs before the backslash-r and backslash-quote passes,
    // and backslash pairs collapse only after all three passes. That way an escaped backslash
    // followed by n keeps its n.
    const std::pair<char, char> pairs[] = {{'n', '\n'}, {'r', '\r'}, {'"', '"'}};
    for (const auto& pair : pairs)
    {
        std::string next;
        std::size_t i = 0;
        while (i < current.size())
        {
            // A candidate pair is a backslash directly followed by this pass's letter; a backslash
            // at the very end never matches.
            if (current[i] == '\\' && i + 1 < current.size() && current[i + 1] == pair.first)
            {
                std::size_t before = 0;
                // Counts the run of backslashes right before position i. An even count means the
                // backslash at i starts its own escape; an odd count means it is the second half
                // of an escaped backslash. Example: for backslash, backslash, n, at i = 1 the
                // count is 1, so the pair is kept and the final step turns the text into
                // backslash, n.
                for (std::size_t k = i; k > 0 && current[k - 1] == '\\'; --k)
                    ++before;
                if (before % 2 == 0)
                    next += pair.second;
                else
                    next.append(current, i, 2);
                // Both characters are consumed either way, so a replaced character is never
                // rescanned within the same pass.
                i += 2;
            }
            else
            {
                next += current[i++];
            }
        }
        current = next;
    }
    std::string result;
    for (std::size_t i = 0; i < current.size(); ++i)
    {
        result += current[i];
        // Collapses each backslash pair into one and skips its second half, so a run of three
        // becomes two and a lone trailing backslash stays.
        if (current[i] == '\\' && i + 1 < current.size() && current[i + 1] == '\\')
            ++i;
    }
    return result;
}

template <typename C>
class CommandsTest : public ::testing::Test
{
protected:
    using String = std::basic_string<C>;
    // Converts an ASCII literal to the string type under test.
    static String T(const std::string& ascii) { return Text<C>(ascii); }
};

using CharTypes = ::testing::Types<char, wchar_t>;
// Runs every TYPED_TEST below once per listed character type.
TYPED_TEST_SUITE(CommandsTest, CharTypes);

TYPED_TEST(CommandsTest, ExtractCommandLineCutsAtTheFirstLineFeed)
{
    struct Case { const char* input; bool ok; const char* line; const char* remainder; };
    // A line ends at the first LF and keeps it, along with any CR before it. Without an LF the
    // call returns false and leaves both outputs as they were, which the preset texts below
    // reveal.
    const Case kCases[] = {
        {"a\r\nb", true, "a\r\n", "b"},
        {"ab", false, "old line", "old rest"},
        {"", false, "old line", "old rest"},
        {"\n", true, "\n", ""},
        {"x\ny\nz", true, "x\n", "y\nz"},
        {"login nickname=\"x\"\r\n", true, "login nickname=\"x\"\r\n", ""},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.input);
        auto input = this->T(c.input);
        auto line = this->T("old line");
        auto remainder = this->T("old rest");
        EXPECT_EQ(c.ok, ExtractCommandLine(input, line, remainder));
        EXPECT_EQ(c.line, Narrow(line));
        EXPECT_EQ(c.remainder, Narrow(remainder));
        // The source buffer itself stays unchanged in this overload.
        EXPECT_EQ(c.input, Narrow(input));
    }
}

// ExtractCommandLine also works by position, advancing pos past each line taken. It also works in
// place, with the buffer passed as both input and remainder.
TYPED_TEST(CommandsTest, ExtractCommandLineWalksABufferInPlaceOrByPosition)
{
    auto buffer = this->T("ping\r\njoin channel=\"/a/\"\r\nquit\r\npart");
    const std::vector<std::string> expected = {"ping\r\n", "join channel=\"/a/\"\r\n", "quit\r\n"};

    std::vector<std::string> byPosition;
    std::size_t pos = 0;
    for (typename TestFixture::String line; ExtractCommandLine(buffer, pos, line);)
        byPosition.push_back(Narrow(line));
    EXPECT_EQ(expected, byPosition);
    // pos stops at the start of the unfinished last line.
    EXPECT_EQ("part", Narrow(buffer.substr(pos)));

    std::vector<std::string> inPlace;
    // Passing the same string as input and remainder is accepted: after each call the buffer holds
    // only what follows the line taken.
    for (typename TestFixture::String line; ExtractCommandLine(buffer, line, buffer);)
        inPlace.push_back(Narrow(line));
    EXPECT_EQ(expected, inPlace);
    EXPECT_EQ("part", Narrow(buffer));

    // A position past the end returns false without touching the output.
    std::size_t past = 100;
    typename TestFixture::String untouched = this->T("kept");
    EXPECT_FALSE(ExtractCommandLine(buffer, past, untouched));
    EXPECT_EQ("kept", Narrow(untouched));
}

TYPED_TEST(CommandsTest, GetCommandAndStripLineEnd)
{
    struct CommandCase { const char* line; bool ok; const char* cmd; };
    // The command is the text before the first blank or line end. A line that starts with a blank,
    // or has nothing before its line end, yields false and leaves cmd untouched.
    const CommandCase kCommands[] = {
        {"login nickname=\"x\"\r\n", true, "login"},
        {"ping\r\n", true, "ping"},
        {"ping", true, "ping"},
        {"quit\n", true, "quit"},
        {" x=1", false, "none"},
        {"\r\n", false, "none"},
        {"", false, "none"},
    };
    for (const CommandCase& c : kCommands)
    {
        SCOPED_TRACE(c.line);
        auto cmd = this->T("none");
        EXPECT_EQ(c.ok, GetCommand(this->T(c.line), cmd));
        EXPECT_EQ(c.cmd, Narrow(cmd));
    }

    struct StripCase { const char* line; const char* stripped; };
    // One trailing CRLF or LF is removed, and a lone CR stays. A line of only an LF comes back
    // unchanged, while CRLF alone becomes empty. Of two CRLFs, only the last goes.
    const StripCase kStrips[] = {
        {"ping\r\n", "ping"}, {"ping\n", "ping"}, {"ping\r", "ping\r"}, {"ping", "ping"},
        {"\r\n", ""},         {"\n", "\n"},       {"", ""},             {"a\r\n\r\n", "a\r\n"},
    };
    for (const StripCase& c : kStrips)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.stripped, Narrow(StripLineEnd(this->T(c.line))));
    }
}

TYPED_TEST(CommandsTest, SkipWhitespacePassesBlanksCrAndLfOnly)
{
    auto text = this->T("a \r\n\tb  ");
    // Position 0 is not blank, so it comes back unchanged.
    EXPECT_EQ(0u, SkipWhitespace(0, text));
    EXPECT_EQ(4u, SkipWhitespace(1, text));  // stops at the tab
    EXPECT_EQ(8u, SkipWhitespace(6, text));  // only blanks left: the length
    EXPECT_EQ(8u, SkipWhitespace(8, text));
    // A start past the end is returned as given, not clamped to 8.
    EXPECT_EQ(20u, SkipWhitespace(20, text));
}

struct ParseCase
{
    const char* line;
    bool ok;
    // Expected map contents in any order; the test sorts them before comparing, since the map
    // iterates by key. A failed parse may still keep the pairs read before the error.
    std::vector<std::pair<std::string, std::string>> properties;
    // What HasSyntaxError must say about the same line. This differs from !ok: a bare "ping" with
    // CRLF fails to parse without being a syntax error.
    bool syntaxError;
    const char* report; // the failed check the parse reports, or nullptr
};

// A command with no blank after it fails, while trailing blanks alone succeed with an empty map. A
// tab is not a separator, so it joins the name. In a= b=1 the blanks after '=' are skipped and
// "b=1" becomes a's value. The character after a closing quote is consumed, so in a="x"b=1 the b
// is lost and an empty name gets 1. A repeated name keeps the last value and logs one report, and
// names are case-sensitive.
const ParseCase kParseCases[] = {
    {"ping\r\n", false, {}, false, nullptr},
    {"ping \r\n", true, {}, false, nullptr},
    {"ping   ", true, {}, false, nullptr},
    {"", false, {}, false, nullptr},
    {"cmd\tx=1\r\n", false, {}, false, nullptr},
    {"cmd a=1 b=\"x y\" c=[1,2]\r\n", true, {{"a", "1"}, {"b", "x y"}, {"c", "1,2"}}, false, nullptr},
    {"cmd a = 5\r\n", true, {{"a", "5"}}, false, nullptr},
    {"cmd a\r\n=\r\n5\r\n", true, {{"a\r\n", "5"}}, false,  // CR and LF belong to the name
     "szInput.find('\\n') == szInput.rfind('\\n')"},
    {"cmd a=\r\n", false, {}, true, nullptr},
    {"cmd a=   ", false, {}, true, nullptr},
    {"cmd a=\"x\r\n", false, {}, true, nullptr},
    {"cmd a=[1,2\r\n", false, {}, true, nullptr},
    {"cmd a b=1\r\n", false, {}, true, nullptr},
    {"cmd a\r\n", false, {}, true, nullptr},
    {"cmd a=1 b\r\n", false, {{"a", "1"}}, true, nullptr},
    {"cmd a= b=1\r\n", true, {{"a", "b=1"}}, false, nullptr},
    {"cmd =5\r\n", true, {{"", "5"}}, false, nullptr},
    {"cmd a=\"x\"b=1", true, {{"a", "x"}, {"", "1"}}, false, nullptr},
    {"cmd a=\"x\"  b=2\r\n", true, {{"a", "x"}, {"b", "2"}}, false, nullptr},
    {"cmd a=1 a=2\r\n", true, {{"a", "2"}}, false, "properties.find(prop) == properties.end()"},
    {"cmd Nick=1 nick=2\r\n", true, {{"Nick", "1"}, {"nick", "2"}}, false, nullptr},
    {"cmd t=\"a\\\\\\\"b\"\r\n", true, {{"t", "a\\\"b"}}, false, nullptr},
    {"cmd t=\"l1\\nl2\\r\" u=x\\ny\r\n", true, {{"t", "l1\nl2\r"}, {"u", "x\ny"}}, false, nullptr},
    {"cmd e=\"\" f=[]\r\n", true, {{"e", ""}, {"f", ""}}, false, nullptr},
    {"cmd a=[1 2] b=3\r\n", true, {{"a", "1 2"}, {"b", "3"}}, false, nullptr},
    {"cmd a=[\\]\r\n", true, {{"a", "\\"}}, false, nullptr},
    {"cmd a=\"x\\\"\r\n", false, {}, true, nullptr},
    {"cmd a=\"x\\\"", false, {}, true, nullptr},
    {"cmd a=\"x\\", false, {}, true, nullptr},
    {"cmd a\tb=1\r\n", true, {{"a\tb", "1"}}, false, nullptr},
};

TYPED_TEST(CommandsTest, ExtractPropertiesFollowsTheLineSyntax)
{
    for (const ParseCase& c : kParseCases)
    {
        SCOPED_TRACE(c.line);
        // A fresh capture per row keeps one row's reports from counting toward the next.
        LogCapture log;
        BasicPropertyMap<TypeParam> properties;
        EXPECT_EQ(c.ok, ExtractProperties(this->T(c.line), properties));

        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& entry : properties)
            got.emplace_back(Narrow(entry.first), Narrow(entry.second));
        auto expected = c.properties;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, got);

        // Requires exactly the expected number of assertion reports, zero for most rows; the full
        // log is printed on mismatch.
        EXPECT_EQ(c.report ? 1 : 0, CountReports(log)) << log.Text();
        if (c.report)
        {
            // Matches the report text around the failed check, so the right assertion is
            // identified.
            EXPECT_NE(std::string::npos,
                      log.Text().find(std::string("Failed assertion ") + c.report + " in file "))
                << log.Text();
        }

        log.Clear();
        EXPECT_EQ(c.syntaxError, HasSyntaxError(this->T(c.line)));
    }
}

TYPED_TEST(CommandsTest, IntegerGetterReadsLeadingDigitsAndSaturates)
{
    struct Case { const char* line; bool ok; int value; };
    // Trailing letters are ignored, and a non-numeric text gives 0 yet still returns true. A blank
    // inside quotes is skipped. An empty value, a missing name or an unterminated quote returns
    // false and leaves 555. Out-of-range values saturate rather than wrap: 4294967297 is 2^32 + 1,
    // which would truncate to 1, but it reads as INT_MAX.
    const Case kCases[] = {
        {"cmd x=12\r\n", true, 12},
        {"cmd x=-7\r\n", true, -7},
        {"cmd x=12abc\r\n", true, 12},
        {"cmd x=\"abc\"\r\n", true, 0},
        {"cmd x=\" 42\"\r\n", true, 42},
        {"cmd x=\"\"\r\n", false, 555},
        {"cmd y=1\r\n", false, 555},
        {"cmd x=\"1\r\n", false, 555},
        {"cmd x=2147483647\r\n", true, INT_MAX},
        {"cmd x=-2147483648\r\n", true, INT_MIN},
        {"cmd x=4294967297\r\n", true, INT_MAX},
        {"cmd x=-99999999999999999999\r\n", true, INT_MIN},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.line);
        int value = 555;
        EXPECT_EQ(c.ok, GetProperty(this->T(c.line), this->T("x"), value));
        EXPECT_EQ(c.value, value);

        bool flag = false;
        // The bool getter returns the same success and sets true exactly when the integer is
        // non-zero, so "abc" reads as false.
        EXPECT_EQ(c.ok, GetProperty(this->T(c.line), this->T("x"), flag));
        EXPECT_EQ(c.ok && c.value != 0, flag);
    }
}

TYPED_TEST(CommandsTest, TextAndInt64Getters)
{
    // One line holds every case, including escaped quotes, an empty text and the INT64 extremes.
    auto line = this->T("cmd t=\"say \\\"hi\\\"\" e=\"\" q=1048576 n=-9223372036854775808 "
                        "w=\"abc\" s=\" 12x\" big=99999999999999999999\r\n");
    typename TestFixture::String text = this->T("untouched");
    EXPECT_TRUE(GetProperty(line, this->T("t"), text));
    EXPECT_EQ("say \"hi\"", Narrow(text));
    EXPECT_TRUE(GetProperty(line, this->T("e"), text));
    EXPECT_EQ("", Narrow(text));
    text = this->T("untouched");
    // Names match case-sensitively; on a miss the text is left as it was.
    EXPECT_FALSE(GetProperty(line, this->T("T"), text));
    EXPECT_EQ("untouched", Narrow(text));

    struct Case { const char* name; bool ok; std::int64_t value; };
    // Unlike the int getter, which returns false for an empty quoted value, the 64-bit getter
    // reads e as 0 with true. A value too large saturates to INT64_MAX.
    const Case kCases[] = {
        {"q", true, 1048576},
        {"n", true, INT64_MIN},
        {"w", true, 0},
        {"e", true, 0},
        {"s", true, 12},
        {"big", true, INT64_MAX},
        {"none", false, 77},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        std::int64_t value = 77;
        EXPECT_EQ(c.ok, GetProperty(line, this->T(c.name), value));
        EXPECT_EQ(c.value, value);
    }
}

TYPED_TEST(CommandsTest, SetAndListGettersAddToTheGivenContainer)
{
    struct Case { const char* value; std::vector<int> list; };
    // Elements are comma-separated inside brackets or quotes. An empty element between commas
    // reads as 0, while a trailing empty one is dropped, and out-of-range elements saturate like
    // single integers.
    const Case kCases[] = {
        {"[]", {}},
        {"[1,,2,]", {1, 0, 2}},
        {"[,]", {0}},
        {"[12,3,3]", {12, 3, 3}},
        {"[-4]", {-4}},
        {"[5000000000,-5000000000]", {INT_MAX, INT_MIN}},
        {"\"7,8\"", {7, 8}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.value);
        auto line = this->T(std::string("cmd ops=") + c.value + "\r\n");

        // The preset 99 shows that the getter appends to the container rather than replacing it.
        std::vector<int> list = {99};
        EXPECT_TRUE(GetProperty(line, this->T("ops"), list));
        std::vector<int> expectedList = {99};
        expectedList.insert(expectedList.end(), c.list.begin(), c.list.end());
        EXPECT_EQ(expectedList, list);

        std::set<int> set = {99};
        EXPECT_TRUE(GetProperty(line, this->T("ops"), set));
        // The set form gets the same numbers with duplicates merged.
        std::set<int> expectedSet(expectedList.begin(), expectedList.end());
        EXPECT_EQ(expectedSet, set);
    }
    std::set<int> set;
    // An unclosed bracket or an absent name returns false and adds nothing.
    EXPECT_FALSE(GetProperty(this->T("cmd ops=[1,2\r\n"), this->T("ops"), set));
    EXPECT_FALSE(GetProperty(this->T("cmd ops=[1]\r\n"), this->T("other"), set));
    EXPECT_TRUE(set.empty());
}

TYPED_TEST(CommandsTest, BuildersWriteTheValueForms)
{
    using String = typename TestFixture::String;
    String line = this->T("cmd");
    // Each call appends a blank, the name, '=' and the value. Integers are written bare and bools
    // as 1 or 0. Texts are quoted and escaped, sets sorted in brackets, and vectors written in
    // their own order with duplicates kept.
    AppendProperty(this->T("userid"), 12, line);
    AppendProperty(this->T("delta"), -3, line);
    AppendProperty(this->T("static"), true, line);
    AppendProperty(this->T("hidden"), false, line);
    // 2^40 is 1099511627776, beyond 32 bits, so the 64-bit overload must be the one chosen.
    AppendProperty(this->T("diskquota"), std::int64_t(1) << 40, line);
    AppendProperty(this->T("topic"), this->T("a\"b\\c\r\n"), line);
    // A character pointer is written as a quoted text, not as a number or a flag.
    AppendProperty(this->T("literal"), Text<TypeParam>("x").c_str(), line);
    AppendProperty(this->T("empty"), String(), line);
    AppendProperty(this->T("operators"), std::set<int>{12, 3, 7}, line);
    AppendProperty(this->T("none"), std::set<int>{}, line);
    AppendProperty(this->T("list"), std::vector<int>{5, -1, 5}, line);
    EXPECT_EQ("cmd userid=12 delta=-3 static=1 hidden=0 diskquota=1099511627776"
              " topic=\"a\\\"b\\\\c\\r\\n\" literal=\"x\" empty=\"\" operators=[3,7,12]"
              " none=[] list=[5,-1,5]",
              Narrow(line));

    // The set is written in ascending order, whatever order it was given in.
    EXPECT_EQ("[3,12]", Narrow(IntSetToString<TypeParam>({12, 3})));
    EXPECT_EQ("[]", Narrow(IntSetToString<TypeParam>({})));
    EXPECT_EQ("[-2147483648]", Narrow(IntVectorToString<TypeParam>({INT_MIN})));

    // What one end builds, the other reads back.
    line += this->T("\r\n");
    // The built line parses cleanly, and each getter below returns the value written.
    EXPECT_FALSE(HasSyntaxError(line));
    int id = 0;
    std::int64_t quota = 0;
    bool isStatic = false;
    String topic;
    std::set<int> operators;
    std::vector<int> list;
    EXPECT_TRUE(GetProperty(line, this->T("userid"), id));
    EXPECT_TRUE(GetProperty(line, this->T("diskquota"), quota));
    EXPECT_TRUE(GetProperty(line, this->T("static"), isStatic));
    EXPECT_TRUE(GetProperty(line, this->T("topic"), topic));
    EXPECT_TRUE(GetProperty(line, this->T("operators"), operators));
    EXPECT_TRUE(GetProperty(line, this->T("list"), list));
    EXPECT_EQ(12, id);
    EXPECT_EQ(std::int64_t(1) << 40, quota);
    EXPECT_TRUE(isStatic);
    EXPECT_EQ("a\"b\\c\r\n", Narrow(topic));
    EXPECT_EQ((std::set<int>{3, 7, 12}), operators);
    EXPECT_EQ((std::vector<int>{5, -1, 5}), list);
}

TYPED_TEST(CommandsTest, EscapeAndUnescapeCases)
{
    struct Case { std::string text; const char* escaped; };
    // EscapeString puts a backslash before quote and backslash and writes CR and LF as backslash-r
    // and backslash-n. Tab and NUL pass unchanged, which a nullptr expectation marks; the explicit
    // length 8 keeps the trailing NUL.
    const Case kEscapes[] = {
        {"a\"b\\c\r\n", "a\\\"b\\\\c\\r\\n"},
        {"plain", "plain"},
        {std::string("tab\tnul\0", 8), nullptr},
        {"\\n", "\\\\n"},
        {"", ""},
    };
    for (const Case& c : kEscapes)
    {
        SCOPED_TRACE(c.text);
        std::string escaped = Narrow(EscapeString(this->T(c.text)));
        EXPECT_EQ(c.escaped ? std::string(c.escaped) : c.text, escaped);
    }

    struct UnescapeCase { const char* text; const char* plain; };
    // A lone trailing backslash stays. Of three backslashes, the first two collapse while the
    // third, with nothing after it, stays.
    const UnescapeCase kUnescapes[] = {
        {"\\\\n", "\\n"},        // escaped backslash, then n
        {"\\\\\\n", "\\\n"},     // escaped backslash, then LF
        {"\\t\\x", "\\t\\x"},    // unknown escapes keep their backslash
        {"\\\\\\\\", "\\\\"},
        {"end\\", "end\\"},
        {"\\\\\\", "\\\\"},
        {"\\\"q\\\"", "\"q\""},
        {"a\\rb", "a\rb"},
    };
    for (const UnescapeCase& c : kUnescapes)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.plain, Narrow(UnescapeString(this->T(c.text))));
    }
}

TYPED_TEST(CommandsTest, UnescapeUndoesEscapeOverGeneratedTexts)
{
    // The fixed seed reproduces a failing text on every run.
    TextGenerator generator(20260314);
    for (int i = 0; i < 3000; ++i)
    {
        std::string text = generator.Make(kEscapeAlphabet, 24);
        // PrintToString writes control characters in escaped form, so the failing text is readable
        // in the trace.
        SCOPED_TRACE(::testing::PrintToString(text));
        auto original = this->T(text);
        // ASSERT stops at the first failing text instead of reporting up to 3000 of them.
        ASSERT_EQ(text, Narrow(UnescapeString(EscapeString(original))));

        // And through a whole line, as the peer receives it.
        auto line = this->T("msg");
        // Through AppendProperty and GetProperty, the same text must survive quoting and escaping
        // on a whole line.
        AppendProperty(this->T("content"), original, line);
        line += this->T("\r\n");
        typename TestFixture::String content;
        ASSERT_TRUE(GetProperty(line, this->T("content"), content));
        ASSERT_EQ(text, Narrow(content));
    }
}

TYPED_TEST(CommandsTest, UnescapeMatchesTheStepwiseRuleOnArbitraryTexts)
{
    // Unlike in the round trip, these texts need not come from EscapeString, so odd backslash
    // runs, stray escapes and a final backslash are all compared with ReferenceUnescape.
    TextGenerator generator(7);
    for (int i = 0; i < 5000; ++i)
    {
        std::string text = generator.Make(kEscapeAlphabet, 16);
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_EQ(ReferenceUnescape(text), Narrow(UnescapeString(this->T(text))));
    }
}

TYPED_TEST(CommandsTest, ChannelPaths)
{
    struct SplitCase { const char* path; std::vector<std::string> names; };
    // Empty segments from leading, trailing or doubled slashes are dropped, and a leading slash is
    // optional. Blanks stay inside a name.
    const SplitCase kSplits[] = {
        {"/", {}},
        {"", {}},
        {"///", {}},
        {"/a/b/", {"a", "b"}},
        {"a/b", {"a", "b"}},
        {"//a//b", {"a", "b"}},
        {"/Lobby Room/", {"Lobby Room"}},
    };
    for (const SplitCase& c : kSplits)
    {
        SCOPED_TRACE(c.path);
        std::vector<std::string> names;
        for (const auto& name : SplitChannelPath(this->T(c.path)))
            names.push_back(Narrow(name));
        EXPECT_EQ(c.names, names);
    }

    struct EqualCase { const char* a; const char* b; bool equal; };
    // Paths compare segment by segment, ignoring case and extra slashes. "/ab/" differs from
    // "/a/b/" because segments are compared, not their concatenation.
    const EqualCase kEquals[] = {
        {"/Lobby/Music/", "lobby/music", true},
        {"/Lobby/Music/", "/lobby//music", true},
        {"/", "", true},
        {"/a/", "/a/b/", false},
        {"/ab/", "/a/b/", false},
        {"/a/", "/b/", false},
        {"/music", "/musik", false},
    };
    for (const EqualCase& c : kEquals)
    {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(c.equal, ChannelPathsEqual(this->T(c.a), this->T(c.b)));
        // Each pair is checked in both orders, so the comparison must be symmetric.
        EXPECT_EQ(c.equal, ChannelPathsEqual(this->T(c.b), this->T(c.a)));
    }
}

// The forms the server writes: literal names and texts on narrow lines.
TEST(CommandsNarrow, AcceptsLiteralNamesAndTexts)
{
    std::string line = "addchannel";
    // Narrow lines accept plain char pointers for both name and value, and the pointer value is
    // quoted like a text.
    AppendProperty("channel", "/Lobby/", line);
    AppendProperty("topic", std::string("t"), line);
    AppendProperty("diskquota", std::int64_t(5), line);
    AppendProperty("static", false, line);
    EXPECT_EQ("addchannel channel=\"/Lobby/\" topic=\"t\" diskquota=5 static=0", line);

    std::string channel;
    ASSERT_TRUE(GetProperty(line, "channel", channel));
    // "/Lobby/" matches "/lobby" with case and the trailing slash ignored, but it does not match
    // the root.
    EXPECT_TRUE(ChannelPathsEqual(channel, "/lobby"));
    EXPECT_FALSE(ChannelPathsEqual(channel, "/"));
    PropertyMap properties;
    EXPECT_TRUE(ExtractProperties(line, properties));
    // All four properties are read back even though the line has no line end.
    EXPECT_EQ(4u, properties.size());
}

TEST(CommandsWide, KeepsCharactersBeyondAscii)
{
    // Non-ASCII characters inside quoted values are kept unchanged, while the escaped LF is still
    // decoded.
    std::wstring line = L"msg content=\"Gr\u00fc\u00dfe \u20ac\\n\" channel=\"/\u00c4rger/\"\r\n";
    std::wstring content;
    ASSERT_TRUE(GetProperty(line, L"content", content));
    EXPECT_EQ(L"Gr\u00fc\u00dfe \u20ac\n", content);
    std::wstring channel;
    ASSERT_TRUE(GetProperty(line, L"channel", channel));
    // The channel matches once its surrounding slashes are ignored.
    EXPECT_TRUE(ChannelPathsEqual(channel, L"\u00c4rger"));
}

} // namespace
