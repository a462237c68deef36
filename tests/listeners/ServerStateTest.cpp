/*
 * Loads the settings file into a node with LoadSettings and writes it back with the node's
 * SaveConfig, checking defaults for a missing or empty file, the reports for a broken file, a
 * folder, a FIFO or a folder that is not there, and which values a save writes, keeps or leaves
 * out. It covers every loaded property, the disabled administrator, bans kept in address order,
 * static channels with their stored files and the files root, and texts made of blanks or other
 * hard-to-store bytes. The fixture keeps one TempDir, one LogCapture, the settings and the
 * listener, and Rebuild gives each load a new node over them. SavedValue reads the written XML
 * back with TinyXML, independent of the code under test. Free tests cover CollectStaticChannels
 * numbering, IsPlainFileName and the conversion between ban records.
 */
#include "listeners/ServerListener.h"

#include "server/ServerChannel.h"
#include "server/ServerNode.h"
#include "server/ServerUser.h"
#include "settings/SettingsTestSupport.h"
#include "settings/VelmoranSettings.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using velmoran::ServerBan;
using velmoran::StaticChannels;
using velmoran::VelmoranSettings;
using velmoran::server::BannedUser;
using velmoran::server::LoadSettings;
using velmoran::server::ServerListener;
using velmoran::server::ServerNode;
using velmoran::server::ServerNodeProperties;

namespace {

// Always looked up inside the fixture's TempDir through FileName.
const char* const SETTINGS_FILE = "KivVoIP.xml";

// Wraps the given hosting elements in the XML declaration, the kivvoip root and its hosting
// element.
std::string SettingsText(const std::string& hosting)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kivvoip version=\"3.5\"><hosting>" + hosting +
           "</hosting></kivvoip>";
}

// The text of `key` in the file's hosting section; "<missing>" without it.
std::string SavedValue(const std::string& fileName, const std::string& key)
{
    // A file TinyXML cannot load gives "<unreadable>", a loadable file without the key gives
    // "<missing>", so the two cases stay apart in failures.
    TiXmlDocument document;
    if (!document.LoadFile(fileName))
        return "<unreadable>";
    TiXmlElement* root = document.RootElement();
    TiXmlElement* hosting = root ? root->FirstChildElement("hosting") : nullptr;
    TiXmlElement* element = hosting ? hosting->FirstChildElement(key) : nullptr;
    if (!element)
        return "<missing>";
    // GetText is null for an empty element, which reads as "".
    return element->GetText() ? element->GetText() : "";
}

// A node that has not started, with the daemon's listener over a document,
// and the settings file in a directory of its own.
class ServerStateTest : public ::testing::Test
{
protected:
    // The node is not made in the initializer list; Rebuild makes it so tests can replace it
    // later.
    ServerStateTest()
        : cmdReactor(new ACE_Select_Reactor, true),
          udpReactor(new ACE_Select_Reactor, true),
          settings("kivvoip"),
          listener(&settings)
    {
        Rebuild();
    }

    // Releases the node while the reactors, settings and listener it was given still exist.
    ~ServerStateTest() override { node.reset(); }

    void Rebuild()
    {
        // The old node is destroyed before the new one is made, so two nodes never share the
        // reactors and listener at once.
        node.reset();
        node.reset(new ServerNode("3.0.0.1", &cmdReactor, &udpReactor, &listener));
    }

    std::string FileName() const { return dir.Path(SETTINGS_FILE); }

    // Every Load goes into the current node and into the fixture's one settings object.
    bool Load() { return LoadSettings(*node, FileName(), settings); }

    TempDir dir;
    // Captures every line for the whole test; tests call Clear between phases to count only the
    // lines of one phase.
    LogCapture log;
    ACE_Reactor cmdReactor;
    ACE_Reactor udpReactor;
    VelmoranSettings settings;
    ServerListener listener;
    std::unique_ptr<ServerNode> node;
};

TEST_F(ServerStateTest, MissingOrEmptyFileGetsTheDefaultsOwnerOnly)
{
    // An absent file and a zero-length one must give the same result.
    for (bool empty : {false, true})
    {
        SCOPED_TRACE(empty ? "empty file" : "no file");
        // Removes the file left by the previous pass; on the first pass there is none and the
        // failure is ignored.
        unlink(FileName().c_str());
        if (empty)
            WriteText(FileName(), "");
        // A new node, so the second pass cannot read state the first pass loaded.
        Rebuild();
        ASSERT_TRUE(Load());
        // The defaults load without writing a line.
        EXPECT_EQ("", log.Text());
        EXPECT_EQ("Velmoran Server", SavedValue(FileName(), "server-name"));
        EXPECT_EQ("10300", SavedValue(FileName(), "hostport"));
        // The load writes the default file, readable and writable by the owner only.
        EXPECT_EQ(0600, FileMode(FileName()));
        const ServerNodeProperties& properties = node->GetProperties();
        EXPECT_EQ("Velmoran Server", properties.servername);
        EXPECT_EQ(1000, properties.maxusers);
        EXPECT_TRUE(properties.showallusers);
        EXPECT_EQ(60, properties.usertimeout);
        // `auto-save` is absent from the default content and reads true.
        EXPECT_TRUE(node->IsAutoSave());
    }
}

