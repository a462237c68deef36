// The channel and user mirror: lookups, and the server lines that change it.

#include "client/ClientNode.h"

#include "client/TextConversion.h"
#include "client/WireValues.h"
#include "core/Commands.h"
#include "core/Log.h"
#include "core/vqassert.h"

#include <ace/Guard_T.h>

#include <arpa/inet.h>

namespace velmoran {
namespace client {

namespace {

// The server names addresses as dotted text: never resolved as host names,
// so a line cannot make the reactor thread wait for a name service.
ACE_INET_Addr MakeUdpAddress(int port, const std::wstring& address)
{
    // The address made by the default constructor is what comes back for any bad input: a port
    // outside 0 to 65535, or text that is not a dotted IPv4 address.
    ACE_INET_Addr addr;
    in_addr ip{};
    if (port < 0 || port > 0xFFFF || ::inet_pton(AF_INET, WideToUtf8(address).c_str(), &ip) != 1)
        return addr;
    // inet_pton leaves the address in network byte order, while this ACE set overload takes host
    // order and converts it itself, so ntohl undoes the first conversion. Without it the four
    // bytes would land reversed.
    addr.set(static_cast<u_short>(port), ntohl(ip.s_addr));
    return addr;
}

// Shared by channel add and update. An update therefore overwrites every one of these six fields,
// and a key the line left out sets the value the default-constructed ChannelProperties held.
void ApplyChannelProperties(ClientChannel& channel, const ChannelProperties& props)
{
    // The channel keeps its topic as UTF-8, while the line is parsed as wide text.
    channel.SetTopic(WideToUtf8(props.topic));
    channel.SetPasswordProtected(props.passwordProtected);
    channel.SetOperators(props.operators);
    channel.SetUserCount(props.usercount);
    channel.SetDiskQuota(props.diskquota);
    channel.SetMaxUsers(props.maxusers);
}

// The key of a value out of range, or null when the line can be taken.
const wchar_t* ReadChannelProperties(const std::wstring& line, ChannelProperties& props)
{
    // Parsed once: a deep channel's path makes the line long, and a line
    // parsed per key cost a chain of channels time in its depth squared.
    const WPropertyMap properties = WireValues::ParseLine(line);
    // The results of these three reads are not checked. An absent or unreadable key leaves its
    // field as constructed, and the line is not refused for it.
    GetProperty(properties, L"channel", props.channel);
    GetProperty(properties, L"topic", props.topic);
    GetProperty(properties, L"protected", props.passwordProtected);
    // The first bad key found ends the reading, so the order of these checks decides which key is
    // reported. A line with both a bad operator set and a bad usercount reports "operators". The
    // props filled so far are then only partly set, and callers drop them.
    if (WireValues::GetIdSet(properties, L"operators", props.operators) == WireValues::MALFORMED)
        return L"operators";
    if (WireValues::GetCount(properties, L"usercount", props.usercount) == WireValues::MALFORMED)
        return L"usercount";
    if (WireValues::GetCount(properties, L"maxusers", props.maxusers) == WireValues::MALFORMED)
        return L"maxusers";
    if (WireValues::GetSize(properties, L"diskquota", props.diskquota) == WireValues::MALFORMED)
        return L"diskquota";
    // One below 1 is replaced by an id of the client's own.
    if (WireValues::GetIdOrNone(properties, L"channelid", props.channelid) == WireValues::MALFORMED)
        return L"channelid";
    // Each range-checked key was either valid or absent.
    return nullptr;
}

} // namespace

// Lookups ---------------------------------------------------------------------

clientchannel_t ClientNode::GetRootChannel()
{
    // Every lookup takes the reactor lock, so the mirror is never read while a server line is
    // changing it. The shared pointer that comes back keeps its object alive after the lock is let
    // go, even if the channel leaves the tree.
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mirror.GetRootChannel();
}

clientchannel_t ClientNode::GetMyChannel()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mirror.GetMyChannel();
}

clientchannel_t ClientNode::GetChannel(int channelid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mirror.GetChannel(channelid);
}

clientuser_t ClientNode::GetUser(int userid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mirror.GetUser(userid);
}

size_t ClientNode::GetUserCount()
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_mirror.GetUserCount();
}

