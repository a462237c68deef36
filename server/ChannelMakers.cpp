#include "server/ChannelMakers.h"

namespace velmoran {
namespace server {

bool ChannelMakers::MayMake(int userid) const
{
    return CountMadeBy(userid) < MAX_CHANNELS_PER_USER;
}

void ChannelMakers::Made(int userid, int channelid)
{
    m_channelsByMaker[userid].insert(channelid);
    m_makerByChannel[channelid] = userid;
}

void ChannelMakers::Removed(int channelid)
{
    auto maker = m_makerByChannel.find(channelid);
    if (maker == m_makerByChannel.end())
        return;
    auto made = m_channelsByMaker.find(maker->second);
    if (made != m_channelsByMaker.end())
    {
        made->second.erase(channelid);
        if (made->second.empty())
            m_channelsByMaker.erase(made);
    }
    m_makerByChannel.erase(maker);
}

void ChannelMakers::UserGone(int userid)
{
    auto made = m_channelsByMaker.find(userid);
    if (made == m_channelsByMaker.end())
        return;
    for (int channelid : made->second)
        m_makerByChannel.erase(channelid);
    m_channelsByMaker.erase(made);
}

int ChannelMakers::CountMadeBy(int userid) const
{
    auto made = m_channelsByMaker.find(userid);
    return made == m_channelsByMaker.end() ? 0 : static_cast<int>(made->second.size());
}

} // namespace server
} // namespace velmoran
