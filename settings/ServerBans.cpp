/*
 * Stores a server's bans as "serverban" children of a "serverbans" container under the hosting
 * element, and turns ban times into minute-precision text and back. Every public method first
 * calls GetServerBansElement, which appends an empty container when there is none, so even
 * counting or listing can add one. Bans are addressed by their position in document order.
 * ReadServerBan fills a ServerBan from one element, and AddServerBan writes the same address
 * attribute and child names.
 */
#include "settings/VelmoranSettings.h"

#include "settings/XmlText.h"

#include <cstdio>
#include <cstring>

namespace velmoran {

namespace {

const char* const SERVER_BAN = "serverban";
// One piece each for the year, month, day, hour and minute, in the order FormatBanTime writes
// them.
const std::string::size_type BAN_TIME_PIECES = 5;

// The index is zero-based. A negative index would skip the loop and return the first ban, which is
// why GetServerBan checks for index >= 0 before calling this.
TiXmlElement* FindServerBan(TiXmlElement& bans, int index)
{
    TiXmlElement* ban = bans.FirstChildElement(SERVER_BAN);
    for (int i = 0; ban && i < index; ++i)
        ban = ban->NextSiblingElement(SERVER_BAN);
    return ban;
}

// The document keeps no user id: the caller's stays.
void ReadServerBan(const TiXmlElement& element, ServerBan& ban)
{
    // A ban without the address attribute reads back with an empty address.
    const std::string* address = element.Attribute(std::string("address"));
    ban.address = address ? *address : std::string();
    std::string banTime;
    // A missing bantime leaves the text empty. Empty text cannot split into five pieces, so
    // banTime becomes 0.
    XMLDocument::GetString(element, "bantime", banTime);
    ban.banTime = ParseBanTime(banTime);
    // Cleared first so that a reused record does not keep an earlier nickname when this element
    // has none; channelPath below works the same way.
    ban.nickname.clear();
    XMLDocument::GetString(element, "nickname", ban.nickname);
    ban.channelPath.clear();
    XMLDocument::GetString(element, "channel-path", ban.channelPath);
}

} // namespace

std::string FormatBanTime(std::time_t time)
{
    std::tm local;
    // If localtime_r fails, the result is an empty string, which ParseBanTime later reads back as
    // 0.
    if (!localtime_r(&time, &local))
        return std::string();
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Each field is zero-padded;
    // for example, hour 7 and minute 5 print as "07:05".
    std::snprintf(text, sizeof(text), "%.4d/%.2d/%.2d %.2d:%.2d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

std::time_t ParseBanTime(const std::string& text)
{
    // Slash, space and colon all split. A text with seconds added would have six pieces and give
    // 0.
    std::vector<std::string> pieces = xmltext::Tokenize(text, "/ :");
    if (pieces.size() != BAN_TIME_PIECES)
        return 0;
    std::tm local;
    // Zeroing the whole struct leaves every field not set below at 0 before mktime reads it.
    std::memset(&local, 0, sizeof(local));
    local.tm_year = xmltext::StrToInt(pieces[0]) - 1900;
    local.tm_mon = xmltext::StrToInt(pieces[1]) - 1;
    local.tm_mday = xmltext::StrToInt(pieces[2]);
    local.tm_hour = xmltext::StrToInt(pieces[3]);
    local.tm_min = xmltext::StrToInt(pieces[4]);
    local.tm_sec = 0;
    local.tm_isdst = -1; // the date decides whether summer time applies
    // mktime returns -1 when the time cannot be represented.
    return std::mktime(&local);
}

TiXmlElement* VelmoranSettings::GetServerBansElement()
{
    TiXmlElement* hosting = GetHostingElement();
    if (!hosting)
        return nullptr;
    TiXmlElement* bans = hosting->FirstChildElement("serverbans");
    // The hosting element must exist. A null result here makes every caller below do nothing or
    // report nothing.
    return bans ? bans : AppendElement(*hosting, TiXmlElement("serverbans"));
}

int VelmoranSettings::GetServerBanCount()
{
    TiXmlElement* bans = GetServerBansElement();
    int count = 0;
    for (TiXmlElement* ban = bans ? bans->FirstChildElement(SERVER_BAN) : nullptr; ban;
         ban = ban->NextSiblingElement(SERVER_BAN))
        ++count;
    return count;
}

// Copies the ban into the caller's record but leaves its userId alone.
bool VelmoranSettings::GetServerBan(int index, ServerBan& ban)
{
    TiXmlElement* bans = GetServerBansElement();
    TiXmlElement* element = bans && index >= 0 ? FindServerBan(*bans, index) : nullptr;
    if (!element)
        return false;
    ReadServerBan(*element, ban);
    return true;
}

std::vector<ServerBan> VelmoranSettings::GetServerBans()
{
    std::vector<ServerBan> list;
    TiXmlElement* bans = GetServerBansElement();
    for (TiXmlElement* element = bans ? bans->FirstChildElement(SERVER_BAN) : nullptr; element;
         element = element->NextSiblingElement(SERVER_BAN))
    {
        // Each record starts fresh, so every listed ban has userId 0.
        ServerBan ban;
        ReadServerBan(*element, ban);
        list.push_back(ban);
    }
    return list;
}

void VelmoranSettings::AddServerBan(const ServerBan& ban)
{
    TiXmlElement* bans = GetServerBansElement();
    if (!bans)
        return;
    TiXmlElement element(SERVER_BAN);
    element.SetAttribute("address", ban.address);
    // Seconds are dropped, so a ban read back has its time rounded down to the minute. The userId
    // is not written at all.
    PutString(element, "bantime", FormatBanTime(ban.banTime));
    PutString(element, "nickname", ban.nickname);
    PutString(element, "channel-path", ban.channelPath);
    // The result of AppendElement is not checked, so this call reports no outcome.
    AppendElement(*bans, element);
}

void VelmoranSettings::ClearServerBans()
{
    TiXmlElement* bans = GetServerBansElement();
    // Removes the container's children but keeps the container itself.
    if (bans)
        bans->Clear();
}

void VelmoranSettings::RemoveServerBan(const std::string& address)
{
    TiXmlElement* bans = GetServerBansElement();
    for (TiXmlElement* ban = bans ? bans->FirstChildElement(SERVER_BAN) : nullptr; ban;
         ban = ban->NextSiblingElement(SERVER_BAN))
    {
        const std::string* value = ban->Attribute(std::string("address"));
        // The address must match exactly. Only the first matching ban is removed, and the method
        // returns at once without stepping on from the removed element.
        if (value && *value == address)
        {
            bans->RemoveChild(ban);
            return;
        }
    }
}

} // namespace velmoran
