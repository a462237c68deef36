#ifndef VELMORAN_SERVER_CHANNELMAKERS_H
#define VELMORAN_SERVER_CHANNELMAKERS_H

#include <map>
#include <set>

namespace velmoran {
namespace server {

// Who made each dynamic channel that is still in the tree, so that one user
// holds at most MAX_CHANNELS_PER_USER of them: without a bound each user
// could nest channels down to the depth limit, and every login burst
// carries every channel. A channel stops counting when it is removed, or
// for nobody once its maker is gone. Owned by the node and used under its
// lock.
class ChannelMakers
{
public:
    static constexpr int MAX_CHANNELS_PER_USER = 16;

    bool MayMake(int userid) const;
    void Made(int userid, int channelid);
    void Removed(int channelid);
    void UserGone(int userid);
    int CountMadeBy(int userid) const;

private:
    std::map<int, std::set<int>> m_channelsByMaker;
    std::map<int, int> m_makerByChannel;
};

} // namespace server
} // namespace velmoran

#endif
