#include "client/MirrorRecords.h"

namespace velmoran {
namespace client {

void MirrorRecords::PutUser(UserRecord record)
{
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
    std::lock_guard<std::mutex> guard(m_lock);
    m_channels[channelid] = std::move(record);
}

void MirrorRecords::DropChannel(int channelid)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_channels.erase(channelid);
}

void MirrorRecords::Clear()
{
    // Freed outside the lock: a large server's records take a while.
    std::unordered_map<int, UserRecord> users;
    std::unordered_map<int, ChannelRecord> channels;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        users.swap(m_users);
        channels.swap(m_channels);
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

} // namespace client
} // namespace velmoran
