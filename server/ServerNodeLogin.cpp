/*
 * Carries a connection from acceptance to login, logout, disconnection and idle drop, and tells
 * other users and the listener what changed. OnNewConnection registers a ServerUser in m_mUsers;
 * UserLogin or AdminLogin then authorize it and start its login burst; UserLogout undoes the
 * authorization and channel state, and UserDisconnected also drops every per-user record. Most
 * methods hold the reactor lock over the shared maps, the channel tree rooted at m_pChannels and
 * m_vecAdmins. OnNewConnection, UserLogin and CheckUserTimeouts call the listener after their
 * guarded block ends; the other methods call it while still holding the lock.
 */
#include "server/ServerNode.h"

#include "core/ScopedLogCharge.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "server/LoginBurst.h"
#include "server/ServerUser.h"

#include <ace/Guard_T.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velmoran {
namespace server {

namespace {

// Receivers of a user's "loggedout" must understand it.
const char* const LOGGEDOUT_PROTOCOL = "3.8";

} // namespace

void ServerNode::OnNewConnection(StreamHandler* handler)
{
    VQASSERT(IsInReactorThread());
    if (!IsHosting())
        VQFAIL("IsHosting()");

    ServerUserPtr user;
    ACE_INET_Addr peer;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        handler->peer().get_remote_addr(peer);
        // A refused connection is closed before any user or id exists, so nothing has to be
        // undone.
        if (!m_connectionLimits.Admit(peer, handler->get_handle()))
        {
            handler->Close();
            return;
        }
        // GetNewUserID returns 0 when no id is free.
        int userid = GetNewUserID();
        if (userid == 0)
        {
            // Every id is taken: a connection nobody serves is closed at once.
            handler->Close();
            return;
        }
        // The user is built only after both the admission and the id succeed.
        user = std::make_shared<ServerUser>(userid, this, handler);
        // Fair to the other connections; a queue whose limit is its memory.
        handler->SetOneReadPerPass(true);
        handler->SetPackedOutput(true);
        handler->SetOwnerFlush(true);
        // Lines go out as a pass queued them: a pong must not wait for the
        // acknowledgement of the events before it.
        int noDelay = 1;
        handler->peer().set_option(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        // The handler reports to the user, and the user enters m_mUsers and the per-address limits
        // under the same lock that Admit ran under.
        handler->SetListener(user.get());
        m_mUsers[userid] = user;
        m_connectionLimits.Add(peer, user);
        user->SetAddressLog(m_addressLogs.For(peer));
        user->SetIdleSeconds(0);
        user->DoWelcome(m_properties);
    }
    // The local shared pointer keeps the user alive for the listener call made outside the lock.
    if (m_pListener != nullptr)
    {
        // An address that connects without end pays for what that logs.
        const ScopedLogCharge charge(user->GetLogCharge());
        m_pListener->OnUserConnected(user, peer);
    }
}

// The checks run in order: total cap, per-address cap, ban, server password; the first that fails
// returns its error, and only a wrong password records anything.
CmdError ServerNode::UserLogin(const ServerUserPtr& user, const std::string& serverpassword)
{
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        // Administrators do not count toward maxusers: with 5 authorized users of whom 2 are
        // administrators, users is 3, and with maxusers 3 this login is refused because 4 > 3.
        int users = GetAuthUserCount() - static_cast<int>(m_vecAdmins.size());
        // The ban check uses the text of the UDP address, while the per-address cap below uses the
        // remote address.
        std::string address = GetIPAddressText(user->GetUdpAddress());
        if (users + 1 > m_properties.maxusers)
            return VQ3_ERR_MAX_USERS_EXCEEDED;
        // One address must leave room for the others.
        const ACE_INET_Addr peer = user->GetRemoteAddress();
        const int cap = m_properties.maxusersperaddress;
        // A cap of 0 or less turns the per-address limit off.
        if (cap > 0 && m_connectionLimits.CountLoggedIn(peer) >= cap)
        {
            m_connectionLimits.NoteLoginRefused(peer, cap);
            return VQ3_ERR_MAX_USERS_EXCEEDED;
        }
        if (IsBanned(address))
            return VQ3_ERR_SERVER_BANNED;
        if (serverpassword != m_properties.serverpassword)
        {
            // The failure is recorded as a non-administrator one and also counted toward password
            // guesses on the server target.
            AddFailedLogin(user, address, false);
            PasswordCheckFailed(*user, PasswordGuesses::ServerTarget());
            return VQ3_ERR_INCORRECT_SERVER_PASSWORD;
        }

        ClearFailedLogins(address, false);
        BoundSendBuffer(*user);
        const RoutesChange change(*this);
        user->DoAccepted();
        user->SetAuthorized(true);
        // The burst always carries the channels; other logged-in users, minus the new user, come
        // only with showallusers, and channel membership only for clients at NOTIFY_PROTOCOL or
        // newer.
        std::unique_ptr<LoginBurst> burst(new LoginBurst);
        burst->TakeChannels(m_pChannels);
        if (m_properties.showallusers)
        {
            ServerUsers others = GetAuthorizedUsers(false);
            others.erase(std::remove(others.begin(), others.end(), user), others.end());
            burst->TakeLoggedIn(others);
            if (VersionSameOrNewer(user->GetProtocol(), NOTIFY_PROTOCOL))
                burst->TakeChannelUsers();
        }
        user->StartLoginBurst(std::move(burst));
        // The peak counts non-administrator users, including the one just admitted.
        m_nUsersPeak = std::max(m_nUsersPeak, users + 1);
        ++m_nUsersServed;

        const std::string loggedIn = ServerUser::FormatLoggedIn(*user);
        // The user is already authorized here, so with showallusers it receives its own "loggedin"
        // too; otherwise only administrators receive it.
        ServerUsers receivers = m_properties.showallusers ? GetAuthorizedUsers(false) : m_vecAdmins;
        for (const ServerUserPtr& receiver : receivers)
            receiver->TransmitEvent(loggedIn);
    }
    if (m_pListener != nullptr)
        m_pListener->OnUserLogin(user);
    return VQ3_SUCCESS;
}

