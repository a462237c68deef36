/*
 * Checks VelmoranSettings as a whole: the content of a default file, the value each key gives when
 * its element is missing, how keys are written and read back, and how unusual bytes, comments,
 * CDATA and unexpected markup are treated on load and save. Tables of member pointers pair each
 * hosting key with its getter, setter and missing value, so one loop covers all keys in a table
 * the same way. Most tests write a file through the fixture, load it, change values in memory and
 * save, then check the result with a fresh VelmoranSettings or a raw TinyXML parse. As one test
 * shows, setters change only the document in memory until SaveFile runs.
 */
#include "settings/SettingsTestSupport.h"
#include "settings/VelmoranSettings.h"

#include <gtest/gtest.h>

using velmoran::VelmoranSettings;

namespace {

// Files loaded through LoadHosting carry this declaration, so they are read as UTF-8.
const char* const DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class SettingsFile : public testing::Test
{
protected:
    // m_dir comes before m_fileName among the members, so the directory exists when Path is called
    // here.
    SettingsFile()
        : m_fileName(m_dir.Path("KivVoIP.xml")), m_settings("kivvoip")
    {
    }

    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    // Writes `hosting` content into a file and loads it.
    void LoadHosting(const std::string& hosting)
    {
        WriteText(m_fileName, std::string(DECLARATION) + "<kivvoip version=\"3.5\"><hosting>" +
                                  hosting + "</hosting></kivvoip>");
        // The fatal check returns only from this helper, so a test that calls it goes on after a
        // failed load, with the failure recorded.
        ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    }

    TempDir m_dir;
    std::string m_fileName;
    VelmoranSettings m_settings;
};

// Each server key with its getter, setter, value when missing and a value
// that differs from it.
struct TextKey
{
    const char* element;
    // Getters are called through pointers to members, as (settings.*get)(), so one loop can check
    // every key in a table.
    std::string (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(const std::string&);
    // What the getter returns when the element is absent, which can differ from what a default
    // file writes.
    const char* missing;
    // A value different from missing, so a round trip that fell back to the missing value would be
    // seen.
    const char* other;
};
struct IntegerKey
{
    const char* element;
    int (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(int);
    int missing;
    int other;
};
struct Integer64Key
{
    const char* element;
    std::int64_t (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(std::int64_t);
    std::int64_t missing;
    std::int64_t other;
};
struct BooleanKey
{
    const char* element;
    bool (VelmoranSettings::*get)();
    bool (VelmoranSettings::*set)(bool);
    // No other value is needed: the round trip sets the opposite of the missing value.
    bool missing;
};

const TextKey kTextKeys[] = {
    {"server-name", &VelmoranSettings::GetServerName, &VelmoranSettings::SetServerName, "", "My <Server> & co"},
    {"server-password", &VelmoranSettings::GetServerPassword, &VelmoranSettings::SetServerPassword, "", "s\"ecret'"},
    {"motd", &VelmoranSettings::GetMotd, &VelmoranSettings::SetMotd, "", "Welcome"},
    {"bind-ip", &VelmoranSettings::GetBindIP, &VelmoranSettings::SetBindIP, "", "127.0.0.1"},
    {"admin-username", &VelmoranSettings::GetAdminUsername, &VelmoranSettings::SetAdminUsername, "", "admin"},
    {"admin-password", &VelmoranSettings::GetAdminPassword, &VelmoranSettings::SetAdminPassword, "", "pw"},
    {"op-me-password", &VelmoranSettings::GetOpMePassword, &VelmoranSettings::SetOpMePassword, "", "opme"},
    {"files-root", &VelmoranSettings::GetFilesRoot, &VelmoranSettings::SetFilesRoot, "", "/srv/files"},
    {"root-topic", &VelmoranSettings::GetRootTopic, &VelmoranSettings::SetRootTopic, "", "Topic"},
    {"root-oppassword", &VelmoranSettings::GetRootOpPassword, &VelmoranSettings::SetRootOpPassword, "", "rootop"},
};
// hostport and soundport give -1 when missing while a default file writes 10300 and 10301;
// max-users uses -1 as its other value, so a negative number has to survive a save.
const IntegerKey kIntegerKeys[] = {
    {"login-attempts", &VelmoranSettings::GetLoginAttempts, &VelmoranSettings::SetLoginAttempts, 0, 3},
    {"hostport", &VelmoranSettings::GetHostPort, &VelmoranSettings::SetHostPort, -1, 10333},
    {"soundport", &VelmoranSettings::GetSoundPort, &VelmoranSettings::SetSoundPort, -1, 10334},
    {"max-users", &VelmoranSettings::GetMaxUsers, &VelmoranSettings::SetMaxUsers, 1000, -1},
    {"user-timeout", &VelmoranSettings::GetUserTimeout, &VelmoranSettings::SetUserTimeout, 60, 5},
    {"root-max-users", &VelmoranSettings::GetRootMaxUsers, &VelmoranSettings::SetRootMaxUsers, 128, 7},
};
// 5000000000 and 1 << 40 need more than 32 bits, and -1 checks a negative 64-bit value.
const Integer64Key kInteger64Keys[] = {
    {"channel-diskquota", &VelmoranSettings::GetChannelDiskQuota, &VelmoranSettings::SetChannelDiskQuota, 0, 5000000000LL},
    {"max-diskusage", &VelmoranSettings::GetMaxDiskUsage, &VelmoranSettings::SetMaxDiskUsage, 0, -1},
    {"root-diskquota", &VelmoranSettings::GetRootDiskQuota, &VelmoranSettings::SetRootDiskQuota, 0, 1LL << 40},
};
// server-logging is true when missing but false in a default file, which lets the tests tell a
// missing key from a default one.
const BooleanKey kBooleanKeys[] = {
    {"show-all-users", &VelmoranSettings::GetShowAllUsers, &VelmoranSettings::SetShowAllUsers, true},
    {"allow-channel-creation", &VelmoranSettings::GetAllowChannelCreation, &VelmoranSettings::SetAllowChannelCreation, true},
    {"allow-operators", &VelmoranSettings::GetAllowOperators, &VelmoranSettings::SetAllowOperators, true},
    {"allow-channel-commands", &VelmoranSettings::GetAllowChannelCommands, &VelmoranSettings::SetAllowChannelCommands, true},
    {"allow-client-broadcast", &VelmoranSettings::GetAllowClientBroadcast, &VelmoranSettings::SetAllowClientBroadcast, false},
    {"allow-subscriptions", &VelmoranSettings::GetAllowSubscriptions, &VelmoranSettings::SetAllowSubscriptions, true},
    {"admin-enabled", &VelmoranSettings::GetAdminEnabled, &VelmoranSettings::SetAdminEnabled, false},
    {"server-logging", &VelmoranSettings::GetServerLogging, &VelmoranSettings::SetServerLogging, true},
    {"auto-save", &VelmoranSettings::GetAutoSave, &VelmoranSettings::SetAutoSave, true},
    {"voice-logging", &VelmoranSettings::GetVoiceLogging, &VelmoranSettings::SetVoiceLogging, false},
    {"host-on-startup", &VelmoranSettings::GetHostOnStartup, &VelmoranSettings::SetHostOnStartup, false},
};

std::string HostingText(VelmoranSettings& settings, const char* element)
{
    // Preset to <missing> so that, if GetString leaves the text unchanged for an absent element,
    // the comparison fails on that text instead of on an empty one.
    std::string text = "<missing>";
    VelmoranSettings::GetString(*settings.GetHostingElement(), element, text);
    return text;
}

} // namespace

TEST_F(SettingsFile, DefaultContent)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    ASSERT_TRUE(m_settings.CreateDefaultSettings());
    EXPECT_EQ(0600, FileMode(m_fileName));
    // Only the settings file is in the directory after the write, so no temporary or backup file
    // is left behind.
    EXPECT_EQ(std::vector<std::string>{"KivVoIP.xml"}, m_dir.Entries());

