#include "settings/XMLDocument.h"

#include "settings/XmlNesting.h"
#include "settings/XmlText.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

namespace velmoran {

const char* const XMLDocument::FILE_VERSION = "3.5";
const char* const XMLDocument::TEXT_ATTRIBUTE = "text";

namespace {

const char* const TEMP_SUFFIX = ".tmpXXXXXX";

// Best effort: makes the rename itself survive a crash.
void SyncDirectoryOf(const std::string& fileName)
{
    std::vector<char> path(fileName.begin(), fileName.end());
    path.push_back('\0');
    int fd = open(dirname(path.data()), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// More than TinyXML can step over at once (a four-byte sequence).
const std::string::size_type PARSE_PADDING = 16;

// The whole content of a regular file; false for anything else.
bool ReadRegularFile(const std::string& fileName, std::string& text)
{
    int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); // a FIFO must not block
    if (fd < 0)
        return false;
    struct stat status;
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char buffer[0x4000];
    while (ok)
    {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::string::size_type>(n));
    }
    close(fd);
    return ok;
}

TiXmlElement* ReplaceWithCopy(TiXmlElement& parent, TiXmlElement* old, const TiXmlElement& element)
{
    TiXmlNode* copy = parent.ReplaceChild(old, element);
    return copy ? copy->ToElement() : nullptr;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && xmltext::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// As TinyXML decides on loading: by the declaration's encoding, of which a
// "UTF-8" or "UTF8" start is enough. Without a declaration it reads bytes,
// unless the file starts with a byte order mark, which the document does
// not tell: UTF-8 is assumed then, which costs nothing for texts.
bool IsReadAsUtf8(const TiXmlDocument& document)
{
    for (const TiXmlNode* node = document.FirstChild(); node; node = node->NextSibling())
    {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (!declaration)
            continue;
        const std::string encoding = declaration->Encoding();
        return encoding.empty() || StartsWithNoCase(encoding, "UTF-8") || StartsWithNoCase(encoding, "UTF8");
    }
    return true;
}

// A CDATA section holds every byte but a NUL, a CR (a line end on loading)
// and its own end.
bool FitsCData(const std::string& value)
{
    return value.find("]]>") == std::string::npos && value.find('\r') == std::string::npos &&
           value.find('\0') == std::string::npos;
}

// The element names from the document down to `node`, for a report.
std::string NodePath(const TiXmlNode& node)
{
    std::string path;
    for (const TiXmlNode* at = &node; at; at = at->Parent())
    {
        if (at->ToElement())
            path = "/" + at->ValueStr() + path;
    }
    return path;
}

// TinyXML reads a document it takes for UTF-8 by the lengths that lead
// bytes announce, so a text or attribute that is not well-formed UTF-8
// swallows the markup after it: the saved file would not load again, or
// would give other values. Such a text goes into a CDATA section, which is
// read back byte for byte; where that cannot hold it (a "]]>", a CR or a
// NUL in it) the choice of a form that reads back, or leaving the text out,
// is ChooseTextForms': a text is never saved as other bytes. In attributes
// (names of channel files) the broken bytes become U+FFFD, which is
// listed in `replaced`.
void KeepReadableAsUtf8(TiXmlNode& node, std::vector<XMLDocument::UnsavedText>& replaced)
{
    if (TiXmlText* text = node.ToText())
    {
        const std::string& value = text->ValueStr();
        if (!xmltext::IsValidUtf8(value) && FitsCData(value))
            text->SetCDATA(true);
        return;
    }
    if (TiXmlElement* element = node.ToElement())
    {
        for (TiXmlAttribute* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next())
        {
            if (xmltext::IsValidUtf8(attribute->ValueStr()))
                continue;
            const std::string valid = xmltext::ToValidUtf8(attribute->ValueStr());
            replaced.push_back(
                XMLDocument::UnsavedText{NodePath(node) + "/@" + attribute->NameTStr(), attribute->ValueStr(), valid});
            attribute->SetValue(valid);
        }
    }
    for (TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        KeepReadableAsUtf8(*child, replaced);
}

bool HoldsNul(const TiXmlNode& node)
{
    if (const TiXmlText* text = node.ToText())
        return text->ValueStr().find('\0') != std::string::npos;
    if (const TiXmlElement* element = node.ToElement())
    {
        for (const TiXmlAttribute* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next())
        {
            if (attribute->ValueStr().find('\0') != std::string::npos)
                return true;
        }
    }
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
    {
        if (HoldsNul(*child))
            return true;
    }
    return false;
}

// How deep elements nest, without recursion.
int NestingDepth(const TiXmlNode& top)
{
    int depth = 0;
    int deepest = 0;
    const TiXmlNode* node = top.FirstChild();
    while (node)
    {
        if (node->ToElement())
            deepest = std::max(deepest, depth + 1);
        if (node->FirstChild())
        {
            node = node->FirstChild();
            ++depth;
            continue;
        }
        while (node && node != &top && !node->NextSibling())
        {
            node = node->Parent();
            --depth;
        }
        node = (node && node != &top) ? node->NextSibling() : nullptr;
    }
    return deepest;
}

// What TinyXML's own file loading does before parsing: the text ends at its
// first NUL, and CR LF and a lone CR become LF.
std::string ParseableText(const std::string& text)
{
    std::string normalized;
    normalized.reserve(text.size() + PARSE_PADDING);
    for (std::string::size_type i = 0; i < text.size() && text[i] != '\0'; ++i)
    {
        if (text[i] != '\r')
            normalized += text[i];
        else
        {
            normalized += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        }
    }
    // A lead byte of a UTF-8 sequence cut off by the end makes TinyXML step
    // over the terminating NUL and read on past its buffer; the padding
    // stops it there.
    normalized.append(PARSE_PADDING, '\0');
    return normalized;
}

// An element holding nothing but the attribute TEXT_ATTRIBUTE is a value
// saved in that form: it becomes the element's text again.
void TakeTextAttributes(TiXmlNode& node)
{
    for (TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        TakeTextAttributes(*child);
    TiXmlElement* element = node.ToElement();
    if (!element || element->FirstChild() || !element->FirstAttribute() || element->FirstAttribute()->Next())
        return;
    const TiXmlAttribute* attribute = element->FirstAttribute();
    if (attribute->NameTStr() != XMLDocument::TEXT_ATTRIBUTE)
        return;
    const std::string value = attribute->ValueStr();
    element->RemoveAttribute(XMLDocument::TEXT_ATTRIBUTE);
    element->LinkEndChild(new TiXmlText(value));
}

// The ways a text can be printed: as TinyXML writes it, in a CDATA
// section, or as the attribute TEXT_ATTRIBUTE of its element.
enum class TextForm
{
    PLAIN,
    CDATA,
    ATTRIBUTE,
};

// Whether `value`, printed in `form` and loaded as a file is, reads back as
// it is. TinyXML condenses and trims blanks outside CDATA, drops a text of
// white space only (character references included) outside CDATA, skips
// a leading U+FEFF, U+FFFE or U+FFFF of a text in a document it reads as
// UTF-8, and a file's CR becomes LF before a CDATA section is read; an
// attribute keeps every character, control characters as references.
bool ReadsBack(const std::string& value, TextForm form, TiXmlEncoding encoding)
{
    // Loading refuses a file with a NUL in a value, whatever its form.
    if (value.find('\0') != std::string::npos)
        return false;
    TiXmlElement element("v");
    if (form == TextForm::ATTRIBUTE)
        element.SetAttribute(XMLDocument::TEXT_ATTRIBUTE, value);
    else
    {
        TiXmlText text(value);
        text.SetCDATA(form == TextForm::CDATA);
        element.InsertEndChild(text);
    }
    TiXmlPrinter printer;
    element.Accept(&printer);
    TiXmlDocument check;
    check.Parse(ParseableText(printer.Str()).c_str(), nullptr, encoding);
    const TiXmlElement* read = check.RootElement();
    if (check.Error() || !read)
        return false;
    TakeTextAttributes(check);
    const TiXmlNode* first = read->FirstChild();
    const TiXmlText* text = first ? first->ToText() : nullptr;
    return text && !first->NextSibling() && text->ValueStr() == value;
}

// Whether TinyXML surely prints `value` as it is and reads it back so:
// printable ASCII with single blanks between words.
bool IsPlainWord(const std::string& value)
{
    if (value.empty() || value.front() == ' ' || value.back() == ' ')
        return false;
    for (std::string::size_type i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        if (c == ' ' ? value[i + 1] == ' ' : (c < '!' || c > '~'))
            return false;
    }
    return true;
}

// Sets each text's form to one that reads back as it is; the elements whose
// text goes into the attribute form are listed in `asAttributes`. A text no
// form holds is taken out of the document and listed in `unsaved`.
void ChooseTextForms(TiXmlNode& node, TiXmlEncoding encoding, std::vector<TiXmlElement*>& asAttributes,
                     std::vector<XMLDocument::UnsavedText>& unsaved)
{
    TiXmlNode* child = node.FirstChild();
    while (child)
    {
        TiXmlNode* next = child->NextSibling();
        TiXmlText* text = child->ToText();
        if (!text)
        {
            ChooseTextForms(*child, encoding, asAttributes, unsaved);
            child = next;
            continue;
        }
        const std::string& value = text->ValueStr();
        TiXmlElement* element = node.ToElement();
        const bool alone = element && node.FirstChild() == child && !next && !element->FirstAttribute();
        if (value.empty() || (!text->CDATA() && IsPlainWord(value)) ||
            ReadsBack(value, text->CDATA() ? TextForm::CDATA : TextForm::PLAIN, encoding))
        {
        }
        else if (ReadsBack(value, TextForm::PLAIN, encoding))
            text->SetCDATA(false);
        else if (FitsCData(value) && ReadsBack(value, TextForm::CDATA, encoding))
            text->SetCDATA(true);
        else if (alone && ReadsBack(value, TextForm::ATTRIBUTE, encoding))
            asAttributes.push_back(element);
        else
        {
            unsaved.push_back(XMLDocument::UnsavedText{NodePath(node), value, std::string()});
            node.RemoveChild(child);
        }
        child = next;
    }
}

bool HasAllAttributesOf(const TiXmlElement& candidate, const TiXmlElement& element)
{
    for (const TiXmlAttribute* wanted = element.FirstAttribute(); wanted; wanted = wanted->Next())
    {
        const std::string* value = candidate.Attribute(std::string(wanted->Name()));
        if (!value || *value != wanted->ValueStr())
            return false;
    }
    return true;
}

} // namespace

XMLDocument::XMLDocument()
    : m_unreadFile(false)
{
}

XMLDocument::~XMLDocument() = default;

bool LoadDocumentFile(TiXmlDocument& document, const std::string& fileName)
{
    document.Clear();
    document.ClearError();
    document.SetValue(fileName);
    // TinyXML sizes its buffer from the end position, which is meaningless
    // for a directory or a device: only a regular file is read.
    std::string text;
    if (!ReadRegularFile(fileName, text))
    {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    if (text.empty())
    {
        document.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    const std::string normalized = ParseableText(text);
    if (xmlnesting::NestsDeeperThan(normalized.c_str(), XMLDocument::MAX_NESTING_DEPTH))
    {
        document.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    document.Parse(normalized.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error())
        return false;
    // A character reference can put a NUL into a value, where it would cut
    // the value short at the next save (and in every C string on the way).
    if (HoldsNul(document))
    {
        document.Clear();
        document.SetError(TiXmlBase::TIXML_ERROR_EMBEDDED_NULL, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    TakeTextAttributes(document);
    return true;
}

namespace {

// The whole tree: node kinds, element and attribute names and values, and
// texts (an empty one is as none, since it is not read back).
void AppendTree(const TiXmlNode& node, std::string& tree)
{
    if (const TiXmlText* text = node.ToText())
    {
        if (text->ValueStr().empty())
            return;
        tree += '\x04';
        tree += std::to_string(text->ValueStr().size());
        tree += ':';
        tree += text->ValueStr();
        return;
    }
    tree += static_cast<char>('A' + node.Type());
    if (const TiXmlElement* element = node.ToElement())
    {
        tree += element->ValueStr();
        for (const TiXmlAttribute* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next())
        {
            tree += '\x01';
            tree += attribute->NameTStr();
            tree += '=';
            tree += std::to_string(attribute->ValueStr().size());
            tree += ':';
            tree += attribute->ValueStr();
        }
    }
    tree += '\x02';
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        AppendTree(*child, tree);
    tree += '\x03';
}

// TinyXML prints some nodes it has read as they are (a declaration's values
// with quotes and markup in them, an unknown node), in a form it then reads
// as something else or not at all, and it stops writing a value at a NUL:
// a file that would not load as the same tree, with the same values, must
// never replace the one there.
bool LoadsAsTheSameTree(const std::string& fileName, const TiXmlDocument& document)
{
    TiXmlDocument check;
    if (!LoadDocumentFile(check, fileName))
        return false;
    std::string written;
    std::string read;
    AppendTree(document, written);
    AppendTree(check, read);
    return written == read;
}

} // namespace

bool XMLDocument::LoadFile(const std::string& fileName)
{
    m_refusedValues.clear();
    bool loaded = LoadDocumentFile(m_xmlDocument, fileName);
    struct stat status;
    m_unreadFile = !loaded && stat(fileName.c_str(), &status) == 0 &&
                   (!S_ISREG(status.st_mode) || status.st_size > 0);
    RememberDiskContent();
    return loaded;
}

bool XMLDocument::SaveFile()
{
    if (m_unreadFile || !m_refusedValues.empty())
        return false;
    if (!WriteDocument(m_xmlDocument.ValueStr()))
        return false;
    RememberDiskContent();
    return true;
}

bool XMLDocument::SaveFileAs(const std::string& fileName)
{
    if (m_unreadFile || !m_refusedValues.empty())
        return false;
    return WriteDocument(fileName);
}

bool XMLDocument::ChangedOnDisk() const
{
    std::string text;
    if (!m_diskKnown || !ReadRegularFile(m_xmlDocument.ValueStr(), text))
        return false;
    return text.size() != m_diskSize || std::hash<std::string>()(text) != m_diskHash;
}

void XMLDocument::RememberFileNotMade(const std::string& fileName, bool holdsData)
{
    m_xmlDocument.SetValue(fileName);
    m_refusedValues.clear();
    m_unreadFile = holdsData;
    m_diskKnown = true;
    m_diskSize = 0;
    m_diskHash = std::hash<std::string>()(std::string());
}

void XMLDocument::RememberDiskContent()
{
    std::string text;
    m_diskKnown = ReadRegularFile(m_xmlDocument.ValueStr(), text);
    m_diskSize = text.size();
    m_diskHash = std::hash<std::string>()(text);
}

bool XMLDocument::WriteDocument(const std::string& fileName)
{
    // Such a file would not load again, and its indentation alone grows with
    // the square of its depth.
    if (fileName.empty() || NestingDepth(m_xmlDocument) > MAX_NESTING_DEPTH)
        return false;
    std::string tempName = fileName + TEMP_SUFFIX;
    std::vector<char> tempPath(tempName.begin(), tempName.end());
    tempPath.push_back('\0');

    int fd = mkstemp(tempPath.data()); // created 0600
    if (fd < 0)
        return false;
    FILE* file = fdopen(fd, "w");
    if (!file)
    {
        close(fd);
        unlink(tempPath.data());
        return false;
    }
    const TiXmlEncoding encoding = IsReadAsUtf8(m_xmlDocument) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY;
    m_unsavedTexts.clear();
    if (encoding == TIXML_ENCODING_UTF8)
        KeepReadableAsUtf8(m_xmlDocument, m_unsavedTexts);
    std::vector<TiXmlElement*> asAttributes;
    ChooseTextForms(m_xmlDocument, encoding, asAttributes, m_unsavedTexts);
    bool written = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    for (TiXmlElement* element : asAttributes)
    {
        const std::string value = element->FirstChild()->ValueStr();
        element->Clear();
        element->SetAttribute(TEXT_ATTRIBUTE, value);
    }
    written = written && m_xmlDocument.SaveFile(file);
    TakeTextAttributes(m_xmlDocument);
    written = std::fflush(file) == 0 && written;
    written = written && fsync(fd) == 0;
    written = std::fclose(file) == 0 && written;
    written = written && (m_xmlDocument.NoChildren() || LoadsAsTheSameTree(tempPath.data(), m_xmlDocument));
    written = written && std::rename(tempPath.data(), fileName.c_str()) == 0;
    if (!written)
    {
        unlink(tempPath.data());
        return false;
    }
    SyncDirectoryOf(fileName);
    return true;
}

bool XMLDocument::HasErrors() const
{
    return m_xmlDocument.Error();
}

std::string XMLDocument::GetError() const
{
    // TinyXML's row and column already count from 1.
    char line[64];
    std::snprintf(line, sizeof(line), ". Line %d column %d.",
                  m_xmlDocument.ErrorRow(), m_xmlDocument.ErrorCol());
    return std::string(m_xmlDocument.ErrorDesc()) + line;
}

std::string XMLDocument::GetFileName() const
{
    return m_xmlDocument.ValueStr();
}

bool XMLDocument::SetFileVersion()
{
    TiXmlElement* root = GetRootElement();
    if (!root)
        return false;
    root->SetAttribute("version", FILE_VERSION);
    return true;
}

std::string XMLDocument::GetFileVersion()
{
    TiXmlElement* root = GetRootElement();
    if (!root)
        return std::string();
    const std::string* version = root->Attribute(std::string("version"));
    return version ? *version : std::string();
}

TiXmlElement* XMLDocument::AppendElement(TiXmlElement& parent, const TiXmlElement& element)
{
    TiXmlNode* copy = parent.InsertEndChild(element);
    return copy ? copy->ToElement() : nullptr;
}

TiXmlElement* XMLDocument::ReplaceOrAppendElement(TiXmlElement& parent, const TiXmlElement& element)
{
    TiXmlElement* candidate = parent.FirstChildElement(element.ValueStr());
    if (candidate && (!candidate->FirstAttribute() || !element.FirstAttribute()))
        return ReplaceWithCopy(parent, candidate, element);
    // Entries that carry attributes (a file's name) are told apart by them;
    // only an element of the same name is ever replaced.
    for (; candidate; candidate = candidate->NextSiblingElement(element.ValueStr()))
    {
        if (HasAllAttributesOf(*candidate, element))
            return ReplaceWithCopy(parent, candidate, element);
    }
    return AppendElement(parent, element);
}

void XMLDocument::GetValue(const TiXmlElement& element, std::string& out)
{
    out.clear();
    for (const TiXmlNode* child = element.FirstChild(); child; child = child->NextSibling())
    {
        if (const TiXmlText* text = child->ToText())
            out += text->ValueStr();
    }
}

std::string XMLDocument::NonValueContent(const TiXmlElement& element, const std::vector<std::string>& attributes)
{
    // The text attribute, a value's saved form, is named last: what stands
    // beside it is what the operator added.
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute; attribute = attribute->Next())
    {
        const std::string& name = attribute->NameTStr();
        if (name != TEXT_ATTRIBUTE && std::find(attributes.begin(), attributes.end(), name) == attributes.end())
            return "the attribute " + name;
    }
    // Loading made a lone one the element's text already.
    if (element.Attribute(std::string(TEXT_ATTRIBUTE)) &&
        std::find(attributes.begin(), attributes.end(), TEXT_ATTRIBUTE) == attributes.end())
        return std::string("the attribute ") + TEXT_ATTRIBUTE + " beside other content";
    for (const TiXmlNode* child = element.FirstChild(); child; child = child->NextSibling())
    {
        if (child->ToText() || child->ToComment())
            continue;
        if (const TiXmlElement* inner = child->ToElement())
            return "the element <" + inner->ValueStr() + ">";
        return "the markup <" + child->ValueStr() + ">";
    }
    return std::string();
}

bool XMLDocument::GetString(const TiXmlElement& parent, const std::string& name, std::string& out)
{
    const TiXmlElement* element = parent.FirstChildElement(name);
    if (!element)
        return false;
    GetValue(*element, out);
    return true;
}

bool XMLDocument::GetInteger(const TiXmlElement& parent, const std::string& name, int& out)
{
    std::string text;
    if (!GetString(parent, name, text))
        return false;
    out = xmltext::StrToInt(text);
    return true;
}

bool XMLDocument::GetInteger64(const TiXmlElement& parent, const std::string& name, std::int64_t& out)
{
    std::string text;
    if (!GetString(parent, name, text))
        return false;
    out = xmltext::StrToInt64(text);
    return true;
}

bool XMLDocument::GetBoolean(const TiXmlElement& parent, const std::string& name, bool& out)
{
    std::string text;
    if (!GetString(parent, name, text))
        return false;
    if (xmltext::EqualsNoCase(text, "true"))
        out = true;
    else if (xmltext::EqualsNoCase(text, "false"))
        out = false;
    else
        return false;
    return true;
}

void XMLDocument::PutString(TiXmlElement& parent, const std::string& name, const std::string& value)
{
    TiXmlElement* old = parent.FirstChildElement(name);
    if (old && NonValueContent(*old).empty())
    {
        std::string current;
        GetValue(*old, current);
        // Every save writes every key: an operator's comment beside a value
        // stays as long as the value does.
        if (current == value)
            return;
    }
    TiXmlElement element(name);
    element.InsertEndChild(TiXmlText(value));
    if (old)
        parent.ReplaceChild(old, element);
    else
        parent.InsertEndChild(element);
}

bool XMLDocument::PutText(TiXmlElement& parent, const std::string& name, const std::string& value)
{
    const std::string entry = parent.ValueStr() + '/' + name;
    if (value.find('\0') != std::string::npos)
    {
        m_refusedValues.insert(entry);
        return false;
    }
    m_refusedValues.erase(entry);
    PutString(parent, name, value);
    return true;
}

void XMLDocument::PutInteger(TiXmlElement& parent, const std::string& name, int value)
{
    PutString(parent, name, xmltext::IntToStr(value));
}

void XMLDocument::PutInteger64(TiXmlElement& parent, const std::string& name, std::int64_t value)
{
    PutString(parent, name, xmltext::Int64ToStr(value));
}

void XMLDocument::PutBoolean(TiXmlElement& parent, const std::string& name, bool value)
{
    PutString(parent, name, value ? "true" : "false");
}

} // namespace velmoran