TEST_F(ServerStateTest, UnreadableFileFailsWithItsLineAndStaysUnchanged)
{
    const std::string broken = SettingsText("<server-name>x</server-name") + "\n";
    WriteText(FileName(), broken);
    EXPECT_FALSE(Load());
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(1u, lines.size()) << log.Text();
    // The line starts with the file's name and carries TinyXML's position of the error.
    EXPECT_EQ(0u, lines[0].find("Unable to read " + FileName() + ". ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(" Line 1 column ")) << lines[0];
    // A file that cannot be read is left byte for byte as it was.
    EXPECT_EQ(broken, ReadText(FileName()));

    // A directory in the file's place cannot be opened at all: the line
    // after says what stands there.
    log.Clear();
    unlink(FileName().c_str());
    // A folder in the file's place, created only after the file is removed.
    ASSERT_EQ(0, mkdir(FileName().c_str(), 0700));
    Rebuild();
    EXPECT_FALSE(Load());
    // Two lines: the failed open, then what stands at the path and the two ways out.
    EXPECT_EQ("Unable to open file " + FileName() + ".\nThe settings file " + FileName() +
                  " is a folder, not a regular file: put the settings file there, or remove it to start with the "
                  "default settings.\n",
              log.Text());
    // Frees the path again for the rest of the test directory.
    rmdir(FileName().c_str());
}

// A FIFO is refused at once: reading it would wait for a writer for ever.
TEST_F(ServerStateTest, AFifoInTheFilesPlaceIsRefusedWithoutWaiting)
{
    unlink(FileName().c_str());
    ASSERT_EQ(0, mkfifo(FileName().c_str(), 0600));
    // Should the load wait for a writer, one comes after a while and goes,
    // so that the test fails instead of hanging.
    std::atomic<bool> done(false);
    // Polls every 10 ms for up to 5 s; if the load is still running then, it opens the FIFO's
    // write end without blocking, which succeeds only while a reader is waiting in open and
    // releases it, and closes it at once.
    std::thread rescuer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Once the load has returned, no writer is opened.
        int writer = done ? -1 : open(FileName().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Load());
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    rescuer.join();
    // The 2 s limit lies below the 5 s rescue, so a load that waited fails here even though it was
    // released.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_NE(std::string::npos, log.Text().find("The settings file " + FileName() + " is a FIFO, not a regular file"))
        << log.Text();
    unlink(FileName().c_str());
}

// Saves go on trying the file: one that fails names it, and once its folder
// can be written the first save makes it, unless someone has put a file
// there meanwhile, which is kept.
TEST_F(ServerStateTest, FileThatCannotBeCreatedLeavesEveryDefault)
{
    // In one pass the folder stays empty until the save, in the other a file is written into it
    // between the load and the save.
    for (bool operatorsFile : {false, true})
    {
        SCOPED_TRACE(operatorsFile ? "a file put there meanwhile" : "no file there");
        // The folder does not exist, so the file cannot be created at load.
        const std::string folder = dir.Path(operatorsFile ? "later" : "missing");
        const std::string file = folder + "/" + SETTINGS_FILE;
        Rebuild();
        log.Clear();
        // The load still succeeds with one line, but the defaults are not applied: the server name
        // stays empty while auto-save reads true.
        EXPECT_TRUE(LoadSettings(*node, file, settings));
        EXPECT_EQ("Unable to create settings file " + file + "\n", log.Text());
        EXPECT_EQ("", node->GetProperties().servername);
        EXPECT_TRUE(node->IsAutoSave());

        log.Clear();
        EXPECT_FALSE(node->SaveConfig());
        // Searched anywhere in the text, with its leading space, since the save's line carries
        // more before it.
        EXPECT_NE(std::string::npos, log.Text().find(" Unable to save the settings file " + file + ".\n"))
            << log.Text();

        // From here on the folder exists and can be written.
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        const std::string operators = SettingsText("<server-name>Mine</server-name>");
        if (operatorsFile)
            WriteText(file, operators);
        log.Clear();
        // With a file put there, that file is kept unchanged, the node's state goes to a file
        // named after it with ".server-state" appended, and the log says it was changed; without
        // one, the save makes the file with the defaults and owner-only mode and writes nothing to
        // the log.
        EXPECT_TRUE(node->SaveConfig());
        if (operatorsFile)
        {
            EXPECT_EQ(operators, ReadText(file));
            EXPECT_EQ("1000", SavedValue(file + ".server-state", "max-users"));
            EXPECT_NE(std::string::npos, log.Text().find("was changed by someone else")) << log.Text();
        }
        else
        {
            EXPECT_EQ("", log.Text());
            EXPECT_EQ("1000", SavedValue(file, "max-users"));
            EXPECT_EQ(0600, FileMode(file));
        }
    }
}

TEST_F(ServerStateTest, LoadsEveryPropertyAndNothingSavesWhileLoading)
{
    // max-users holds -1 and allow-operators the uppercase FALSE, both read by the checks below.
    WriteText(FileName(), SettingsText("<server-name>Hall</server-name><server-password>sp</server-password>"
                                       "<motd>Hello %s</motd><op-me-password>opme</op-me-password>"
                                       "<allow-channel-creation>false</allow-channel-creation>"
                                       "<allow-operators>FALSE</allow-operators>"
                                       "<allow-channel-commands>false</allow-channel-commands>"
                                       "<allow-client-broadcast>true</allow-client-broadcast>"
                                       "<allow-subscriptions>false</allow-subscriptions>"
                                       "<max-users>-1</max-users><channel-diskquota>5000</channel-diskquota>"
                                       "<max-diskusage>90000</max-diskusage><login-attempts>4</login-attempts>"
                                       "<show-all-users>false</show-all-users><user-timeout>15</user-timeout>"
                                       "<admin-enabled>true</admin-enabled><admin-username>root</admin-username>"
                                       "<admin-password>secret</admin-password><auto-save>false</auto-save>"));
    const std::string before = ReadText(FileName());
    ASSERT_TRUE(Load());
    // The file's bytes are unchanged, so the load itself wrote nothing.
    EXPECT_EQ(before, ReadText(FileName()));
    const ServerNodeProperties& p = node->GetProperties();
    EXPECT_EQ("Hall", p.servername);
    EXPECT_EQ("sp", p.serverpassword);
    EXPECT_EQ("Hello %s", p.motd);
    EXPECT_EQ("opme", p.opmepassword);
    EXPECT_FALSE(p.allowchannels);
    EXPECT_FALSE(p.allowoperators);
    EXPECT_FALSE(p.allowcommands);
    EXPECT_TRUE(p.allowbroadcast);
    EXPECT_FALSE(p.subscriptions);
    // A max-users of -1 in the file loads as 1000.
    EXPECT_EQ(1000, p.maxusers);
    EXPECT_EQ(5000, p.diskquota);
    EXPECT_EQ(90000, p.maxdiskusage);
    EXPECT_EQ(4, p.loginattempts);
    EXPECT_FALSE(p.showallusers);
    EXPECT_EQ(15, p.usertimeout);
    EXPECT_EQ("root", p.adminusername);
    EXPECT_EQ("secret", p.adminpassword);
    EXPECT_FALSE(node->IsAutoSave());
    EXPECT_EQ("", log.Text());
}

TEST_F(ServerStateTest, DisabledAdministratorIsNotLoadedAndSurvivesSaves)
{
    // With admin-enabled false the account is not given to the node, but the save must still write
    // the name and password back with the flag.
    WriteText(FileName(), SettingsText("<admin-enabled>false</admin-enabled><admin-username>root</admin-username>"
                                       "<admin-password>secret</admin-password><auto-save>false</auto-save>"));
    ASSERT_TRUE(Load());
    EXPECT_EQ("", node->GetProperties().adminusername);
    EXPECT_EQ("", node->GetProperties().adminpassword);

    ASSERT_TRUE(node->SaveConfig());
    EXPECT_EQ("false", SavedValue(FileName(), "admin-enabled"));
    EXPECT_EQ("root", SavedValue(FileName(), "admin-username"));
    EXPECT_EQ("secret", SavedValue(FileName(), "admin-password"));

    // An account set on the running server replaces it.
    node->UpdateAdmin("boss", "pw");
    ASSERT_TRUE(node->SaveConfig());
    EXPECT_EQ("true", SavedValue(FileName(), "admin-enabled"));
    EXPECT_EQ("boss", SavedValue(FileName(), "admin-username"));
    EXPECT_EQ("pw", SavedValue(FileName(), "admin-password"));
}

TEST_F(ServerStateTest, SaveWritesTheNodeAndKeepsWhatTheNodeDoesNotSave)
{
    // Mixes keys the node loads with keys it does not use, such as bind-ip, server-logging,
    // admin-access and privatekey-file.
    WriteText(FileName(), SettingsText("<max-users>-1</max-users><show-all-users>false</show-all-users>"
                                       "<login-attempts>3</login-attempts>"
                                       "<allow-client-broadcast>true</allow-client-broadcast>"
                                       "<max-diskusage>777</max-diskusage><bind-ip>127.0.0.1</bind-ip>"
                                       "<server-logging>true</server-logging>"
                                       "<admin-access><ip>10.1.2.3</ip></admin-access>"
                                       "<privatekey-file>k.pem</privatekey-file>"
                                       "<auto-save>false</auto-save>"));
    ASSERT_TRUE(Load());
    // A copy of the loaded properties, changed and given back with UpdateServer.
    ServerNodeProperties properties = node->GetProperties();
    properties.servername = "Renamed";
    properties.motd = "a <b> & c";
    properties.showallusers = true;
    properties.loginattempts = 9;
    properties.allowbroadcast = false;
    properties.maxdiskusage = 1;
    properties.usertimeout = 33;
    node->UpdateServer(properties);

    ASSERT_TRUE(node->SaveConfig());
    const std::string file = FileName();
    // As the checks show, name, motd and user timeout are written from the node, while
    // show-all-users, login-attempts, allow-client-broadcast and max-diskusage keep the file's
    // values despite the changes above.
    EXPECT_EQ("Renamed", SavedValue(file, "server-name"));
    // The markup characters come back as text, so the save escapes them.
    EXPECT_EQ("a <b> & c", SavedValue(file, "motd"));
    EXPECT_EQ("33", SavedValue(file, "user-timeout"));
    EXPECT_EQ("1000", SavedValue(file, "max-users")); // never -1 again
    EXPECT_EQ("false", SavedValue(file, "auto-save"));
    EXPECT_EQ("0", SavedValue(file, "hostport")); // the node never started
    EXPECT_EQ("false", SavedValue(file, "show-all-users"));
    EXPECT_EQ("3", SavedValue(file, "login-attempts"));
    EXPECT_EQ("true", SavedValue(file, "allow-client-broadcast"));
    EXPECT_EQ("777", SavedValue(file, "max-diskusage"));
    EXPECT_EQ("127.0.0.1", SavedValue(file, "bind-ip"));
    EXPECT_EQ("true", SavedValue(file, "server-logging"));
    EXPECT_EQ("k.pem", SavedValue(file, "privatekey-file"));
    // A separate settings object reads the saved file, so the admin-access list is checked from
    // disk and not from memory.
    VelmoranSettings reread("kivvoip");
    ASSERT_TRUE(reread.LoadFile(file));
    EXPECT_EQ(std::vector<std::string>{"10.1.2.3"}, reread.GetAdminAccess());
    EXPECT_EQ(0600, FileMode(file));
    EXPECT_EQ("", log.Text());
}

TEST_F(ServerStateTest, BansSurviveALoadAndASaveInAddressOrder)
{
    // Two bans written in descending address order, each with a ban time to the minute.
    WriteText(FileName(), SettingsText("<serverbans>"
                                       "<serverban address=\"10.0.0.9\"><bantime>2024/01/02 03:04</bantime>"
                                       "<nickname>Zed</nickname><channel-path>/a/</channel-path></serverban>"
                                       "<serverban address=\"10.0.0.1\"><bantime>2023/07/08 09:10</bantime>"
                                       "<nickname>Amy</nickname><channel-path>/</channel-path></serverban>"
                                       "</serverbans><auto-save>false</auto-save>"));
    ASSERT_TRUE(Load());
    std::map<std::string, BannedUser> bans = node->GetBannedUsers();
    ASSERT_EQ(2u, bans.size());
    const BannedUser& zed = bans["10.0.0.9"];
    // The file has no user id, so it loads as 0.
    EXPECT_EQ(0, zed.userid);
    EXPECT_EQ("Zed", zed.nickname);
    EXPECT_EQ("/a/", zed.chanpath);
    // The minute-precision text loads into whole seconds with no microseconds.
    EXPECT_EQ("2024/01/02 03:04", velmoran::FormatBanTime(zed.bantime.sec()));
    EXPECT_EQ(0, zed.bantime.usec());

    BannedUser added;
    added.userid = 7;
    added.nickname = "New";
    added.ipaddr = "10.0.0.5";
    added.chanpath = "/b/";
    // The present time with 123456 microseconds; the check after the save compares only the
    // formatted time.
    added.bantime = ACE_Time_Value(std::time(nullptr), 123456);
    node->AddBan(added.ipaddr, added);
    ASSERT_TRUE(node->SaveConfig());

    VelmoranSettings reread("kivvoip");
    ASSERT_TRUE(reread.LoadFile(FileName()));
    std::vector<ServerBan> saved = reread.GetServerBans();
    ASSERT_EQ(3u, saved.size());
    EXPECT_EQ("10.0.0.1", saved[0].address);
    EXPECT_EQ("10.0.0.5", saved[1].address);
    EXPECT_EQ("10.0.0.9", saved[2].address);
    EXPECT_EQ("Amy", saved[0].nickname);
    EXPECT_EQ("/b/", saved[1].channelPath);
    EXPECT_EQ("2023/07/08 09:10", velmoran::FormatBanTime(saved[0].banTime));
    EXPECT_EQ(velmoran::FormatBanTime(added.bantime.sec()), velmoran::FormatBanTime(saved[1].banTime));
}

TEST_F(ServerStateTest, FailedSaveIsReportedAndTheNodeGoesOn)
{
    const std::string subdir = dir.Path("sub");
    ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));
    const std::string file = subdir + "/" + SETTINGS_FILE;
    // The load creates the file in the new folder; then both file and folder are removed so the
    // next save has nowhere to write.
    ASSERT_TRUE(LoadSettings(*node, file, settings));
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, rmdir(subdir.c_str()));

    log.Clear();
    EXPECT_FALSE(node->SaveConfig());
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(1u, lines.size()) << log.Text();
    // Exactly one line, naming the file the save could not write.
    EXPECT_NE(std::string::npos, lines[0].find(" Unable to save the settings file " + file + "."));
}

