/*
 * Decides which kinds of traffic this user receives from each other user, from fixed defaults plus
 * two per-user override maps. GetSubscriptions starts from DEFAULT_SUBSCRIPTIONS. A
 * non-administrator also gets CHANNEL_SUBSCRIPTIONS for its channel's members and for
 * administrators, while an administrator adds only what it subscribed; unsubscriptions are taken
 * away last. Subscribe and Unsubscribe move bits between the two maps so that the later call wins,
 * and the helpers keep both maps free of entries without bits. GetAudioExceptions and
 * HasAudioException read the same maps for audio only.
 */
#include "server/ServerUser.h"

#include "core/vqassert.h"

namespace velmoran {
namespace server {

namespace {

// What everybody receives from everybody unless unsubscribed.
const int DEFAULT_SUBSCRIPTIONS = SUBSCRIBE_USER_MSG | SUBSCRIBE_BROADCAST_MSG;
// What a user receives in addition from its channel's members and from administrators.
const int CHANNEL_SUBSCRIPTIONS = SUBSCRIBE_AUDIO | SUBSCRIBE_CHANNEL_MSG;

int BitsOf(const std::map<int, int>& entries, int userid)
{
    auto ite = entries.find(userid);
    return ite != entries.end() ? ite->second : SUBSCRIBE_NONE;
}

void AddBits(std::map<int, int>& entries, int userid, int bits)
{
    // operator[] inserts a zero entry for a new id. That entry is erased again when `bits` is
    // SUBSCRIBE_NONE, so neither map keeps an id without bits.
    int& entry = entries[userid];
    entry |= bits;
    if (entry == SUBSCRIBE_NONE)
        entries.erase(userid);
}

void RemoveBits(std::map<int, int>& entries, int userid, int bits)
{
    auto ite = entries.find(userid);
    if (ite == entries.end())
        return;
    ite->second &= ~bits;
    if (ite->second == SUBSCRIBE_NONE)
        entries.erase(ite);
}

} // namespace

int ServerUser::GetSubscriptions(const ServerUser& user) const
{
    const int userid = user.GetUserID();
    int bits = DEFAULT_SUBSCRIPTIONS;
    if (IsAdmin())
    {
        // Without any entries an administrator hears only the defaults from everybody, so the map
        // lookups are skipped.
        if (m_mSubscriptions.empty() && m_mUnsubscriptions.empty())
            return bits;
        bits |= BitsOf(m_mSubscriptions, userid);
        return bits & ~BitsOf(m_mUnsubscriptions, userid);
    }

    if (userid == GetUserID())
    {
        bits |= SUBSCRIBE_CHANNEL_MSG; // own channel messages come back, own voice does not
    }
    else
    {
        ServerChannelPtr own = GetChannel();
        // `own` must be non-null, so two users who both have no channel do not count as sharing
        // one.
        if ((own && own == user.GetChannel()) || user.IsAdmin())
            bits |= CHANNEL_SUBSCRIPTIONS;
    }
    return bits & ~BitsOf(m_mUnsubscriptions, userid);
}

std::vector<int> ServerUser::GetAudioExceptions() const
{
    std::vector<int> ids;
    if (IsAdmin())
    {
        for (const auto& entry : m_mSubscriptions)
        {
            // An id counts only while its audio subscription is not also cancelled. The map
            // iterates in id order, so the vector comes out sorted.
            if ((entry.second & ~BitsOf(m_mUnsubscriptions, entry.first)) & SUBSCRIBE_AUDIO)
                ids.push_back(entry.first);
        }
        return ids;
    }
    for (const auto& entry : m_mUnsubscriptions)
    {
        if (entry.second & SUBSCRIBE_AUDIO)
            ids.push_back(entry.first);
    }
    return ids;
}

bool ServerUser::HasAudioException(int userid) const
{
    if (IsAdmin())
        return (BitsOf(m_mSubscriptions, userid) & ~BitsOf(m_mUnsubscriptions, userid)) & SUBSCRIBE_AUDIO;
    return BitsOf(m_mUnsubscriptions, userid) & SUBSCRIBE_AUDIO;
}

void ServerUser::Subscribe(const ServerUser& user, int bits)
{
    AddBits(m_mSubscriptions, user.GetUserID(), bits);
    RemoveBits(m_mUnsubscriptions, user.GetUserID(), bits);
    // The bits leave the opposite map, so the later call wins. The check asserts that the combined
    // result now holds every bit asked for.
    if ((GetSubscriptions(user) & bits) != bits)
        VQFAIL("(GetSubscriptions(user) & subscribe) == subscribe");
}

void ServerUser::Unsubscribe(const ServerUser& user, int bits)
{
    RemoveBits(m_mSubscriptions, user.GetUserID(), bits);
    AddBits(m_mUnsubscriptions, user.GetUserID(), bits);
    if ((GetSubscriptions(user) & bits) != SUBSCRIBE_NONE)
        VQFAIL("(GetSubscriptions(user) & subscribe) == SUBSCRIBE_NONE");
}

// A later user given the same id must not meet these entries.
void ServerUser::ForgetSubscriptions(int userid)
{
    m_mSubscriptions.erase(userid);
    m_mUnsubscriptions.erase(userid);
}

} // namespace server
} // namespace velmoran
