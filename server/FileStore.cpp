/*
 * Keeps the server's file transfer registrations and the data files of the files root. Static
 * helpers open, create and store data files so that the last path entry is never followed as a
 * link and only regular files are used, and StoreUploadedFile moves a finished upload to a new
 * "data_<n>.dat" name. Add records a transfer and its Binding, counts it for its user and, for an
 * upload, reserves its size in the total and in its channel through Reserve; Remove undoes all
 * three and gives the id back. Started and Moved update each binding's progress, which
 * ReserveAhead and FindExpired read to shrink reservations and to pick out unused, stalled or slow
 * transfers. FindUnreferencedFiles scans the root, and RecheckUnreferencedFiles later stops
 * counting the listed files that have gone.
 */
#include "server/FileStore.h"

#include "core/Log.h"

#include <ace/Dirent.h>
#include <ace/FILE_Connector.h>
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
#include <limits>

namespace velmoran {
namespace server {

namespace {

// Channel files of a channel with a password are its members' only: never
// left to the umask the server was started with.
const int DATA_FILE_MODE = 0600;
// Names tried after the current millisecond is taken by another file.
const int MAX_STORE_ATTEMPTS = 1000;
// Files removed by hand stop counting within this many timer ticks.
const int UNREFERENCED_CHECK_TICKS = 5;

// "data_<anything>.dat": the names stored files get.
bool IsStoredFileName(const std::string& name)
{
    // The name must be longer than prefix and suffix together, so "data_.dat" (9 characters) is
    // refused and "data_5.dat" (10) is accepted.
    const std::string prefix = "data_", suffix = ".dat";
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ErrnoText()
{
    // Reads the error left by the last failing call, so it must run before any other call can
    // overwrite it.
    return ACE_OS::strerror(ACE_OS::last_error());
}

} // namespace

FileStore::FileStore(int maxTransferID) : m_transferIDs(maxTransferID)
{
}

int64_t FileStore::AddSaturated(int64_t a, int64_t b)
{
    // Only an upward overflow is clamped: for a = max - 10 and b = 20 the result is max. A
    // negative b, as Reserve passes when a reservation shrinks, is added as is.
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    return a + b;
}

std::string FileStore::DataFilePath(const std::string& filesroot, const std::string& name)
{
    return filesroot + "/" + name;
}

// Data files are only ever entries of the files root itself: a link there
// is never followed, and anything but a regular file is refused. An open
// for reading does not wait for a writer (a FIFO planted there).
bool FileStore::OpenDataFile(ACE_FILE_IO& file, const std::string& path, int flags)
{
    // O_ACCMODE masks out the other flags, so O_RDONLY | O_CREAT still counts as reading.
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    ACE_FILE_Connector connector;
    // The mode only matters when O_CREAT actually creates the file.
    if (connector.connect(file, ACE_FILE_Addr(path.c_str()), nullptr, ACE_Addr::sap_any, 0,
                          flags | O_NOFOLLOW | (reading ? O_NONBLOCK : 0), DATA_FILE_MODE) != 0)
        return false;
    ACE_stat info;
    // Anything but a regular file is refused. For reading, O_NONBLOCK is cleared again so that
    // later reads block as they normally would on a file.
    if (ACE_OS::fstat(file.get_handle(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (reading && ::fcntl(file.get_handle(), F_SETFL, ::fcntl(file.get_handle(), F_GETFL) & ~O_NONBLOCK) != 0))
    {
        file.close();
        // Set after close so that callers reading the last error see EINVAL rather than a code
        // left by fstat, fcntl or close.
        ACE_OS::last_error(EINVAL); // not a regular file
        return false;
    }
    return true;
}

// Whatever entry holds the name (left from a crash, or a link planted
// there) goes first, and the create refuses to reuse anything that appears
// meanwhile.
bool FileStore::CreateUploadFile(ACE_FILE_IO& file, const std::string& path)
{
    // ENOENT only means the name was already free; any other unlink failure stops the create.
    if (ACE_OS::unlink(path.c_str()) != 0 && ACE_OS::last_error() != ENOENT)
        return false;
    // O_EXCL fails with EEXIST if an entry reappears between the unlink and this open.
    return OpenDataFile(file, path, O_RDWR | O_CREAT | O_EXCL);
}

bool FileStore::CanReadDataFile(const std::string& path)
{
    ACE_FILE_IO file;
    // Opening and closing at once checks that the entry is a regular file and can be opened for
    // reading.
    if (!OpenDataFile(file, path, O_RDONLY))
        return false;
    file.close();
    return true;
}

CmdError FileStore::StoreUploadedFile(const std::string& localfile, const std::string& filesroot,
                                      const std::function<bool(const std::string&)>& isUsed,
                                      std::string& internalname)
{
    // The current time in milliseconds seeds the name, and each attempt takes the next number: 500
    // gives data_500.dat, then data_501.dat, up to 1000 names.
    ACE_UINT64 millis = 0;
    ACE_OS::gettimeofday().msec(millis);
    for (int attempt = 0; attempt < MAX_STORE_ATTEMPTS; ++attempt, ++millis)
    {
        const std::string name = "data_" + std::to_string(millis) + ".dat";
        // Names the caller already knows are skipped without touching the disk.
        if (isUsed(name))
            continue;
        const std::string path = DataFilePath(filesroot, name);
        // Straight to a free name, never replacing a file there. Renamed
        // over a claimed empty file instead, the upload would first be
        // written out to disk (ext4's guard for replaced files) while the
        // client waits for "filecompleted".
        if (::renameat2(AT_FDCWD, localfile.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        {
            internalname = name;
            return VQ3_SUCCESS;
        }
        // Another file holds this name, so the next number is tried.
        if (errno == EEXIST)
            continue;
        // EINVAL or ENOSYS means this rename is not supported here, and the code falls back to
        // claiming the name; any other error ends the store.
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
        // Replaces the empty placeholder just claimed. On failure the placeholder is removed so
        // the name is not left taken by an empty file.
        if (ACE_OS::rename(localfile.c_str(), path.c_str()) != 0)
        {
            LogError("Failed to store uploaded file " + path + ": " + ErrnoText());
            ACE_OS::unlink(path.c_str());
            return VQ3_ERR_OPENFILE_FAILED;
        }
        internalname = name;
        return VQ3_SUCCESS;
    }
    // Every one of the 1000 consecutive names was used or taken.
    LogError("Failed to store uploaded file " + localfile + ": no free name");
    return VQ3_ERR_OPENFILE_FAILED;
}

void FileStore::Add(const ServerFileTransfer& transfer, const std::string& address, const ServerChannelPtr& channel)
{
    m_transfers[transfer.transferid] = transfer;
    // operator[] creates the binding if it is absent. Connection id 0 marks it as unserved until
    // Started.
    Binding& binding = m_bindings[transfer.transferid];
    binding.address = address;
    binding.connectionid = 0;
    binding.registered = Clock::now();
    ++m_userRegistrations[transfer.userid];
    if (transfer.inbound)
    {
        binding.channel = channel;
        // Zeroed first so that Reserve's change equals the whole size: a 10,000,000-byte upload
        // raises both the total and its channel's count by 10,000,000.
        binding.reserved = 0;
        Reserve(transfer.transferid, transfer.filesize);
    }
}

void FileStore::Reserve(int transferid, int64_t bytes)
{
    auto binding = m_bindings.find(transferid);
    if (binding == m_bindings.end())
        return;
    // The change is negative when the reservation shrinks: with 100 reserved and bytes 40, the
    // change is -60.
    const int64_t change = bytes - binding->second.reserved;
    binding->second.reserved = bytes;
    m_nReservedUploadBytes = AddSaturated(m_nReservedUploadBytes, change);
    int64_t& reserved = m_channelReservations[binding->second.channel];
    reserved = AddSaturated(reserved, change);
    // The channel's entry goes at zero or below, so ReservedUploadBytes answers 0 for it.
    if (reserved <= 0)
        m_channelReservations.erase(binding->second.channel);
}

std::map<int, int64_t> FileStore::ReserveAhead(Clock::time_point now, std::chrono::seconds measure) const
{
    std::map<int, int64_t> wanted;
    for (const auto& entry : m_bindings)
    {
        const Binding& binding = entry.second;
        auto transfer = m_transfers.find(entry.first);
        // Only uploads that a connection is serving are measured.
        if (binding.connectionid == 0 || transfer == m_transfers.end() || !transfer->second.inbound)
            continue;
        const double seconds = std::chrono::duration<double>(now - binding.started).count();
        // Uploads that have run for less than `measure` keep their reservation; the seconds <= 0
        // check also keeps the division below from dividing by zero.
        if (seconds < static_cast<double>(measure.count()) || seconds <= 0)
            continue;
        // The rate is at least MIN_BYTES_PER_SECOND. At 5,000,000 bytes after 10 s the rate is
        // 500,000/s, so ahead = 5,000,000 + 500,000 × 60 = 35,000,000, which is capped at a
        // 20,000,000-byte file size.
        const double rate = std::max(static_cast<double>(binding.position) / seconds,
                                     static_cast<double>(MIN_BYTES_PER_SECOND));
        const double ahead = static_cast<double>(binding.position) + rate * RESERVE_AHEAD_SECONDS;
        const int64_t size = transfer->second.filesize;
        wanted[entry.first] = ahead >= static_cast<double>(size) ? size : static_cast<int64_t>(ahead);
    }
    return wanted;
}

void FileStore::Remove(int transferid)
{
    auto transfer = m_transfers.find(transferid);
    auto binding = m_bindings.find(transferid);
    if (transfer != m_transfers.end())
    {
        auto count = m_userRegistrations.find(transfer->second.userid);
        // The user's count is erased when it reaches zero, so CountRegistrations then answers 0.
        if (count != m_userRegistrations.end() && --count->second <= 0)
            m_userRegistrations.erase(count);
        // Its bytes are stored by now, or will never be.
        if (transfer->second.inbound && binding != m_bindings.end())
            Reserve(transferid, 0);
        m_transfers.erase(transfer);
    }
    if (binding != m_bindings.end())
        m_bindings.erase(binding);
    // The id is given back even when nothing was registered under it.
    m_transferIDs.ReleaseID(transferid);
}

const ServerFileTransfer* FileStore::Find(int transferid) const
{
    auto ite = m_transfers.find(transferid);
    return ite == m_transfers.end() ? nullptr : &ite->second;
}

FileStore::Binding* FileStore::FindBinding(int transferid)
{
    auto ite = m_bindings.find(transferid);
    return ite == m_bindings.end() ? nullptr : &ite->second;
}

int FileStore::CountRegistrations(int userid) const
{
    auto ite = m_userRegistrations.find(userid);
    return ite == m_userRegistrations.end() ? 0 : ite->second;
}

int64_t FileStore::ReservedUploadBytes(const ServerChannelPtr& channel) const
{
    // A null channel asks for the total over all channels.
    if (!channel)
        return m_nReservedUploadBytes;
    auto ite = m_channelReservations.find(channel);
    return ite == m_channelReservations.end() ? 0 : ite->second;
}

std::vector<int> FileStore::ServedBy(int connectionid, int except) const
{
    std::vector<int> served;
    for (const auto& entry : m_bindings)
    {
        if (entry.second.connectionid == connectionid && entry.first != except)
            served.push_back(entry.first);
    }
    return served;
}

std::vector<int> FileStore::HeldBy(int userid) const
{
    std::vector<int> held;
    for (const auto& entry : m_bindings)
    {
        const int connectionid = entry.second.connectionid;
        auto transfer = m_transfers.find(entry.first);
        const bool registeredHere = transfer != m_transfers.end() && transfer->second.userid == userid;
        // A served binding counts when its connection id equals the given id; an unserved one
        // counts when the given id registered it.
        if (connectionid == userid || (connectionid == 0 && registeredHere))
            held.push_back(entry.first);
    }
    return held;
}

void FileStore::Started(int transferid, int connectionid, Clock::time_point now)
{
    Binding* binding = FindBinding(transferid);
    if (binding == nullptr)
        return;
    // Each call restarts progress and the rate window from `now`.
    binding->connectionid = connectionid;
    binding->started = now;
    binding->moved = now;
    binding->position = 0;
    binding->rateStart = now;
    binding->rateStartPosition = 0;
}

bool FileStore::Moved(int transferid, int64_t position, Clock::time_point now)
{
    Binding* binding = FindBinding(transferid);
    if (binding == nullptr)
        return false;
    binding->moved = now;
    // max keeps the position from moving back if an older report arrives late.
    binding->position = std::max(binding->position, position);
    return true;
}

void FileStore::FindExpired(Clock::time_point now, std::chrono::seconds unused,
                            const std::function<bool(int)>& connected, std::vector<int>& expired,
                            std::vector<int>& stalled, std::vector<int>& slow)
{
    for (auto& entry : m_bindings)
    {
        Binding& binding = entry.second;
        if (binding.connectionid == 0)
        {
            // Unserved registrations expire once they have waited `unused` since they were
            // registered.
            if (now - binding.registered >= unused)
                expired.push_back(entry.first);
            continue;
        }
        if (!connected(binding.connectionid))
        {
            expired.push_back(entry.first);
            continue;
        }
        // No byte has moved for `unused`, so the transfer is reported as stalled rather than
        // judged on its rate.
        if (now - binding.moved >= unused)
        {
            stalled.push_back(entry.first);
            continue;
        }
        // The rate is judged only after a window of at least `unused`.
        if (now - binding.rateStart < unused)
            continue;
        const ServerFileTransfer* transfer = Find(entry.first);
        const int64_t left = transfer == nullptr ? 0 : transfer->filesize - binding.rateStartPosition;
        // With unused = 60 s the window needs 61,440 bytes, or fewer if fewer are left: a
        // 10,000-byte file measured from position 0 needs only 10,000.
        const int64_t wanted = std::min(left, MIN_BYTES_PER_SECOND * static_cast<int64_t>(unused.count()));
        if (binding.position - binding.rateStartPosition < wanted)
        {
            slow.push_back(entry.first);
            continue;
        }
        // Only transfers that are fast enough restart their window. Slow ones keep it, so the
        // caller can still see from where and when they were measured.
        binding.rateStart = now;
        binding.rateStartPosition = binding.position;
    }
}

FileStore::UnreferencedFiles FileStore::FindUnreferencedFiles(const std::string& filesroot,
                                                              const std::set<std::string>& referenced)
{
    // Cleared first, so an empty root or a folder that cannot be opened leaves nothing counted.
    m_unreferencedFiles.clear();
    m_nUnreferencedBytes = 0;
    if (filesroot.empty())
        return UnreferencedFiles();
    ACE_Dirent folder;
    if (folder.open(filesroot.c_str()) != 0)
        return UnreferencedFiles();
    for (ACE_DIRENT* entry = folder.read(); entry != nullptr; entry = folder.read())
    {
        const std::string name = entry->d_name;
        ACE_stat info;
        // lstat does not follow links, so only regular files that are directly in the root are
        // counted.
        if (IsStoredFileName(name) && referenced.count(name) == 0 &&
            ::lstat(DataFilePath(filesroot, name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            m_unreferencedFiles[name] = info.st_size;
            m_nUnreferencedBytes = AddSaturated(m_nUnreferencedBytes, info.st_size);
        }
    }
    return GetUnreferencedFiles();
}

FileStore::UnreferencedFiles FileStore::GetUnreferencedFiles() const
{
    UnreferencedFiles files;
    for (const auto& entry : m_unreferencedFiles)
        files.names.push_back(entry.first);
    files.bytes = m_nUnreferencedBytes;
    return files;
}

void FileStore::RecheckUnreferencedFiles(const std::string& filesroot)
{
    // The check runs once every UNREFERENCED_CHECK_TICKS calls, and the counter only advances
    // while some file is listed.
    if (m_unreferencedFiles.empty() || ++m_nUnreferencedCheckTicks < UNREFERENCED_CHECK_TICKS)
        return;
    m_nUnreferencedCheckTicks = 0;
    int gone = 0;
    int64_t freed = 0;
    for (auto entry = m_unreferencedFiles.begin(); entry != m_unreferencedFiles.end();)
    {
        ACE_stat info;
        // A name that is no longer a regular file, whether removed or replaced, stops counting.
        if (::lstat(DataFilePath(filesroot, entry->first).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            ++entry;
            continue;
        }
        ++gone;
        freed = AddSaturated(freed, entry->second);
        entry = m_unreferencedFiles.erase(entry);
    }
    if (gone == 0)
        return;
    // The total is summed again from the files that remain rather than reduced by `freed`.
    m_nUnreferencedBytes = 0;
    for (const auto& entry : m_unreferencedFiles)
        m_nUnreferencedBytes = AddSaturated(m_nUnreferencedBytes, entry.second);
    LogInfo(std::to_string(gone) + " stored file" + (gone == 1 ? "" : "s") + " that no channel named " +
            (gone == 1 ? "is" : "are") + " gone from " + filesroot + ": " + std::to_string(freed) +
            " bytes no longer counted in the disk usage.");
}

} // namespace server
} // namespace velmoran