TEST_F(ServerStateTest, FilesRootThatCannotBeUsedIsReported)
{
    // The files root names a folder that does not exist; the load still succeeds.
    WriteText(FileName(), SettingsText("<files-root>" + dir.Path("nowhere") + "</files-root>"));
    ASSERT_TRUE(Load());
    // The protocol's own line, then which path and why.
    EXPECT_EQ("File sharing failed to initialize properly.\nThe files root " + dir.Path("nowhere") +
                  " (<files-root> in " + FileName() + "): the folder does not exist.\n",
              log.Text());
}

TEST_F(ServerStateTest, StoredFileWithADirectoryInItsNameIsRefused)
{
    const std::string root = dir.Path("files");
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    WriteText(dir.Path("outside.dat"), "secret");
    // One internal name reaches outside the files root through "..", the other is ".." alone; both
    // must be refused.
    WriteText(FileName(), SettingsText("<files-root>" + root + "</files-root><static-channels>"
                                       "<file name=\"a.txt\"><internalname>../outside.dat</internalname>"
                                       "<filesize>6</filesize></file>"
                                       "<file name=\"b.txt\"><internalname>..</internalname></file>"
                                       "</static-channels>"));
    ASSERT_TRUE(Load());
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(2u, lines.size()) << log.Text();
    EXPECT_EQ("The file \"a.txt\" of channel \"/\" is not loaded: its internal name \"../outside.dat\" is not "
              "a plain file name.",
              lines[0]);
    // Only the start of the second line is compared.
    EXPECT_EQ(0u, lines[1].find("The file \"b.txt\" of channel \"/\" is not loaded")) << lines[1];
    // Neither refused entry reaches the root channel.
    EXPECT_TRUE(node->GetRootChannel()->GetFiles().empty());
}

