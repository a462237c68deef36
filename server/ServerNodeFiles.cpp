#include "server/ServerNode.h"

#include "server/ServerUser.h"

namespace velmoran {
namespace server {

namespace {

// Answered until the file family is filled in.
const CmdError NOT_BUILT_YET = VQ3_ERR_UNKNOWN_COMMAND;

} // namespace

CmdError ServerNode::AddFileTransfer(ServerFileTransfer& /*transfer*/)
{
    return NOT_BUILT_YET; // filled in with the file family
}

CmdError ServerNode::StartFileTransfer(int /*transferid*/, ServerFileTransfer& /*transfer*/, ACE_FILE_IO& /*file*/)
{
    return NOT_BUILT_YET; // filled in with the file family
}

CmdError ServerNode::FileTransferCompleted(int /*transferid*/)
{
    return NOT_BUILT_YET; // filled in with the file family
}

CmdError ServerNode::DeleteFile(int /*userid*/, const std::string& /*channel*/, const std::string& /*filename*/)
{
    return NOT_BUILT_YET; // filled in with the file family
}

int64_t ServerNode::GetDiskUsage()
{
    return 0; // filled in with the file family
}

bool ServerNode::AddFileToChannel(const ChannelFile& /*file*/, const std::string& /*channel*/)
{
    return false; // filled in with the file family
}

bool ServerNode::RemoveFileFromChannel(const std::string& /*filename*/, const std::string& /*channel*/)
{
    return false; // filled in with the file family
}

} // namespace server
} // namespace velmoran