    TiXmlDocument file;
    // The file is parsed directly with TinyXML, not through the settings reader, to check the
    // bytes that reached disk.
    file.Parse(ReadText(m_fileName).c_str());
    ASSERT_FALSE(file.Error()) << file.ErrorDesc();
    const TiXmlDeclaration* declaration = file.FirstChild()->ToDeclaration();
    ASSERT_NE(nullptr, declaration);
    EXPECT_STREQ("1.0", declaration->Version());
    EXPECT_STREQ("UTF-8", declaration->Encoding());
    const TiXmlElement* root = file.RootElement();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ("kivvoip", root->ValueStr());
    EXPECT_STREQ("3.5", root->Attribute("version"));
    // The root has no sibling element, and hosting is its only child element.
    EXPECT_EQ(nullptr, root->NextSiblingElement());

    const TiXmlElement* hosting = root->FirstChildElement();
    ASSERT_NE(nullptr, hosting);
    EXPECT_EQ("hosting", hosting->ValueStr());
    EXPECT_EQ(nullptr, hosting->NextSiblingElement());

    struct Child { const char* name; const char* text; };
    // The children must come in exactly this order; a null text skips the content check for
    // serverbans, whose comment is checked separately.
    const Child kChildren[] = {
        {"server-name", "Velmoran Server"}, {"server-password", ""}, {"motd", ""},
        {"login-attempts", "0"}, {"hostport", "10300"}, {"soundport", "10301"}, {"bind-ip", ""},
        {"max-users", "1000"}, {"show-all-users", "true"}, {"allow-channel-creation", "true"},
        {"allow-operators", "true"}, {"allow-channel-commands", "true"},
        {"allow-client-broadcast", "false"}, {"allow-subscriptions", "true"},
        {"user-timeout", "60"}, {"admin-enabled", "false"}, {"admin-username", ""},
        {"admin-password", ""},
        {"admin-access", "<!--  <ip>127.0.0.1</ip>  --><!--  <ip>192.168.0.1</ip> -->"},
        {"op-me-password", ""}, {"server-logging", "false"}, {"channel-diskquota", "0"},
        {"files-root", ""}, {"max-diskusage", "0"}, {"root-topic", ""}, {"root-oppassword", ""},
        {"root-diskquota", "0"},
        {"static-channels",
         "<!--\t<channel>\t\t<name>Channel 1</name>\t\t<password>bramox274</password>"
         "\t\t<topic>My Topic</topic>\t\t<diskquota>0</diskquota>"
         "\t\t<op-password>fribanth</op-password>\t</channel>-->"},
        {"serverbans", nullptr},
    };
    const TiXmlElement* child = hosting->FirstChildElement();
    for (const Child& expected : kChildren)
    {
        SCOPED_TRACE(expected.name);
        ASSERT_NE(nullptr, child);
        EXPECT_EQ(expected.name, child->ValueStr());
        if (expected.text)
        {
            std::string inner;
            // Every child node is printed, so comments count in the expected text and an empty
            // element gives an empty string.
            for (const TiXmlNode* node = child->FirstChild(); node; node = node->NextSibling())
                inner += Compact(*node);
            EXPECT_EQ(expected.text, inner);
        }
        child = child->NextSiblingElement();
    }
    // No element follows serverbans.
    EXPECT_EQ(nullptr, child);

