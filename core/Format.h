#ifndef VELMORAN_CORE_FORMAT_H
#define VELMORAN_CORE_FORMAT_H

// A printf-style formatter that takes each value's type from the value, not
// from the format: "%s" with an integer prints the number, and no format can
// make a value be read as another type.

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

// One argument of the formatter.
class FormatArg
{
public:
    enum Type
    {
        TYPE_INT = 0,
        TYPE_UINT = 2,
        TYPE_DOUBLE = 3,
        TYPE_CHAR = 4,
        TYPE_CSTRING = 5,    // borrowed
        TYPE_STDSTRING = 6,  // borrowed
        TYPE_HELD_CSTRING = 7,
        TYPE_HELD_STDSTRING = 8,
    };

    FormatArg(int value);
    FormatArg(unsigned int value);
    FormatArg(double value);
    FormatArg(char value);
    FormatArg(const char* text);        // a null text prints "NULL"
    FormatArg(const std::string& text); // must outlive the call

    // Texts the argument holds. With `borrowed` set it only points at the
    // caller's text and frees nothing; else it keeps a copy of its own.
    static FormatArg HeldText(const char* text, bool borrowed);
    static FormatArg HeldString(const std::string& text, bool borrowed);

    Type GetType() const { return m_nType; }
    bool IsBorrowed() const { return m_bBorrowed; }

    // The value printed under a conversion's flags, width and precision.
    std::string Format(const std::string& conversion) const;

private:
    FormatArg(Type type, bool borrowed);
    const char* Text() const;

    Type m_nType;
    bool m_bBorrowed;
    union
    {
        int m_nInt;
        unsigned int m_nUInt;
        double m_dValue;
        char m_cValue;
        const char* m_szText;
        const std::string* m_pString;
    };
    std::string m_strHeld; // the copy of an argument that is not borrowed
};

// Writes `format` into `out` with each conversion replaced by the next
// argument; "%%" is one '%'; conversions beyond the arguments stay as text.
// Returns the length of `out`.
int FormatString(std::string& out, const char* format, const FormatArg* args, int count);

const int FORMAT_MAX_ARGS = 12;

template <typename... Args>
int StrPrintf(std::string& out, const char* format, const Args&... args)
{
    static_assert(sizeof...(Args) <= FORMAT_MAX_ARGS, "too many format arguments");
    const std::array<FormatArg, sizeof...(Args)> list{{FormatArg(args)...}};
    return FormatString(out, format, list.data(), static_cast<int>(list.size()));
}

// The length, or the negative result of fputs when writing failed.
template <typename... Args>
int FilePrintf(FILE* file, const char* format, const Args&... args)
{
    std::string text;
    int length = StrPrintf(text, format, args...);
    int written = std::fputs(text.c_str(), file);
    return written < 0 ? written : length;
}

// To the standard output stream; the length.
int WriteToConsole(const std::string& text);

template <typename... Args>
int ConsolePrintf(const char* format, const Args&... args)
{
    std::string text;
    StrPrintf(text, format, args...);
    return WriteToConsole(text);
}

// Copies at most `size` bytes; no terminating NUL when the text fills them.
// Returns the length of the whole text.
template <typename... Args>
int BufferPrintfN(char* buffer, int size, const char* format, const Args&... args)
{
    std::string text;
    int length = StrPrintf(text, format, args...);
    if (size > 0)
        std::strncpy(buffer, text.c_str(), static_cast<std::size_t>(size));
    return length;
}

// The buffer must hold the whole text and its NUL.
template <typename... Args>
int BufferPrintf(char* buffer, const char* format, const Args&... args)
{
    std::string text;
    int length = StrPrintf(text, format, args...);
    std::strcpy(buffer, text.c_str());
    return length;
}

#endif
