#ifndef VELMORAN_CORE_CHANNEL_H
#define VELMORAN_CORE_CHANNEL_H

#include "core/StringUtils.h"
#include "core/TextMessage.h"
#include "core/vqassert.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmoran {

constexpr int DEFAULT_CHANNEL_MAX_USERS = 128;

struct ChannelFile
{
    int fileid = 0;
    std::string filename;          // the name users see
    std::string internalname;      // the name of the stored data
    int64_t filesize = 0;
};

// One node of the channel tree that both ends keep. CHANNEL is the concrete
// class deriving from this template, USER the members' class. The tree holds
// its members by the ids they joined under and never looks into them, so a
// channel's own code needs no more of USER than its name; a channel whose
// members must forget it as it clears calls ForgetMembers, for which USER
// offers SetChannel(const std::shared_ptr<CHANNEL>&). Children and members
// are held strongly, the parent weakly, so a tree whose root is released
// frees itself. No lock of its own: the owner's lock covers every call.
// Channel names compare ignoring case, file names exactly.
template <class CHANNEL, class USER>
class Channel
{
public:
    typedef std::shared_ptr<CHANNEL> channel_t;
    typedef std::shared_ptr<USER> user_t;
    typedef std::vector<channel_t> channels_t;
    typedef std::vector<user_t> users_t;
    typedef std::vector<ChannelFile> files_t;

    explicit Channel(int channelid) : m_nChannelID(channelid) {}
    Channel(int channelid, const std::string& name) : m_name(name), m_nChannelID(channelid) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual ~Channel() { Channel::ClearAll(); }

    int GetChannelID() const { return m_nChannelID; }

    virtual void SetParentChannel(const channel_t& parent) { m_parent = parent; }
    virtual channel_t GetParentChannel() const { return m_parent.lock(); }
    virtual bool IsRootChannel() const { return !GetParentChannel(); }

    // Lets go of members, operators and sub-channels; a sub-channel that
    // nobody else holds is destroyed.
    virtual void ClearAll()
    {
        m_mUsers.clear();
        m_setOperators.clear();
        for (channel_t& sub : m_subChannels)
        {
            sub->SetParentChannel(channel_t());
            sub->ClearAll();
        }
        m_subChannels.clear();
        m_subChannelsByName.clear();
    }

    virtual const std::string& GetChannelName() const { return m_name; }
    virtual void SetChannelName(const std::string& name) { m_name = name; }

    // "/" for the root, "/a/" below it, "/a/b/" one level further down.
    virtual std::string GetChannelPath() const
    {
        channels_t ancestors;
        for (channel_t up = GetParentChannel(); up; up = up->GetParentChannel())
            ancestors.push_back(up);
        std::string path;
        for (auto up = ancestors.rbegin(); up != ancestors.rend(); ++up)
        {
            path += (*up)->GetChannelName();
            path += '/';
        }
        path += GetChannelName();
        path += '/';
        return path;
    }

    virtual void SetPasswordProtected(bool protect) { m_bProtected = protect; }
    virtual bool IsPasswordProtected() const { return m_bProtected; }
    virtual void SetTopic(const std::string& topic) { m_topic = topic; }
    virtual const std::string& GetTopic() const { return m_topic; }

    virtual void AddUser(int userid, const user_t& user)
    {
        m_mUsers[userid] = user;
        m_users.push_back(user);
        m_userIds.push_back(userid);
    }

    virtual void RemoveUser(int userid)
    {
        m_mUsers.erase(userid);
        size_t kept = 0;
        for (size_t i = 0; i < m_users.size(); ++i)
        {
            if (m_userIds[i] == userid)
                continue;
            if (kept != i)
            {
                m_users[kept] = std::move(m_users[i]);
                m_userIds[kept] = m_userIds[i];
            }
            ++kept;
        }
        m_users.resize(kept);
        m_userIds.resize(kept);
    }