    // The ban example is a comment: one node, whose text holds a full ban.
    const TiXmlNode* example = hosting->FirstChildElement("serverbans")->FirstChild();
    ASSERT_NE(nullptr, example);
    ASSERT_NE(nullptr, example->ToComment());
    EXPECT_EQ(nullptr, example->NextSibling());
    const std::string comment = example->ValueStr();
    // The comment text must start at position 0 with the begin marker and the example ban.
    EXPECT_EQ(0u, comment.find(" example begin<serverban address=\"192.168.0.1\">"
                               "<bantime>2005/05/15 22:35</bantime><nickname>"));
    EXPECT_NE(std::string::npos,
              comment.find("</nickname><channel-path>/mychannel/abcd</channel-path>"
                           "</serverban>example end "));
    // rfind equals the length minus the marker's length, so the end marker closes the comment.
    EXPECT_EQ(comment.size() - std::string("example end ").size(), comment.rfind("example end "));
}

TEST_F(SettingsFile, FreshFileHoldsNoChannelBanOrAdministratorAddress)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    ASSERT_TRUE(m_settings.CreateDefaultSettings());
    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(m_fileName));
    // The loaded values are those the default file wrote, not the missing values: server logging
    // is false and the root allows 128 users.
    EXPECT_EQ("Velmoran Server", loaded.GetServerName());
    EXPECT_EQ(10300, loaded.GetHostPort());
    EXPECT_FALSE(loaded.GetServerLogging());
    EXPECT_EQ(128, loaded.GetRootMaxUsers());
    // The administrator addresses and the example ban are comments, so none of them is read.
    EXPECT_TRUE(loaded.GetAdminAccess().empty());
    EXPECT_TRUE(loaded.GetServerBans().empty());
    velmoran::StaticChannels channels;
    // The commented example channel is not read either; only the root, id 1 with parent 0, comes
    // back.
    ASSERT_TRUE(loaded.GetStaticChannels(channels));
    ASSERT_EQ(1u, channels.size());
    EXPECT_EQ(0, channels.at(1).parentId);
}

