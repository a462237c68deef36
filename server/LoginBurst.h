#ifndef VELMORAN_SERVER_LOGINBURST_H
#define VELMORAN_SERVER_LOGINBURST_H

#include "server/FileStreamInfo.h"
#include "server/ServerPointers.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmoran {

struct ChannelFile;

namespace server {

struct ServerNodeProperties;

// What a newcomer is told at its login, taken as the server stands at that
// moment and written a line at a time as its connection drains: a full
// server's burst is many times a connection's outgoing queue. The entries
// hold the users and channels themselves, so one that leaves meanwhile is
// still told as it was at the login; the lines about what happened since
// wait behind the burst (ServerUser) and follow it.
class LoginBurst
{
public:
    // Where the lines go: the newcomer's connection, which formats them.
    class Receiver
    {
    public:
        virtual void DoAddChannel(const ServerChannel& channel) = 0;
        virtual void DoLoggedIn(const ServerUser& user) = 0;
        virtual void DoAddUser(const ServerUser& user, const ServerChannel& channel) = 0;
        virtual void DoAddFile(const ChannelFile& file, const ServerChannel& channel) = 0;
        virtual void DoServerUpdate(const ServerNodeProperties& properties) = 0;
        virtual void DoFileShareInfo() = 0;
        virtual void DoOpenStream(int from, const FileStreamInfo& stream) = 0;

    protected:
        ~Receiver() = default;
    };

    // The sections, written in this order whatever order they are taken in.
    // "addchannel" for every channel, breadth first from `root`.
    void TakeChannels(const ServerChannelPtr& root);
    // "loggedin" about each user, in the order given.
    void TakeLoggedIn(const ServerUsers& users);
    // "adduser" for the members of the channels taken, channel by channel.
    void TakeChannelUsers();
    // "addfile" for the files of the channels taken, channel by channel.
    void TakeChannelFiles();
    // "serverupdate" and "fileshareinfo", as they stand when written.
    void TakeServerInfo();
    // "openstream" for each stream, in ascending sender id.
    void TakeFileStreams(const std::multimap<int, FileStreamInfo>& streams);

    // Writes the next line to `receiver`; false when every line was out.
    bool WriteNext(Receiver& receiver, const ServerNodeProperties& properties);

    // About the memory the burst keeps until its last line is out.
    std::size_t GetFootprint() const;

private:
    enum Section
    {
        SECTION_CHANNELS,
        SECTION_LOGGED_IN,
        SECTION_MEMBERS,
        SECTION_FILES,
        SECTION_SERVER_INFO,
        SECTION_STREAMS,
        SECTION_END
    };
    struct Member
    {
        ServerUserPtr user;
        std::size_t channel; // in m_channels
    };
    struct File
    {
        std::string filename;
        int64_t filesize;
        std::size_t channel; // in m_channels
    };

    // The number of entries `section` holds.
    std::size_t SectionSize(Section section) const;

    std::vector<ServerChannelPtr> m_channels;
    std::vector<ServerUserPtr> m_loggedIn;
    std::vector<Member> m_members;
    std::vector<File> m_files;
    bool m_bServerInfo = false;
    std::vector<std::pair<int, FileStreamInfo>> m_streams;
    Section m_section = SECTION_CHANNELS;
    std::size_t m_nNext = 0;
};

} // namespace server
} // namespace velmoran

#endif