// Administrator login checks the ban, then the allowed address list, then the account, all against
// the remote address, and holds the lock through the listener call.
CmdError ServerNode::AdminLogin(const ServerUserPtr& user, const std::string& username, const std::string& password,
                                const std::string& nickname)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    std::string address = GetIPAddressText(user->GetRemoteAddress());
    if (IsBanned(address))
        return VQ3_ERR_SERVER_BANNED;
    // An empty list lets any address in.
    if (!m_setAdminIPs.empty() && m_setAdminIPs.find(address) == m_setAdminIPs.end())
        return VQ3_ERR_NOT_IN_ADMIN_IP_LIST;
    if (!CheckAdminAccount(username, password))
    {
        AddFailedLogin(user, address, true);
        PasswordCheckFailed(*user, PasswordGuesses::AdminTarget());
        return VQ3_ERR_INCORRECT_SERVER_PASSWORD;
    }

    ClearFailedLogins(address, true);
    BoundSendBuffer(*user);
    const RoutesChange change(*this);
    // Without a nickname the administrator takes the configured administrator username.
    user->SetNickname(nickname.empty() ? m_properties.adminusername : nickname);
    user->SetAdmin(true);
    user->SetAuthorized(true);
    user->DoAccepted();
    std::unique_ptr<LoginBurst> burst(new LoginBurst);
    burst->TakeChannels(m_pChannels);
    // Taken after SetAuthorized, so the snapshot includes the administrator: the burst lists it,
    // while the loop below skips it.
    const ServerUsers loggedIn = GetAuthorizedUsers(false);
    burst->TakeLoggedIn(loggedIn);
    // An administrator's arrival is told to everybody, whatever the settings.
    const std::string line = ServerUser::FormatLoggedIn(*user);
    for (const ServerUserPtr& other : loggedIn)
    {
        if (other != user)
            other->TransmitEvent(line);
    }
    // An administrator's burst also carries channel members, files, server information and file
    // streams, whatever its protocol.
    burst->TakeChannelUsers();
    burst->TakeChannelFiles();
    burst->TakeServerInfo();
    burst->TakeFileStreams(m_mFileStreams);
    user->StartLoginBurst(std::move(burst));
    m_vecAdmins.push_back(user);
    if (m_pListener != nullptr)
        m_pListener->OnAdminLogin(user);
    return VQ3_SUCCESS;
}

// Both configured credentials must be non-empty, so an unset account refuses every login; the
// username compares without case ("Admin" matches "admin"), the password exactly.
bool ServerNode::CheckAdminAccount(const std::string& username, const std::string& password) const
{
    return !m_properties.adminusername.empty() && !m_properties.adminpassword.empty() &&
           EqualsNoCase(username, m_properties.adminusername) && password == m_properties.adminpassword;
}

