#include "settings/XMLDocument.h"
#include "settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>

using velmoran::XMLDocument;

namespace {

// The smallest document: root "doc", created on demand.
class PlainDocument : public XMLDocument
{
public:
    bool CreateFile(const std::string& fileName) override
    {
        m_xmlDocument.Clear();
        GetRootElement();
        return WriteDocument(fileName) && LoadFile(fileName);
    }
    TiXmlElement* GetRootElement() override
    {
        if (!m_xmlDocument.RootElement())
            m_xmlDocument.InsertEndChild(TiXmlElement("doc"));
        return m_xmlDocument.RootElement();
    }
};

// Parses one element from text, for the value helpers.
class Fragment
{
public:
    explicit Fragment(const std::string& xml) { m_document.Parse(xml.c_str()); }
    TiXmlElement& Root() { return *m_document.RootElement(); }
    bool Valid() const { return !m_document.Error() && m_document.RootElement(); }
    std::string Compact()
    {
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        m_document.Accept(&printer);
        return printer.Str();
    }

private:
    TiXmlDocument m_document;
};

class XMLDocumentFile : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    TempDir m_dir;
    PlainDocument m_document;
};

} // namespace

TEST(XMLDocumentValues, IntegersReadLikeStrtolAndNeverFailWhenPresent)
{
    struct Case { const char* xml; int expected; };
    const Case kCases[] = {
        {"<p><v></v></p>", 0},
        {"<p><v> 10300 </v></p>", 10300},
        {"<p><v>abc</v></p>", 0},
        {"<p><v>12abc</v></p>", 12},
        {"<p><v>-5</v></p>", -5},
        {"<p><v>99999999999</v></p>", INT_MAX},
        {"<p><v>-99999999999</v></p>", INT_MIN},
        // A comment beside the number is no part of it.
        {"<p><v><!-- c -->7</v></p>", 7},
        {"<p><v>7<!-- c --></v></p>", 7},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.xml);
        Fragment fragment(c.xml);
        ASSERT_TRUE(fragment.Valid());
        int value = 42;
        EXPECT_TRUE(XMLDocument::GetInteger(fragment.Root(), "v", value));
        EXPECT_EQ(c.expected, value);
    }
}

TEST(XMLDocumentValues, Integers64)
{
    struct Case { const char* xml; std::int64_t expected; };
    const Case kCases[] = {
        {"<p><v></v></p>", 0},
        {"<p><v>-9000000000</v></p>", -9000000000LL},
        {"<p><v>12abc</v></p>", 12},
        {"<p><v>x12</v></p>", 0},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.xml);
        Fragment fragment(c.xml);
        std::int64_t value = 42;
        EXPECT_TRUE(XMLDocument::GetInteger64(fragment.Root(), "v", value));
        EXPECT_EQ(c.expected, value);
    }
}

TEST(XMLDocumentValues, BooleansIgnoreCaseAndAnythingElseIsNoValue)
{
    struct Case { const char* text; bool found; bool expected; };
    const Case kCases[] = {
        {"true", true, true},   {"TRUE", true, true},   {"tRuE", true, true},
        {"false", true, false}, {"FALSE", true, false}, {"False", true, false},
        {"1", false, false},    {"", false, false},     {"yes", false, false},
        {"truex", false, false},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        Fragment fragment(std::string("<p><v>") + c.text + "</v></p>");
        for (bool before : {false, true})
        {
            bool value = before;
            EXPECT_EQ(c.found, XMLDocument::GetBoolean(fragment.Root(), "v", value));
            EXPECT_EQ(c.found ? c.expected : before, value);
        }
    }
}

TEST(XMLDocumentValues, MissingElementLeavesValueUntouched)
{
    // An attribute and a comment of that name are not the element.
    Fragment fragment("<p v='1'><w>3</w><!--v--></p>");
    std::string text = "keep";
    int number = 5;
    std::int64_t number64 = 6;
    bool flag = true;
    EXPECT_FALSE(XMLDocument::GetString(fragment.Root(), "v", text));
    EXPECT_FALSE(XMLDocument::GetInteger(fragment.Root(), "v", number));
    EXPECT_FALSE(XMLDocument::GetInteger64(fragment.Root(), "v", number64));
    EXPECT_FALSE(XMLDocument::GetBoolean(fragment.Root(), "v", flag));
    EXPECT_EQ("keep", text);
    EXPECT_EQ(5, number);
    EXPECT_EQ(6, number64);
    EXPECT_TRUE(flag);
}

