/*
 * Implements the settings document: a TinyXML tree whose root element takes the name given to the
 * constructor, with sections as its direct children. Every typed getter and setter names a section
 * and a key. GetSection finds that section or appends it, creating the root too, so even a read
 * can add empty elements to memory. Reads start from the caller's default and hand it to the
 * inherited Get helpers; writes go through the inherited Put helpers. CreateFile replaces the
 * whole document with an empty root, and CreateDefaultSettings replaces it with the full server
 * defaults.
 */
#include "settings/VelmoranSettings.h"

#include <sys/stat.h>

namespace velmoran {

namespace {

// Put ahead of every document built from text below, so the parsed tree carries a UTF-8
// declaration node.
const char* const XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// The section that every server key below reads and writes.
const char* const HOSTING = "hosting";
// As the server node's own default.
const int DEFAULT_MAX_USERS_PER_ADDRESS = 64;

// Everything between the root element's name and its end tag, one line.
const char* const DEFAULT_CONTENT =
    " version=\"3.5\"><hosting>"
    "<server-name>Velmoran Server</server-name>"
    "<server-password></server-password>"
    "<motd></motd>"
    "<login-attempts>0</login-attempts>"
    "<hostport>10300</hostport>"
    "<soundport>10301</soundport>"
    "<bind-ip></bind-ip>"
    "<max-users>1000</max-users>"
    "<show-all-users>true</show-all-users>"
    "<allow-channel-creation>true</allow-channel-creation>"
    "<allow-operators>true</allow-operators>"
    "<allow-channel-commands>true</allow-channel-commands>"
    "<allow-client-broadcast>false</allow-client-broadcast>"
    "<allow-subscriptions>true</allow-subscriptions>"
    "<user-timeout>60</user-timeout>"
    "<admin-enabled>false</admin-enabled>"
    "<admin-username></admin-username>"
    "<admin-password></admin-password>"
    "<admin-access>"
    "<!--  <ip>127.0.0.1</ip>  -->"
    "<!--  <ip>192.168.0.1</ip> -->"
    "</admin-access>"
    "<op-me-password></op-me-password>"
    "<server-logging>false</server-logging>"
    "<channel-diskquota>0</channel-diskquota>"
    "<files-root></files-root>"
    "<max-diskusage>0</max-diskusage>"
    "<root-topic></root-topic>"
    "<root-oppassword></root-oppassword>"
    "<root-diskquota>0</root-diskquota>"
    "<static-channels>"
    "<!--\t<channel>"
    "\t\t<name>Channel 1</name>"
    "\t\t<password>bramox274</password>"
    "\t\t<topic>My Topic</topic>"
    "\t\t<diskquota>0</diskquota>"
    "\t\t<op-password>fribanth</op-password>"
    "\t</channel>-->"
    "</static-channels>"
    "<serverbans>"
    "<!-- example begin"
    "<serverban address=\"192.168.0.1\">"
    "<bantime>2005/05/15 22:35</bantime>"
    "<nickname>Oskar</nickname>"
    "<channel-path>/mychannel/abcd</channel-path>"
    "</serverban>"
    "example end -->"
    "</serverbans>"
    "</hosting></";

// True when the path exists and is either not a regular file or a regular file of at least one
// byte. A missing path or an empty regular file gives false, so CreateFile may write there, while
// a directory gives true. A stat that fails for any reason counts as no data.
bool HoldsData(const std::string& fileName)
{
    struct stat status;
    return stat(fileName.c_str(), &status) == 0 &&
           (!S_ISREG(status.st_mode) || status.st_size > 0);
}

} // namespace

VelmoranSettings::VelmoranSettings(const std::string& rootName)
    : m_rootName(rootName)
{
}

VelmoranSettings::~VelmoranSettings() = default;

// Returns the existing root, or adds one named by the constructor's argument with the version
// attribute. InsertEndChild stores a copy, so the pointer returned is to that copy, or null when
// TinyXML refuses the insertion.
TiXmlElement* VelmoranSettings::GetRootElement()
{
    TiXmlElement* root = m_xmlDocument.RootElement();
    if (root)
        return root;
    TiXmlElement element(m_rootName);
    element.SetAttribute("version", FILE_VERSION);
    TiXmlNode* added = m_xmlDocument.InsertEndChild(element);
    return added ? added->ToElement() : nullptr;
}

bool VelmoranSettings::CreateFile(const std::string& fileName)
{
    // Cleared first, so on any false return the document in memory is empty, not the one loaded
    // before.
    m_xmlDocument.Clear();
    // A file we could not open may still hold someone's settings.
    if (HoldsData(fileName))
    {
        RememberFileNotMade(fileName, true);
        return false;
    }
    // For the root name settings this gives the declaration, then <settings
    // version="..."></settings> with FILE_VERSION inside: a root with no sections, which
    // GetSection adds later.
    std::string text = std::string(XML_DECLARATION) + "<" + m_rootName + " version=\"" +
                       FILE_VERSION + "\"></" + m_rootName + ">";
    m_xmlDocument.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!WriteDocument(fileName))
    {
        // Its folder may become writable while the server runs.
        RememberFileNotMade(fileName, false);
        return false;
    }
    // Success is judged by reading the written file back, so the document in memory is what was
    // stored on disk.
    return LoadFile(fileName);
}

