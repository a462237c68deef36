/*
 * Keeps the server's channel tree under the reactor lock: making, changing and removing channels,
 * and moving users in and out of them while telling each affected connection. MakeChannel hangs a
 * new child under an existing parent and announces it. JoinChannel may first make a missing
 * channel, then checks the password and hands off to EnterChannel, which adds the user to the new
 * channel before RemoveFromChannel takes it out of the old one. RemoveFromChannel ends in
 * RemoveEmptyChannels, which climbs toward the root removing non-static channels left with no
 * users and no children, and RemoveChannel tears down a whole subtree, children first.
 * NotifyUpdateChannel sends the interested users each channel's new state, while m_channelIDs and
 * m_channelMakers track the ids in use and who made which channel.
 */
#include "server/ServerNode.h"

#include "core/Commands.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

#include <set>
#include <vector>

namespace velmoran {
namespace server {

namespace {

// Paths and passwords this long or longer are refused.
const size_t MAX_CHANNEL_TEXT = 511;
// Joiners older than this are told "joined" before they are added.
const char* const JOINED_FIRST_BEFORE = "3.5";

// Still in the tree: its parent still holds this very object. A channel
// removed earlier keeps its parent pointer, and its old path may name a
// newer channel by now.
bool IsInTree(const ServerChannelPtr& channel)
{
    // The root has no parent, so it is never "in the tree" by this test; callers check
    // IsRootChannel first.
    ServerChannelPtr parent = channel->GetParentChannel();
    // Compares object identity, not names, so a newer channel that reuses the name gives false.
    return parent && parent->GetSubChannel(channel->GetChannelName()) == channel;
}

// A channel event for many receivers, formatted at most once for the
// administrators and once for everybody else.
class ChannelEventLines
{
public:
    // Holds a reference to the channel, so an instance must not outlive it; nothing is formatted
    // until the first receiver asks.
    ChannelEventLines(const char* command, const ServerChannel& channel, bool showallusers)
        : m_command(command), m_channel(channel), m_bShowAllUsers(showallusers)
    {
    }

    void Transmit(ServerUser& receiver)
    {
        receiver.TransmitEvent(GetLine(receiver));
    }

    // The line tells the channel's whole state: a newer one replaces it
    // while it waits for a receiver that is behind.
    void TransmitState(ServerUser& receiver)
    {
        receiver.TransmitState(GetLine(receiver), ServerUser::STATE_CHANNEL, m_channel.GetChannelID());
    }

private:
    // Slot 1 caches the administrators' line and slot 0 everyone else's; an empty slot means not
    // formatted yet. With 50 receivers, 2 of them administrators, FormatChannelLine runs twice.
    const std::string& GetLine(const ServerUser& receiver)
    {
        const bool admin = receiver.IsAdmin();
        std::string& line = m_lines[admin ? 1 : 0];
        if (line.empty())
            line = ServerUser::FormatChannelLine(m_command, m_channel, admin, m_bShowAllUsers);
        return line;
    }

    const char* m_command;
    const ServerChannel& m_channel;
    bool m_bShowAllUsers;
    std::string m_lines[2];
};

} // namespace

CmdError ServerNode::MakeChannel(const ChannelProperties& properties)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // A path of 511 or more characters is refused, as is a password of that length on the next
    // check.
    if (properties.path.size() >= MAX_CHANNEL_TEXT)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    if (properties.password.size() >= MAX_CHANNEL_TEXT)
        return VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
    if (!GetRootChannel())
    {
        VQFAIL("!GetRootChannel().null()");
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    }

