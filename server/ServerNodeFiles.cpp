/*
 * Runs channel file sharing and the transfers that move the data, with all bookkeeping under the
 * reactor lock. AddFileTransfer checks access and quotas, counting bytes reserved by unfinished
 * uploads, and registers the transfer in m_files. StartFileTransfer ties a transfer connection to
 * that registration and then opens the data file outside the lock. FileTransferMoved records
 * progress, and FileTransferCompleted stores an upload's data under a free internal name and adds
 * its record to the channel. CheckFileTransfers, called from outside, drops expired registrations,
 * closes stalled or trickling transfers and grows upload reservations through FollowUploadRates.
 * Channel records name data files by internal name, and a data file is unlinked only when no
 * record in the tree still names it.
 */
#include "server/ServerNode.h"

#include "core/Log.h"
#include "core/ScopedLogCharge.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

namespace velmoran {
namespace server {

namespace {

// True when `size` more bytes on top of `usage` pass `limit`; never overflows.
bool ExceedsLimit(int64_t usage, int64_t size, int64_t limit)
{
    // Compares against the room left instead of adding: with usage 90, limit 100 and size 20, 20 >
    // 10 and the size is refused; size 10 passes.
    return usage > limit || size > limit - usage;
}

std::string ErrnoText()
{
    // Message for the operating system's last error code.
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

// For limit 1000 and usage 900 this gives "the <setting> of 1000 bytes has 900 in use".
std::string QuotaText(int64_t limit, int64_t usage, const char* setting)
{
    return "the " + std::string(setting) + " of " + std::to_string(limit) + " bytes has " + std::to_string(usage) +
           " in use";
}

} // namespace

// The checks go in order: file sharing on, channel found, channel files allowed to this user, a
// free registration slot. On success it fills in the caller's transfer (id, local file and, for a
// download, its size) and registers it.
CmdError ServerNode::AddFileTransfer(ServerUser& user, ServerFileTransfer& transfer)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const std::string filesroot = GetFilesRoot();
    if (filesroot.empty())
    {
        LogTransferRefused(transfer, "file sharing is off (<files-root> is empty in the settings file)");
        return VQ3_ERR_FILESHARING_DISABLED;
    }
    ServerChannelPtr channel = FindChannelByPath(m_pChannels, transfer.channel);
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    if (!MayUseChannelFiles(&user, channel))
        return VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
    // Each user id holds at most MAX_REGISTRATIONS_PER_USER registrations at once.
    if (m_files.CountRegistrations(transfer.userid) >= MAX_REGISTRATIONS_PER_USER)
        return VQ3_ERR_FILETRANSFER_FAILED;

    if (transfer.inbound)
    {
        // An upload must state its size up front, and a negative one counts as missing.
        if (transfer.filesize < 0)
            return VQ3_ERR_MISSING_FILESIZE;
        // Uploads under way count as stored already, or parallel ones
        // together would pass the limits that each alone keeps.
        const int64_t channelUsage =
            FileStore::AddSaturated(channel->GetDiskUsage(), m_files.ReservedUploadBytes(channel));
        // Administrators skip the channel's quota but not the server-wide limit below.
        if (!user.IsAdmin() && ExceedsLimit(channelUsage, transfer.filesize, channel->GetDiskQuota()))
        {
            const char* setting = channel == m_pChannels        ? "root channel's disk quota (<root-diskquota>)"
                                  : channel->IsStaticChannel() ? "static channel's disk quota (its <diskquota>)"
                                                               : "channel's disk quota (<channel-diskquota>)";
            LogTransferRefused(transfer, QuotaText(channel->GetDiskQuota(), channelUsage, setting));
            return VQ3_ERR_MAX_DISKUSAGE_EXCEEDED;
        }
        // Reservations of every channel count here, not just this one's.
        const int64_t serverUsage = FileStore::AddSaturated(GetDiskUsage(), m_files.ReservedUploadBytes(nullptr));
        if (ExceedsLimit(serverUsage, transfer.filesize, GetMaxDiskUsage()))
        {
            LogTransferRefused(transfer, QuotaText(GetMaxDiskUsage(), serverUsage, "server's <max-diskusage>"));
            return VQ3_ERR_MAX_DISKUSAGE_EXCEEDED;
        }
        // A name already in the channel is refused here, and checked again at start and at
        // completion.
        if (channel->FileExists(transfer.filename))
            return VQ3_ERR_FILE_EXISTS;
        const int transferid = m_files.NewTransferID();
        // An id of 0 means none could be had.
        if (transferid == 0)
            return VQ3_ERR_FILETRANSFER_FAILED;
        // Uploads land in a temporary data file named by the id (id 7 gives "tmp_7.dat") until
        // completion stores them under a free internal name.
        transfer.localfile = FileStore::DataFilePath(filesroot, "tmp_" + std::to_string(transferid) + ".dat");
        transfer.transferid = transferid;
    }
    else
    {
        ChannelFile file;
        if (!channel->GetFile(transfer.filename, file))
            return VQ3_ERR_FILE_NOT_FOUND;
        const std::string path = FileStore::DataFilePath(filesroot, file.internalname);
        // A record whose data file cannot be read counts as missing.
        if (!FileStore::CanReadDataFile(path))
            return VQ3_ERR_FILE_NOT_FOUND;
        const int transferid = m_files.NewTransferID();
        if (transferid == 0)
            return VQ3_ERR_FILETRANSFER_FAILED;
        transfer.localfile = path;
        // A download's size comes from the channel record, not from the request.
        transfer.filesize = file.filesize;
        transfer.transferid = transferid;
    }