// Changes the credentials without taking the reactor lock and stores them only when autosave is
// on.
void ServerNode::UpdateAdmin(const std::string& username, const std::string& password)
{
    m_properties.adminusername = username;
    m_properties.adminpassword = password;
    if (IsAutoSave())
        SaveConfig();
}

// Once the set has an entry, AdminLogin admits only the addresses in it.
void ServerNode::AddAdminAccessIP(const std::string& address)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    m_setAdminIPs.insert(address);
}

// Walks the whole channel tree with an explicit stack instead of recursion, removes the user from
// each channel that holds it, then clears the user's own channel.
void ServerNode::RemoveMemberEverywhere(const ServerUserPtr& user)
{
    const int userid = user->GetUserID();
    std::vector<ServerChannelPtr> stack{m_pChannels};
    while (!stack.empty())
    {
        ServerChannelPtr channel = stack.back();
        stack.pop_back();
        for (const ServerChannelPtr& sub : channel->GetSubChannels())
            stack.push_back(sub);
        if (channel->UserExists(userid))
            channel->RemoveUser(userid);
    }
    user->SetChannel(ServerChannelPtr());
}

// Every channel that loses the user as operator is announced again through NotifyUpdateChannel.
void ServerNode::RemoveOperatorEverywhere(int userid)
{
    // Depth first from the root, the sub-channels from the last to the first.
    std::vector<ServerChannelPtr> stack{m_pChannels};
    while (!stack.empty())
    {
        ServerChannelPtr channel = stack.back();
        stack.pop_back();
        for (const ServerChannelPtr& sub : channel->GetSubChannels())
            stack.push_back(sub);
        if (channel->IsOperator(userid))
        {
            channel->RemoveOperator(userid, false);
            NotifyUpdateChannel(channel);
        }
    }
}

// Membership goes first, then operator rights.
void ServerNode::PurgeUserFromChannels(const ServerUserPtr& user)
{
    RemoveMemberEverywhere(user);
    RemoveOperatorEverywhere(user->GetUserID());
}

// The steps run in order: leave the current channel, purge membership, remove channels left empty
// from the former channel on, drop operator rights, then send "loggedout" and clear the
// administrator state.
CmdError ServerNode::UserLogout(const ServerUserPtr& user)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    const int userid = user->GetUserID();

    const RoutesChange change(*this);
    ServerChannelPtr channel = user->GetChannel();
    if (channel)
    {
        // A failed leave does not stop the logout: the purge below removes
        // the user wherever it is still held.
        CmdError err = LeaveChannel(user, channel);
        if (err != VQ3_SUCCESS)
            VQFAIL("LeaveChannel(user, channel) == VQ3_SUCCESS");
    }
    RemoveMemberEverywhere(user);
    if (channel)
        RemoveEmptyChannels(channel);
    RemoveOperatorEverywhere(userid);

    // Read before SetAdmin(false) below, so the choice of receivers still sees the user as
    // administrator.
    const bool wasAdmin = user->IsAdmin();
    if (user->IsAuthorized())
        user->DoLoggedOut();
    user->SetAuthorized(false);

    // The receivers of the matching "loggedin": everybody for an
    // administrator or when all users are shown, else the administrators.
    ServerUsers receivers = (wasAdmin || m_properties.showallusers) ? GetAuthorizedUsers(false) : m_vecAdmins;
    const std::string loggedOut = ServerUser::FormatLoggedOut(*user);
    for (const ServerUserPtr& receiver : receivers)
    {
        // The user itself is skipped, and receivers older than LOGGEDOUT_PROTOCOL get no line at
        // all.
        if (receiver != user && VersionSameOrNewer(receiver->GetProtocol(), LOGGEDOUT_PROTOCOL))
            receiver->TransmitEvent(loggedOut);
    }

    // Removed only after the receivers were chosen.
    auto admin = std::find(m_vecAdmins.begin(), m_vecAdmins.end(), user);
    if (admin != m_vecAdmins.end())
        m_vecAdmins.erase(admin);
    user->SetAdmin(false);
    if (m_pListener != nullptr)
        m_pListener->OnUserLoggedOut(user);
    return VQ3_SUCCESS;
}