    // An empty name list (the root's path) creates nothing, yet still returns success and may
    // save.
    std::vector<std::string> names = SplitChannelPath(properties.path);
    if (!names.empty())
    {
        // The last name is the new channel and the rest find its parent: "/a/b/" splits into {a,
        // b}, so b is made under /a.
        const std::string name = names.back();
        names.pop_back();
        ServerChannelPtr parent = FindSubChannel(GetRootChannel(), names);
        if (!parent)
            return VQ3_ERR_CHANNEL_NOT_FOUND;
        if (parent->GetSubChannel(name))
            return VQ3_ERR_CHANNEL_EXISTS;

        const int channelid = m_channelIDs.GetID();
        // An id of 0 means no id is left to hand out.
        if (channelid == 0)
            return VQ3_ERR_CHANNEL_CREATION_DENIED; // every channel id is in use

        auto channel = std::make_shared<ServerChannel>(channelid, name);
        // Both links are set, parent pointer and parent's child list; IsInTree and RemoveChannel
        // rely on each.
        channel->SetParentChannel(parent);
        parent->AddSubChannel(channel);
        channel->SetPassword(properties.password);
        channel->SetTopic(properties.topic);
        channel->SetStaticChannel(properties.staticchannel);
        channel->SetDiskQuota(properties.diskquota);
        channel->SetOpPassword(properties.oppassword);
        channel->SetMaxUsers(properties.maxusers);

        // Every authorized user hears of the new channel, formatted once for administrators and
        // once for the rest.
        ChannelEventLines added("addchannel", *channel, m_properties.showallusers);
        for (const ServerUserPtr& user : GetAuthorizedUsers(false))
            added.Transmit(*user);
        if (m_pListener != nullptr)
            m_pListener->OnChannelCreated(channel);
    }

    // Only a static channel leads to a save; a temporary one made by a join writes nothing.
    if (IsAutoSave() && properties.staticchannel)
        SaveConfig();
    return VQ3_SUCCESS;
}

CmdError ServerNode::UpdateChannel(const ChannelProperties& properties)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerChannelPtr channel = FindChannelByPath(GetRootChannel(), properties.path);
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;

    // Topic, quota, operator password and user limit change on any channel, the root included.
    channel->SetTopic(properties.topic);
    channel->SetDiskQuota(properties.diskquota);
    channel->SetOpPassword(properties.oppassword);
    channel->SetMaxUsers(properties.maxusers);
    // The root stays open and static.
    if (channel != GetRootChannel())
    {
        channel->SetPassword(properties.password);
        channel->SetStaticChannel(properties.staticchannel);
        if (m_pListener != nullptr)
            m_pListener->OnChannelUpdated(channel);
    }
    // Every update, the root's too, reaches the users, though the listener only hears of non-root
    // ones.
    NotifyUpdateChannel(channel);

    // The save follows the staticchannel flag as requested in properties.
    if (IsAutoSave() && properties.staticchannel)
        SaveConfig();
    return VQ3_SUCCESS;
}

CmdError ServerNode::RemoveChannel(const std::string& path)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerChannelPtr channel = FindChannelByPath(GetRootChannel(), path);
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    // Read before the teardown, which would leave nothing to ask.
    const bool wasStatic = channel->IsStaticChannel();
    // Its members leave with it.
    const RoutesChange change(*this);

    // Children before their parent.
    std::vector<ServerChannelPtr> stack{channel};
    // Depth-first, children before parents: a channel with children pushes them and is looked at
    // again only once each child has unlinked itself. For /a with child /a/b the stack goes [a],
    // [a, b], then b is removed, then a.
    while (!stack.empty())
    {
        ServerChannelPtr top = stack.back();
        if (top->GetSubChannelCount() > 0)
        {
            for (const ServerChannelPtr& sub : top->GetSubChannels())
                stack.push_back(sub);
            continue;
        }
        stack.pop_back();

        // Removing a channel ends the connections of the users in it.
        const auto members = top->GetUsers();
        for (const ServerUserPtr& member : members)
            KickUser(member);
        const auto files = top->GetFiles();
        for (const ChannelFile& file : files)
            RemoveFileFromChannel(file.filename, *top);

        ServerChannelPtr parent = top->GetParentChannel();
        // Removing the root's path kicks its users and drops its files, but the root and its id
        // stay.
        if (!parent)
            continue; // the root stays
        const std::string removed = ServerUser::FormatRemoveChannel(*top);
        for (const ServerUserPtr& user : GetAuthorizedUsers(false))
            user->TransmitEvent(removed);
        // Unlinks from the parent, which lowers its child count so the loop can pop the parent
        // later.
        parent->RemoveSubChannel(top->GetChannelName());
        top->SetOperators(std::set<int>()); // operator status ends with the channel
        // The id goes back to m_channelIDs for a later channel, and m_channelMakers forgets this
        // channel.
        m_channelIDs.ReleaseID(top->GetChannelID());
        m_channelMakers.Removed(top->GetChannelID());
        if (m_pListener != nullptr)
            m_pListener->OnChannelRemoved(top);
    }

    if (IsAutoSave() && wasStatic)
        SaveConfig();
    return VQ3_SUCCESS;
}

