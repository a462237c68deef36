#ifndef VELMORAN_SERVER_SERVERNODELISTENER_H
#define VELMORAN_SERVER_SERVERNODELISTENER_H

#include "core/Channel.h"
#include "core/CmdError.h"
#include "core/Commands.h"
#include "core/User.h"
#include "server/BannedUser.h"
#include "server/ServerPointers.h"

#include <ace/INET_Addr.h>

#include <string>

namespace velmoran {
namespace server {

class ServerNode;

// What the server node reports. Every operation has an empty default so an
// implementation overrides only what it needs; no listener can refuse an
// event. Listeners are never deleted through this interface.
class ServerNodeListener
{
public:
    virtual void OnUserConnected(const ServerUserPtr& /*user*/, const ACE_INET_Addr& /*peer*/) {}
    virtual void OnUserLogin(const ServerUserPtr& /*user*/) {}
    virtual void OnUserLoggedOut(const ServerUserPtr& /*user*/) {}
    virtual void OnUserDisconnected(const ServerUserPtr& /*user*/) {}
    virtual void OnUserDropped(const ServerUserPtr& /*user*/) {}
    virtual void OnUserUpdated(const ServerUserPtr& /*user*/) {}
    virtual void OnUserJoinChannel(const ServerUserPtr& /*user*/, const ServerChannelPtr& /*channel*/) {}
    virtual void OnUserLeaveChannel(const ServerUserPtr& /*user*/, const ServerChannelPtr& /*channel*/) {}
    virtual void OnUserTextMessage(const ServerUserPtr& /*from*/, const ServerUserPtr& /*to*/,
                                   const TextMessage& /*msg*/) {}
    virtual void OnChannelTextMessage(const ServerUserPtr& /*from*/, const ServerChannelPtr& /*channel*/,
                                      const TextMessage& /*msg*/) {}
    virtual void OnBroadcastTextMessage(const ServerUserPtr& /*from*/, const TextMessage& /*msg*/) {}
    virtual void OnUnusedEvent() {}
    virtual void OnChannelCreated(const ServerChannelPtr& /*channel*/) {}
    virtual void OnChannelUpdated(const ServerChannelPtr& /*channel*/) {}
    virtual void OnChannelRemoved(const ServerChannelPtr& /*channel*/) {}
    virtual void OnFileUploaded(const ServerUserPtr& /*user*/, const ServerChannelPtr& /*channel*/,
                                const ChannelFile& /*file*/) {}
    virtual void OnFileDownloaded(const ServerUserPtr& /*user*/, const ServerChannelPtr& /*channel*/,
                                  const ChannelFile& /*file*/) {}
    virtual void OnFileDeleted(const ServerUserPtr& /*user*/, const ServerChannelPtr& /*channel*/,
                               const ChannelFile& /*file*/) {}
    // What administrators (and channel operators, for kicks) did. `by` is
    // empty for a ban that failed logins made.
    virtual void OnAdminLogin(const ServerUserPtr& /*admin*/) {}
    virtual void OnUserKicked(const ServerUserPtr& /*user*/, const ServerUserPtr& /*by*/) {}
    virtual void OnUserBanned(const BannedUser& /*ban*/, const ServerUserPtr& /*by*/) {}
    virtual void OnUserUnbanned(const std::string& /*address*/, const ServerUserPtr& /*by*/) {}
    // A command only administrators may give (or an "op"), given by one, and its outcome.
    virtual void OnAdminCommand(const ServerUserPtr& /*admin*/, const std::string& /*command*/,
                                const PropertyMap& /*properties*/, CmdError /*result*/) {}
    // False when the configuration could not be stored.
    virtual bool OnSaveConfiguration(ServerNode& /*node*/) { return true; }

protected:
    ~ServerNodeListener() = default;
};

} // namespace server
} // namespace velmoran

#endif
