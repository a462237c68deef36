#ifndef VELMORAN_SETTINGS_XMLDOCUMENT_H
#define VELMORAN_SETTINGS_XMLDOCUMENT_H

#include <tinyxml.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace velmoran {

// TinyXML's load of `fileName` into `document`, remembering the name also on
// failure; anything but a regular file fails as a file that cannot be opened.
// A document nested deeper than MAX_NESTING_DEPTH fails as an element that
// cannot be parsed, one with a NUL in a value (which no setting carries) as
// an embedded NUL.
bool LoadDocumentFile(TiXmlDocument& document, const std::string& fileName);

// An XML file held in memory, with the small vocabulary every settings
// accessor is built from: a value is the text of a named child element.
// Only SaveFile (and a subclass's file creation) writes to disk; writes go
// to a temporary file that replaces the target only once it is complete.
class XMLDocument
{
public:
    XMLDocument();
    virtual ~XMLDocument();
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;

    // Writes a new, minimal file at `fileName` and loads it.
    virtual bool CreateFile(const std::string& fileName) = 0;
    // The root element, created when the document has none.
    virtual TiXmlElement* GetRootElement() = 0;

    // Drops the old content; the name is remembered for SaveFile also when
    // loading fails.
    bool LoadFile(const std::string& fileName);
    // Replaces the remembered file with the whole document.
    bool SaveFile();
    // Writes the whole document to `fileName` in the same way; the
    // remembered file stays as it is.
    bool SaveFileAs(const std::string& fileName);
    // True when the remembered file holds something else than what this
    // document last read from it or wrote to it: someone has written it
    // since. False when it is gone or was never read.
    bool ChangedOnDisk() const;
    // A text that no form of the file reads back as it is (one with a NUL):
    // the last write left it out, and the document no longer holds it; or
    // an attribute that is not UTF-8, written with U+FFFD in place of its
    // broken bytes.
    struct UnsavedText
    {
        std::string element; // "/root/section/name", "/root/file/@name"
        std::string text;
        std::string savedAs; // empty: left out
    };
    const std::vector<UnsavedText>& GetUnsavedTexts() const { return m_unsavedTexts; }
    bool HasErrors() const;
    // "<description>. Line <row> column <col>." of the last load or parse.
    std::string GetError() const;
    std::string GetFileName() const;

    bool SetFileVersion();
    std::string GetFileVersion();

    TiXmlElement* AppendElement(TiXmlElement& parent, const TiXmlElement& element);
    TiXmlElement* ReplaceOrAppendElement(TiXmlElement& parent, const TiXmlElement& element);
    // The element's text: its text and CDATA children in order, comments
    // passed over (an operator may annotate a value).
    static void GetValue(const TiXmlElement& element, std::string& out);
    // What `element` holds besides its value, described for an operator
    // ("the element <x>", "the attribute lang"); empty when it holds a
    // value only. `attributes` are the ones its entry carries by design.
    static std::string NonValueContent(const TiXmlElement& element,
                                       const std::vector<std::string>& attributes = {});

    // False, with `out` untouched, when `parent` has no child `name`
    // (GetBoolean also when the text is neither "true" nor "false").
    static bool GetString(const TiXmlElement& parent, const std::string& name, std::string& out);
    static bool GetInteger(const TiXmlElement& parent, const std::string& name, int& out);
    static bool GetInteger64(const TiXmlElement& parent, const std::string& name, std::int64_t& out);
    static bool GetBoolean(const TiXmlElement& parent, const std::string& name, bool& out);

    // Replace the first child `name` or append one; a child that already
    // holds the value as text is left as it is, with its comments.
    static void PutString(TiXmlElement& parent, const std::string& name, const std::string& value);
    static void PutInteger(TiXmlElement& parent, const std::string& name, int value);
    static void PutInteger64(TiXmlElement& parent, const std::string& name, std::int64_t value);
    static void PutBoolean(TiXmlElement& parent, const std::string& name, bool value);

    static const char* const FILE_VERSION;
    // A text that TinyXML would not read back from an element's content
    // (blanks and line ends only, a leading byte order mark with a CR) is
    // written as this attribute of its element, which keeps every
    // character; loading makes it the element's text again.
    static const char* const TEXT_ATTRIBUTE;
    // Far deeper than any settings file, a static channel tree at the
    // longest channel path included; TinyXML parses, prints and frees a
    // document by recursion.
    static const int MAX_NESTING_DEPTH = 512;

protected:
    // PutString for a value that comes from outside: one with a NUL, which
    // TinyXML would cut short there, is refused (false, the old value kept),
    // and SaveFile fails until `name` is put again without one.
    bool PutText(TiXmlElement& parent, const std::string& name, const std::string& value);

    // Atomic write of the whole document to `fileName`, mode 0600.
    bool WriteDocument(const std::string& fileName);
    // Makes `fileName` the remembered file although it could not be made, so
    // that later saves try it again. It counts as empty: a file someone puts
    // there meanwhile is not replaced (ChangedOnDisk), and with `holdsData`
    // (it was there but could not be read) SaveFile never replaces it.
    void RememberFileNotMade(const std::string& fileName, bool holdsData);

    TiXmlDocument m_xmlDocument;

private:
    // The remembered file holds data that the last load could not read: the
    // document has at most part of it, so writing it back would lose the rest.
    bool m_unreadFile;
    // Entries whose last value was refused, by parent and name.
    std::set<std::string> m_refusedValues;
    std::vector<UnsavedText> m_unsavedTexts;
    // What the remembered file held when this document last read or wrote
    // it, by size and hash.
    void RememberDiskContent();
    bool m_diskKnown = false;
    std::string::size_type m_diskSize = 0;
    std::size_t m_diskHash = 0;
};

} // namespace velmoran

#endif
