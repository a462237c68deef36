/*
 * Checks the server's files root and logs in plain terms whether file sharing can work, and with
 * what limits. FilesRootProblem tests the folder step by step and returns the first problem it
 * finds, or an empty text. LogFileSharingState logs that problem and stops on any problem except a
 * read-only folder. It then reports the disk limits and the stored files that belong to no
 * channel. Relative paths are shown resolved against the working directory.
 */
#include "listeners/FileSharingReport.h"

#include "core/Log.h"
#include "server/ServerChannel.h"
#include "server/ServerNode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmoran {
namespace server {

std::string FilesRootProblem(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "the folder does not exist" : std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return "is not a folder";
    // Read and search are checked before write, so the worse problem is the one named.
    if (access(path.c_str(), R_OK | X_OK) != 0)
        return std::string("the folder cannot be read: ") + std::strerror(errno);
    if (access(path.c_str(), W_OK) != 0)
        return std::string("the folder is not writable (uploads fail): ") + std::strerror(errno);
    // An empty text means no problem; the caller tests it with empty().
    return std::string();
}

namespace {

// A relative files root is taken from the working directory: say which.
std::string ShownPath(const std::string& path)
{
    // Absolute and empty paths are shown as given.
    if (path.empty() || path[0] == '/')
        return path;
    char directory[4096];
    // If the working directory cannot be read into the buffer, the relative path is shown as it
    // is.
    return getcwd(directory, sizeof directory) != nullptr ? std::string(directory) + "/" + path : path;
}

// The names a line shows before it gives only their number.
const size_t MAX_NAMES_SHOWN = 10;

void LogUnreferencedFiles(const ServerNode::UnreferencedFiles& files, const std::string& folder)
{
    const size_t count = files.names.size();
    if (count == 0)
        return;
    std::string names;
    // Example: with 13 names, the first 10 are joined by commas and " and 3 more" is added.
    for (size_t i = 0; i < count && i < MAX_NAMES_SHOWN; ++i)
        names += (i == 0 ? "" : ", ") + files.names[i];
    if (count > MAX_NAMES_SHOWN)
        names += " and " + std::to_string(count - MAX_NAMES_SHOWN) + " more";
    // A count of 1 reads "1 stored file ... belongs"; any other count reads "files ... belong".
    LogInfo("File sharing: " + std::to_string(count) + (count == 1 ? " stored file" : " stored files") + " in " +
            folder + " belong" + (count == 1 ? "s" : "") + " to no channel (channels that are not static keep no " +
            "files across a restart): " + names + ", " + std::to_string(files.bytes) +
            " bytes in all. They count in the disk usage until you remove them from the folder.");
}

} // namespace

void LogFileSharingState(ServerNode& node, const std::string& filesRoot, const std::string& settingsPath)
{
    if (filesRoot.empty())
    {
        LogInfo("File sharing is off: <files-root> is empty in " + settingsPath + ".");
        return;
    }
    const std::string problem = FilesRootProblem(filesRoot);
    if (!problem.empty())
    {
        LogInfo("File sharing cannot work: the files root " + ShownPath(filesRoot) + " (<files-root> in " + settingsPath +
                "): " + problem + ".");
        // This matches the wording FilesRootProblem gives a folder that is not writable, so
        // changing that text changes this test; only that problem, which blocks uploads, lets the
        // report go on.
        if (problem.find("not writable") == std::string::npos)
            return;
    }
    const int64_t maxUsage = node.GetMaxDiskUsage();
    ServerChannelPtr rootChannel = node.GetRootChannel();
    // A node with no root channel reports a root quota of 0.
    const int64_t rootQuota = rootChannel ? rootChannel->GetDiskQuota() : 0;
    LogInfo("File sharing in " + ShownPath(filesRoot) + ": at most " + std::to_string(maxUsage) +
            " bytes in all (<max-diskusage>), " + std::to_string(rootQuota) +
            " in the root channel (<root-diskquota>), " + std::to_string(node.GetDefaultDiskQuota()) +
            " in each new channel (<channel-diskquota>).");
    // At most one hint is logged: a zero total hides the root quota hint, since the total already
    // refuses every upload.
    if (maxUsage <= 0)
        LogInfo("File sharing: <max-diskusage> is 0 in " + settingsPath + ", so every upload is refused.");
    else if (rootQuota <= 0)
        LogInfo("File sharing: <root-diskquota> is 0 in " + settingsPath +
                ", so only administrators can upload to the root channel.");
    LogUnreferencedFiles(node.GetUnreferencedFiles(), ShownPath(filesRoot));
}

} // namespace server
} // namespace velmoran