bool VelmoranSettings::CreateDefaultSettings()
{
    m_xmlDocument.Clear();
    // DEFAULT_CONTENT starts after the root's name and ends with "</", so for the root name
    // settings the text becomes <settings version="3.5"><hosting>...</hosting></settings>. Its
    // admin addresses, sample channel and sample ban sit inside XML comments, so after parsing
    // admin-access, static-channels and serverbans hold no elements. Keys it lacks, such as
    // max-users-per-address or log-files, still come from the getters' defaults.
    std::string text = std::string(XML_DECLARATION) + "<" + m_rootName + DEFAULT_CONTENT +
                       m_rootName + ">";
    m_xmlDocument.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    return SaveFile();
}

TiXmlElement* VelmoranSettings::FindSection(const char* name)
{
    TiXmlElement* root = m_xmlDocument.RootElement();
    return root ? root->FirstChildElement(name) : nullptr;
}

TiXmlElement* VelmoranSettings::GetSection(const char* name)
{
    // GetRootElement creates the root when it is missing, so a getter called on a document that
    // never loaded still builds the root and the section in memory.
    TiXmlElement* root = GetRootElement();
    if (!root)
        return nullptr;
    // Only the first child of that name counts; a second section with the same name is never read
    // or written here.
    TiXmlElement* section = root->FirstChildElement(name);
    if (section)
        return section;
    return AppendElement(*root, TiXmlElement(name));
}

TiXmlElement* VelmoranSettings::GetHostingElement()
{
    return GetSection(HOSTING);
}

std::string VelmoranSettings::ReadString(const char* section, const char* key,
                                         const char* defaultValue)
{
    // The default is the result unless GetString changes the value. A null defaultValue must not
    // be passed, since a std::string cannot be built from null.
    std::string value = defaultValue;
    TiXmlElement* element = GetSection(section);
    if (element)
        GetString(*element, key, value);
    return value;
}

int VelmoranSettings::ReadInteger(const char* section, const char* key, int defaultValue)
{
    int value = defaultValue;
    TiXmlElement* element = GetSection(section);
    if (element)
        GetInteger(*element, key, value);
    return value;
}

// Byte counts and quotas use this 64-bit read, so sizes past int's range can be stored.
std::int64_t VelmoranSettings::ReadInteger64(const char* section, const char* key,
                                             std::int64_t defaultValue)
{
    std::int64_t value = defaultValue;
    TiXmlElement* element = GetSection(section);
    if (element)
        GetInteger64(*element, key, value);
    return value;
}

bool VelmoranSettings::ReadBoolean(const char* section, const char* key, bool defaultValue)
{
    bool value = defaultValue;
    TiXmlElement* element = GetSection(section);
    if (element)
        GetBoolean(*element, key, value);
    return value;
}

bool VelmoranSettings::WriteString(const char* section, const char* key, const std::string& value)
{
    TiXmlElement* element = GetSection(section);
    if (!element)
        return false;
    // Unlike the numeric writers, this returns PutText's own result rather than true.
    return PutText(*element, key, value);
}

bool VelmoranSettings::WriteInteger(const char* section, const char* key, int value)
{
    TiXmlElement* element = GetSection(section);
    if (!element)
        return false;
    // Any result of PutInteger is not passed on: true means only that the section exists.
    PutInteger(*element, key, value);
    return true;
}

bool VelmoranSettings::WriteInteger64(const char* section, const char* key, std::int64_t value)
{
    TiXmlElement* element = GetSection(section);
    if (!element)
        return false;
    PutInteger64(*element, key, value);
    return true;
}

bool VelmoranSettings::WriteBoolean(const char* section, const char* key, bool value)
{
    TiXmlElement* element = GetSection(section);
    if (!element)
        return false;
    PutBoolean(*element, key, value);
    return true;
}

// Server keys: element, default when missing.

