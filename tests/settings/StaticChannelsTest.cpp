/*
 * Checks how VelmoranSettings turns the static-channels section of the hosting element into a map
 * of numbered channel records and back. Reading makes the root channel, id 1, from the root-* keys
 * and the top-level files, then numbers the named channel elements; writing starts from one record
 * with parent 0 and emits only what can be reached from it. Free functions on the map build
 * slash-separated paths, find the root and list direct sub-channels, and GetStaticChannelElement
 * walks the XML by such a path. Most fixture tests write a file into a fresh temporary directory
 * and load it before reading.
 */
#include "settings/SettingsTestSupport.h"
#include "settings/VelmoranSettings.h"

#include <gtest/gtest.h>

using velmoran::StaticChannel;
using velmoran::StaticChannelFile;
using velmoran::StaticChannels;
using velmoran::VelmoranSettings;

namespace {

StaticChannel Record(int id, int parentId, const std::string& name)
{
    StaticChannel channel;
    channel.id = id;
    channel.parentId = parentId;
    channel.name = name;
    // 128 is also what the reader gives a channel without max-users, as the A1 checks below show.
    channel.maxUsers = 128;
    return channel;
}

// A (with A1, A2) and B (with B1) below the root, as the reader numbers them.
const char* const TREE =
    "<root-topic>Lobby</root-topic><root-oppassword>rootop</root-oppassword>"
    "<root-diskquota>5000000000</root-diskquota><root-max-users>20</root-max-users>"
    "<static-channels>"
    "<file name='rules.txt'><internalname>data_1.dat</internalname><filesize>12</filesize></file>"
    "<channel><name>A</name><password>pa</password><topic>ta</topic><diskquota>100</diskquota>"
    "<op-password>oa</op-password><max-users>5</max-users>"
    "<file name='x.wav'><internalname>data_2.dat</internalname><filesize>7</filesize></file>"
    "<file><filesize>3</filesize></file>"
    "<channel><name>A1</name></channel><channel><name>A2</name></channel></channel>"
    "<channel><name>B</name><channel><name>B1</name></channel></channel>"
    "</static-channels>";

class StaticChannelsFile : public testing::Test
{
protected:
    StaticChannelsFile()
        : m_fileName(m_dir.Path("KivVoIP.xml")), m_settings("kivvoip")
    {
    }

    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    void LoadHosting(const std::string& hosting)
    {
        // The hosting text is wrapped in a kivvoip root with version 3.5 and no XML declaration.
        WriteText(m_fileName, "<kivvoip version=\"3.5\"><hosting>" + hosting + "</hosting></kivvoip>");
        ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    }

    TempDir m_dir;
    std::string m_fileName;
    VelmoranSettings m_settings;
};

} // namespace

TEST_F(StaticChannelsFile, ReaderNumbersDepthFirstFromTheLastPushed)
{
    LoadHosting(TREE);
    StaticChannels channels;
    ASSERT_TRUE(m_settings.GetStaticChannels(channels));

    struct Expected { int id; int parentId; const char* name; };
    // Children are numbered when their parent is taken, in document order, and the last numbered
    // is taken next: the root 1 numbers A 2 and B 3, B is taken and numbers B1 4, then A numbers
    // A1 5 and A2 6.
    const Expected kExpected[] = {
        {1, 0, ""}, {2, 1, "A"}, {3, 1, "B"}, {4, 3, "B1"}, {5, 2, "A1"}, {6, 2, "A2"},
    };
    // The root counts as a record, so five named channels give six entries.
    ASSERT_EQ(6u, channels.size());
    for (const Expected& e : kExpected)
    {
        SCOPED_TRACE(e.name);
        const StaticChannel& channel = channels.at(e.id);
        EXPECT_EQ(e.id, channel.id);
        EXPECT_EQ(e.parentId, channel.parentId);
        EXPECT_EQ(e.name, channel.name);
    }

    // The root takes its values from the root-* keys and its files from the file elements directly
    // under static-channels; its quota needs more than 32 bits and is read in full.
    const StaticChannel& root = channels.at(1);
    EXPECT_EQ("Lobby", root.topic);
    EXPECT_EQ("rootop", root.opPassword);
    EXPECT_EQ(5000000000LL, root.diskQuota);
    EXPECT_EQ(20, root.maxUsers);
    ASSERT_EQ(1u, root.files.size());
    EXPECT_EQ("rules.txt", root.files[0].name);
    EXPECT_EQ("data_1.dat", root.files[0].internalName);
    EXPECT_EQ(12, root.files[0].size);

    const StaticChannel& a = channels.at(2);
    EXPECT_EQ("pa", a.password);
    EXPECT_EQ("ta", a.topic);
    EXPECT_EQ("oa", a.opPassword);
    EXPECT_EQ(100, a.diskQuota);
    EXPECT_EQ(5, a.maxUsers);
    ASSERT_EQ(2u, a.files.size());
    // A file element with only a filesize gives an empty name and internal name instead of being
    // skipped.
    EXPECT_EQ("", a.files[1].name);
    EXPECT_EQ("", a.files[1].internalName);
    EXPECT_EQ(3, a.files[1].size);

    // A channel with nothing but a name gets empty texts, zero quota, 128 users and no files.
    const StaticChannel& a1 = channels.at(5);
    EXPECT_EQ("", a1.password);
    EXPECT_EQ(0, a1.diskQuota);
    EXPECT_EQ(128, a1.maxUsers);
    EXPECT_TRUE(a1.files.empty());
}

