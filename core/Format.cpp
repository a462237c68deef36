/*
 * Formats printf-style text from an array of typed FormatArg values. FormatString copies literal
 * text, turns "%%" into "%", and hands each conversion, up to its letter, to the next argument.
 * Once the arguments run out, further conversions are copied unchanged. FormatArg::Format picks a
 * letter allowed for its stored type and rebuilds the conversion from parsed flags, width and
 * precision. It then prints with snprintf into a bounded buffer, so the conversion given to
 * snprintf always matches the stored value's type. Text arguments either point at the caller's
 * data, which must stay alive until formatting, or hold their own copy.
 */
#include "core/Format.h"

#include <iostream>
#include <vector>

namespace {

// A conversion runs from '%' up to the first of these letters.
const char CONVERSION_LETTERS[] = "cCdiouxXeEfgGnpsS";
const char FLAG_CHARS[] = "-+ #0";
// Room for one formatted value; a text gets its own length on top.
const std::size_t VALUE_BUFFER_SIZE = 512;
// What of a conversion's text (without its letter) is used.
const std::size_t MAX_CONVERSION_PREFIX = 15;

// Flags, width and precision of a conversion, read so that the rebuilt
// conversion is always one that snprintf defines for the chosen letter.
struct ConversionParts
{
    std::string flags;
    long width = -1;
    long precision = -1;
};

// For example, "%-08.3lf" has the prefix "%-08.3l", which gives flags "-0", width 8 and precision
// 3. The 'l' is ignored.
ConversionParts ParseConversion(const std::string& conversion, std::size_t maxNumber)
{
    ConversionParts parts;
    std::string prefix = conversion.substr(0, conversion.size() - 1);
    if (prefix.size() > MAX_CONVERSION_PREFIX)
        prefix.resize(MAX_CONVERSION_PREFIX);
    std::size_t i = 1; // past the '%'
    while (i < prefix.size() && std::strchr(FLAG_CHARS, prefix[i]))
        parts.flags += prefix[i++];
    auto readNumber = [&](long& number) {
        number = 0;
        while (i < prefix.size() && prefix[i] >= '0' && prefix[i] <= '9')
        {
            number = number * 10 + (prefix[i++] - '0');
            // Width and precision are capped at maxNumber. For example, "%9999d" with a cap of 512
            // becomes "%512d".
            if (number > static_cast<long>(maxNumber))
                number = static_cast<long>(maxNumber);
        }
    };
    // A width must start with 1-9, because a leading 0 has already been taken as a flag.
    if (i < prefix.size() && prefix[i] >= '1' && prefix[i] <= '9')
        readNumber(parts.width);
    if (i < prefix.size() && prefix[i] == '.')
    {
        ++i;
        // "%.f" gives precision 0, as an empty precision does in printf.
        readNumber(parts.precision);
    }
    // Length letters, '*', '$' and the like are left out: the argument
    // decides the type.
    return parts;
}

std::string BuildConversion(const ConversionParts& parts, char letter)
{
    // The '0' flag is kept only for numeric letters and '#' only for x, X and floating letters.
    // For example, "%#05d" is rebuilt as "%05d".
    bool numeric = std::strchr("diuxXfeg", letter) != nullptr;
    bool alternate = std::strchr("xXfeg", letter) != nullptr;
    std::string conversion("%");
    for (char flag : parts.flags)
    {
        if ((flag == '0' && !numeric) || (flag == '#' && !alternate))
            continue;
        conversion += flag;
    }
    if (parts.width >= 0)
        conversion += std::to_string(parts.width);
    // Precision is dropped for 'c'. It is kept for 's', where it limits how much text is printed.
    if (parts.precision >= 0 && letter != 'c')
        conversion += "." + std::to_string(parts.precision);
    conversion += letter;
    return conversion;
}

char ChooseLetter(char given, const char* allowed, char fallback)
{
    return std::strchr(allowed, given) ? given : fallback;
}

template <typename T>
std::string PrintValue(const std::string& conversion, std::size_t bufferSize, T value)
{
    std::vector<char> buffer(bufferSize);
    int written = std::snprintf(buffer.data(), buffer.size(), conversion.c_str(), value);
    if (written < 0)
        return std::string();
    // A negative result, meaning an encoding error, gives empty text. Longer output is cut to what
    // the buffer held, one less than its size.
    std::size_t length = static_cast<std::size_t>(written);
    if (length >= buffer.size())
        length = buffer.size() - 1;
    return std::string(buffer.data(), length);
}

} // namespace

FormatArg::FormatArg(Type type, bool borrowed)
    : m_nType(type)
    , m_bBorrowed(borrowed)
    , m_szText(nullptr)
{
}

// Plain values and the pointer-taking constructors are marked borrowed.
FormatArg::FormatArg(int value)
    : FormatArg(TYPE_INT, true)
{
    m_nInt = value;
}

FormatArg::FormatArg(unsigned int value)
    : FormatArg(TYPE_UINT, true)
{
    m_nUInt = value;
}

FormatArg::FormatArg(double value)
    : FormatArg(TYPE_DOUBLE, true)
{
    m_dValue = value;
}

FormatArg::FormatArg(char value)
    : FormatArg(TYPE_CHAR, true)
{
    m_cValue = value;
}

