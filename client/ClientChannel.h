#ifndef VELMORAN_CLIENT_CLIENTCHANNEL_H
#define VELMORAN_CLIENT_CLIENTCHANNEL_H

#include "client/ClientUser.h"
#include "core/Channel.h"

#include <string>

namespace velmoran {
namespace client {

// A channel of the client's mirror: the shared tree node (names and texts in
// UTF-8) plus the number of users the server reports in it, which counts
// users the client may not know.
class ClientChannel : public Channel<ClientChannel, ClientUser>
{
public:
    explicit ClientChannel(int channelid) : Channel(channelid) {}
    ClientChannel(int channelid, const std::string& name) : Channel(channelid, name) {}
    // The mirror's users forget a channel that clears or goes.
    ~ClientChannel() override { ForgetMembers(); }

    void ClearAll() override
    {
        ForgetMembers();
        Channel::ClearAll();
    }

    virtual void SetUserCount(int count) { m_nUserCount = count; }
    virtual int GetUserCount() const { return m_nUserCount; }

private:
    int m_nUserCount = 0;
};

typedef std::shared_ptr<ClientChannel> clientchannel_t;
typedef std::shared_ptr<ClientUser> clientuser_t;

} // namespace client
} // namespace velmoran

#endif
