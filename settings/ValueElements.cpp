// Which elements of the settings file hold values, and whether each holds
// nothing else: a value the readers would take for part of it, or not see,
// must stop the start rather than be run with, or saved over.

#include "settings/VelmoranSettings.h"

#include <algorithm>
#include <vector>

namespace velmoran {

namespace {

// The element names from the root down to `element`.
std::string PathOf(const TiXmlElement& element)
{
    std::string path;
    for (const TiXmlNode* at = &element; at; at = at->Parent())
    {
        if (at->ToElement())
            path = "/" + at->ValueStr() + path;
    }
    return path;
}

bool Found(const TiXmlElement& at, const std::string& what, std::string& element, std::string& content)
{
    if (what.empty())
        return false;
    element = PathOf(at);
    content = what;
    return true;
}

// An entry's own element (a channel, a file, a ban) is rewritten by every
// save from what was read: an attribute it does not carry would be lost.
std::string StrayAttribute(const TiXmlElement& entry, const std::vector<std::string>& attributes)
{
    for (const TiXmlAttribute* attribute = entry.FirstAttribute(); attribute; attribute = attribute->Next())
    {
        if (std::find(attributes.begin(), attributes.end(), attribute->NameTStr()) == attributes.end())
            return "the attribute " + attribute->NameTStr();
    }
    return std::string();
}

// Every child element of `entry` holds a value.
bool FindInValues(const TiXmlElement& entry, std::string& element, std::string& content)
{
    for (const TiXmlElement* value = entry.FirstChildElement(); value; value = value->NextSiblingElement())
    {
        if (Found(*value, XMLDocument::NonValueContent(*value), element, content))
            return true;
    }
    return false;
}

// `static-channels` or a `channel`: its files and sub-channels are entries,
// every other child element a value. Loading bounds the depth.
bool FindInChannel(const TiXmlElement& channel, std::string& element, std::string& content)
{
    for (const TiXmlElement* child = channel.FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (child->ValueStr() == "file")
        {
            if (Found(*child, StrayAttribute(*child, {"name"}), element, content) ||
                FindInValues(*child, element, content))
                return true;
        }
        else if (child->ValueStr() == "channel")
        {
            if (Found(*child, StrayAttribute(*child, {}), element, content) ||
                FindInChannel(*child, element, content))
                return true;
        }
        else if (Found(*child, XMLDocument::NonValueContent(*child), element, content))
            return true;
    }
    return false;
}

} // namespace

bool VelmoranSettings::FindNonValue(std::string& element, std::string& content)
{
    TiXmlElement* root = m_xmlDocument.RootElement();
    const TiXmlElement* hosting = root ? root->FirstChildElement("hosting") : nullptr;
    if (!hosting)
        return false;
    for (const TiXmlElement* child = hosting->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        const std::string& name = child->ValueStr();
        bool found = false;
        if (name == "admin-access")
            found = FindInValues(*child, element, content);
        else if (name == "static-channels")
            found = FindInChannel(*child, element, content);
        else if (name == "serverbans")
        {
            for (const TiXmlElement* ban = child->FirstChildElement("serverban"); ban && !found;
                 ban = ban->NextSiblingElement("serverban"))
            {
                found = Found(*ban, StrayAttribute(*ban, {"address"}), element, content) ||
                        FindInValues(*ban, element, content);
            }
        }
        else
            found = Found(*child, NonValueContent(*child), element, content);
        if (found)
            return true;
    }
    return false;
}

} // namespace velmoran
