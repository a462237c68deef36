#ifndef VELMORAN_CLIENT_TEXTCONVERSION_H
#define VELMORAN_CLIENT_TEXTCONVERSION_H

#include <cstddef>
#include <string>

namespace velmoran {
namespace client {

// The engine works on wide text; the wire carries UTF-8. A wide string may
// hold whole code points or UTF-16 surrogate pairs: both come out as the
// same UTF-8. A lone surrogate or a value beyond Unicode becomes U+FFFD.
// `len` of -1 means up to the terminating NUL.
std::string WideToUtf8(const wchar_t* text, std::ptrdiff_t len = -1);
std::string WideToUtf8(const std::wstring& text);

// Invalid UTF-8 (a stray or missing continuation byte, an overlong form, a
// surrogate, a value beyond Unicode) gives one U+FFFD per bad sequence and
// never reads past the input.
std::wstring Utf8ToWide(const char* text, std::ptrdiff_t len = -1);
std::wstring Utf8ToWide(const std::string& text);

// Text in the process's multibyte code page (device names), through the C
// library; falls back to UTF-8 where the locale cannot convert.
std::wstring LocalToWide(const std::string& text);

} // namespace client
} // namespace velmoran

#endif