    // Every member at once: one by one, each removal would pass over the list.
    virtual void RemoveAllUsers()
    {
        m_mUsers.clear();
        m_users.clear();
        m_userIds.clear();
    }

    virtual int GetUsersCount() const { return static_cast<int>(m_mUsers.size()); }
    // The members in the order they joined.
    virtual const users_t& GetUsers() const { return m_users; }

    virtual void SetOperators(const std::set<int>& operators) { m_setOperators = operators; }
    virtual void AddOperator(int userid) { m_setOperators.insert(userid); }
    virtual bool IsOperator(int userid) const { return m_setOperators.count(userid) > 0; }

    // With `subchannels_too` the direct sub-channels lose the operator as
    // well; deeper channels keep it.
    virtual void RemoveOperator(int userid, bool subchannels_too)
    {
        m_setOperators.erase(userid);
        if (subchannels_too)
        {
            for (channel_t& sub : m_subChannels)
                sub->RemoveOperator(userid, false);
        }
    }

    virtual const std::set<int>& GetOperators() const { return m_setOperators; }

    // Depth first through the sub-channels when `recursive`.
    virtual user_t GetUser(int userid, bool recursive) const
    {
        auto ite = m_mUsers.find(userid);
        if (ite != m_mUsers.end())
            return ite->second;
        if (recursive)
        {
            for (const channel_t& sub : m_subChannels)
            {
                if (user_t user = sub->GetUser(userid, true))
                    return user;
            }
        }
        return user_t();
    }

    virtual bool UserExists(int userid) const { return m_mUsers.count(userid) > 0; }

    virtual bool IsSameChannel(const channel_t& channel) const
    {
        return channel && ::EqualsNoCase(GetChannelPath(), channel->GetChannelPath());
    }

    virtual void SetStaticChannel(bool isstatic) { m_bStatic = isstatic; }
    virtual bool IsStaticChannel() const { return m_bStatic; }

    // Takes a stored channel message out; false (and `msg` untouched) when
    // none is stored under `msgid`.
    virtual bool GetTextMessage(int msgid, TextMessage& msg)
    {
        return m_textMessages.Take(msgid, msg);
    }
    virtual int AddTextMessage(const TextMessage& msg) { return m_textMessages.Add(msg); }

    // The caller sets the sub-channel's parent first.
    virtual void AddSubChannel(const channel_t& pSubChannel)
    {
        if (!pSubChannel)
        {
            VQFAIL("!pSubChannel.null()");
            return;
        }
        if (pSubChannel->GetChannelName().empty())
            VQFAIL("pSubChannel->GetChannelName().length()");
        if (!pSubChannel->GetParentChannel())
            VQFAIL("!pSubChannel->GetParentChannel().null()");
        m_subChannels.push_back(pSubChannel);
        // Equal keys keep their order, so the first added of a name is found first.
        m_subChannelsByName.emplace(::ToLower(pSubChannel->GetChannelName()), pSubChannel);
    }

    // The removed channel keeps its parent reference.
    virtual void RemoveSubChannel(const std::string& name)
    {
        auto named = m_subChannelsByName.find(::ToLower(name));
        if (named == m_subChannelsByName.end())
            return;
        const channel_t sub = named->second;
        m_subChannelsByName.erase(named);
        for (auto ite = m_subChannels.begin(); ite != m_subChannels.end(); ++ite)
        {
            if (*ite == sub)
            {
                m_subChannels.erase(ite);
                return;
            }
        }
    }

    virtual int GetSubChannelCount() const { return static_cast<int>(m_subChannels.size()); }

    virtual channel_t GetSubChannel(const std::string& name) const
    {
        auto named = m_subChannelsByName.find(::ToLower(name));
        if (named == m_subChannelsByName.end())
            return channel_t();
        if (::EqualsNoCase(named->second->GetChannelName(), name))
            return named->second;
        // Renamed since it was added (a cleared channel loses its name): the list decides.
        for (const channel_t& sub : m_subChannels)
        {
            if (::EqualsNoCase(sub->GetChannelName(), name))
                return sub;
        }
        return channel_t();
    }