int ClientNode::GetChannelParentID(int channelid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    clientchannel_t channel = m_mirror.GetChannel(channelid);
    // -1 means the id is unknown. 0 means the channel has no parent, as the root has none; any
    // other value is the parent's id.
    if (!channel)
        return -1;
    clientchannel_t parent = channel->GetParentChannel();
    return parent ? parent->GetChannelID() : 0;
}

bool ClientNode::GetChannelFileID(int channelid, int index, int& fileid)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    clientchannel_t channel = m_mirror.GetChannel(channelid);
    // The index is checked against the current file list under the lock, so a negative index or
    // one past the end gives false instead of reading outside the vector.
    if (!channel || index < 0 || index >= static_cast<int>(channel->GetFiles().size()))
        return false;
    fileid = channel->GetFiles()[static_cast<size_t>(index)].fileid;
    return true;
}

bool ClientNode::GetBroadcastMessage(int msgid, TextMessage& msg)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // Broadcast texts are held by the mirror rather than by a user or channel. The msgid the host
    // passes here is the one StoreBroadcastMessage gave in HandleMessageDeliver.
    return m_mirror.TakeBroadcastMessage(msgid, msg);
}

clientchannel_t ClientNode::WalkChannelPath(const clientchannel_t& start, const std::vector<std::wstring>& names)
{
    // No lock is taken here; each caller in these files already holds the reactor lock when it
    // walks the tree.
    return ServerMirror::WalkChannelPath(start, names);
}

clientchannel_t ClientNode::GetChannelFromPath(const clientchannel_t& start, const std::wstring& path)
{
    return ServerMirror::GetChannelFromPath(start, path);
}

void ClientNode::IndexChannel(const clientchannel_t& channel)
{
    // Takes no lock of its own: HandleAddChannel calls it with the reactor lock held, after the
    // channel is linked into the tree.
    m_mirror.IndexChannel(channel);
}

void ClientNode::UnindexChannel(const clientchannel_t& channel)
{
    m_mirror.UnindexChannel(channel);
}

// A user made here has only its id, the reactor and the listener. Callers set every other field
// and then call RefreshUser, all under the reactor lock.
clientuser_t ClientNode::FindOrCreateUser(int userid)
{
    if (clientuser_t user = m_mirror.GetUser(userid))
        return user;
    clientuser_t user = std::make_shared<ClientUser>(m_pReactor, userid, m_pListener);
    m_mirror.AddUser(user);
    return user;
}

clientuser_t ClientNode::TouchStranger(int userid, int admin)
{
    // A user already in the mirror, whether announced by the server or a stranger, is only marked
    // as heard and comes back unchanged. The admin flag is applied here only to a user created
    // below.
    if (clientuser_t known = m_mirror.GetUser(userid))
    {
        m_mirror.HearStranger(userid);
        return known;
    }
    clientuser_t user = FindOrCreateUser(userid);
    user->SetAdmin(admin != 0);
    m_mirror.RefreshUser(user);
    bool firstOverflow = false;
    // A nonzero result is the id of the least recently heard stranger, which must go to keep the
    // count within MAX_STRANGERS. The error is logged only when AddStranger sets firstOverflow,
    // not on every eviction.
    if (const int oldest = m_mirror.AddStranger(userid, firstOverflow))
    {
        // Its texts not yet taken go with it: the host's event finds no sender.
        if (clientuser_t gone = m_mirror.RemoveUser(oldest))
            LetGoOfUser(gone);
        if (firstOverflow)
            LogError("More than " + std::to_string(MAX_STRANGERS) +
                     " senders not announced by the server: the least recently heard are forgotten, "
                     "with their texts the host has not taken yet");
    }
    return user;
}

void ClientNode::ForgetStranger(int userid)
{
    // Called when the server announces a user at login or adduser, so that user is taken off the
    // mirror's stranger list.
    m_mirror.ForgetStranger(userid);
}

// Clearing --------------------------------------------------------------------

