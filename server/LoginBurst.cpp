/*
 * The Take methods copy the server's state into one vector per section, and WriteNext then writes
 * one line per call, with m_section and m_nNext as the cursor through the sections in enum order.
 * Members and files name their channel by its place in m_channels, so TakeChannels must run before
 * TakeChannelUsers and TakeChannelFiles for those two to find anything. The entries hold the
 * channel and user pointers themselves. GetFootprint estimates what the burst keeps.
 */
#include "server/LoginBurst.h"

#include "server/ServerChannel.h"

#include <deque>

namespace velmoran {
namespace server {

void LoginBurst::TakeChannels(const ServerChannelPtr& root)
{
    if (!root)
        return;
    // Breadth first: a channel's subchannels go to the back of the queue, so the root comes first
    // and every parent comes before its children.
    std::deque<ServerChannelPtr> queue{root};
    while (!queue.empty())
    {
        ServerChannelPtr channel = queue.front();
        queue.pop_front();
        for (const ServerChannelPtr& sub : channel->GetSubChannels())
            queue.push_back(sub);
        // The channel's place in m_channels is the index that Member and File entries store.
        m_channels.push_back(channel);
    }
}

void LoginBurst::TakeLoggedIn(const ServerUsers& users)
{
    // The container is copied, so later changes to the caller's list do not reach the burst.
    m_loggedIn = users;
}

void LoginBurst::TakeChannelUsers()
{
    for (std::size_t i = 0; i < m_channels.size(); ++i)
    {
        // Reads only the channels already taken; called before TakeChannels, it adds nothing.
        for (const ServerUserPtr& user : m_channels[i]->GetUsers())
            m_members.push_back(Member{user, i});
    }
}

void LoginBurst::TakeChannelFiles()
{
    for (std::size_t i = 0; i < m_channels.size(); ++i)
    {
        for (const ChannelFile& file : m_channels[i]->GetFiles())
            m_files.push_back(File{file.filename, file.filesize, i});
    }
}

void LoginBurst::TakeServerInfo()
{
    // Only a flag is set: the properties are read when the lines are written.
    m_bServerInfo = true;
}

void LoginBurst::TakeFileStreams(const std::multimap<int, FileStreamInfo>& streams)
{
    // A multimap keeps its keys ascending and equal keys in insertion order, and the vector keeps
    // that order.
    m_streams.assign(streams.begin(), streams.end());
}

std::size_t LoginBurst::SectionSize(Section section) const
{
    switch (section)
    {
    case SECTION_CHANNELS:
        return m_channels.size();
    case SECTION_LOGGED_IN:
        return m_loggedIn.size();
    case SECTION_MEMBERS:
        return m_members.size();
    case SECTION_FILES:
        return m_files.size();
    case SECTION_SERVER_INFO:
        // Two lines: serverupdate, then fileshareinfo.
        return m_bServerInfo ? 2 : 0;
    case SECTION_STREAMS:
        return m_streams.size();
    case SECTION_END:
        break;
    }
    return 0;
}

bool LoginBurst::WriteNext(Receiver& receiver, const ServerNodeProperties& properties)
{
    // Skips empty and finished sections; with no files, the call after the last member moves from
    // SECTION_FILES to SECTION_SERVER_INFO at index 0.
    while (m_section != SECTION_END && m_nNext >= SectionSize(m_section))
    {
        m_section = static_cast<Section>(m_section + 1);
        m_nNext = 0;
    }
    // `at` is this line's entry, and m_nNext already names the next one.
    const std::size_t at = m_nNext++;
    switch (m_section)
    {
    case SECTION_CHANNELS:
        receiver.DoAddChannel(*m_channels[at]);
        return true;
    case SECTION_LOGGED_IN:
        receiver.DoLoggedIn(*m_loggedIn[at]);
        return true;
    case SECTION_MEMBERS:
        receiver.DoAddUser(*m_members[at].user, *m_channels[m_members[at].channel]);
        return true;
    case SECTION_FILES:
    {
        // A ChannelFile is rebuilt from the kept name and size.
        ChannelFile file;
        file.filename = m_files[at].filename;
        file.filesize = m_files[at].filesize;
        receiver.DoAddFile(file, *m_channels[m_files[at].channel]);
        return true;
    }
    case SECTION_SERVER_INFO:
        if (at == 0)
            receiver.DoServerUpdate(properties);
        else
            receiver.DoFileShareInfo();
        return true;
    case SECTION_STREAMS:
        receiver.DoOpenStream(m_streams[at].first, m_streams[at].second);
        return true;
    case SECTION_END:
        break;
    }
    // Reached only at SECTION_END, so every later call also returns false.
    return false;
}

std::size_t LoginBurst::GetFootprint() const
{
    // Pointers count only by their own size; filenames count by capacity, the memory each string
    // holds.
    std::size_t bytes = sizeof *this + m_channels.size() * sizeof(ServerChannelPtr) +
                        m_loggedIn.size() * sizeof(ServerUserPtr) + m_members.size() * sizeof(Member);
    for (const File& file : m_files)
        bytes += sizeof file + file.filename.capacity();
    for (const auto& stream : m_streams)
        bytes += sizeof stream + stream.second.filename.capacity();
    return bytes;
}

} // namespace server
} // namespace velmoran
