#ifndef VELMORAN_CLIENT_CHANNELMEMBERS_H
#define VELMORAN_CLIENT_CHANNELMEMBERS_H

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmoran {
namespace client {

// The ids of a channel's members in the order they joined, as a host sees
// them: written by the reactor thread as the channel's list changes, read by
// any thread under a lock of its own, held only for a copy, so a host never
// waits for the engine's lock to list a channel.
class ChannelMembers
{
public:
    void Add(int userid)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids.push_back(userid);
    }
    void Remove(int userid)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids.erase(std::remove(m_ids.begin(), m_ids.end(), userid), m_ids.end());
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids.clear();
    }
    std::vector<int> GetIds() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ids;
    }

private:
    mutable std::mutex m_lock;
    std::vector<int> m_ids;
};

} // namespace client
} // namespace velmoran

#endif