TEST_F(StaticChannelsFile, ChannelWithoutNameIsDroppedWithItsTree)
{
    // A channel without a name element is dropped with its sub-channel, while one with an empty
    // name element is kept: the ids are root 1, the empty name 2 and kept 3.
    LoadHosting("<static-channels>"
                "<channel><topic>lost</topic><channel><name>below</name></channel></channel>"
                "<channel><name></name></channel>"
                "<channel><name>kept</name></channel>"
                "</static-channels>");
    StaticChannels channels;
    ASSERT_TRUE(m_settings.GetStaticChannels(channels));
    ASSERT_EQ(3u, channels.size());
    EXPECT_EQ("", channels.at(2).name);
    EXPECT_EQ(1, channels.at(2).parentId);
    EXPECT_EQ("kept", channels.at(3).name);
}

TEST_F(StaticChannelsFile, WithoutStaticChannelsOnlyTheRootIsRead)
{
    LoadHosting("<root-topic>t</root-topic><root-oppassword>op</root-oppassword>"
                "<root-diskquota>700</root-diskquota><root-max-users>20</root-max-users>");
    StaticChannels channels;
    // The map is not cleared first: record 9 survives next to the new root.
    channels[9] = Record(9, 0, "x");
    ASSERT_TRUE(m_settings.GetStaticChannels(channels));
    ASSERT_EQ(2u, channels.size());
    EXPECT_EQ("x", channels.at(9).name);
    // Records 1 and 9 both have parent 0; the root found is 1, the one read from the file.
    ASSERT_EQ(1, velmoran::FindRootStaticChannel(channels));
    const StaticChannel& root = channels.at(1);
    EXPECT_EQ("", root.name);
    EXPECT_EQ(0, root.parentId);
    EXPECT_EQ("t", root.topic);
    EXPECT_EQ("op", root.opPassword);
    EXPECT_EQ(700, root.diskQuota);
    EXPECT_EQ(20, root.maxUsers);
    EXPECT_TRUE(root.files.empty());
}

TEST_F(StaticChannelsFile, TreeRoundTripsThroughTheFile)
{
    LoadHosting(TREE);
    StaticChannels original;
    ASSERT_TRUE(m_settings.GetStaticChannels(original));

    // A second object writes the read map into a default file, whose commented example channel
    // must be replaced rather than added to.
    VelmoranSettings written("kivvoip");
    const std::string fileName = m_dir.Path("written.xml");
    ASSERT_TRUE(written.CreateFile(fileName));
    ASSERT_TRUE(written.CreateDefaultSettings());
    ASSERT_TRUE(written.SetStaticChannels(original));
    ASSERT_TRUE(written.SaveFile());

    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(fileName));
    StaticChannels channels;
    ASSERT_TRUE(loaded.GetStaticChannels(channels));
    // Ids must match as well, since each record is looked up by its original id.
    ASSERT_EQ(original.size(), channels.size());
    for (const auto& entry : original)
    {
        SCOPED_TRACE(entry.second.name);
        const StaticChannel& expected = entry.second;
        const StaticChannel& actual = channels.at(entry.first);
        EXPECT_EQ(expected.parentId, actual.parentId);
        EXPECT_EQ(expected.name, actual.name);
        EXPECT_EQ(expected.password, actual.password);
        EXPECT_EQ(expected.topic, actual.topic);
        EXPECT_EQ(expected.opPassword, actual.opPassword);
        EXPECT_EQ(expected.diskQuota, actual.diskQuota);
        EXPECT_EQ(expected.maxUsers, actual.maxUsers);
        ASSERT_EQ(expected.files.size(), actual.files.size());
        for (size_t i = 0; i < expected.files.size(); ++i)
        {
            EXPECT_EQ(expected.files[i].name, actual.files[i].name);
            EXPECT_EQ(expected.files[i].internalName, actual.files[i].internalName);
            EXPECT_EQ(expected.files[i].size, actual.files[i].size);
        }
    }

    // The commented example is gone, and inside a channel the order is
    // values, files, sub-channels.
    TiXmlElement* top = loaded.GetHostingElement()->FirstChildElement("static-channels");
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(nullptr, loaded.GetHostingElement()->FirstChildElement("static-channels")
                           ->NextSiblingElement("static-channels"));
    // B and B1 are written with all six values, empty texts as empty elements and the quota as 0,
    // then their sub-channels; a channel without files gets no file elements.
    EXPECT_EQ("<channel><name>B</name><password /><topic />"
              "<diskquota>0</diskquota><op-password /><max-users>128</max-users>"
              "<channel><name>B1</name><password /><topic />"
              "<diskquota>0</diskquota><op-password /><max-users>128</max-users>"
              "</channel></channel>",
              Compact(*top->FirstChildElement("channel")->NextSiblingElement("channel")));
    // The first child of static-channels is an element, so no comment comes before it.
    EXPECT_NE(nullptr, top->FirstChild()->ToElement());
    // Root values go back to the root-* keys, not into a channel element.
    EXPECT_EQ("Lobby", loaded.GetRootTopic());
    EXPECT_EQ(20, loaded.GetRootMaxUsers());
}

