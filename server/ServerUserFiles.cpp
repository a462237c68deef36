#include "server/ServerUser.h"

#include "core/Log.h"
#include "core/vqassert.h"
#include "server/ServerNode.h"

#include <algorithm>

namespace velmoran {
namespace server {

void ServerUser::ReceiveFileData(const char* data, int len, bool& keep)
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
        CloseTransfer();
        keep = false;
        return;
    }
    if (len > 0 && m_file.send_n(data, static_cast<size_t>(len)) != static_cast<ssize_t>(len))
    {
        LogError("Failed to write uploaded data of transfer " + std::to_string(m_nTransferID));
        CloseTransfer();
        keep = false;
        return;
    }
    if (written + len < m_nFileSize)
        return;

    // Complete: the file is stored before the client hears of it.
    const int transferid = m_nTransferID;
    VQASSERT(transferid);
    m_file.close();
    CloseTransfer();
    CmdError err = m_pServerNode->FileTransferCompleted(transferid);
    if (err == VQ3_SUCCESS)
        DoFileCompleted();
    else
        DoError(err);
}

void ServerUser::SendFileData()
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

    while (m_stream != nullptr)
    {
        const ACE_OFF_T sent = m_file.tell();
        if (sent >= m_nFileSize)
        {
            // The last byte is queued: the connection goes back to lines.
            const int transferid = m_nTransferID;
            CloseTransfer();
            m_pServerNode->FileTransferCompleted(transferid);
            return;
        }
        // A full queue calls OnSendReady once it has drained.
        if (m_stream->msg_queue()->is_full())
            return;
        const size_t block = static_cast<size_t>(std::min<int64_t>(m_nFileSize - sent, FILE_BUFFER_SIZE));
        const ssize_t n = m_file.recv(m_readBuffer.get(), block);
        if (n <= 0 || sent < 0)
        {
            // The data file is shorter than its record: the client must
            // not take what it got for the whole file.
            LogError("Data file of transfer " + std::to_string(m_nTransferID) + " ended early");
            CloseTransfer();
            Disconnect(true);
            return;
        }
        if (m_stream->SendData(m_readBuffer.get(), static_cast<int>(n), &ACE_Time_Value::zero) < 0)
        {
            m_file.seek(-static_cast<ACE_OFF_T>(n), SEEK_CUR);
            return;
        }
    }
}

void ServerUser::CloseTransfer()
{
    if (m_file.get_handle() != ACE_INVALID_HANDLE)
    {
        // An upload still open here did not finish: it leaves nothing.
        if (m_bInbound)
            m_file.remove();
        else
            m_file.close();
    }
    m_nTransferID = 0;
    m_bFileTransfer = false;
    m_bInbound = false;
    m_nFileSize = 0;
}

} // namespace server
} // namespace velmoran