TEST_F(SettingsFile, CreateFileWritesAMinimalDocument)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    // CreateFile records the file name before any setting is saved.
    EXPECT_EQ(m_fileName, m_settings.GetFileName());
    EXPECT_EQ(0600, FileMode(m_fileName));
    TiXmlDocument file;
    file.Parse(ReadText(m_fileName).c_str());
    // The new file holds only the declaration and an empty versioned root; hosting and its keys
    // come from CreateDefaultSettings.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><kivvoip version=\"3.5\" />", Compact(file));
}

TEST_F(SettingsFile, CreateFileNeverReplacesAFileThatHoldsData)
{
    const std::string text = "<kivvoip><hosting><motd>keep</motd></hosting></kivvoip>";
    WriteText(m_fileName, text);
    chmod(m_fileName.c_str(), 0); // unreadable to a normal user
    // CreateFile cannot read this file, yet it holds bytes, so the call fails and keeps the name;
    // the following create and save fail too and the content stays as written.
    EXPECT_FALSE(m_settings.CreateFile(m_fileName));
    EXPECT_EQ(m_fileName, m_settings.GetFileName());
    EXPECT_FALSE(m_settings.CreateDefaultSettings());
    EXPECT_FALSE(m_settings.SaveFile());
    EXPECT_EQ(text, ReadText(m_fileName));

    // An empty file holds nothing to keep.
    const std::string empty = m_dir.Path("empty.xml");
    WriteText(empty, "");
    // A zero-length file is replaced, and the defaults written to it load back.
    EXPECT_TRUE(m_settings.CreateFile(empty));
    EXPECT_TRUE(m_settings.CreateDefaultSettings());
    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(empty));
    EXPECT_EQ("Velmoran Server", loaded.GetServerName());
}

TEST_F(SettingsFile, EmptyDocumentGivesEveryDefault)
{
    for (const TextKey& key : kTextKeys)
    {
        SCOPED_TRACE(key.element);
        // No file has been loaded or created, so each getter reads from a document that has no
        // such element.
        EXPECT_EQ(key.missing, (m_settings.*key.get)());
    }
    for (const IntegerKey& key : kIntegerKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.missing, (m_settings.*key.get)());
    }
    for (const Integer64Key& key : kInteger64Keys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.missing, (m_settings.*key.get)());
    }
    for (const BooleanKey& key : kBooleanKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.missing, (m_settings.*key.get)());
    }
    // The key and certificate file names are not in the tables and are only checked here; both are
    // empty when missing.
    EXPECT_EQ("", m_settings.GetPrivateKeyFile());
    EXPECT_EQ("", m_settings.GetCertificateFile());
    EXPECT_TRUE(m_settings.GetAdminAccess().empty());

    // Reading made the root and the section in memory, and nothing else.
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    m_settings.GetRootElement()->Accept(&printer);
    // The root made in memory carries version 3.5, like one written by CreateFile.
    EXPECT_EQ("<kivvoip version=\"3.5\"><hosting /></kivvoip>", std::string(printer.CStr()));
    // No file was written, so the directory stays empty.
    EXPECT_TRUE(m_dir.Entries().empty());
}