// Only the pointer is kept, so the text must outlive the argument's formatting.
FormatArg::FormatArg(const char* text)
    : FormatArg(TYPE_CSTRING, true)
{
    m_szText = text;
}

FormatArg::FormatArg(const std::string& text)
    : FormatArg(TYPE_STDSTRING, true)
{
    // Only the string's address is kept, so the string must outlive the argument.
    m_pString = &text;
}

FormatArg FormatArg::HeldText(const char* text, bool borrowed)
{
    // With borrowed false, the text is copied into m_strHeld, so the argument no longer depends on
    // the caller's buffer.
    FormatArg arg(TYPE_HELD_CSTRING, borrowed);
    if (borrowed)
        arg.m_szText = text;
    else if (text)
        arg.m_strHeld = text;
    else
        arg.m_bBorrowed = true; // nothing to hold: prints "NULL"
    return arg;
}

FormatArg FormatArg::HeldString(const std::string& text, bool borrowed)
{
    FormatArg arg(TYPE_HELD_STDSTRING, borrowed);
    if (borrowed)
        arg.m_pString = &text;
    else
        arg.m_strHeld = text;
    return arg;
}

const char* FormatArg::Text() const
{
    switch (m_nType)
    {
    case TYPE_CSTRING:
        return m_szText;
    case TYPE_STDSTRING:
        return m_pString ? m_pString->c_str() : nullptr;
    case TYPE_HELD_CSTRING:
        return m_bBorrowed ? m_szText : m_strHeld.c_str();
    case TYPE_HELD_STDSTRING:
        return m_bBorrowed ? (m_pString ? m_pString->c_str() : nullptr) : m_strHeld.c_str();
    default:
        // Numeric types have no text.
        return nullptr;
    }
}

std::string FormatArg::Format(const std::string& conversion) const
{
    // The given letter is only a request. Each case keeps it only if it is allowed for the stored
    // type.
    char given = conversion.empty() ? '\0' : conversion.back();
    switch (m_nType)
    {
    case TYPE_INT:
    case TYPE_UINT:
    {
        // Other letters fall back per signedness, so an int with "%5o" prints as "%5d".
        char letter = ChooseLetter(given, "dcxXu", m_nType == TYPE_INT ? 'd' : 'u');
        std::string printfFormat =
            BuildConversion(ParseConversion(conversion, VALUE_BUFFER_SIZE), letter);
        if (letter == 'd' || letter == 'c')
            return PrintValue(printfFormat, VALUE_BUFFER_SIZE, m_nInt);
        return PrintValue(printfFormat, VALUE_BUFFER_SIZE, m_nUInt);
    }
    case TYPE_DOUBLE:
    {
        // Only f, e and g are accepted, so "%E" on a double prints with 'f'.
        char letter = ChooseLetter(given, "feg", 'f');
        std::string printfFormat =
            BuildConversion(ParseConversion(conversion, VALUE_BUFFER_SIZE), letter);
        return PrintValue(printfFormat, VALUE_BUFFER_SIZE, m_dValue);
    }
    case TYPE_CHAR:
    {
        char letter = ChooseLetter(given, "cdu", 'c');
        std::string printfFormat =
            BuildConversion(ParseConversion(conversion, VALUE_BUFFER_SIZE), letter);
        // Widening through unsigned char makes a char value of -1 print as 255 under 'u'.
        if (letter == 'u')
            return PrintValue(printfFormat, VALUE_BUFFER_SIZE,
                              static_cast<unsigned int>(static_cast<unsigned char>(m_cValue)));
        return PrintValue(printfFormat, VALUE_BUFFER_SIZE, static_cast<int>(m_cValue));
    }
    default:
    {
        const char* text = Text();
        if (!text)
            text = "NULL";
        // The buffer holds the whole text plus 512 for padding, and width and precision are capped
        // at that same size.
        std::size_t bufferSize = std::strlen(text) + VALUE_BUFFER_SIZE;
        std::string printfFormat = BuildConversion(ParseConversion(conversion, bufferSize), 's');
        return PrintValue(printfFormat, bufferSize, text);
    }
    }
}

int FormatString(std::string& out, const char* format, const FormatArg* args, int count)
{
    out.clear();
    if (!format)
        return 0;
    int next = 0;
    const char* p = format;
    while (*p)
    {
        const char* percent = std::strchr(p, '%');
        if (!percent)
        {
            out += p;
            break;
        }
        out.append(p, percent);
        if (percent[1] == '%')
        {
            out += '%';
            p = percent + 2;
            continue;
        }
        // The first conversion letter after '%' ends the conversion, so "%zu" ends at 'u' and the
        // 'z' is later dropped.
        const char* letter = std::strpbrk(percent + 1, CONVERSION_LETTERS);
        if (!letter)
        {
            // With no conversion letter left, the rest of the format is copied as it is, '%'
            // included.
            out += percent;
            break;
        }
        std::string conversion(percent, letter + 1);
        if (next < count)
            out += args[next++].Format(conversion);
        else
            out += conversion;
        p = letter + 1;
    }
    return static_cast<int>(out.size());
}

int WriteToConsole(const std::string& text)
{
    std::cout << text;
    // Returns the byte count of the text without checking the stream's state.
    return static_cast<int>(text.size());
}
