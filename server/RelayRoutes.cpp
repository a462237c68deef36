#include "server/RelayRoutes.h"

#include "server/ServerUser.h"

#include <algorithm>
#include <unordered_map>

namespace velmoran {
namespace server {

RelayRoutes::RelayRoutes(const std::map<int, ServerUserPtr>& users, const ServerUsers& admins, bool subscriptions)
    : m_subscriptions(subscriptions)
{
    // Built on every change, so built in one pass over each list: members
    // are found by their ids, and only an object the user table does not
    // hold under its id (a channel member it lacks) is looked up by address.
    std::vector<const ServerUser*> sources;
    sources.reserve(users.size());
    m_members.reserve(users.size());
    std::map<const ServerUser*, int> strangers;
    std::unordered_map<const ServerChannel*, int> channelOf;
    auto addMember = [&](const ServerUser& user) {
        Member member;
        member.userid = user.GetUserID();
        member.authorized = user.IsAuthorized();
        member.admin = user.IsAdmin();
        member.interceptFlags = user.GetInterceptFlags();
        member.udp = user.GetUdpAddress();
        member.audioExceptions = user.GetAudioExceptions();
        const int index = static_cast<int>(m_members.size());
        m_members.push_back(std::move(member));
        sources.push_back(&user);
        return index;
    };
    auto memberIndex = [&](const ServerUser& user) {
        const int byId = Find(user.GetUserID());
        if (byId != NONE && sources[static_cast<size_t>(byId)] == &user)
            return byId;
        auto found = strangers.find(&user);
        if (found != strangers.end())
            return found->second;
        const int index = addMember(user);
        strangers.emplace(&user, index);
        return index;
    };

    const int maxId = users.empty() ? 0 : std::max(0, users.rbegin()->first);
    m_byUserId.assign(static_cast<size_t>(maxId) + 1, NONE);
    for (const auto& entry : users)
    {
        if (entry.first >= 0 && entry.second)
            m_byUserId[static_cast<size_t>(entry.first)] = addMember(*entry.second);
    }
    for (const ServerUserPtr& admin : admins)
        m_admins.push_back(memberIndex(*admin));

    // Channels of every member; their members may add members in turn.
    for (size_t i = 0; i < sources.size(); ++i)
    {
        const ServerChannel* channel = sources[i]->GetChannel().get();
        if (channel == nullptr)
            continue;
        auto found = channelOf.find(channel);
        if (found != channelOf.end())
        {
            m_members[i].channel = found->second;
            continue;
        }
        const int index = static_cast<int>(m_channels.size());
        channelOf.emplace(channel, index);
        m_members[i].channel = index;
        std::vector<int> members;
        members.reserve(channel->GetUsers().size());
        for (const ServerUserPtr& user : channel->GetUsers())
            members.push_back(memberIndex(*user));
        m_channels.push_back(std::move(members));
    }
}

RelayRoutes::RelayRoutes(const std::vector<Entry>& users, bool subscriptions) : m_subscriptions(subscriptions)
{
    std::map<int, int> channelOf;
    int maxId = 0;
    for (const Entry& user : users)
        maxId = std::max(maxId, user.userid);
    m_byUserId.assign(static_cast<size_t>(maxId) + 1, NONE);
    for (const Entry& user : users)
    {
        Member member;
        member.userid = user.userid;
        member.authorized = user.authorized;
        member.admin = user.admin;
        member.interceptFlags = user.interceptFlags;
        member.udp = user.udp;
        member.audioExceptions = user.audioExceptions;
        const int index = static_cast<int>(m_members.size());
        if (user.channel != NO_CHANNEL)
        {
            auto found = channelOf.emplace(user.channel, static_cast<int>(m_channels.size())).first;
            if (found->second == static_cast<int>(m_channels.size()))
                m_channels.emplace_back();
            member.channel = found->second;
            m_channels[static_cast<size_t>(found->second)].push_back(index);
        }
        if (user.admin)
            m_admins.push_back(index);
        if (user.userid >= 0)
            m_byUserId[static_cast<size_t>(user.userid)] = index;
        m_members.push_back(std::move(member));
    }
}

int RelayRoutes::Find(int userid) const
{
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
    return Sender::ASK_NODE;
}

// The audio bit of ServerUser::GetSubscriptions, on the frozen members.
bool RelayRoutes::HearsAudio(const Member& receiver, const Member& sender) const
{
    const bool exception =
        std::binary_search(receiver.audioExceptions.begin(), receiver.audioExceptions.end(), sender.userid);
    if (receiver.admin)
        return exception;
    if (receiver.userid == sender.userid)
        return false;
    if ((receiver.channel == NONE || receiver.channel != sender.channel) && !sender.admin)
        return false;
    return !exception;
}

bool RelayRoutes::HearsSender(const Member& receiver, const Member& sender) const
{
    if (HearsAudio(receiver, sender))
        return true;
    return receiver.admin && (receiver.interceptFlags & SUBSCRIBE_AUDIO);
}

void RelayRoutes::Add(const Member& receiver, std::vector<const ACE_INET_Addr*>& to) const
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
    const Member& sender = m_members[senderIndex];
    if (destuserid != 0)
    {
        const int destIndex = Find(destuserid);
        if (destIndex == NONE || !m_members[destIndex].authorized)
            return;
        const Member& dest = m_members[destIndex];
        if (!m_subscriptions)
        {
            Add(dest, to);
            return;
        }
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

    if (sender.channel == NONE)
        return;
    for (int member : m_channels[sender.channel])
    {
        if (member == senderIndex)
            continue;
        if (!m_subscriptions || HearsAudio(m_members[member], sender))
            Add(m_members[member], to);
    }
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
