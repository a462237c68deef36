#ifndef VELMORAN_CLIENT_CLIENTCHANNEL_H
#define VELMORAN_CLIENT_CLIENTCHANNEL_H

#include "client/ChannelMembers.h"
#include "client/ClientUser.h"
#include "core/Channel.h"

#include <memory>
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

    // The members' ids follow the list, for hosts that read them without the lock.
    void AddUser(int userid, const user_t& user) override
    {
        Channel::AddUser(userid, user);
        m_members->Add(userid);
    }
    void RemoveUser(int userid) override
    {
        Channel::RemoveUser(userid);
        m_members->Remove(userid);
    }
    void RemoveAllUsers() override
    {
        Channel::RemoveAllUsers();
        m_members->Clear();
    }
    std::shared_ptr<const ChannelMembers> GetMembers() const { return m_members; }

    virtual void SetUserCount(int count) { m_nUserCount = count; }
    virtual int GetUserCount() const { return m_nUserCount; }

private:
    int m_nUserCount = 0;
    // Made with the channel, never replaced: records hold it.
    const std::shared_ptr<ChannelMembers> m_members = std::make_shared<ChannelMembers>();
};

typedef std::shared_ptr<ClientChannel> clientchannel_t;
typedef std::shared_ptr<ClientUser> clientuser_t;

} // namespace client
} // namespace velmoran

#endif
