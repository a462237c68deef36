#ifndef VELMORAN_SERVER_BANNEDUSER_H
#define VELMORAN_SERVER_BANNEDUSER_H

#include <ace/Time_Value.h>

#include <string>

namespace velmoran {
namespace server {

// One server ban, keyed by its address.
struct BannedUser
{
    int userid = 0;
    std::string nickname;
    std::string ipaddr;
    std::string chanpath;
    ACE_Time_Value bantime;
};

} // namespace server
} // namespace velmoran

#endif