// Climbs from the given channel toward the root, one removal per step, and stops at the root, at a
// channel already removed, or at one with users, children or the static flag. Leaving an empty
// non-static /a/b/ under an empty non-static /a/ removes both. RemoveChannel takes the lock again
// under a caller that holds it, so the reactor lock must allow re-entry.
void ServerNode::RemoveEmptyChannels(ServerChannelPtr channel)
{
    while (channel && !channel->IsRootChannel() && IsInTree(channel) && channel->GetUsersCount() == 0 &&
           channel->GetSubChannelCount() == 0 && !channel->IsStaticChannel())
    {
        // Taken before the removal so the walk can go on upward.
        ServerChannelPtr parent = channel->GetParentChannel();
        RemoveChannel(channel->GetChannelPath());
        channel = parent;
    }
}

CmdError ServerNode::JoinChannel(const ServerUserPtr& user, const std::string& path, const std::string& password,
                                 const std::string& topic, const std::string& oppassword)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const int userid = user->GetUserID();
    // Only logged-in users are members; administrators never are.
    if (!user->IsAuthorized() || user->IsAdmin())
        return VQ3_ERR_USER_NOT_FOUND;

    ServerChannelPtr channel = FindChannelByPath(GetRootChannel(), path);
    bool makeOperator = false;
    if (!channel)
    {
        // A missing channel is made only when the server allows it and m_channelMakers lets this
        // user id and address make one more.
        if (!m_properties.allowchannels ||
            !m_channelMakers.MayMake(userid, GetIPv4Address(user->GetRemoteAddress())))
            return VQ3_ERR_CHANNEL_CREATION_DENIED;
        ChannelProperties properties;
        properties.path = path;
        // The joiner's own password becomes the new channel's, so the check below passes for it.
        properties.password = password;
        properties.topic = topic;
        properties.oppassword = oppassword;
        properties.staticchannel = false;
        properties.diskquota = m_properties.diskquota;
        properties.maxusers = DEFAULT_CHANNEL_MAX_USERS;
        CmdError err = MakeChannel(properties);
        if (err != VQ3_SUCCESS)
            return err;
        channel = FindChannelByPath(GetRootChannel(), path);
        if (!channel)
        {
            VQFAIL("!newchan.null()");
            return VQ3_ERR_CHANNEL_NOT_FOUND;
        }
        m_channelMakers.Made(userid, GetIPv4Address(user->GetRemoteAddress()), channel->GetChannelID());
        // Only the maker of a new channel may become its operator, and only if operators are
        // allowed.
        makeOperator = m_properties.allowoperators;
    }

    // An exact match is needed: a channel without a password wants an empty one. A miss counts
    // against the joiner's address for that channel's password guesses.
    if (password != channel->GetPassword())
    {
        PasswordCheckFailed(*user, PasswordGuesses::ChannelTarget(channel->GetChannelID()));
        return VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
    }
    return EnterChannel(user, channel, makeOperator);
}

// Takes no lock: callers already hold it. Makes no password check of its own.
CmdError ServerNode::EnterChannel(const ServerUserPtr& user, const ServerChannelPtr& channel, bool makeOperator)
{
    const int userid = user->GetUserID();
    ServerChannelPtr previous = user->GetChannel();
    if (previous && previous->IsSameChannel(channel))
        return VQ3_ERR_ALREADY_IN_CHANNEL;
    // A channel at its limit refuses one more: with a maximum of 10 and 10 users, the eleventh is
    // refused.
    if (channel->GetUsersCount() + 1 > channel->GetMaxUsers())
        return VQ3_ERR_MAX_CHANNEL_USERS_EXCEEDED;

    const RoutesChange change(*this);
    // Clients older than protocol 3.5 hear "joined" before they are added; newer ones hear it
    // after leaving the old channel.
    const bool joinedFirst = !VersionSameOrNewer(user->GetProtocol(), JOINED_FIRST_BEFORE);
    if (joinedFirst)
        user->DoJoinedChannel(*channel);
    // Added before leaving the old channel, so the new channel's ancestors are not empty when
    // RemoveEmptyChannels runs, and m_channelMakers gets the new path as still joined.
    channel->AddUser(userid, user);
    if (previous)
        RemoveFromChannel(user, previous, channel);
    if (!joinedFirst)
        user->DoJoinedChannel(*channel);
    user->SetChannel(channel);

    // A client that sees all users already knows the members, so it is only sent its own entry.
    const bool knowsAllUsers = m_properties.showallusers && VersionSameOrNewer(user->GetProtocol(), NOTIFY_PROTOCOL);
    const std::string added = ServerUser::FormatAddUser(*user, *channel);
    const auto members = channel->GetUsers();
    for (const ServerUserPtr& member : members)
    {
        if (member != user)
            member->TransmitEvent(added);
        if (member == user || !knowsAllUsers)
            user->DoAddUser(*member, *channel);
    }
    // Made operator only after the member lists are sent.
    if (makeOperator)
        channel->AddOperator(userid);
    user->DoAddFiles(channel, false);
    for (const ServerUserPtr& receiver : GetNotifyUsersOutside(channel))
        receiver->TransmitEvent(added);

    NotifyUpdateChannel(channel);
    if (m_pListener != nullptr)
        m_pListener->OnUserJoinChannel(user, channel);
    // Ends the join reply after the user lists, files and channel state.
    user->DoDone();
    return VQ3_SUCCESS;
}