TEST_F(ServerStateTest, StoredFilesThatAreNotPlainFilesOfTheFilesRootAreLeftOut)
{
    const std::string root = dir.Path("files");
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    WriteText(dir.Path("outside.dat"), "secret");
    // data_1.dat is a link to a file outside the root and data_2.dat a FIFO; only data_3.dat is a
    // regular file.
    ASSERT_EQ(0, symlink(dir.Path("outside.dat").c_str(), (root + "/data_1.dat").c_str()));
    ASSERT_EQ(0, mkfifo((root + "/data_2.dat").c_str(), 0600));
    WriteText(root + "/data_3.dat", "abc");
    WriteText(FileName(), SettingsText("<files-root>" + root + "</files-root><static-channels>"
                                       "<file name=\"link.txt\"><internalname>data_1.dat</internalname>"
                                       "<filesize>6</filesize></file>"
                                       "<file name=\"fifo.txt\"><internalname>data_2.dat</internalname></file>"
                                       "<file name=\"plain.txt\"><internalname>data_3.dat</internalname>"
                                       "<filesize>3</filesize></file>"
                                       "</static-channels>"));
    ASSERT_TRUE(Load()); // never waits on the FIFO
    const std::vector<velmoran::ChannelFile> files = node->GetRootChannel()->GetFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("plain.txt", files[0].filename);
}

