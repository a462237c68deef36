#include "server/ServerNode.h"

#include "core/Log.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Dirent.h>
#include <ace/FILE_Connector.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_sys_stat.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

namespace velmoran {
namespace server {

namespace {

const int DATA_FILE_MODE = 0644;
// Names tried after the current millisecond is taken by another file.
const int MAX_STORE_ATTEMPTS = 1000;

std::string DataFilePath(const std::string& filesroot, const std::string& name)
{
    return filesroot + "/" + name;
}

// True when `size` more bytes on top of `usage` pass `limit`; never overflows.
bool ExceedsLimit(int64_t usage, int64_t size, int64_t limit)
{
    return usage > limit || size > limit - usage;
}

// Data files are only ever entries of the files root itself: a link there
// is never followed, and anything but a regular file is refused. An open
// for reading does not wait for a writer (a FIFO planted there).
bool OpenDataFile(ACE_FILE_IO& file, const std::string& path, int flags)
{
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    ACE_FILE_Connector connector;
    if (connector.connect(file, ACE_FILE_Addr(path.c_str()), nullptr, ACE_Addr::sap_any, 0,
                          flags | O_NOFOLLOW | (reading ? O_NONBLOCK : 0), DATA_FILE_MODE) != 0)
        return false;
    ACE_stat info;
    if (ACE_OS::fstat(file.get_handle(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (reading && ::fcntl(file.get_handle(), F_SETFL, ::fcntl(file.get_handle(), F_GETFL) & ~O_NONBLOCK) != 0))
    {
        file.close();
        ACE_OS::last_error(EINVAL); // not a regular file
        return false;
    }
    return true;
}

// An upload's temporary file, always a new one: whatever entry holds its
// name (left from a crash, or a link planted there) goes first, and the
// create refuses to reuse anything that appears meanwhile.
bool CreateUploadFile(ACE_FILE_IO& file, const std::string& path)
{
    if (ACE_OS::unlink(path.c_str()) != 0 && ACE_OS::last_error() != ENOENT)
        return false;
    return OpenDataFile(file, path, O_RDWR | O_CREAT | O_EXCL);
}

// Readable as a regular file right now.
bool CanReadDataFile(const std::string& path)
{
    ACE_FILE_IO file;
    if (!OpenDataFile(file, path, O_RDONLY))
        return false;
    file.close();
    return true;
}

// Sums byte counts without wrapping.
int64_t AddSaturated(int64_t a, int64_t b)
{
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    return a + b;
}

// "data_<anything>.dat": the names stored files get.
bool IsStoredFileName(const std::string& name)
{
    const std::string prefix = "data_", suffix = ".dat";
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files removed by hand stop counting within this many timer ticks.
const int UNREFERENCED_CHECK_TICKS = 5;

std::string ErrnoText()
{
    return ACE_OS::strerror(ACE_OS::last_error());
}

// The reply's error text is the protocol's own; the log says which setting refused.
void LogTransferRefused(const ServerFileTransfer& transfer, const std::string& why)
{
    if (transfer.inbound)
        LogInfo("Upload of \"" + transfer.filename + "\" (" + std::to_string(transfer.filesize) +
                " bytes) to channel " + transfer.channel + " refused: " + why + ".");
    else
        LogInfo("Download of \"" + transfer.filename + "\" from channel " + transfer.channel + " refused: " + why +
                ".");
}

std::string QuotaText(int64_t limit, int64_t usage, const char* setting)
{
    return "the " + std::string(setting) + " of " + std::to_string(limit) + " bytes has " + std::to_string(usage) +
           " in use";
}

} // namespace

CmdError ServerNode::AddFileTransfer(ServerFileTransfer& transfer)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const std::string filesroot = GetFilesRoot();
    if (filesroot.empty())
    {
        LogTransferRefused(transfer, "file sharing is off (<files-root> is empty in the settings file)");
        return VQ3_ERR_FILESHARING_DISABLED;
    }
    ServerUserPtr user = GetUser(transfer.userid);
    if (!user)
        return VQ3_ERR_USER_NOT_FOUND;
    ServerChannelPtr channel = FindChannelByPath(m_pChannels, transfer.channel);
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    if (!MayUseChannelFiles(user, channel))
        return VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
    if (CountRegistrations(transfer.userid) >= MAX_REGISTRATIONS_PER_USER)
        return VQ3_ERR_FILETRANSFER_FAILED;

    if (transfer.inbound)
    {
        if (transfer.filesize < 0)
            return VQ3_ERR_MISSING_FILESIZE;
        // Uploads under way count as stored already, or parallel ones
        // together would pass the limits that each alone keeps.
        const int64_t channelUsage = AddSaturated(channel->GetDiskUsage(), ReservedUploadBytes(channel));
        if (!user->IsAdmin() && ExceedsLimit(channelUsage, transfer.filesize, channel->GetDiskQuota()))
        {
            const char* setting = channel == m_pChannels        ? "root channel's disk quota (<root-diskquota>)"
                                  : channel->IsStaticChannel() ? "static channel's disk quota (its <diskquota>)"
                                                               : "channel's disk quota (<channel-diskquota>)";
            LogTransferRefused(transfer, QuotaText(channel->GetDiskQuota(), channelUsage, setting));
            return VQ3_ERR_MAX_DISKUSAGE_EXCEEDED;
        }
        const int64_t serverUsage = AddSaturated(GetDiskUsage(), ReservedUploadBytes(nullptr));
        if (ExceedsLimit(serverUsage, transfer.filesize, GetMaxDiskUsage()))
        {
            LogTransferRefused(transfer, QuotaText(GetMaxDiskUsage(), serverUsage, "server's <max-diskusage>"));
            return VQ3_ERR_MAX_DISKUSAGE_EXCEEDED;
        }
        if (channel->FileExists(transfer.filename))
            return VQ3_ERR_FILE_EXISTS;
        const int transferid = m_transferIDs.GetID();
        if (transferid == 0)
            return VQ3_ERR_FILETRANSFER_FAILED;
        transfer.localfile = DataFilePath(filesroot, "tmp_" + std::to_string(transferid) + ".dat");
        transfer.transferid = transferid;
    }
    else
    {
        ChannelFile file;
        if (!channel->GetFile(transfer.filename, file))
            return VQ3_ERR_FILE_NOT_FOUND;
        const std::string path = DataFilePath(filesroot, file.internalname);
        if (!CanReadDataFile(path))
            return VQ3_ERR_FILE_NOT_FOUND;
        const int transferid = m_transferIDs.GetID();
        if (transferid == 0)
            return VQ3_ERR_FILETRANSFER_FAILED;
        transfer.localfile = path;
        transfer.filesize = file.filesize;
        transfer.transferid = transferid;
    }

    m_mFileTransfers[transfer.transferid] = transfer;
    TransferBinding& binding = m_mTransferBindings[transfer.transferid];
    binding.address = GetIPAddressText(user->GetRemoteAddress());
    binding.connectionid = 0;
    binding.registered = std::chrono::steady_clock::now();
    ++m_mUserRegistrations[transfer.userid];
    if (transfer.inbound)
    {
        binding.channel = channel;
        m_nReservedUploadBytes = AddSaturated(m_nReservedUploadBytes, transfer.filesize);
        int64_t& reserved = m_mChannelReservations[binding.channel];
        reserved = AddSaturated(reserved, transfer.filesize);
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::StartFileTransfer(int userid, int transferid, bool inbound, ServerFileTransfer& transfer,
                                       ACE_FILE_IO& file)
{
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (GetFilesRoot().empty())
            return VQ3_ERR_FILESHARING_DISABLED;

        // A connection serves one registration at a time: one it served
        // before is done with.
        std::vector<int> served;
        for (const auto& entry : m_mTransferBindings)
        {
            if (entry.second.connectionid == userid && entry.first != transferid)
                served.push_back(entry.first);
        }
        for (int id : served)
            RemoveFileTransfer(id);

        auto ite = m_mFileTransfers.find(transferid);
        ServerUserPtr connection = GetUser(userid);
        if (ite == m_mFileTransfers.end() || !connection)
            return VQ3_ERR_FILETRANSFER_NOT_FOUND;
        TransferBinding& binding = m_mTransferBindings[transferid];
        // Only in its own direction (an upload's start truncates its file),
        // only from the address that registered it, only one connection.
        if (ite->second.inbound != inbound || (binding.connectionid != 0 && binding.connectionid != userid) ||
            GetIPAddressText(connection->GetRemoteAddress()) != binding.address)
            return VQ3_ERR_FILETRANSFER_NOT_FOUND;

        transfer = ite->second;
        if (transfer.filename.empty())
            VQFAIL("transfer.filename.length()");
        if (transfer.localfile.empty())
            VQFAIL("transfer.localfile.length()");

        ServerChannelPtr channel = FindChannelByPath(m_pChannels, transfer.channel);
        CmdError err = VQ3_SUCCESS;
        if (!channel || (transfer.inbound && channel != binding.channel.lock()))
            err = VQ3_ERR_CHANNEL_NOT_FOUND; // gone, or another made since at its path
        else if (!MayUseChannelFiles(GetUser(transfer.userid), channel))
            err = VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
        else if (transfer.inbound && channel->FileExists(transfer.filename))
            err = VQ3_ERR_FILE_EXISTS;
        else if (!transfer.inbound)
        {
            // The file may have been deleted since, and its data file's
            // name given to another: serve only the file registered.
            ChannelFile record;
            if (!channel->GetFile(transfer.filename, record) ||
                DataFilePath(GetFilesRoot(), record.internalname) != transfer.localfile)
                err = VQ3_ERR_FILE_NOT_FOUND;
        }
        if (err != VQ3_SUCCESS)
        {
            RemoveFileTransfer(transferid); // it can never succeed now
            return err;
        }
        binding.connectionid = userid;
        binding.moved = std::chrono::steady_clock::now();
    }

    const bool opened =
        transfer.inbound ? CreateUploadFile(file, transfer.localfile) : OpenDataFile(file, transfer.localfile, O_RDONLY);
    if (!opened)
    {
        LogError("Failed to open " + transfer.localfile + " for transfer " + std::to_string(transferid) + ": " +
                 ErrnoText());
        return VQ3_ERR_OPENFILE_FAILED;
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::FileTransferCompleted(int transferid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    auto ite = m_mFileTransfers.find(transferid);
    if (ite == m_mFileTransfers.end())
        return VQ3_ERR_FILETRANSFER_NOT_FOUND;
    const ServerFileTransfer transfer = ite->second;
    ServerChannelPtr channel = FindChannelByPath(m_pChannels, transfer.channel);
    ServerUserPtr user = GetUser(transfer.userid);

    if (!transfer.inbound)
    {
        RemoveFileTransfer(transferid);
        ChannelFile file;
        if (user && channel && m_pListener != nullptr && channel->GetFile(transfer.filename, file))
            m_pListener->OnFileDownloaded(user, channel, file);
        return VQ3_SUCCESS;
    }

    // The name may have been taken, or the channel removed, meanwhile.
    CmdError err = VQ3_SUCCESS;
    auto binding = m_mTransferBindings.find(transferid);
    if (!channel || binding == m_mTransferBindings.end() || channel != binding->second.channel.lock())
        err = VQ3_ERR_CHANNEL_NOT_FOUND;
    else if (channel->FileExists(transfer.filename))
        err = VQ3_ERR_FILE_EXISTS;
    std::string internalname;
    if (err == VQ3_SUCCESS)
        err = StoreUploadedFile(transfer.localfile, internalname);
    if (err != VQ3_SUCCESS)
    {
        ACE_OS::unlink(transfer.localfile.c_str());
        RemoveFileTransfer(transferid);
        return err;
    }

    ChannelFile file;
    file.fileid = 0;
    file.filename = transfer.filename;
    file.internalname = internalname;
    file.filesize = transfer.filesize;
    bool b = AddFileToChannel(file, transfer.channel);
    VQASSERT(b);
    RemoveFileTransfer(transferid);

    if (user && m_pListener != nullptr)
    {
        m_pListener->OnFileUploaded(user, channel, file);
        if (IsAutoSave())
            m_pListener->OnSaveConfiguration(*this);
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::StoreUploadedFile(const std::string& localfile, std::string& internalname)
{
    ACE_UINT64 millis = 0;
    ACE_OS::gettimeofday().msec(millis);
    for (int attempt = 0; attempt < MAX_STORE_ATTEMPTS; ++attempt, ++millis)
    {
        const std::string name = "data_" + std::to_string(millis) + ".dat";
        if (IsInternalNameUsed(name))
            continue;
        const std::string path = DataFilePath(GetFilesRoot(), name);
        // Straight to a free name, never replacing a file there. Renamed
        // over a claimed empty file instead, the upload would first be
        // written out to disk (ext4's guard for replaced files) while the
        // client waits for "filecompleted".
        if (::renameat2(AT_FDCWD, localfile.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        {
            internalname = name;
            return VQ3_SUCCESS;
        }
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
        {
            LogError("Failed to store uploaded file " + path + ": " + ErrnoText());
            return VQ3_ERR_OPENFILE_FAILED;
        }
        // A file system without that rename: claim the name first.
        ACE_HANDLE handle = ACE_OS::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, DATA_FILE_MODE);
        if (handle == ACE_INVALID_HANDLE)
        {
            if (ACE_OS::last_error() == EEXIST)
                continue;
            LogError("Failed to store uploaded file " + path + ": " + ErrnoText());
            return VQ3_ERR_OPENFILE_FAILED;
        }
        ACE_OS::close(handle);
        if (ACE_OS::rename(localfile.c_str(), path.c_str()) != 0)
        {
            LogError("Failed to store uploaded file " + path + ": " + ErrnoText());
            ACE_OS::unlink(path.c_str());
            return VQ3_ERR_OPENFILE_FAILED;
        }
        internalname = name;
        return VQ3_SUCCESS;
    }
    LogError("Failed to store uploaded file " + localfile + ": no free name");
    return VQ3_ERR_OPENFILE_FAILED;
}

CmdError ServerNode::DeleteFile(int userid, const std::string& channel, const std::string& filename)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerChannelPtr chan = FindChannelByPath(m_pChannels, channel);
    if (!chan)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    ServerUserPtr user = GetUser(userid);
    if (!user)
        return VQ3_ERR_USER_NOT_FOUND;
    ChannelFile file;
    if (!chan->GetFile(filename, file))
        return VQ3_ERR_FILE_NOT_FOUND;
    if (!user->IsAdmin() && !chan->IsOperator(userid))
        return VQ3_ERR_NOT_OPERATOR;

    // Removes the record and its data file, and tells the users.
    bool b = RemoveFileFromChannel(filename, channel);
    VQASSERT(b);
    if (m_pListener != nullptr)
    {
        m_pListener->OnFileDeleted(user, chan, file);
        m_pListener->OnSaveConfiguration(*this);
    }
    return VQ3_SUCCESS;
}

int64_t ServerNode::GetDiskUsage()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Files no channel names still take their room on the disk.
    int64_t usage = m_nUnreferencedBytes;
    std::deque<ServerChannelPtr> queue{m_pChannels};
    while (!queue.empty())
    {
        ServerChannelPtr channel = queue.front();
        queue.pop_front();
        const int64_t own = channel->GetDiskUsage();
        // Records loaded from settings could add up past the range.
        usage = own > std::numeric_limits<int64_t>::max() - usage ? std::numeric_limits<int64_t>::max()
                                                                   : usage + own;
        for (const ServerChannelPtr& sub : channel->GetSubChannels())
            queue.push_back(sub);
    }
    return usage;
}

bool ServerNode::AddFileToChannel(const ChannelFile& file, const std::string& channel)
{
    ServerChannelPtr chan = FindChannelByPath(m_pChannels, channel);
    if (!chan)
        return false;
    chan->AddFile(file);
    const auto members = chan->GetUsers();
    for (const ServerUserPtr& member : members)
        member->DoAddFile(file, *chan);
    const ServerUsers admins = GetAdmins();
    for (const ServerUserPtr& admin : admins)
        admin->DoAddFile(file, *chan);
    return true;
}

bool ServerNode::RemoveFileFromChannel(const std::string& filename, const std::string& channel)
{
    ServerChannelPtr chan = FindChannelByPath(m_pChannels, channel);
    if (!chan)
        return false;
    std::vector<ChannelFile> removed;
    for (const ChannelFile& file : chan->GetFiles())
    {
        if (file.filename == filename)
            removed.push_back(file);
    }
    if (removed.empty())
        return true;
    chan->RemoveFile(filename);

    const std::string filesroot = GetFilesRoot();
    for (const ChannelFile& file : removed)
    {
        // Another record may share the data (a hand-edited settings file).
        if (filesroot.empty() || file.internalname.empty() || IsInternalNameUsed(file.internalname))
            continue;
        const std::string path = DataFilePath(filesroot, file.internalname);
        if (ACE_OS::unlink(path.c_str()) != 0 && ACE_OS::last_error() != ENOENT)
            LogError("Failed to delete file " + path + ": " + ErrnoText());
    }

    const auto members = chan->GetUsers();
    for (const ServerUserPtr& member : members)
        member->DoRemoveFile(filename, *chan);
    const ServerUsers admins = GetAdmins();
    for (const ServerUserPtr& admin : admins)
        admin->DoRemoveFile(filename, *chan);
    return true;
}

void ServerNode::CloseFileTransfers(const ServerUserPtr& user)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // First the connection's own transfer: an unfinished upload's data goes.
    user->CloseTransfer();
    const int userid = user->GetUserID();
    std::vector<int> dropped;
    for (const auto& entry : m_mTransferBindings)
    {
        const int connectionid = entry.second.connectionid;
        auto transfer = m_mFileTransfers.find(entry.first);
        const bool registeredHere = transfer != m_mFileTransfers.end() && transfer->second.userid == userid;
        if (connectionid == userid || (connectionid == 0 && registeredHere))
            dropped.push_back(entry.first);
    }
    for (int id : dropped)
        RemoveFileTransfer(id);
}

void ServerNode::RemoveFileTransfer(int transferid)
{
    auto transfer = m_mFileTransfers.find(transferid);
    auto binding = m_mTransferBindings.find(transferid);
    if (transfer != m_mFileTransfers.end())
    {
        auto count = m_mUserRegistrations.find(transfer->second.userid);
        if (count != m_mUserRegistrations.end() && --count->second <= 0)
            m_mUserRegistrations.erase(count);
        if (transfer->second.inbound && binding != m_mTransferBindings.end())
        {
            // Its bytes are stored by now, or will never be.
            m_nReservedUploadBytes -= transfer->second.filesize;
            auto reserved = m_mChannelReservations.find(binding->second.channel);
            if (reserved != m_mChannelReservations.end() && (reserved->second -= transfer->second.filesize) <= 0)
                m_mChannelReservations.erase(reserved);
        }
        m_mFileTransfers.erase(transfer);
    }
    if (binding != m_mTransferBindings.end())
        m_mTransferBindings.erase(binding);
    m_transferIDs.ReleaseID(transferid);
}

void ServerNode::FileTransferMoved(int transferid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    auto binding = m_mTransferBindings.find(transferid);
    if (binding == m_mTransferBindings.end())
        return;
    binding->second.moved = std::chrono::steady_clock::now();
    // Its idle time counts from its last byte: a transfer longer than the
    // user timeout is not dropped the moment it ends, before the client
    // has taken its last lines.
    if (ServerUserPtr connection = GetUser(binding->second.connectionid))
        connection->SetIdleSeconds(0);
}

void ServerNode::CheckFileTransfers()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ExpireFileTransfers();
    RecheckUnreferencedFiles();
}

void ServerNode::ExpireFileTransfers()
{
    const auto now = std::chrono::steady_clock::now();
    const int timeout = std::max(m_properties.usertimeout, 1);
    const auto unused = std::chrono::seconds(timeout);
    std::vector<int> expired;
    std::vector<int> stalled;
    for (const auto& entry : m_mTransferBindings)
    {
        const TransferBinding& binding = entry.second;
        if (binding.connectionid == 0)
        {
            if (now - binding.registered >= unused)
                expired.push_back(entry.first);
        }
        else if (!GetUser(binding.connectionid))
            expired.push_back(entry.first);
        else if (now - binding.moved >= unused)
            stalled.push_back(entry.first);
    }
    for (int id : expired)
        RemoveFileTransfer(id);

    // A transfer that stopped moving would hold its registration, and an
    // upload its share of the disk, for as long as its connection stays.
    for (int id : stalled)
    {
        auto registration = m_mFileTransfers.find(id);
        auto binding = m_mTransferBindings.find(id);
        if (registration == m_mFileTransfers.end() || binding == m_mTransferBindings.end())
            continue;
        const ServerFileTransfer transfer = registration->second;
        ServerUserPtr connection = GetUser(binding->second.connectionid);
        if (!connection)
            continue;
        std::string released = "its registration";
        if (transfer.inbound)
            released += " and its reservation of " + std::to_string(transfer.filesize) + " bytes";
        LogInfo("Transfer connection #" + std::to_string(connection->GetUserID()) + " moved no byte of the " +
                (transfer.inbound ? "upload of \"" : "download of \"") + transfer.filename + "\" " +
                (transfer.inbound ? "to" : "from") + " channel " + transfer.channel + " for " +
                std::to_string(timeout) + " sec: closed, " + released + " released.");
        if (connection->GetTransferID() == id)
            connection->CloseTransfer(); // an unfinished upload leaves nothing
        RemoveFileTransfer(id);
        connection->Disconnect(true);
    }
}

ServerNode::UnreferencedFiles ServerNode::FindUnreferencedFiles()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_mUnreferencedFiles.clear();
    m_nUnreferencedBytes = 0;
    const std::string filesroot = GetFilesRoot();
    if (filesroot.empty())
        return UnreferencedFiles();

    std::set<std::string> referenced;
    std::vector<ServerChannelPtr> stack{m_pChannels};
    while (!stack.empty())
    {
        ServerChannelPtr channel = stack.back();
        stack.pop_back();
        for (const ChannelFile& file : channel->GetFiles())
            referenced.insert(file.internalname);
        for (const ServerChannelPtr& sub : channel->GetSubChannels())
            stack.push_back(sub);
    }
    ACE_Dirent folder;
    if (folder.open(filesroot.c_str()) != 0)
        return UnreferencedFiles();
    for (ACE_DIRENT* entry = folder.read(); entry != nullptr; entry = folder.read())
    {
        const std::string name = entry->d_name;
        ACE_stat info;
        if (IsStoredFileName(name) && referenced.count(name) == 0 &&
            ::lstat(DataFilePath(filesroot, name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            m_mUnreferencedFiles[name] = info.st_size;
            m_nUnreferencedBytes = AddSaturated(m_nUnreferencedBytes, info.st_size);
        }
    }
    return GetUnreferencedFiles();
}

ServerNode::UnreferencedFiles ServerNode::GetUnreferencedFiles()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    UnreferencedFiles files;
    for (const auto& entry : m_mUnreferencedFiles)
        files.names.push_back(entry.first);
    files.bytes = m_nUnreferencedBytes;
    return files;
}

void ServerNode::RecheckUnreferencedFiles()
{
    if (m_mUnreferencedFiles.empty() || ++m_nUnreferencedCheckTicks < UNREFERENCED_CHECK_TICKS)
        return;
    m_nUnreferencedCheckTicks = 0;
    int gone = 0;
    int64_t freed = 0;
    for (auto entry = m_mUnreferencedFiles.begin(); entry != m_mUnreferencedFiles.end();)
    {
        ACE_stat info;
        if (::lstat(DataFilePath(GetFilesRoot(), entry->first).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            ++entry;
            continue;
        }
        ++gone;
        freed = AddSaturated(freed, entry->second);
        entry = m_mUnreferencedFiles.erase(entry);
    }
    if (gone == 0)
        return;
    m_nUnreferencedBytes = 0;
    for (const auto& entry : m_mUnreferencedFiles)
        m_nUnreferencedBytes = AddSaturated(m_nUnreferencedBytes, entry.second);
    LogInfo(std::to_string(gone) + " stored file" + (gone == 1 ? "" : "s") + " that no channel named " +
            (gone == 1 ? "is" : "are") + " gone from " + GetFilesRoot() + ": " + std::to_string(freed) +
            " bytes no longer counted in the disk usage.");
}

bool ServerNode::MayUseChannelFiles(const ServerUserPtr& user, const ServerChannelPtr& channel) const
{
    // A channel's password guards its files as it guards its talk.
    if (!channel->IsPasswordProtected())
        return true;
    return user && (user->IsAdmin() || channel->UserExists(user->GetUserID()));
}

int ServerNode::CountRegistrations(int userid) const
{
    auto ite = m_mUserRegistrations.find(userid);
    return ite == m_mUserRegistrations.end() ? 0 : ite->second;
}

int64_t ServerNode::ReservedUploadBytes(const ServerChannelPtr& channel) const
{
    if (!channel)
        return m_nReservedUploadBytes;
    auto ite = m_mChannelReservations.find(channel);
    return ite == m_mChannelReservations.end() ? 0 : ite->second;
}

bool ServerNode::IsInternalNameUsed(const std::string& internalname) const
{
    std::vector<ServerChannelPtr> stack{m_pChannels};
    while (!stack.empty())
    {
        ServerChannelPtr channel = stack.back();
        stack.pop_back();
        for (const ChannelFile& file : channel->GetFiles())
        {
            if (file.internalname == internalname)
                return true;
        }
        for (const ServerChannelPtr& sub : channel->GetSubChannels())
            stack.push_back(sub);
    }
    return false;
}

} // namespace server
} // namespace velmoran
