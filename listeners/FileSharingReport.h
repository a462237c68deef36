#ifndef VELMORAN_LISTENERS_FILESHARINGREPORT_H
#define VELMORAN_LISTENERS_FILESHARINGREPORT_H

#include <string>

namespace velmoran {
namespace server {

class ServerNode;

// Why a files root cannot serve: "" when it is a folder the server can list
// and write; otherwise what is wrong with it ("does not exist", ...).
std::string FilesRootProblem(const std::string& path);

// The daemon's start lines about file sharing: whether it is on, in which
// folder, which of the settings in `settingsPath` refuse every upload, and
// the stored files that no channel names.
void LogFileSharingState(ServerNode& node, const std::string& filesRoot, const std::string& settingsPath);

} // namespace server
} // namespace velmoran

#endif