// "name|password|topic|oppassword|diskquota|maxusers|static|files" of the
// channel at `path`, files as "name=internal:size" in order; "<none>" without it.
std::string Describe(ServerNode& node, const std::string& path)
{
    // Example for the root loaded below: "||Lobby|rop|900|50|s|top.txt=data_1.dat:5 ", with an
    // empty name because the root has none.
    velmoran::server::ServerChannelPtr channel = velmoran::server::FindChannelByPath(node.GetRootChannel(), path);
    if (!channel)
        return "<none>";
    std::string text = channel->GetChannelName() + "|" + channel->GetPassword() + "|" + channel->GetTopic() + "|" +
                       channel->GetOpPassword() + "|" + std::to_string(channel->GetDiskQuota()) + "|" +
                       std::to_string(channel->GetMaxUsers()) + "|" + (channel->IsStaticChannel() ? "s" : "-") + "|";
    // Each file ends with a space, including the last.
    for (const velmoran::ChannelFile& file : channel->GetFiles())
        text += file.filename + "=" + file.internalname + ":" + std::to_string(file.filesize) + " ";
    return text;
}

TEST_F(ServerStateTest, StaticChannelsAndTheirFilesSurviveASaveAndAReload)
{
    const std::string root = dir.Path("files");
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    WriteText(root + "/data_1.dat", "12345");
    WriteText(root + "/data_2.dat", "abc");
    // The files root ends in "//", and gone.txt names data_9.dat, which is not in it; the log
    // stays empty and gone.txt is not in channel A's list.
    WriteText(FileName(),
              SettingsText("<files-root>" + root + "//</files-root><auto-save>false</auto-save>"
                           "<root-topic>Lobby</root-topic><root-oppassword>rop</root-oppassword>"
                           "<root-diskquota>900</root-diskquota><root-max-users>50</root-max-users>"
                           "<static-channels>"
                           "<file name=\"top.txt\"><internalname>data_1.dat</internalname><filesize>5</filesize></file>"
                           "<channel><name>A</name><password>pa</password><topic>ta</topic><diskquota>10</diskquota>"
                           "<op-password>oa</op-password><max-users>5</max-users>"
                           "<file name=\"gone.txt\"><internalname>data_9.dat</internalname><filesize>4</filesize></file>"
                           "<file name=\"a.txt\"><internalname>data_2.dat</internalname><filesize>3</filesize></file>"
                           "<channel><name>A1</name></channel><channel><name>A2</name></channel></channel>"
                           "<channel><name>B</name><channel><name>B1</name></channel></channel>"
                           "</static-channels>"));
    ASSERT_TRUE(Load());
    EXPECT_EQ("", log.Text());
    // Channels without their own values show a disk quota of 0 and 128 users, and every one is
    // static.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/", "||Lobby|rop|900|50|s|top.txt=data_1.dat:5 "},
        {"/A/", "A|pa|ta|oa|10|5|s|a.txt=data_2.dat:3 "},
        {"/A/A1/", "A1||||0|128|s|"},
        {"/A/A2/", "A2||||0|128|s|"},
        {"/B/", "B||||0|128|s|"},
        {"/B/B1/", "B1||||0|128|s|"},
    };
    for (const auto& channel : expected)
        EXPECT_EQ(channel.second, Describe(*node, channel.first)) << channel.first;

    // A channel that is not static is left out with what is below it.
    velmoran::server::ChannelProperties temporary;
    // A channel that is not static with a static channel below it; neither may reach the file.
    temporary.path = "/B/passing/";
    ASSERT_EQ(0, node->MakeChannel(temporary));
    velmoran::server::ChannelProperties below;
    below.path = "/B/passing/kept/";
    below.staticchannel = true;
    ASSERT_EQ(0, node->MakeChannel(below));
    ASSERT_TRUE(node->SaveConfig());
    // The stored file that was not loaded is not written back either.
    EXPECT_EQ(std::string::npos, ReadText(FileName()).find("gone.txt"));
    EXPECT_EQ(std::string::npos, ReadText(FileName()).find("passing"));
    EXPECT_EQ(std::string::npos, ReadText(FileName()).find("kept"));

    // A new node loads the saved file and must describe every channel the same way.
    Rebuild();
    ASSERT_TRUE(Load());
    for (const auto& channel : expected)
        EXPECT_EQ(channel.second, Describe(*node, channel.first)) << channel.first;
    EXPECT_EQ("<none>", Describe(*node, "/B/passing/"));
    EXPECT_EQ("", log.Text());
}

