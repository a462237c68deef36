/*
 * Keeps the registrations the client has sent but the server has not yet answered in a queue, and
 * the transfers they became in a map keyed by transfer id, both under one mutex. RegisterUpload
 * and RegisterDownload build a registration line and queue its record. Each answer (accepted,
 * rejected, or a registration error) takes the oldest record off the queue, so answers must match
 * the order in which the lines were sent. An accepted answer becomes a FileNode launched with this
 * object as its listener, which forwards the node's events to the client listener. Nodes leaving
 * the map go back to the caller instead of being destroyed under the mutex.
 */
#include "client/FileTransfers.h"

#include "client/FileNode.h"
#include "client/RegularFile.h"
#include "client/WireValues.h"
#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/vqassert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {
namespace client {

namespace {

// The name a local file gets in the channel: what follows the last
// backslash or slash of its path.
std::wstring ChannelFileName(const std::wstring& localfile)
{
    // Either separator ends the directory part, so L"C:\\docs\\a.txt" gives L"a.txt"; a path
    // ending in a separator gives an empty name, which RegisterUpload refuses.
    const size_t cut = localfile.find_last_of(L"\\/");
    return cut == std::wstring::npos ? localfile : localfile.substr(cut + 1);
}

// The size of a regular file that can be read; -1 otherwise. Called under
// the engine's lock, so it must never wait on what it opens.
int64_t ReadableFileSize(const std::wstring& localfile)
{
    int64_t size = -1;
    // The descriptor is opened only to learn the size and is closed at once.
    const int fd = OpenRegularFile(LocalPathBytes(localfile).c_str(), &size);
    if (fd == -1)
        return -1;
    ::close(fd);
    return size;
}

} // namespace

FileTransfers::FileTransfers(ClientListener* listener)
    : m_pListener(listener)
{
}

FileTransfers::~FileTransfers()
{
    // Clearing into a local vector releases the nodes when it goes out of scope, after Clear has
    // let go of the mutex.
    std::vector<FileNodePtr> released;
    Clear(released);
}

bool FileTransfers::RegisterUpload(const std::wstring& localfile, const std::wstring& channel, int userid,
                                   std::wstring& line)
{
    ServerFileTransfer transfer;
    // A negative size means the file could not be opened, so this returns before anything is
    // queued.
    transfer.filesize = ReadableFileSize(localfile);
    if (transfer.filesize < 0)
        return false;
    transfer.channel = channel;
    transfer.localfile = localfile;
    transfer.filename = ChannelFileName(localfile);
    transfer.userid = userid;
    transfer.inbound = false;
    if (transfer.filename.empty())
        return false;

    line = L"regsendfile";
    AppendProperty(L"filename", transfer.filename, line);
    AppendProperty(L"filesize", transfer.filesize, line);
    AppendProperty(L"channel", transfer.channel, line);
    // The record is queued only after every check has passed, so a false return leaves the queue
    // as it was.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(transfer);
    return true;
}

bool FileTransfers::RegisterDownload(const std::wstring& localfile, const std::wstring& filename,
                                     const std::wstring& channel, int userid, bool replace, std::wstring& line,
                                     int64_t listedsize)
{
    struct stat info;
    // An empty local path is always refused. Without `replace`, any existing entry, a symbolic
    // link included, blocks the download; with it, no check is made.
    if (localfile.empty() || (!replace && ::lstat(LocalPathBytes(localfile).c_str(), &info) == 0))
        return false;
    ServerFileTransfer transfer;
    transfer.channel = channel;
    transfer.localfile = localfile;
    transfer.filename = filename;
    transfer.userid = userid;
    transfer.inbound = true;
    transfer.replace = replace;
    transfer.listedsize = listedsize;

    // Unlike an upload, this line carries no size, because the download's size comes from the
    // server later.
    line = L"regrecvfile";
    AppendProperty(L"filename", transfer.filename, line);
    AppendProperty(L"channel", transfer.channel, line);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(transfer);
    return true;
}

void FileTransfers::WithdrawLastRegistration()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The newest registration is popped because the line just built was the last one pushed; on an
    // empty queue nothing happens.
    if (!m_pending.empty())
        m_pending.pop_back();
}

bool FileTransfers::TakeOldest(ServerFileTransfer& transfer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending.empty())
        return false;
    transfer = m_pending.front();
    m_pending.pop_front();
    return true;
}

