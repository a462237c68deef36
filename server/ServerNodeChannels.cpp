#include "server/ServerNode.h"

#include "server/ServerUser.h"

namespace velmoran {
namespace server {

namespace {

// Answered until the channel family is filled in.
const CmdError NOT_BUILT_YET = VQ3_ERR_UNKNOWN_COMMAND;

} // namespace

CmdError ServerNode::MakeChannel(const ChannelProperties& /*properties*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

CmdError ServerNode::UpdateChannel(const ChannelProperties& /*properties*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

CmdError ServerNode::RemoveChannel(const std::string& /*path*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

void ServerNode::RemoveEmptyChannels(ServerChannelPtr /*channel*/)
{
    // filled in with the channel family
}

CmdError ServerNode::JoinChannel(int /*userid*/, const std::string& /*path*/, const std::string& /*password*/,
                                 const std::string& /*topic*/, const std::string& /*oppassword*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

CmdError ServerNode::LeaveChannel(const std::string& /*path*/, int /*userid*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

CmdError ServerNode::MoveUser(int /*userid*/, const std::string& /*path*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

CmdError ServerNode::OpUser(const std::string& /*path*/, int /*userid*/)
{
    return NOT_BUILT_YET; // filled in with the channel family
}

void ServerNode::NotifyUpdateChannel(const ServerChannelPtr& /*channel*/)
{
    // filled in with the channel family
}

} // namespace server
} // namespace velmoran
