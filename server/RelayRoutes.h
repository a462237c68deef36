#ifndef VELMORAN_SERVER_RELAYROUTES_H
#define VELMORAN_SERVER_RELAYROUTES_H

#include "server/ServerPointers.h"

#include <ace/INET_Addr.h>

#include <map>
#include <vector>

namespace velmoran {
namespace server {

// Who may send voice and who hears whom, taken from the node's users,
// channels and administrators at one moment. It is built under the command
// reactor's lock and never changes afterwards, so the UDP thread relays by
// it without that lock; any change of what it holds replaces it.
class RelayRoutes
{
public:
    // What the routes say about a voice datagram's sender.
    enum class Sender
    {
        RELAY,    // a logged-in user speaking from its known UDP address
        DROP,     // nobody who may speak
        ASK_NODE, // only the node can tell (a new address, another host)
    };

    RelayRoutes(const std::map<int, ServerUserPtr>& users, const ServerUsers& admins, bool subscriptions);

    // One user as the routes hold it, in plain values.
    struct Entry
    {
        int userid = 0;
        // Any number naming the user's channel; NO_CHANNEL for none.
        int channel = NO_CHANNEL;
        ACE_INET_Addr udp;
        bool authorized = true;
        bool admin = false;
        int interceptFlags = 0;
        // Sorted ids whose voice the user's own entries decide (ServerUser::GetAudioExceptions).
        std::vector<int> audioExceptions;
    };
    static constexpr int NO_CHANNEL = -1;
    // The routes of these users, channel members and administrators in the
    // order given: what a relay needs, without a node.
    RelayRoutes(const std::vector<Entry>& users, bool subscriptions);

    RelayRoutes(const RelayRoutes&) = delete;
    RelayRoutes& operator=(const RelayRoutes&) = delete;

    Sender CheckSender(int userid, const ACE_INET_Addr& from) const;
    // Appends the addresses that receive a packet from `senderid` sent to
    // `destuserid` (0: the sender's channel), in the order the node sends
    // them; a receiver without a UDP address is left out. They point into
    // the routes and live as long as these.
    void CollectReceivers(int senderid, int destuserid, std::vector<const ACE_INET_Addr*>& to) const;

private:
    static constexpr int NONE = -1;

    struct Member
    {
        int userid = 0;
        bool authorized = false;
        bool admin = false;
        int interceptFlags = 0;
        int channel = NONE;
        ACE_INET_Addr udp;
        // Sorted ids whose voice the member's own entries decide (ServerUser::GetAudioExceptions).
        std::vector<int> audioExceptions;
    };

    int Find(int userid) const;
    bool HearsAudio(const Member& receiver, const Member& sender) const;
    bool HearsSender(const Member& receiver, const Member& sender) const;
    void Add(const Member& receiver, std::vector<const ACE_INET_Addr*>& to) const;

    bool m_subscriptions;
    std::vector<Member> m_members;
    // Member index by user id, for the node's own users; NONE elsewhere.
    std::vector<int> m_byUserId;
    // Member indexes of each channel, in the channel's order.
    std::vector<std::vector<int>> m_channels;
    std::vector<int> m_admins;
};

} // namespace server
} // namespace velmoran

#endif
