/*
 * Reads and writes one-line text commands, a name followed by blank-separated name=value
 * properties, for both char and wide strings. A receiver cuts whole lines out of its buffer with
 * ExtractCommandLine, takes the name with GetCommand, and parses the rest with ExtractProperties
 * into a map of unescaped values. Typed GetProperty overloads then read that map, or re-parse the
 * line on each call. A sender goes the other way with AppendProperty, which quotes and escapes
 * texts and writes integer lists as [a,b]. The templates are defined here and explicitly
 * instantiated for char and wchar_t by the macro at the end.
 */
#include "core/Commands.h"

#include "core/StringUtils.h"
#include "core/vqassert.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace {

// The syntax characters, as the line's character type.
template <typename C>
struct Chars
{
    static constexpr C BLANK = C(' ');
    static constexpr C CR = C('\r');
    static constexpr C LF = C('\n');
    static constexpr C EQUALS = C('=');
    static constexpr C QUOTE = C('"');
    static constexpr C BACKSLASH = C('\\');
    static constexpr C OPEN_BRACKET = C('[');
    static constexpr C CLOSE_BRACKET = C(']');
    static constexpr C COMMA = C(',');
    static constexpr C SLASH = C('/');
    static constexpr C LETTER_N = C('n');
    static constexpr C LETTER_R = C('r');
};

template <typename C>
bool IsLineSpace(C c)
{
    // Tabs and other control characters are not spaces here, so they stay inside a name or a bare
    // value.
    return c == Chars<C>::BLANK || c == Chars<C>::CR || c == Chars<C>::LF;
}

// Index of the first blank, CR or LF at or after `pos`, else the length.
template <typename C>
std::size_t FindLineSpace(const std::basic_string<C>& text, std::size_t pos)
{
    std::size_t len = text.size();
    while (pos < len && !IsLineSpace(text[pos]))
        ++pos;
    return pos;
}

// These overloads let the templates call one name for narrow and wide text. Base 10 with no end
// pointer, so parsing stops at the first non-digit and text without digits gives 0.
long ParseLong(const char* text)
{
    return std::strtol(text, nullptr, 10);
}

long ParseLong(const wchar_t* text)
{
    return std::wcstol(text, nullptr, 10);
}

long long ParseLongLong(const char* text)
{
    return std::strtoll(text, nullptr, 10);
}

long long ParseLongLong(const wchar_t* text)
{
    return std::wcstoll(text, nullptr, 10);
}

// strtol in base 10; a number beyond 32 bits saturates instead of wrapping
// into some unrelated id.
template <typename C>
int ParseInt32(const C* text)
{
    // An out-of-range number already comes back from strtol as LONG_MAX or LONG_MIN. Where long is
    // wider than int, these checks then clamp it to the int range.
    long n = ParseLong(text);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

template <typename C>
void AppendDecimal(long long n, std::basic_string<C>& out)
{
    // 24 bytes hold any long long: LLONG_MIN takes 20 characters plus the terminator.
    char digits[24];
    int len = std::snprintf(digits, sizeof(digits), "%lld", n);
    // Digits and '-' are plain ASCII, so widening each byte to C gives the same text. For example,
    // -42 appends "-42".
    out.append(digits, digits + len);
}

template <typename C>
void AppendNameAndEquals(const std::basic_string<C>& name, std::basic_string<C>& line)
{
    line += Chars<C>::BLANK;
    line += name;
    line += Chars<C>::EQUALS;
}

// The container must yield ints. For example, {3,7,12} gives "[3,7,12]" and an empty one gives
// "[]".
template <typename C, typename Container>
std::basic_string<C> IntsToString(const Container& values)
{
    std::basic_string<C> text(1, Chars<C>::OPEN_BRACKET);
    bool first = true;
    for (int n : values)
    {
        if (!first)
            text += Chars<C>::COMMA;
        first = false;
        AppendDecimal(n, text);
    }
    text += Chars<C>::CLOSE_BRACKET;
    return text;
}

template <typename C>
const std::basic_string<C>* FindValue(const BasicPropertyMap<C>& properties, const std::basic_string<C>& name)
{
    auto ite = properties.find(name);
    // The pointer refers into the map and is valid only while the map is left unchanged.
    return ite == properties.end() ? nullptr : &ite->second;
}

// Calls add(n) for each comma-separated number: an empty piece gives 0, the
// piece after a last comma counts only when it is not empty.
template <typename C, typename Add>
void ForEachListedInt(const std::basic_string<C>& value, Add add)
{
    // For example, "1,,5," gives 1, 0 and 5, and an empty value calls add nothing.
    if (value.empty())
        return;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t comma = value.find(Chars<C>::COMMA, start);
        if (comma == std::basic_string<C>::npos)
        {
            if (start < value.size())
                add(ParseInt32(value.c_str() + start)); // stops at the terminator
            return;
        }
        add(ParseInt32(value.c_str() + start)); // stops at the comma
        start = comma + 1;
    }
}

} // namespace

