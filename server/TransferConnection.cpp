#include "server/TransferConnection.h"

#include "core/Log.h"
#include "core/ScopedLogCharge.h"
#include "core/vqassert.h"
#include "server/ServerNode.h"
#include "server/ServerUser.h"

#include <algorithm>
#include <cerrno>

namespace velmoran {
namespace server {

namespace {

// What a download sends by sendfile per reactor pass: as much as the
// outgoing queue would hold.
const int64_t FILE_SEND_SHARE = StreamHandler::MAX_QUEUED_BYTES;

} // namespace

TransferConnection::TransferConnection(ServerUser& connection, ServerNode* node)
    : m_connection(connection), m_pServerNode(node)
{
}

CmdError TransferConnection::StartUpload(int transferid, bool& keep)
{
    Close();
    ServerFileTransfer transfer;
    CmdError err = m_pServerNode->StartFileTransfer(m_connection, transferid, true, transfer, m_file);
    if (err != VQ3_SUCCESS)
        return err;
    m_bFileTransfer = true;
    m_bCarried = true;
    m_bInbound = true;
    m_nFileSize = transfer.filesize;
    m_nTransferID = transferid;
    m_connection.GetStream()->SetRecvBufferSize(FILE_RECV_BUFFER_SIZE);
    if (m_nFileSize > 0)
        m_splice.Open();
    // The socket's buffers stay with the kernel's tuning: a fixed 64 KiB
    // window throttles every transfer, most of all over a long path.
    m_connection.DoFileDeliver(transfer);
    if (m_nFileSize == 0)
        ReceiveFileData(nullptr, 0, keep); // no bytes to wait for: complete now
    return VQ3_SUCCESS;
}

CmdError TransferConnection::StartDownload(int transferid)
{
    Close();
    ServerFileTransfer transfer;
    CmdError err = m_pServerNode->StartFileTransfer(m_connection, transferid, false, transfer, m_file);
    if (err != VQ3_SUCCESS)
        return err;
    if (!m_readBuffer)
        m_readBuffer.reset(new char[FILE_BUFFER_SIZE]);
    m_bCarried = true;
    m_bInbound = false;
    m_nFileSize = transfer.filesize;
    m_nTransferID = transferid;
    m_connection.DoFileReady();
    return VQ3_SUCCESS;
}

bool TransferConnection::IsDownloadPrepared() const
{
    return m_nTransferID != 0 && !m_bInbound && m_file.get_handle() != ACE_INVALID_HANDLE;
}

void TransferConnection::StartSending()
{
    m_bFileTransfer = true;
    SendFileData();
}

void TransferConnection::ReceiveFileData(const char* data, int len, bool& keep)
{
    if (m_file.get_handle() == ACE_INVALID_HANDLE || !m_bInbound || len < 0)
    {
        VQFAIL("m_file.get_handle() != ACE_INVALID_HANDLE");
        keep = false;
        return;
    }
    const ACE_OFF_T written = m_file.tell();
    // Bytes past the registered size void the upload: nothing of it is kept.
    if (written < 0 || len > m_nFileSize - written)
    {
        Close();
        keep = false;
        return;
    }
    if (len > 0 && m_file.send_n(data, static_cast<size_t>(len)) != static_cast<ssize_t>(len))
    {
        LogError("Failed to write uploaded data of transfer " + std::to_string(m_nTransferID));
        Close();
        keep = false;
        return;
    }
    UploadDataWritten();
}

ssize_t TransferConnection::ReceiveFromSocket(ACE_HANDLE socket, bool& keep)
{
    if (!m_bFileTransfer || !m_bInbound || !m_splice.IsOpen() || m_file.get_handle() == ACE_INVALID_HANDLE)
        return StreamListener::RECEIVE_AS_USUAL;
    // Completing may end this connection and the node's reference with it.
    ServerUserPtr self = m_connection.weak_from_this().lock();
    const ScopedLogCharge charge(m_connection.GetLogCharge());
    const ACE_OFF_T written = m_file.tell();
    if (written < 0)
        return StreamListener::RECEIVE_AS_USUAL; // the usual path gives up the upload
    // One byte more than is due, as a read would take it: a sender of too
    // many bytes voids its upload.
    bool stored = true;
    const ssize_t n = m_splice.Move(socket, m_file.get_handle(), static_cast<size_t>(m_nFileSize - written) + 1, stored);
    if (n < 0 && errno == EINVAL)
    {
        m_splice.Close();
        return StreamListener::RECEIVE_AS_USUAL;
    }
    if (n <= 0)
        return n;
    if (n > m_nFileSize - written)
    {
        Close();
        keep = false;
        return n;
    }
    if (!stored)
    {
        LogError("Failed to write uploaded data of transfer " + std::to_string(m_nTransferID));
        Close();
        keep = false;
        return n;
    }
    UploadDataWritten();
    return n;
}

void TransferConnection::UploadDataWritten()
{
    m_pServerNode->FileTransferMoved(m_nTransferID, m_file.tell());
    if (m_file.tell() < m_nFileSize)
        return;

    // Complete: the file is stored before the client hears of it.
    const int transferid = m_nTransferID;
    VQASSERT(transferid);
    m_file.close();
    Close();
    CmdError err = m_pServerNode->FileTransferCompleted(transferid);
    if (err == VQ3_SUCCESS)
        m_connection.DoFileCompleted();
    else
        m_connection.DoError(err);
}

void TransferConnection::SendFileData()
{
    if (m_file.get_handle() == ACE_INVALID_HANDLE)
    {
        VQFAIL("m_file.get_handle() != ACE_INVALID_HANDLE");
        return;
    }
    if (!m_readBuffer)
    {
        VQFAIL("m_readBuffer");
        return;
    }
    if (m_bInbound)
    {
        VQFAIL("m_bInbound == false");
        return;
    }

    // The data file is shorter than its record: the client must not take
    // what it got for the whole file.
    auto endedEarly = [this] {
        LogError("Data file of transfer " + std::to_string(m_nTransferID) + " ended early");
        Close();
        m_connection.Disconnect(true);
    };
    for (StreamHandler* stream = m_connection.GetStream(); stream != nullptr; stream = m_connection.GetStream())
    {
        const ACE_OFF_T sent = m_file.tell();
        if (sent >= m_nFileSize)
        {
            // The last byte is out or queued: the connection goes back to lines.
            const int transferid = m_nTransferID;
            Close();
            m_pServerNode->FileTransferCompleted(transferid);
            return;
        }
        if (sent < 0)
        {
            endedEarly();
            return;
        }
        if (stream->msg_queue()->is_empty())
        {
            // Straight from the page cache, one share per reactor pass;
            // OnSendReady brings the next.
            const size_t share = static_cast<size_t>(std::min<int64_t>(m_nFileSize - sent, FILE_SEND_SHARE));
            const ssize_t n = stream->SendFile(m_file.get_handle(), share);
            if (n == 0)
            {
                endedEarly();
                return;
            }
            if (n > 0)
                m_pServerNode->FileTransferMoved(m_nTransferID, m_file.tell());
            if (n > 0 && sent + n >= m_nFileSize)
                continue;
            if (n > 0 || errno == EAGAIN)
                return;
            // sendfile cannot serve this file or socket: the queued blocks
            // can, or they meet the socket's error there.
        }
        // A full queue calls OnSendReady once it has drained.
        if (stream->msg_queue()->is_full())
            return;
        const size_t block = static_cast<size_t>(std::min<int64_t>(m_nFileSize - sent, FILE_BUFFER_SIZE));
        const ssize_t n = m_file.recv(m_readBuffer.get(), block);
        if (n <= 0)
        {
            endedEarly();
            return;
        }
        if (stream->SendData(m_readBuffer.get(), static_cast<int>(n), &ACE_Time_Value::zero) < 0)
        {
            m_file.seek(-static_cast<ACE_OFF_T>(n), SEEK_CUR);
            return;
        }
        // Taken by a queue that the client keeps draining.
        m_pServerNode->FileTransferMoved(m_nTransferID, m_file.tell());
    }
}

void TransferConnection::Close()
{
    if (m_file.get_handle() != ACE_INVALID_HANDLE)
    {
        // An upload still open here did not finish: it leaves nothing.
        if (m_bInbound)
            m_file.remove();
        else
            m_file.close();
    }
    m_splice.Close();
    // An upload's larger reads end with it.
    if (m_bInbound && m_connection.GetStream() != nullptr)
        m_connection.GetStream()->SetRecvBufferSize(StreamHandler::RECV_BUFFER_SIZE);
    m_nTransferID = 0;
    m_bFileTransfer = false;
    m_bInbound = false;
    m_nFileSize = 0;
}

} // namespace server
} // namespace velmoran