const wchar_t* FileTransfers::HandleFileAccepted(const std::wstring& line, const ACE_INET_Addr& server,
                                                 FileNodePtr& released)
{
    int transferid = 0;
    // On a MALFORMED id the answer is refused with the key's name and the queue is untouched. Any
    // other result that is not VALID skips TakeOldest by short-circuit, so the registration stays
    // queued.
    const WireValues::Result id = WireValues::GetId(line, L"transferid", transferid);
    if (id == WireValues::MALFORMED)
        return L"transferid";
    ServerFileTransfer transfer;
    if (id != WireValues::VALID || !TakeOldest(transfer))
        return nullptr;
    transfer.transferid = transferid;
    FileNodePtr node = std::make_shared<FileNode>(server, transfer, this);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] creates the slot when the id is new. A node already holding the id is handed
        // out through `released` rather than destroyed here, since destroying it may wait for its
        // thread.
        FileNodePtr& slot = m_transfers[transferid];
        released = slot;
        slot = node;
    }
    // Launch runs after the mutex is released. On failure the node stays in the map and the
    // failure is reported under the new id.
    if (!node->Launch() && m_pListener)
        m_pListener->OnFileTransferFailed(transferid, VQ3_ERR_FILETRANSFER_FAILED);
    return nullptr;
}

const wchar_t* FileTransfers::HandleFileRejected(const std::wstring& line)
{
    int number = 0;
    // Only a malformed number stops the answer. An absent one leaves `number` at 0, which is then
    // reported.
    if (WireValues::GetCount(line, L"number", number) == WireValues::MALFORMED)
        return L"number";
    ServerFileTransfer transfer;
    if (!TakeOldest(transfer))
        return nullptr;
    // The id passed is 0 because a rejected registration never got a transfer id.
    if (m_pListener)
        m_pListener->OnFileTransferFailed(0, number);
    return nullptr;
}

bool FileTransfers::HandleError(int number)
{
    // Any other error number leaves the queue untouched and returns false, so the caller handles
    // the error elsewhere.
    if (number != VQ3_ERR_MISSING_CHANNEL && number != VQ3_ERR_MISSING_FILENAME &&
        number != VQ3_ERR_MISSING_FILESIZE)
        return false;
    ServerFileTransfer transfer;
    // The error is not claimed when no registration is waiting.
    if (!TakeOldest(transfer))
        return false;
    if (m_pListener)
        m_pListener->OnFileTransferFailed(0, number);
    return true;
}

bool FileTransfers::GetFileTransfer(int transferid, ServerFileTransfer& transfer, int64_t& transferred,
                                    FileNodePtr& released)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_transfers.find(transferid);
    if (found == m_transfers.end())
        return false;
    const FileNodePtr& node = found->second;
    // Completion is read first: a node that completes in between reports
    // its whole size once the query has seen it complete.
    const bool completed = node->IsCompleted();
    transfer = node->GetTransfer();
    transferred = node->GetTransferred();
    if (completed)
    {
        // A completed node leaves the map on the first query that sees it complete, so later
        // queries for the id return false.
        released = node;
        m_transfers.erase(found);
    }
    return true;
}

bool FileTransfers::CancelFileTransfer(int transferid, FileNodePtr& released)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_transfers.find(transferid);
    if (found == m_transfers.end())
        return false;
    // Cancelling only removes the node from the map; the node is stopped when the caller drops
    // `released`.
    released = found->second;
    m_transfers.erase(found);
    return true;
}

void FileTransfers::Clear(std::vector<FileNodePtr>& released)
{
    std::map<int, FileNodePtr> transfers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.clear();
        // The map is swapped out under the lock, and the nodes are handed over after it is
        // released; no listener event is raised.
        transfers.swap(m_transfers);
    }
    for (auto& entry : transfers)
        released.push_back(entry.second);
}

size_t FileTransfers::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

size_t FileTransfers::GetTransferCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers.size();
}

// This runs on a node's thread without taking m_mutex, so the listener may call back into this
// object.
void FileTransfers::OnFileTransferBegin(int transferid)
{
    if (m_pListener)
        m_pListener->OnFileTransferBegin(transferid);
}

void FileTransfers::OnFileTransferCompleted(int transferid)
{
    if (m_pListener)
        m_pListener->OnFileTransferCompleted(transferid);
}

void FileTransfers::OnFileTransferFailed(int transferid, int errnum)
{
    if (m_pListener)
        m_pListener->OnFileTransferFailed(transferid, errnum);
}

} // namespace client
} // namespace velmoran
