#ifndef VELMORAN_CLIENT_FILETRANSFERS_H
#define VELMORAN_CLIENT_FILETRANSFERS_H

#include "client/ClientListener.h"
#include "client/ServerFileTransfer.h"

#include <ace/INET_Addr.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmoran {
namespace client {

class FileNode;

// The client node's file part: the registrations sent and not yet answered,
// oldest first, matched to the server's answers in order, and the transfers
// they became, each carried out by a file node of its own.
//
// A file node that leaves comes back to the caller through `released`: the
// caller lets go of it only after it has released its own locks, because
// stopping a node waits for its thread, which may be reporting through a
// listener that takes those locks.
class FileTransfers : public FileTransferListener
{
public:
    using FileNodePtr = std::shared_ptr<FileNode>;

    explicit FileTransfers(ClientListener* listener);
    ~FileTransfers();
    FileTransfers(const FileTransfers&) = delete;
    FileTransfers& operator=(const FileTransfers&) = delete;

    // Queues an upload of the local file and builds its registration line
    // (without line end). False, with nothing queued, when the local file
    // cannot be read.
    bool RegisterUpload(const std::wstring& localfile, const std::wstring& channel, int userid,
                        std::wstring& line);
    // Queues a download and builds its line. False, with nothing queued,
    // when the local file exists and `replace` is not set. `listedsize` is
    // the file's size in the channel's list (-1 when unknown): the
    // server's announcement must agree with it.
    bool RegisterDownload(const std::wstring& localfile, const std::wstring& filename, const std::wstring& channel,
                          int userid, bool replace, std::wstring& line, int64_t listedsize = -1);
    // The newest registration's line could not be sent: no answer will come
    // for it.
    void WithdrawLastRegistration();

    // The server's answers, oldest registration first. `server` is where
    // the transfer's connection goes.
    // A transfer that had the same id comes back through `released`.
    // Each returns the key of a value out of range (the answer is then not
    // taken), or null.
    const wchar_t* HandleFileAccepted(const std::wstring& line, const ACE_INET_Addr& server, FileNodePtr& released);
    const wchar_t* HandleFileRejected(const std::wstring& line);
    // An error line: it answers a registration only with the numbers a
    // registration can get (a missing channel, file name or size). True
    // when it did, after the failure is raised.
    bool HandleError(int number);

    // The transfer's record and bytes moved; a completed transfer leaves
    // (through `released`) with this query.
    bool GetFileTransfer(int transferid, ServerFileTransfer& transfer, int64_t& transferred, FileNodePtr& released);
    bool CancelFileTransfer(int transferid, FileNodePtr& released);
    // Drops every registration and transfer without events.
    void Clear(std::vector<FileNodePtr>& released);

    size_t GetPendingCount() const;
    size_t GetTransferCount() const;

    // FileTransferListener: called on the file nodes' threads.
    void OnFileTransferBegin(int transferid) override;
    void OnFileTransferCompleted(int transferid) override;
    void OnFileTransferFailed(int transferid, int errnum) override;

private:
    // The oldest registration, taken off the queue; false when none waits.
    bool TakeOldest(ServerFileTransfer& transfer);

    ClientListener* const m_pListener;
    mutable std::mutex m_mutex;
    std::deque<ServerFileTransfer> m_pending;
    std::map<int, FileNodePtr> m_transfers;
};

} // namespace client
} // namespace velmoran

#endif
