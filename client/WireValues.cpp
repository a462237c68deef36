/*
 * Parses numeric properties of server lines strictly. Every getter goes through GetDecimal and
 * ParseDecimal, which accept only an optional minus followed by digits. GetInRange then checks the
 * bounds, and GetIntInRange narrows to int only after the bounds hold. Each getter returns
 * MISSING, VALID or MALFORMED and writes `out` only on VALID. The line overloads parse the line
 * with ParseLine first.
 */
#include "client/WireValues.h"

namespace velmoran {
namespace client {

namespace {

// Longer numbers are out of every range here; these cannot overflow.
constexpr size_t MAX_DIGITS = 18;

} // namespace

constexpr int64_t WireValues::MAX_ID;

WPropertyMap WireValues::ParseLine(const std::wstring& line)
{
    WPropertyMap properties;
    // A line that does not parse yields an empty map, so every key read from it is MISSING.
    if (!ExtractProperties(line, properties))
        properties.clear();
    return properties;
}

WireValues::Result WireValues::GetDecimal(const WPropertyMap& properties, const wchar_t* name, int64_t& out)
{
    std::wstring text;
    if (!GetProperty(properties, name, text))
        return MISSING;
    return ParseDecimal(text, out);
}

WireValues::Result WireValues::ParseDecimal(const std::wstring& text, int64_t& out)
{
    // Only a minus: the server writes no plus, and "+13" is not the id 13.
    const size_t first = !text.empty() && text[0] == L'-' ? 1 : 0;
    // Empty text and a lone "-" are refused here. Allowing at most 18 digits keeps the value below
    // 10^18, well inside int64, so the loop cannot overflow. "4294967307" has 10 digits, passes
    // here, and is refused later by the range check.
    if (first == text.size() || text.size() - first > MAX_DIGITS)
        return MALFORMED;
    int64_t value = 0;
    for (size_t pos = first; pos < text.size(); ++pos)
    {
        if (text[pos] < L'0' || text[pos] > L'9')
            return MALFORMED;
        value = value * 10 + (text[pos] - L'0');
    }
    // "-0" gives 0, which every range that starts at 1 then refuses.
    out = text[0] == L'-' ? -value : value;
    return VALID;
}

WireValues::Result WireValues::GetInRange(const WPropertyMap& properties, const wchar_t* name, int64_t lowest,
                                          int64_t highest, int64_t& out)
{
    int64_t value = 0;
    const Result result = GetDecimal(properties, name, value);
    if (result != VALID)
        return result;
    // For an id of "0", value 0 is below the lowest bound of 1, so the result is MALFORMED and
    // `out` is left as it was.
    if (value < lowest || value > highest)
        return MALFORMED;
    out = value;
    return VALID;
}

WireValues::Result WireValues::GetIntInRange(const WPropertyMap& properties, const wchar_t* name, int64_t lowest,
                                             int64_t highest, int& out)
{
    int64_t value = 0;
    const Result result = GetInRange(properties, name, lowest, highest, value);
    // The cast comes only after the range check, so narrowing to int never changes the value.
    if (result == VALID)
        out = static_cast<int>(value);
    return result;
}

WireValues::Result WireValues::GetId(const std::wstring& line, const wchar_t* name, int& out)
{
    return GetId(ParseLine(line), name, out);
}

WireValues::Result WireValues::GetId(const WPropertyMap& properties, const wchar_t* name, int& out)
{
    return GetIntInRange(properties, name, 1, MAX_ID, out);
}

WireValues::Result WireValues::GetIdOrNone(const std::wstring& line, const wchar_t* name, int& out)
{
    return GetIdOrNone(ParseLine(line), name, out);
}

WireValues::Result WireValues::GetIdOrNone(const WPropertyMap& properties, const wchar_t* name, int& out)
{
    // The range is symmetric, so -2147483648 is refused even though it fits in an int.
    return GetIntInRange(properties, name, -MAX_ID, MAX_ID, out);
}

WireValues::Result WireValues::GetSize(const std::wstring& line, const wchar_t* name, int64_t& out)
{
    return GetSize(ParseLine(line), name, out);
}

WireValues::Result WireValues::GetSize(const WPropertyMap& properties, const wchar_t* name, int64_t& out)
{
    // With the digit limit, a size that passes is in practice below 10^18.
    return GetInRange(properties, name, 0, INT64_MAX, out);
}

WireValues::Result WireValues::GetCount(const std::wstring& line, const wchar_t* name, int& out)
{
    return GetCount(ParseLine(line), name, out);
}

WireValues::Result WireValues::GetCount(const WPropertyMap& properties, const wchar_t* name, int& out)
{
    return GetIntInRange(properties, name, 0, MAX_ID, out);
}

WireValues::Result WireValues::GetIdSet(const WPropertyMap& properties, const wchar_t* name, std::set<int>& out)
{
    std::wstring text;
    if (!GetProperty(properties, name, text))
        return MISSING;
    std::set<int> ids;
    // Ids sit between commas. Empty text skips the loop and yields VALID with an empty set, and a
    // repeated id is kept once.
    for (size_t start = 0; start < text.size();)
    {
        size_t comma = text.find(L',', start);
        if (comma == std::wstring::npos)
            comma = text.size();
        int64_t id = 0;
        // An empty piece, as in "1,,2", fails ParseDecimal, so the whole set is MALFORMED.
        if (ParseDecimal(text.substr(start, comma - start), id) != VALID || id < 1 || id > MAX_ID)
            return MALFORMED;
        ids.insert(static_cast<int>(id));
        // A comma that ends the text leaves an empty id behind it.
        if (comma + 1 == text.size())
            return MALFORMED;
        start = comma + 1;
    }
    // The swap replaces `out` only once every id has passed.
    out.swap(ids);
    return VALID;
}

} // namespace client
} // namespace velmoran