void ClientNode::ClearChannel(const clientchannel_t& channel)
{
    // A null channel, such as no own channel yet, leaves everything as it is.
    if (!channel)
        return;
    // A copy: members may leave the channel's list as we go.
    const ClientChannel::users_t members = channel->GetUsers();
    for (const clientuser_t& member : members)
    {
        // Each member is looked up again by id, so a stream is closed only for a user the mirror
        // still holds. A listed member the mirror lacks trips the assertion and is skipped.
        clientuser_t user = GetUser(member->GetUserID());
        if (!user)
        {
            VQFAIL("!user.null()");
            continue;
        }
        // The own user has no incoming stream to close.
        if (user->GetUserID() != GetUserID())
            CloseUserStreams(user);
    }
    // Member lists are emptied only when showAllUsers is off. The file list is cleared in either
    // case.
    if (!m_serverinfo.showAllUsers)
        channel->RemoveAllUsers();
    channel->ClearFiles();
    m_mirror.RefreshChannel(channel);
    // Clearing the own channel also clears the node's record of which channel it is in.
    if (m_mirror.IsMyChannel(channel))
        m_mirror.SetMyChannel(clientchannel_t());
}

void ClientNode::ClearAll()
{
    // The own channel is cleared first, while the users are still in the mirror. ClearChannel
    // finds members through GetUser, and after the mirror is cleared below it would find none,
    // leaving their streams open.
    if (m_mirror.GetMyChannel())
        ClearChannel(m_mirror.GetMyChannel());
    if (m_mirror.GetRootChannel())
        m_mirror.GetRootChannel()->ClearAll();
    // Every user is let go before the mirror drops them, strangers included.
    for (auto& entry : m_mirror.GetUsers())
        LetGoOfUser(entry.second);
    m_mirror.Clear();
    m_bLoggedIn = false;
}

// Users -----------------------------------------------------------------------

void ClientNode::HandleLoggedIn(const std::wstring& line)
{
    // Fields default to -1 here. For example, a line without soundport leaves -1, which
    // MakeUdpAddress rejects, so the user gets the default address.
    int userid = 0, soundport = -1, bandmode = -1, framesize = -1, encodedframesize = -1, fpp = -1;
    int statusmode = 0, admin = 0;
    std::wstring nickname, address, statusmessage, version;
    if (WireValues::GetId(line, L"userid", userid) == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"userid");
        return;
    }
    {
        // Every key but the id is optional in this line, unlike adduser and updateuser, which drop
        // a line missing any of theirs.
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        GetProperty(line, L"nickname", nickname);
        GetProperty(line, L"address", address);
        GetProperty(line, L"soundport", soundport);
        GetProperty(line, L"bandmode", bandmode);
        GetProperty(line, L"framesize", framesize);
        GetProperty(line, L"encodedframesize", encodedframesize);
        GetProperty(line, L"fpp", fpp);
        GetProperty(line, L"statusmode", statusmode);
        GetProperty(line, L"statusmessage", statusmessage);
        GetProperty(line, L"version", version);
        GetProperty(line, L"admin", admin);

        // A replaced user must not keep a stream (or hellos) of its own.
        if (clientuser_t old = m_mirror.RemoveUser(userid))
            LetGoOfUser(old);
        // The id now names an announced user, so it no longer counts against the stranger bound.
        ForgetStranger(userid);
        clientuser_t user = FindOrCreateUser(userid);
        user->SetNickname(ToMirror(nickname));
        user->SetUdpAddress(MakeUdpAddress(soundport, address));
        user->SetBandMode(bandmode);
        user->SetFrameSize(framesize);
        user->SetEncodedFrameSize(encodedframesize);
        user->SetFramesPerPacket(fpp);
        user->SetStatusMode(statusmode);
        user->SetStatusMessage(ToMirror(statusmessage));
        user->SetVersion(ToMirror(version));
        user->SetAdmin(admin != 0);
        m_mirror.RefreshUser(user);
    }
    // The host is told after the guard's scope has closed, so its callback runs without the
    // reactor lock; the other handlers follow the same order.
    if (m_pListener)
        m_pListener->OnUserLoggedIn(userid);
}