TEST_F(SettingsFile, EveryKeyRoundTripsThroughTheFile)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    for (const TextKey& key : kTextKeys)
        EXPECT_TRUE((m_settings.*key.set)(key.other));
    for (const IntegerKey& key : kIntegerKeys)
        EXPECT_TRUE((m_settings.*key.set)(key.other));
    for (const Integer64Key& key : kInteger64Keys)
        EXPECT_TRUE((m_settings.*key.set)(key.other));
    for (const BooleanKey& key : kBooleanKeys)
        EXPECT_TRUE((m_settings.*key.set)(!key.missing));
    // Setters change memory only.
    VelmoranSettings before("kivvoip");
    // The file still holds only the minimal document from CreateFile, so the missing hostport, -1,
    // is read.
    ASSERT_TRUE(before.LoadFile(m_fileName));
    EXPECT_EQ(-1, before.GetHostPort());
    ASSERT_TRUE(m_settings.SaveFile());

    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(m_fileName));
    for (const TextKey& key : kTextKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.other, (loaded.*key.get)());
    }
    for (const IntegerKey& key : kIntegerKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.other, (loaded.*key.get)());
        // Integers are written as plain decimal text, as std::to_string gives them.
        EXPECT_EQ(std::to_string(key.other), HostingText(loaded, key.element));
    }
    for (const Integer64Key& key : kInteger64Keys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(key.other, (loaded.*key.get)());
        EXPECT_EQ(std::to_string(key.other), HostingText(loaded, key.element));
    }
    for (const BooleanKey& key : kBooleanKeys)
    {
        SCOPED_TRACE(key.element);
        EXPECT_EQ(!key.missing, (loaded.*key.get)());
        // Booleans are written as lower-case true or false.
        EXPECT_EQ(key.missing ? "false" : "true", HostingText(loaded, key.element));
    }
}

TEST_F(SettingsFile, BooleansReadIgnoringCaseAndOtherWordsGiveTheDefault)
{
    // Only true and false are recognised, in any case; anything else, including yes, 1 and an
    // empty text, gives the key's missing value: allow-operators and auto-save stay true,
    // admin-enabled stays false.
    LoadHosting("<allow-operators>yes</allow-operators>"
                "<allow-client-broadcast>TRUE</allow-client-broadcast>"
                "<show-all-users>False</show-all-users>"
                "<admin-enabled>1</admin-enabled>"
                "<auto-save></auto-save>"
                "<server-logging>fAlSe</server-logging>");
    EXPECT_TRUE(m_settings.GetAllowOperators());
    EXPECT_TRUE(m_settings.GetAllowClientBroadcast());
    EXPECT_FALSE(m_settings.GetShowAllUsers());
    EXPECT_FALSE(m_settings.GetAdminEnabled());
    EXPECT_TRUE(m_settings.GetAutoSave());
    EXPECT_FALSE(m_settings.GetServerLogging());
}

TEST_F(SettingsFile, PresentButEmptyIntegerIsZeroNotTheDefault)
{
    // Leading digits are taken and the rest ignored: an empty or non-numeric text gives 0 and 12kB
    // gives 12, while the absent soundport gives its missing value -1.
    LoadHosting("<hostport></hostport><max-users>abc</max-users><root-diskquota>12kB</root-diskquota>");
    EXPECT_EQ(0, m_settings.GetHostPort());
    EXPECT_EQ(-1, m_settings.GetSoundPort());
    EXPECT_EQ(0, m_settings.GetMaxUsers());
    EXPECT_EQ(12, m_settings.GetRootDiskQuota());
}

TEST_F(SettingsFile, SetterReplacesTheFirstElementOrAppends)
{
    // With two motd elements the setter changes only the first, and bind-ip, absent here, is
    // appended after the last existing child.
    LoadHosting("<motd>one</motd><server-name>S</server-name><motd>two</motd>");
    EXPECT_TRUE(m_settings.SetMotd("new"));
    EXPECT_TRUE(m_settings.SetBindIP("10.0.0.1"));
    ASSERT_TRUE(m_settings.SaveFile());

    TiXmlDocument file;
    file.Parse(ReadText(m_fileName).c_str());
    EXPECT_EQ("<hosting><motd>new</motd><server-name>S</server-name><motd>two</motd>"
              "<bind-ip>10.0.0.1</bind-ip></hosting>",
              Compact(*file.RootElement()->FirstChildElement("hosting")));
    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(m_fileName));
    // A reload gives new, so the getter also reads the first motd element.
    EXPECT_EQ("new", loaded.GetMotd());
}

