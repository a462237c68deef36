/*
 * Tests the client's index of mirrored channels and files. PutChannel adds a channel, or refreshes
 * one with the same id, and indexes it by path and its files by id. FindChannelByPath ignores
 * letter case and extra or missing slashes, but needs the whole path to match. DropChannel removes
 * one channel with only its own files; Clear empties everything, and the root id returns to 0.
 */
#include "client/MirrorRecords.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

using velmoran::ChannelFile;
using velmoran::client::ChannelRecord;
using velmoran::client::MirrorRecords;

namespace {

// Builds a record with the given ids, path and optional file list.
ChannelRecord Channel(int channelid, int parentid, const std::wstring& path, std::vector<ChannelFile> files = {})
{
    ChannelRecord record;
    record.channelid = channelid;
    record.parentid = parentid;
    record.path = path;
    record.files = std::move(files);
    return record;
}

ChannelFile File(int fileid, const std::string& name)
{
    ChannelFile file;
    file.fileid = fileid;
    file.filename = name;
    return file;
}

// The name of the file of that id, or "none".
std::string FileName(const MirrorRecords& records, int fileid)
{
    // Gives "none" on a miss so that tests can compare plain strings.
    ChannelFile file;
    return records.GetFile(fileid, file) ? file.filename : "none";
}

} // namespace

TEST(MirrorRecordsTest, ChannelsAreFoundByPathAsTheTreeWalkFindsThem)
{
    MirrorRecords records;
    EXPECT_EQ(0, records.GetRootChannelId());
    records.PutChannel(Channel(1, 0, L"/"));
    records.PutChannel(Channel(2, 1, L"/Ab/"));
    records.PutChannel(Channel(3, 2, L"/Ab/c d/"));
    // Refreshed: still found under its path.
    records.PutChannel(Channel(2, 1, L"/Ab/"));
    EXPECT_EQ(1, records.GetRootChannelId());

    struct Case
    {
        const wchar_t* path;
        int channelid;
    };
    // Letter case, empty input and doubled or missing slashes all still match. A partial path, a
    // path without its parent, or one that goes too deep gives 0.
    const Case kCases[] = {
        {L"/", 1},      {L"", 1},         {L"/ab/", 2},       {L"AB", 2}, {L"//aB//C D", 3},
        {L"/ab/c/", 0}, {L"/c d/", 0},    {L"/ab/c d/e/", 0}, {L"/a/", 0},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
        EXPECT_EQ(c.channelid, records.FindChannelByPath(c.path));
    }

    // Dropping the child leaves its parent still found.
    records.DropChannel(3);
    EXPECT_EQ(0, records.FindChannelByPath(L"/ab/c d/"));
    EXPECT_EQ(2, records.FindChannelByPath(L"/ab/"));
    // Another channel under a path that was free again.
    records.PutChannel(Channel(4, 2, L"/Ab/C d/"));
    EXPECT_EQ(4, records.FindChannelByPath(L"/ab/c d/"));

    records.Clear();
    EXPECT_EQ(0, records.FindChannelByPath(L"/"));
    EXPECT_EQ(0, records.GetRootChannelId());
}

TEST(MirrorRecordsTest, FilesAreFoundByIdAsTheirChannelsChange)
{
    MirrorRecords records;
    records.PutChannel(Channel(1, 0, L"/"));
    records.PutChannel(Channel(2, 1, L"/a/", {File(10, "a.bin"), File(11, "b.bin")}));
    records.PutChannel(Channel(3, 1, L"/b/", {File(12, "c.bin")}));
    EXPECT_EQ("a.bin", FileName(records, 10));
    EXPECT_EQ("c.bin", FileName(records, 12));

    // One removed, one added: the channel's new list is what counts.
    records.PutChannel(Channel(2, 1, L"/a/", {File(11, "b.bin"), File(13, "d.bin")}));
    EXPECT_EQ("none", FileName(records, 10));
    EXPECT_EQ("b.bin", FileName(records, 11));
    EXPECT_EQ("d.bin", FileName(records, 13));

    // A channel that goes takes its files along, and only its own.
    records.DropChannel(2);
    EXPECT_EQ("none", FileName(records, 11));
    EXPECT_EQ("none", FileName(records, 13));
    EXPECT_EQ("c.bin", FileName(records, 12));

    records.Clear();
    EXPECT_EQ("none", FileName(records, 12));
}
