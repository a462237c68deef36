#ifndef VELMORAN_CLIENT_SERVERMIRROR_H
#define VELMORAN_CLIENT_SERVERMIRROR_H

#include "client/ClientChannel.h"
#include "client/MirrorRecords.h"
#include "client/VoiceRoute.h"
#include "core/TextMessage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class ACE_Reactor;

namespace velmoran {
namespace client {

// What the client knows of the server's channels and users: the channel
// tree with an index by id, the users by id (strangers met only in a message
// among them, kept to a bounded number) and the broadcast texts not yet
// taken. Owned by the reactor thread: only that thread changes it (each
// change asserts so), under the reactor lock, which host threads take to
// read it. The voice path reads the route the mirror published last, and
// never waits for the lock. Broadcast texts wait here until the listener
// takes them, once each, as it is told of them on the reactor thread.
class ServerMirror
{
public:
    typedef std::map<int, clientuser_t> users_t;

    // `reactor` is the one whose thread owns the mirror.
    explicit ServerMirror(ACE_Reactor* reactor) : m_pReactor(reactor) {}

    // Senders the mirror knows only from their messages, kept at most: the
    // least recently heard goes first, so a stream of strangers costs no
    // memory that grows with it.
    static constexpr size_t MAX_STRANGERS = 256;

    const clientchannel_t& GetRootChannel() const { return m_rootChannel; }
    void SetRootChannel(const clientchannel_t& root);
    const clientchannel_t& GetMyChannel() const { return m_myChannel; }
    void SetMyChannel(const clientchannel_t& channel);
    // Any thread, without the reactor lock: the own channel's id, 0 for none.
    int GetMyChannelId() const { return m_myChannelId; }
    // Whether `channel` is the own user's channel.
    bool IsMyChannel(const clientchannel_t& channel) const
    {
        return m_myChannel && channel && m_myChannel->IsSameChannel(channel);
    }

    // Lookups by id; null when nothing matches.
    clientchannel_t GetChannel(int channelid) const;
    clientuser_t GetUser(int userid) const;
    const users_t& GetUsers() const { return m_users; }
    size_t GetUserCount() const { return m_users.size(); }
    // Keeps a user under its id unless one is kept already.
    void AddUser(const clientuser_t& user);
    // The user's fields (its channel, address, forwarding too) changed: its
    // record follows (when it is the one kept).
    void RefreshUser(const clientuser_t& user);
    // Drops the user of that id and gives it back (null when none).
    clientuser_t RemoveUser(int userid);

    // The channels by id follow the tree: in on every add, out with the
    // removed channel's subtree.
    void IndexChannel(const clientchannel_t& channel);
    void UnindexChannel(const clientchannel_t& channel);
    // The channel's fields or files changed: its record follows.
    void RefreshChannel(const clientchannel_t& channel);

    // Path walkers. Names compare ignoring case.
    static clientchannel_t WalkChannelPath(const clientchannel_t& start, const std::vector<std::wstring>& names);
    static clientchannel_t GetChannelFromPath(const clientchannel_t& start, const std::wstring& path);

    // A stranger heard again moves to the front; false for a user not kept
    // as a stranger.
    bool HearStranger(int userid);
    // Keeps a new stranger; past MAX_STRANGERS the least recently heard one
    // is named for the caller to drop (0 when none), and `firstOverflow`
    // says whether that is the first time.
    int AddStranger(int userid, bool& firstOverflow);
    // The user is announced now (adduser, loggedin) or gone: no stranger any more.
    void ForgetStranger(int userid);

    // Broadcast texts wait here until the listener takes them, once.
    int StoreBroadcastMessage(const TextMessage& msg);
    bool TakeBroadcastMessage(int msgid, TextMessage& msg);

    // Forgets everything; the channels' own lists are the caller's to clear.
    void Clear();

    // The longest a change of the own channel's members waits before the
    // voice route shows it.
    static constexpr std::chrono::milliseconds MAX_VOICE_ROUTE_DELAY{50};
    // A route of up to this many targets is copied for every batch of lines
    // or datagrams that changed it: cheap enough.
    static constexpr size_t VOICE_ROUTE_COPY_FREE = 256;
    // A larger one once the changes waiting reach this share of it (1/n) or
    // MAX_VOICE_ROUTE_DELAY: a burst of members costs a few copies of each.
    static constexpr size_t VOICE_ROUTE_BATCH_SHARE = 8;

    // The route changed as a whole (the own channel, the own id, the server,
    // forward-to-all): the next PublishVoiceRoute builds it anew. Any thread.
    void MarkVoiceRouteStale() { m_voiceRouteStale = true; }
    // The user's place in the route may have changed (it joined or left the
    // own channel, its address or forwarding changed, it is the own user):
    // only its target is redone. Off the reactor thread, the whole route is.
    void MarkVoiceRouteUser(int userid);
    // Whether a PublishVoiceRoute has anything to do; reactor thread.
    bool HasVoiceRouteChanges() const { return m_voiceRouteStale || !m_voiceRouteUsers.empty(); }
    // Publishes the route once its changes are due; otherwise answers how
    // long they may still wait (zero when none waits): the caller publishes
    // again by then, whether or not more lines or datagrams come.
    std::chrono::milliseconds PublishVoiceRoute(int ownUserId, const ACE_INET_Addr& server, bool forwardToAll);
    // Any thread, without a lock: null before the first publication.
    std::shared_ptr<const VoiceRoute> GetVoiceRoute() const { return std::atomic_load(&m_voiceRoute); }

    // Any thread, without the reactor lock: the users and channels as value records.
    const MirrorRecords& GetRecords() const { return m_records; }

private:
    // Whether the caller may change the mirror.
    bool IsOwnerThread() const;
    // The targets anew from the own channel's members (none with forward-to-all).
    void RebuildVoiceTargets(int ownUserId, bool forwardToAll);
    // The waiting users' targets redone, each as the own channel holds it.
    void ApplyVoiceRouteUsers(int ownUserId);

    ACE_Reactor* const m_pReactor;
    users_t m_users;
    // The strangers among the users, the most recently heard first.
    std::list<int> m_strangers;
    std::unordered_map<int, std::list<int>::iterator> m_strangerIndex;
    bool m_strangersOverflowed = false;
    clientchannel_t m_rootChannel;
    // Every channel of the tree by id: thousands on a large server.
    std::unordered_map<int, clientchannel_t> m_channels;
    clientchannel_t m_myChannel;
    std::atomic<int> m_myChannelId{0};
    std::map<int, TextMessage> m_broadcastMessages;
    uint16_t m_nBroadcastCounter = 0;
    std::atomic<bool> m_voiceRouteStale{true};
    std::shared_ptr<const VoiceRoute> m_voiceRoute;
    // The own channel's members but the own user, kept as they change (left
    // empty with forward-to-all), and where each one's target is.
    std::vector<VoiceRoute::Target> m_voiceTargets;
    std::unordered_map<int, size_t> m_voiceTargetIndex;
    // Users whose targets the next publication redoes, and since when the
    // first of them waits.
    std::unordered_set<int> m_voiceRouteUsers;
    std::chrono::steady_clock::time_point m_voiceRouteWaitingSince;
    MirrorRecords m_records;
};

} // namespace client
} // namespace velmoran

#endif