TEST_F(SettingsFile, AnyRootElementIsUsedAsItIs)
{
    // The root is named other and has no declaration; its version attribute is still read as the
    // file version.
    WriteText(m_fileName, "<other version='1'><hosting><motd>m</motd></hosting></other>");
    ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    EXPECT_EQ("m", m_settings.GetMotd());
    EXPECT_EQ("1", m_settings.GetFileVersion());
    m_settings.SetMotd("n");
    ASSERT_TRUE(m_settings.SaveFile());
    TiXmlDocument file;
    file.Parse(ReadText(m_fileName).c_str());
    // The save keeps the root name and version and adds no declaration.
    EXPECT_EQ("<other version=\"1\"><hosting><motd>n</motd></hosting></other>", Compact(file));
}

TEST_F(SettingsFile, SectionIsAppendedWhenMissing)
{
    // A root without hosting: the first setter appends the section after the existing general
    // element.
    WriteText(m_fileName, "<kivvoip><general/></kivvoip>");
    ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    EXPECT_TRUE(m_settings.SetHostPort(10300));
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    m_settings.GetRootElement()->Accept(&printer);
    EXPECT_EQ("<kivvoip><general /><hosting><hostport>10300</hostport></hosting></kivvoip>",
              std::string(printer.CStr()));
}

TEST_F(SettingsFile, AdminAccessListsEveryAddressInOrder)
{
    LoadHosting("<admin-access><ip>10.0.0.1</ip><!-- <ip>x</ip> --><ip></ip><other>1</other>"
                "<ip>10.0.0.2</ip></admin-access>");
    // Only ip elements count, in document order: the comment and the other element are skipped,
    // and an empty ip gives an empty string.
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "", "10.0.0.2"}), m_settings.GetAdminAccess());
}

// A file declared UTF-8 is read by the lengths its lead bytes announce: a
// text from a client that is not well-formed UTF-8 must neither swallow the
// markup after it (the daemon could not start again) nor change.
TEST_F(SettingsFile, TextsThatAreNotUtf8SurviveASave)
{
    struct Case
    {
        const char* text;
        const char* reread;
    };
    const Case kCases[] = {
        {"\xE2", "\xE2"},
        {"Motd\xC3", "Motd\xC3"},
        {"\xF0\x9F", "\xF0\x9F"},
        {"x\xE2>y", "x\xE2>y"},
        {"\xE2&amp; <b>", "\xE2&amp; <b>"},
        {"  \xE9t\xE9  ", "  \xE9t\xE9  "},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // No CDATA section holds these; the text attribute does when no
        // lead byte would swallow its closing quote.
        {"\xFF\r", "\xFF\r"},
        // Nothing holds these: the save leaves the text out and says so,
        // rather than write other bytes.
        {"a]]>\xE2", nullptr},
        {"\xE2\r\n", nullptr},
    };
    int number = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.text);
        // Each case gets its own file and object, so a case that leaves a text out cannot affect
        // the next.
        const std::string fileName = m_dir.Path("case" + std::to_string(++number) + ".xml");
        VelmoranSettings settings("kivvoip");
        ASSERT_TRUE(settings.CreateFile(fileName));
        ASSERT_TRUE(settings.CreateDefaultSettings()); // declares UTF-8
        ASSERT_TRUE(settings.SetMotd(c.text));
        // The server name follows the motd in the file and is checked after the reload, which
        // shows whether reading the motd ran past its end.
        ASSERT_TRUE(settings.SetServerName("after the motd"));
        ASSERT_TRUE(settings.SaveFile());
        // A text that could be kept reports nothing unsaved; one that could not is reported with
        // its element path and the original text.
        if (c.reread)
            EXPECT_TRUE(settings.GetUnsavedTexts().empty());
        else
        {
            ASSERT_EQ(1u, settings.GetUnsavedTexts().size());
            EXPECT_EQ("/kivvoip/hosting/motd", settings.GetUnsavedTexts()[0].element);
            EXPECT_EQ(c.text, settings.GetUnsavedTexts()[0].text);
        }

        VelmoranSettings loaded("kivvoip");
        ASSERT_TRUE(loaded.LoadFile(fileName)) << loaded.GetError();
        // A left-out motd reads back empty, while the server name beside it is intact.
        EXPECT_EQ(c.reread ? c.reread : "", loaded.GetMotd());
        EXPECT_EQ("after the motd", loaded.GetServerName());
    }
}

