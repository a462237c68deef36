/*
 * Checks FormatString and its printf-like wrappers against expected text and returned lengths.
 * Each case passes a format and an array of FormatArg values, and output strings start as "stale"
 * so every check also shows that the result replaces earlier contents. The cases show that
 * conversions consume arguments left to right. They show that the argument's own type decides
 * whether it is read as text, integer or floating value, with the letter only shaping that value.
 * They also show that widths stay bounded while texts are never cut, and how held texts and the
 * file, console and buffer wrappers behave.
 */
#include "core/Format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

// Formats into a string that already holds text, so a result that kept the old contents would
// fail. It also checks that the returned length equals the final size, so every caller of this
// helper gets that check too.
std::string Formatted(const char* format, std::initializer_list<FormatArg> args)
{
    std::string out = "stale";
    int length = FormatString(out, format, args.begin(), static_cast<int>(args.size()));
    EXPECT_EQ(static_cast<int>(out.size()), length);
    return out;
}

TEST(Format, WalksTheFormatAndTakesArgumentsInOrder)
{
    const std::string host = "host"; // a string argument points at the caller's string
    struct Case { const char* format; std::vector<FormatArg> args; const char* result; };
    // Each case shows one rule. A conversion takes the next argument. A conversion with none left
    // is copied as written: "%s" after the 7, and the third "%d" after 1 and 2. Extra arguments
    // are ignored. A lone or trailing '%' and an unknown letter such as 'q' stay as written, and
    // "%%" becomes one '%'. In "%5.1s", precision 1 keeps only "x" of "xyz", and width 5 then pads
    // it to "    x".
    const Case kCases[] = {
        {"a%%b%dc", {5}, "a%b5c"},
        {"%d and %s", {7}, "7 and %s"},
        {"50%", {}, "50%"},
        {"50%", {1}, "50%"},
        {"%5.1s|%-4d|", {"xyz", 3}, "    x|3   |"},
        {"%s:%d", {host, 10333}, "host:10333"},
        {"no conversions", {1, 2}, "no conversions"},
        {"%", {1}, "%"},
        {"100%% sure %q", {1}, "100% sure %q"},
        {"", {1}, ""},
        {"%d%d%d", {1, 2}, "12%d"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.format);
        std::string out = "stale";
        int length = FormatString(out, c.format, c.args.data(), static_cast<int>(c.args.size()));
        EXPECT_EQ(c.result, out);
        EXPECT_EQ(static_cast<int>(out.size()), length);
    }
    std::string out = "stale";
    // A null format with no arguments gives length 0 and still clears the stale text.
    EXPECT_EQ(0, FormatString(out, nullptr, nullptr, 0));
    EXPECT_EQ("", out);
}

TEST(Format, TheArgumentDecidesHowItIsRead)
{
    struct Case { const char* format; FormatArg arg; const char* result; };
    // An int under %s or %f prints as a plain integer (42, -3), a text under %d prints as text,
    // and a double under %d prints with six decimals. For integers the letter still picks base and
    // form: 255 under %x is ff, -1 under %u is 4294967295, and 65 under %c is A. A null const
    // char* prints as NULL and is padded like any other text.
    const Case kCases[] = {
        {"%s", 42, "42"},
        {"%f", -3, "-3"},
        {"%x", 255, "ff"},
        {"%X", 255, "FF"},
        {"%u", -1, "4294967295"},
        {"%c", 65, "A"},
        {"%d", "text", "text"},
        {"%d", 4294967295u, "-1"},
        {"%s", 7u, "7"},
        {"%08.3f", 3.14159, "0003.142"},
        {"%d", 2.5, "2.500000"},
        {"%.1e", 12345.0, "1.2e+04"},
        {"%s", 'A', "A"},
        {"%d", 'A', "65"},
        {"%u", 'A', "65"},
        // Length letters, '*', '$' and '%n' never change what is read or written.
        {"%ld", 5, "5"},
        {"%lld", -5, "-5"},
        {"%hhd", 300, "300"},
        {"%ls", "wide?", "wide?"},
        {"%Lf", 1.5, "1.500000"},
        {"%*d", 5, "5"},
        {"%1$d", 9, "9"},
        {"%n", 3, "3"},
        {"%p", 3, "3"},
        {"%#5d", 3, "    3"},
        {"%05s", "ab", "   ab"},
        {"%.3c", 'x', "x"},
        {"%+d", 4, "+4"},
        {"%s", static_cast<const char*>(nullptr), "NULL"},
        {"%6s", static_cast<const char*>(nullptr), "  NULL"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.format);
        // Each argument goes through Formatted, so the length check covers these cases as well.
        EXPECT_EQ(c.result, Formatted(c.format, {c.arg}));
    }
}