void ClientNode::HandleLoggedOut(const std::wstring& line)
{
    int userid = 0;
    bool self = false;
    // No id (or 0) is the own logout; a negative one names nobody.
    if (WireValues::GetIdOrNone(line, L"userid", userid) == WireValues::MALFORMED || userid < 0)
    {
        NoteMalformedLine(line, L"userid");
        return;
    }
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        // Only another user's id removes one user. For example, userid 0 or the own id clears the
        // whole mirror and reports OnLoggedOut instead of OnUserLoggedOut.
        if (userid != 0 && userid != GetUserID())
        {
            if (clientuser_t user = m_mirror.RemoveUser(userid))
                LetGoOfUser(user);
            ForgetStranger(userid);
        }
        else
        {
            ClearAll();
            self = true;
        }
    }
    if (!m_pListener)
        return;
    if (self)
        m_pListener->OnLoggedOut();
    else
        m_pListener->OnUserLoggedOut(userid);
}

void ClientNode::HandleAddUser(const std::wstring& line)
{
    int userid = 0, soundport = 0, bandmode = 0, framesize = 0, encodedframesize = 0, fpp = 0, statusmode = 0;
    std::wstring nickname, address, channelpath, statusmessage, version;
    // Parsed once: a login burst brings one of these a member.
    const WPropertyMap properties = WireValues::ParseLine(line);
    const WireValues::Result id = WireValues::GetId(properties, L"userid", userid);
    if (id == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"userid");
        return;
    }
    // A line missing any of these keys is dropped silently and is not reported as malformed; only
    // a bad userid is.
    if (!(id == WireValues::VALID && GetProperty(properties, L"nickname", nickname) &&
          GetProperty(properties, L"address", address) && GetProperty(properties, L"soundport", soundport) &&
          GetProperty(properties, L"channel", channelpath) && GetProperty(properties, L"bandmode", bandmode) &&
          GetProperty(properties, L"framesize", framesize) &&
          GetProperty(properties, L"encodedframesize", encodedframesize) && GetProperty(properties, L"fpp", fpp) &&
          GetProperty(properties, L"statusmode", statusmode) &&
          GetProperty(properties, L"statusmessage", statusmessage)))
        return;
    // A user whose line names no packet protocol is taken to use protocol 4.
    int packetprotocol = 4;
    GetProperty(properties, L"version", version);
    GetProperty(properties, L"packetprotocol", packetprotocol);

    int channelid = 0;
    int leftChannelId = 0;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        // A path that leads to no mirrored channel drops the line before the user is created or
        // changed.
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        if (!channel)
            return;
        // Announced again where it is already: nothing new to tell.
        if (channel->UserExists(userid))
            return;
        ForgetStranger(userid);
        clientuser_t user = FindOrCreateUser(userid);
        // A user is in one channel: one still listed elsewhere (its removal
        // never came) leaves that channel first, and the host hears so.
        clientchannel_t previous = user->GetChannel();
        // The user's previous channel is left only when it is a different channel that still lists
        // the user. Closing streams matters only when that channel is the own one, and never for
        // the own user.
        if (previous && previous != channel && previous->UserExists(userid))
        {
            previous->RemoveUser(userid);
            if (m_mirror.IsMyChannel(previous) && userid != GetUserID())
                CloseUserStreams(user);
            // A nonzero value makes the host hear OnRemoveUser for the old channel before
            // OnAddUser for the new one.
            leftChannelId = previous->GetChannelID();
        }
        user->SetNickname(ToMirror(nickname));
        user->SetUdpAddress(MakeUdpAddress(soundport, address));
        user->SetChannel(channel);
        user->SetBandMode(bandmode);
        user->SetFrameSize(framesize);
        user->SetEncodedFrameSize(encodedframesize);
        user->SetFramesPerPacket(fpp);
        user->SetForwarding(false);
        user->SetStatusMode(statusmode);
        user->SetStatusMessage(ToMirror(statusmessage));
        user->SetVersion(ToMirror(version));
        user->SetPacketProtocol(packetprotocol);
        m_mirror.RefreshUser(user);
        // The user joins the channel's list only after all its fields are set, so a stream opened
        // just below sees the new codec values.
        channel->AddUser(userid, user);
        // Streams are opened only for another user joining the channel the node is in.
        if (m_mirror.IsMyChannel(channel) && userid != GetUserID())
            OpenUserStreams(user);
        channelid = channel->GetChannelID();
    }
    if (!m_pListener)
        return;
    if (leftChannelId != 0)
        m_pListener->OnRemoveUser(userid, leftChannelId);
    m_pListener->OnAddUser(userid, channelid);
}