// The line keeps its LF, and its CR if any. Callers that want the bare text pass it through
// StripLineEnd.
template <typename C>
bool ExtractCommandLine(const std::basic_string<C>& input, std::basic_string<C>& line,
                        std::basic_string<C>& remainder)
{
    std::size_t lf = input.find(Chars<C>::LF);
    if (lf == std::basic_string<C>::npos)
        return false;
    std::size_t lineLength = lf + 1;
    // When remainder is input itself, assigning remainder first would lose the line. So the line
    // is copied out first, then cut off in place.
    if (&remainder == &input)
    {
        line.assign(input, 0, lineLength);
        remainder.erase(0, lineLength);
    }
    else
    {
        // Here remainder is set before line, so a caller passing line as input still copies the
        // rest from the unchanged text.
        remainder.assign(input, lineLength, std::basic_string<C>::npos);
        line.assign(input, 0, lineLength);
    }
    return true;
}

template <typename C>
bool ExtractCommandLine(const std::basic_string<C>& input, std::size_t& pos,
                        std::basic_string<C>& line)
{
    // On false, pos and line are left as they were. For example, "a\r\nb\n" from pos 0 gives
    // "a\r\n" with pos 3, then "b\n" with pos 5, then false.
    if (pos >= input.size())
        return false;
    std::size_t lf = input.find(Chars<C>::LF, pos);
    if (lf == std::basic_string<C>::npos)
        return false;
    line.assign(input, pos, lf + 1 - pos);
    pos = lf + 1;
    return true;
}

template <typename C>
bool GetCommand(const std::basic_string<C>& line, std::basic_string<C>& cmd)
{
    if (line.empty() || IsLineSpace(line[0]))
        return false;
    // For example, "join ch=1\r\n" gives "join", and "ping\r\n" gives "ping" because CR also ends
    // the name.
    cmd.assign(line, 0, FindLineSpace(line, 0));
    return true;
}

template <typename C>
std::basic_string<C> StripLineEnd(const std::basic_string<C>& line)
{
    // Only one line end is removed: "a\r\n" and "a\n" both give "a", and "a\r" stays as it is. A
    // line shorter than two characters is returned unchanged.
    std::size_t len = line.size();
    if (len < 2)
        return line;
    if (line[len - 2] == Chars<C>::CR && line[len - 1] == Chars<C>::LF)
        return line.substr(0, len - 2);
    if (line[len - 1] == Chars<C>::LF)
        return line.substr(0, len - 1);
    return line;
}

template <typename C>
std::size_t SkipWhitespace(std::size_t pos, const std::basic_string<C>& text)
{
    std::size_t len = text.size();
    // A pos past the end comes back unchanged and may exceed the length. Callers therefore compare
    // the result with the length.
    if (pos >= len)
        return pos;
    while (pos < len && IsLineSpace(text[pos]))
        ++pos;
    return pos;
}

template <typename C>
bool ExtractProperties(const std::basic_string<C>& szInput, BasicPropertyMap<C>& properties)
{
    std::size_t repeats = 0;
    // The report comes after parsing, so repeats read before a parse fault are still reported.
    // VQFAIL is called once, however many names repeat.
    const bool parsed = ExtractProperties(szInput, properties, repeats);
    if (repeats > 0)
        VQFAIL("properties.find(prop) == properties.end()");
    return parsed;
}

