#ifndef VELMORAN_SERVER_SERVERNODEPROPERTIES_H
#define VELMORAN_SERVER_SERVERNODEPROPERTIES_H

#include <ace/INET_Addr.h>

#include <cstdint>
#include <string>

namespace velmoran {
namespace server {

// The server's properties; copied and replaced whole.
struct ServerNodeProperties
{
    std::string version;
    bool allowchannels = true;
    bool allowoperators = true;
    bool allowbroadcast = false;
    bool allowcommands = true;
    bool subscriptions = true;
    bool autosave = false;
    std::string motd;
    std::string servername;
    std::string serverpassword;
    std::string opmepassword;
    int maxusers = 1000;
    // Users logged in from one address at most, administrators not
    // counted; 0: no bound.
    int maxusersperaddress = 64;
    bool showallusers = true;
    int64_t diskquota = 0;
    int64_t maxdiskusage = 0;
    int loginattempts = 0;
    std::string adminusername;
    std::string adminpassword;
    std::string filesroot;
    ACE_INET_Addr hostaddr;
    ACE_INET_Addr soundaddr;
    int usertimeout = 60;
};

} // namespace server
} // namespace velmoran

#endif
