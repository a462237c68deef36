#ifndef VELMORAN_SERVER_TRANSFERCONNECTION_H
#define VELMORAN_SERVER_TRANSFERCONNECTION_H

#include "core/CmdError.h"
#include "core/SocketFileSplice.h"

#include <ace/FILE_IO.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

namespace velmoran {
namespace server {

class ServerNode;
class ServerUser;

// The file-transfer role of a connection: after "sendfile" or "recvfile"
// the raw bytes of one registered transfer go between the connection's
// socket and the transfer's file here, with no line cut from them. Owned
// by the connection's ServerUser; runs on the command reactor's thread.
class TransferConnection
{
public:
    static const int FILE_BUFFER_SIZE = 0x10000;
    // An upload's read per reactor pass: fewer passes, reads and file
    // writes for the same bytes.
    static const size_t FILE_RECV_BUFFER_SIZE = 0x80000;

    // `node` may be null for a connection no node serves (a test's).
    TransferConnection(ServerUser& connection, ServerNode* node);

    TransferConnection(const TransferConnection&) = delete;
    TransferConnection& operator=(const TransferConnection&) = delete;

    // Raw bytes flow (an upload from "sendfile" on, a download from
    // "filedeliver" on).
    bool IsActive() const { return m_bFileTransfer; }
    bool IsInbound() const { return m_bInbound; }
    // Raw bytes for the file come from the peer now.
    bool IsReceiving() const { return m_bFileTransfer && m_bInbound; }
    // Raw file bytes go to the peer now: no line may be written among them.
    bool IsSending() const { return m_bFileTransfer && !m_bInbound; }
    // A transfer has been started on this connection at some time.
    bool HasCarried() const { return m_bCarried; }
    int GetTransferID() const { return m_nTransferID; }
    int64_t GetFileSize() const { return m_nFileSize; }

    // "sendfile": binds the upload `transferid` to this connection and
    // answers "filedeliver"; an empty file completes at once.
    CmdError StartUpload(int transferid, bool& keep);
    // "recvfile": binds the download `transferid` and answers "fileready".
    CmdError StartDownload(int transferid);
    // "filedeliver": whether the download prepared here may start.
    bool IsDownloadPrepared() const;
    // Starts sending the prepared download's bytes.
    void StartSending();

    void ReceiveFileData(const char* data, int len, bool& keep);
    // Moves an upload's bytes from the socket to its file where the socket
    // allows (StreamListener::ReceiveFromSocket).
    ssize_t ReceiveFromSocket(ACE_HANDLE socket, bool& keep);
    // Sends the next share of a download; OnSendReady brings the next.
    void SendFileData();
    // Ends the transfer; an unfinished upload leaves no file.
    void Close();

private:
    // Bytes of an upload are in its file: stores it once they are all there.
    void UploadDataWritten();

    ServerUser& m_connection;
    ServerNode* m_pServerNode;
    bool m_bFileTransfer = false;
    bool m_bCarried = false;
    bool m_bInbound = false;
    int m_nTransferID = 0;
    ACE_FILE_IO m_file;
    // An upload's bytes go from the socket to its file by this where the
    // socket allows.
    SocketFileSplice m_splice;
    int64_t m_nFileSize = 0;
    std::unique_ptr<char[]> m_readBuffer;
};

} // namespace server
} // namespace velmoran

#endif
