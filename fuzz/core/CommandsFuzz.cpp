// The command-line syntax on arbitrary bytes: cutting lines, testing and
// parsing them, every typed getter, and the builders read back. The same
// bytes go through the wide build too, which must agree with the narrow one.

#include "fuzz/FuzzTargets.h"

#include "core/Commands.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace velmoran {
namespace fuzz {

namespace {

// Lines longer than this add nothing the shorter ones do not cover, and
// each getter parses its line afresh.
const size_t MAX_INPUT_SIZE = 4096;

// Properties of a line read through every getter.
const size_t MAX_CHECKED_PROPERTIES = 8;

// A command name to build lines with.
const char* const BUILT_COMMAND = "cmd";

// Each byte becomes the character of the same value (0 to 255).
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

template <typename C>
std::basic_string<C> Text(const char* ascii)
{
    std::basic_string<C> text;
    for (; *ascii; ++ascii)
        text += static_cast<C>(*ascii);
    return text;
}

// What a line gives; the narrow and the wide build must give the same.
struct LineResult
{
    bool hasCommand = false;
    bool syntaxError = false;
    bool parsed = false;
    std::wstring command;
    std::map<std::wstring, std::wstring> properties;
};

template <typename C>
std::wstring AsWide(const std::basic_string<C>& text)
{
    std::wstring wide;
    for (C c : text)
        wide += static_cast<wchar_t>(static_cast<typename std::make_unsigned<C>::type>(c));
    return wide;
}

template <typename C>
bool HasBlankAfterStart(const std::basic_string<C>& line)
{
    return line.find(C(' ')) != std::basic_string<C>::npos;
}

// Every getter on every parsed name, and the map rebuilt into a line that
// must parse back to the same map.
template <typename C>
LineResult CheckLine(const std::basic_string<C>& line)
{
    using String = std::basic_string<C>;
    LineResult result;

    String cmd;
    result.hasCommand = GetCommand(line, cmd);
    result.command = AsWide(cmd);
    if (result.hasCommand)
    {
        FUZZ_CHECK(!cmd.empty());
        FUZZ_CHECK(line.compare(0, cmd.size(), cmd) == 0);
    }

    result.syntaxError = HasSyntaxError(line);
    BasicPropertyMap<C> properties;
    result.parsed = ExtractProperties(line, properties);
    if (result.syntaxError)
        FUZZ_CHECK(!result.parsed);
    else if (HasBlankAfterStart(line))
        FUZZ_CHECK(result.parsed);
    for (const auto& entry : properties)
        result.properties[AsWide(entry.first)] = AsWide(entry.second);

    String stripped = StripLineEnd(line);
    FUZZ_CHECK(stripped.size() <= line.size());
    FUZZ_CHECK(line.compare(0, stripped.size(), stripped) == 0);

    if (!result.parsed)
    {
        // A line that does not parse gives nothing to any getter.
        String text;
        int number = 0;
        FUZZ_CHECK(properties.empty() || !GetProperty(line, properties.begin()->first, text));
        FUZZ_CHECK(!GetProperty(line, Text<C>("userid"), number));
        return result;
    }

    size_t checked = 0;
    for (const auto& entry : properties)
    {
        // Each getter parses the whole line again: a few names show it all.
        if (++checked > MAX_CHECKED_PROPERTIES)
            break;
        const String& name = entry.first;
        const String& value = entry.second;

        String text;
        FUZZ_CHECK(GetProperty(line, name, text));
        FUZZ_CHECK(text == value);

        int number = 0;
        FUZZ_CHECK(GetProperty(line, name, number) == !value.empty());
        bool flag = false;
        FUZZ_CHECK(GetProperty(line, name, flag) == !value.empty());
        if (!value.empty())
            FUZZ_CHECK(flag == (number != 0));
        std::int64_t wide = 0;
        FUZZ_CHECK(GetProperty(line, name, wide));

        std::set<int> set;
        FUZZ_CHECK(GetProperty(line, name, set));
        std::vector<int> list;
        FUZZ_CHECK(GetProperty(line, name, list));
        FUZZ_CHECK(set.size() <= list.size());
        FUZZ_CHECK(list.size() <= value.size() + 1);
        for (int n : list)
            FUZZ_CHECK(set.count(n) == 1);
    }

    // Built from the map, the line parses back to the same map.
    String rebuilt = Text<C>(BUILT_COMMAND);
    for (const auto& entry : properties)
        AppendProperty<C>(entry.first, entry.second, rebuilt);
    rebuilt += Text<C>("\r\n");
    FUZZ_CHECK(!HasSyntaxError(rebuilt));
    BasicPropertyMap<C> reparsed;
    // Without properties the line has no blank, which the parser refuses.
    FUZZ_CHECK(ExtractProperties(rebuilt, reparsed) == !properties.empty());
    FUZZ_CHECK(reparsed == properties);
    return result;
}

template <typename C>
void CheckCutting(const std::basic_string<C>& input, std::vector<std::basic_string<C>>& lines)
{
    using String = std::basic_string<C>;

    // The walking form and the copying form cut the same lines, and the
    // lines with the rest give back the input.
    size_t pos = 0;
    String line;
    String joined;
    while (ExtractCommandLine(input, pos, line))
    {
        FUZZ_CHECK(!line.empty() && line.back() == C('\n'));
        FUZZ_CHECK(line.find(C('\n')) == line.size() - 1);
        lines.push_back(line);
        joined += line;
    }
    FUZZ_CHECK(pos <= input.size());
    FUZZ_CHECK(joined == input.substr(0, pos));

    String rest = input;
    String copied;
    size_t count = 0;
    while (ExtractCommandLine(rest, copied, rest))
    {
        FUZZ_CHECK(count < lines.size());
        FUZZ_CHECK(copied == lines[count]);
        ++count;
    }
    FUZZ_CHECK(count == lines.size());
    FUZZ_CHECK(rest == input.substr(pos));
    // The unfinished rest is a line too, to the parser.
    if (!rest.empty())
        lines.push_back(rest);
}

template <typename C>
void CheckEscaping(const std::basic_string<C>& text)
{
    using String = std::basic_string<C>;
    String escaped = EscapeString(text);
    FUZZ_CHECK(UnescapeString(escaped) == text);
    FUZZ_CHECK(escaped.find(C('\r')) == String::npos);
    FUZZ_CHECK(escaped.find(C('\n')) == String::npos);

    // The text as a property value survives a line.
    String line = Text<C>(BUILT_COMMAND);
    AppendProperty<C>(Text<C>("text"), text, line);
    line += Text<C>("\r\n");
    String back;
    FUZZ_CHECK(GetProperty(line, Text<C>("text"), back));
    FUZZ_CHECK(back == text);

    // So do channel paths: splitting, then joining, keeps the names.
    std::vector<String> names = SplitChannelPath(text);
    String joined(1, C('/'));
    for (const String& name : names)
    {
        FUZZ_CHECK(!name.empty() && name.find(C('/')) == String::npos);
        joined += name;
        joined += C('/');
    }
    FUZZ_CHECK(ChannelPathsEqual(text, joined));
}

// Numbers from the input's bytes, written and read back through a line.
template <typename C>
void CheckNumbers(const uint8_t* data, size_t size)
{
    using String = std::basic_string<C>;
    std::vector<int> numbers;
    std::set<int> members;
    std::uint64_t bits = 0;
    for (size_t i = 0; i + 4 <= size && numbers.size() < 16; i += 4)
    {
        int n = 0;
        std::memcpy(&n, data + i, sizeof n);
        numbers.push_back(n);
        members.insert(n);
        bits = (bits << 32) | static_cast<unsigned>(n);
    }
    std::int64_t big = 0;
    std::memcpy(&big, &bits, sizeof big);
    const int first = numbers.empty() ? 0 : numbers.front();

    String line = Text<C>(BUILT_COMMAND);
    AppendProperty<C>(Text<C>("n"), first, line);
    AppendProperty<C>(Text<C>("b"), first != 0, line);
    AppendProperty<C>(Text<C>("q"), big, line);
    AppendProperty<C>(Text<C>("s"), members, line);
    AppendProperty<C>(Text<C>("v"), numbers, line);
    line += Text<C>("\r\n");

    int n = 0;
    bool b = false;
    std::int64_t q = 0;
    std::set<int> s;
    std::vector<int> v;
    FUZZ_CHECK(GetProperty(line, Text<C>("n"), n) && n == first);
    FUZZ_CHECK(GetProperty(line, Text<C>("b"), b) && b == (first != 0));
    FUZZ_CHECK(GetProperty(line, Text<C>("q"), q) && q == big);
    FUZZ_CHECK(GetProperty(line, Text<C>("s"), s) && s == members);
    FUZZ_CHECK(GetProperty(line, Text<C>("v"), v) && v == numbers);
}

} // namespace

int FuzzCommands(const uint8_t* data, size_t size)
{
    FuzzSetUp();
    QuietLog quiet;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::wstring wideInput = Widen(input);

    std::vector<std::string> lines;
    CheckCutting(input, lines);
    std::vector<std::wstring> wideLines;
    CheckCutting(wideInput, wideLines);
    FUZZ_CHECK(lines.size() == wideLines.size());

    for (size_t i = 0; i < lines.size(); ++i)
    {
        LineResult narrow = CheckLine(lines[i]);
        LineResult wide = CheckLine(wideLines[i]);
        FUZZ_CHECK(narrow.hasCommand == wide.hasCommand);
        FUZZ_CHECK(narrow.command == wide.command);
        FUZZ_CHECK(narrow.syntaxError == wide.syntaxError);
        FUZZ_CHECK(narrow.parsed == wide.parsed);
        FUZZ_CHECK(narrow.properties == wide.properties);
    }

    CheckEscaping(input);
    CheckEscaping(wideInput);
    CheckNumbers<char>(data, size);
    CheckNumbers<wchar_t>(data, size);
    return 0;
}

} // namespace fuzz
} // namespace velmoran