void ClientNode::HandleUpdateUser(const std::wstring& line)
{
    int userid = 0, soundport = 0, bandmode = 0, framesize = 0, encodedframesize = 0, fpp = 0, statusmode = 0;
    std::wstring nickname, address, statusmessage, channelpath;
    const WireValues::Result id = WireValues::GetId(line, L"userid", userid);
    if (id == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"userid");
        return;
    }
    if (!(id == WireValues::VALID && GetProperty(line, L"nickname", nickname) &&
          GetProperty(line, L"address", address) && GetProperty(line, L"soundport", soundport) &&
          GetProperty(line, L"bandmode", bandmode) && GetProperty(line, L"framesize", framesize) &&
          GetProperty(line, L"encodedframesize", encodedframesize) && GetProperty(line, L"fpp", fpp) &&
          GetProperty(line, L"statusmode", statusmode) && GetProperty(line, L"statusmessage", statusmessage)))
        return;
    int packetprotocol = 4;
    GetProperty(line, L"packetprotocol", packetprotocol);
    // The channel key is optional here. When it is absent or names no mirrored channel, the host
    // hears channel id 0.
    GetProperty(line, L"channel", channelpath);

    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    int channelid = 0;
    if (!channelpath.empty())
    {
        if (clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath))
            channelid = channel->GetChannelID();
    }
    clientuser_t user = GetUser(userid);
    // Unlike adduser, this line never creates a user: an unknown id trips the assertion and is
    // dropped.
    if (!user)
    {
        VQFAIL("!user.null()");
        return;
    }
    user->SetNickname(ToMirror(nickname));
    const ACE_INET_Addr udpaddr = MakeUdpAddress(soundport, address);
    // A keep-alive destination is moved only when the address really changed and the user already
    // had one. Adding the destination is never started from this line.
    if (udpaddr != user->GetUdpAddress() && m_udpKeepAlive.HasDestination(userid))
    {
        m_udpKeepAlive.RemoveDestination(userid);
        m_udpKeepAlive.AddDestination(userid, GetUserID(), udpaddr);
    }
    user->SetUdpAddress(udpaddr);
    // Marked on every update, whether the address changed or not.
    m_mirror.MarkVoiceRouteUser(userid);
    user->SetBandMode(bandmode);
    user->SetFrameSize(framesize);
    user->SetEncodedFrameSize(encodedframesize);
    user->SetFramesPerPacket(fpp);
    user->SetForwarding(false);
    user->SetStatusMode(statusmode);
    user->SetStatusMessage(ToMirror(statusmessage));
    user->SetPacketProtocol(packetprotocol);
    // The stream's codec fields are changed in place, and already open streams are not reopened
    // here.
    m_mirror.RefreshUser(user);
    if (m_pListener)
        m_pListener->OnUpdateUser(userid, channelid);
}

void ClientNode::HandleRemoveUser(const std::wstring& line)
{
    std::wstring channelpath;
    int userid = 0;
    // The path is read before the id check, but it is used only after the lock is taken.
    GetProperty(line, L"channel", channelpath);
    if (WireValues::GetId(line, L"userid", userid) == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"userid");
        return;
    }

    int channelid = 0;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        clientuser_t user = GetUser(userid);
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        // Both the user and the channel must be known, or the host is not told.
        if (!user || !channel)
            return;
        channel->RemoveUser(userid);
        if (m_mirror.IsMyChannel(channel))
        {
            // The own user leaving the own channel clears that whole channel, including its member
            // streams and files. Another user leaving it closes only that user's streams.
            if (userid == GetUserID())
                ClearChannel(m_mirror.GetMyChannel());
            else
                CloseUserStreams(user);
        }
        channelid = channel->GetChannelID();
    }
    if (m_pListener)
        m_pListener->OnRemoveUser(userid, channelid);
}

// Channels --------------------------------------------------------------------

