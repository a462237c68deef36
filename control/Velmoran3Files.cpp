// The files of the own channel and the transfers of this client.
#include "control/ControlValues.h"
#include "control/Velmoran3.h"

#include "client/ClientNode.h"

using namespace controlvalues;
using velmoran::ChannelFile;
using velmoran::client::ChannelRecord;
using velmoran::client::ClientNode;

namespace {

// A file of the channel's own list (not its sub-channels'), from its record.
bool FindOwnFile(const ChannelRecord& channel, LONG nFileID, ChannelFile& file)
{
    // Linear scan of the record's own files; the first file with a matching ID wins.
    for (const ChannelFile& own : channel.files) {
        if (own.fileid == nFileID) {
            file = own;
            return true;
        }
    }
    return false;
}

// The own channel's path and the name of one of its files, from the records.
bool OwnFileNames(ClientNode& node, LONG nFileID, std::wstring& channelPath, std::wstring& fileName)
{
    // False if the node is in no channel (ID 0), if its channel has no record, or if the file is
    // not in that channel's own list. The file name is converted from UTF-8 to wide text for the
    // node calls.
    ChannelRecord mine;
    ChannelFile file;
    const int myChannelId = node.GetMyChannelID();
    if (myChannelId == 0 || !node.GetChannelRecord(myChannelId, mine) || !FindOwnFile(mine, nFileID, file))
        return false;
    channelPath = mine.path;
    fileName = velmoran::client::Utf8ToWide(file.filename);
    return true;
}

void FillFileInfo(const ChannelFile& file, FileInfo* info)
{
    info->nFileID = file.fileid;
    info->szFileName = AllocUtf8Text(file.filename);
    info->nFileSize = SaturateToLong(file.filesize);
}

} // namespace

// The upload always goes to the node's current channel. It fails when the node is in no channel or
// that channel has no record.
HRESULT CVelmoran3::DoSendFile(BSTR szLocalFilePath, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    ChannelRecord mine;
    const int myChannelId = m_pClientNode->GetMyChannelID();
    if (myChannelId == 0 || !m_pClientNode->GetChannelRecord(myChannelId, mine))
        return S_OK;
    // A reference into the local record, which lives until this method returns.
    const std::wstring& channelPath = mine.path;
    // The node opens the file and reads its size before it registers anything.
    *ret = ToVariantBool(m_pClientNode->DoSendFile(ArgText(szLocalFilePath), channelPath));
    return S_OK;
}

// Only files listed in the node's own channel can be fetched. The ID of a file in another channel
// gives false.
HRESULT CVelmoran3::DoRecvFile(LONG nFileID, BSTR szLocalFilePath, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    std::wstring channelPath, fileName;
    if (!IsConnectedNode(m_pClientNode) || !OwnFileNames(*m_pClientNode, nFileID, channelPath, fileName))
        return S_OK;
    *ret = ToVariantBool(m_pClientNode->DoRecvFile(ArgText(szLocalFilePath), fileName, channelPath));
    return S_OK;
}

// Deletion uses the same own-channel lookup as DoRecvFile, then passes path and name to the node.
HRESULT CVelmoran3::DoDeleteFile(LONG nFileID, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    std::wstring channelPath, fileName;
    if (!IsConnectedNode(m_pClientNode) || !OwnFileNames(*m_pClientNode, nFileID, channelPath, fileName))
        return S_OK;
    *ret = ToVariantBool(m_pClientNode->DoDeleteFile(channelPath, fileName));
    return S_OK;
}

// Counts only the channel's own file list; 0 for an unknown channel or when not connected.
HRESULT CVelmoran3::GetChannelFilesCount(LONG nChannelID, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    ChannelRecord channel;
    if (m_pClientNode->GetChannelRecord(nChannelID, channel))
        *ret = static_cast<LONG>(channel.files.size());
    return S_OK;
}

// Looks the file up by ID in the given channel's own list. A missing file leaves the cleared
// record.
HRESULT CVelmoran3::GetChannelFile(LONG nChannelID, LONG nFileID, FileInfo* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    ChannelRecord channel;
    ChannelFile file;
    if (m_pClientNode->GetChannelRecord(nChannelID, channel) && FindOwnFile(channel, nFileID, file))
        FillFileInfo(file, ret);
    return S_OK;
}

// A negative index is rejected before the cast to size_t. An index past the end leaves the cleared
// record; for example, index 3 in a channel of 3 files gives an empty FileInfo.
HRESULT CVelmoran3::GetChannelFileFromIndex(LONG nChannelID, LONG nFileIndex, FileInfo* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    ChannelRecord channel;
    if (nFileIndex < 0 || !m_pClientNode->GetChannelRecord(nChannelID, channel))
        return S_OK;
    if (static_cast<size_t>(nFileIndex) < channel.files.size())
        FillFileInfo(channel.files[static_cast<size_t>(nFileIndex)], ret);
    return S_OK;
}

// Needs only a node, not a connection, so transfers stay readable after disconnecting.
HRESULT CVelmoran3::GetFileTransfer(LONG nTransferID, FileTransfer* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (m_pClientNode == nullptr)
        return S_OK;
    velmoran::client::ServerFileTransfer transfer;
    int64_t transferred = 0;
    if (!m_pClientNode->GetFileTransfer(nTransferID, transfer, transferred))
        return S_OK;
    // From the records: never waits for the engine's lock.
    ret->nChannelID = m_pClientNode->GetChannelIDByPath(transfer.channel);
    ret->nTransferID = transfer.transferid;
    ret->szLocalFilePath = AllocText(transfer.localfile);
    ret->szRemoteFileName = AllocText(transfer.filename);
    ret->nFileSize = SaturateToLong(transfer.filesize);
    ret->nTransferred = SaturateToLong(transferred);
    ret->bInbound = ToVariantBool(transfer.inbound);
    return S_OK;
}

HRESULT CVelmoran3::CancelFileTransfer(LONG nTransferID, VARIANT_BOOL* ret)
{
    // The node's own result is passed on, so an unknown transfer ID gives false.
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) { return node.CancelFileTransfer(nTransferID); });
}
