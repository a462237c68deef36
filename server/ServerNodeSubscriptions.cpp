/*
 * Checks and applies changes to what one user receives from another user (subscriptions) and from
 * everyone (administrator intercept flags), each change under the reactor lock. Every change
 * compares the user's audio state before and after, calls RoutesChanged only when that state
 * differs, and then acknowledges with DoOk. QuerySubscribers reports which logged-in users receive
 * all the given bits from a target.
 */
#include "server/ServerNode.h"

#include "server/ServerUser.h"

#include <ace/Guard_T.h>

namespace velmoran {
namespace server {

namespace {

bool InSameChannel(const ServerUser& a, const ServerUser& b)
{
    ServerChannelPtr channel = a.GetChannel();
    // Two users who are both outside any channel do not count as sharing one.
    return channel && channel == b.GetChannel();
}

} // namespace

CmdError ServerNode::SubscribeUser(ServerUser& user, const ServerUserPtr& target, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // With subscriptions off, every change is refused, removals included.
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    if (!target)
        return VQ3_ERR_USER_NOT_FOUND;
    // Administrators skip the channel rule and the own-voice rule.
    if (!user.IsAdmin())
    {
        // Voice and channel messages only from the own channel, never the own voice.
        if ((bits & (SUBSCRIBE_AUDIO | SUBSCRIBE_CHANNEL_MSG)) && !InSameChannel(user, *target))
            return VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED;
        if (target.get() == &user && (bits & SUBSCRIBE_AUDIO))
            return VQ3_ERR_SUBSCRIPTION_NOT_ALLOWED;
    }
    // Audio is refused until the user's UDP hello has arrived; removing audio below is not gated
    // this way.
    if ((bits & SUBSCRIBE_AUDIO) && !user.IsHelloReceived())
        return VQ3_ERR_UDP_CONNECT_FAILED;
    // Only a change of whose voice the user hears rebuilds the routes.
    const int targetid = target->GetUserID();
    // Subscribing again to a voice the user already hears leaves the exception unchanged, so no
    // rebuild follows.
    const bool before = user.HasAudioException(targetid);
    user.Subscribe(*target, bits);
    if (user.HasAudioException(targetid) != before)
        RoutesChanged();
    user.DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::UnsubscribeUser(ServerUser& user, const ServerUserPtr& target, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    if (!target)
        return VQ3_ERR_USER_NOT_FOUND;
    const int targetid = target->GetUserID();
    const bool before = user.HasAudioException(targetid);
    user.Unsubscribe(*target, bits);
    if (user.HasAudioException(targetid) != before)
        RoutesChanged();
    user.DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::AdminSubscribe(ServerUser& admin, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    if ((bits & SUBSCRIBE_AUDIO) && !admin.IsHelloReceived())
        return VQ3_ERR_UDP_CONNECT_FAILED;
    const int before = admin.GetInterceptFlags();
    admin.SetInterceptFlags(before | bits);
    // The XOR keeps only the bits that changed. Adding audio that was already set gives 0, so
    // nothing is rebuilt.
    if ((before ^ admin.GetInterceptFlags()) & SUBSCRIBE_AUDIO)
        RoutesChanged();
    admin.DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::AdminUnsubscribe(ServerUser& admin, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!m_properties.subscriptions)
        return VQ3_ERR_SUBSCRIPTIONS_DISABLED;
    const int before = admin.GetInterceptFlags();
    admin.SetInterceptFlags(before & ~bits);
    if ((before ^ admin.GetInterceptFlags()) & SUBSCRIBE_AUDIO)
        RoutesChanged();
    admin.DoOk();
    return VQ3_SUCCESS;
}

CmdError ServerNode::QuerySubscribers(ServerUser& admin, const ServerUserPtr& target, int bits)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!target)
        return VQ3_ERR_USER_NOT_FOUND;
    const int targetid = target->GetUserID();
    std::set<int> subscribers;
    for (const ServerUserPtr& user : GetAuthorizedUsers(false))
    {
        // A user matches when either its subscription to the target or its intercept flags cover
        // all the bits. With bits of 0, every logged-in user matches.
        if ((user->GetSubscriptions(*target) & bits) == bits || (user->GetInterceptFlags() & bits) == bits)
            subscribers.insert(user->GetUserID());
    }
    admin.DoSubscribersResult(targetid, bits, subscribers);
    return VQ3_SUCCESS;
}

} // namespace server
} // namespace velmoran
