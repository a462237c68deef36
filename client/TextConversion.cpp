/*
 * Converts text between wide strings, UTF-8 and the C library's current locale encoding. A 16-bit
 * wchar_t is read and written as UTF-16 and a 32-bit one holds one code point per unit, though
 * surrogate pairs are joined whenever they appear. Malformed input of either kind becomes U+FFFD
 * rather than failing. The pointer forms read to the terminating zero when the length is negative.
 * LocalToWide falls back to UTF-8 decoding when the locale rejects the bytes.
 */
#include "client/TextConversion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace velmoran {
namespace client {

namespace {

const char32_t REPLACEMENT = 0xFFFD;
const char32_t MAX_CODE_POINT = 0x10FFFF;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(char32_t c, std::string& out)
{
    // Code points past U+10FFFF and lone surrogates have no UTF-8 form, so they become U+FFFD,
    // three bytes.
    if (c > MAX_CODE_POINT || (c >= 0xD800 && c <= 0xDFFF))
        c = REPLACEMENT;
    if (c < 0x80)
    {
        out += static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        // Example: U+1F600 gives F0, then 0x1F to 9F, 0x18 to 98 and 0x00 to 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendWide(char32_t c, std::wstring& out)
{
    // Above U+FFFF a 16-bit wchar_t needs a pair: U+1F600 less 0x10000 is 0xF600, which gives
    // D800+0x3D = D83D and DC00+0x200 = DE00.
    if (sizeof(wchar_t) >= 4 || c < 0x10000)
    {
        out += static_cast<wchar_t>(c);
        return;
    }
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (c >> 10));
    out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
}

} // namespace

std::string WideToUtf8(const wchar_t* text, std::ptrdiff_t len)
{
    std::string out;
    if (!text)
        return out;
    const size_t count = len < 0 ? std::wcslen(text) : static_cast<size_t>(len);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        // Going through the unsigned type keeps a signed wchar_t from sign-extending into a huge
        // code point.
        char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned<wchar_t>::type>(text[i]));
        // A high surrogate at the end or before a non-low unit, or a lone low one, reaches
        // AppendUtf8 as is and comes out as U+FFFD.
        if (IsHighSurrogate(c) && i + 1 < count)
        {
            char32_t low = static_cast<char32_t>(static_cast<std::make_unsigned<wchar_t>::type>(text[i + 1]));
            if (IsLowSurrogate(low))
            {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(c, out);
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text)
{
    return WideToUtf8(text.data(), static_cast<std::ptrdiff_t>(text.size()));
}

std::wstring Utf8ToWide(const char* text, std::ptrdiff_t len)
{
    std::wstring out;
    if (!text)
        return out;
    const size_t count = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    out.reserve(count);
    size_t i = 0;
    while (i < count)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        // C0 and C1 are left out because they only start overlong two-byte forms, and F5 and above
        // would pass U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            extra = 1;
            c = lead & 0x1F;
            minimum = 0x80;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            extra = 2;
            c = lead & 0x0F;
            minimum = 0x800;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            extra = 3;
            c = lead & 0x07;
            minimum = 0x10000;
        }
        else
        {
            // A stray continuation byte or a lead byte no valid form uses.
            AppendWide(REPLACEMENT, out);
            ++i;
            continue;
        }
        size_t j = i + 1;
        int taken = 0;
        // Stops at the end or at any byte not shaped 10xxxxxx: E2 82 41 takes one byte, and 41 is
        // then read as 'A'.
        while (taken < extra && j < count && (bytes[j] & 0xC0) == 0x80)
        {
            c = (c << 6) | (bytes[j] & 0x3F);
            ++j;
            ++taken;
        }
        // The minimum rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; F4 90 80 80
        // decodes to 0x110000 and fails too.
        if (taken < extra || c < minimum || c > MAX_CODE_POINT || (c >= 0xD800 && c <= 0xDFFF))
        {
            // The bad sequence is skipped as far as it went; the byte that
            // broke it starts the next one.
            AppendWide(REPLACEMENT, out);
            i = j;
            continue;
        }
        AppendWide(c, out);
        i = j;
    }
    return out;
}

std::wstring Utf8ToWide(const std::string& text)
{
    return Utf8ToWide(text.data(), static_cast<std::ptrdiff_t>(text.size()));
}

std::wstring LocalToWide(const std::string& text)
{
    std::mbstate_t state{};
    const char* src = text.c_str();
    // With no destination it only counts the wide characters needed, without the terminator; the
    // count stops at the first zero byte.
    size_t needed = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (needed == static_cast<size_t>(-1))
        return Utf8ToWide(text);
    std::wstring out(needed, L'\0');
    state = std::mbstate_t{};
    src = text.c_str();
    // Exactly needed characters fit, so no terminator is written into out, and std::wstring keeps
    // its own.
    std::mbsrtowcs(&out[0], &src, needed, &state);
    return out;
}

} // namespace client
} // namespace velmoran
