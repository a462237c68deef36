#ifndef VELMORAN_SERVER_SUBSCRIPTIONBITS_H
#define VELMORAN_SERVER_SUBSCRIPTIONBITS_H

namespace velmoran {
namespace server {

// Subscription bits: what a user receives from another user.
enum
{
    SUBSCRIBE_NONE = 0,
    SUBSCRIBE_AUDIO = 1,
    SUBSCRIBE_USER_MSG = 2,
    SUBSCRIBE_CHANNEL_MSG = 4,
    SUBSCRIBE_BROADCAST_MSG = 8,
};

} // namespace server
} // namespace velmoran

#endif