TEST_F(ServerStateTest, RootSettingsLoadWithoutStaticChannels)
{
    // Root values with no static-channels element at all.
    WriteText(FileName(),
              SettingsText("<auto-save>false</auto-save>"
                           "<root-topic>Lobby</root-topic><root-oppassword>rop</root-oppassword>"
                           "<root-diskquota>900</root-diskquota><root-max-users>50</root-max-users>"));
    ASSERT_TRUE(Load());
    EXPECT_EQ("", log.Text());
    EXPECT_EQ("||Lobby|rop|900|50|s|", Describe(*node, "/"));

    // And they go back into the file unchanged.
    ASSERT_TRUE(node->SaveConfig());
    EXPECT_EQ("Lobby", SavedValue(FileName(), "root-topic"));
    EXPECT_EQ("rop", SavedValue(FileName(), "root-oppassword"));
    EXPECT_EQ("900", SavedValue(FileName(), "root-diskquota"));
    EXPECT_EQ("50", SavedValue(FileName(), "root-max-users"));
}

TEST(CollectStaticChannels, NumbersBreadthFirstFromTheRoot)
{
    // Root, a static a with static a1, a non-static b with static b1, and a static c; the root is
    // not marked.
    auto root = std::make_shared<velmoran::server::ServerChannel>(1);
    auto add = [](const velmoran::server::ServerChannelPtr& parent, int id, const std::string& name, bool isStatic) {
        auto channel = std::make_shared<velmoran::server::ServerChannel>(id, name);
        channel->SetParentChannel(parent);
        parent->AddSubChannel(channel);
        channel->SetStaticChannel(isStatic);
        return channel;
    };
    auto a = add(root, 2, "a", true);
    add(a, 3, "a1", true);
    auto b = add(root, 4, "b", false);
    add(b, 5, "b1", true);
    add(root, 6, "c", true);

    StaticChannels all;
    // With false every channel counts, six in all, numbered breadth first from the root: 1 root, 2
    // a, 3 b, 4 c, 5 a1, 6 b1.
    velmoran::server::CollectStaticChannels(root, all, false);
    ASSERT_EQ(6u, all.size());
    EXPECT_EQ("/a/a1/", velmoran::GetStaticChannelPath(5, all));
    EXPECT_EQ("/c/", velmoran::GetStaticChannelPath(4, all));
    EXPECT_EQ("/b/b1/", velmoran::GetStaticChannelPath(6, all));
    StaticChannels onlyStatic;
    // With true only the root, a, c and a1 count: b is not static, and b1 is left out with it
    // although b1 is static; numbering is again breadth first, 1 to 4.
    velmoran::server::CollectStaticChannels(root, onlyStatic, true);
    ASSERT_EQ(4u, onlyStatic.size());
    EXPECT_EQ("/", velmoran::GetStaticChannelPath(1, onlyStatic));
    EXPECT_EQ("/a/", velmoran::GetStaticChannelPath(2, onlyStatic));
    EXPECT_EQ("/c/", velmoran::GetStaticChannelPath(3, onlyStatic));
    EXPECT_EQ("/a/a1/", velmoran::GetStaticChannelPath(4, onlyStatic));
    // Empties the tree before the local pointers go.
    root->ClearAll();
}