// Drops the relay hold, the file streams keyed by the user, those addressed to it, and every
// subscription other users keep to it.
void ServerNode::ForgetUserID(int userid)
{
    m_relay.ForgetHold(userid);
    // Streams from and to the departed user.
    m_mFileStreams.erase(userid);
    // erase returns the next iterator, which keeps the loop valid while entries are removed.
    for (auto ite = m_mFileStreams.begin(); ite != m_mFileStreams.end();)
    {
        if (ite->second.to == userid)
            ite = m_mFileStreams.erase(ite);
        else
            ++ite;
    }
    // UserDisconnected calls this after erasing the user from m_mUsers, so only the remaining
    // users are visited.
    for (const auto& entry : m_mUsers)
        entry.second->ForgetSubscriptions(userid);
}

// An unknown id fails the assertion and returns without changes.
void ServerNode::UserDisconnected(int userid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUserPtr user = GetUser(userid);
    if (!user)
    {
        VQFAIL("!user.null()");
        return;
    }
    // A connection that never logged in is in nobody's routes.
    std::unique_ptr<RoutesChange> change;
    // The routes are changed only for a user that was logged in or in a channel.
    if (user->IsAuthorized() || user->GetChannel())
        change.reset(new RoutesChange(*this));
    if (user->IsAuthorized())
        UserLogout(user);
    // Runs even after UserLogout, so a user that never logged in but holds channel state is purged
    // as well.
    PurgeUserFromChannels(user);
    if (m_pListener != nullptr)
        m_pListener->OnUserDisconnected(user);

    // The per-user records are dropped after the listener call, so the listener still sees the
    // user registered.
    CloseFileTransfers(user);
    m_setUpdateUsers.erase(userid);
    m_lastUserUpdates.erase(userid);
    m_mUsers.erase(userid);
    ForgetUserID(userid);
    m_channelMakers.UserGone(userid);

    // Afterwards the user must be gone from both the user map and the channel tree.
    VQASSERT(m_mUsers.find(userid) == m_mUsers.end());
    if (m_pChannels->GetUser(userid, true))
        VQFAIL("m_pChannels->GetUser(userid) == NULL");
}

// Each call adds one to the idle counter of every user still within usertimeout or in a file
// transfer: with usertimeout 30, a user at 30 with no transfer is marked dropped on this call,
// while one at 29 moves to 30.
void ServerNode::CheckUserTimeouts()
{
    ServerUsers dropped;
    ServerUsers quitting;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        for (const auto& entry : m_mUsers)
        {
            const ServerUserPtr& user = entry.second;
            if (user->IsQuitting())
                quitting.push_back(user);
            else if (user->IsDropped())
                continue;
            else if (user->GetIdleSeconds() < m_properties.usertimeout || user->IsFileTransfer())
                user->SetIdleSeconds(user->GetIdleSeconds() + 1);
            else
            {
                user->SetDropped();
                dropped.push_back(user);
            }
        }
    }
    // Quit ticks, listener calls and disconnections run after the lock is released.
    for (const ServerUserPtr& user : quitting)
        user->QuitTick();
    for (const ServerUserPtr& user : dropped)
    {
        const ScopedLogCharge charge(user->GetLogCharge());
        if (m_pListener != nullptr)
            m_pListener->OnUserDropped(user);
        user->Disconnect(true);
    }
}

void ServerNode::ReportAdminCommand(const ServerUserPtr& admin, const std::string& command,
                                    const PropertyMap& properties, CmdError result)
{
    if (m_pListener != nullptr)
        m_pListener->OnAdminCommand(admin, command, properties, result);
}

// Without a kicking user the target is disconnected but the listener hears no kick.
CmdError ServerNode::KickUser(const ServerUserPtr& user, const ServerUserPtr& by)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Only logged-in users are targets; a transfer connection never is.
    if (!user || !user->IsAuthorized())
        return VQ3_ERR_USER_NOT_FOUND;
    // Before the disconnection, which the listener hears of too.
    if (by && m_pListener != nullptr)
        m_pListener->OnUserKicked(user, by);
    user->Disconnect(true);
    return VQ3_SUCCESS;
}