template <typename C>
bool ExtractProperties(const std::basic_string<C>& szInput, BasicPropertyMap<C>& properties,
                       std::size_t& repeats)
{
    using String = std::basic_string<C>;
    const std::size_t npos = String::npos;
    const std::size_t len = szInput.size();

    std::size_t firstLF = szInput.find(Chars<C>::LF);
    // A line with more than one LF is reported, but parsing still goes on.
    if (firstLF != npos && szInput.find(Chars<C>::LF, firstLF + 1) != npos)
        VQFAIL("szInput.find('\\n') == szInput.rfind('\\n')");

    // Parsing starts at the first blank, which skips the command name. A line with no blank, such
    // as "ping\r\n", returns false and adds nothing.
    std::size_t p = szInput.find(Chars<C>::BLANK);
    if (p == npos)
        return false;

    while (p < len)
    {
        p = SkipWhitespace(p, szInput);
        if (p == len)
            break;

        std::size_t nameEnd = p;
        // A name ends only at a blank or '='. A trailing word without '=', as in "cmd x=1
        // flag\r\n", runs to the end of the line and fails the parse.
        while (nameEnd < len && szInput[nameEnd] != Chars<C>::BLANK
               && szInput[nameEnd] != Chars<C>::EQUALS)
            ++nameEnd;
        if (nameEnd == len)
            return false;
        String prop(szInput, p, nameEnd - p);

        // Blanks are allowed around '=', so "a = 5" parses like "a=5".
        std::size_t q = SkipWhitespace(nameEnd, szInput);
        if (q == len || szInput[q] != Chars<C>::EQUALS)
            return false;
        std::size_t v = SkipWhitespace(q + 1, szInput);
        // A '=' with nothing after it, as in "cmd a=", fails.
        if (v >= len)
            return false;

        std::size_t rawBegin;
        std::size_t rawEnd;
        C c = szInput[v];
        if (c == Chars<C>::QUOTE)
        {
            std::size_t i = v + 1;
            // A backslash steps over the next character, so an escaped quote does not close the
            // value.
            while (i < len && szInput[i] != Chars<C>::QUOTE)
                i += szInput[i] == Chars<C>::BACKSLASH ? 2 : 1;
            if (i >= len)
                return false;
            rawBegin = v + 1;
            rawEnd = i;
            // For `a="x" b=1`, p lands on 'b'. When the closing quote is the last character, p
            // passes the length by one, and that ends the loop.
            p = i + 2; // the character after the quote is the separator
        }
        else if (c == Chars<C>::OPEN_BRACKET)
        {
            // The first ']' closes the list, and the brackets are not kept. For example,
            // `ids=[1,2]` stores "1,2".
            std::size_t close = szInput.find(Chars<C>::CLOSE_BRACKET, v + 1);
            if (close == npos)
                return false;
            rawBegin = v + 1;
            rawEnd = close;
            p = close + 2;
        }
        else
        {
            rawBegin = v;
            // A bare value runs to the next blank, CR or LF, so "n=5\r\n" stores "5" and may
            // itself contain '=' or quotes.
            rawEnd = FindLineSpace(szInput, v);
            p = rawEnd;
        }
        // Values of all three forms are unescaped, including bare and bracketed ones.
        String value = UnescapeString(szInput.substr(rawBegin, rawEnd - rawBegin));
        // The map is not cleared, so a name already present from an earlier call also counts as a
        // repeat. The last value given wins.
        auto placed = properties.emplace(std::move(prop), String());
        if (!placed.second)
            ++repeats;
        placed.first->second.swap(value);
    }
    return true;
}

template <typename C>
bool HasSyntaxError(const std::basic_string<C>& line)
{
    // With no blank, or only blanks after the first one, the line has no properties and so no
    // error. "cmd \r\n" does reach the parser, which skips the CR LF and succeeds.
    std::size_t p = line.find(Chars<C>::BLANK);
    if (p == std::basic_string<C>::npos)
        return false;
    while (p < line.size() && line[p] == Chars<C>::BLANK)
        ++p;
    if (p == line.size())
        return false;
    BasicPropertyMap<C> scratch;
    // This parse uses the reporting overload, so repeated names are reported here too.
    return !ExtractProperties(line, scratch);
}