TEST(IsPlainFileName, OnlyANameDirectlyInTheFilesRoot)
{
    struct Case
    {
        const char* name;
        bool plain;
    };
    // As the cases show, a name is plain only if it is not empty, is neither "." nor "..", and has
    // no slash; a name that merely starts with dots, such as "..data", is plain.
    const Case cases[] = {
        {"data_1.dat", true}, {"..data", true}, {"", false},       {".", false},
        {"..", false},        {"a/b", false},   {"/etc/x", false}, {"dir/", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.plain, velmoran::server::IsPlainFileName(c.name));
    }
}

TEST(BanConversion, TimeKeepsItsSecondsAndUserIdItsValue)
{
    BannedUser user;
    user.userid = 5;
    user.nickname = "n";
    user.ipaddr = "1.2.3.4";
    user.chanpath = "/c/";
    // 1000 seconds and 999 microseconds.
    user.bantime = ACE_Time_Value(1000, 999);
    ServerBan ban = velmoran::server::ConvertToServerBan(user);
    EXPECT_EQ("1.2.3.4", ban.address);
    // The ban keeps only the whole seconds.
    EXPECT_EQ(1000, ban.banTime);
    EXPECT_EQ(5, ban.userId);
    BannedUser back = velmoran::server::ConvertToBannedUser(ban);
    // Converting back gives the same seconds with zero microseconds, while nickname, path and user
    // id come through unchanged.
    EXPECT_EQ(ACE_Time_Value(1000, 0), back.bantime);
    EXPECT_EQ("/c/", back.chanpath);
    EXPECT_EQ("n", back.nickname);
    EXPECT_EQ(5, back.userid);
}

} // namespace