// A declaration value that is not UTF-8 (TinyXML gives no way to change it)
// would swallow the root element written after it: the file would read
// back without any setting. Such a save is refused and the file kept.
TEST_F(SettingsFile, SaveThatWouldReadBackAsAnotherTreeIsRefused)
{
    const std::string text = "<?xml><?xmlversion=\xCC";
    WriteText(m_fileName, text);
    // The file still loads, and the motd is then set in memory.
    ASSERT_TRUE(m_settings.LoadFile(m_fileName));
    ASSERT_TRUE(m_settings.SetMotd("kept?"));

    EXPECT_FALSE(m_settings.SaveFile());
    EXPECT_EQ(text, ReadText(m_fileName));
}

// A value TinyXML would cut at its NUL is refused, the old one kept, and no
// save happens until it is set again without one.
TEST_F(SettingsFile, AValueWithANulIsRefusedAndBlocksTheSave)
{
    ASSERT_TRUE(m_settings.CreateFile(m_fileName));
    ASSERT_TRUE(m_settings.SetServerPassword("old"));
    ASSERT_TRUE(m_settings.SaveFile());
    const std::string saved = ReadText(m_fileName);

    // The length 13 keeps the embedded NUL and the 11 characters after it, which a plain literal
    // would drop at the NUL.
    EXPECT_FALSE(m_settings.SetServerPassword(std::string("x\0Long-Secret", 13)));
    EXPECT_EQ("old", m_settings.GetServerPassword());
    // Other setters still work while the refused value is pending, but the save fails and the file
    // keeps its earlier text.
    EXPECT_TRUE(m_settings.SetServerName("kept apart"));
    EXPECT_FALSE(m_settings.SaveFile());
    EXPECT_EQ(saved, ReadText(m_fileName));

    // A single space has no NUL, lifts the block, and is saved and read back unchanged, like the
    // name set meanwhile.
    ASSERT_TRUE(m_settings.SetServerPassword(" "));
    EXPECT_TRUE(m_settings.SaveFile());
    VelmoranSettings loaded("kivvoip");
    ASSERT_TRUE(loaded.LoadFile(m_fileName));
    EXPECT_EQ(" ", loaded.GetServerPassword());
    EXPECT_EQ("kept apart", loaded.GetServerName());
}

// A value as an operator may write it by hand reads whole, and a save of
// the same values keeps it and the comment beside it.
TEST_F(SettingsFile, CommentsAndCDataInAValueReadWholeAndSurviveASave)
{
    struct Case
    {
        const char* markup; // of each value below, in place of "%"
        const char* kept;
    };
    const Case kCases[] = {
        {"<!-- change me -->%", "<!-- change me -->"},
        {"%<!-- was 100 -->", "<!-- was 100 -->"},
        {"%<![CDATA[ and more ]]>", "<![CDATA[ and more ]]>"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.markup);
        // Puts a value in place of the first % of the case's markup.
        auto written = [&c](const std::string& value) {
            std::string markup = c.markup;
            return markup.replace(markup.find('%'), 1, value);
        };
        // Text in a CDATA section counts as part of the value and a comment does not, so for the
        // CDATA case each text value reads back with " and more " appended.
        const std::string suffix = std::string(c.markup).find("CDATA") != std::string::npos ? " and more " : "";
        LoadHosting("<motd>" + written("Hello") + "</motd><server-password>" + written("s3cret") +
                    "</server-password><admin-password>" + written("long secret") + "</admin-password>"
                    "<max-users>" + written("125") + "</max-users>");
        std::string element;
        std::string content;
        // Comments and CDATA are not reported as non-values; if one is, the stream output shows
        // where.
        EXPECT_FALSE(m_settings.FindNonValue(element, content)) << element << ": " << content;
        EXPECT_EQ("Hello" + suffix, m_settings.GetMotd());
        EXPECT_EQ("s3cret" + suffix, m_settings.GetServerPassword());
        EXPECT_EQ("long secret" + suffix, m_settings.GetAdminPassword());
        EXPECT_EQ(125, m_settings.GetMaxUsers());

        // As a save by the server writes them: every key, unchanged or not.
        ASSERT_TRUE(m_settings.SetMotd(m_settings.GetMotd()));
        ASSERT_TRUE(m_settings.SetServerPassword(m_settings.GetServerPassword()));
        ASSERT_TRUE(m_settings.SetAdminPassword("changed"));
        ASSERT_TRUE(m_settings.SetMaxUsers(m_settings.GetMaxUsers()));
        ASSERT_TRUE(m_settings.SaveFile());
        const std::string saved = ReadText(m_fileName);
        // The markup of unchanged values survives the save, while the changed admin password
        // replaces the element's content as a whole.
        EXPECT_NE(std::string::npos, saved.find(c.kept)) << saved;
        EXPECT_NE(std::string::npos, saved.find("<admin-password>changed</admin-password>")) << saved;

        VelmoranSettings loaded("kivvoip");
        ASSERT_TRUE(loaded.LoadFile(m_fileName));
        EXPECT_EQ("Hello" + suffix, loaded.GetMotd());
        EXPECT_EQ("s3cret" + suffix, loaded.GetServerPassword());
        EXPECT_EQ("changed", loaded.GetAdminPassword());
        // For the CDATA case the text is 125 and more, of which the leading digits give 125.
        EXPECT_EQ(125, loaded.GetMaxUsers());
    }
}

