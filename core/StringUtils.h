#ifndef VELMORAN_CORE_STRINGUTILS_H
#define VELMORAN_CORE_STRINGUTILS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class ACE_Reactor;

// Decimal as strtol reads it: leading white space, a sign, digits up to the
// first other character; 0 without digits. Beyond 32 bits it saturates.
int StrToInt(const std::string& text);
std::string IntToStr(int value);
// Decimal; 0 when the text holds no number.
std::int64_t StrToInt64(const std::string& text);
std::string Int64ToStr(std::int64_t value);

// Replaces every `what` in `s`, left to right; inserted text is not searched
// again. An empty `what` changes nothing.
void ReplaceAll(std::string& s, const std::string& what, const std::string& with);

// Byte by byte after tolower (towlower for wide text).
bool EqualsNoCase(const std::string& a, const std::string& b);
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
std::string ToLower(const std::string& text);
std::wstring ToLower(const std::wstring& text);

// The non-empty runs of characters that are not in `delimiters`.
std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters);

// Collapses runs of '/' and drops one trailing '/': "a//b///" gives "a/b".
std::string FixPath(const std::string& path);
// The text after the last '/'; false for an empty path.
bool ExtractFileName(const std::string& path, std::string& name);

// Whether a protocol version text such as "3.9" is `than` or later.
bool VersionSameOrNewer(const std::string& version, const std::string& than);

// Local time as "2026/03/07 09:05", and back (seconds 0, the C library
// decides daylight saving). False unless the text has the five numbers.
std::string DateTimeToString(std::time_t t);
bool StringToDateTime(const std::string& text, std::tm& out);

// Two lower-case hex digits a byte, and back; a last odd digit is ignored.
std::string BytesToHex(const unsigned char* bytes, std::size_t len);
void HexToBytes(const std::string& hex, std::vector<unsigned char>& out);

// A reactor over a select reactor of its own, which it deletes.
ACE_Reactor* CreateSelectReactor();

#endif
