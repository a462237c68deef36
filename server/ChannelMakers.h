#ifndef VELMORAN_SERVER_CHANNELMAKERS_H
#define VELMORAN_SERVER_CHANNELMAKERS_H

#include <cstdint>
#include <map>
#include <set>

namespace velmoran {
namespace server {

// Who made each dynamic channel that is still in the tree, and from which
// address, so that one user holds at most MAX_CHANNELS_PER_USER of them and
// one address at most MAX_CHANNELS_PER_ADDRESS: without a bound each user
// could nest channels down to the depth limit, and every login burst
// carries every channel. A channel stops counting when it is removed; for
// its maker also once the maker has left it or is gone (others who stay in
// it keep it, and must not hold the maker at its bound), but for the
// maker's address only when it is removed (else a user could leave its
// channels to others and come back under a new id to make more). Owned by
// the node and used under its lock.
class ChannelMakers
{
public:
    static constexpr int MAX_CHANNELS_PER_USER = 16;
    // A crowd behind one NAT making a few channels each stays well within it.
    static constexpr int MAX_CHANNELS_PER_ADDRESS = 256;

    // `address`: the maker's IPv4 address.
    bool MayMake(int userid, uint32_t address) const;
    void Made(int userid, uint32_t address, int channelid);
    void Removed(int channelid);
    void UserGone(int userid);
    // The maker has left a channel and is now in the channels `stillIn`
    // (its new channel and those above it; none when it is in none): the
    // channels it made elsewhere stop counting for it.
    void Left(int userid, const std::set<int>& stillIn);
    int CountMadeBy(int userid) const;
    int CountMadeFrom(uint32_t address) const;

private:
    struct Maker
    {
        int userid; // 0 once the maker is gone
        uint32_t address;
    };
    std::map<int, std::set<int>> m_channelsByMaker;
    std::map<int, Maker> m_makerByChannel;
    std::map<uint32_t, int> m_countByAddress;
};

} // namespace server
} // namespace velmoran

#endif