    // The registering address is kept with it; StartFileTransfer accepts only a connection from
    // that address.
    m_files.Add(transfer, GetIPAddressText(user.GetRemoteAddress()), channel);
    return VQ3_SUCCESS;
}

// Bookkeeping happens under the lock; the file is opened after the guard's block ends, so slow
// disks hold no lock. On success `transfer` holds a copy of the registration and `file` is open.
CmdError ServerNode::StartFileTransfer(ServerUser& connection, int transferid, bool inbound,
                                       ServerFileTransfer& transfer, ACE_FILE_IO& file)
{
    const int userid = connection.GetUserID();
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        // Sharing may have been turned off since the registration.
        if (GetFilesRoot().empty())
            return VQ3_ERR_FILESHARING_DISABLED;

        // A connection serves one registration at a time: one it served
        // before is done with.
        for (int id : m_files.ServedBy(userid, transferid))
            m_files.Remove(id);

        const ServerFileTransfer* registration = m_files.Find(transferid);
        FileStore::Binding* found = m_files.FindBinding(transferid);
        // The registration and its binding must both exist; either missing means it is gone.
        if (registration == nullptr || found == nullptr)
            return VQ3_ERR_FILETRANSFER_NOT_FOUND;
        FileStore::Binding& binding = *found;
        // Only in its own direction (an upload's start truncates its file),
        // only from the address that registered it, only one connection.
        if (registration->inbound != inbound || (binding.connectionid != 0 && binding.connectionid != userid) ||
            GetIPAddressText(connection.GetRemoteAddress()) != binding.address)
            return VQ3_ERR_FILETRANSFER_NOT_FOUND;

        // The caller gets its own copy to work with after the lock is dropped.
        transfer = *registration;
        if (transfer.filename.empty())
            VQFAIL("transfer.filename.length()");
        if (transfer.localfile.empty())
            VQFAIL("transfer.localfile.length()");

        ServerChannelPtr channel = FindChannelByPath(m_pChannels, transfer.channel);
        CmdError err = VQ3_SUCCESS;
        // The binding keeps the channel by weak pointer: lock() is null once it is gone, and a
        // different object at the same path fails the comparison.
        if (!channel || (transfer.inbound && channel != binding.channel.lock()))
            err = VQ3_ERR_CHANNEL_NOT_FOUND; // gone, or another made since at its path
        else if (!MayUseChannelFiles(GetUser(transfer.userid).get(), channel))
            err = VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
        else if (transfer.inbound && channel->FileExists(transfer.filename))
            err = VQ3_ERR_FILE_EXISTS;
        else if (!transfer.inbound)
        {
            // The file may have been deleted since, and its data file's
            // name given to another: serve only the file registered.
            ChannelFile record;
            if (!channel->GetFile(transfer.filename, record) ||
                FileStore::DataFilePath(GetFilesRoot(), record.internalname) != transfer.localfile)
                err = VQ3_ERR_FILE_NOT_FOUND;
        }
        if (err != VQ3_SUCCESS)
        {
            // Removed on any refusal here, so a retry cannot pick it up.
            m_files.Remove(transferid); // it can never succeed now
            return err;
        }
        // Binds the connection and starts the clock that ExpireFileTransfers measures against.
        m_files.Started(transferid, userid, FileStore::Clock::now());
    }