CmdError ServerNode::LeaveChannel(const ServerUserPtr& user, const ServerChannelPtr& channel)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return RemoveFromChannel(user, channel, ServerChannelPtr());
}

// Takes no lock; LeaveChannel and EnterChannel hold it. `next` is null when the user leaves
// outright, or the channel it is moving to.
CmdError ServerNode::RemoveFromChannel(const ServerUserPtr& user, const ServerChannelPtr& channel,
                                       const ServerChannelPtr& next)
{
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    const int userid = user->GetUserID();
    if (!channel->UserExists(userid))
        return VQ3_ERR_USER_NOT_FOUND;

    const RoutesChange change(*this);
    // Removed first, so the remaining members, not the user, get the removal line; the user gets
    // DoLeftChannel.
    channel->RemoveUser(userid);
    const std::string removed = ServerUser::FormatRemoveUser(*user, *channel);
    const auto members = channel->GetUsers();
    for (const ServerUserPtr& member : members)
        member->TransmitEvent(removed);
    user->DoLeftChannel(*channel);
    for (const ServerUserPtr& receiver : GetNotifyUsersOutside(channel))
        receiver->TransmitEvent(removed);

    NotifyUpdateChannel(channel);
    if (m_pListener != nullptr)
        m_pListener->OnUserLeaveChannel(user, channel);
    user->SetChannel(ServerChannelPtr());
    // Channels the user made and has now left stop counting for it.
    std::set<int> stillIn;
    // Gathers `next` and each of its ancestors: a move to /a/b/ keeps /a/b/, /a/ and the root
    // counting as joined.
    for (ServerChannelPtr up = next; up; up = up->GetParentChannel())
        stillIn.insert(up->GetChannelID());
    m_channelMakers.Left(userid, stillIn);
    // Last, so the channel the user left can now be empty and be pruned.
    RemoveEmptyChannels(channel);
    return VQ3_SUCCESS;
}

CmdError ServerNode::MoveUser(const ServerUserPtr& user, const ServerChannelPtr& channel)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // A connection that is not logged in, or an administrator, is no member.
    if (!user || !user->IsAuthorized() || user->IsAdmin())
        return VQ3_ERR_USER_NOT_FOUND;
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    // Moves without a password check.
    return EnterChannel(user, channel, false);
}

CmdError ServerNode::OpUser(const ServerChannelPtr& channel, const ServerUserPtr& user)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!channel)
        return VQ3_ERR_CHANNEL_NOT_FOUND;
    if (!user || !user->IsAuthorized())
        return VQ3_ERR_USER_NOT_FOUND;
    // Membership is not required to be made operator.
    channel->AddOperator(user->GetUserID());
    NotifyUpdateChannel(channel);
    return VQ3_SUCCESS;
}

// With showallusers every authorized user gets the state, otherwise only the channel's members; as
// a state line, a newer one replaces it while it still waits.
void ServerNode::NotifyUpdateChannel(const ServerChannelPtr& channel)
{
    if (!channel)
        return;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ChannelEventLines updated("updatechannel", *channel, m_properties.showallusers);
    for (const ServerUserPtr& user : GetAuthorizedUsers(false))
    {
        if (m_properties.showallusers || user->GetChannel() == channel)
            updated.TransmitState(*user);
    }
}

} // namespace server
} // namespace velmoran
