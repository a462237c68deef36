/*
 * Checks IsValidUtf8 and ToValidUtf8 on well-formed text, including an embedded NUL and the
 * highest code point. It also covers truncated, stray, overlong, surrogate and out-of-range
 * sequences.
 */
#include "settings/XmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XmlTextUtf8, WellFormedSequencesAndTheirReplacement)
{
    struct Case
    {
        std::string text;
        bool valid;
        std::string replaced;
    };
    // Each rejected byte becomes this three-byte sequence, so a two-byte overlong yields R twice,
    // while valid bytes on either side pass through.
    const std::string R = "\xEF\xBF\xBD";
    const Case kCases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {std::string("nul\0byte", 8), true, std::string("nul\0byte", 8)},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, // U+10FFFF
        {"\xE2", false, R},                              // cut at the end
        {"\xE2\x82", false, R + R},
        {"a\xC3<b", false, "a" + R + "<b"},              // cut before markup
        {"\x80", false, R},                              // stray continuation
        {"\xC0\xAF", false, R + R},                      // overlong
        {"\xE0\x80\xAF", false, R + R + R},
        {"\xED\xA0\x80", false, R + R + R},              // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},      // past U+10FFFF
        {"\xFF ok \xC3\xA9", false, R + " ok \xC3\xA9"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.valid, velmoran::xmltext::IsValidUtf8(c.text));
        const std::string replaced = velmoran::xmltext::ToValidUtf8(c.text);
        EXPECT_EQ(c.replaced, replaced);
        // Whatever the input, the replaced text must itself be valid UTF-8.
        EXPECT_TRUE(velmoran::xmltext::IsValidUtf8(replaced));
    }
}

} // namespace
