#ifndef VELMORAN_CLIENT_SERVERINFO_H
#define VELMORAN_CLIENT_SERVERINFO_H

#include <ace/INET_Addr.h>

#include <string>

namespace velmoran {
namespace client {

// The client's record of the server: where it is (set by Connect) and what
// its welcome and serverupdate lines said.
struct ServerInfo
{
    ACE_INET_Addr hostaddr;
    ACE_INET_Addr udpaddr;
    std::wstring motd;
    std::wstring servername;
    std::wstring protocol;
    bool allowChannels = true;
    bool allowOperators = true;
    bool showAllUsers = false;
    int maxUsers = 0;
    int userCount = 0;
};

} // namespace client
} // namespace velmoran

#endif
