/*
 * Estimates, without recursion, how deep TinyXML's recursive parser would nest elements in a text,
 * so that a load can be refused before the parser overflows the stack. NestsDeeperThan runs a
 * one-shot Walker twice: once switching to UTF-8 reading after the first declaration, once not.
 * Document walks the top-level nodes, Node classifies each node and consumes everything except
 * element start tags, and Element reads tags and content with an explicit stack of open names,
 * checking the depth before each start tag. The helpers return the position past what they
 * consumed, and a null ends the walk.
 */
#include "settings/XmlNesting.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace velmoran {
namespace xmlnesting {

namespace {

const unsigned char UTF8_LEAD_0 = 0xEF;

// One pass over the text in one reading of its encoding. Every step below
// consumes exactly what TinyXML's parser consumes at that point; a null
// position is where TinyXML gives up (and so goes no deeper).
class Walker
{
public:
    // Reading starts single-byte until Document decides otherwise; m_utf8AfterDeclaration is the
    // reading adopted once the first declaration has been passed, unless the text began with the
    // three bytes tested in Document.
    Walker(const char* text, int maxDepth, bool utf8AfterDeclaration)
        : m_start(text), m_maxDepth(maxDepth), m_utf8AfterDeclaration(utf8AfterDeclaration), m_utf8(false),
          m_tooDeep(false)
    {
    }

    // m_tooDeep is set but never cleared, so a Walker gives its answer from one call only.
    bool TooDeep()
    {
        Document(m_start);
        return m_tooDeep;
    }

private:
    static bool IsWhiteSpace(char c)
    {
        return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
    }
    // Any byte from 127 up counts as a letter, so names holding multibyte characters pass whole in
    // either reading.
    static bool IsAlpha(unsigned char c) { return c >= 127 || std::isalpha(c); }
    static bool IsAlphaNum(unsigned char c) { return c >= 127 || std::isalnum(c); }
    // Bytes from 128 up are returned unchanged, so only ASCII letters are folded.
    static char Lower(char c)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 128 ? static_cast<char>(std::tolower(u)) : c;
    }

    // True when `tag` is a prefix of `p`; false for a null or empty `p` and when `p` ends first.
    // Example: StartsWith("<?XML v", "<?xml", true) is true.
    static bool StartsWith(const char* p, const char* tag, bool ignoreCase = false)
    {
        if (!p || !*p)
            return false;
        while (*p && *tag && (ignoreCase ? Lower(*p) == Lower(*tag) : *p == *tag))
        {
            ++p;
            ++tag;
        }
        return *tag == 0;
    }

    // In UTF-8 reading the three-byte sequences tested here are passed over like blanks, any
    // number of them mixed with ordinary whitespace.
    const char* SkipWhiteSpace(const char* p) const
    {
        if (!p)
            return p;
        if (m_utf8)
        {
            while (*p)
            {
                const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
                if (u[0] == UTF8_LEAD_0 && u[1] == 0xBB && u[2] == 0xBF)
                    p += 3;
                else if (u[0] == UTF8_LEAD_0 && u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF))
                    p += 3;
                else if (IsWhiteSpace(*p))
                    ++p;
                else
                    break;
            }
            return p;
        }
        while (*p && IsWhiteSpace(*p))
            ++p;
        return p;
    }

