/*
 * Tracks the channels each maker made in three maps: channel ids per maker id, maker and address
 * per channel, and a count per address. Made adds to all three. Left and UserGone detach a maker
 * by setting its id to 0 while the address count stays. Only Removed lowers the address count.
 */
#include "server/ChannelMakers.h"

namespace velmoran {
namespace server {

bool ChannelMakers::MayMake(int userid, uint32_t address) const
{
    // Both bounds are strict: a user with 15 channels may make a 16th, and one with 16 may not.
    return CountMadeBy(userid) < MAX_CHANNELS_PER_USER && CountMadeFrom(address) < MAX_CHANNELS_PER_ADDRESS;
}

void ChannelMakers::Made(int userid, uint32_t address, int channelid)
{
    m_channelsByMaker[userid].insert(channelid);
    m_makerByChannel[channelid] = Maker{userid, address};
    ++m_countByAddress[address];
}

void ChannelMakers::Removed(int channelid)
{
    auto maker = m_makerByChannel.find(channelid);
    if (maker == m_makerByChannel.end())
        return;
    auto made = m_channelsByMaker.find(maker->second.userid);
    if (made != m_channelsByMaker.end())
    {
        made->second.erase(channelid);
        if (made->second.empty())
            m_channelsByMaker.erase(made);
    }
    auto count = m_countByAddress.find(maker->second.address);
    // A count that reaches zero is erased, so the map holds only addresses that still have
    // channels.
    if (count != m_countByAddress.end() && --count->second <= 0)
        m_countByAddress.erase(count);
    m_makerByChannel.erase(maker);
}

void ChannelMakers::UserGone(int userid)
{
    auto made = m_channelsByMaker.find(userid);
    if (made == m_channelsByMaker.end())
        return;
    for (int channelid : made->second)
        m_makerByChannel[channelid].userid = 0;
    m_channelsByMaker.erase(made);
}

void ChannelMakers::Left(int userid, const std::set<int>& stillIn)
{
    auto made = m_channelsByMaker.find(userid);
    if (made == m_channelsByMaker.end())
        return;
    for (auto channel = made->second.begin(); channel != made->second.end();)
    {
        // Channels the maker is still in keep counting against it.
        if (stillIn.count(*channel) != 0)
        {
            ++channel;
            continue;
        }
        m_makerByChannel[*channel].userid = 0;
        channel = made->second.erase(channel);
    }
    if (made->second.empty())
        m_channelsByMaker.erase(made);
}

int ChannelMakers::CountMadeBy(int userid) const
{
    auto made = m_channelsByMaker.find(userid);
    return made == m_channelsByMaker.end() ? 0 : static_cast<int>(made->second.size());
}

int ChannelMakers::CountMadeFrom(uint32_t address) const
{
    auto count = m_countByAddress.find(address);
    return count == m_countByAddress.end() ? 0 : count->second;
}

} // namespace server
} // namespace velmoran