void ClientNode::HandleAddChannel(const std::wstring& line)
{
    ChannelProperties props;
    // The first malformed key is noted and the channel is not mirrored.
    if (const wchar_t* key = ReadChannelProperties(line, props))
    {
        NoteMalformedLine(line, key);
        return;
    }

    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // A line without a usable id gets one from the generator. madeId marks it, so each refusal
    // below gives that id back and none is lost.
    const bool madeId = props.channelid < 1;
    if (madeId)
    {
        props.channelid = m_idGenerator.GetID();
        // No id left: the channel cannot be told apart, so it is not mirrored.
        if (props.channelid == 0)
            return;
    }

    // No names means the path of the root. That is taken only while no root exists, and a second
    // root is refused.
    const std::vector<std::wstring> names = SplitChannelPath(props.channel);
    if (names.empty())
    {
        if (m_mirror.GetRootChannel())
        {
            VQFAIL("GetRootChannel().null()");
            if (madeId)
                m_idGenerator.ReleaseID(props.channelid);
            return;
        }
        clientchannel_t root = std::make_shared<ClientChannel>(props.channelid);
        ApplyChannelProperties(*root, props);
        m_mirror.SetRootChannel(root);
        IndexChannel(root);
        // The root's branch lets go of the lock before telling the host, while the sub-channel
        // branch below calls the listener with the lock still held.
        guard.release();
        if (m_pListener)
            m_pListener->OnAddChannel(props.channelid);
        return;
    }

    // The parent is walked by every name but the last. For example, names {"a","b"} walk {"a"}
    // from the root, and the new channel is named "b".
    clientchannel_t parent =
        WalkChannelPath(m_mirror.GetRootChannel(), std::vector<std::wstring>(names.begin(), names.end() - 1));
    if (!parent)
    {
        VQFAIL("!chan.null()");
        if (madeId)
            m_idGenerator.ReleaseID(props.channelid);
        return;
    }
    // An id or a path the tree holds already is refused: two channels of
    // one id (or one path) could not be told apart, and the removal of one
    // would hide the other.
    if (m_mirror.GetChannel(props.channelid) || parent->GetSubChannel(WideToUtf8(names.back())))
    {
        VQFAIL("channel announced once");
        if (madeId)
            m_idGenerator.ReleaseID(props.channelid);
        return;
    }
    clientchannel_t channel = std::make_shared<ClientChannel>(props.channelid, WideToUtf8(names.back()));
    ApplyChannelProperties(*channel, props);
    // The parent link is set before the channel is linked in and indexed, so a lookup by id or by
    // path finds it whole.
    channel->SetParentChannel(parent);
    parent->AddSubChannel(channel);
    IndexChannel(channel);
    if (m_pListener)
        m_pListener->OnAddChannel(props.channelid);
}

void ClientNode::HandleUpdateChannel(const std::wstring& line)
{
    // A missing root only trips the assertion. The lookup below then finds no channel, and the
    // line is dropped.
    if (!GetRootChannel())
        VQFAIL("!GetRootChannel().null()");
    ChannelProperties props;
    if (const wchar_t* key = ReadChannelProperties(line, props))
    {
        NoteMalformedLine(line, key);
        return;
    }

    int channelid = 0;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        // The channel is found by its path alone; every property the line carries is then applied
        // to it, and the host hears its mirrored id.
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), props.channel);
        if (!channel)
            return;
        ApplyChannelProperties(*channel, props);
        m_mirror.RefreshChannel(channel);
        channelid = channel->GetChannelID();
    }
    if (m_pListener)
        m_pListener->OnUpdateChannel(channelid);
}

