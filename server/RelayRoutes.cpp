/*
 * RelayRoutes holds a fixed copy of the node's users, channels and administrators and answers two
 * questions from it: whether a voice sender can be relayed at once, and which UDP addresses
 * receive its packet. m_byUserId maps user ids to places in m_members. The keyed constructor first
 * calls the main one, then renumbers its channel keys into places in order of first appearance and
 * collects the administrators. With subscriptions off, the whole channel or the destination hears
 * the packet; with them on, HearsAudio and HearsSender decide.
 */
#include "server/RelayRoutes.h"

#include "server/IPv4Address.h"
#include "server/SubscriptionBits.h"

#include <algorithm>
#include <map>

namespace velmoran {
namespace server {

RelayRoutes::RelayRoutes(std::vector<Entry> users, std::vector<std::vector<int>> channels, std::vector<int> admins,
                         bool subscriptions)
    : m_subscriptions(subscriptions), m_members(std::move(users)), m_channels(std::move(channels)),
      m_admins(std::move(admins))
{
    // The table is sized by the largest listed id: one id of 1000 makes 1001 slots, and unlisted
    // entries neither size nor fill it.
    int maxId = 0;
    for (const Entry& user : m_members)
    {
        if (user.listed)
            maxId = std::max(maxId, user.userid);
    }
    m_byUserId.assign(static_cast<size_t>(maxId) + 1, NONE);
    for (size_t i = 0; i < m_members.size(); ++i)
    {
        // Negative ids are never stored; for a repeated id the later entry wins.
        if (m_members[i].listed && m_members[i].userid >= 0)
            m_byUserId[static_cast<size_t>(m_members[i].userid)] = static_cast<int>(i);
    }
}

RelayRoutes::RelayRoutes(const std::vector<Entry>& users, bool subscriptions)
    : RelayRoutes(users, std::vector<std::vector<int>>(), std::vector<int>(), subscriptions)
{
    // Maps a channel key to its place. emplace leaves a key that is already there alone, so the
    // place equals the current size only for a key seen for the first time.
    std::map<int, int> channelOf;
    for (size_t i = 0; i < m_members.size(); ++i)
    {
        Entry& member = m_members[i];
        const int index = static_cast<int>(i);
        if (member.channel != NO_CHANNEL)
        {
            auto found = channelOf.emplace(member.channel, static_cast<int>(m_channels.size())).first;
            // Example: keys 7, 3, 7 become places 0, 1, 0, and channel 0 lists members 0 and 2.
            if (found->second == static_cast<int>(m_channels.size()))
                m_channels.emplace_back();
            // From here on the entry holds the place, not the key, and HearsAudio compares places.
            member.channel = found->second;
            m_channels[static_cast<size_t>(found->second)].push_back(index);
        }
        if (member.admin)
            m_admins.push_back(index);
    }
}

int RelayRoutes::Find(int userid) const
{
    // A negative or out-of-range id reads as unknown instead of indexing past the table.
    if (userid < 0 || static_cast<size_t>(userid) >= m_byUserId.size())
        return NONE;
    return m_byUserId[static_cast<size_t>(userid)];
}

RelayRoutes::Sender RelayRoutes::CheckSender(int userid, const ACE_INET_Addr& from) const
{
    const int index = Find(userid);
    if (index == NONE || !m_members[index].authorized)
        return Sender::DROP;
    const ACE_INET_Addr& udp = m_members[index].udp;
    // The node believed this address when it took it; anything else it must check.
    if (udp.get_port_number() != 0 && udp == from && GetIPv4Address(from) != 0)
        return Sender::RELAY;
    // A port of 0 (no hello yet), a different address, or a GetIPv4Address of 0 all go to the
    // node.
    return Sender::ASK_NODE;
}

// The audio bit of ServerUser::GetSubscriptions, on the frozen members.
bool RelayRoutes::HearsAudio(const Entry& receiver, const Entry& sender) const
{
    // binary_search needs audioExceptions sorted.
    const bool exception =
        std::binary_search(receiver.audioExceptions.begin(), receiver.audioExceptions.end(), sender.userid);
    // For an administrator, an exception turns hearing on; for anyone else it turns hearing off.
    if (receiver.admin)
        return exception;
    if (receiver.userid == sender.userid)
        return false;
    // A non-administrator hears only its own channel, unless the sender is an administrator.
    if ((receiver.channel == NO_CHANNEL || receiver.channel != sender.channel) && !sender.admin)
        return false;
    return !exception;
}

bool RelayRoutes::HearsSender(const Entry& receiver, const Entry& sender) const
{
    if (HearsAudio(receiver, sender))
        return true;
    // An administrator intercepting audio hears every sender, whatever its exceptions say.
    return receiver.admin && (receiver.interceptFlags & SUBSCRIBE_AUDIO);
}

void RelayRoutes::Add(const Entry& receiver, std::vector<const ACE_INET_Addr*>& to) const
{
    // Until its first hello a user has nowhere to be reached.
    if (receiver.udp.get_port_number() != 0)
        to.push_back(&receiver.udp);
}

void RelayRoutes::CollectReceivers(int senderid, int destuserid, std::vector<const ACE_INET_Addr*>& to) const
{
    const int senderIndex = Find(senderid);
    if (senderIndex == NONE)
        return;
    const Entry& sender = m_members[senderIndex];
    // A nonzero destination sends to one user; 0 sends to the sender's channel.
    if (destuserid != 0)
    {
        const int destIndex = Find(destuserid);
        if (destIndex == NONE || !m_members[destIndex].authorized)
            return;
        const Entry& dest = m_members[destIndex];
        if (!m_subscriptions)
        {
            Add(dest, to);
            return;
        }
        // Administrators come first, in m_admins order, before the destination.
        for (int admin : m_admins)
        {
            if (HearsSender(m_members[admin], sender))
                Add(m_members[admin], to);
        }
        // An administrator destination was a candidate above already.
        if (!dest.admin && HearsAudio(dest, sender))
            Add(dest, to);
        return;
    }

    if (sender.channel == NO_CHANNEL)
        return;
    for (int member : m_channels[sender.channel])
    {
        // The sender never receives its own voice, even with subscriptions off.
        if (member == senderIndex)
            continue;
        if (!m_subscriptions || HearsAudio(m_members[member], sender))
            Add(m_members[member], to);
    }
    // Administrators are checked after the channel members, whatever channel they are in.
    if (m_subscriptions)
    {
        for (int admin : m_admins)
        {
            if (HearsSender(m_members[admin], sender))
                Add(m_members[admin], to);
        }
    }
}

} // namespace server
} // namespace velmoran
