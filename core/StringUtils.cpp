/*
 * Stateless helpers for number parsing, case-insensitive text, splitting, '/'-path tidying, dotted
 * version comparison, local date text and hex, plus a select-reactor factory. The case helpers are
 * templates over the character type, with LowerChar overloads choosing tolower or towlower.
 */
#include "core/StringUtils.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

namespace {

const char PATH_SEPARATOR = '/';
const char VERSION_SEPARATOR = '.';

char LowerChar(char c)
{
    // tolower takes an unsigned char value or EOF; a plain char above 127 may be negative, so it
    // is widened through unsigned char first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

wchar_t LowerChar(wchar_t c)
{
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

template <typename C>
bool EqualsIgnoringCase(const std::basic_string<C>& a, const std::basic_string<C>& b)
{
    // Lengths are compared first: folding maps each code unit to exactly one, so texts of
    // different length can never match.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (LowerChar(a[i]) != LowerChar(b[i]))
            return false;
    }
    return true;
}

template <typename C>
std::basic_string<C> Lowered(std::basic_string<C> text)
{
    for (C& c : text)
        c = LowerChar(c);
    return text;
}

} // namespace

int StrToInt(const std::string& text)
{
    long n = std::strtol(text.c_str(), nullptr, 10);
    // long may be wider than int: where it is 64-bit, "3000000000" reads in full and is clamped to
    // INT_MAX here.
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

std::string IntToStr(int value)
{
    return std::to_string(value);
}

std::int64_t StrToInt64(const std::string& text)
{
    // Out of range, strtoll itself saturates at LLONG_MIN or LLONG_MAX.
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string Int64ToStr(std::int64_t value)
{
    return std::to_string(value);
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with)
{
    if (what.empty())
        return;
    std::size_t found = s.find(what);
    // With no match, s is left untouched and nothing is allocated.
    if (found == std::string::npos)
        return;
    // Built anew, so many occurrences cost one copy rather than one each.
    std::string replaced;
    replaced.reserve(s.size());
    std::size_t from = 0;
    while (found != std::string::npos)
    {
        replaced.append(s, from, found - from);
        replaced += with;
        // The search resumes past the match, so matches never overlap: "aaa" with "aa" replaced by
        // "b" gives "ba".
        from = found + what.size();
        found = s.find(what, from);
    }
    replaced.append(s, from, std::string::npos);
    s.swap(replaced);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return EqualsIgnoringCase(a, b);
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b)
{
    return EqualsIgnoringCase(a, b);
}

std::string ToLower(const std::string& text)
{
    return Lowered(text);
}

std::wstring ToLower(const std::wstring& text)
{
    return Lowered(text);
}

std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    // "a,,b" with "," gives "a" (start 0, end 1) then "b" (start 3, end npos), skipping the empty
    // run between commas.
    std::size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos)
    {
        std::size_t end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

std::string FixPath(const std::string& path)
{
    std::string fixed;
    fixed.reserve(path.size());
    for (char c : path)
    {
        // A '/' is dropped when the last kept character is one, so every run shrinks to its first;
        // a bare "/" ends up empty.
        if (c == PATH_SEPARATOR && !fixed.empty() && fixed.back() == PATH_SEPARATOR)
            continue;
        fixed += c;
    }
    if (!fixed.empty() && fixed.back() == PATH_SEPARATOR)
        fixed.pop_back();
    return fixed;
}

bool ExtractFileName(const std::string& path, std::string& name)
{
    if (path.empty())
        return false;
    std::size_t slash = path.rfind(PATH_SEPARATOR);
    // A path ending in '/' gives an empty name and still returns true.
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

bool VersionSameOrNewer(const std::string& version, const std::string& than)
{
    if (version == than)
        return true;
    std::size_t versionDot = version.find(VERSION_SEPARATOR);
    std::size_t thanDot = than.find(VERSION_SEPARATOR);
    bool versionSplits = versionDot != std::string::npos;
    bool thanSplits = thanDot != std::string::npos;
    // With no dot on either side, any two differing texts count as same or newer.
    if (!versionSplits && !thanSplits)
        return true;
    if (!versionSplits)
        return false;
    int versionMajor = StrToInt(version.substr(0, versionDot));
    if (!thanSplits)
        return versionMajor != 0;

    int thanMajor = StrToInt(than.substr(0, thanDot));
    if (versionMajor != thanMajor)
        return versionMajor > thanMajor; // "4.0" is newer than "3.6"
    // Minor parts compare as numbers, not text: "3.10" against "3.9" is 10 >= 9, so true.
    return StrToInt(version.substr(versionDot + 1)) >= StrToInt(than.substr(thanDot + 1));
}

std::string DateTimeToString(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(text, sizeof(text), "%d/%.2d/%.2d %.2d:%.2d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

bool StringToDateTime(const std::string& text, std::tm& out)
{
    // Text as year/month/day hour:minute splits on '/', ' ' and ':' into five pieces; any other
    // count is refused, but the numbers' ranges are not checked.
    std::vector<std::string> pieces = Tokenize(text, "/ :");
    if (pieces.size() != 5)
        return false;
    // Value-initialized, so seconds start at 0; tm_isdst -1 leaves daylight saving to mktime.
    std::tm parsed{};
    parsed.tm_year = StrToInt(pieces[0]) - 1900;
    parsed.tm_mon = StrToInt(pieces[1]) - 1;
    parsed.tm_mday = StrToInt(pieces[2]);
    parsed.tm_hour = StrToInt(pieces[3]);
    parsed.tm_min = StrToInt(pieces[4]);
    parsed.tm_isdst = -1;
    out = parsed;
    return true;
}

std::string BytesToHex(const unsigned char* bytes, std::size_t len)
{
    std::string hex;
    hex.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i)
    {
        char pair[3];
        // Each byte gives exactly two digits (10 gives "0a"); pair holds them and the terminator.
        std::snprintf(pair, sizeof(pair), "%.2x", bytes[i]);
        hex += pair;
    }
    return hex;
}

void HexToBytes(const std::string& hex, std::vector<unsigned char>& out)
{
    out.clear();
    out.reserve(hex.size() / 2);
    // i + 1 < size stops before an odd last digit; a pair with non-hex digits yields what strtol
    // reads from its front, 0 when nothing.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        out.push_back(static_cast<unsigned char>(std::strtol(pair, nullptr, 16)));
    }
}

ACE_Reactor* CreateSelectReactor()
{
    return new ACE_Reactor(new ACE_Select_Reactor, true);
}
