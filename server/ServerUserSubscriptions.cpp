#include "server/ServerUser.h"

namespace velmoran {
namespace server {

int ServerUser::GetSubscriptions(const ServerUser& /*user*/) const
{
    return SUBSCRIBE_NONE; // filled in with the subscription family
}

void ServerUser::Subscribe(const ServerUser& /*user*/, int /*bits*/)
{
    // filled in with the subscription family
}

void ServerUser::Unsubscribe(const ServerUser& /*user*/, int /*bits*/)
{
    // filled in with the subscription family
}

// A later user given the same id must not meet these entries.
void ServerUser::ForgetSubscriptions(int userid)
{
    m_mSubscriptions.erase(userid);
    m_mUnsubscriptions.erase(userid);
}

} // namespace server
} // namespace velmoran