// A value is all the element's text and CDATA, comments passed over; what
// else an element holds is named, so that the file can be refused.
TEST(XMLDocumentValues, ValueIsAllTextAndCDataWithCommentsPassedOver)
{
    struct Case { const char* xml; const char* expected; const char* nonValue; };
    const Case kCases[] = {
        {"<v>plain</v>", "plain", ""},
        {"<v>a &amp; &lt;b&gt;</v>", "a & <b>", ""},
        {"<v><!-- change me -->s3cret</v>", "s3cret", ""},
        {"<v>s3cret<!-- change me --></v>", "s3cret", ""},
        {"<v>a<![CDATA[ b ]]>c</v>", "a b c", ""},
        {"<v><![CDATA[x]]><!-- c --><![CDATA[y]]></v>", "xy", ""},
        {"<v></v>", "", ""},
        {"<v/>", "", ""},
        {"<v><!-- only a comment --></v>", "", ""},
        {"<v><x>inner</x></v>", "", "the element <x>"},
        {"<v>a<x/>b</v>", "ab", "the element <x>"},
        {"<v text='x' lang='en'/>", "", "the attribute lang"},
        {"<v text='x'>y</v>", "y", "the attribute text beside other content"},
        {"<v lang='en'>x</v>", "x", "the attribute lang"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.xml);
        Fragment fragment(c.xml);
        ASSERT_TRUE(fragment.Valid());
        std::string value = "before";
        XMLDocument::GetValue(fragment.Root(), value);
        EXPECT_EQ(c.expected, value);
        EXPECT_EQ(c.nonValue, XMLDocument::NonValueContent(fragment.Root()));
    }
    Fragment named("<host name='home'>x</host>");
    EXPECT_EQ("", XMLDocument::NonValueContent(named.Root(), {"name"}));
    EXPECT_EQ("the attribute name", XMLDocument::NonValueContent(named.Root()));
}

TEST(XMLDocumentValues, PuttersReplaceTheFirstElementOrAppend)
{
    Fragment fragment("<p><motd>one</motd><x/><motd>two</motd></p>");
    XMLDocument::PutString(fragment.Root(), "motd", "new");
    EXPECT_EQ("<p><motd>new</motd><x /><motd>two</motd></p>", fragment.Compact());
    std::string motd;
    EXPECT_TRUE(XMLDocument::GetString(fragment.Root(), "motd", motd));
    EXPECT_EQ("new", motd);

    XMLDocument::PutBoolean(fragment.Root(), "flag", false);
    XMLDocument::PutInteger64(fragment.Root(), "quota", -9000000000LL);
    XMLDocument::PutInteger(fragment.Root(), "port", -1);
    XMLDocument::PutString(fragment.Root(), "empty", "");
    EXPECT_EQ("<p><motd>new</motd><x /><motd>two</motd><flag>false</flag>"
              "<quota>-9000000000</quota><port>-1</port><empty></empty></p>",
              fragment.Compact());
}

TEST(XMLDocumentValues, PutterDropsTheOldElementsAttributesAndChildren)
{
    Fragment fragment("<p><v a='1'><inner/>old</v></p>");
    XMLDocument::PutString(fragment.Root(), "v", "x < y");
    EXPECT_EQ("<p><v>x &lt; y</v></p>", fragment.Compact());
}