    // An upload creates its temporary file; a download opens the stored data read-only.
    const bool opened = transfer.inbound ? FileStore::CreateUploadFile(file, transfer.localfile)
                                         : FileStore::OpenDataFile(file, transfer.localfile, O_RDONLY);
    if (!opened)
    {
        LogError("Failed to open " + transfer.localfile + " for transfer " + std::to_string(transferid) + ": " +
                 ErrnoText());
        // The registration stays after a failed open.
        return VQ3_ERR_OPENFILE_FAILED;
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::FileTransferCompleted(int transferid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Copied out, since the registration is removed on most paths below.
    const ServerFileTransfer* registration = m_files.Find(transferid);
    if (registration == nullptr)
        return VQ3_ERR_FILETRANSFER_NOT_FOUND;
    const ServerFileTransfer transfer = *registration;
    ServerChannelPtr channel = FindChannelByPath(m_pChannels, transfer.channel);
    ServerUserPtr user = GetUser(transfer.userid);

    if (!transfer.inbound)
    {
        // A download is done once its bytes are out; the listener hears of it only while the user,
        // channel and record all still exist.
        m_files.Remove(transferid);
        ChannelFile file;
        if (user && channel && m_pListener != nullptr && channel->GetFile(transfer.filename, file))
            m_pListener->OnFileDownloaded(user, channel, file);
        return VQ3_SUCCESS;
    }

    // The name may have been taken, or the channel removed, meanwhile.
    CmdError err = VQ3_SUCCESS;
    // An upload must still aim at the very channel object it was bound to.
    const FileStore::Binding* binding = m_files.FindBinding(transferid);
    if (!channel || binding == nullptr || channel != binding->channel.lock())
        err = VQ3_ERR_CHANNEL_NOT_FOUND;
    else if (channel->FileExists(transfer.filename))
        err = VQ3_ERR_FILE_EXISTS;
    std::string internalname;
    if (err == VQ3_SUCCESS)
        err = FileStore::StoreUploadedFile(transfer.localfile, GetFilesRoot(),
                                           [this](const std::string& name) { return IsInternalNameUsed(name); },
                                           internalname);
    if (err != VQ3_SUCCESS)
    {
        // Any failure deletes the temporary data and drops the registration.
        ACE_OS::unlink(transfer.localfile.c_str());
        m_files.Remove(transferid);
        return err;
    }

    ChannelFile file;
    file.fileid = 0;
    file.filename = transfer.filename;
    file.internalname = internalname;
    file.filesize = transfer.filesize;
    // Adding the record also tells the channel's members and the administrators.
    AddFileToChannel(file, *channel);
    // The registration, and with it the upload's reservation, goes only after the file's record
    // counts toward the channel's usage.
    m_files.Remove(transferid);

    if (user && m_pListener != nullptr)
    {
        m_pListener->OnFileUploaded(user, channel, file);
        // The save request goes out only while the uploader's connection still exists and autosave
        // is on.
        if (IsAutoSave())
            m_pListener->OnSaveConfiguration(*this);
    }
    return VQ3_SUCCESS;
}

CmdError ServerNode::DeleteFile(const ServerUserPtr& user, const ServerChannelPtr& channel,
                                const std::string& filename)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ChannelFile file;
    // `channel` is used without a null check, so callers pass an existing one.
    if (!channel->GetFile(filename, file))
        return VQ3_ERR_FILE_NOT_FOUND;
    // Only administrators and the channel's operators may delete.
    if (!user->IsAdmin() && !channel->IsOperator(user->GetUserID()))
        return VQ3_ERR_NOT_OPERATOR;

    // Removes the record and its data file, and tells the users.
    RemoveFileFromChannel(filename, *channel);
    if (m_pListener != nullptr)
    {
        m_pListener->OnFileDeleted(user, channel, file);
        // The listener is asked to save after each deletion, whatever the autosave setting.
        m_pListener->OnSaveConfiguration(*this);
    }
    return VQ3_SUCCESS;
}

// Walks the tree breadth first, adding each channel's usage to the bytes of data files no record
// names, and stops at the int64 maximum instead of wrapping: own usage of max-5 on top of 10 gives
// max.
int64_t ServerNode::GetDiskUsage()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Files no channel names still take their room on the disk.
    int64_t usage = m_files.GetUnreferencedBytes();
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
    // False when no channel has that path; nothing is added then.
    ServerChannelPtr chan = FindChannelByPath(m_pChannels, channel);
    if (!chan)
        return false;
    AddFileToChannel(file, *chan);
    return true;
}

void ServerNode::AddFileToChannel(const ChannelFile& file, ServerChannel& channel)
{
    // The new record is shown to each member of the channel and to each administrator.
    channel.AddFile(file);
    const auto members = channel.GetUsers();
    for (const ServerUserPtr& member : members)
        member->DoAddFile(file, channel);
    const ServerUsers admins = GetAdmins();
    for (const ServerUserPtr& admin : admins)
        admin->DoAddFile(file, channel);
}

// Collects every record with the name (a hand-edited settings file may hold several) before
// removing them. Only then are data files checked for other users, so the removed records
// themselves no longer count. An empty files root or internal name deletes no data, but the users
// are still told.
void ServerNode::RemoveFileFromChannel(const std::string& filename, ServerChannel& channel)
{
    std::vector<ChannelFile> removed;
    for (const ChannelFile& file : channel.GetFiles())
    {
        if (file.filename == filename)
            removed.push_back(file);
    }
    if (removed.empty())
        return;
    channel.RemoveFile(filename);

    const std::string filesroot = GetFilesRoot();
    for (const ChannelFile& file : removed)
    {
        // Another record may share the data (a hand-edited settings file).
        if (filesroot.empty() || file.internalname.empty() || IsInternalNameUsed(file.internalname))
            continue;
        const std::string path = FileStore::DataFilePath(filesroot, file.internalname);
        // A data file that is already gone is no error.
        if (ACE_OS::unlink(path.c_str()) != 0 && ACE_OS::last_error() != ENOENT)
            LogError("Failed to delete file " + path + ": " + ErrnoText());
    }

    const auto members = channel.GetUsers();
    for (const ServerUserPtr& member : members)
        member->DoRemoveFile(filename, channel);
    const ServerUsers admins = GetAdmins();
    for (const ServerUserPtr& admin : admins)
        admin->DoRemoveFile(filename, channel);
}

// Drops every registration the user id holds, including those not yet started.
void ServerNode::CloseFileTransfers(const ServerUserPtr& user)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // First the connection's own transfer: an unfinished upload's data goes.
    user->CloseTransfer();
    for (int id : m_files.HeldBy(user->GetUserID()))
        m_files.Remove(id);
}

