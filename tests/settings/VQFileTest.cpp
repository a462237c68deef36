/*
 * Checks how VQFile reads a host entry and join information from a connection file and how it
 * reports parse errors. The fixture writes the given text to one file in a temporary directory and
 * loads it. The getters fill the caller's structs and return whether every part they need was
 * present, and SetHost adds a host to the loaded document.
 */
#include "settings/SettingsTestSupport.h"
#include "settings/VQFile.h"

#include <gtest/gtest.h>

using velmoran::HostEntry;
using velmoran::JoinInfo;
using velmoran::VQFile;

namespace {

class ConnectionFile : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    bool Load(const std::string& text)
    {
        const std::string fileName = m_dir.Path("server.vq");
        WriteText(fileName, text);
        return m_file.LoadFile(fileName);
    }

    TempDir m_dir;
    VQFile m_file;
};

} // namespace

TEST_F(ConnectionFile, ReadsHostAndJoin)
{
    // The root element's name is not checked: any is read like any other root.
    ASSERT_TRUE(Load("<any><host name='Home'><address>10.0.0.1</address><password>pw</password>"
                     "<hostport>10300</hostport><soundport>10301</soundport></host>"
                     "<join><channel-path>/music/</channel-path><password>cpw</password></join></any>"));
    EXPECT_FALSE(m_file.HasErrors());
    HostEntry host;
    ASSERT_TRUE(m_file.GetHost(host));
    EXPECT_EQ("Home", host.name);
    EXPECT_EQ("10.0.0.1", host.address);
    EXPECT_EQ("pw", host.password);
    EXPECT_EQ(10300, host.hostPort);
    EXPECT_EQ(10301, host.soundPort);

    JoinInfo join;
    // The reserved fields are given values so the test can see GetJoinInfo clear them.
    join.reserved1 = "x";
    join.reserved2 = "y";
    ASSERT_TRUE(m_file.GetJoinInfo(join));
    EXPECT_EQ("/music/", join.channelPath);
    EXPECT_EQ("cpw", join.password);
    EXPECT_EQ("", join.reserved1);
    EXPECT_EQ("", join.reserved2);
}

TEST_F(ConnectionFile, HostWithoutSoundPortLeavesThePorts)
{
    ASSERT_TRUE(Load("<vq><host><address>a</address><password>p</password>"
                     "<hostport>1</hostport></host></vq>"));
    HostEntry host;
    host.name = "old";
    host.hostPort = 7;
    host.soundPort = 8;
    // Without a soundport the call fails after it has written name, address and password; the
    // ports keep the caller's values, and the missing name attribute gives an empty name.
    EXPECT_FALSE(m_file.GetHost(host));
    EXPECT_EQ("", host.name);
    EXPECT_EQ("a", host.address);
    EXPECT_EQ("p", host.password);
    EXPECT_EQ(7, host.hostPort);
    EXPECT_EQ(8, host.soundPort);

    JoinInfo join;
    EXPECT_FALSE(m_file.GetJoinInfo(join));
}

TEST_F(ConnectionFile, JoinWithOnePartStoresNothingButSucceeds)
{
    ASSERT_TRUE(Load("<vq><join><channel-path>/a/</channel-path></join></vq>"));
    JoinInfo join;
    join.channelPath = "keep";
    // A join with a channel path but no password returns true yet leaves the struct as it was.
    ASSERT_TRUE(m_file.GetJoinInfo(join));
    EXPECT_EQ("keep", join.channelPath);
}

TEST_F(ConnectionFile, SetHostAppendsToTheRoot)
{
    ASSERT_TRUE(Load("<vq/>"));
    HostEntry host;
    host.name = "New";
    host.address = "10.0.0.5";
    host.password = "";
    host.hostPort = 1;
    host.soundPort = 2;
    m_file.SetHost(host);
    HostEntry read;
    ASSERT_TRUE(m_file.GetHost(read));
    EXPECT_EQ("New", read.name);
    EXPECT_EQ("10.0.0.5", read.address);
    EXPECT_EQ(2, read.soundPort);

    // This object never loaded a file, so SetHost leaves nothing that GetHost can read.
    VQFile empty;
    empty.SetHost(host);
    EXPECT_FALSE(empty.GetHost(read));
}

TEST_F(ConnectionFile, ErrorsNameRowAndColumn)
{
    EXPECT_FALSE(Load("<vq>\n  <host>\n</vq>"));
    EXPECT_TRUE(m_file.HasErrors());
    // The error text names the row and column where parsing stopped, both counted from 1.
    EXPECT_EQ("Error reading end tag. Row: 3 Column: 1", m_file.GetErrorText());

    VQFile missing;
    // A missing file also sets the error state, and no host can be read afterwards.
    EXPECT_FALSE(missing.LoadFile(m_dir.Path("none.vq")));
    EXPECT_TRUE(missing.HasErrors());
    HostEntry host;
    EXPECT_FALSE(missing.GetHost(host));
}