TEST(XMLDocumentElements, ReplaceOrAppend)
{
    struct Case { const char* parent; const char* element; const char* expected; };
    const Case kCases[] = {
        // Told apart by attributes: the matching one is replaced in place.
        {"<p><file name='b.wav'/><file name='a.wav'/><z/></p>", "<file name='a.wav'><s>1</s></file>",
         "<p><file name=\"b.wav\" /><file name=\"a.wav\"><s>1</s></file><z /></p>"},
        {"<p><file name='b.wav'/></p>", "<file name='a.wav'/>",
         "<p><file name=\"b.wav\" /><file name=\"a.wav\" /></p>"},
        // Attributes only the candidate has do not matter.
        {"<p><file name='a' size='3'/></p>", "<file name='a'/>", "<p><file name=\"a\" /></p>"},
        // A first child without attributes, or an element without, is replaced.
        {"<p><font/><font k='1'/></p>", "<font k='1'/>", "<p><font k=\"1\" /><font k=\"1\" /></p>"},
        {"<p><x/><font k='1'/></p>", "<font><n>2</n></font>", "<p><x /><font><n>2</n></font></p>"},
        // An element of another name is never the one replaced.
        {"<p><file name='a'/><host name='b'/></p>", "<file name='b'/>",
         "<p><file name=\"a\" /><host name=\"b\" /><file name=\"b\" /></p>"},
        {"<p/>", "<font/>", "<p><font /></p>"},
    };
    PlainDocument document;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.parent);
        Fragment parent(c.parent);
        Fragment element(c.element);
        ASSERT_TRUE(parent.Valid());
        ASSERT_TRUE(element.Valid());
        TiXmlElement* copy = document.ReplaceOrAppendElement(parent.Root(), element.Root());
        ASSERT_NE(nullptr, copy);
        EXPECT_NE(&element.Root(), copy);
        EXPECT_EQ(&parent.Root(), copy->Parent());
        EXPECT_EQ(c.expected, parent.Compact());
    }
}

TEST(XMLDocumentElements, AppendGivesTheCopyInTheTree)
{
    PlainDocument document;
    Fragment parent("<p><a/></p>");
    TiXmlElement element("a");
    TiXmlElement* copy = document.AppendElement(parent.Root(), element);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(copy, parent.Root().LastChild());
    EXPECT_EQ("<p><a /><a /></p>", parent.Compact());
}

TEST(XMLDocumentElements, FileVersionOnTheRoot)
{
    PlainDocument document;
    EXPECT_EQ("", document.GetFileVersion());
    EXPECT_TRUE(document.SetFileVersion());
    EXPECT_EQ("3.5", document.GetFileVersion());
}

TEST_F(XMLDocumentFile, MissingFileFailsButSaveWritesThatName)
{
    const std::string fileName = m_dir.Path("KivVoIP.xml");
    EXPECT_FALSE(m_document.LoadFile(fileName));
    EXPECT_TRUE(m_document.HasErrors());
    EXPECT_EQ(fileName, m_document.GetFileName());

    XMLDocument::PutString(*m_document.GetRootElement(), "motd", "hello");
    ASSERT_TRUE(m_document.SaveFile());
    EXPECT_EQ(0600, FileMode(fileName));

    PlainDocument again;
    ASSERT_TRUE(again.LoadFile(fileName));
    EXPECT_FALSE(again.HasErrors());
    std::string motd;
    EXPECT_TRUE(XMLDocument::GetString(*again.GetRootElement(), "motd", motd));
    EXPECT_EQ("hello", motd);
}

TEST_F(XMLDocumentFile, MalformedFileIsRefusedWithRowAndColumnAndLeftAlone)
{
    const std::string fileName = m_dir.Path("KivVoIP.xml");
    const std::string text = "<?xml version=\"1.0\"?>\n<kivvoip>\n  <hosting>\n"
                             "    <motd>x</hosting>\n</kivvoip>\n";
    WriteText(fileName, text);
    chmod(fileName.c_str(), 0640);

    EXPECT_FALSE(m_document.LoadFile(fileName));
    EXPECT_TRUE(m_document.HasErrors());
    EXPECT_EQ("Error reading end tag.. Line 4 column 12.", m_document.GetError());

    // Whatever was parsed before the error must not replace the file.
    EXPECT_FALSE(m_document.SaveFile());
    EXPECT_EQ(text, ReadText(fileName));
    EXPECT_EQ(0640, FileMode(fileName));
    EXPECT_EQ(std::vector<std::string>{"KivVoIP.xml"}, m_dir.Entries());

    // A good load of another file lifts the refusal for that file.
    const std::string other = m_dir.Path("other.xml");
    WriteText(other, "<doc><motd>y</motd></doc>");
    ASSERT_TRUE(m_document.LoadFile(other));
    EXPECT_FALSE(m_document.HasErrors());
    EXPECT_TRUE(m_document.SaveFile());
    EXPECT_EQ(text, ReadText(fileName));
}