void ClientNode::HandleRemoveChannel(const std::wstring& line)
{
    if (!GetRootChannel())
        VQFAIL("!GetRootChannel().null()");
    std::wstring channelpath;
    int lineChannelId = 0;
    GetProperty(line, L"channel", channelpath);
    // The id is optional; when given, it must name the same channel as the path.
    if (WireValues::GetIdOrNone(line, L"channelid", lineChannelId) == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"channelid");
        return;
    }

    int channelid = 0;
    bool kicked = false;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        if (!channel)
            return;
        // An id and a path that name two channels: which one the server
        // meant is unknown, so neither goes.
        if (lineChannelId >= 1 && channel->GetChannelID() != lineChannelId)
        {
            NoteMalformedLine(line, L"channelid");
            return;
        }
        clientchannel_t parent = channel->GetParentChannel();
        // The root stays while the session lasts: without it nothing could be found.
        if (!parent)
        {
            VQFAIL("!pParent.null()");
            return;
        }
        channelid = channel->GetChannelID();
        // Removing the channel the node is in disconnects the node, and the host hears OnKicked
        // after OnRemoveChannel.
        if (m_mirror.IsMyChannel(channel))
        {
            // The own user cannot stay in a channel that is gone.
            Disconnect();
            kicked = true;
        }
        parent->RemoveSubChannel(channel->GetChannelName());
        UnindexChannel(channel);
        // The id goes back to the generator only when the line carried none, the case where
        // HandleAddChannel made one, and not after the disconnect. For example, a line without
        // channelid for a channel given id 7 releases 7.
        if (lineChannelId < 1 && !kicked)
            m_idGenerator.ReleaseID(channelid);
    }
    if (!m_pListener)
        return;
    m_pListener->OnRemoveChannel(channelid);
    if (kicked)
        m_pListener->OnKicked();
}

void ClientNode::HandleJoined(const std::wstring& line)
{
    int channelid = 0;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        if (!m_mirror.GetRootChannel())
            VQFAIL("!GetRootChannel().null()");
        std::wstring channelpath;
        GetProperty(line, L"channel", channelpath);
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        if (!channel)
            return;
        // All UDP connector entries are dropped before the old own channel is cleared and the new
        // one is taken.
        m_udpConnector.RemoveAll();
        if (m_mirror.GetMyChannel())
            ClearChannel(m_mirror.GetMyChannel());
        m_mirror.SetMyChannel(channel);
        // A copy of the member list is walked. Streams open for every member already listed except
        // the own user; members announced later get theirs in HandleAddUser.
        const ClientChannel::users_t members = channel->GetUsers();
        for (const clientuser_t& member : members)
        {
            if (member->GetUserID() != GetUserID())
                OpenUserStreams(member);
        }
        channelid = channel->GetChannelID();
    }
    if (m_pListener)
        m_pListener->OnJoinedChannel(channelid);
}

void ClientNode::HandleLeft(const std::wstring& line)
{
    int channelid = 0;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        std::wstring channelpath;
        GetProperty(line, L"channel", channelpath);
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        if (!channel)
            return;
        // ClearChannel also clears the node's own channel when the path names it, so leaving needs
        // no separate reset.
        ClearChannel(channel);
        channelid = channel->GetChannelID();
    }
    if (m_pListener)
        m_pListener->OnLeftChannel(channelid);
}

// Files -----------------------------------------------------------------------

void ClientNode::HandleAddFile(const std::wstring& line)
{
    int channelid = 0, fileid = 0;
    int64_t filesize = 0;
    // Only the size is range-checked. The path and name are read without checks, and an unknown
    // path trips the assertion.
    if (WireValues::GetSize(line, L"filesize", filesize) == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"filesize");
        return;
    }
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        std::wstring channelpath, filename;
        GetProperty(line, L"channel", channelpath);
        GetProperty(line, L"filename", filename);
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        if (!channel)
        {
            VQFAIL("!chan.null()");
            return;
        }
        // A name announced again is the file the channel holds: it keeps its
        // id, takes the size last told, and is no news to the host.
        ChannelFile file;
        if (channel->GetFile(ToMirror(filename), file))
        {
            channel->RemoveFile(file.filename);
            file.filesize = filesize;
            channel->AddFile(file);
            m_mirror.RefreshChannel(channel);
            return;
        }
        // Ids of newly announced files come from the same generator as channel ids. A result of 0
        // means none is left, and the file is not mirrored.
        fileid = m_idGenerator.GetID();
        if (fileid == 0)
            return;
        file.fileid = fileid;
        file.filename = ToMirror(filename);
        file.filesize = filesize;
        channel->AddFile(file);
        m_mirror.RefreshChannel(channel);
        channelid = channel->GetChannelID();
    }
    if (m_pListener)
        m_pListener->OnAddFile(channelid, fileid);
}

