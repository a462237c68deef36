/*
 * Mirrors the server's users and channels in maps under one mutex, with two indexes: a lowered
 * path key to channel id, and a file id to the id of the channel that lists it. PutChannel and
 * DropChannel keep both indexes in step with the channel map. The root id follows the channel
 * whose parent id is 0. Reads copy a record out under the lock, so callers never hold references
 * into the maps.
 */
#include "client/MirrorRecords.h"

#include "client/TextConversion.h"
#include "core/Commands.h"
#include "core/StringUtils.h"

namespace velmoran {
namespace client {

void MirrorRecords::PutUser(UserRecord record)
{
    // The id is read before the record is moved into the map.
    const int userid = record.userid;
    std::lock_guard<std::mutex> guard(m_lock);
    m_users[userid] = std::move(record);
}

void MirrorRecords::DropUser(int userid)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_users.erase(userid);
}

void MirrorRecords::PutChannel(ChannelRecord record)
{
    const int channelid = record.channelid;
    const bool root = record.parentid == 0;
    // The key is built before the lock is taken, which keeps the locked section short.
    std::string pathKey = PathKey(record.path);
    std::lock_guard<std::mutex> guard(m_lock);
    auto known = m_channels.find(channelid);
    if (known == m_channels.end())
    {
        // A path never changes while its channel is known.
        m_channelsByPath[std::move(pathKey)] = channelid;
    }
    else
    {
        // A known channel's old file entries are removed only where they still point at this
        // channel, so a file id since listed by another channel keeps that owner.
        for (const ChannelFile& file : known->second.files)
        {
            auto owner = m_fileChannels.find(file.fileid);
            if (owner != m_fileChannels.end() && owner->second == channelid)
                m_fileChannels.erase(owner);
        }
    }
    for (const ChannelFile& file : record.files)
        m_fileChannels[file.fileid] = channelid;
    m_channels[channelid] = std::move(record);
    if (root)
        m_rootChannelId = channelid;
}

void MirrorRecords::DropChannel(int channelid)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto known = m_channels.find(channelid);
    if (known == m_channels.end())
        return;
    // The path entry is erased only when it still maps to this channel.
    auto path = m_channelsByPath.find(PathKey(known->second.path));
    if (path != m_channelsByPath.end() && path->second == channelid)
        m_channelsByPath.erase(path);
    for (const ChannelFile& file : known->second.files)
    {
        auto owner = m_fileChannels.find(file.fileid);
        if (owner != m_fileChannels.end() && owner->second == channelid)
            m_fileChannels.erase(owner);
    }
    m_channels.erase(known);
    // Dropping the root leaves no root (0) until a channel with parent 0 is stored.
    if (channelid == m_rootChannelId)
        m_rootChannelId = 0;
}

void MirrorRecords::Clear()
{
    // Freed outside the lock: a large server's records take a while.
    std::unordered_map<int, UserRecord> users;
    std::unordered_map<int, ChannelRecord> channels;
    std::unordered_map<std::string, int> channelsByPath;
    std::unordered_map<int, int> fileChannels;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        users.swap(m_users);
        channels.swap(m_channels);
        channelsByPath.swap(m_channelsByPath);
        fileChannels.swap(m_fileChannels);
        m_rootChannelId = 0;
    }
}

bool MirrorRecords::GetUser(int userid, UserRecord& record) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto ite = m_users.find(userid);
    if (ite == m_users.end())
        return false;
    record = ite->second;
    return true;
}

bool MirrorRecords::GetChannel(int channelid, ChannelRecord& record) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto ite = m_channels.find(channelid);
    if (ite == m_channels.end())
        return false;
    record = ite->second;
    return true;
}

int MirrorRecords::GetRootChannelId() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rootChannelId;
}

int MirrorRecords::FindChannelByPath(const std::wstring& path) const
{
    const std::string key = PathKey(path);
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_channelsByPath.find(key);
    // An id of 0 means no channel has that path key.
    return found != m_channelsByPath.end() ? found->second : 0;
}

bool MirrorRecords::GetFile(int fileid, ChannelFile& file) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto owner = m_fileChannels.find(fileid);
    if (owner == m_fileChannels.end())
        return false;
    // The index can point at a channel whose list no longer holds the file; the scan below then
    // returns false.
    auto channel = m_channels.find(owner->second);
    if (channel == m_channels.end())
        return false;
    for (const ChannelFile& own : channel->second.files)
    {
        if (own.fileid == fileid)
        {
            file = own;
            return true;
        }
    }
    return false;
}

std::string MirrorRecords::PathKey(const std::wstring& path)
{
    // Lowered as the tree's walk lowers a name: its UTF-8 bytes.
    std::string key = "/";
    // Each name is followed by '/', so a key starts and ends with a slash, and a path with no
    // names gives "/".
    for (const std::wstring& name : SplitChannelPath(path))
    {
        key += ::ToLower(WideToUtf8(name));
        key += '/';
    }
    return key;
}

} // namespace client
} // namespace velmoran