TEST_F(XMLDocumentFile, EmptyFileAndDirectoryDoNotLoad)
{
    const std::string empty = m_dir.Path("empty.xml");
    WriteText(empty, "");
    EXPECT_FALSE(m_document.LoadFile(empty));
    // Nothing to lose in an empty file: it may be written.
    EXPECT_TRUE(m_document.SaveFile());

    const std::string directory = m_dir.Path("sub");
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    EXPECT_FALSE(m_document.LoadFile(directory));
    EXPECT_TRUE(m_document.HasErrors());
    EXPECT_FALSE(m_document.SaveFile());
}

TEST_F(XMLDocumentFile, SaveReplacesTheFileWholeAndOwnerOnly)
{
    const std::string fileName = m_dir.Path("KivVoIP.xml");
    WriteText(fileName, "<doc><old>1</old></doc>");
    chmod(fileName.c_str(), 0644);
    ASSERT_TRUE(m_document.LoadFile(fileName));

    TiXmlElement* root = m_document.GetRootElement();
    root->Clear();
    XMLDocument::PutString(*root, "new", "2");
    ASSERT_TRUE(m_document.SaveFile());

    EXPECT_EQ(0600, FileMode(fileName));
    EXPECT_EQ(std::vector<std::string>{"KivVoIP.xml"}, m_dir.Entries());
    Fragment saved(ReadText(fileName));
    ASSERT_TRUE(saved.Valid());
    EXPECT_EQ("<doc><new>2</new></doc>", saved.Compact());
}

TEST_F(XMLDocumentFile, FailedSaveReportsFalseAndLeavesNoTemporaryFile)
{
    // A directory in the file's place cannot be replaced by a file.
    const std::string fileName = m_dir.Path("KivVoIP.xml");
    EXPECT_FALSE(m_document.LoadFile(fileName));
    ASSERT_EQ(0, mkdir(fileName.c_str(), 0700));
    EXPECT_FALSE(m_document.SaveFile());
    struct stat status;
    ASSERT_EQ(0, stat(fileName.c_str(), &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(std::vector<std::string>{"KivVoIP.xml"}, m_dir.Entries());

    PlainDocument nowhere;
    EXPECT_FALSE(nowhere.LoadFile(m_dir.Path("missing/KivVoIP.xml")));
    EXPECT_FALSE(nowhere.SaveFile());

    PlainDocument unnamed;
    EXPECT_FALSE(unnamed.SaveFile());
}

TEST_F(XMLDocumentFile, CreateFileWritesAndLoads)
{
    const std::string fileName = m_dir.Path("plain.xml");
    ASSERT_TRUE(m_document.CreateFile(fileName));
    EXPECT_EQ(fileName, m_document.GetFileName());
    EXPECT_EQ(0600, FileMode(fileName));
    Fragment saved(ReadText(fileName));
    EXPECT_EQ("<doc />", saved.Compact());
}

// What a save does to bytes that are not UTF-8 depends on how TinyXML will
// read the file back: by the declaration's encoding, whose "UTF-8" or "UTF8"
// start is enough. Texts then go into CDATA (read byte for byte) and
// attributes get U+FFFD; a file read byte by byte keeps them as they are.
TEST_F(XMLDocumentFile, BytesThatAreNotUtf8AreSavedSoTheyReadBack)
{
    struct Case
    {
        const char* declaration;
        const char* attribute; // as read back
    };
    const Case kCases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", "caf\xEF\xBF\xBD"},
        {"<?xml version=\"1.0\" encoding=\"utf8\" ?>", "caf\xEF\xBF\xBD"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8x\" ?>", "caf\xEF\xBF\xBD"},
        {"<?xml version=\"1.0\" ?>", "caf\xEF\xBF\xBD"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>", "caf\xE9"},
    };
    const std::string fileName = m_dir.Path("doc.xml");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.declaration);
        WriteText(fileName, std::string(c.declaration) + "<doc><keep>x</keep></doc>");
        ASSERT_TRUE(m_document.LoadFile(fileName));
        TiXmlElement* root = m_document.GetRootElement();
        TiXmlElement entry("entry");
        entry.SetAttribute("name", "caf\xE9");
        XMLDocument::PutString(entry, "text", "x\xE2>y");
        m_document.AppendElement(*root, entry);
        ASSERT_TRUE(m_document.SaveFile());

        PlainDocument loaded;
        ASSERT_TRUE(loaded.LoadFile(fileName)) << loaded.GetError();
        const TiXmlElement* read = loaded.GetRootElement()->FirstChildElement("entry");
        ASSERT_TRUE(read != nullptr);
        std::string text;
        EXPECT_TRUE(XMLDocument::GetString(*read, "text", text));
        EXPECT_EQ("x\xE2>y", text);
        const std::string* name = read->Attribute(std::string("name"));
        ASSERT_TRUE(name != nullptr);
        EXPECT_EQ(c.attribute, *name);
        EXPECT_TRUE(XMLDocument::GetString(*loaded.GetRootElement(), "keep", text));
        EXPECT_EQ("x", text);
    }
}

