#include "server/ServerNode.h"

#include "server/ServerUser.h"

namespace velmoran {
namespace server {

namespace {

// Answered until the subscription family is filled in.
const CmdError NOT_BUILT_YET = VQ3_ERR_UNKNOWN_COMMAND;

} // namespace

CmdError ServerNode::SubscribeUser(int /*userid*/, int /*targetid*/, int /*bits*/)
{
    return NOT_BUILT_YET; // filled in with the subscription family
}

CmdError ServerNode::UnsubscribeUser(int /*userid*/, int /*targetid*/, int /*bits*/)
{
    return NOT_BUILT_YET; // filled in with the subscription family
}

CmdError ServerNode::AdminSubscribe(int /*adminid*/, int /*bits*/)
{
    return NOT_BUILT_YET; // filled in with the subscription family
}

CmdError ServerNode::AdminUnsubscribe(int /*adminid*/, int /*bits*/)
{
    return NOT_BUILT_YET; // filled in with the subscription family
}

CmdError ServerNode::QuerySubscribers(int /*adminid*/, int /*targetid*/, int /*bits*/)
{
    return NOT_BUILT_YET; // filled in with the subscription family
}

} // namespace server
} // namespace velmoran
