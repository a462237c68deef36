#include "client/FileNode.h"

#include "client/ClientListener.h"
#include "client/RegularFile.h"
#include "client/TextConversion.h"
#include "client/WireValues.h"
#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/vqassert.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Synch_Options.h>
#include <ace/Thread.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace velmoran {
namespace client {

namespace {

const int START_TIMER_ID = 1;
const int IDLE_TIMER_ID = 2;
// A download reads this much per reactor pass; bulk data pays the per-pass
// costs less often.
const size_t RAW_RECV_SIZE = 0x80000;
const int TEMP_NAME_ATTEMPTS = 100;
// A download claims its file's blocks this far ahead of the bytes received.
const int64_t RESERVE_STEP = 0x800000;

bool SameName(const std::string& a, const char* b);

// The transfer's connection. A connect that runs out of time reaches the
// handler as a timeout: that is the connection's end, reported through
// OnClosed like any other.
class TransferStream : public StreamHandler
{
public:
    using StreamHandler::StreamHandler;
    int handle_timeout(const ACE_Time_Value&, const void*) override { return -1; }
};

} // namespace

std::string LocalPathBytes(const std::wstring& path)
{
    return WideToUtf8(path);
}

namespace {

bool SameName(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
    {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && !b[i];
}

// Puts the finished download in place; with `replace` false an existing
// file is kept and the move fails with EEXIST.
bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace)
{
    if (replace)
        return ::rename(from.c_str(), to.c_str()) == 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without that rename: a link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

FileNode::FileNode(const ACE_INET_Addr& server, const ServerFileTransfer& transfer, FileTransferListener* listener,
                   int connectTimeoutSec, int idleTimeoutSec)
    : m_pReactor(new ACE_Reactor(new ACE_Select_Reactor, true))
    , m_connector(m_pReactor.get())
    , m_serverAddr(server)
    , m_nConnectTimeoutSec(connectTimeoutSec)
    , m_nIdleTimeoutSec(std::max(idleTimeoutSec, 1))
    , m_transfer(transfer)
    , m_bInbound(transfer.inbound)
    , m_nTransferID(transfer.transferid)
    , m_localPath(LocalPathBytes(transfer.localfile))
    , m_pListener(listener)
    , m_pStream(nullptr)
    , m_bConnected(false)
    , m_bTimerPending(false)
    , m_bFinished(false)
    , m_nBufferStart(0)
    , m_nBufferEnd(0)
    , m_file(-1)
    , m_nFileSize(transfer.filesize)
    , m_nListedSize(transfer.inbound ? transfer.listedsize : -1)
    , m_nPosition(0)
    , m_nReserved(0)
    , m_bBinaryMode(false)
    , m_bCompleted(false)
    , m_nTransferred(0)
    , m_nCompletedSize(0)
{
}

FileNode::~FileNode()
{
    Stop();
}

bool FileNode::Launch()
{
    if (m_thread.joinable())
    {
        VQFAIL("threadgrp_<0");
        return false;
    }
    // Scheduled before the loop runs, so the first pass finds it.
    TimerHandler* timer = new TimerHandler(this, START_TIMER_ID, 0);
    if (m_pReactor->schedule_timer(timer, nullptr, ACE_Time_Value(0, 1)) < 0)
    {
        VQFAIL("timerid_>=0");
        delete timer;
        return false;
    }
    m_bTimerPending = true;
    try
    {
        m_thread = std::thread(&FileNode::RunLoop, this);
    }
    catch (const std::system_error&)
    {
        VQFAIL("threadgrp_>=0");
        return false;
    }
    return true;
}

void FileNode::RunLoop()
{
    m_pReactor->owner(ACE_Thread::self());
    m_pReactor->run_reactor_event_loop();
}

void FileNode::Stop()
{
    if (m_thread.joinable())
    {
        m_pReactor->end_reactor_event_loop();
        m_thread.join();
    }
    // The node's thread is gone: what it left is ours to close.
    m_pListener = nullptr;
    if (StreamHandler* stream = m_pStream)
    {
        m_pStream = nullptr;
        stream->SetListener(nullptr);
        if (m_bConnected)
            m_pReactor->remove_handler(stream, ACE_Event_Handler::ALL_EVENTS_MASK);
        else
            m_connector.close();
        m_bConnected = false;
    }
    m_bBinaryMode = false;
    CloseFile();
    DiscardTempFile();
}

int64_t FileNode::GetTransferred() const
{
    if (m_bCompleted)
        return m_nCompletedSize;
    return m_nTransferred;
}

ServerFileTransfer FileNode::GetTransfer() const
{
    std::lock_guard<std::mutex> lock(m_transferMutex);
    return m_transfer;
}

int FileNode::OnTimer(int timerId, int)
{
    if (timerId == IDLE_TIMER_ID)
    {
        // An ended transfer's connection still draining its last line goes
        // at the idle limit at the latest.
        if (m_bFinished && !m_bCloseWhenSent)
            return -1;
        if (std::chrono::steady_clock::now() - m_lastActivity < std::chrono::seconds(m_nIdleTimeoutSec))
            return 0;
        m_bCloseWhenSent = false;
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
        CloseConnection();
        return -1;
    }
    m_bTimerPending = false;
    OpenTransfer();
    return -1;
}

void FileNode::OpenTransfer()
{
    if (m_file != -1)
        VQFAIL("file_.get_handle() == ACE_INVALID_HANDLE");
    if (!(m_bInbound ? OpenDownloadFile() : OpenUploadFile()))
        return;
    Connect();
}

bool FileNode::OpenUploadFile()
{
    // A pipe put in the file's place would hold this thread, and the
    // owner's Stop with it.
    m_file = OpenRegularFile(m_localPath.c_str());
    if (m_file == -1)
    {
        CloseFile();
        Fail(VQ3_ERR_OPENFILE_FAILED);
        return false;
    }
    return true;
}

bool FileNode::OpenDownloadFile()
{
    ServerFileTransfer transfer = GetTransfer();
    struct stat info;
    if (!transfer.replace && ::lstat(m_localPath.c_str(), &info) == 0)
    {
        Fail(VQ3_ERR_FILE_EXISTS);
        return false;
    }
    // The bytes go to a name of their own beside the file, which takes the
    // file's name only once they have all come. A short name: one built on
    // the file's own would pass the file system's limit for a long one.
    const size_t slash = m_localPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : m_localPath.substr(0, slash + 1);
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && m_file == -1; ++attempt)
    {
        char temp[32];
        std::snprintf(temp, sizeof temp, "download-%08x.part", static_cast<unsigned>(random()));
        const std::string name = folder + temp;
        m_file = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_file != -1)
            m_tempPath = name;
        else if (errno != EEXIST)
            break;
    }
    if (m_file == -1)
    {
        Fail(VQ3_ERR_OPENFILE_FAILED);
        return false;
    }
    return true;
}

void FileNode::Connect()
{
    m_pStream = new TransferStream(m_pReactor.get());
    m_pStream->SetListener(this);
    StreamHandler* handler = m_pStream;
    ACE_Synch_Options options(ACE_Synch_Options::USE_REACTOR | ACE_Synch_Options::USE_TIMEOUT,
                              ACE_Time_Value(m_nConnectTimeoutSec));
    if (m_connector.connect(handler, m_serverAddr, options) == -1 && errno != EWOULDBLOCK && errno != EINPROGRESS)
    {
        // The connector has closed the handler, which told OnClosed.
        m_pStream = nullptr;
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
    }
}

void FileNode::OnOpened()
{
    m_bConnected = true;
    m_lastActivity = std::chrono::steady_clock::now();
    // Checked a few times per limit; a timer that cannot start leaves the
    // transfer as it was without one.
    const int checkMsec = std::min(1000, m_nIdleTimeoutSec * 250);
    TimerHandler* timer = new TimerHandler(this, IDLE_TIMER_ID, 0);
    const ACE_Time_Value interval(checkMsec / 1000, (checkMsec % 1000) * 1000);
    if (m_pReactor->schedule_timer(timer, nullptr, interval, interval) < 0)
    {
        VQFAIL("idle timer");
        delete timer;
    }
}

void FileNode::OnClosed()
{
    m_pStream = nullptr;
    m_bConnected = false;
    m_bBinaryMode = false;
    Fail(VQ3_ERR_FILETRANSFER_FAILED);
}

void FileNode::OnReceive(const char* data, int len, bool& keep)
{
    if (len <= 0 || m_bFinished)
        return; // the outcome is told: nothing that comes now matters
    m_lastActivity = std::chrono::steady_clock::now();
    if (m_bBinaryMode && m_bInbound)
    {
        ReceiveFileData(data, static_cast<size_t>(len), keep);
        return;
    }

    m_text.append(data, static_cast<size_t>(len));
    size_t pos = 0;
    std::string line;
    while (keep && !m_bFinished && ExtractCommandLine(m_text, pos, line))
    {
        ProcessCommand(line, keep);
        if (keep && m_bBinaryMode && m_bInbound)
        {
            // The file's bytes may follow their announcement in one read.
            const std::string rest = m_text.substr(pos);
            m_text.clear();
            if (!rest.empty())
                ReceiveFileData(rest.data(), rest.size(), keep);
            return;
        }
    }
    m_text.erase(0, pos);
    if (m_text.size() > MAX_LINE_LENGTH)
    {
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
        keep = false;
    }
}

void FileNode::ProcessCommand(const std::string& line, bool& keep)
{
    std::string cmd;
    if (!GetCommand(line, cmd))
        return;
    if (SameName(cmd, "error"))
    {
        int number = VQ3_ERR_FILETRANSFER_FAILED;
        GetProperty(line, "number", number);
        Fail(number);
        keep = false;
    }
    else if (SameName(cmd, "welcome"))
        OnWelcome();
    else if (SameName(cmd, "filedeliver"))
        OnFileDeliver(line, keep);
    else if (SameName(cmd, "fileready"))
        OnFileReady(line, keep);
    else if (SameName(cmd, "filecompleted"))
        OnFileCompleted();
}

void FileNode::OnWelcome()
{
    std::string line = m_bInbound ? "recvfile" : "sendfile";
    AppendProperty("transferid", m_nTransferID, line);
    SendCommand(line + "\r\n");
}

void FileNode::OnFileReady(const std::string& line, bool& keep)
{
    if (!m_bInbound || m_bBinaryMode || m_file == -1)
        return;
    int transferid = 0;
    if (GetProperty(line, "transferid", transferid) && transferid != m_nTransferID)
        VQFAIL("transfer_.transferid == transferid");
    int64_t filesize = -1;
    // Read as a size, not as the core reads integers: one past 64 bits would
    // saturate into a size to wait for for good, and one without a number is 0.
    if (WireValues::GetSize(Utf8ToWide(line), L"filesize", filesize) != WireValues::VALID ||
        ::ftruncate(m_file, 0) != 0)
    {
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
        keep = false;
        return;
    }
    if (m_nListedSize >= 0 && filesize != m_nListedSize)
    {
        // Not the file the user chose: a server announcing more would have
        // the disk filled on its word.
        VQFAIL("fileready filesize == listed filesize");
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
        keep = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_transferMutex);
        m_transfer.filesize = filesize;
    }
    m_nFileSize = filesize;
    m_nPosition = 0;
    m_nTransferred = 0;
    m_nReserved = 0;
    ReserveAhead();
    m_bBinaryMode = true;
    if (m_pStream)
        m_pStream->SetRecvBufferSize(RAW_RECV_SIZE);
    if (filesize > 0)
        m_splice.Open();
    if (m_pListener)
        m_pListener->OnFileTransferBegin(m_nTransferID);
    SendCommand("filedeliver\r\n");
    if (m_nFileSize == 0)
        CompleteDownload();
}