// Both logins call this before the user is accepted; a user with no stream is left as it is.
void ServerNode::BoundSendBuffer(ServerUser& user)
{
    // A logged-in connection carries lines only (a transfer connection never
    // logs in): what waits for a slow reader waits in the queue, within its
    // bounds and fair shares, not in a kernel buffer of several megabytes.
    StreamHandler* stream = user.GetStream();
    int bytes = ServerUser::COMMAND_SEND_BUFFER;
    if (stream != nullptr)
        stream->peer().set_option(SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Throttles a user's updates: within USER_UPDATE_INTERVAL_MS of the last announcement the user is
// only marked pending, and one queued line is counted for each receiver AnnounceUser would reach;
// a 400-byte line in a channel of 5 members with 2 notified users outside counts 7 lines of 400
// bytes.
CmdError ServerNode::UpdateUser(const ServerUserPtr& user)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // One user's changes go to everybody: a change soon after the last one
    // waits for the next tick, where only the latest state is told.
    const int userid = user->GetUserID();
    auto last = m_lastUserUpdates.find(userid);
    if (last != m_lastUserUpdates.end() &&
        std::chrono::steady_clock::now() - last->second < std::chrono::milliseconds(USER_UPDATE_INTERVAL_MS))
    {
        m_setUpdateUsers.insert(userid);
        // Charged as if told now: the sender's output credit, not what
        // reaches the others, bounds how fast its changes are taken.
        const size_t bytes = ServerUser::FormatUpdateUser(*user).size();
        ServerChannelPtr channel = user->GetChannel();
        const size_t receivers = channel ? channel->GetUsers().size() + GetNotifyUsersOutside(channel).size()
                                         : GetNotifyUsers().size();
        for (size_t i = 0; i < receivers; ++i)
            CountLineQueued(bytes);
        return VQ3_SUCCESS;
    }
    AnnounceUser(user);
    return VQ3_SUCCESS;
}

// Records the time first, so UpdateUser's throttle measures from this announcement; each line is
// sent as user state keyed by the user's id.
void ServerNode::AnnounceUser(const ServerUserPtr& user)
{
    m_lastUserUpdates[user->GetUserID()] = std::chrono::steady_clock::now();
    ServerChannelPtr channel = user->GetChannel();
    const std::string updated = ServerUser::FormatUpdateUser(*user);
    if (channel)
    {
        const auto members = channel->GetUsers();
        for (const ServerUserPtr& member : members)
            member->TransmitState(updated, ServerUser::STATE_USER, user->GetUserID());
        for (const ServerUserPtr& receiver : GetNotifyUsersOutside(channel))
            receiver->TransmitState(updated, ServerUser::STATE_USER, user->GetUserID());
    }
    else
    {
        for (const ServerUserPtr& receiver : GetNotifyUsers())
            receiver->TransmitState(updated, ServerUser::STATE_USER, user->GetUserID());
    }
    if (m_pListener != nullptr)
        m_pListener->OnUserUpdated(user);
}

// Returns the member vector itself, not a copy.
const ServerUsers& ServerNode::GetAdmins()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_vecAdmins;
}

// With excludeAdmins true, administrators are left out; a connection that is not authorized is
// never returned.
ServerUsers ServerNode::GetAuthorizedUsers(bool excludeAdmins)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUsers users;
    for (const auto& entry : m_mUsers)
    {
        const ServerUserPtr& user = entry.second;
        if (user->IsAuthorized() && !(excludeAdmins && user->IsAdmin()))
            users.push_back(user);
    }
    return users;
}

// Administrators are included whatever their protocol; the others are added only with showallusers
// and only from NOTIFY_PROTOCOL on.
ServerUsers ServerNode::GetNotifyUsers()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    ServerUsers users = m_vecAdmins;
    if (m_properties.showallusers)
    {
        for (const ServerUserPtr& user : GetAuthorizedUsers(true))
        {
            if (VersionSameOrNewer(user->GetProtocol(), NOTIFY_PROTOCOL))
                users.push_back(user);
        }
    }
    return users;
}

// As GetNotifyUsers, but skips non-administrators who are members of the channel; administrators
// stay in even when they are members.
ServerUsers ServerNode::GetNotifyUsersOutside(const ServerChannelPtr& excludeChannel)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!excludeChannel)
        VQFAIL("!excludeChannel.null()");
    ServerUsers users = m_vecAdmins;
    if (m_properties.showallusers)
    {
        for (const ServerUserPtr& user : GetAuthorizedUsers(true))
        {
            if (VersionSameOrNewer(user->GetProtocol(), NOTIFY_PROTOCOL) &&
                !(excludeChannel && excludeChannel->UserExists(user->GetUserID())))
                users.push_back(user);
        }
    }
    return users;
}

} // namespace server
} // namespace velmoran
