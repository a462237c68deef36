#ifndef VELMORAN_SETTINGS_XMLTEXT_H
#define VELMORAN_SETTINGS_XMLTEXT_H

#include <cstdint>
#include <string>
#include <vector>

// The text conversions the settings documents store their values with.
namespace velmoran {
namespace xmltext {

// strtol in base 10: leading blanks skipped, digits up to the first other
// character, 0 when there is no digit; saturates at the int range.
int StrToInt(const std::string& text);
std::string IntToStr(int value);

// Read as by an input string stream; 0 when nothing is readable.
std::int64_t StrToInt64(const std::string& text);
std::string Int64ToStr(std::int64_t value);

bool EqualsNoCase(const std::string& a, const std::string& b);

// Whether the bytes are well-formed UTF-8 (no stray continuation byte, no
// cut or overlong sequence, nothing past U+10FFFF, no surrogate).
bool IsValidUtf8(const std::string& text);
// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD; well-formed text is returned unchanged.
std::string ToValidUtf8(const std::string& text);

// The non-empty runs of characters outside `delimiters`, in order.
std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters);

} // namespace xmltext
} // namespace velmoran

#endif
