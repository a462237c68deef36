/*
 * Tests conversions between wide strings, UTF-8 and the local encoding. Text from every plane,
 * including an embedded NUL, survives a round trip. A surrogate pair becomes one code point and a
 * lone surrogate becomes U+FFFD. Each invalid UTF-8 sequence becomes one replacement, and the read
 * never goes past the length given.
 */
#include "client/TextConversion.h"

#include <gtest/gtest.h>

using velmoran::client::LocalToWide;
using velmoran::client::Utf8ToWide;
using velmoran::client::WideToUtf8;

TEST(TextConversionTest, RoundTripsEveryPlane)
{
    // The NUL is built into the string's length, so it must round-trip as a character rather than
    // end the string.
    const std::wstring texts[] = {
        L"",
        L"plain ascii",
        L"Zo\u00eb \u00e9t\u00e9",
        L"\u4e2d\u6587 \u0416",
        L"\U0001F600 smile \U00010348",
        std::wstring(1, L'\0') + L"after a NUL",
    };
    for (const std::wstring& text : texts)
    {
        SCOPED_TRACE(WideToUtf8(text));
        EXPECT_EQ(text, Utf8ToWide(WideToUtf8(text)));
    }
    EXPECT_EQ("\xf0\x9f\x98\x80", WideToUtf8(L"\U0001F600"));
    EXPECT_EQ("Zo\xc3\xab", WideToUtf8(L"Zo\u00eb"));
}

TEST(TextConversionTest, SurrogatePairsBecomeOneCodePoint)
{
    // Passing the two halves as separate wchar_t gives the same bytes as the single code point in
    // the previous test.
    const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ("\xf0\x9f\x98\x80", WideToUtf8(pair));
    // A lone half has no character: the replacement stands in.
    EXPECT_EQ("a\xef\xbf\xbd" "b", WideToUtf8(std::wstring{L'a', wchar_t(0xD83D), L'b'}));
    EXPECT_EQ("\xef\xbf\xbd", WideToUtf8(std::wstring{wchar_t(0xDE00)}));
}

TEST(TextConversionTest, InvalidUtf8BecomesReplacementsAndNeverOverreads)
{
    struct Case
    {
        std::string bytes;
        std::wstring wide;
    };
    // Overlong forms, encoded surrogates and values above U+10FFFF are rejected like any other bad
    // sequence.
    const Case cases[] = {
        {"\x80", L"\uFFFD"},
        {"a\xc3", L"a\uFFFD"},                    // cut at the end
        {"\xc3(", L"\uFFFD("},                    // continuation missing
        {"\xc0\xaf", L"\uFFFD\uFFFD"},            // overlong lead, then a stray byte
        {"\xe0\x80\xaf", L"\uFFFD"},              // overlong three-byte form
        {"\xed\xa0\x80", L"\uFFFD"},              // a surrogate in UTF-8
        {"\xf4\x90\x80\x80", L"\uFFFD"},          // beyond U+10FFFF
        {"\xff\xfe", L"\uFFFD\uFFFD"},
        {"ok\xe2\x82", L"ok\uFFFD"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.wide, Utf8ToWide(c.bytes));
    }
    // A length bounds the read even without a NUL after it.
    const char unterminated[3] = {'\xe2', '\x82', '\xac'};
    // A length of 2 cuts the three-byte sequence, giving one replacement; a length of 3 decodes
    // it.
    EXPECT_EQ(L"\uFFFD", Utf8ToWide(unterminated, 2));
    EXPECT_EQ(L"\u20ac", Utf8ToWide(unterminated, 3));
    // A length of -1 means read up to the terminating NUL.
    EXPECT_EQ(L"abc", Utf8ToWide("abc", -1));
    EXPECT_EQ("abc", WideToUtf8(L"abc", -1));
    EXPECT_EQ("", WideToUtf8(nullptr));
}

TEST(TextConversionTest, LocalTextConverts)
{
    // The second check holds only where the local encoding reads these bytes as UTF-8.
    EXPECT_EQ(L"default device", LocalToWide("default device"));
    EXPECT_EQ(L"Zo\u00eb", LocalToWide("Zo\xc3\xab"));
}