TEST_F(StaticChannelsFile, FilesOfOneNameAreSavedAsOne)
{
    StaticChannels channels;
    channels[1] = Record(1, 0, "");
    // Two files share the name a.wav: the saved one keeps the place of the first but the internal
    // name and size of the last, data_3.dat and 3.
    channels[1].files = {{"a.wav", "data_1.dat", 1}, {"b.wav", "data_2.dat", 2},
                         {"a.wav", "data_3.dat", 3}};
    // No file is loaded; the section is written into the document held in memory.
    ASSERT_TRUE(m_settings.SetStaticChannels(channels));
    EXPECT_EQ("<static-channels>"
              "<file name=\"a.wav\"><internalname>data_3.dat</internalname><filesize>3</filesize></file>"
              "<file name=\"b.wav\"><internalname>data_2.dat</internalname><filesize>2</filesize></file>"
              "</static-channels>",
              Compact(*m_settings.GetHostingElement()->FirstChildElement("static-channels")));
}

TEST_F(StaticChannelsFile, WithoutARootNothingIsWritten)
{
    LoadHosting("<root-topic>old</root-topic><static-channels><channel><name>A</name></channel>"
                "</static-channels>");
    // A compact copy of the whole tree is taken so that any change made by the write would show.
    const std::string before = Compact(*m_settings.GetRootElement());
    StaticChannels channels;
    // Record 1 points at a missing parent 7, so no record has parent 0 and there is no root; the
    // call still returns true and changes nothing.
    channels[1] = Record(1, 7, "orphan");
    channels[2] = Record(2, 1, "child");
    EXPECT_TRUE(m_settings.SetStaticChannels(channels));
    EXPECT_EQ(before, Compact(*m_settings.GetRootElement()));
}

TEST_F(StaticChannelsFile, OnlyRecordsReachableFromTheRootAreWritten)
{
    StaticChannels channels;
    channels[1] = Record(1, 0, "");
    channels[2] = Record(2, 1, "kept");
    // Record 3 hangs from a missing parent and record 4 is a second record with parent 0; only the
    // root 1 and its child 2 come back.
    channels[3] = Record(3, 9, "unreachable");
    channels[4] = Record(4, 0, "second root");
    ASSERT_TRUE(m_settings.SetStaticChannels(channels));
    StaticChannels read;
    ASSERT_TRUE(m_settings.GetStaticChannels(read));
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ("kept", read.at(2).name);
}