// What the readers would not take as written is found, with its place, so
// that the start can refuse the file instead of running on another value.
TEST_F(SettingsFile, AnythingBesideAValueIsFound)
{
    struct Case
    {
        std::string hosting;
        const char* element; // nullptr: nothing found
        const char* content;
    };
    // Comments, CDATA and a text attribute are accepted; another attribute or a child element is
    // reported with the path of element names from the root and what was found. Inside
    // static-channels the name attribute of file and the address of serverban are expected, but id
    // on a channel and size on a file are not; paths show nesting, as channel/channel/topic,
    // without indexes.
    const Case kCases[] = {
        {"<motd>a<!-- c --><![CDATA[b]]></motd><motd2 text=\"x\"/>", nullptr, ""},
        {"<motd text=\"x\" lang=\"en\"/>", "/kivvoip/hosting/motd", "the attribute lang"},
        {"<server-password><b>s3cret</b></server-password>", "/kivvoip/hosting/server-password",
         "the element <b>"},
        {"<max-users unit=\"users\">5</max-users>", "/kivvoip/hosting/max-users", "the attribute unit"},
        {"<admin-access><ip>127.0.0.1</ip><!-- <ip>10.0.0.1</ip> --></admin-access>", nullptr, ""},
        {"<admin-access><ip><x/>127.0.0.1</ip></admin-access>", "/kivvoip/hosting/admin-access/ip",
         "the element <x>"},
        {"<static-channels><file name=\"a\"><internalname>data_1.dat</internalname></file><channel><name>a</name>"
         "<channel><name>b</name><topic>t<br/></topic></channel></channel></static-channels>",
         "/kivvoip/hosting/static-channels/channel/channel/topic", "the element <br>"},
        {"<static-channels><channel id=\"2\"><name>a</name></channel></static-channels>",
         "/kivvoip/hosting/static-channels/channel", "the attribute id"},
        {"<static-channels><file name=\"a\" size=\"4\"/></static-channels>", "/kivvoip/hosting/static-channels/file",
         "the attribute size"},
        {"<serverbans><serverban address=\"10.0.0.1\"><nickname>x</nickname></serverban></serverbans>", nullptr, ""},
        {"<serverbans><serverban address=\"10.0.0.1\"><nickname lang=\"en\">x</nickname></serverban></serverbans>",
         "/kivvoip/hosting/serverbans/serverban/nickname", "the attribute lang"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.hosting);
        // Each case rewrites the same file and reloads the same object.
        LoadHosting(c.hosting);
        // Both outputs start as before so that a found case shows they were written; they are only
        // checked when something is found.
        std::string element = "before";
        std::string content = "before";
        EXPECT_EQ(c.element != nullptr, m_settings.FindNonValue(element, content));
        if (c.element)
        {
            EXPECT_EQ(c.element, element);
            EXPECT_EQ(c.content, content);
        }
    }
}
