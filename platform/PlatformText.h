// UTF-8 <-> wide text for the stand-ins' own use (paths, the registry file).
#pragma once

#include <string>

namespace velmoran {
namespace platform {

std::string ToUtf8(const wchar_t* text, size_t length);
std::string ToUtf8(const std::wstring& text);
// Invalid sequences become U+FFFD.
std::wstring FromUtf8(const char* text, size_t length);
std::wstring FromUtf8(const std::string& text);

}  // namespace platform
}  // namespace velmoran
