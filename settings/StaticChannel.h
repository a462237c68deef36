#ifndef VELMORAN_SETTINGS_STATICCHANNEL_H
#define VELMORAN_SETTINGS_STATICCHANNEL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmoran {

// A file listed in a persistent channel.
struct StaticChannelFile
{
    std::string name;         // the name users see
    std::string internalName; // the data file in the files root
    std::int64_t size = 0;
};

// One persistent channel as the settings document gives and takes it. Ids
// live in memory only: the file expresses the tree by nesting.
struct StaticChannel
{
    int id = 0;
    std::string name; // empty for the root
    std::string password;
    std::string topic;
    int parentId = 0; // 0 for the root
    std::int64_t diskQuota = 0;
    std::string opPassword;
    int maxUsers = 0;
    std::vector<StaticChannelFile> files;
};

// Keyed by id; the root is the first record whose parent id is 0.
typedef std::map<int, StaticChannel> StaticChannels;

// Id of the first record, by ascending id, whose parent id is 0; 0 when none.
int FindRootStaticChannel(const StaticChannels& channels);
// Copies of the records whose parent id is `parentId`.
StaticChannels GetStaticSubChannels(int parentId, const StaticChannels& channels);
// "/" for the root, "/music/jazz/" for jazz under music; empty for an id that
// is not in the map or whose parents never reach the root.
std::string GetStaticChannelPath(int id, const StaticChannels& channels);

} // namespace velmoran

#endif