namespace {

// The line getters parse the line afresh each time.
template <typename C, typename T>
bool GetLineProperty(const std::basic_string<C>& line, const std::basic_string<C>& name, T& out)
{
    BasicPropertyMap<C> properties;
    // A parse fault anywhere in the line gives false, even when the name was read before the
    // fault.
    return ExtractProperties(line, properties) && GetProperty(properties, name, out);
}

} // namespace

// These line overloads only forward. Each one builds and discards its own map, so reading several
// properties this way parses the line several times.
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, int& out)
{
    return GetLineProperty(line, name, out);
}

template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, bool& out)
{
    return GetLineProperty(line, name, out);
}

template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name,
                 std::basic_string<C>& out)
{
    return GetLineProperty(line, name, out);
}

template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, std::int64_t& out)
{
    return GetLineProperty(line, name, out);
}

template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, std::set<int>& out)
{
    return GetLineProperty(line, name, out);
}

template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name,
                 std::vector<int>& out)
{
    return GetLineProperty(line, name, out);
}

template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name, int& out)
{
    const std::basic_string<C>* value = FindValue(properties, name);
    // An empty value such as `n=""` gives false. A value without digits such as "abc" gives true
    // with 0.
    if (value == nullptr || value->empty())
        return false;
    out = ParseInt32(value->c_str());
    return true;
}

template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name, bool& out)
{
    int n = 0;
    if (!GetProperty(properties, name, n))
        return false;
    // Any non-zero number reads as true. "2" gives true, while "yes" parses as 0 and gives false.
    out = n != 0;
    return true;
}

template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::basic_string<C>& out)
{
    const std::basic_string<C>* value = FindValue(properties, name);
    if (value == nullptr)
        return false;
    // Unlike the numeric getters, an empty value is accepted and gives an empty string.
    out = *value;
    return true;
}

template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::int64_t& out)
{
    const std::basic_string<C>* value = FindValue(properties, name);
    if (value == nullptr)
        return false;
    // No empty check here: an empty value gives 0. Out-of-range numbers saturate in strtoll.
    out = ParseLongLong(value->c_str());
    return true;
}

template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::set<int>& out)
{
    const std::basic_string<C>* value = FindValue(properties, name);
    if (value == nullptr)
        return false;
    // Adds to what out already holds. A "[]" value, stored as empty text, adds nothing but still
    // returns true.
    ForEachListedInt(*value, [&out](int n) { out.insert(n); });
    return true;
}

template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::vector<int>& out)
{
    const std::basic_string<C>* value = FindValue(properties, name);
    if (value == nullptr)
        return false;
    ForEachListedInt(*value, [&out](int n) { out.push_back(n); });
    return true;
}

template <typename C>
void AppendProperty(const CmdString<C>& name, int value, std::basic_string<C>& line)
{
    // The leading blank means appending to "join" gives "join n=5". The caller adds the line end.
    AppendNameAndEquals(name, line);
    AppendDecimal(value, line);
}

template <typename C>
void AppendProperty(const CmdString<C>& name, bool value, std::basic_string<C>& line)
{
    AppendNameAndEquals(name, line);
    // Written as 1 or 0, which the bool getter reads back as non-zero or zero.
    line += value ? C('1') : C('0');
}

template <typename C>
void AppendProperty(const CmdString<C>& name, std::int64_t value, std::basic_string<C>& line)
{
    AppendNameAndEquals(name, line);
    AppendDecimal(value, line);
}

template <typename C>
void AppendProperty(const CmdString<C>& name, const CmdString<C>& value,
                    std::basic_string<C>& line)
{
    AppendNameAndEquals(name, line);
    // Quoting plus escaping lets the text round-trip. For example, a"b is written as "a\"b", the
    // quote scan steps over \", and UnescapeString restores a"b.
    line += Chars<C>::QUOTE;
    line += EscapeString(value);
    line += Chars<C>::QUOTE;
}

template <typename C>
void AppendProperty(const CmdString<C>& name, const C* value, std::basic_string<C>& line)
{
    std::basic_string<C> text;
    // A null pointer is written as an empty quoted text, `name=""`.
    if (value)
        text = value;
    AppendProperty<C>(name, text, line);
}