bool FileNode::ReceiveFileData(const char* data, size_t len, bool& keep)
{
    const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), m_nFileSize - m_nPosition));
    size_t written = 0;
    while (written < take)
    {
        ssize_t n = ::write(m_file, data + written, take - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            Fail(VQ3_ERR_OPENFILE_FAILED);
            keep = false;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return FileDataWritten(take);
}

bool FileNode::FileDataWritten(size_t len)
{
    m_nPosition += static_cast<int64_t>(len);
    m_nTransferred = m_nPosition;
    if (m_nPosition == m_nFileSize)
    {
        CompleteDownload();
        return false;
    }
    if (m_nReserved - m_nPosition < RESERVE_STEP / 2)
        ReserveAhead();
    return true;
}

void FileNode::ReserveAhead()
{
    // The blocks are claimed a step ahead of the bytes rather than as every
    // write comes, and never all at once: the disk follows what the server
    // has sent, however large a size it announced, and the file's size is
    // what has come. A file system that cannot claim blocks goes on without.
    const int64_t until = std::min(m_nFileSize, m_nPosition + RESERVE_STEP);
    if (until <= m_nReserved)
        return;
    ::fallocate(m_file, FALLOC_FL_KEEP_SIZE, m_nReserved, until - m_nReserved);
    m_nReserved = until;
}

ssize_t FileNode::ReceiveFromSocket(ACE_HANDLE socket, bool& keep)
{
    if (!m_bBinaryMode || !m_bInbound || m_bFinished || !m_splice.IsOpen())
        return RECEIVE_AS_USUAL;
    // Never past the file's end: what follows it is not the file's.
    bool written = true;
    const ssize_t n =
        m_splice.Move(socket, m_file, static_cast<size_t>(m_nFileSize - m_nPosition), written);
    if (n < 0 && errno == EINVAL)
    {
        m_splice.Close();
        return RECEIVE_AS_USUAL;
    }
    if (n <= 0)
        return n;
    m_lastActivity = std::chrono::steady_clock::now();
    if (!written)
    {
        Fail(VQ3_ERR_OPENFILE_FAILED);
        keep = false;
        return n;
    }
    FileDataWritten(static_cast<size_t>(n));
    return n;
}

void FileNode::CompleteDownload()
{
    m_bBinaryMode = false;
    m_splice.Close();
    if (m_pStream)
        m_pStream->SetRecvBufferSize(StreamHandler::RECV_BUFFER_SIZE);
    const bool closed = ::close(m_file) == 0;
    m_file = -1;
    const bool replace = GetTransfer().replace;
    if (!closed || !MoveIntoPlace(m_tempPath, m_localPath, replace))
    {
        Fail(closed && errno == EEXIST ? VQ3_ERR_FILE_EXISTS : VQ3_ERR_OPENFILE_FAILED);
        return;
    }
    m_tempPath.clear();
    Complete();
}

void FileNode::OnFileDeliver(const std::string& line, bool& keep)
{
    if (m_bInbound || m_bBinaryMode || m_file == -1)
        return;
    int64_t filesize = -1;
    if (GetProperty(line, "filesize", filesize) && filesize != m_nFileSize)
        VQFAIL("filesize == transfer_.filesize");
    if (!m_pStream || ::lseek(m_file, 0, SEEK_SET) != 0)
    {
        VQFAIL("streamhandler_");
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
        keep = false;
        return;
    }
    if (!m_pBuffer)
        m_pBuffer.reset(new char[BLOCK_SIZE]);
    m_nBufferStart = m_nBufferEnd = 0;
    m_bBinaryMode = true;
    m_pStream->ResetBytesSent();
    m_nPosition = 0;
    m_nTransferred = 0;
    if (m_pListener)
        m_pListener->OnFileTransferBegin(m_nTransferID);
    SendFileData();
}

void FileNode::SendFileData()
{
    if (m_file == -1 || !m_bBinaryMode || !m_pStream)
    {
        VQFAIL("file_.get_handle() != ACE_INVALID_HANDLE");
        return;
    }
    if (!SendFileBlocks())
        return;
    if (m_pStream)
        m_nTransferred = static_cast<int64_t>(m_pStream->GetBytesSent());
    if (m_nPosition >= m_nFileSize)
    {
        m_bBinaryMode = false;
        CloseFile();
    }
}

// False when the transfer failed on the way.
bool FileNode::SendFileBlocks()
{
    // Read into a buffer that stays in the cache and sent from there: the
    // receiver then copies fresh bytes, where bytes handed over by
    // sendfile reach it cold from the page cache (twice its cost on
    // loopback).
    while (m_nPosition < m_nFileSize && m_pStream)
    {
        if (m_nBufferStart == m_nBufferEnd)
        {
            const size_t left = static_cast<size_t>(m_nFileSize - m_nPosition);
            const ssize_t n = ::pread(m_file, m_pBuffer.get(), std::min(left, BLOCK_SIZE), m_nPosition);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the file ended before its size
            m_nBufferStart = 0;
            m_nBufferEnd = static_cast<size_t>(n);
        }
        const ssize_t n = m_pStream->SendDirect(m_pBuffer.get() + m_nBufferStart, m_nBufferEnd - m_nBufferStart);
        if (n > 0)
        {
            m_nBufferStart += static_cast<size_t>(n);
            m_nPosition += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EBUSY || errno == EINTR))
            return true; // OnSendReady goes on
        Fail(VQ3_ERR_FILETRANSFER_FAILED);
        CloseConnection();
        return false;
    }
    if (m_nPosition < m_nFileSize && m_pStream)
    {
        // The local file no longer holds what was registered.
        Fail(VQ3_ERR_OPENFILE_FAILED);
        CloseConnection();
        return false;
    }
    return true;
}