// A file's text ends at its end or at its first NUL. A UTF-8 lead byte cut
// off there must not carry TinyXML's parser past that end: it would read
// beyond its buffer, or (here) parse what follows the NUL.
TEST_F(XMLDocumentFile, ParsingStopsAtTheEndOfTheText)
{
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string fileName = m_dir.Path("cut.xml");
    const std::string cases[] = {
        declaration + "<doc>x\xE2",
        declaration + "<doc>x\xE2" + std::string(2, '\0') + "<a>past the end</a></doc>",
        declaration + "<doc><a\xF0",
    };
    for (const std::string& text : cases)
    {
        SCOPED_TRACE(text.size());
        WriteText(fileName, text);
        EXPECT_FALSE(m_document.LoadFile(fileName));
        EXPECT_TRUE(m_document.HasErrors());
        EXPECT_EQ(text, ReadText(fileName));
    }

    // Line ends are read as TinyXML reads them: CR LF and CR become LF.
    WriteText(fileName, declaration + "<doc><a><![CDATA[x\r\ny\rz]]></a></doc>");
    ASSERT_TRUE(m_document.LoadFile(fileName));
    std::string value;
    EXPECT_TRUE(XMLDocument::GetString(*m_document.GetRootElement(), "a", value));
    EXPECT_EQ("x\ny\nz", value);
}

// TinyXML reads this declaration, but writes its encoding back unquoted in
// a form that no longer loads: the save is refused and the file kept.
TEST_F(XMLDocumentFile, SaveThatWouldNotLoadAgainIsRefused)
{
    const std::string fileName = m_dir.Path("odd.xml");
    const std::string text = "<?xml version=\"1.0\" encoding='a\" ?><x>' ?>\n<doc><keep>x</keep></doc>\n";
    WriteText(fileName, text);
    ASSERT_TRUE(m_document.LoadFile(fileName));

    EXPECT_FALSE(m_document.SaveFile());
    EXPECT_EQ(text, ReadText(fileName));
    EXPECT_EQ(std::vector<std::string>{"odd.xml"}, m_dir.Entries());
}

