/*
 * Checks how ban times are parsed from and formatted to a minute-precision local text, and how
 * server bans are added, read, removed and saved through VelmoranSettings. The time tests run
 * under several TZ rules set by the TimeZone helper, whose destructor puts the process zone back.
 * The file tests share a fixture that builds a settings file path inside a fresh temporary
 * directory. Where a ban time is compared with a fixed text, a TimeZone is made before the parse
 * or the add, because the expected text assumes the zone in force at that moment.
 */
#include "settings/SettingsTestSupport.h"
#include "settings/VelmoranSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using velmoran::FormatBanTime;
using velmoran::ParseBanTime;
using velmoran::ServerBan;
using velmoran::VelmoranSettings;

namespace {

// Sets the process time zone for one test and puts the old one back.
class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        // The value is copied into m_old because the pointer getenv returns may not stay valid
        // once setenv changes the environment.
        const char* old = std::getenv("TZ");
        // m_hadOld tells an unset TZ apart from an empty one, so the destructor can remove the
        // variable instead of setting it to an empty string.
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        // tzset makes the new rules take effect; localtime_r is not required to reread TZ by
        // itself.
        tzset();
    }
    ~TimeZone()
    {
        if (m_hadOld)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        // Called again so that later tests convert times with the restored zone, not with the one
        // this test set.
        tzset();
    }

private:
    bool m_hadOld;
    std::string m_old;
};

// Fills only the four fields that the serverban XML holds; userId keeps whatever a default
// ServerBan has.
ServerBan Ban(const std::string& address, std::time_t time, const std::string& nickname,
              const std::string& path)
{
    ServerBan ban;
    ban.address = address;
    ban.banTime = time;
    ban.nickname = nickname;
    ban.channelPath = path;
    return ban;
}

class ServerBansFile : public testing::Test
{
protected:
    // m_dir is declared before m_fileName, so it is built first and Path already has a directory
    // to join onto; reordering these members would break the path.
    ServerBansFile()
        : m_fileName(m_dir.Path("KivVoIP.xml")), m_settings("kivvoip")
    {
    }

    // A fatal check here skips the test body when mkdtemp failed, because Path on an empty
    // directory would give a name in the filesystem root.
    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    TempDir m_dir;
    std::string m_fileName;
    VelmoranSettings m_settings;
};

} // namespace

TEST(BanTime, ParsesFiveNumbersAsLocalTime)
{
    // Zone rules written out, so that no time zone database is needed.
    const char* const kZones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                  "EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30"};
    // The zones cover no offset, east and west of UTC with daylight saving, and a half-hour offset
    // east of UTC.
    for (const char* zone : kZones)
    {
        SCOPED_TRACE(zone);
        TimeZone timeZone(zone);
        // Summer and winter.
        for (const char* text : {"2005/05/15 22:35", "2005/12/31 23:59", "2024/02/29 00:00"})
        {
            SCOPED_TRACE(text);
            // 2024/02/29 adds a leap day to the summer and winter texts.
            std::time_t time = ParseBanTime(text);
            std::tm local;
            ASSERT_NE(nullptr, localtime_r(&time, &local));
            // A parsed time is the start of its minute, so its seconds read as zero in the same
            // zone.
            EXPECT_EQ(0, local.tm_sec);
            EXPECT_EQ(text, FormatBanTime(time));
            // Seconds are dropped on the way out: the minute survives.
            EXPECT_EQ(text, FormatBanTime(time + 59));
            // Parsing the formatted text of time + 59 gives back time itself, so any seconds are
            // lost on a round trip through text.
            EXPECT_EQ(time, ParseBanTime(FormatBanTime(time + 59)));
        }
    }
}

TEST(BanTime, AnythingButFivePiecesIsZero)
{
    // UTC0 makes the expected values fixed instants: 1116196500 is what 2005/05/15 22:35 yields in
    // UTC, as the file test below also shows by formatting it back to that text.
    TimeZone timeZone("UTC0");
    struct Case { const char* text; std::time_t expected; };
    // Three or six pieces give 0, as do empty and blank texts; a doubled space and stray slashes
    // and colons still give the same five numbers, so runs of separators count as one and leading
    // or trailing ones are skipped. The epoch minute also parses to 0, the same value a rejected
    // text gives.
    const Case kCases[] = {
        {"2005/05/15", 0},
        {"2005/05/15 22:35:10", 0},
        {"", 0},
        {"   ", 0},
        {"2005/05/15  22:35", 1116196500},
        {"/2005//05/15 22::35/", 1116196500},
        {"1970/01/01 00:00", 0},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, ParseBanTime(c.text));
    }
    // Zero formats as the epoch minute, which is how a ban with time 0 is written in UTC.
    EXPECT_EQ("1970/01/01 00:00", FormatBanTime(0));
}

