#ifndef VELMORAN_CLIENT_CHANNELPROPERTIES_H
#define VELMORAN_CLIENT_CHANNELPROPERTIES_H

#include "core/Channel.h"

#include <cstdint>
#include <set>
#include <string>

namespace velmoran {
namespace client {

// Scratch record into which one addchannel or updatechannel line is read;
// a key the line lacks keeps its default here.
struct ChannelProperties
{
    std::wstring channel;
    std::wstring password;
    std::wstring topic;
    std::wstring oppassword;
    bool isStatic = false;
    int64_t diskquota = 0;
    int maxusers = DEFAULT_CHANNEL_MAX_USERS;
    bool passwordProtected = false;
    int usercount = 0;
    std::set<int> operators;
    int channelid = 0;
};

} // namespace client
} // namespace velmoran

#endif
