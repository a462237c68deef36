#ifndef VELMORAN_SERVER_RELAYROUTES_H
#define VELMORAN_SERVER_RELAYROUTES_H

#include <ace/INET_Addr.h>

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

    static constexpr int NO_CHANNEL = -1;
    // One user as the routes hold it, in plain values.
    struct Entry
    {
        int userid = 0;
        // The user's channel: its place among the channels given with the
        // entries, or for the keyed constructor any number naming it;
        // NO_CHANNEL for none.
        int channel = NO_CHANNEL;
        ACE_INET_Addr udp;
        bool authorized = true;
        bool admin = false;
        int interceptFlags = 0;
        // Sorted ids whose voice the user's own entries decide (ServerUser::GetAudioExceptions).
        std::vector<int> audioExceptions;
        // Found by its id as a sender or destination; false for a channel
        // member or administrator the node's user table does not hold.
        bool listed = true;
    };
    // The routes as the node lays them out: `channels` lists each channel's
    // members and `admins` the administrators, as places in `users`, in the
    // order they are sent to.
    RelayRoutes(std::vector<Entry> users, std::vector<std::vector<int>> channels, std::vector<int> admins,
                bool subscriptions);
    // The routes of these users, channel members and administrators in the
    // order given, channels named by any number: what a relay needs, without
    // a node.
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

    int Find(int userid) const;
    bool HearsAudio(const Entry& receiver, const Entry& sender) const;
    bool HearsSender(const Entry& receiver, const Entry& sender) const;
    void Add(const Entry& receiver, std::vector<const ACE_INET_Addr*>& to) const;

    bool m_subscriptions;
    std::vector<Entry> m_members;
    // Member index by user id, for the listed users; NONE elsewhere.
    std::vector<int> m_byUserId;
    // Member indexes of each channel, in the channel's order.
    std::vector<std::vector<int>> m_channels;
    std::vector<int> m_admins;
};

} // namespace server
} // namespace velmoran

#endif
