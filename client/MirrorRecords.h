#ifndef VELMORAN_CLIENT_MIRRORRECORDS_H
#define VELMORAN_CLIENT_MIRRORRECORDS_H

#include "client/ChannelMembers.h"
#include "client/PlaybackFigures.h"
#include "core/Channel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmoran {
namespace client {

// A user as a host sees it, copied out of the mirror.
struct UserRecord
{
    int userid = 0;
    std::wstring nickname;
    int statusMode = 0;
    // UTF-8, as the mirror keeps it: converted only when a host asks.
    std::string statusMessage;
    // The channel the user was last put in (0: none).
    int channelid = 0;
    // Where its voice goes: an IPv4 address in host order and a port, when
    // the server told one.
    bool udpKnown = false;
    uint32_t udpIp = 0;
    int udpPort = 0;
    std::string version;
    int bandMode = -1;
    bool forwarding = false;
    bool admin = false;
    // The playback's own figures, live: shared with the user object.
    std::shared_ptr<const PlaybackFigures> playback;
};

// A channel as a host sees it. Name, parent and path never change while
// the channel is known; the rest follows the server's updates and files.
struct ChannelRecord
{
    int channelid = 0;
    // 0 for the root.
    int parentid = 0;
    std::wstring name;
    std::wstring path;
    // The number of ancestors.
    int depth = 0;
    std::wstring topic;
    bool passwordProtected = false;
    bool staticChannel = false;
    int64_t diskQuota = 0;
    // The channel's own files.
    int64_t diskUsage = 0;
    int maxUsers = 0;
    // As the server last reported it.
    int userCount = 0;
    std::set<int> operators;
    // The channel's own files, in the order they came.
    std::vector<ChannelFile> files;
    // The members, live: shared with the channel object.
    std::shared_ptr<const ChannelMembers> members;
};

// The mirror's users and channels as value records, for hosts that ask by
// id: written by the mirror's own thread as the mirror changes, read by any
// thread under a lock of their own, held only for a copy, so a host's
// question never waits for the engine's lock (which the reactor thread
// holds for each line of a burst).
class MirrorRecords
{
public:
    // Taken by value: the caller's new record is moved in, not copied.
    void PutUser(UserRecord record);
    void DropUser(int userid);
    void PutChannel(ChannelRecord record);
    void DropChannel(int channelid);
    void Clear();

    // False for an id not known.
    bool GetUser(int userid, UserRecord& record) const;
    bool GetChannel(int channelid, ChannelRecord& record) const;
    // The root's id (the channel without a parent), 0 while none is known.
    int GetRootChannelId() const;
    // The id of the channel at that path (names compare ignoring case, as
    // the tree's walk does), 0 for none.
    int FindChannelByPath(const std::wstring& path) const;
    // A file of any channel by its id (ids are unique over the tree).
    bool GetFile(int fileid, ChannelFile& file) const;

private:
    // The key a path is indexed by: its names lowered, each followed by '/'.
    static std::string PathKey(const std::wstring& path);

    mutable std::mutex m_lock;
    int m_rootChannelId = 0;
    std::unordered_map<int, UserRecord> m_users;
    std::unordered_map<int, ChannelRecord> m_channels;
    std::unordered_map<std::string, int> m_channelsByPath;
    // Each file's channel.
    std::unordered_map<int, int> m_fileChannels;
};

} // namespace client
} // namespace velmoran

#endif