TEST(Format, TextsAreNeverCutAndHugeWidthsStayBounded)
{
    std::string longText(5000, 'y');
    // 5000 characters come through whole, both as a std::string and as a C string between other
    // text.
    EXPECT_EQ(longText, Formatted("%s", {longText}));
    EXPECT_EQ("<" + longText + ">", Formatted("<%s>", {longText.c_str()}));

    // A width too large for an int must not pad that far; the test only asks for fewer than 1024
    // characters.
    std::string wide = Formatted("%99999999999999d", {1});
    EXPECT_LT(wide.size(), 1024u);
    // With a long run of zeros before the width, only the final digit is checked, leaving the
    // amount of padding open.
    std::string tooLong = Formatted("%000000000000000000000000005d", {1});
    EXPECT_EQ("1", tooLong.substr(tooLong.size() - 1));
}

TEST(Format, HeldTextsKeepACopyUnlessBorrowed)
{
    char source[] = "abc";
    // With false, HeldText keeps its own copy of the text; with true it only points at the
    // caller's array.
    FormatArg held = FormatArg::HeldText(source, false);
    FormatArg borrowed = FormatArg::HeldText(source, true);
    std::string stringSource = "str";
    FormatArg heldString = FormatArg::HeldString(stringSource, false);
    FormatArg borrowedString = FormatArg::HeldString(stringSource, true);
    // The sources change after the arguments exist: borrowed arguments then print "Xbc" and "Str",
    // while held ones still print "abc" and "str".
    source[0] = 'X';
    stringSource[0] = 'S';

    EXPECT_EQ(FormatArg::TYPE_HELD_CSTRING, held.GetType());
    EXPECT_FALSE(held.IsBorrowed());
    EXPECT_TRUE(borrowed.IsBorrowed());
    EXPECT_EQ(FormatArg::TYPE_HELD_STDSTRING, heldString.GetType());

    FormatArg copy = held; // a copy holds its own text too
    EXPECT_EQ("abc Xbc str Str abc", Formatted("%s %s %s %s %s",
                                                {held, borrowed, heldString, borrowedString, copy}));
    // A held null text prints as NULL, like a plain null char pointer.
    EXPECT_EQ("NULL", Formatted("%s", {FormatArg::HeldText(nullptr, false)}));
}

TEST(Format, StrPrintfTakesZeroToTwelveValues)
{
    std::string out;
    EXPECT_EQ(5, StrPrintf(out, "plain"));
    EXPECT_EQ("plain", out);
    // 12 is the length of "port (10333)".
    EXPECT_EQ(12, StrPrintf(out, "%s (%d)", std::string("port"), 10333));
    EXPECT_EQ("port (10333)", out);
    StrPrintf(out, "%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2);
    EXPECT_EQ("123456789012", out);
    StrPrintf(out, "%s/%s", FormatArg::HeldText("a", true), "b");
    EXPECT_EQ("a/b", out);
    // The bool true prints as 1.
    StrPrintf(out, "%s %s", std::string("tmp") + "1", true);
    EXPECT_EQ("tmp1 1", out);
}

TEST(Format, FileAndConsoleWrappers)
{
    FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    // The wrapper returns 6, the length of "key=42".
    EXPECT_EQ(6, FilePrintf(file, "%s=%d", "key", 42));
    std::rewind(file);
    char read[32] = {};
    ASSERT_NE(nullptr, std::fgets(read, sizeof(read), file));
    EXPECT_STREQ("key=42", read);
    std::fclose(file);

    FILE* readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(nullptr, readOnly);
    // A stream opened only for reading cannot be written, so FilePrintf returns a negative value.
    EXPECT_LT(FilePrintf(readOnly, "%d", 1), 0);
    std::fclose(readOnly);

    std::ostringstream captured;
    // std::cout is pointed at a string buffer to capture the output, and it is restored before any
    // assertion so that failure messages still reach the console.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    int length = ConsolePrintf("%s %d\n", "up", 3);
    std::cout.rdbuf(old);
    EXPECT_EQ(5, length);
    EXPECT_EQ("up 3\n", captured.str());
}

TEST(Format, BufferWrappers)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // With room for 4, the buffer gets "abcd" and no terminator, but the return value is the full
    // length 6, so a caller can tell text was lost.
    EXPECT_EQ(6, BufferPrintfN(buffer, 4, "%s", "abcdef"));
    EXPECT_EQ(std::string("abcd####", 8), std::string(buffer, 8)); // no NUL when full

    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(2, BufferPrintfN(buffer, 4, "%d", 12));
    // When the text fits, the rest of the 4-byte region is filled with NULs and nothing beyond it
    // is touched.
    EXPECT_EQ(std::string("12\0\0####", 8), std::string(buffer, 8));

    std::memset(buffer, '#', sizeof(buffer));
    // Size 0 writes nothing, yet the full length 3 is still returned.
    EXPECT_EQ(3, BufferPrintfN(buffer, 0, "%d", 123));
    EXPECT_EQ(std::string(8, '#'), std::string(buffer, 8));

    std::memset(buffer, '#', sizeof(buffer));
    // BufferPrintf takes no size: "v10" plus one NUL fills 4 bytes and leaves the rest unchanged.
    EXPECT_EQ(3, BufferPrintf(buffer, "%c%d", 'v', 10));
    EXPECT_EQ(std::string("v10\0####", 8), std::string(buffer, 8));
}

} // namespace