namespace {

// Passwords and names made of blanks come back exactly after a restart; a
// NUL (which no command lets in) makes the save fail rather than cut a
// password short.
// Texts that TinyXML drops or trims on reading whatever form it is given
// (blanks and line ends only, a leading byte order mark or non-character)
// are kept through a save and a reload wherever a user can put them, and
// none of them keeps the rest of the state from being saved.
TEST_F(ServerStateTest, EveryTextSurvivesASaveAndAReload)
{
    // Each entry is used whole as one text; some begin or end with bytes that TinyXML drops or
    // trims on reading.
    const std::string kTexts[] = {
        " \r", "\r ", "\x0b\r", "\x0c\r", "\r\x0b", "\xEF\xBB\xBF" "bom", "\xEF\xBF\xBE" "non", "\xEF\xBF\xBF",
        " \t\n", "\xEF\xBB\xBF \r",
    };
    // Each text gets a new file and node, and is used as the motd, as a static channel's name and
    // topic, and as a ban's nickname whose channel path is that channel.
    for (const std::string& text : kTexts)
    {
        SCOPED_TRACE(::testing::PrintToString(text));
        WriteText(FileName(), SettingsText("<auto-save>false</auto-save>"));
        Rebuild();
        ASSERT_TRUE(Load());
        ServerNodeProperties properties = node->GetProperties();
        properties.motd = text;
        node->UpdateServer(properties);
        velmoran::server::ChannelProperties made;
        made.path = "/" + text + "/";
        made.topic = text;
        made.staticchannel = true;
        ASSERT_EQ(0, node->MakeChannel(made));
        BannedUser troll;
        troll.nickname = text;
        troll.ipaddr = "10.0.0.7";
        troll.chanpath = made.path;
        node->AddBan(troll.ipaddr, troll);
        BannedUser later;
        later.nickname = "later";
        later.ipaddr = "10.0.0.8";
        // A second ban, so a text that upset the save would show as a lost entry.
        node->AddBan(later.ipaddr, later);
        // The save must succeed; the log is printed if it does not.
        ASSERT_TRUE(node->SaveConfig()) << log.Text();

        // A new node reads everything back from the file alone.
        Rebuild();
        ASSERT_TRUE(Load()) << log.Text();
        EXPECT_EQ(text, node->GetProperties().motd);
        velmoran::server::ServerChannelPtr channel = velmoran::server::FindChannelByPath(node->GetRootChannel(), made.path);
        ASSERT_TRUE(channel != nullptr) << ReadText(FileName());
        EXPECT_EQ(text, channel->GetTopic());
        std::map<std::string, BannedUser> bans = node->GetBannedUsers();
        ASSERT_EQ(2u, bans.size()) << ReadText(FileName());
        EXPECT_EQ(text, bans["10.0.0.7"].nickname);
        EXPECT_EQ(made.path, bans["10.0.0.7"].chanpath);
        EXPECT_EQ("later", bans["10.0.0.8"].nickname);
    }
}

// A text that no form of the file holds (one with a NUL, which neither the
// protocol nor the settings' setters let in) costs only itself: the save
// goes through with the rest and names the text it left out, and is not
// reported as a whole one (an administrator's "saveconfig" is not "ok").
TEST_F(ServerStateTest, ATextTheFileCannotHoldIsReportedAndTheRestSaved)
{
    WriteText(FileName(), SettingsText("<auto-save>false</auto-save>"));
    ASSERT_TRUE(Load());
    // The text is appended straight to the settings' hosting element, bypassing every setter that
    // refuses a NUL.
    TiXmlElement* note = new TiXmlElement("note");
    TiXmlText* text = new TiXmlText("");
    // Four bytes set with an explicit length, so the NUL stays inside.
    text->SetValue(std::string("a\0b\r", 4));
    note->LinkEndChild(text);
    settings.GetHostingElement()->LinkEndChild(note);
    BannedUser later;
    later.nickname = "later";
    later.ipaddr = "10.0.0.8";
    node->AddBan(later.ipaddr, later);
    log.Clear();
    // The save reports failure and writes one line naming the element's path and the escaped text
    // it left out.
    EXPECT_FALSE(node->SaveConfig()) << log.Text();
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(1u, lines.size()) << log.Text();
    EXPECT_NE(std::string::npos, lines[0].find("The settings file " + FileName() +
                                               " was saved without the text of /kivvoip/hosting/note, which the "
                                               "file cannot hold: \"a\\x00b\\r\"."))
        << lines[0];

    // The ban added before the save is read back, so the rest of the state was saved.
    Rebuild();
    ASSERT_TRUE(Load());
    std::map<std::string, BannedUser> bans = node->GetBannedUsers();
    ASSERT_EQ(1u, bans.size()) << ReadText(FileName());
    EXPECT_EQ("later", bans["10.0.0.8"].nickname);
}

TEST_F(ServerStateTest, BlanksInValuesSurviveASaveAndAReload)
{
    WriteText(FileName(), SettingsText("<auto-save>false</auto-save>"));
    ASSERT_TRUE(Load());
    ServerNodeProperties properties = node->GetProperties();
    // Blank-only password, doubled and trailing blanks in the name, a tab and a line end in the
    // motd.
    properties.serverpassword = " ";
    properties.servername = "  two  blanks ";
    properties.motd = "\tline one\n line two ";
    node->UpdateServer(properties);
    const std::vector<std::pair<std::string, std::string>> channels = {
        {"/secret/", " "}, {"/top/", "top secret "}, {"/  double  blank/", ""}, {"/ lead/", "a  b"}};
    for (const auto& channel : channels)
    {
        velmoran::server::ChannelProperties made;
        made.path = channel.first;
        made.password = channel.second;
        made.topic = channel.second;
        made.staticchannel = true;
        ASSERT_EQ(0, node->MakeChannel(made)) << channel.first;
    }
    ASSERT_TRUE(node->SaveConfig());

    Rebuild();
    ASSERT_TRUE(Load());
    EXPECT_EQ(" ", node->GetProperties().serverpassword);
    EXPECT_EQ("  two  blanks ", node->GetProperties().servername);
    EXPECT_EQ("\tline one\n line two ", node->GetProperties().motd);
    for (const auto& channel : channels)
    {
        SCOPED_TRACE(channel.first);
        velmoran::server::ServerChannelPtr found =
            velmoran::server::FindChannelByPath(node->GetRootChannel(), channel.first);
        ASSERT_TRUE(found != nullptr);
        EXPECT_EQ(channel.second, found->GetPassword());
        EXPECT_EQ(channel.second, found->GetTopic());
    }

    // Snapshot of the file after the good save.
    const std::string saved = ReadText(FileName());
    properties = node->GetProperties();
    // Thirteen bytes with a NUL at index 1; the check below expects the save to fail with the
    // file's bytes still matching the snapshot.
    properties.serverpassword = std::string("x\0Long-Secret", 13);
    node->UpdateServer(properties);
    EXPECT_FALSE(node->SaveConfig());
    EXPECT_EQ(saved, ReadText(FileName()));
    // With the NUL gone, the next save succeeds.
    properties.serverpassword = "x";
    node->UpdateServer(properties);
    EXPECT_TRUE(node->SaveConfig());
}

} // namespace
