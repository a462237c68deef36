/*
 * Converts settings text to and from int and 64-bit numbers, compares text case-insensitively byte
 * by byte, checks and repairs UTF-8, and splits text into tokens. IsValidUtf8 and ToValidUtf8 both
 * walk the text with Utf8SequenceAt, which gives the length of one well-formed sequence or 0, so
 * the two agree on which bytes are broken.
 */
#include "settings/XmlText.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace velmoran {
namespace xmltext {

int StrToInt(const std::string& text)
{
    // strtol saturates at the long range itself; the clamps matter where long is wider than int,
    // and there "99999999999" gives INT_MAX.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::string IntToStr(int value)
{
    return std::to_string(value);
}

std::int64_t StrToInt64(const std::string& text)
{
    std::istringstream in(text);
    std::int64_t value = 0;
    in >> value; // leaves 0 when nothing is readable, saturates on overflow
    return value;
}

std::string Int64ToStr(std::int64_t value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // Texts of different lengths never match, so the loop can index both strings.
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
    {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

namespace {

const char* const REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `pos`, 0 when there is none.
std::string::size_type Utf8SequenceAt(const std::string& text, std::string::size_type pos)
{
    // Continuation bytes 0x80 to 0xBF, 0xC0, 0xC1 and 0xF5 upward fall through to 0 as leads.
    // Example: "\xE2\x82\xAC" has lead 0xE2, so its length is 3, and both following bytes lie in
    // 0x80..0xBF, so 3 is returned.
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80)
        return 1;
    std::string::size_type length;
    unsigned char low = 0x80; // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    }
    else
        return 0;
    // A sequence cut off by the end of the text counts as broken.
    if (text.size() - pos < length)
        return 0;
    for (std::string::size_type i = 1; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[pos + i]);
        // Only the second byte has the narrowed bounds; later bytes just need 0x80..0xBF.
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

} // namespace

bool IsValidUtf8(const std::string& text)
{
    std::string::size_type pos = 0;
    while (pos < text.size())
    {
        const std::string::size_type length = Utf8SequenceAt(text, pos);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

std::string ToValidUtf8(const std::string& text)
{
    if (IsValidUtf8(text))
        return text;
    std::string valid;
    valid.reserve(text.size() + 8);
    std::string::size_type pos = 0;
    while (pos < text.size())
    {
        const std::string::size_type length = Utf8SequenceAt(text, pos);
        // A broken byte is replaced on its own and the walk restarts at the next byte: "\xE2\x82A"
        // becomes two U+FFFD and then 'A', since 0xE2 fails on 'A' and 0x82 is a stray
        // continuation byte.
        if (length == 0)
        {
            valid += REPLACEMENT_CHARACTER;
            ++pos;
            continue;
        }
        valid.append(text, pos, length);
        pos += length;
    }
    return valid;
}

std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    // Example: "a,,b," with "," gives {"a", "b"}; an empty text, or one of delimiters only, gives
    // an empty vector.
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos)
    {
        std::string::size_type end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

} // namespace xmltext
} // namespace velmoran
