// The files of the own channel and the transfers of this client.
#include "control/ControlValues.h"
#include "control/Velmoran3.h"

#include "client/ClientNode.h"

using namespace controlvalues;
using velmoran::ChannelFile;
using velmoran::client::ClientNode;
using velmoran::client::clientchannel_t;

namespace {

// A file of the channel's own list (not its sub-channels').
bool FindOwnFile(const clientchannel_t& channel, LONG nFileID, ChannelFile& file)
{
    return channel && channel->GetFile(static_cast<int>(nFileID), file, false);
}

// The own channel's path and the name of one of its files, read under the mirror's lock.
bool OwnFileNames(ClientNode& node, LONG nFileID, std::wstring& channelPath, std::wstring& fileName)
{
    MirrorLock lock(node.GetReactorLock());
    clientchannel_t mine = node.GetMyChannel();
    ChannelFile file;
    if (!FindOwnFile(mine, nFileID, file))
        return false;
    channelPath = velmoran::client::Utf8ToWide(mine->GetChannelPath());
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

HRESULT CVelmoran3::DoSendFile(BSTR szLocalFilePath, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    std::wstring channelPath;
    {
        MirrorLock lock(m_pClientNode->GetReactorLock());
        clientchannel_t mine = m_pClientNode->GetMyChannel();
        if (!mine)
            return S_OK;
        channelPath = velmoran::client::Utf8ToWide(mine->GetChannelPath());
    }
    // The node opens the file and reads its size before it registers anything.
    *ret = ToVariantBool(m_pClientNode->DoSendFile(ArgText(szLocalFilePath), channelPath));
    return S_OK;
}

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

HRESULT CVelmoran3::GetChannelFilesCount(LONG nChannelID, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    MirrorLock lock(m_pClientNode->GetReactorLock());
    if (clientchannel_t channel = m_pClientNode->GetChannel(nChannelID))
        *ret = channel->GetFilesCount(false);
    return S_OK;
}

HRESULT CVelmoran3::GetChannelFile(LONG nChannelID, LONG nFileID, FileInfo* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    MirrorLock lock(m_pClientNode->GetReactorLock());
    ChannelFile file;
    if (FindOwnFile(m_pClientNode->GetChannel(nChannelID), nFileID, file))
        FillFileInfo(file, ret);
    return S_OK;
}

HRESULT CVelmoran3::GetChannelFileFromIndex(LONG nChannelID, LONG nFileIndex, FileInfo* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    MirrorLock lock(m_pClientNode->GetReactorLock());
    clientchannel_t channel = m_pClientNode->GetChannel(nChannelID);
    if (!channel || nFileIndex < 0)
        return S_OK;
    const auto& files = channel->GetFiles();
    if (static_cast<size_t>(nFileIndex) < files.size())
        FillFileInfo(files[static_cast<size_t>(nFileIndex)], ret);
    return S_OK;
}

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
    {
        MirrorLock lock(m_pClientNode->GetReactorLock());
        clientchannel_t root = m_pClientNode->GetRootChannel();
        clientchannel_t channel = root ? m_pClientNode->GetChannelFromPath(root, transfer.channel) : nullptr;
        ret->nChannelID = channel ? channel->GetChannelID() : 0;
    }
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
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) { return node.CancelFileTransfer(nTransferID); });
}
