#ifndef VELMORAN_CLIENT_FILENODE_H
#define VELMORAN_CLIENT_FILENODE_H

#include "client/ServerFileTransfer.h"
#include "core/SocketFileSplice.h"
#include "core/StreamHandler.h"
#include "core/TimerHandler.h"

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ACE_Reactor;

namespace velmoran {
namespace client {

class FileTransferListener;

// A local path as the file system takes it: UTF-8 bytes.
std::string LocalPathBytes(const std::wstring& path);

// One file transfer on a TCP connection of its own: names the transfer
// after the server's welcome, then sends the local file's bytes (upload) or
// receives them into a temporary file beside the local file, which takes
// the local file's name only once every byte has come (download). Runs its
// own reactor on its own thread, so a transfer never holds up the engine;
// the listener is called on that thread and learns at most one outcome.
class FileNode : private StreamListener, private TimerListener
{
public:
    static constexpr int CONNECT_TIMEOUT_SEC = 30;
    // A connected transfer that moves no byte this long has failed: a
    // server that stopped answering must not leave it waiting for ever.
    static constexpr int IDLE_TIMEOUT_SEC = 60;
    // An upload reads and sends this much at a time: large enough that
    // per-call costs vanish, small enough to stay in the cache.
    static constexpr size_t BLOCK_SIZE = 0x40000;
    // A line from the server never gets longer than this.
    static constexpr size_t MAX_LINE_LENGTH = 0x10000;

    FileNode(const ACE_INET_Addr& server, const ServerFileTransfer& transfer, FileTransferListener* listener,
             int connectTimeoutSec = CONNECT_TIMEOUT_SEC, int idleTimeoutSec = IDLE_TIMEOUT_SEC);
    ~FileNode();
    FileNode(const FileNode&) = delete;
    FileNode& operator=(const FileNode&) = delete;

    // Starts the thread; the transfer begins on it. False when it could not.
    bool Launch();
    // Ends the transfer and waits for the thread; never call it from the
    // listener or while holding a lock the listener takes. A download that
    // has not completed leaves no file behind.
    void Stop();

    // Bytes moved so far: the file size once completed, 0 before the raw
    // phase. Any thread.
    int64_t GetTransferred() const;
    bool IsCompleted() const { return m_bCompleted; }
    // A copy of the transfer record (the size is the server's once a
    // download is announced). Any thread.
    ServerFileTransfer GetTransfer() const;

private:
    using Connector = ACE_Connector<StreamHandler, ACE_SOCK_Connector>;

    // StreamListener
    void OnOpened() override;
    void OnClosed() override;
    void OnReceive(const char* data, int len, bool& keep) override;
    void OnSendReady() override;
    ssize_t ReceiveFromSocket(ACE_HANDLE socket, bool& keep) override;
    // TimerListener
    int OnTimer(int timerId, int userData) override;

    void RunLoop();
    void OpenTransfer();
    bool OpenUploadFile();
    bool OpenDownloadFile();
    void Connect();
    void ProcessCommand(const std::string& line, bool& keep);
    void OnWelcome();
    void OnFileReady(const std::string& line, bool& keep);
    void OnFileDeliver(const std::string& line, bool& keep);
    void OnFileCompleted();
    // Writes raw bytes of a download; false when the transfer has ended.
    bool ReceiveFileData(const char* data, size_t len, bool& keep);
    void SendFileData();
    bool SendFileBlocks();
    bool SendCommand(const std::string& line);
    void CompleteDownload();
    void Complete();
    void Fail(int errnum);
    void CloseConnection();
    // Closes the connection once its queued lines have gone.
    void EndConnection();
    void CloseFile();
    void DiscardTempFile();
    // Counts `len` more bytes written; completes the download at its end.
    bool FileDataWritten(size_t len);
    // Claims the download's next blocks on the disk.
    void ReserveAhead();

    std::unique_ptr<ACE_Reactor> m_pReactor;
    Connector m_connector;
    std::thread m_thread;
    const ACE_INET_Addr m_serverAddr;
    const int m_nConnectTimeoutSec;
    const int m_nIdleTimeoutSec;
    // When the connection last moved a byte; the node's thread only.
    std::chrono::steady_clock::time_point m_lastActivity;
    int64_t m_nLastSent = 0;

    mutable std::mutex m_transferMutex;
    ServerFileTransfer m_transfer;
    // The transfer's record fields the node's thread reads without the mutex.
    const bool m_bInbound;
    const int m_nTransferID;
    std::string m_localPath;
    std::string m_tempPath;

    FileTransferListener* m_pListener;
    // Set on the node's thread; gone once the connection has closed.
    StreamHandler* m_pStream;
    bool m_bConnected;
    bool m_bTimerPending;
    // The outcome is decided (and told, when there was a listener).
    bool m_bFinished;
    std::string m_text;
    // An upload's block read from the file; the bytes from start to end
    // have not gone yet.
    std::unique_ptr<char[]> m_pBuffer;
    size_t m_nBufferStart;
    size_t m_nBufferEnd;
    int m_file;
    // A download's bytes go from the socket to the file by this while it
    // is open and the socket allows.
    SocketFileSplice m_splice;
    int64_t m_nFileSize;
    // A download's size in the channel's file list; -1 when unknown.
    const int64_t m_nListedSize;
    int64_t m_nPosition;
    // A download's bytes claimed on the disk so far.
    int64_t m_nReserved;
    // The transfer has ended: the connection closes once the queue drains.
    bool m_bCloseWhenSent = false;

    std::atomic<bool> m_bBinaryMode;
    std::atomic<bool> m_bCompleted;
    std::atomic<int64_t> m_nTransferred;
    std::atomic<int64_t> m_nCompletedSize;
};

} // namespace client
} // namespace velmoran

#endif
