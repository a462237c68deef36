#include "server/ServerUser.h"

namespace velmoran {
namespace server {

void ServerUser::ReceiveFileData(const char* /*data*/, int /*len*/, bool& keep)
{
    keep = false; // filled in with the file family; until then no upload is taken
}

void ServerUser::SendFileData()
{
    // filled in with the file family
}

void ServerUser::CloseTransfer()
{
    // filled in with the file family; until then only the state is reset
    if (m_file.get_handle() != ACE_INVALID_HANDLE)
        m_file.close();
    m_nTransferID = 0;
    m_bFileTransfer = false;
    m_bInbound = false;
    m_nFileSize = 0;
}

} // namespace server
} // namespace velmoran