    virtual channels_t GetSubChannels() const { return m_subChannels; }

    // Searches below this channel only, depth first when `recursive`.
    virtual channel_t GetSubChannel(int channelid, bool recursive) const
    {
        for (const channel_t& sub : m_subChannels)
        {
            if (sub->GetChannelID() == channelid)
                return sub;
            if (recursive)
            {
                if (channel_t found = sub->GetSubChannel(channelid, true))
                    return found;
            }
        }
        return channel_t();
    }

    virtual void SetDiskQuota(int64_t quota) { m_nDiskQuota = quota; }
    virtual int64_t GetDiskQuota() const { return m_nDiskQuota; }

    // This channel's own files; sub-channels are not counted.
    virtual int64_t GetDiskUsage() const
    {
        int64_t usage = 0;
        for (const ChannelFile& file : m_files)
            usage += file.filesize;
        return usage;
    }

    virtual void AddFile(const ChannelFile& file) { m_files.push_back(file); }

    virtual void RemoveFile(const std::string& filename)
    {
        for (auto ite = m_files.begin(); ite != m_files.end();)
        {
            if (ite->filename == filename)
                ite = m_files.erase(ite);
            else
                ++ite;
        }
    }

    virtual void ClearFiles() { m_files.clear(); }

    virtual bool FileExists(const std::string& filename) const
    {
        for (const ChannelFile& file : m_files)
        {
            if (file.filename == filename)
                return true;
        }
        return false;
    }

    virtual bool GetFile(const std::string& filename, ChannelFile& out) const
    {
        for (const ChannelFile& file : m_files)
        {
            if (file.filename == filename)
            {
                out = file;
                return true;
            }
        }
        return false;
    }

    // Own files first, then the sub-channels depth first when `recursive`.
    virtual bool GetFile(int fileid, ChannelFile& out, bool recursive) const
    {
        for (const ChannelFile& file : m_files)
        {
            if (file.fileid == fileid)
            {
                out = file;
                return true;
            }
        }
        if (recursive)
        {
            for (const channel_t& sub : m_subChannels)
            {
                if (sub->GetFile(fileid, out, true))
                    return true;
            }
        }
        return false;
    }

    virtual const files_t& GetFiles() const { return m_files; }

    // With `recursive` the whole subtree's files.
    virtual int GetFilesCount(bool recursive) const
    {
        int count = static_cast<int>(m_files.size());
        if (recursive)
        {
            for (const channel_t& sub : m_subChannels)
                count += sub->GetFilesCount(true);
        }
        return count;
    }

    virtual void SetMaxUsers(int maxusers) { m_nMaxUsers = maxusers; }
    virtual int GetMaxUsers() const { return m_nMaxUsers; }

protected:
    // The members drop their pointer to this channel. Not virtual, so only a
    // channel that calls it needs USER's whole definition.
    void ForgetMembers()
    {
        for (auto& entry : m_mUsers)
            entry.second->SetChannel(channel_t());
    }

private:
    std::map<int, user_t> m_mUsers;
    channels_t m_subChannels;
    // The same sub-channels by lower-case name: a server may hold thousands.
    std::multimap<std::string, channel_t> m_subChannelsByName;
    users_t m_users;
    std::vector<int> m_userIds; // m_users' ids, place by place
    bool m_bStatic = false;
    std::string m_name;
    std::string m_topic;
    std::set<int> m_setOperators;
    TextMessageStore m_textMessages;
    std::weak_ptr<CHANNEL> m_parent;
    bool m_bProtected = false;
    int64_t m_nDiskQuota = 0;
    files_t m_files;
    int m_nMaxUsers = DEFAULT_CHANNEL_MAX_USERS;
    const int m_nChannelID;
};

} // namespace velmoran

#endif