void FileNode::OnSendReady()
{
    if (m_bCloseWhenSent)
    {
        m_bCloseWhenSent = false;
        CloseConnection();
        return;
    }
    if (m_bInbound || !m_bBinaryMode)
        return;
    if (m_pStream)
        m_nTransferred = static_cast<int64_t>(m_pStream->GetBytesSent());
    if (m_nTransferred != m_nLastSent)
    {
        m_nLastSent = m_nTransferred;
        m_lastActivity = std::chrono::steady_clock::now();
    }
    if (m_nPosition < m_nFileSize)
        SendFileData();
}

void FileNode::OnFileCompleted()
{
    if (m_bInbound)
        return;
    if (m_bBinaryMode)
        VQFAIL("binarymode_ == false");
    m_bBinaryMode = false;
    CloseFile();
    Complete();
}

bool FileNode::SendCommand(const std::string& line)
{
    if (!m_pStream || m_pStream->SendData(line.data(), static_cast<int>(line.size()), &ACE_Time_Value::zero) < 0)
    {
        VQFAIL("ret>=0");
        return false;
    }
    return true;
}

void FileNode::Complete()
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    m_nCompletedSize = m_nFileSize;
    m_bCompleted = true;
    EndConnection();
    FileTransferListener* listener = m_pListener;
    m_pListener = nullptr;
    if (listener)
        listener->OnFileTransferCompleted(m_nTransferID);
}

void FileNode::Fail(int errnum)
{
    m_bBinaryMode = false;
    CloseFile();
    DiscardTempFile();
    if (m_bFinished)
        return;
    m_bFinished = true;
    EndConnection();
    FileTransferListener* listener = m_pListener;
    m_pListener = nullptr;
    if (listener)
        listener->OnFileTransferFailed(m_nTransferID, errnum);
}

void FileNode::CloseConnection()
{
    if (m_pStream && m_bConnected)
        m_pStream->Close();
}

void FileNode::EndConnection()
{
    // The server keeps a finished transfer's connection until it drops it
    // as idle; the transfer has no more use for it. A line still queued
    // (the "filedeliver" of an empty download) goes first.
    if (!m_pStream || !m_bConnected)
        return;
    if (m_pStream->msg_queue()->is_empty())
        m_pStream->Close();
    else
        m_bCloseWhenSent = true;
}

void FileNode::CloseFile()
{
    m_splice.Close();
    if (m_file != -1)
        ::close(m_file);
    m_file = -1;
}

void FileNode::DiscardTempFile()
{
    if (m_tempPath.empty())
        return;
    ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
}

} // namespace client
} // namespace velmoran
