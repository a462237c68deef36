/*
 * Reads a connection file held in a TinyXML document. LoadFile fills the document, and HasErrors
 * and GetErrorText report a parse failure with its row and column. GetHost and GetJoinInfo read
 * the first host and join elements under the root. SetHost only appends a host element to the root
 * in memory; nothing in this file writes the document back to disk.
 */
#include "settings/VQFile.h"

#include "settings/XMLDocument.h"
#include "settings/XmlText.h"

namespace velmoran {

VQFile::VQFile() = default;

VQFile::~VQFile() = default;

bool VQFile::LoadFile(const std::string& fileName)
{
    return LoadDocumentFile(m_xmlDocument, fileName);
}

bool VQFile::HasErrors() const
{
    return m_xmlDocument.Error();
}

std::string VQFile::GetErrorText() const
{
    return std::string(m_xmlDocument.ErrorDesc()) + " Row: " +
           xmltext::IntToStr(m_xmlDocument.ErrorRow()) + " Column: " +
           xmltext::IntToStr(m_xmlDocument.ErrorCol());
}

void VQFile::SetHost(const HostEntry& host)
{
    TiXmlElement* root = m_xmlDocument.RootElement();
    if (!root)
        return;
    TiXmlElement element("host");
    element.SetAttribute("name", host.name);
    XMLDocument::PutString(element, "address", host.address);
    XMLDocument::PutString(element, "password", host.password);
    XMLDocument::PutInteger(element, "hostport", host.hostPort);
    XMLDocument::PutInteger(element, "soundport", host.soundPort);
    // InsertEndChild stores a copy of the local element, so each call appends one more host, while
    // GetHost reads only the first.
    root->InsertEndChild(element);
}

bool VQFile::GetHost(HostEntry& host)
{
    TiXmlElement* root = m_xmlDocument.RootElement();
    TiXmlElement* element = root ? root->FirstChildElement("host") : nullptr;
    if (!element)
        return false;
    const std::string* name = element->Attribute(std::string("name"));
    host.name = name ? *name : std::string();
    // Each read runs before its &&, so every value that is present is still copied into host; a
    // missing one makes the result false, but the fields already read stay overwritten.
    bool complete = XMLDocument::GetString(*element, "address", host.address);
    complete = XMLDocument::GetString(*element, "password", host.password) && complete;
    std::string hostPort;
    std::string soundPort;
    complete = XMLDocument::GetString(*element, "hostport", hostPort) && complete;
    complete = XMLDocument::GetString(*element, "soundport", soundPort) && complete;
    // Ports are converted only when all four values were found, so on false hostPort and soundPort
    // keep the caller's values.
    if (!complete)
        return false;
    host.hostPort = xmltext::StrToInt(hostPort);
    host.soundPort = xmltext::StrToInt(soundPort);
    return true;
}

bool VQFile::GetJoinInfo(JoinInfo& join)
{
    TiXmlElement* root = m_xmlDocument.RootElement();
    TiXmlElement* element = root ? root->FirstChildElement("join") : nullptr;
    if (!element)
        return false;
    std::string channelPath;
    std::string password;
    // Both values are copied only when both exist; otherwise channelPath and password keep the
    // caller's values, yet the result is still true because a join element was found.
    if (XMLDocument::GetString(*element, "channel-path", channelPath) &&
        XMLDocument::GetString(*element, "password", password))
    {
        join.channelPath = channelPath;
        join.password = password;
    }
    join.reserved1.clear();
    join.reserved2.clear();
    return true;
}

} // namespace velmoran
