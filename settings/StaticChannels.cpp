/*
 * Converts between the StaticChannels map, which links channels by id and parentId, and the nested
 * "channel" elements under "static-channels" in the hosting element. Reading walks the nesting
 * with explicit stacks and hands out ids in the order children are found, starting from 1 for the
 * root. Writing starts at the root record and descends through GetStaticSubChannels. The root's
 * topic, quota, op password and user limit go through separate root accessors, while the root's
 * files are children of "static-channels" itself. The path helpers map ids to "/a/b/" paths and
 * map paths to elements.
 */
#include "settings/VelmoranSettings.h"

#include "settings/XmlText.h"

#include <stack>

namespace velmoran {

namespace {

// Applied only to sub-channels whose element lacks max-users; the root takes GetRootMaxUsers
// instead.
const int DEFAULT_CHANNEL_MAX_USERS = 128;

// Appends to the record's file list without clearing it. A file without the name attribute keeps
// an empty name, and one without internalname or filesize keeps an empty name or 0 for those.
void ReadFiles(const TiXmlElement& element, StaticChannel& channel)
{
    for (const TiXmlElement* file = element.FirstChildElement("file"); file;
         file = file->NextSiblingElement("file"))
    {
        StaticChannelFile entry;
        const std::string* name = file->Attribute(std::string("name"));
        if (name)
            entry.name = *name;
        XMLDocument::GetString(*file, "internalname", entry.internalName);
        XMLDocument::GetInteger64(*file, "filesize", entry.size);
        channel.files.push_back(entry);
    }
}

// Holds only a channel's own values. Ids are not written, and SetStaticChannels appends the files
// and sub-channels afterwards.
TiXmlElement BuildChannelElement(const StaticChannel& channel)
{
    TiXmlElement element("channel");
    XMLDocument::PutString(element, "name", channel.name);
    XMLDocument::PutString(element, "password", channel.password);
    XMLDocument::PutString(element, "topic", channel.topic);
    XMLDocument::PutInteger64(element, "diskquota", channel.diskQuota);
    XMLDocument::PutString(element, "op-password", channel.opPassword);
    XMLDocument::PutInteger(element, "max-users", channel.maxUsers);
    return element;
}

} // namespace

// The map iterates in ascending id, so the smallest id with parent 0 wins. A root stored under id
// 0 comes back as 0, the same as none.
int FindRootStaticChannel(const StaticChannels& channels)
{
    for (const auto& entry : channels)
    {
        if (entry.second.parentId == 0)
            return entry.first;
    }
    return 0;
}

StaticChannels GetStaticSubChannels(int parentId, const StaticChannels& channels)
{
    StaticChannels subChannels;
    for (const auto& entry : channels)
    {
        if (entry.second.parentId == parentId)
            subChannels.insert(entry);
    }
    return subChannels;
}

// Example: root id 1 named "", music id 2 with parent 1, jazz id 3 with parent 2. Starting at 3,
// path goes "jazz/", then "music/jazz/", then "/music/jazz/", and the root's parent 0 ends the
// walk within the three allowed steps.
std::string GetStaticChannelPath(int id, const StaticChannels& channels)
{
    std::string path;
    // A map whose parent ids go round in a circle never reaches the root:
    // more steps than records means there is no path.
    for (StaticChannels::size_type steps = 0; steps < channels.size(); ++steps)
    {
        StaticChannels::const_iterator found = channels.find(id);
        if (id == 0 || found == channels.end())
            return path;
        path = found->second.name + "/" + path;
        if (found->second.parentId == 0)
            return path;
        id = found->second.parentId;
    }
    return std::string();
}

bool VelmoranSettings::GetStaticChannels(StaticChannels& channels)
{
    TiXmlElement* hosting = GetHostingElement();
    if (!hosting)
        return false;

    // The root always gets id 1. The map is not cleared, so entries already in it under other ids
    // stay.
    StaticChannel root;
    root.id = 1;
    root.parentId = 0;
    root.topic = GetRootTopic();
    root.opPassword = GetRootOpPassword();
    root.diskQuota = GetRootDiskQuota();
    root.maxUsers = GetRootMaxUsers();

    // The root's own keys stand outside the element: a file without it
    // still sets up the root channel.
    TiXmlElement* top = hosting->FirstChildElement("static-channels");
    if (!top)
    {
        channels[root.id] = root;
        return true;
    }

    // The two stacks are always pushed and popped together, so their tops belong to the same
    // channel.
    std::stack<const TiXmlElement*> elements;
    std::stack<StaticChannel> records;
    elements.push(top);
    records.push(root);
    // Ids are given out when a child is pushed, and the last one pushed is read first. Example:
    // root children A and B get 2 and 3; B is read next, then A, and A's child C gets 4.
    int lastId = 1;
    while (!elements.empty())
    {
        const TiXmlElement* element = elements.top();
        StaticChannel record = records.top();
        elements.pop();
        records.pop();

        ReadFiles(*element, record);
        // The record is stored only after ReadFiles has added its files. An entry already under
        // this id is overwritten.
        channels[record.id] = record;

        for (const TiXmlElement* child = element->FirstChildElement("channel"); child;
             child = child->NextSiblingElement("channel"))
        {
            StaticChannel sub;
            // A channel without a name cannot be addressed: drop it and its tree.
            if (!GetString(*child, "name", sub.name))
                continue;
            sub.id = ++lastId;
            sub.parentId = record.id;
            GetString(*child, "password", sub.password);
            GetString(*child, "topic", sub.topic);
            GetString(*child, "op-password", sub.opPassword);
            GetInteger64(*child, "diskquota", sub.diskQuota);
            // The default is in place before the element's own max-users is looked up. diskquota
            // has no such default and stays 0.
            sub.maxUsers = DEFAULT_CHANNEL_MAX_USERS;
            GetInteger(*child, "max-users", sub.maxUsers);
            elements.push(child);
            records.push(sub);
        }
    }
    return true;
}

bool VelmoranSettings::SetStaticChannels(const StaticChannels& channels)
{
    int rootId = FindRootStaticChannel(channels);
    // Without a root record, nothing is written and the result is still true.
    if (rootId <= 0)
        return true;

    const StaticChannel& root = channels.at(rootId);
    TiXmlElement top("static-channels");
    // The root's values go to the root setters before the tree is built, so they are stored even
    // when the hosting element turns out to be missing below.
    SetRootTopic(root.topic);
    SetRootDiskQuota(root.diskQuota);
    SetRootOpPassword(root.opPassword);
    SetRootMaxUsers(root.maxUsers);

    std::stack<TiXmlElement*> elements;
    std::stack<StaticChannel> records;
    // The pointers on this stack point into the local element's tree, and the tree is copied into
    // the document only after the loop.
    elements.push(&top);
    records.push(root);
    while (!elements.empty())
    {
        TiXmlElement* element = elements.top();
        StaticChannel record = records.top();
        elements.pop();
        records.pop();

        for (const StaticChannelFile& file : record.files)
        {
            TiXmlElement fileElement("file");
            fileElement.SetAttribute("name", file.name);
            PutString(fileElement, "internalname", file.internalName);
            PutInteger64(fileElement, "filesize", file.size);
            ReplaceOrAppendElement(*element, fileElement);
        }
        // Sub-channels come out in ascending id and are appended in that order. Records not
        // reachable from the root through parent ids, including other parent-0 records, are never
        // written.
        for (const auto& entry : GetStaticSubChannels(record.id, channels))
        {
            TiXmlElement* added = AppendElement(*element, BuildChannelElement(entry.second));
            // A sub-channel whose element could not be appended is skipped together with its whole
            // subtree.
            if (added)
            {
                elements.push(added);
                records.push(entry.second);
            }
        }
    }

    TiXmlElement* hosting = GetHostingElement();
    if (hosting)
        ReplaceOrAppendElement(*hosting, top);
    // Returns true even when there is no hosting element and the tree was not stored.
    return true;
}

TiXmlElement* VelmoranSettings::GetStaticChannelElement(const std::string& path)
{
    TiXmlElement* hosting = GetHostingElement();
    TiXmlElement* current = hosting ? hosting->FirstChildElement("static-channels") : nullptr;
    // Each piece steps one level down, taking the first "channel" child whose name equals it
    // exactly. If there are no pieces, the "static-channels" element itself is returned.
    for (const std::string& component : xmltext::Tokenize(path, "/"))
    {
        if (!current)
            break;
        TiXmlElement* match = nullptr;
        for (TiXmlElement* child = current->FirstChildElement("channel"); child && !match;
             child = child->NextSiblingElement("channel"))
        {
            std::string name;
            // Unnamed channels never match, in keeping with GetStaticChannels dropping them.
            if (GetString(*child, "name", name) && name == component)
                match = child;
        }
        current = match;
    }
    return current;
}

} // namespace velmoran