TEST_F(ServerBansFile, ClearThenAddKeepsExactlyTheAddedBans)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    ASSERT_TRUE(m_settings.CreateDefaultSettings());
    // A default file holds an example ban as a comment; after the clear the expected XML below has
    // no comment and the count is zero.
    m_settings.ClearServerBans();
    EXPECT_EQ(0, m_settings.GetServerBanCount());
    // Set before the bans are added because the expected bantime texts are in UTC.
    TimeZone timeZone("UTC0");
    m_settings.AddServerBan(Ban("10.0.0.9", 1116196500, "eve", "/a/"));
    m_settings.AddServerBan(Ban("10.0.0.9", 0, "", ""));
    // Each ban is written with bantime, nickname and channel-path in that order; empty strings
    // still give empty elements, and time 0 becomes the epoch minute.
    EXPECT_EQ("<serverbans>"
              "<serverban address=\"10.0.0.9\"><bantime>2005/05/15 22:35</bantime>"
              "<nickname>eve</nickname><channel-path>/a/</channel-path></serverban>"
              "<serverban address=\"10.0.0.9\"><bantime>1970/01/01 00:00</bantime>"
              "<nickname></nickname><channel-path></channel-path></serverban>"
              "</serverbans>",
              Compact(*m_settings.GetServerBansElement()));
    EXPECT_EQ(2, m_settings.GetServerBanCount());
}

TEST_F(ServerBansFile, BansRoundTripThroughTheFileToTheMinute)
{
    TimeZone timeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The 42 seconds past the minute show that the file keeps whole minutes only: the loaded time
    // is summer - 42.
    const std::time_t summer = ParseBanTime("2005/05/15 22:35") + 42;
    const std::time_t winter = ParseBanTime("2006/01/02 03:04");
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    // A nickname with an ampersand and angle brackets has to be escaped on save and read back
    // unchanged.
    m_settings.AddServerBan(Ban("192.168.0.1", summer, "Anna & <Bo>", "/music/jazz/"));
    m_settings.AddServerBan(Ban("10.1.2.3", winter, "x", "/"));
    ASSERT_TRUE(m_settings.SaveFile());
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(0600, FileMode(m_fileName));

    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(m_fileName));
    std::vector<ServerBan> bans = loaded.GetServerBans();
    ASSERT_EQ(2u, bans.size());
    EXPECT_EQ("192.168.0.1", bans[0].address);
    EXPECT_EQ(summer - 42, bans[0].banTime);
    EXPECT_EQ("Anna & <Bo>", bans[0].nickname);
    EXPECT_EQ("/music/jazz/", bans[0].channelPath);
    // userId is not among the saved elements, so a loaded ban carries 0.
    EXPECT_EQ(0, bans[0].userId);
    EXPECT_EQ("10.1.2.3", bans[1].address);
    EXPECT_EQ(winter, bans[1].banTime);
}

TEST_F(ServerBansFile, ReadingTakesWhatIsThere)
{
    // The comment and the other element inside serverbans are skipped, so only the two serverban
    // elements count; the second has no address attribute and a bantime that is not five numbers.
    WriteText(m_fileName, "<kivvoip><hosting><serverbans><!-- c -->"
                          "<serverban address='1.1.1.1'><nickname>n</nickname></serverban>"
                          "<other/>"
                          "<serverban><bantime>bad</bantime></serverban>"
                          "</serverbans></hosting></kivvoip>");
    ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    EXPECT_EQ(2, m_settings.GetServerBanCount());

    ServerBan ban = Ban("x", 5, "old", "old");
    ban.userId = 17;
    // GetServerBan overwrites address, time, nickname and channel path even where the element
    // lacks them, giving empty texts and 0, but leaves userId at 17.
    ASSERT_TRUE(m_settings.GetServerBan(1, ban));
    EXPECT_EQ("", ban.address);
    EXPECT_EQ(0, ban.banTime);
    EXPECT_EQ("", ban.nickname);
    EXPECT_EQ("", ban.channelPath);
    EXPECT_EQ(17, ban.userId);
    // Index 2 is one past the last ban, and a negative index is refused as well.
    EXPECT_FALSE(m_settings.GetServerBan(2, ban));
    EXPECT_FALSE(m_settings.GetServerBan(-1, ban));

    std::vector<ServerBan> bans = m_settings.GetServerBans();
    ASSERT_EQ(2u, bans.size());
    EXPECT_EQ("1.1.1.1", bans[0].address);
    EXPECT_EQ(0, bans[0].banTime);
    EXPECT_EQ("n", bans[0].nickname);
}

TEST_F(ServerBansFile, RemoveTakesTheFirstExactAddress)
{
    // No file is created or loaded here: the bans are added to and removed from the document held
    // in memory.
    m_settings.AddServerBan(Ban("10.0.0.1", 0, "a", ""));
    m_settings.AddServerBan(Ban("10.0.0.2", 0, "b", ""));
    m_settings.AddServerBan(Ban("10.0.0.1", 0, "c", ""));
    // Only the first ban with exactly this address, nickname a, is removed; c keeps the same
    // address, and a prefix of an address matches nothing.
    m_settings.RemoveServerBan("10.0.0.1");
    m_settings.RemoveServerBan("10.0.0");
    std::vector<ServerBan> bans = m_settings.GetServerBans();
    ASSERT_EQ(2u, bans.size());
    EXPECT_EQ("b", bans[0].nickname);
    EXPECT_EQ("c", bans[1].nickname);
}