// Blanks that TinyXML would condense or drop go into CDATA, or where CDATA
// cannot hold them (a CR, its own end) into the element's text attribute;
// what no form holds is refused rather than saved changed.
TEST_F(XMLDocumentFile, EveryValueLoadsBackExactlyOrTheSaveIsRefused)
{
    struct Case
    {
        std::string value;
        bool saved;
    };
    const Case kCases[] = {
        {" ", true},
        {"   ", true},
        {"top secret ", true},
        {" lead", true},
        {"double  blank", true},
        {"\t", true},
        {"tab\tand\nline", true},
        {"\n two \n", true},
        {"&#x41; & <b>", true},
        {"carriage\rreturn", true},
        {"x]]> y", true},
        {" x]]>  y", true},
        {" \r", true},
        {"\x0b\r", true},
        {"\r\x0c", true},
        {std::string("x\0Long-Secret", 13), false},
    };
    const std::string fileName = m_dir.Path("values.xml");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.value);
        WriteText(fileName, "<doc><keep>x</keep></doc>");
        ASSERT_TRUE(m_document.LoadFile(fileName));
        XMLDocument::PutString(*m_document.GetRootElement(), "value", c.value);
        XMLDocument::PutString(*m_document.GetRootElement(), "attr", "");
        m_document.GetRootElement()->FirstChildElement("attr")->SetAttribute("name", c.value);
        EXPECT_EQ(m_document.SaveFile(), c.saved);
        if (!c.saved)
        {
            EXPECT_EQ("<doc><keep>x</keep></doc>", ReadText(fileName));
            continue;
        }
        PlainDocument loaded;
        ASSERT_TRUE(loaded.LoadFile(fileName)) << loaded.GetError();
        std::string value;
        EXPECT_TRUE(XMLDocument::GetString(*loaded.GetRootElement(), "value", value));
        EXPECT_EQ(c.value, value);
        const std::string* name = loaded.GetRootElement()->FirstChildElement("attr")->Attribute(std::string("name"));
        ASSERT_TRUE(name != nullptr);
        EXPECT_EQ(c.value, *name);
    }
}

TEST_F(XMLDocumentFile, ANulInAValueMakesTheFileUnreadable)
{
    const std::string fileName = m_dir.Path("nul.xml");
    const std::string kCases[] = {
        "<doc><password>x&#0;Long-Secret</password></doc>",
        "<doc><password>x&#x0;Long-Secret</password></doc>",
        "<doc><file name=\"a&#x00;b\"/></doc>",
    };
    for (const std::string& text : kCases)
    {
        SCOPED_TRACE(text);
        WriteText(fileName, text);
        EXPECT_FALSE(m_document.LoadFile(fileName));
        EXPECT_TRUE(m_document.HasErrors());
        EXPECT_EQ(m_document.GetError().rfind("Error null (0)", 0), 0u) << m_document.GetError();
        EXPECT_FALSE(m_document.SaveFile());
        EXPECT_EQ(text, ReadText(fileName));
    }
}

// Changed on disk means other bytes than the document last read or wrote:
// its own saves are not a change, a rewrite with the same bytes is not one
// either, a different text is; a file that went is nothing to keep.
TEST_F(XMLDocumentFile, ChangedOnDiskIsOtherBytesThanLastReadOrWritten)
{
    const std::string fileName = m_dir.Path("KivVoIP.xml");
    EXPECT_FALSE(m_document.ChangedOnDisk()); // nothing read yet
    WriteText(fileName, "<doc><a>1</a></doc>");
    ASSERT_TRUE(m_document.LoadFile(fileName));
    EXPECT_FALSE(m_document.ChangedOnDisk());
    WriteText(fileName, "<doc><a>1</a></doc>");
    EXPECT_FALSE(m_document.ChangedOnDisk());

    XMLDocument::PutString(*m_document.GetRootElement(), "b", "2");
    ASSERT_TRUE(m_document.SaveFile());
    EXPECT_FALSE(m_document.ChangedOnDisk());

    WriteText(fileName, "<doc><a>edited</a></doc>");
    EXPECT_TRUE(m_document.ChangedOnDisk());
    // Written elsewhere, the document still knows the file as it last saw it.
    const std::string beside = m_dir.Path("KivVoIP.xml.server-state");
    ASSERT_TRUE(m_document.SaveFileAs(beside));
    EXPECT_EQ(0600, FileMode(beside));
    EXPECT_EQ("<doc><a>edited</a></doc>", ReadText(fileName));
    EXPECT_TRUE(m_document.ChangedOnDisk());
    Fragment saved(ReadText(beside));
    ASSERT_TRUE(saved.Valid());
    EXPECT_EQ("<doc><a>1</a><b>2</b></doc>", saved.Compact());

    ASSERT_EQ(0, ::unlink(fileName.c_str()));
    EXPECT_FALSE(m_document.ChangedOnDisk());
}
