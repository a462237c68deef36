#ifndef VELMORAN_SERVER_SERVERPOINTERS_H
#define VELMORAN_SERVER_SERVERPOINTERS_H

#include <memory>
#include <vector>

namespace velmoran {
namespace server {

class ServerUser;
class ServerChannel;

using ServerUserPtr = std::shared_ptr<ServerUser>;
using ServerChannelPtr = std::shared_ptr<ServerChannel>;
// A list of receivers of one notification.
using ServerUsers = std::vector<ServerUserPtr>;

} // namespace server
} // namespace velmoran

#endif
