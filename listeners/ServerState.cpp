// Moving the server's state between the settings document and the node:
// loaded once before the node starts, saved whenever the node asks.

#include "listeners/ServerListener.h"

#include "listeners/FileSharingReport.h"
#include "core/Commands.h"
#include "core/Log.h"
#include "core/vqassert.h"
#include "server/ServerChannel.h"
#include "server/ServerNode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <utility>

namespace velmoran {
namespace server {

namespace {

// `max-users` of -1 in the file stands for this many.
const int UNLIMITED_MAX_USERS = 1000;
// Where the server's settings go when the settings file was edited while
// the server ran.
const char* const SERVER_STATE_SUFFIX = ".server-state";

// True when something stands at the path that is not an empty regular file. Example: a missing
// path or a 0-byte file gives false, and LoadSettings creates the defaults; a 10-byte file, a
// folder or a FIFO gives true and goes to LoadExistingFile, where a folder or FIFO is then
// reported.
bool HoldsData(const std::string& fileName)
{
    struct stat status;
    return stat(fileName.c_str(), &status) == 0 && (!S_ISREG(status.st_mode) || status.st_size > 0);
}

// What stands at the settings file's place when it is no regular file; ""
// for a regular file (or nothing at all).
std::string OtherKindOfFile(const std::string& fileName)
{
    struct stat status;
    // stat follows links, so a link that ends at a regular file counts as a regular file.
    if (stat(fileName.c_str(), &status) != 0 || S_ISREG(status.st_mode))
        return std::string();
    if (S_ISDIR(status.st_mode))
        return "a folder";
    if (S_ISFIFO(status.st_mode))
        return "a FIFO";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "a device";
    if (S_ISSOCK(status.st_mode))
        return "a socket";
    return "not a regular file";
}

// Never waits: a FIFO without a writer would hold the start for ever, and a
// device is not opened at all.
bool CanReadRegularFile(const std::string& fileName)
{
    // Any other kind of file is turned away before open, so a device or FIFO is never opened here.
    if (!OtherKindOfFile(fileName).empty())
        return false;
    // O_NONBLOCK keeps open from waiting if the path became a FIFO after the check; fstat on the
    // opened descriptor then confirms it really is a regular file.
    int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat status;
    bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    return regular;
}

// A channel file's data: a plain file of the files root itself, looked at
// without following a link or waiting on a FIFO placed there.
bool IsDataFile(const std::string& fileName)
{
    // O_NOFOLLOW makes open fail when the last path part is a symbolic link, so a link placed in
    // the files root is not taken as data.
    int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status;
    bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    return regular;
}

// Reads a file that holds data; false (with its error line) when it cannot.
bool LoadExistingFile(const std::string& fileName, VelmoranSettings& settings)
{
    // LoadFile runs only on a readable regular file; otherwise, or when it fails, the branches
    // below pick the most telling error line.
    if (CanReadRegularFile(fileName) && settings.LoadFile(fileName))
    {
        // A value read otherwise than the operator wrote it (a password read
        // as empty) must not run, and must not be saved over the file.
        std::string element;
        std::string content;
        // FindNonValue reports an element holding something besides its value; when none is found,
        // the load has succeeded.
        if (!settings.FindNonValue(element, content))
            return true;
        LogErrorText("Unable to read " + fileName + ": " + element + " holds " + content +
                     ", which is no part of a value. Write the value as the element's text alone (comments may "
                     "stand beside it), then start again.");
        return false;
    }
    // Other kinds of file get a hint to replace or remove them, and a regular file whose parse
    // failed gets the document's own error. Any other failure gets the plain open error.
    const std::string kind = OtherKindOfFile(fileName);
    if (!kind.empty())
    {
        LogErrorText("Unable to open file " + fileName + ".");
        LogErrorText("The settings file " + fileName + " is " + kind +
                     ", not a regular file: put the settings file there, or remove it to start with the default "
                     "settings.");
    }
    else if (settings.HasErrors() && CanReadRegularFile(fileName))
        LogErrorText("Unable to read " + fileName + ". " + settings.GetError());
    else
        LogErrorText("Unable to open file " + fileName + ".");
    return false;
}

ServerNodeProperties ReadProperties(const ServerNode& node, VelmoranSettings& settings)
{
    // Starting from the node's current properties keeps every field this function does not set
    // (such as the addresses) at the node's value.
    ServerNodeProperties properties = node.GetProperties();
    properties.autosave = false;
    // With the account disabled, the node's own administrator name and password stay as they are.
    if (settings.GetAdminEnabled())
    {
        properties.adminusername = settings.GetAdminUsername();
        properties.adminpassword = settings.GetAdminPassword();
    }
    properties.servername = settings.GetServerName();
    properties.serverpassword = settings.GetServerPassword();
    properties.motd = settings.GetMotd();
    properties.opmepassword = settings.GetOpMePassword();
    properties.allowchannels = settings.GetAllowChannelCreation();
    properties.allowoperators = settings.GetAllowOperators();
    properties.allowcommands = settings.GetAllowChannelCommands();
    properties.allowbroadcast = settings.GetAllowClientBroadcast();
    properties.subscriptions = settings.GetAllowSubscriptions();
    int maxUsers = settings.GetMaxUsers();
    // Example: a file value of -1 gives the node 1000 users; any other value, 0 included, passes
    // unchanged.
    properties.maxusers = maxUsers == -1 ? UNLIMITED_MAX_USERS : maxUsers;
    properties.maxusersperaddress = settings.GetMaxUsersPerAddress();
    properties.filesroot = settings.GetFilesRoot();
    properties.diskquota = settings.GetChannelDiskQuota();
    properties.maxdiskusage = settings.GetMaxDiskUsage();
    properties.loginattempts = settings.GetLoginAttempts();
    properties.showallusers = settings.GetShowAllUsers();
    properties.usertimeout = settings.GetUserTimeout();
    return properties;
}

// Writes only the fields listed here into the document; every other value in the document stays as
// loaded.
void WriteProperties(const ServerNodeProperties& properties, VelmoranSettings& settings)
{
    settings.SetAllowChannelCreation(properties.allowchannels);
    settings.SetAllowOperators(properties.allowoperators);
    settings.SetAllowChannelCommands(properties.allowcommands);
    settings.SetAllowSubscriptions(properties.subscriptions);
    settings.SetAutoSave(properties.autosave);
    settings.SetMotd(properties.motd);
    settings.SetServerName(properties.servername);
    settings.SetServerPassword(properties.serverpassword);
    settings.SetOpMePassword(properties.opmepassword);
    settings.SetMaxUsers(properties.maxusers);
    settings.SetChannelDiskQuota(properties.diskquota);
    settings.SetFilesRoot(properties.filesroot);
    // Only the port numbers of the node's addresses are stored.
    settings.SetHostPort(properties.hostaddr.get_port_number());
    settings.SetSoundPort(properties.soundaddr.get_port_number());
    // An account the file holds while disabled is kept for a later enabling.
    bool adminEnabled = !properties.adminusername.empty() && !properties.adminpassword.empty();
    settings.SetAdminEnabled(adminEnabled);
    if (adminEnabled)
    {
        settings.SetAdminUsername(properties.adminusername);
        settings.SetAdminPassword(properties.adminpassword);
    }
    settings.SetUserTimeout(properties.usertimeout);
}

void LoadChannelFiles(ServerNode& node, const StaticChannel& channel, const std::string& path)
{
    for (const StaticChannelFile& entry : channel.files)
    {
        // Example: "../x" and "sub/x" contain '/', and "." and "" fail IsPlainFileName too, so
        // each such entry is logged and skipped.
        if (!IsPlainFileName(entry.internalName))
        {
            // Such a name would reach outside the files root.
            LogErrorText("The file \"" + entry.name + "\" of channel \"" + path +
                         "\" is not loaded: its internal name \"" + entry.internalName +
                         "\" is not a plain file name.");
            continue;
        }
        // An entry whose data is missing, is a link or is not a regular file is dropped without a
        // log line.
        if (!IsDataFile(node.GetFilesRoot() + "/" + entry.internalName))
            continue;
        ChannelFile file;
        file.fileid = 0;
        file.filename = entry.name;
        file.internalname = entry.internalName;
        file.filesize = entry.size;
        node.AddFileToChannel(file, path);
    }
}

} // namespace

bool IsPlainFileName(const std::string& name)
{
    // Example: "a.bin" passes; "", ".", ".." and "x/y" do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool LoadSettings(ServerNode& node, const std::string& fileName, VelmoranSettings& settings)
{
    // A missing or empty file is treated as new: it is created and filled with defaults. A failed
    // create is logged, but the start goes on with the document as it stands; only a failed read
    // of an existing file returns false.
    if (HoldsData(fileName))
    {
        if (!LoadExistingFile(fileName, settings))
            return false;
    }
    else if (settings.CreateFile(fileName))
    {
        settings.CreateDefaultSettings();
    }
    else
    {
        LogErrorText("Unable to create settings file " + fileName);
    }

    // All values are taken from the document first. The node is then filled in a fixed order:
    // properties, file sharing, channels, unreferenced files, bans, administrator addresses, and
    // auto-save last.
    ServerNodeProperties properties = ReadProperties(node, settings);
    bool autoSave = settings.GetAutoSave();
    std::vector<std::string> adminAccess = settings.GetAdminAccess();
    StaticChannels channels;
    settings.GetStaticChannels(channels);

    // Neither the node's auto-save nor the copy's is on: this does not save.
    node.UpdateServer(properties);
    // A failed file-sharing setup is logged with FilesRootProblem's reason, or with a generic one
    // when that returns "", and loading continues.
    if (!properties.filesroot.empty() && !node.SetFileSharing(properties.filesroot))
    {
        LogErrorText("File sharing failed to initialize properly.");
        const std::string problem = FilesRootProblem(properties.filesroot);
        LogErrorText("The files root " + properties.filesroot + " (<files-root> in " + fileName +
                     "): " + (problem.empty() ? std::string("the folder cannot be listed") : problem) + ".");
    }
    // Channels come after SetFileSharing, since LoadChannelFiles looks for each file under
    // node.GetFilesRoot(). FindUnreferencedFiles runs once every channel has registered its files.
    LoadChannels(node, channels);
    node.FindUnreferencedFiles();
    for (const ServerBan& ban : settings.GetServerBans())
        node.AddBan(ban.address, ConvertToBannedUser(ban));
    for (const std::string& address : adminAccess)
        node.AddAdminAccessIP(address);
    // Auto-save is set last, after the node holds everything loaded.
    node.SetAutoSave(autoSave);
    return true;
}

void LogLeftServerState(const std::string& fileName)
{
    // Looks for "<settings file>.server-state", the file OnSaveConfiguration writes when the
    // settings file changed on disk.
    const std::string beside = fileName + SERVER_STATE_SUFFIX;
    struct stat state;
    if (stat(beside.c_str(), &state) != 0)
        return;
    struct stat settings;
    // The state file counts as newer when the settings file cannot be stat'ed or has an earlier
    // modification time, compared in seconds first and in nanoseconds on a tie. Example: state at
    // 100 s 500 ns and settings at 100 s 200 ns gives newer.
    const bool newer = stat(fileName.c_str(), &settings) != 0 ||
                       state.st_mtim.tv_sec > settings.st_mtim.tv_sec ||
                       (state.st_mtim.tv_sec == settings.st_mtim.tv_sec &&
                        state.st_mtim.tv_nsec > settings.st_mtim.tv_nsec);
    const std::string what = "The server's settings of an earlier run, saved while " + fileName +
                             " had been edited by hand, are in " + beside + ": it is not loaded. ";
    if (newer)
        LogInfo(what + "It is newer than " + fileName + ": stop the server, copy what you need of it (channels, "
                "their files, bans) into " + fileName + ", then remove it.");
    else
        LogInfo(what + "It is older than " + fileName + ", which has been edited since: remove it once " + fileName +
                " holds what you need of it.");
}

void LoadChannels(ServerNode& node, const StaticChannels& channels)
{
    // Without a root (an id of 0 or less), nothing is loaded.
    int rootId = FindRootStaticChannel(channels);
    if (rootId <= 0)
        return;

    std::deque<StaticChannel> queue;
    // The walk is breadth first from the root: each channel is handled before its subchannels, and
    // siblings come in the order GetStaticSubChannels gives.
    queue.push_back(channels.at(rootId));
    while (!queue.empty())
    {
        StaticChannel channel = std::move(queue.front());
        queue.pop_front();

        ChannelProperties properties;
        properties.path = GetStaticChannelPath(channel.id, channels);
        properties.password = channel.password;
        properties.topic = channel.topic;
        properties.oppassword = channel.opPassword;
        properties.diskquota = channel.diskQuota;
        properties.maxusers = channel.maxUsers;
        properties.staticchannel = true;
        // The root is updated in place rather than made. Every other channel is created by its
        // path; a failed create only trips the assertion, and that channel's files are still
        // passed to LoadChannelFiles.
        if (channel.id == rootId)
        {
            node.UpdateChannel(properties);
        }
        else
        {
            bool bCreate = node.MakeChannel(properties) == VQ3_SUCCESS;
            VQASSERT(bCreate);
        }
        LoadChannelFiles(node, channel, properties.path);

        for (const auto& sub : GetStaticSubChannels(channel.id, channels))
            queue.push_back(sub.second);
    }
}

void CollectStaticChannels(const ServerChannelPtr& root, StaticChannels& channels, bool onlyStatic)
{
    std::deque<std::pair<ServerChannelPtr, int>> queue; // a channel and its parent's id
    queue.emplace_back(root, 0);
    // Ids come from one counter in dequeue order, so they run breadth first. Example: a root with
    // subchannels A and B, and C under A, gives root 1, A 2 (parent 1), B 3 (parent 1), C 4
    // (parent 2).
    int lastId = 0;
    while (!queue.empty())
    {
        ServerChannelPtr channel = queue.front().first;
        int parentId = queue.front().second;
        queue.pop_front();
        // A null entry is skipped without taking an id.
        if (!channel)
            continue;

        StaticChannel record;
        record.id = ++lastId;
        record.parentId = parentId;
        record.name = channel->GetChannelName();
        record.password = channel->GetPassword();
        record.topic = channel->GetTopic();
        record.opPassword = channel->GetOpPassword();
        record.diskQuota = channel->GetDiskQuota();
        record.maxUsers = channel->GetMaxUsers();
        for (const ChannelFile& file : channel->GetFiles())
        {
            StaticChannelFile entry;
            entry.name = file.filename;
            entry.internalName = file.internalname;
            entry.size = file.filesize;
            record.files.push_back(entry);
        }
        // A non-null root is recorded whatever onlyStatic says; the filter below applies only to
        // subchannels, each of which is left out with its whole subtree.
        channels[record.id] = record;

        for (const ServerChannelPtr& sub : channel->GetSubChannels())
        {
            if (onlyStatic && !sub->IsStaticChannel())
                continue;
            queue.emplace_back(sub, record.id);
        }
    }
}

ServerBan ConvertToServerBan(const BannedUser& user)
{
    ServerBan ban;
    ban.address = user.ipaddr;
    // Only whole seconds are kept; ConvertToBannedUser restores them with zero microseconds.
    ban.banTime = user.bantime.sec();
    ban.channelPath = user.chanpath;
    ban.userId = user.userid;
    ban.nickname = user.nickname;
    return ban;
}

BannedUser ConvertToBannedUser(const ServerBan& ban)
{
    BannedUser user;
    user.userid = ban.userId;
    user.nickname = ban.nickname;
    user.chanpath = ban.channelPath;
    user.ipaddr = ban.address;
    user.bantime = ACE_Time_Value(ban.banTime, 0);
    return user;
}

namespace {

// A text for a log line: quotes, backslashes and every control character
// escaped, so that it can neither end nor forge a line.
std::string Shown(const std::string& text)
{
    std::string shown;
    // Runs after EscapeString, so any control byte or 0x7F still left in the escaped text becomes
    // \xNN. Example: byte 0x7F becomes \x7F. Bytes 0x80 and above are kept, so UTF-8 text stays
    // readable.
    for (const char c : EscapeString(text))
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F)
        {
            shown += c;
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", byte);
        shown += code;
    }
    return shown;
}

// The save went through without the texts the file cannot hold, or with
// names changed to fit it: each is named, a password's text left out. True
// when there was none, so that nobody is told of a full save that was not.
bool ReportUnsavedTexts(const VelmoranSettings& settings, const std::string& fileName)
{
    for (const XMLDocument::UnsavedText& unsaved : settings.GetUnsavedTexts())
    {
        // Whether a dropped text is withheld from the log depends only on its element's name
        // containing "password".
        const bool password = unsaved.element.find("password") != std::string::npos;
        if (!unsaved.savedAs.empty())
        {
            LogError("The settings file " + fileName + " was saved with " + unsaved.element + " as \"" +
                     Shown(unsaved.savedAs) + "\" in place of \"" + Shown(unsaved.text) +
                     "\", which the file cannot hold byte for byte.");
            continue;
        }
        LogError("The settings file " + fileName + " was saved without the text of " + unsaved.element +
                 ", which the file cannot hold: " + (password ? std::string("(a password)") : "\"" + Shown(unsaved.text) + "\"") +
                 ".");
    }
    // True only when the list is empty, whatever was logged above.
    return settings.GetUnsavedTexts().empty();
}

} // namespace

bool ServerListener::OnSaveConfiguration(ServerNode& node)
{
    // Fills the document from the node in three parts (properties, static channels, bans) before
    // any write. The bans are cleared first, so a ban lifted on the node does not stay in the
    // file.
    WriteProperties(node.GetProperties(), *m_pSettings);

    StaticChannels channels;
    CollectStaticChannels(node.GetRootChannel(), channels, true);
    m_pSettings->SetStaticChannels(channels);

    m_pSettings->ClearServerBans();
    for (const auto& entry : node.GetSavedBans())
        m_pSettings->AddServerBan(ConvertToServerBan(entry.second));

    const std::string fileName = m_pSettings->GetFileName();
    // ChangedOnDisk decides between two targets: the settings file itself, or the .server-state
    // file beside it, which leaves the operator's edit untouched.
    if (m_pSettings->ChangedOnDisk())
    {
        // Edited by hand while the server ran: the edit is the operator's and
        // stays; the server's state goes beside it, for the operator to merge.
        const std::string beside = fileName + SERVER_STATE_SUFFIX;
        if (!m_pSettings->SaveFileAs(beside))
        {
            LogError("Unable to save the settings file " + beside + ".");
            return false;
        }
        // The return value then follows only from the unsaved texts: a complete save beside the
        // file returns true even though an error line was logged.
        const bool whole = ReportUnsavedTexts(*m_pSettings, beside);
        LogError("The settings file " + fileName + " was changed by someone else since the server read it: it is "
                 "kept as it is, and the server's settings are saved to " + beside + ".");
        return whole;
    }
    // Unsaved texts make an otherwise successful save return false.
    if (m_pSettings->SaveFile())
        return ReportUnsavedTexts(*m_pSettings, fileName);
    LogError("Unable to save the settings file " + fileName + ".");
    return false;
}

} // namespace server
} // namespace velmoran
