#include "settings/XmlText.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace velmoran {
namespace xmltext {

int StrToInt(const std::string& text)
{
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::string IntToStr(int value)
{
    return std::to_string(value);
}

std::int64_t StrToInt64(const std::string& text)
{
    std::istringstream in(text);
    std::int64_t value = 0;
    in >> value; // leaves 0 when nothing is readable, saturates on overflow
    return value;
}

std::string Int64ToStr(std::int64_t value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
    {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos)
    {
        std::string::size_type end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

} // namespace xmltext
} // namespace velmoran