void ClientNode::HandleRemoveFile(const std::wstring& line)
{
    int channelid = 0, fileid = 0;
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        std::wstring channelpath, filename;
        GetProperty(line, L"channel", channelpath);
        GetProperty(line, L"filename", filename);
        clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
        if (!channel)
        {
            VQFAIL("!chan.null()");
            VQFAIL("0");
            return;
        }
        ChannelFile file;
        if (!channel->GetFile(ToMirror(filename), file))
        {
            VQFAIL("0");
            return;
        }
        // The file's id goes back to the generator when the file is removed. The host still hears
        // that id afterwards.
        m_idGenerator.ReleaseID(file.fileid);
        channel->RemoveFile(file.filename);
        m_mirror.RefreshChannel(channel);
        channelid = channel->GetChannelID();
        fileid = file.fileid;
    }
    if (m_pListener)
        m_pListener->OnRemoveFile(channelid, fileid);
}

// Messages --------------------------------------------------------------------

void ClientNode::HandleMessageDeliver(const std::wstring& line)
{
    // The event is chosen under the lock, and the host is told only after the lock is let go, so
    // no callback runs with the mirror locked.
    enum Event
    {
        NONE,
        USER,
        CHANNEL,
        BROADCAST
    } event = NONE;
    int from = 0, admin = 0, type = 0, channelid = 0, msgid = 0;
    if (WireValues::GetId(line, L"from", from) == WireValues::MALFORMED)
    {
        NoteMalformedLine(line, L"from");
        return;
    }
    {
        ACE_Guard<ACE_Lock> guard(GetReactorLock());
        std::wstring channelpath, content;
        GetProperty(line, L"channel", channelpath);
        GetProperty(line, L"content", content);
        GetProperty(line, L"admin", admin);
        // Without a type the text is dropped before any user is touched.
        if (!GetProperty(line, L"type", type))
            return;

        TextMessage msg;
        msg.msgType = type;
        msg.from = from;
        msg.content = ToMirror(content);
        msg.channel = ToMirror(channelpath);

        // A sender the mirror has not seen yet is made so that the host can
        // name it, as a stranger, one of a bounded few. "adduser" takes this
        // same user later, so it reports to the node's listener like any
        // other: its talking must be heard.
        auto sender = [&]() { return TouchStranger(from, admin); };

        switch (type)
        {
        case TEXTMSG_USER:
        {
            msg.to = GetUserID();
            // The admin flag is applied again after the lookup, so a sender the mirror already
            // knew also takes the flag from this text.
            clientuser_t user = sender();
            user->SetAdmin(admin != 0);
            m_mirror.RefreshUser(user);
            msgid = user->AddTextMessage(msg);
            event = USER;
            break;
        }
        case TEXTMSG_CHANNEL:
        {
            msg.to = 0;
            // A text for a channel that is not mirrored is dropped and the host hears nothing. The
            // sender is still touched, so it is counted as heard.
            clientchannel_t channel = GetChannelFromPath(m_mirror.GetRootChannel(), channelpath);
            if (channel)
            {
                msgid = channel->AddTextMessage(msg);
                channelid = channel->GetChannelID();
                event = CHANNEL;
            }
            sender();
            break;
        }
        case TEXTMSG_BROADCAST:
            msg.to = GetUserID();
            // Broadcast texts are kept by the mirror; the host fetches them through
            // GetBroadcastMessage with this msgid.
            msgid = m_mirror.StoreBroadcastMessage(msg);
            sender();
            event = BROADCAST;
            break;
        // A type not handled here stores nothing and does not touch the sender.
        default:
            break;
        }
    }
    if (!m_pListener)
        return;
    switch (event)
    {
    case USER:
        m_pListener->OnUserMessage(from, msgid);
        break;
    case CHANNEL:
        m_pListener->OnChannelMessage(channelid, msgid);
        break;
    case BROADCAST:
        m_pListener->OnBroadcastMessage(from, msgid);
        break;
    case NONE:
        break;
    }
}

} // namespace client
} // namespace velmoran