std::string VelmoranSettings::GetServerName() { return ReadString(HOSTING, "server-name", ""); }
// Each getter and its setter must spell the key alike; a key changed in only one of them would
// read the default while writes go to another element.
bool VelmoranSettings::SetServerName(const std::string& name) { return WriteString(HOSTING, "server-name", name); }
std::string VelmoranSettings::GetServerPassword() { return ReadString(HOSTING, "server-password", ""); }
bool VelmoranSettings::SetServerPassword(const std::string& password) { return WriteString(HOSTING, "server-password", password); }
std::string VelmoranSettings::GetMotd() { return ReadString(HOSTING, "motd", ""); }
bool VelmoranSettings::SetMotd(const std::string& motd) { return WriteString(HOSTING, "motd", motd); }
int VelmoranSettings::GetLoginAttempts() { return ReadInteger(HOSTING, "login-attempts", 0); }
bool VelmoranSettings::SetLoginAttempts(int attempts) { return WriteInteger(HOSTING, "login-attempts", attempts); }
// A missing port reads as -1, which no valid port equals.
int VelmoranSettings::GetHostPort() { return ReadInteger(HOSTING, "hostport", -1); }
bool VelmoranSettings::SetHostPort(int port) { return WriteInteger(HOSTING, "hostport", port); }
int VelmoranSettings::GetSoundPort() { return ReadInteger(HOSTING, "soundport", -1); }
bool VelmoranSettings::SetSoundPort(int port) { return WriteInteger(HOSTING, "soundport", port); }
std::string VelmoranSettings::GetBindIP() { return ReadString(HOSTING, "bind-ip", ""); }
bool VelmoranSettings::SetBindIP(const std::string& address) { return WriteString(HOSTING, "bind-ip", address); }
int VelmoranSettings::GetMaxUsers() { return ReadInteger(HOSTING, "max-users", 1000); }
bool VelmoranSettings::SetMaxUsers(int maxUsers) { return WriteInteger(HOSTING, "max-users", maxUsers); }
int VelmoranSettings::GetMaxUsersPerAddress()
{
    // DEFAULT_MAX_USERS_PER_ADDRESS (64) applies whenever the key is absent, as in the default
    // content, which has no such element.
    return ReadInteger(HOSTING, "max-users-per-address", DEFAULT_MAX_USERS_PER_ADDRESS);
}
bool VelmoranSettings::SetMaxUsersPerAddress(int maxUsers)
{
    return WriteInteger(HOSTING, "max-users-per-address", maxUsers);
}
bool VelmoranSettings::GetShowAllUsers() { return ReadBoolean(HOSTING, "show-all-users", true); }
bool VelmoranSettings::SetShowAllUsers(bool enable) { return WriteBoolean(HOSTING, "show-all-users", enable); }
bool VelmoranSettings::GetAllowChannelCreation() { return ReadBoolean(HOSTING, "allow-channel-creation", true); }
bool VelmoranSettings::SetAllowChannelCreation(bool enable) { return WriteBoolean(HOSTING, "allow-channel-creation", enable); }
bool VelmoranSettings::GetAllowOperators() { return ReadBoolean(HOSTING, "allow-operators", true); }
bool VelmoranSettings::SetAllowOperators(bool enable) { return WriteBoolean(HOSTING, "allow-operators", enable); }
bool VelmoranSettings::GetAllowChannelCommands() { return ReadBoolean(HOSTING, "allow-channel-commands", true); }
bool VelmoranSettings::SetAllowChannelCommands(bool enable) { return WriteBoolean(HOSTING, "allow-channel-commands", enable); }
bool VelmoranSettings::GetAllowClientBroadcast() { return ReadBoolean(HOSTING, "allow-client-broadcast", false); }
bool VelmoranSettings::SetAllowClientBroadcast(bool enable) { return WriteBoolean(HOSTING, "allow-client-broadcast", enable); }
bool VelmoranSettings::GetAllowSubscriptions() { return ReadBoolean(HOSTING, "allow-subscriptions", true); }
bool VelmoranSettings::SetAllowSubscriptions(bool enable) { return WriteBoolean(HOSTING, "allow-subscriptions", enable); }
int VelmoranSettings::GetUserTimeout() { return ReadInteger(HOSTING, "user-timeout", 60); }
bool VelmoranSettings::SetUserTimeout(int seconds) { return WriteInteger(HOSTING, "user-timeout", seconds); }
bool VelmoranSettings::GetAdminEnabled() { return ReadBoolean(HOSTING, "admin-enabled", false); }
bool VelmoranSettings::SetAdminEnabled(bool enable) { return WriteBoolean(HOSTING, "admin-enabled", enable); }
std::string VelmoranSettings::GetAdminUsername() { return ReadString(HOSTING, "admin-username", ""); }
bool VelmoranSettings::SetAdminUsername(const std::string& name) { return WriteString(HOSTING, "admin-username", name); }
std::string VelmoranSettings::GetAdminPassword() { return ReadString(HOSTING, "admin-password", ""); }
bool VelmoranSettings::SetAdminPassword(const std::string& password) { return WriteString(HOSTING, "admin-password", password); }
std::string VelmoranSettings::GetOpMePassword() { return ReadString(HOSTING, "op-me-password", ""); }
bool VelmoranSettings::SetOpMePassword(const std::string& password) { return WriteString(HOSTING, "op-me-password", password); }
bool VelmoranSettings::GetServerLogging() { return ReadBoolean(HOSTING, "server-logging", true); }
bool VelmoranSettings::SetServerLogging(bool enable) { return WriteBoolean(HOSTING, "server-logging", enable); }
// The 64ll keeps the product 64 * 1024 * 1024 = 67108864 in 64-bit arithmetic before it becomes
// the default.
std::int64_t VelmoranSettings::GetLogFileSize() { return ReadInteger64(HOSTING, "log-file-size", 64ll * 1024 * 1024); }
bool VelmoranSettings::SetLogFileSize(std::int64_t bytes) { return WriteInteger64(HOSTING, "log-file-size", bytes); }
int VelmoranSettings::GetLogFiles() { return ReadInteger(HOSTING, "log-files", 5); }
bool VelmoranSettings::SetLogFiles(int files) { return WriteInteger(HOSTING, "log-files", files); }
std::int64_t VelmoranSettings::GetChannelDiskQuota() { return ReadInteger64(HOSTING, "channel-diskquota", 0); }
bool VelmoranSettings::SetChannelDiskQuota(std::int64_t bytes) { return WriteInteger64(HOSTING, "channel-diskquota", bytes); }
std::string VelmoranSettings::GetFilesRoot() { return ReadString(HOSTING, "files-root", ""); }
bool VelmoranSettings::SetFilesRoot(const std::string& directory) { return WriteString(HOSTING, "files-root", directory); }
std::int64_t VelmoranSettings::GetMaxDiskUsage() { return ReadInteger64(HOSTING, "max-diskusage", 0); }
bool VelmoranSettings::SetMaxDiskUsage(std::int64_t bytes) { return WriteInteger64(HOSTING, "max-diskusage", bytes); }
std::string VelmoranSettings::GetRootTopic() { return ReadString(HOSTING, "root-topic", ""); }
bool VelmoranSettings::SetRootTopic(const std::string& topic) { return WriteString(HOSTING, "root-topic", topic); }
std::string VelmoranSettings::GetRootOpPassword() { return ReadString(HOSTING, "root-oppassword", ""); }
bool VelmoranSettings::SetRootOpPassword(const std::string& password) { return WriteString(HOSTING, "root-oppassword", password); }
std::int64_t VelmoranSettings::GetRootDiskQuota() { return ReadInteger64(HOSTING, "root-diskquota", 0); }
bool VelmoranSettings::SetRootDiskQuota(std::int64_t bytes) { return WriteInteger64(HOSTING, "root-diskquota", bytes); }
int VelmoranSettings::GetRootMaxUsers() { return ReadInteger(HOSTING, "root-max-users", 128); }
bool VelmoranSettings::SetRootMaxUsers(int maxUsers) { return WriteInteger(HOSTING, "root-max-users", maxUsers); }
bool VelmoranSettings::GetAutoSave() { return ReadBoolean(HOSTING, "auto-save", true); }
bool VelmoranSettings::SetAutoSave(bool enable) { return WriteBoolean(HOSTING, "auto-save", enable); }
bool VelmoranSettings::GetVoiceLogging() { return ReadBoolean(HOSTING, "voice-logging", false); }
bool VelmoranSettings::SetVoiceLogging(bool enable) { return WriteBoolean(HOSTING, "voice-logging", enable); }
bool VelmoranSettings::GetHostOnStartup() { return ReadBoolean(HOSTING, "host-on-startup", false); }
bool VelmoranSettings::SetHostOnStartup(bool enable) { return WriteBoolean(HOSTING, "host-on-startup", enable); }
// Only getters exist for the key and certificate paths; nothing here writes them.
std::string VelmoranSettings::GetPrivateKeyFile() { return ReadString(HOSTING, "privatekey-file", ""); }
std::string VelmoranSettings::GetCertificateFile() { return ReadString(HOSTING, "certificate-file", ""); }

// Lists the text of each ip child of admin-access in document order, duplicates included. With the
// default content the list is empty, because its sample addresses are comments.
std::vector<std::string> VelmoranSettings::GetAdminAccess()
{
    std::vector<std::string> addresses;
    // GetHostingElement goes through GetSection, so this read adds an empty hosting section when
    // none exists.
    TiXmlElement* hosting = GetHostingElement();
    TiXmlElement* access = hosting ? hosting->FirstChildElement("admin-access") : nullptr;
    if (!access)
        return addresses;
    for (TiXmlElement* ip = access->FirstChildElement("ip"); ip; ip = ip->NextSiblingElement("ip"))
    {
        // The address starts empty and is pushed whatever GetValue returns, so every ip element
        // adds one entry.
        std::string address;
        GetValue(*ip, address);
        addresses.push_back(address);
    }
    return addresses;
}

} // namespace velmoran
