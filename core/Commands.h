#ifndef VELMORAN_CORE_COMMANDS_H
#define VELMORAN_CORE_COMMANDS_H

// The text syntax of command lines: `name prop=value prop="text" ids=[1,2]\r\n`.
//
// Both ends share these rules: the server works on narrow byte strings, the
// client on wide strings (one wchar_t a character). Every function is a
// template on the character type C, built for char and wchar_t. The line
// argument fixes C; names and texts may then be passed as literals.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

template <typename T>
struct CommandsNonDeduced
{
    using type = T;
};

// A string of the line's character type, in a place that does not decide it.
template <typename C>
using CmdString = typename CommandsNonDeduced<std::basic_string<C>>::type;

// Property name to unescaped value; quotes and brackets are not kept.
template <typename C>
using BasicPropertyMap = std::map<std::basic_string<C>, std::basic_string<C>>;
using PropertyMap = BasicPropertyMap<char>;
using WPropertyMap = BasicPropertyMap<wchar_t>;

// Line cutting -------------------------------------------------------------

// Cuts the first line (up to and including its LF) off `input`. False, with
// the outputs untouched, while `input` holds no LF. `remainder` may be
// `input` itself: the line is then cut off in place.
template <typename C>
bool ExtractCommandLine(const std::basic_string<C>& input, std::basic_string<C>& line,
                        std::basic_string<C>& remainder);

// The same without copying the rest: looks for the next line from `pos` on,
// and on success moves `pos` past its LF. A receiver walks its buffer this way
// and erases the consumed part once.
template <typename C>
bool ExtractCommandLine(const std::basic_string<C>& input, std::size_t& pos,
                        std::basic_string<C>& line);

// The command name: the text before the first blank, CR or LF. False for an
// empty line or one that starts with one of those.
template <typename C>
bool GetCommand(const std::basic_string<C>& line, std::basic_string<C>& cmd);

// `line` without its trailing CR LF (or lone LF).
template <typename C>
std::basic_string<C> StripLineEnd(const std::basic_string<C>& line);

// Parsing -------------------------------------------------------------------

// Adds the properties of one line to `properties`. False when the line has
// no blank or a property does not parse; entries read before the fault stay.
// A name given again replaces the earlier value; a line with repeated names
// gets one failed-check report, however many they are.
template <typename C>
bool ExtractProperties(const std::basic_string<C>& szInput, BasicPropertyMap<C>& properties);
// The same without the report: `repeats` counts the names given again, for
// a caller that reports them its own way.
template <typename C>
bool ExtractProperties(const std::basic_string<C>& szInput, BasicPropertyMap<C>& properties,
                       std::size_t& repeats);

// True when the line has properties and they do not parse.
template <typename C>
bool HasSyntaxError(const std::basic_string<C>& line);

// First index at or after `pos` that is not a blank, CR or LF.
template <typename C>
std::size_t SkipWhitespace(std::size_t pos, const std::basic_string<C>& text);

// Typed getters. Each parses `line` afresh; false, with `out` untouched, when
// the line does not parse or `name` is missing.

// Decimal; false for an empty value. Values beyond 32 bits saturate.
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, int& out);
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, bool& out);
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name,
                 std::basic_string<C>& out);
// True whenever the name is present; a value without a number gives 0.
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, std::int64_t& out);
// Adds the comma-separated numbers to `out` (not cleared first).
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name, std::set<int>& out);
template <typename C>
bool GetProperty(const std::basic_string<C>& line, const CmdString<C>& name,
                 std::vector<int>& out);

// The same getters over a line parsed once: a handler that reads several
// properties parses its line only once.
template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name, int& out);
template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name, bool& out);
template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::basic_string<C>& out);
template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::int64_t& out);
template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::set<int>& out);
template <typename C>
bool GetProperty(const BasicPropertyMap<C>& properties, const CmdString<C>& name,
                 std::vector<int>& out);

// Builders: each appends ` name=value` to `line`.
template <typename C>
void AppendProperty(const CmdString<C>& name, int value, std::basic_string<C>& line);
template <typename C>
void AppendProperty(const CmdString<C>& name, bool value, std::basic_string<C>& line);
template <typename C>
void AppendProperty(const CmdString<C>& name, std::int64_t value, std::basic_string<C>& line);
template <typename C>
void AppendProperty(const CmdString<C>& name, const CmdString<C>& value,
                    std::basic_string<C>& line);
// Keeps a literal text from being taken as the boolean overload.
template <typename C>
void AppendProperty(const CmdString<C>& name, const C* value, std::basic_string<C>& line);
template <typename C>
void AppendProperty(const CmdString<C>& name, const std::set<int>& value,
                    std::basic_string<C>& line);
template <typename C>
void AppendProperty(const CmdString<C>& name, const std::vector<int>& value,
                    std::basic_string<C>& line);

// "[3,7,12]", "[]" when empty. The wide form is IntSetToString<wchar_t>.
template <typename C = char>
std::basic_string<C> IntSetToString(const std::set<int>& values);
template <typename C = char>
std::basic_string<C> IntVectorToString(const std::vector<int>& values);

// Escaping -----------------------------------------------------------------

// Backslash, double quote, CR and LF become two-character escapes.
template <typename C>
std::basic_string<C> EscapeString(const std::basic_string<C>& text);
// Undoes EscapeString; an unknown escape keeps its backslash.
template <typename C>
std::basic_string<C> UnescapeString(const std::basic_string<C>& text);

// Channel paths --------------------------------------------------------------

// The non-empty names between '/' characters.
template <typename C>
std::vector<std::basic_string<C>> SplitChannelPath(const std::basic_string<C>& path);
// Same names in the same places, ignoring case.
template <typename C>
bool ChannelPathsEqual(const std::basic_string<C>& a, const CmdString<C>& b);

#endif
