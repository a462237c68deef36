#ifndef VELMORAN_SERVER_SERVERCHANNEL_H
#define VELMORAN_SERVER_SERVERCHANNEL_H

#include "core/Channel.h"
#include "server/ServerPointers.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// How a channel is made or changed.
struct ChannelProperties
{
    std::string path;
    std::string password;
    std::string topic;
    std::string oppassword;
    bool staticchannel = false;
    int64_t diskquota = 0;
    int maxusers = 128;
    std::set<int> operators;
};

// The server's channel: the tree node plus the channel and operator
// passwords. A channel is protected exactly when it has a password.
class ServerChannel : public velmoran::Channel<ServerChannel, ServerUser>
{
public:
    explicit ServerChannel(int channelid);
    ServerChannel(int channelid, const std::string& name);

    void ClearAll() override;
    bool IsPasswordProtected() const override;

    virtual void SetPassword(const std::string& password);
    virtual const std::string& GetPassword() const;
    virtual void SetOpPassword(const std::string& oppassword);
    virtual const std::string& GetOpPassword() const;

private:
    std::string m_password;
    std::string m_oppassword;
};

// Steps from `channel` down through the sub-channels named by `names`;
// empty as soon as a step finds nothing, `channel` itself for no names.
ServerChannelPtr FindSubChannel(const ServerChannelPtr& channel, const std::vector<std::string>& names);
// The channel at `path` below `channel`; "/" and "" give `channel` itself.
ServerChannelPtr FindChannelByPath(const ServerChannelPtr& channel, const std::string& path);

} // namespace server
} // namespace velmoran

#endif