template <typename C>
void AppendProperty(const CmdString<C>& name, const std::set<int>& value,
                    std::basic_string<C>& line)
{
    AppendNameAndEquals(name, line);
    // The brackets match the parser's list form, so the set getter reads the same numbers back.
    line += IntSetToString<C>(value);
}

template <typename C>
void AppendProperty(const CmdString<C>& name, const std::vector<int>& value,
                    std::basic_string<C>& line)
{
    AppendNameAndEquals(name, line);
    line += IntVectorToString<C>(value);
}

template <typename C>
std::basic_string<C> IntSetToString(const std::set<int>& values)
{
    return IntsToString<C>(values);
}

template <typename C>
std::basic_string<C> IntVectorToString(const std::vector<int>& values)
{
    return IntsToString<C>(values);
}

template <typename C>
std::basic_string<C> EscapeString(const std::basic_string<C>& text)
{
    std::basic_string<C> escaped;
    // Only reserves room: one eighth extra for escapes, plus two. The string still grows past that
    // if needed.
    escaped.reserve(text.size() + text.size() / 8 + 2);
    for (C c : text)
    {
        if (c == Chars<C>::BACKSLASH || c == Chars<C>::QUOTE)
        {
            escaped += Chars<C>::BACKSLASH;
            escaped += c;
        }
        else if (c == Chars<C>::CR)
        {
            escaped += Chars<C>::BACKSLASH;
            escaped += Chars<C>::LETTER_R;
        }
        else if (c == Chars<C>::LF)
        {
            escaped += Chars<C>::BACKSLASH;
            escaped += Chars<C>::LETTER_N;
        }
        else
        {
            escaped += c;
        }
    }
    return escaped;
}

// One left-to-right pass: a backslash pairs with the character after it.
// A pair of backslashes gives one, \n \r \" give LF, CR and a quote, and a
// backslash before anything else stays as it is.
template <typename C>
std::basic_string<C> UnescapeString(const std::basic_string<C>& text)
{
    std::basic_string<C> plain;
    plain.reserve(text.size());
    std::size_t len = text.size();
    for (std::size_t i = 0; i < len; ++i)
    {
        C c = text[i];
        // A backslash that is the last character is kept as it is.
        if (c != Chars<C>::BACKSLASH || i + 1 == len)
        {
            plain += c;
            continue;
        }
        C next = text[i + 1];
        if (next == Chars<C>::BACKSLASH)
            plain += Chars<C>::BACKSLASH;
        else if (next == Chars<C>::LETTER_N)
            plain += Chars<C>::LF;
        else if (next == Chars<C>::LETTER_R)
            plain += Chars<C>::CR;
        else if (next == Chars<C>::QUOTE)
            plain += Chars<C>::QUOTE;
        else
        {
            // For an unknown escape such as "\t", only the backslash is copied here. The 't' is
            // copied on the next pass.
            plain += c;
            continue;
        }
        // Skips the second character of a pair that was just turned into one character.
        ++i;
    }
    return plain;
}

template <typename C>
std::vector<std::basic_string<C>> SplitChannelPath(const std::basic_string<C>& path)
{
    std::vector<std::basic_string<C>> names;
    std::size_t len = path.size();
    std::size_t i = 0;
    while (i < len)
    {
        // Runs of slashes count as one. For example, "/a//b/" gives {"a","b"}, and "" or "///"
        // gives no names.
        while (i < len && path[i] == Chars<C>::SLASH)
            ++i;
        std::size_t start = i;
        while (i < len && path[i] != Chars<C>::SLASH)
            ++i;
        if (i > start)
            names.emplace_back(path, start, i - start);
    }
    return names;
}

template <typename C>
bool ChannelPathsEqual(const std::basic_string<C>& a, const CmdString<C>& b)
{
    std::vector<std::basic_string<C>> namesA = SplitChannelPath(a);
    std::vector<std::basic_string<C>> namesB = SplitChannelPath(b);
    // "/lobby/main" and "lobby//main/" both split into two names, so they are compared name by
    // name with EqualsNoCase.
    if (namesA.size() != namesB.size())
        return false;
    for (std::size_t i = 0; i < namesA.size(); ++i)
    {
        if (!EqualsNoCase(namesA[i], namesB[i]))
            return false;
    }
    return true;
}