    // Called with `p` at '&'. A numeric reference must reach a ';' with only digits back to the
    // '#' (hex digits back to the 'x'): "&#x41;" returns past the ';', "&#4a;" returns null. A
    // named entity is consumed whole; any other '&' counts as one byte.
    static const char* Entity(const char* p)
    {
        if (p[1] == '#' && p[2])
        {
            const bool hex = p[2] == 'x';
            if (hex && !p[3])
                return nullptr;
            const char* q = std::strchr(p + (hex ? 3 : 2), ';');
            if (!q || !*q)
                return nullptr;
            const char* end = q;
            for (--q; *q != (hex ? 'x' : '#'); --q)
            {
                const bool digit = (*q >= '0' && *q <= '9') ||
                                   (hex && ((*q >= 'a' && *q <= 'f') || (*q >= 'A' && *q <= 'F')));
                if (!digit)
                    return nullptr;
            }
            return end + 1;
        }
        static const char* const NAMED[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
        for (const char* named : NAMED)
        {
            if (std::strncmp(named, p, std::strlen(named)) == 0)
                return p + std::strlen(named);
        }
        return p + 1;
    }

    // In UTF-8 reading the length comes from TinyXML's byte table, and a length of 0 or below ends
    // the walk; a one-byte '&' goes through Entity.
    const char* Char(const char* p) const
    {
        const int length = m_utf8 ? TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)] : 1;
        if (length == 1)
            return *p == '&' ? Entity(p) : p + 1;
        return length > 0 ? p + length : nullptr;
    }

    // Up to and past `end`; null at the end of the text.
    const char* Text(const char* p, const char* end, bool trim) const
    {
        // With `trim`, blanks are stepped one at a time instead of through Char, as for element
        // content.
        if (trim)
            p = SkipWhiteSpace(p);
        while (p && *p && !StartsWith(p, end))
            p = (trim && IsWhiteSpace(*p)) ? p + 1 : Char(p);
        // A match with nothing after it still counts as the end of the text, so "x<" at the very
        // end gives null.
        if (p && *p)
            p += std::strlen(end);
        return (p && *p) ? p : nullptr;
    }

    static const char* Name(const char* p)
    {
        // A name starts with a letter, a byte from 127 up or '_', and continues over letters,
        // digits, '_', '-', '.' and ':'; null when the first character does not qualify.
        if (!p || !*p || !(IsAlpha(static_cast<unsigned char>(*p)) || *p == '_'))
            return nullptr;
        while (*p && (IsAlphaNum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.' || *p == ':'))
            ++p;
        return p;
    }

    const char* Attribute(const char* p) const
    {
        // Name, optional blanks, '=', optional blanks, then a value; null at the end of the text
        // or when the '=' is missing.
        p = SkipWhiteSpace(p);
        if (!p || !*p)
            return nullptr;
        p = Name(p);
        if (!p || !*p)
            return nullptr;
        p = SkipWhiteSpace(p);
        if (!*p || *p != '=')
            return nullptr;
        p = SkipWhiteSpace(p + 1);
        if (!*p)
            return nullptr;
        if (*p == '\'' || *p == '"')
            return Text(p + 1, *p == '"' ? "\"" : "'", false);
        // Unquoted (where a quote makes TinyXML give up, going on is safe).
        while (*p && !IsWhiteSpace(*p) && *p != '/' && *p != '>')
            ++p;
        return p;
    }

    const char* Declaration(const char* p) const
    {
        // +5 passes the "<?xml" that Node found. Until '>', the words version, encoding and
        // standalone (in any case) are read as attributes and any other word is skipped; an
        // unfinished declaration or a broken attribute gives null.
        p = SkipWhiteSpace(p) + 5; // "<?xml"
        while (p && *p)
        {
            if (*p == '>')
                return p + 1;
            p = SkipWhiteSpace(p);
            if (StartsWith(p, "version", true) || StartsWith(p, "encoding", true) || StartsWith(p, "standalone", true))
                p = Attribute(p);
            else
            {
                while (*p && *p != '>' && !IsWhiteSpace(*p))
                    ++p;
            }
        }
        return nullptr;
    }

    const char* Comment(const char* p) const
    {
        p = SkipWhiteSpace(p) + 4; // "<!--"
        while (*p && !StartsWith(p, "-->"))
            ++p;
        // An unterminated comment returns the end of the text rather than null, which ends the
        // walk all the same.
        return *p ? p + 3 : p;
    }

    const char* CData(const char* p) const
    {
        // +9 passes "<![CDATA["; after the scan finds "]]>", Text steps over it, giving null when
        // it is missing or nothing follows it.
        p += 9; // "<![CDATA["
        while (*p && !StartsWith(p, "]]>"))
            ++p;
        return Text(p, "]]>", false);
    }

    const char* Unknown(const char* p) const
    {
        p = SkipWhiteSpace(p) + 1; // "<"
        // Everything up to the next '>' is one node; without a '>' the node runs to the end of the
        // text.
        while (*p && *p != '>')
            ++p;
        return *p == '>' ? p + 1 : p;
    }

    // A node that starts at `p` with '<' and holds no element: its end; an
    // element's start tag is left to the caller (`isElement`).
    const char* Node(const char* p, bool& isDeclaration, bool& isElement) const
    {
        isDeclaration = false;
        isElement = false;
        p = SkipWhiteSpace(p);
        if (!p || *p != '<')
            return nullptr;
        // Order matters: "<?xml" is tested before other '<' forms, and "<!--" and "<![CDATA["
        // before the general "<!".
        if (StartsWith(p, "<?xml", true))
        {
            isDeclaration = true;
            return Declaration(p);
        }
        if (StartsWith(p, "<!--"))
            return Comment(p);
        if (StartsWith(p, "<![CDATA["))
            return CData(p);
        if (StartsWith(p, "<!"))
            return Unknown(p);
        // '<' followed by a letter or '_' starts an element; anything else, such as "</" outside
        // any element, is read as an unknown node.
        if (IsAlpha(static_cast<unsigned char>(p[1])) || p[1] == '_')
        {
            isElement = true;
            return p;
        }
        return Unknown(p);
    }

    // Element content and end tags, with an explicit stack of open names.
    // Returns past the outermost end tag, or null.
    const char* Element(const char* p)
    {
        std::vector<std::string> open;
        for (;;)
        {
            // A start tag: a level from here on, as TinyXML's recursion is,
            // whether the element turns out empty or broken.
            if (static_cast<int>(open.size()) + 1 > m_maxDepth)
            {
                // Example with maxDepth 2 and "<a><b><c/>": at a the test is 1>2, at b it is 2>2,
                // at c, with a and b open, 3>2 sets the flag although c is empty.
                m_tooDeep = true;
                return nullptr;
            }
            // Past the '<' and any blanks before the name.
            p = SkipWhiteSpace(SkipWhiteSpace(p) + 1);
            const char* nameEnd = Name(p);
            if (!nameEnd || !*nameEnd)
                return nullptr;
            const std::string name(p, nameEnd);
            p = nameEnd;
            bool empty = false;
            for (;;)
            {
                p = SkipWhiteSpace(p);
                if (!p || !*p)
                    return nullptr;
                if (*p == '/')
                {
                    // A '/' must be followed directly by '>' to close the tag.
                    if (p[1] != '>')
                        return nullptr;
                    p += 2;
                    empty = true;
                    break;
                }
                if (*p == '>')
                {
                    ++p;
                    break;
                }
                p = Attribute(p);
                if (!p || !*p)
                    return nullptr;
            }
            // Only an element with content is pushed; an empty one is closed at once.
            if (!empty)
                open.push_back(name);
            // Content until the next start tag of an element, closing
            // elements on the way.
            bool startTag = false;
            while (!startTag)
            {
                // Once the outermost element has closed, control returns to Document just after
                // it.
                if (open.empty())
                    return p;
                p = SkipWhiteSpace(p);
                if (!p || !*p)
                    return nullptr;
                if (*p != '<')
                {
                    // Text reads up to and past the next '<'.
                    p = Text(p, "<", true);
                    if (!p)
                        return nullptr;
                    --p; // the '<' stays
                    continue;
                }
                if (StartsWith(p, "</"))
                {
                    // An end tag must name the innermost open element, with blanks allowed before
                    // '>'; "</ab" matched against "</abc>" still fails at the 'c'.
                    const std::string endTag = "</" + open.back();
                    if (!StartsWith(p, endTag.c_str()))
                        return nullptr;
                    p = SkipWhiteSpace(p + endTag.size());
                    if (!*p || *p != '>')
                        return nullptr;
                    ++p;
                    open.pop_back();
                    continue;
                }
                bool isDeclaration = false;
                bool isElement = false;
                // Comments, CDATA and unknown nodes are consumed here; a start tag ends this loop,
                // and the outer loop reads it one level deeper.
                p = Node(p, isDeclaration, isElement);
                if (!p)
                    return nullptr;
                startTag = isElement;
            }
        }
    }

    void Document(const char* p)
    {
        if (!p || !*p)
            return;
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
        // A text that starts with these three bytes is read as UTF-8 throughout. Otherwise the
        // first declaration switches to m_utf8AfterDeclaration after it has itself been walked in
        // single-byte reading.
        const bool bom = u[0] == UTF8_LEAD_0 && u[1] == 0xBB && u[2] == 0xBF;
        m_utf8 = bom;
        bool decided = bom;
        p = SkipWhiteSpace(p);
        while (p && *p)
        {
            bool isDeclaration = false;
            bool isElement = false;
            p = Node(p, isDeclaration, isElement);
            if (p && isElement)
                p = Element(p);
            if (!decided && isDeclaration)
            {
                decided = true;
                m_utf8 = m_utf8AfterDeclaration;
            }
            // A too-deep element stops the walk at once, whatever follows.
            if (m_tooDeep)
                return;
            p = SkipWhiteSpace(p);
        }
    }

    const char* m_start;
    int m_maxDepth;
    bool m_utf8AfterDeclaration;
    bool m_utf8;
    bool m_tooDeep;
};

} // namespace

bool NestsDeeperThan(const char* text, int maxDepth)
{
    // The second walk runs only when the first finds nothing; either reading going too deep is
    // enough.
    return Walker(text, maxDepth, true).TooDeep() || Walker(text, maxDepth, false).TooDeep();
}

} // namespace xmlnesting
} // namespace velmoran
