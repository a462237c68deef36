// A settings file of arbitrary bytes: the nesting walk finds at least the
// depth TinyXML builds. In a directory of its own, the file is loaded by
// the document wrapper and the settings document, every server value read,
// saved and read back unchanged; a file that does not load is never
// overwritten, nor replaced by one that would not load. Then the same file loaded into a server node, whose state
// saved and loaded again gives the same channels and bans.

#include "fuzz/FuzzTargets.h"

#include "listeners/ServerListener.h"
#include "server/ServerNode.h"
#include "settings/VelmoranSettings.h"
#include "settings/XmlNesting.h"
#include "settings/XmlText.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace velmoran {
namespace fuzz {

namespace {

const char* const SETTINGS_FILE = "KivVoIP.xml";
const char* const SETTINGS_ROOT = "kivvoip";
const char* const NODE_VERSION = "3.0.0.1";
// TinyXML reads the whole file at once; bigger inputs only cost time.
const size_t MAX_INPUT_SIZE = 0x10000;

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Every server value of the document, as text, in a fixed order.
std::vector<std::string> ServerValues(VelmoranSettings& settings)
{
    std::vector<std::string> v;
    auto add = [&v](const std::string& text) { v.push_back(text); };
    auto num = [&v](long long n) { v.push_back(std::to_string(n)); };
    add(settings.GetServerName());
    add(settings.GetServerPassword());
    add(settings.GetMotd());
    num(settings.GetLoginAttempts());
    num(settings.GetHostPort());
    num(settings.GetSoundPort());
    add(settings.GetBindIP());
    num(settings.GetMaxUsers());
    num(settings.GetShowAllUsers());
    num(settings.GetAllowChannelCreation());
    num(settings.GetAllowOperators());
    num(settings.GetAllowChannelCommands());
    num(settings.GetAllowClientBroadcast());
    num(settings.GetAllowSubscriptions());
    num(settings.GetUserTimeout());
    num(settings.GetAdminEnabled());
    add(settings.GetAdminUsername());
    add(settings.GetAdminPassword());
    for (const std::string& address : settings.GetAdminAccess())
        add(address);
    add(settings.GetOpMePassword());
    num(settings.GetServerLogging());
    num(settings.GetChannelDiskQuota());
    add(settings.GetFilesRoot());
    num(settings.GetMaxDiskUsage());
    add(settings.GetRootTopic());
    add(settings.GetRootOpPassword());
    num(settings.GetRootDiskQuota());
    num(settings.GetRootMaxUsers());
    num(settings.GetAutoSave());
    num(settings.GetVoiceLogging());
    num(settings.GetHostOnStartup());
    add(settings.GetPrivateKeyFile());
    add(settings.GetCertificateFile());
    add(settings.GetFileVersion());

    StaticChannels channels;
    num(settings.GetStaticChannels(channels));
    for (const auto& entry : channels)
    {
        const StaticChannel& c = entry.second;
        num(entry.first);
        add(c.name);
        add(c.password);
        add(c.topic);
        num(c.parentId);
        num(c.diskQuota);
        add(c.opPassword);
        num(c.maxUsers);
        for (const StaticChannelFile& file : c.files)
        {
            add(file.name);
            add(file.internalName);
            num(file.size);
        }
    }
    const int banCount = settings.GetServerBanCount();
    num(banCount);
    for (const ServerBan& ban : settings.GetServerBans())
    {
        add(ban.address);
        num(static_cast<long long>(ban.banTime));
        add(ban.channelPath);
        add(ban.nickname);
    }
    return v;
}

// The node's persistent state: its static channels and its bans.
std::vector<std::string> NodeState(server::ServerNode& node)
{
    std::vector<std::string> v;
    StaticChannels channels;
    server::CollectStaticChannels(node.GetRootChannel(), channels, true);
    for (const auto& entry : channels)
    {
        const StaticChannel& c = entry.second;
        v.push_back(GetStaticChannelPath(entry.first, channels) + "|" + c.password + "|" + c.topic + "|" +
                    std::to_string(c.diskQuota) + "|" + c.opPassword + "|" + std::to_string(c.maxUsers));
        for (const StaticChannelFile& file : c.files)
            v.push_back(file.name + "|" + file.internalName + "|" + std::to_string(file.size));
    }
    for (const auto& ban : node.GetBannedUsers())
        v.push_back(ban.first + "|" + ban.second.nickname + "|" + ban.second.chanpath + "|" + std::to_string(ban.second.bantime.sec()));
    return v;
}

// White space runs as one blank, none at the ends: what TinyXML makes of a
// text on reading, which the settings keep on purpose.
std::string Condensed(const std::string& text)
{
    std::string condensed;
    bool blank = false;
    for (char c : text)
    {
        if (std::isspace(static_cast<unsigned char>(c)))
        {
            blank = !condensed.empty();
            continue;
        }
        if (blank)
            condensed += ' ';
        blank = false;
        condensed += c;
    }
    return condensed;
}

// A value read back after a save: the same, but for white space condensed on
// reading and for bytes that were not UTF-8 where a file declared UTF-8
// cannot hold them (they read back as U+FFFD).
bool SameValue(const std::string& saved, const std::string& reread)
{
    return saved == reread ||
           Condensed(xmltext::ToValidUtf8(saved)) == Condensed(xmltext::ToValidUtf8(reread));
}

void ShowDifferences(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    for (size_t i = 0; i < before.size() || i < after.size(); ++i)
    {
        const std::string a = i < before.size() ? before[i] : "<none>";
        const std::string b = i < after.size() ? after[i] : "<none>";
        if (a != b)
            std::fprintf(stderr, "value %zu: [%s] read back as [%s]\n", i, a.c_str(), b.c_str());
    }
}

void CheckDocument(const std::string& path, const std::string& bytes)
{
    VelmoranSettings settings(SETTINGS_ROOT);
    if (!settings.LoadFile(path))
    {
        (void)settings.GetError();
        // What could not be read is never written over.
        if (!bytes.empty())
        {
            FUZZ_CHECK(!settings.SaveFile());
            FUZZ_CHECK(ReadWholeFile(path) == bytes);
        }
        return;
    }

    // Reading creates missing sections; read twice, so both reads see them.
    ServerValues(settings);
    const std::vector<std::string> values = ServerValues(settings);
    if (!settings.SaveFile())
    {
        // Refused only when the file would not load again: the old one stays.
        FUZZ_CHECK(ReadWholeFile(path) == bytes);
        return;
    }

    VelmoranSettings again(SETTINGS_ROOT);
    FUZZ_CHECK(again.LoadFile(path));
    ServerValues(again);
    const std::vector<std::string> reread = ServerValues(again);
    if (FuzzVerbose())
        ShowDifferences(values, reread);
    FUZZ_CHECK(reread.size() == values.size());
    // A text no form of the file holds is left out of the save and reported.
    std::set<std::string> leftOut;
    for (const XMLDocument::UnsavedText& unsaved : settings.GetUnsavedTexts())
        if (unsaved.savedAs.empty())
            leftOut.insert(unsaved.text);
    for (size_t i = 0; i < values.size(); ++i)
        FUZZ_CHECK(SameValue(values[i], reread[i]) || (reread[i].empty() && leftOut.count(values[i]) != 0));
}

void CheckServerState(const std::string& path, const std::string& bytes)
{
    FUZZ_CHECK(WriteWholeFile(path, bytes));
    // The node only takes its lock: nothing ever runs on the reactor.
    static ACE_Reactor reactor(new ACE_Select_Reactor(FD_SETSIZE), true);
    std::vector<std::string> state;
    {
        server::ServerNode node(NODE_VERSION, &reactor, &reactor, nullptr);
        VelmoranSettings settings(SETTINGS_ROOT);
        if (!server::LoadSettings(node, path, settings))
            return;
        state = NodeState(node);
        server::ServerListener listener(&settings);
        if (!listener.OnSaveConfiguration(node))
            return;
    }
    server::ServerNode node(NODE_VERSION, &reactor, &reactor, nullptr);
    VelmoranSettings settings(SETTINGS_ROOT);
    FUZZ_CHECK(server::LoadSettings(node, path, settings));
    const std::vector<std::string> reloaded = NodeState(node);
    if (FuzzVerbose())
        ShowDifferences(state, reloaded);
    FUZZ_CHECK(reloaded.size() == state.size());
    for (size_t i = 0; i < state.size(); ++i)
        FUZZ_CHECK(SameValue(state[i], reloaded[i]));
}

} // namespace

namespace {

// A depth the parser's recursion takes on any stack.
const int CHECKED_DEPTH = 64;

int ElementDepth(const TiXmlNode& node)
{
    int deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, ElementDepth(*child));
    return deepest + (node.ToElement() ? 1 : 0);
}

// The nesting walk never finds less than TinyXML builds (what TinyXML
// links, a broken element included, it has recursed into).
void CheckNesting(const std::string& bytes)
{
    std::string text = bytes.substr(0, bytes.find('\0'));
    text.append(16, '\0');
    if (xmlnesting::NestsDeeperThan(text.c_str(), CHECKED_DEPTH))
        return;
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const int depth = ElementDepth(document);
    FUZZ_CHECK(depth <= CHECKED_DEPTH);
    FUZZ_CHECK(depth == 0 || xmlnesting::NestsDeeperThan(text.c_str(), depth - 1));
}

} // namespace

int FuzzSettings(const uint8_t* data, size_t size)
{
    FuzzSetUp();
    QuietLog quiet;
    static ScratchDir dir;
    if (!dir.IsUsable())
        return 0;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string path = dir.File(SETTINGS_FILE);

    CheckNesting(bytes);
    FUZZ_CHECK(WriteWholeFile(path, bytes));
    CheckDocument(path, bytes);
    CheckServerState(path, bytes);
    dir.Empty();
    return 0;
}

} // namespace fuzz
} // namespace velmoran
