/*
 * Checks a limit on how deeply XML elements nest, in two ways. First, NestsDeeperThan, which walks
 * the raw text, is compared with the depth TinyXML actually builds from the same bytes. The
 * documents hide markup inside attributes, comments, CDATA, declarations, entities and unusual
 * encodings. Second, a ReadOnlyDocument loads, saves and grows files in a temporary directory.
 * This shows that a document deeper than XMLDocument::MAX_NESTING_DEPTH neither loads nor saves,
 * and that a refused save leaves the file as it was.
 */
#include "settings/XMLDocument.h"
#include "settings/XmlNesting.h"
#include "settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using velmoran::XMLDocument;
using velmoran::xmlnesting::NestsDeeperThan;

namespace {

const int DEPTH = 40;

// How deep elements nest in what TinyXML made of `text`.
int TinyXmlDepth(const TiXmlNode& node)
{
    // Returns the deepest chain of elements below `node`, plus one when `node` is itself an
    // element; the document node adds nothing, so "<a><b/></a>" gives 2.
    int deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, TinyXmlDepth(*child));
    return deepest + (node.ToElement() ? 1 : 0);
}

// Wraps `inner` in `depth` copies of `open` and `close`: Nested(2, "<a>", "x", "</a>") gives
// "<a><a>x</a></a>".
std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Documents whose nesting hides behind what TinyXML skips or steps over:
// the walk must find the depth TinyXML builds, never less.
TEST(XmlNestingTest, TheWalkFindsTheDepthTinyXmlBuilds)
{
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    struct Case
    {
        const char* what;
        std::string text;
        bool exact = true; // false: the other reading of the encoding goes deeper
    };
    const Case kCases[] = {
        {"plain", Nested(DEPTH, "<a>", "x", "</a>")},
        {"end tags in attributes", Nested(DEPTH, "<a x=\"</a>\" y='</a>'>", "", "</a >")},
        {"end tags in comments and CDATA", Nested(DEPTH, "<a><!--</a>--><![CDATA[</a>]]>", "", "</a>")},
        {"start tags in comments", "<r>" + Nested(DEPTH, "<!--<a>-->", "", "") + "</r>"},
        {"unknown nodes", Nested(DEPTH, "<a><!DOCTYPE </a>><?pi </a>>", "", "</a>")},
        {"declarations inside", Nested(DEPTH, "<a><?xml version='</a>'?>", "", "</a>")},
        {"entity over markup", Nested(DEPTH, "<a x=\"&#\"></a>#65;\">", "", "</a>")},
        {"empty elements", Nested(DEPTH, "<a><b/><c x='1' />", "", "</a>")},
        {"unquoted attributes", Nested(DEPTH, "<a x=1 y=2>", "", "</a>")},
        {"UTF-8 lead byte before an end tag", utf8 + Nested(DEPTH, "<a>\xE0</a>.", "", "</a>")},
        {"lead byte read as a byte", latin + "<r>" + Nested(DEPTH, "<a>\xE0</a><a>", "", "</a>") + "</r>", false},
        {"lead byte before a quote", utf8 + Nested(DEPTH, "<a x=\"\xE0\"></a>\">", "", "</a>")},
        {"byte order mark", "\xEF\xBB\xBF" + Nested(DEPTH, "<a>\xE0</a>.", "", "</a>")},
        {"byte order mark in names", "\xEF\xBB\xBF" + Nested(DEPTH, "<\xEF\xBB\xBF" "a>", "", "</a>")},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        TiXmlDocument document;
        std::string text = c.text;
        // Both parsers get c_str(), which ends at the first NUL; the extra NULs keep any read that
        // steps up to sixteen bytes past that end inside the string.
        text.append(16, '\0');
        document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        const int depth = TinyXmlDepth(document);
        ASSERT_FALSE(document.Error()) << document.ErrorDesc();
        // The walk must report at least TinyXML's depth: for "plain" that depth is 40, so deeper
        // than 39 must be true and, since the case is exact, deeper than 40 must be false.
        EXPECT_TRUE(NestsDeeperThan(text.c_str(), depth - 1));
        if (c.exact)
        {
            EXPECT_FALSE(NestsDeeperThan(text.c_str(), depth));
        }
    }
}

class XmlNestingFile : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }
    TempDir m_dir;
};

// A concrete XMLDocument whose CreateFile always fails and whose root is the one TinyXML parsed.
class ReadOnlyDocument : public XMLDocument
{
public:
    bool CreateFile(const std::string&) override { return false; }
    TiXmlElement* GetRootElement() override { return m_xmlDocument.RootElement(); }
};

TEST_F(XmlNestingFile, ADocumentDeeperThanTheBoundIsUnreadable)
{
    const int bound = XMLDocument::MAX_NESTING_DEPTH;
    struct Case
    {
        int depth;
        bool loads;
    };
    // A document exactly at the limit loads; one level more and a far deeper document are both
    // rejected.
    const Case kCases[] = {{bound, true}, {bound + 1, false}, {60000, false}};
    const std::string fileName = m_dir.Path("deep.xml");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.depth);
        const std::string text = Nested(c.depth, "<a>", "x", "</a>");
        WriteText(fileName, text);
        ReadOnlyDocument document;
        EXPECT_EQ(document.LoadFile(fileName), c.loads);
        if (c.loads)
        {
            EXPECT_TRUE(document.SaveFile());
            continue;
        }
        // rfind at position 0 checks that the error begins with the element parse message; the
        // failed save must then leave the file's text unchanged.
        EXPECT_EQ(document.GetError().rfind("Error parsing Element.", 0), 0u) << document.GetError();
        EXPECT_FALSE(document.SaveFile());
        EXPECT_EQ(text, ReadText(fileName));
    }
}

// A document made deeper in memory is not written at all.
TEST_F(XmlNestingFile, ASaveOfADeeperDocumentIsRefusedBeforeWriting)
{
    const std::string fileName = m_dir.Path("grown.xml");
    WriteText(fileName, "<a>x</a>");
    ReadOnlyDocument document;
    ASSERT_TRUE(document.LoadFile(fileName));
    TiXmlElement* element = document.GetRootElement();
    // Counting the root, the loop leaves MAX_NESTING_DEPTH levels, which still save; the next
    // append makes one level too many.
    for (int depth = 1; depth < XMLDocument::MAX_NESTING_DEPTH; ++depth)
        element = document.AppendElement(*element, TiXmlElement("a"));
    EXPECT_TRUE(document.SaveFile());
    document.AppendElement(*element, TiXmlElement("a"));
    EXPECT_FALSE(document.SaveFile());
    // Only the original file remains, so the refused save created no other file beside it.
    EXPECT_EQ(std::vector<std::string>{"grown.xml"}, m_dir.Entries());
}

} // namespace