// Explicit instantiation is what lets other files link against these templates defined in this
// .cpp. Any new public template here must be listed in this macro to be usable for both character
// types.
#define VELMORAN_INSTANTIATE_COMMANDS(C)                                                          \
    template bool ExtractCommandLine<C>(const std::basic_string<C>&, std::basic_string<C>&,      \
                                        std::basic_string<C>&);                                   \
    template bool ExtractCommandLine<C>(const std::basic_string<C>&, std::size_t&,               \
                                        std::basic_string<C>&);                                   \
    template bool GetCommand<C>(const std::basic_string<C>&, std::basic_string<C>&);             \
    template std::basic_string<C> StripLineEnd<C>(const std::basic_string<C>&);                  \
    template bool ExtractProperties<C>(const std::basic_string<C>&, BasicPropertyMap<C>&);       \
    template bool ExtractProperties<C>(const std::basic_string<C>&, BasicPropertyMap<C>&,        \
                                       std::size_t&);                                             \
    template bool HasSyntaxError<C>(const std::basic_string<C>&);                                \
    template std::size_t SkipWhitespace<C>(std::size_t, const std::basic_string<C>&);            \
    template bool GetProperty<C>(const std::basic_string<C>&, const CmdString<C>&, int&);        \
    template bool GetProperty<C>(const std::basic_string<C>&, const CmdString<C>&, bool&);       \
    template bool GetProperty<C>(const std::basic_string<C>&, const CmdString<C>&,               \
                                 std::basic_string<C>&);                                          \
    template bool GetProperty<C>(const std::basic_string<C>&, const CmdString<C>&,               \
                                 std::int64_t&);                                                  \
    template bool GetProperty<C>(const std::basic_string<C>&, const CmdString<C>&,               \
                                 std::set<int>&);                                                 \
    template bool GetProperty<C>(const std::basic_string<C>&, const CmdString<C>&,               \
                                 std::vector<int>&);                                              \
    template bool GetProperty<C>(const BasicPropertyMap<C>&, const CmdString<C>&, int&);         \
    template bool GetProperty<C>(const BasicPropertyMap<C>&, const CmdString<C>&, bool&);        \
    template bool GetProperty<C>(const BasicPropertyMap<C>&, const CmdString<C>&,                \
                                 std::basic_string<C>&);                                          \
    template bool GetProperty<C>(const BasicPropertyMap<C>&, const CmdString<C>&,                \
                                 std::int64_t&);                                                  \
    template bool GetProperty<C>(const BasicPropertyMap<C>&, const CmdString<C>&,                \
                                 std::set<int>&);                                                 \
    template bool GetProperty<C>(const BasicPropertyMap<C>&, const CmdString<C>&,                \
                                 std::vector<int>&);                                              \
    template void AppendProperty<C>(const CmdString<C>&, int, std::basic_string<C>&);            \
    template void AppendProperty<C>(const CmdString<C>&, bool, std::basic_string<C>&);           \
    template void AppendProperty<C>(const CmdString<C>&, std::int64_t, std::basic_string<C>&);   \
    template void AppendProperty<C>(const CmdString<C>&, const CmdString<C>&,                    \
                                    std::basic_string<C>&);                                       \
    template void AppendProperty<C>(const CmdString<C>&, const C*, std::basic_string<C>&);       \
    template void AppendProperty<C>(const CmdString<C>&, const std::set<int>&,                   \
                                    std::basic_string<C>&);                                       \
    template void AppendProperty<C>(const CmdString<C>&, const std::vector<int>&,                \
                                    std::basic_string<C>&);                                       \
    template std::basic_string<C> IntSetToString<C>(const std::set<int>&);                       \
    template std::basic_string<C> IntVectorToString<C>(const std::vector<int>&);                 \
    template std::basic_string<C> EscapeString<C>(const std::basic_string<C>&);                  \
    template std::basic_string<C> UnescapeString<C>(const std::basic_string<C>&);                \
    template std::vector<std::basic_string<C>> SplitChannelPath<C>(const std::basic_string<C>&); \
    template bool ChannelPathsEqual<C>(const std::basic_string<C>&, const CmdString<C>&);

VELMORAN_INSTANTIATE_COMMANDS(char)
VELMORAN_INSTANTIATE_COMMANDS(wchar_t)