void ServerNode::FileTransferMoved(int transferid, int64_t position)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // A false return leaves the idle timer alone.
    if (!m_files.Moved(transferid, position, FileStore::Clock::now()))
        return;
    const FileStore::Binding* binding = m_files.FindBinding(transferid);
    // Its idle time counts from its last byte: a transfer longer than the
    // user timeout is not dropped the moment it ends, before the client
    // has taken its last lines.
    if (ServerUserPtr connection = GetUser(binding->connectionid))
        connection->SetIdleSeconds(0);
}

// Runs from outside at intervals: expiry first, then a fresh look at files no record names.
void ServerNode::CheckFileTransfers()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ExpireFileTransfers();
    m_files.RecheckUnreferencedFiles(GetFilesRoot());
}

void ServerNode::ExpireFileTransfers()
{
    // At least one second: a user timeout of 0 measures stalls over 1 second.
    const int timeout = std::max(m_properties.usertimeout, 1);
    const FileStore::Clock::time_point now = FileStore::Clock::now();
    std::vector<int> expired;
    std::vector<int> stalled;
    std::vector<int> slow;
    // FindExpired sorts registrations into three lists, using the callback to tell whether a bound
    // connection still exists.
    m_files.FindExpired(now, std::chrono::seconds(timeout),
                        [this](int connectionid) { return GetUser(connectionid) != nullptr; }, expired, stalled,
                        slow);
    // Expired ones have no live connection to close, so they are only dropped.
    for (int id : expired)
        m_files.Remove(id);

    // A transfer that stopped moving, or trickles, would hold its
    // registration, and an upload its share of the disk, for as long as
    // its connection stays.
    auto close = [&](int id, const std::string& how) {
        const ServerFileTransfer* registration = m_files.Find(id);
        const FileStore::Binding* binding = m_files.FindBinding(id);
        if (registration == nullptr || binding == nullptr)
            return;
        const ServerFileTransfer transfer = *registration;
        ServerUserPtr connection = GetUser(binding->connectionid);
        if (!connection)
            return;
        const ScopedLogCharge charge(connection->GetLogCharge());
        std::string released = "its registration";
        if (transfer.inbound)
            released += " and its reservation of " + std::to_string(binding->reserved) + " bytes";
        LogInfo("Transfer connection #" + std::to_string(connection->GetUserID()) + " moved " +
                (how.empty() ? "no byte" : how) + " of the " + (transfer.inbound ? "upload of \"" : "download of \"") +
                transfer.filename + "\" " + (transfer.inbound ? "to" : "from") + " channel " + transfer.channel +
                (how.empty() ? " for " + std::to_string(timeout) + " sec" : std::string()) + ": closed, " + released +
                " released.");
        if (connection->GetTransferID() == id)
            connection->CloseTransfer(); // an unfinished upload leaves nothing
        m_files.Remove(id);
        connection->Disconnect(true);
    };
    for (int id : stalled)
        close(id, std::string());
    for (int id : slow)
    {
        const FileStore::Binding* binding = m_files.FindBinding(id);
        if (binding == nullptr)
            continue;
        const long long seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - binding->rateStart).count();
        close(id, "only " + std::to_string(binding->position - binding->rateStartPosition) + " bytes in " +
                      std::to_string(seconds) + " sec (less than " +
                      std::to_string(FileStore::MIN_BYTES_PER_SECOND) + " bytes a second)");
    }
    // Measured after the trickles: what is left moves at least that fast.
    for (int id : FollowUploadRates(now, std::chrono::seconds(std::min(timeout, FileStore::RESERVE_MEASURE_SECONDS))))
        close(id, std::to_string(m_files.FindBinding(id)->position) + " bytes (no room left for the rest)");
}