TEST(StaticChannelMap, PathsRootsAndSubChannels)
{
    StaticChannels channels;
    channels[1] = Record(1, 0, "");
    channels[2] = Record(2, 1, "music");
    channels[3] = Record(3, 2, "jazz");
    channels[4] = Record(4, 1, "talk");
    // 7 has a parent that is not in the map, and 8 and 9 are each other's parent.
    channels[7] = Record(7, 99, "lost");
    channels[8] = Record(8, 9, "ring");
    channels[9] = Record(9, 8, "round");

    struct Case { int id; const char* path; };
    const Case kCases[] = {
        {1, "/"}, {2, "/music/"}, {3, "/music/jazz/"}, {4, "/talk/"},
        {0, ""}, {5, ""},
        {7, "lost/"}, // the walk stops at a parent that is not in the map
        {8, ""},      // parents in a circle never reach the root
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.path, velmoran::GetStaticChannelPath(c.id, channels));
    }

    EXPECT_EQ(1, velmoran::FindRootStaticChannel(channels));
    // An empty map has no root, shown as 0.
    EXPECT_EQ(0, velmoran::FindRootStaticChannel(StaticChannels()));
    // Only direct children of 1 are listed, not jazz under music; the map orders them by id, so
    // music (2) comes before talk (4).
    StaticChannels subs = velmoran::GetStaticSubChannels(1, channels);
    ASSERT_EQ(2u, subs.size());
    EXPECT_EQ("music", subs.begin()->second.name);
    EXPECT_EQ("talk", subs.rbegin()->second.name);
}

TEST_F(StaticChannelsFile, ChannelElementByPath)
{
    LoadHosting(TREE);
    TiXmlElement* top = m_settings.GetHostingElement()->FirstChildElement("static-channels");
    // An empty path and / both give the static-channels element, which stands for the root
    // channel.
    EXPECT_EQ(top, m_settings.GetStaticChannelElement(""));
    EXPECT_EQ(top, m_settings.GetStaticChannelElement("/"));

    TiXmlElement* a2 = m_settings.GetStaticChannelElement("/A/A2/");
    ASSERT_NE(nullptr, a2);
    std::string name;
    EXPECT_TRUE(VelmoranSettings::GetString(*a2, "name", name));
    EXPECT_EQ("A2", name);
    // Empty segments between slashes are skipped, and the leading and trailing slashes are
    // optional.
    EXPECT_EQ(a2, m_settings.GetStaticChannelElement("A//A2"));
    // Names match case-sensitively, and each segment must be a sub-channel of the one before it:
    // B1 is not under A.
    EXPECT_EQ(nullptr, m_settings.GetStaticChannelElement("/a/"));
    EXPECT_EQ(nullptr, m_settings.GetStaticChannelElement("/A/B1/"));

    VelmoranSettings empty("kivvoip");
    // Nothing was loaded into this object, so even the root path finds no element.
    EXPECT_EQ(nullptr, empty.GetStaticChannelElement("/"));
}

// File names come from clients; one that is not well-formed UTF-8 must not
// make the saved file unreadable. In an attribute it cannot be kept as it
// is: its broken bytes become U+FFFD, and the save says so.
TEST_F(StaticChannelsFile, FileNameThatIsNotUtf8KeepsTheFileReadable)
{
    WriteText(m_fileName, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><kivvoip version=\"3.5\"><hosting/></kivvoip>");
    ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    StaticChannels channels;
    channels[1] = Record(1, 0, "");
    StaticChannelFile file;
    file.name = "song\xC3.wav";
    file.internalName = "data_1.dat";
    file.size = 4;
    channels[1].files.push_back(file);
    // A channel after the file shows that the markup following the broken name is still read.
    channels[2] = Record(2, 1, "After");
    ASSERT_TRUE(m_settings.SetStaticChannels(channels));
    ASSERT_TRUE(m_settings.SaveFile());
    ASSERT_EQ(1u, m_settings.GetUnsavedTexts().size());
    // The unsaved text is reported with its element path, the attribute marked with @, along with
    // the text given and the text written instead.
    EXPECT_EQ("/kivvoip/hosting/static-channels/file/@name", m_settings.GetUnsavedTexts()[0].element);
    EXPECT_EQ("song\xC3.wav", m_settings.GetUnsavedTexts()[0].text);
    EXPECT_EQ("song\xEF\xBF\xBD.wav", m_settings.GetUnsavedTexts()[0].savedAs);

    VelmoranSettings loaded("kivvoip");
    // On a failed load, GetError puts the reason into the test output.
    ASSERT_TRUE(loaded.LoadFile(m_fileName)) << loaded.GetError();
    StaticChannels read;
    ASSERT_TRUE(loaded.GetStaticChannels(read));
    ASSERT_EQ(2u, read.size());
    const StaticChannel& root = read.begin()->second;
    ASSERT_EQ(1u, root.files.size());
    EXPECT_EQ("song\xEF\xBF\xBD.wav", root.files[0].name);
    EXPECT_EQ("data_1.dat", root.files[0].internalName);
    EXPECT_EQ("After", read.rbegin()->second.name);
}
