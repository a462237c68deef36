#include "server/ServerNode.h"

#include "server/ServerUser.h"

#include <ace/Guard_T.h>

namespace velmoran {
namespace server {

namespace {

bool InSameChannel(const ServerUser& a, const ServerUser& b)
{
    ServerChannelPtr channel = a.GetChannel();
    return channel && channel == b.GetChannel();
}

} // namespace

CmdError ServerNode::SubscribeUser(int userid, int targetid, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    ServerUserPtr user = GetUser(userid);
    ServerUserPtr target = GetUser(targetid);
    if (!user || !target)
        return VQ3_ERR_USER_NOT_FOUND;
    if (!user->IsAdmin())
    {
        // Voice and channel messages only from the own channel, never the own voice.
        if ((bits & (SUBSCRIBE_AUDIO | SUBSCRIBE_CHANNEL_MSG)) && !InSameChannel(*user, *target))
            return VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED;
        if (target == user && (bits & SUBSCRIBE_AUDIO))
            return VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED;
    }
    if ((bits & SUBSCRIBE_AUDIO) && !user->IsHelloReceived())
        return VQ3_ERR_UDP_CONNECT_FAILED;
    // Only a change of whose voice the user hears rebuilds the routes.
    const bool before = user->HasAudioException(targetid);
    user->Subscribe(*target, bits);
    if (user->HasAudioException(targetid) != before)
        RoutesChanged();
    user->DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::UnsubscribeUser(int userid, int targetid, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    ServerUserPtr user = GetUser(userid);
    ServerUserPtr target = GetUser(targetid);
    if (!user || !target)
        return VQ3_ERR_USER_NOT_FOUND;
    const bool before = user->HasAudioException(targetid);
    user->Unsubscribe(*target, bits);
    if (user->HasAudioException(targetid) != before)
        RoutesChanged();
    user->DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::AdminSubscribe(int adminid, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    ServerUserPtr admin = GetUser(adminid);
    if (!admin)
        return VQ3_ERR_USER_NOT_FOUND;
    if ((bits & SUBSCRIBE_AUDIO) && !admin->IsHelloReceived())
        return VQ3_ERR_UDP_CONNECT_FAILED;
    const int before = admin->GetInterceptFlags();
    admin->SetInterceptFlags(before | bits);
    if ((before ^ admin->GetInterceptFlags()) & SUBSCRIBE_AUDIO)
        RoutesChanged();
    admin->DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::AdminUnsubscribe(int adminid, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    ServerUserPtr admin = GetUser(adminid);
    if (!admin)
        return VQ3_ERR_USER_NOT_FOUND;
    const int before = admin->GetInterceptFlags();
    admin->SetInterceptFlags(before & ~bits);
    if ((before ^ admin->GetInterceptFlags()) & SUBSCRIBE_AUDIO)
        RoutesChanged();
    admin->DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::QuerySubscribers(int adminid, int targetid, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr admin = GetUser(adminid);
    ServerUserPtr target = GetUser(targetid);
    if (!admin || !target)
        return VQ3_ERR_USER_NOT_FOUND;
    std::set<int> subscribers;
    for (const ServerUserPtr& user : GetAuthorizedUsers(false))
    {
        if ((user->GetSubscriptions(*target) & bits) == bits || (user->GetInterceptFlags() & bits) == bits)
            subscribers.insert(user->GetUserID());
    }
    admin->DoSubscribersResult(targetid, bits, subscribers);
    return VQ3_SUCCESS;
}

} // namespace server
} // namespace velmoran