// For each upload ReserveAhead names, with the bytes it wants reserved, it shrinks or keeps a
// reservation that already covers the want, or grows it into free room. It returns the ids that
// could not get enough room.
std::vector<int> ServerNode::FollowUploadRates(FileStore::Clock::time_point now, std::chrono::seconds measure)
{
    std::vector<int> unfit;
    for (const auto& entry : m_files.ReserveAhead(now, measure))
    {
        const int id = entry.first;
        const ServerFileTransfer* transfer = m_files.Find(id);
        const FileStore::Binding* binding = m_files.FindBinding(id);
        if (transfer == nullptr || binding == nullptr)
            continue;
        const int64_t wanted = entry.second;
        if (wanted <= binding->reserved)
        {
            m_files.Reserve(id, wanted);
            continue;
        }
        // It grows only into the room nobody else holds.
        int64_t room = GetMaxDiskUsage() - FileStore::AddSaturated(GetDiskUsage(), m_files.ReservedUploadBytes(nullptr));
        ServerChannelPtr channel = binding->channel.lock();
        const ServerUserPtr owner = GetUser(transfer->userid);
        // As at registration, an administrator's upload skips the channel quota.
        if (channel && !(owner && owner->IsAdmin()))
            room = std::min(room, channel->GetDiskQuota() - FileStore::AddSaturated(channel->GetDiskUsage(),
                                                                                    m_files.ReservedUploadBytes(channel)));
        // Growth stops at the free room: reserved 100, wanted 300 and room 50 give 150; negative
        // room grows nothing.
        const int64_t grown = std::min(wanted, binding->reserved + std::max<int64_t>(room, 0));
        m_files.Reserve(id, grown);
        // Closed while it still fits what it has written: others took the
        // room its file needs, and it would never finish.
        if (grown < wanted &&
            grown - binding->position < (wanted - binding->position) * 2 / FileStore::RESERVE_AHEAD_SECONDS)
            unfit.push_back(id);
    }
    return unfit;
}

ServerNode::UnreferencedFiles ServerNode::FindUnreferencedFiles()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // The internal names of every record in the tree, gathered depth first.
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
    // m_files compares the files root against these names and keeps the result that
    // GetUnreferencedFiles returns.
    return m_files.FindUnreferencedFiles(GetFilesRoot(), referenced);
}

ServerNode::UnreferencedFiles ServerNode::GetUnreferencedFiles()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Gives the result of the last search, without looking at the disk again.
    return m_files.GetUnreferencedFiles();
}

// A channel without a password lets anyone use its files; otherwise only administrators and
// members may. A null user, such as a registering connection since gone, is refused.
bool ServerNode::MayUseChannelFiles(const ServerUser* user, const ServerChannelPtr& channel) const
{
    // A channel's password guards its files as it guards its talk.
    if (!channel->IsPasswordProtected())
        return true;
    return user && (user->IsAdmin() || channel->UserExists(user->GetUserID()));
}

// Walks every channel's records, so the cost grows with the files in the tree; takes no lock, so
// callers hold it.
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
