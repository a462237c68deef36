/*
 * Runs the built daemon as a child process in a temporary directory and checks it from the
 * outside. It checks the texts and exit status for each command line, and the settings file and
 * log file the daemon writes: their contents, their mode 0600, rotation and reopening on SIGHUP.
 * It also checks the bounds the daemon keeps on logging, connections and logins per address, and
 * file sharing and state across restarts. Client pairs a TCP line client with a UDP socket.
 * VelmorandTest owns the Daemon and the ports it serves on. Most tests start with StartServing,
 * act through clients, send SIGTERM or SIGINT, then read what was saved or logged.
 */
#include "daemon/DaemonTestSupport.h"

#include "core/Commands.h"
#include "core/PacketLayout.h"
#include "server/ConnectionLimits.h"
#include "server/LogAllowance.h"
#include "server/TextBounds.h"

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace daemontest;

namespace {

// These are the names the daemon uses in its working directory, and the log lines that mark a
// run's start and end.
const char* const SETTINGS_FILE = "KivVoIP.xml";
const char* const LOG_FILE = "KivVoIP.log";
const char* const STARTED = "Started KivVoIP server.";
const char* const STOPPED = "Stopped KivVoIP server.";

// Splits on '\n'. A last line without a line end still counts, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The log's lines without their timestamps.
std::vector<std::string> LogTexts(const std::string& log)
{
    std::vector<std::string> texts;
    for (const std::string& line : Lines(log))
        texts.push_back(line.size() > 32 ? line.substr(32) : line);
    return texts;
}

// The first of `expected` that `texts` lacks in this order (other lines may
// come between them); empty when none is missing.
std::string FirstMissing(const std::vector<std::string>& texts, const std::vector<std::string>& expected)
{
    // Walks `texts` once and moves to the next expected line on each exact match. With texts {"a",
    // "x", "b"}, the expected list {"a", "b"} gives "". The list {"b", "a"} gives "a", because
    // nothing after the "b" matches it.
    size_t next = 0;
    for (const std::string& text : texts)
    {
        if (next < expected.size() && text == expected[next])
            ++next;
    }
    return next < expected.size() ? expected[next] : std::string();
}

std::string UsageText()
{
    // The program path goes in twice, so the expected text matches whatever path Daemon::Program
    // gives.
    const std::string program = Daemon::Program();
    return "\n"
           "KivVoIP server daemon version 3.0.0.1\n"
           "\n"
           "For terms of use read the Readme.html file included with \n"
           "the installation file.\n"
           "\n"
           "Usage: " + program + " [OPTIONS]\n"
           "Valid options:\n"
           "  -d        Start KivVoIP server daemon.\n"
           "  -nd       Start KivVoIP server as non-daemon.\n"
           "  -wd       Set working directory (where KivVoIP.xml\n"
           "            is located and where the log file KivVoIP.log\n"
           "            will be stored).\n"
           "            Current directory is the default location of \n"
           "            KivVoIP.xml and log file.\n"
           "  -tcpport  Override the <hostport> setting in KivVoIP.xml.\n"
           "  -udpport  Override the <soundport> setting in KivVoIP.xml.\n"
           "  -ip       Override <bind-ip> setting in KivVoIP.xml.\n"
           "  -maxusers Override the <max-users> setting in KivVoIP.xml.\n"
           "  -verbose  Output log information to console.\n"
           "  --version Displays version info.\n"
           "  --help    Displays this message.\n"
           "\n"
           "Example: " + program + " -wd /home/vq3 -ip 192.168.0.2 -d\n"
           "\n"
           "Kind regards goes to the people behind the ACE framework\n"
           "and also the people behind the TinyXml project!\n"
           "\n";
}

std::string SettingsText(const std::string& hosting)
{
    // Tests pass only the hosting elements they need. The daemon supplies the rest, and "" gives
    // an empty hosting section.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kivvoip version=\"3.5\"><hosting>" + hosting +
           "</hosting></kivvoip>";
}

TiXmlElement* Hosting(TiXmlDocument& document)
{
    // Returns null when the document has no root or no hosting element, so callers check before
    // using it.
    TiXmlElement* root = document.RootElement();
    return root ? root->FirstChildElement("hosting") : nullptr;
}

// The text of `key` in the file's hosting section (its text and CDATA,
// comments passed over); "<missing>" without it.
std::string SavedValue(const std::string& fileName, const std::string& key)
{
    TiXmlDocument document;
    // A file that cannot be loaded or parsed gives "<unreadable>", which is told apart from an
    // element that is "<missing>".
    if (!document.LoadFile(fileName))
        return "<unreadable>";
    TiXmlElement* hosting = Hosting(document);
    TiXmlElement* element = hosting ? hosting->FirstChildElement(key) : nullptr;
    if (!element)
        return "<missing>";
    std::string value;
    // Only text children count, so comments are skipped and the text on both sides of one joins
    // up: "12<!--x-->5" gives "125".
    for (const TiXmlNode* child = element->FirstChild(); child; child = child->NextSibling())
    {
        if (child->ToText())
            value += child->ValueStr();
    }
    return value;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // Falls back to the path as given when it cannot be resolved, for instance when it does not
    // exist.
    return realpath(path.c_str(), resolved) ? resolved : path;
}

std::string ReadLink(const std::string& path)
{
    char target[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the length it returns. A
    // failure gives "".
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The process running the program in `workDir`, found through /proc; 0 when none.
pid_t FindProcess(const std::string& workDir)
{
    // Both paths are resolved, so they can be compared with the exe and cwd links under /proc,
    // which point at resolved paths.
    const std::string program = RealPath(Daemon::Program());
    const std::string cwd = RealPath(workDir);
    pid_t found = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    while (dirent* entry = readdir(proc))
    {
        // Names that are not numbers, such as "self" or ".", give 0 from atoi and are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        // The scan goes on to the end, so when several processes match, the last one read is
        // returned.
        if (ReadLink(base + "/exe") == program && ReadLink(base + "/cwd") == cwd)
            found = pid;
    }
    closedir(proc);
    return found;
}

// Gone, or a zombie waiting for whoever reaps it.
bool ProcessEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // With no stat file there is no such process any more.
    if (!std::getline(stat, text))
        return true;
    // The state field follows the command name in parentheses. The name may itself hold ')', so
    // the last one is taken and the state is two characters past it: in "123 (x) Z ..." that is
    // 'Z'.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string LoginLine(const std::string& nickname)
{
    // The nickname is escaped, so quotes and backslashes pass. The server password is empty and
    // the codec fields are the ones every test logs in with.
    return "login protocol=\"3.9\" nickname=\"" + EscapeString(nickname) +
           "\" serverpassword=\"\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"3.0.0.1\"";
}

off_t FileSize(const std::string& path)
{
    struct stat status;
    // Gives 0 when stat fails, so a log file that does not exist yet counts as empty.
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

bool StartsWith(const std::string& line, const std::string& prefix)
{
    // A line shorter than the prefix compares unequal, so it simply fails.
    return line.compare(0, prefix.size(), prefix) == 0;
}

// The line that answers a command, the events before it passed over.
std::string Answer(LineClient& client)
{
    // Reads on until a line starts with one of these answers. Event lines the server sends unasked
    // are dropped on the way. TIMED_OUT and CLOSED are in the list, so the loop ends when the
    // connection falls silent or closes.
    for (;;)
    {
        std::string line = client.ReadLine();
        for (const char* answer : {"done", "ok", "error ", "fileaccepted ", "filerejected ", "pong", TIMED_OUT, CLOSED})
        {
            if (StartsWith(line, answer))
                return line;
        }
    }
}

// The number after "key=" in a line; -1 without it.
long long LineNumber(const std::string& line, const std::string& key)
{
    // The search includes the blank before the key, so "id=" does not match inside "userid=".
    // Parsing starts one character past '=': in "fileaccepted transferid=12", with key
    // "transferid", it reads 12.
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
}

// A client as this system's clients start: welcomed on TCP, heard on UDP
// from the same address.
struct Client
{
    Client(uint16_t tcpPort, uint16_t udpPort, const char* localIp = "127.0.0.1")
        : tcp(tcpPort, localIp), udp(udpPort, localIp)
    {
        // The welcome is read before any UDP traffic, so userid is the id the server gave this TCP
        // connection. Tests take a value above 0 as welcomed.
        userid = tcp.ReadWelcome();
    }

    // The UDP hello and its acknowledge.
    bool Hello()
    {
        // The hello carries the TCP userid, which ties this UDP address to that user. Any datagram
        // that comes back within the wait counts as the acknowledge.
        velmoran::HelloPacket hello(userid);
        udp.Send(hello.GetPacket(), hello.GetPacketSize());
        return !udp.Receive().empty();
    }

    // Hello and login; the login's answer.
    std::string Login(const std::string& nickname)
    {
        // Without an acknowledge the login line is never sent, and a marker no test expects is
        // returned instead.
        if (!Hello())
            return "<no hello acknowledge>";
        tcp.Send(LoginLine(nickname));
        return Answer(tcp);
    }

    std::string Run(const std::string& line)
    {
        tcp.Send(line);
        return Answer(tcp);
    }

    // For a command that answers only a refusal: the error line, or "pong"
    // of a ping sent after it.
    std::string RunQuiet(const std::string& line)
    {
        tcp.Send(line);
        // The server answers in order. "pong" therefore means the command before it raised no
        // error, and Answer never waits out its limit for a reply that does not come.
        return Run("ping");
    }

    LineClient tcp;
    UdpClient udp;
    int userid = 0;
};

// An administrator logged in as "Admin" with "pw"; `lines` gets what came
// up to "done".
std::unique_ptr<Client> Administrator(uint16_t tcpPort, uint16_t udpPort, std::vector<std::string>* lines = nullptr)
{
    // An administrator logs in without a UDP hello. The lines up to "done" list the server's
    // state, such as channels and files, and some tests search them.
    std::unique_ptr<Client> admin(new Client(tcpPort, udpPort));
    admin->tcp.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
    std::vector<std::string> read = admin->tcp.ReadUntil("done");
    EXPECT_EQ("done", read.back());
    if (lines)
        *lines = read;
    return admin;
}

// A whole upload from `owner`'s address; the transfer's last line.
std::string Upload(Client& owner, uint16_t tcpPort, const std::string& channel, const std::string& filename,
                   const std::string& bytes)
{
    // Registers the upload on the owner's connection, then claims the transfer id on a fresh,
    // welcomed connection. It waits for "filedeliver", sends the bytes raw and returns the next
    // line, such as "filecompleted". A refusal at any step is returned as it came, e.g.
    // "filerejected number=209".
    const std::string reply = owner.Run("regsendfile channel=\"" + EscapeString(channel) + "\" filename=\"" +
                                        EscapeString(filename) + "\" filesize=" + std::to_string(bytes.size()));
    if (!StartsWith(reply, "fileaccepted "))
        return reply;
    LineClient transfer(tcpPort);
    transfer.ReadWelcome();
    transfer.Send("sendfile transferid=" + std::to_string(LineNumber(reply, "transferid")));
    const std::string deliver = transfer.ReadLine();
    if (!StartsWith(deliver, "filedeliver "))
        return deliver;
    transfer.SendRaw(bytes);
    return transfer.ReadLine();
}

// A whole download to `owner`'s address; the bytes received.
std::string Download(Client& owner, uint16_t tcpPort, const std::string& channel, const std::string& filename,
                     size_t size)
{
    // This is the upload's mirror. The fresh connection claims the id with recvfile and waits for
    // "fileready". It then answers "filedeliver" itself and reads exactly `size` bytes.
    const std::string reply =
        owner.Run("regrecvfile channel=\"" + EscapeString(channel) + "\" filename=\"" + EscapeString(filename) + "\"");
    if (!StartsWith(reply, "fileaccepted "))
        return reply;
    LineClient transfer(tcpPort);
    transfer.ReadWelcome();
    transfer.Send("recvfile transferid=" + std::to_string(LineNumber(reply, "transferid")));
    const std::string ready = transfer.ReadLine();
    if (!StartsWith(ready, "fileready "))
        return ready;
    transfer.Send("filedeliver");
    return transfer.ReadBytes(size);
}

// Runs of the program in a directory of their own.
class VelmorandTest : public ::testing::Test
{
protected:
    // `dir` is declared before `daemon`, so the directory exists before the Daemon is built from
    // it.
    VelmorandTest() : daemon(new Daemon(dir)) {}

    std::string WorkFile(const std::string& name) const { return daemon->WorkFile(name); }

    std::vector<std::string> ServingArgs(const std::vector<std::string>& extra) const
    {
        // The run is in the foreground, bound to loopback, on this fixture's ports. Extra
        // arguments come last, so a test can add "-verbose" or even "-d" after "-nd".
        std::vector<std::string> args = {"-nd", "-ip", "127.0.0.1", "-tcpport", std::to_string(tcpPort),
                                         "-udpport", std::to_string(udpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Starts in the foreground on free ports and waits until the event
    // loop answers a connection. Ports another test took meanwhile are retried.
    bool StartServing(const std::vector<std::string>& extra = {"-verbose"}, const std::string& cwd = std::string(),
                      std::string* retried = nullptr)
    {
        // StartOnFreePorts sets tcpPort and udpPort. A welcome on a fresh connection shows that
        // the event loop is serving.
        if (!testsupport::StartOnFreePorts(*daemon, tcpPort, udpPort, extra, cwd, retried))
            return false;
        LineClient probe(tcpPort);
        return probe.ReadWelcome() > 0;
    }

    // Starts detached on free ports and returns the parent's status (what a
    // foreground start would give). Ports another test took meanwhile are
    // retried.
    int StartDetached(const std::vector<std::string>& extra)
    {
        // STILL_RUNNING is returned when the process could not be started at all.
        int status = STILL_RUNNING;
        for (int attempt = 0; attempt < testsupport::PORT_ATTEMPTS; ++attempt)
        {
            if (attempt > 0)
                std::this_thread::sleep_for(testsupport::PORT_RETRY_PAUSE);
            tcpPort = FreePort(SOCK_STREAM);
            udpPort = FreePort(SOCK_DGRAM);
            std::vector<std::string> args = {"-d"};
            args.insert(args.end(), extra.begin(), extra.end());
            // The detached start's parent exits with the start's outcome, so Wait gives that
            // status.
            if (!daemon->Start(ServingArgs(args)))
                return STILL_RUNNING;
            status = daemon->Wait();
            // Status 1 with "Unable to launch server" means a port was taken meanwhile, so new
            // ports are tried after a pause. Any other status is final.
            if (status != 1 || daemon->Stderr().find("Unable to launch server") == std::string::npos)
                break;
        }
        return status;
    }

    // Sends `signum` and expects the orderly stop.
    void ExpectStopsOn(int signum)
    {
        // The status must be 0 and the stop line must appear, which tells the orderly stop from a
        // kill by the signal.
        ASSERT_TRUE(daemon->Signal(signum));
        EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();
        EXPECT_TRUE(daemon->WaitForStderr(STOPPED)) << daemon->Stderr();
    }

    TempDir dir;
    std::unique_ptr<Daemon> daemon;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};

TEST_F(VelmorandTest, TextsThatEndAtOnce)
{
    // This is the complaint about a missing -d or -nd option, which the daemon prints on standard
    // output with status 0.
    const std::string missing = "Missing either -d or -nd parameter in order to start\n";
    struct Case
    {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, UsageText()},
        {{"--help"}, UsageText()},
        {{"-nd", "--help"}, UsageText()},
        {{"--help", "--version"}, "KivVoIP server daemon version 3.0.0.1\n"},
        {{"-verbose"}, missing},
        {{"-nD"}, missing},
        // -ip takes the next word whatever it looks like.
        {{"-ip", "-d"}, missing},
    };
    // Each case is a new process in the same directory, and none of them may leave a settings file
    // behind.
    for (const Case& c : cases)
    {
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        ASSERT_TRUE(daemon->Start(c.args));
        EXPECT_EQ(0, daemon->Wait());
        EXPECT_EQ(c.out, daemon->Stdout());
        EXPECT_EQ("", daemon->Stderr());
    }
    // FileMode gives -1 for a path that does not exist.
    EXPECT_EQ(-1, FileMode(WorkFile(SETTINGS_FILE)));
}

TEST_F(VelmorandTest, DirectoryThatCannotBeEnteredLeavesTheStartDirectory)
{
    // This path is never created, so the change of directory fails. The server goes on in the
    // directory it started in and writes the default settings file there, mode 0600.
    const std::string nowhere = dir.Path("nowhere");
    ASSERT_TRUE(StartServing({"-wd", nowhere, "-verbose"}));
    const std::vector<std::string> err = Lines(daemon->Stderr());
    ASSERT_LE(2u, err.size());
    EXPECT_EQ("KivVoIP server daemon failed to change to directory \"" + nowhere + "\".", err[0]);
    EXPECT_EQ("Using default settings!", err[1]);
    EXPECT_EQ(0600, FileMode(WorkFile(SETTINGS_FILE)));
    ExpectStopsOn(SIGTERM);
}

// The soft "Max open files" limit a running process has, as text.
std::string OpenFileLimit(pid_t pid)
{
    // The line reads "Max open files" followed by the soft and hard limits. The first field after
    // the label is the soft limit, and an unreadable file gives "".
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
    {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "";
}

TEST_F(VelmorandTest, FreshDirectoryGetsTheDefaultsAndStopsOnEitherSignal)
{
    struct Element
    {
        const char* name;
        const char* text;
        int comments;
    };
    // These are the defaults in file order. `comments` counts the XML comments inside an element:
    // admin-access holds 2, static-channels and serverbans 1 each. No element holds a child
    // element.
    const Element defaults[] = {
        {"server-name", "Velmoran Server", 0}, {"server-password", "", 0}, {"motd", "", 0},
        {"login-attempts", "0", 0}, {"hostport", "10300", 0}, {"soundport", "10301", 0},
        {"bind-ip", "", 0}, {"max-users", "1000", 0}, {"show-all-users", "true", 0},
        {"allow-channel-creation", "true", 0}, {"allow-operators", "true", 0},
        {"allow-channel-commands", "true", 0}, {"allow-client-broadcast", "false", 0},
        {"allow-subscriptions", "true", 0}, {"user-timeout", "60", 0}, {"admin-enabled", "false", 0},
        {"admin-username", "", 0}, {"admin-password", "", 0}, {"admin-access", "", 2},
        {"op-me-password", "", 0}, {"server-logging", "false", 0}, {"channel-diskquota", "0", 0},
        {"files-root", "", 0}, {"max-diskusage", "0", 0}, {"root-topic", "", 0},
        {"root-oppassword", "", 0}, {"root-diskquota", "0", 0}, {"static-channels", "", 1},
        {"serverbans", "", 1},
    };
    // Each signal gets a fresh directory and a fresh Daemon, so both runs start without a settings
    // file.
    for (int signum : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signum == SIGTERM ? "SIGTERM" : "SIGINT");
        TempDir fresh;
        daemon.reset(new Daemon(fresh));
        ASSERT_TRUE(StartServing());

        TiXmlDocument document;
        ASSERT_TRUE(document.LoadFile(WorkFile(SETTINGS_FILE)));
        ASSERT_EQ(std::string("kivvoip"), document.RootElement()->Value());
        EXPECT_EQ(std::string("3.5"), document.RootElement()->Attribute("version"));
        // Walks the hosting elements in order. A missing element fails the assert inside the loop,
        // and an extra one fails the check after it.
        TiXmlElement* element = Hosting(document) ? Hosting(document)->FirstChildElement() : nullptr;
        for (const Element& expected : defaults)
        {
            ASSERT_TRUE(element != nullptr) << expected.name;
            EXPECT_EQ(std::string(expected.name), element->Value());
            EXPECT_EQ(std::string(expected.text), element->GetText() ? element->GetText() : "");
            int comments = 0;
            for (TiXmlNode* child = element->FirstChild(); child; child = child->NextSibling())
                comments += child->Type() == TiXmlNode::TINYXML_COMMENT;
            EXPECT_EQ(expected.comments, comments) << expected.name;
            EXPECT_EQ(nullptr, element->FirstChildElement()) << expected.name;
            element = element->NextSiblingElement();
        }
        EXPECT_EQ(nullptr, element);
        EXPECT_EQ(0600, FileMode(WorkFile(SETTINGS_FILE)));
        // The log file stays absent because server-logging defaults to false.
        EXPECT_EQ(-1, FileMode(WorkFile(LOG_FILE)));
        // This is the soft descriptor limit the daemon runs with, read from /proc while it serves.
        EXPECT_EQ("1003", OpenFileLimit(daemon->Pid()));

        ExpectStopsOn(signum);
        // Auto-save is on when the file does not say: the stop saves the
        // ports the server ran on.
        EXPECT_EQ(std::to_string(tcpPort), SavedValue(WorkFile(SETTINGS_FILE), "hostport"));
        EXPECT_EQ(std::to_string(udpPort), SavedValue(WorkFile(SETTINGS_FILE), "soundport"));
        // The -ip given on the command line is not saved as bind-ip.
        EXPECT_EQ("", SavedValue(WorkFile(SETTINGS_FILE), "bind-ip"));
    }
}

TEST_F(VelmorandTest, StopsWhileHellosAndVoiceArrive)
{
    for (int signum : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signum == SIGTERM ? "SIGTERM" : "SIGINT");
        TempDir fresh;
        daemon.reset(new Daemon(fresh));
        ASSERT_TRUE(StartServing());

        std::vector<std::unique_ptr<Client>> clients;
        for (const char* nickname : {"talker", "listener"})
        {
            clients.emplace_back(new Client(tcpPort, udpPort));
            ASSERT_EQ("done", clients.back()->Login(nickname));
            // Both users are in the root channel, so the talker's audio is relayed to the
            // listener.
            ASSERT_EQ("done", clients.back()->Run("join channel=\"/\" password=\"\""));
        }

        std::atomic<bool> done(false);
        const int talker = clients[0]->userid;
        UdpClient& udp = clients[0]->udp;
        // Sends audio and hellos in turn until `done` is set or WAIT_LIMIT passes, pausing 1 ms
        // after every 64th round (numbers 63, 127, ...).
        std::thread sender([&] {
            const char voice[40] = {};
            const Clock::time_point end = Clock::now() + WAIT_LIMIT;
            for (int number = 0; !done.load() && Clock::now() < end; ++number)
            {
                // The packet number is kept to 16 bits, so round 65536 sends number 0 again.
                velmoran::AudioPacket audio(talker, 0, 1, number & 0xFFFF, voice, sizeof voice);
                udp.Send(audio.GetPacket(), audio.GetPacketSize());
                velmoran::HelloPacket hello(talker);
                udp.Send(hello.GetPacket(), hello.GetPacketSize());
                if (number % 64 == 63)
                    std::this_thread::sleep_for(milliseconds(1));
            }
        });
        // The listener hears the talker: the relay runs while the signal comes.
        EXPECT_FALSE(clients[1]->udp.Receive().empty());
        // Waits so that packets are still arriving when the signal comes.
        std::this_thread::sleep_for(milliseconds(100));
        ExpectStopsOn(signum);
        // `done` is set only after the stop, so the sending goes on through it. The join comes
        // before the clients go out of scope, because the thread uses clients[0]->udp.
        done = true;
        sender.join();
    }
}

TEST_F(VelmorandTest, PortInUseGivesBothLinesAndStatusOne)
{
    struct Case
    {
        const char* name;
        int type;     // the socket kind held by another process
        bool bindIp;  // with -ip
    };
    const Case cases[] = {
        {"tcp port held, with an address", SOCK_STREAM, true},
        {"udp port held, any address", SOCK_DGRAM, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        daemon.reset(new Daemon(fresh));
        // The holder binds port 0 on loopback, which gives it a port of the system's choosing,
        // read back below with getsockname.
        int holder = ::socket(AF_INET, c.type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        if (c.type == SOCK_STREAM)
        {
            ASSERT_EQ(0, ::listen(holder, 1));
        }
        socklen_t len = sizeof addr;
        ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len));
        const int held = ntohs(addr.sin_port);
        // The other protocol's port is free, so only the held one can make the start fail.
        const int other = FreePort(c.type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM);
        const int tcp = c.type == SOCK_STREAM ? held : other;
        const int udp = c.type == SOCK_STREAM ? other : held;

        std::vector<std::string> args = {"-nd", "-tcpport", std::to_string(tcp), "-udpport", std::to_string(udp)};
        if (c.bindIp)
            args.insert(args.end(), {"-ip", "127.0.0.1"});
        ASSERT_TRUE(daemon->Start(args));
        EXPECT_EQ(1, daemon->Wait());
        // With -ip the message names the address. Without it, that part is empty.
        const std::string where = c.bindIp ? "IP-address 127.0.0.1 " : "";
        EXPECT_EQ("Unable to launch server using " + where + "TCP port " + std::to_string(tcp) + " UDP port " +
                      std::to_string(udp) + ".\nMake sure the ports are not currently in use.\n",
                  daemon->Stderr());
        ::close(holder);
    }
}

// Repeated("<a>", 3) gives "<a><a><a>", and a count of 0 or less gives "".
std::string Repeated(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

TEST_F(VelmorandTest, SettingsThatCannotBeUsedEndTheStart)
{
    struct Case
    {
        const char* name;
        std::string settings;
        std::vector<std::string> args;
        std::string errorStart;
    };
    // Resolved, because the daemon names the resolved path in its message.
    const std::string settingsPath = RealPath(daemon->WorkDir()) + "/" + SETTINGS_FILE;
    const Case cases[] = {
        {"malformed file", SettingsText("<motd>unclosed</hosting>"), {},
         "Unable to read " + settingsPath + ". "},
        {"broadcast address", SettingsText(""), {"-ip", "255.255.255.255"},
         "This specified IP-address to bind to is invalid.\n"},
        {"bind-ip that is no address", SettingsText("<bind-ip>localhost</bind-ip>"), {},
         "This specified IP-address to bind to is invalid.\n"},
        // The parser would recurse once a level and overflow the stack.
        {"nested 60000 deep", SettingsText(Repeated("<a>", 60000) + Repeated("</a>", 60000)), {},
         "Unable to read " + settingsPath + ". "},
        {"a NUL by reference", SettingsText("<server-password>x&#0;Long-Secret</server-password>"), {},
         "Unable to read " + settingsPath + ". "},
        // Values the readers would not take as written.
        {"attributes on a text", SettingsText("<motd text=\"x\" lang=\"en\"/>"), {},
         "Unable to read " + settingsPath + ": /kivvoip/hosting/motd holds the attribute lang, "},
        {"an element in a password", SettingsText("<server-password><b>s3cret</b></server-password>"), {},
         "Unable to read " + settingsPath + ": /kivvoip/hosting/server-password holds the element <b>, "},
        {"an attribute on a number", SettingsText("<max-users unit=\"users\">5</max-users>"), {},
         "Unable to read " + settingsPath + ": /kivvoip/hosting/max-users holds the attribute unit, "},
        {"an element in a channel's password",
         SettingsText("<static-channels><channel><name>a</name><password>x<i/></password></channel>"
                      "</static-channels>"),
         {},
         "Unable to read " + settingsPath + ": /kivvoip/hosting/static-channels/channel/password holds the element "
         "<i>, "},
        {"a ban with an attribute it does not carry",
         SettingsText("<serverbans><serverban address=\"10.0.0.1\" reason=\"spam\"><nickname>x</nickname>"
                      "</serverban></serverbans>"),
         {},
         "Unable to read " + settingsPath + ": /kivvoip/hosting/serverbans/serverban holds the attribute reason, "},
    };
    // The same directory serves every case. Each start must end with status 1 and exactly one line
    // on standard error, and must leave the file byte for byte as written, so nothing was saved
    // over it.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteText(WorkFile(SETTINGS_FILE), c.settings);
        std::vector<std::string> args = {"-nd", "-verbose"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(daemon->Start(args));
        EXPECT_EQ(1, daemon->Wait());
        const std::string err = daemon->Stderr();
        // A position of 0 means errorStart begins the very first line.
        EXPECT_EQ(0u, err.find(c.errorStart)) << err;
        EXPECT_EQ(1u, Lines(err).size()) << err;
        EXPECT_EQ(c.settings, ReadText(WorkFile(SETTINGS_FILE)));
    }
}

TEST_F(VelmorandTest, LogFileGetsTheRunningServersLinesOwnerOnly)
{
    // The files root is a folder that does not exist, which gives the file sharing lines checked
    // on standard error below.
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<server-logging>true</server-logging>"
                                                    "<files-root>" + dir.Path("nowhere") + "</files-root>"));
    // With no "-verbose", running-server lines go only to the log.
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    {
        // A connection made and closed puts its lines between "Started" and "Stopped", so the log
        // holds at least three.
        LineClient client(tcpPort);
        ASSERT_GT(client.ReadWelcome(), 0);
    }
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait());

    const std::vector<std::string> log = Lines(ReadText(WorkFile(LOG_FILE)));
    ASSERT_LE(3u, log.size());
    // "Started" first (the start lines went to standard error only), the
    // events, "Stopped".
    EXPECT_NE(std::string::npos, log.front().find(std::string(" ") + STARTED)) << log.front();
    EXPECT_EQ(std::string::npos, ReadText(WorkFile(LOG_FILE)).find(" Listening on TCP port "));
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& line) {
                  return line.find(std::string(" ") + STARTED) != std::string::npos;
              }));
    EXPECT_NE(std::string::npos, log.back().find(std::string(" ") + STOPPED));
    EXPECT_EQ(std::string::npos, ReadText(WorkFile(LOG_FILE)).find("File sharing failed"));
    EXPECT_EQ(0600, FileMode(WorkFile(LOG_FILE)));

    // The load's messages and the start lines went to standard error, then
    // "Started" as the last line: nothing after it without -verbose.
    const std::vector<std::string> err = Lines(daemon->Stderr());
    ASSERT_EQ(7u, err.size()) << daemon->Stderr();
    EXPECT_EQ("File sharing failed to initialize properly.", err[0]);
    EXPECT_EQ(0u, err[1].find("The files root " + dir.Path("nowhere"))) << err[1];
    // The log file, its rotation and the disk it may take.
    EXPECT_NE(std::string::npos, err[4].find(" Log file " + RealPath(daemon->WorkDir()) + "/" + LOG_FILE +
                                             ", moved to KivVoIP.log.1 (and on up to .5) at 67108864 bytes: "
                                             "at most about 402653184 bytes on disk."))
        << err[4];
    EXPECT_NE(std::string::npos, err[5].find("File sharing cannot work: the files root " + dir.Path("nowhere")))
        << err[5];
    EXPECT_NE(std::string::npos, err[6].find(STARTED));

    // A second run appends.
    const size_t firstRun = log.size();
    // A second start in the same directory, on ports picked anew.
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    ASSERT_TRUE(daemon->Signal(SIGINT));
    EXPECT_EQ(0, daemon->Wait());
    // More lines than the first run left means the second run appended to the file rather than
    // starting it over.
    EXPECT_LT(firstRun, Lines(ReadText(WorkFile(LOG_FILE))).size());
}

// One user writing messages to itself as fast as it can: the log grows by
// at most 100 KB a second, and a message's content is logged only in part.
TEST_F(VelmorandTest, WhatOneUserMakesTheServerLogIsBounded)
{
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<server-logging>true</server-logging>"));
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    Client client(tcpPort, udpPort);
    ASSERT_EQ("done", client.Login("talker"));
    // Twenty lines of 4000-byte content go out in one write. The loop then reads until all twenty
    // "ok"s have come, so it runs at the server's pace. Event lines that arrive meanwhile are
    // skipped.
    const std::string content(4000, 'm');
    const std::string line = "message type=1 to=" + std::to_string(client.userid) + " content=\"" + content + "\"\r\n";
    std::string batch;
    const int BATCH = 20;
    for (int i = 0; i < BATCH; ++i)
        batch += line;

    const auto start = std::chrono::steady_clock::now();
    const off_t before = FileSize(WorkFile(LOG_FILE));
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    {
        ASSERT_TRUE(client.tcp.SendRaw(batch));
        for (int oks = 0; oks < BATCH;)
        {
            const std::string reply = client.tcp.ReadLine();
            ASSERT_NE(TIMED_OUT, reply);
            ASSERT_NE(CLOSED, reply);
            oks += reply == "ok" ? 1 : 0;
        }
        sent += BATCH;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const off_t grown = FileSize(WorkFile(LOG_FILE)) - before;
    // The bound is 100000 bytes for each second of the run plus 2000 bytes of slack: a run of 2.1
    // s may add 212000 bytes.
    EXPECT_LE(static_cast<double>(grown), 100000.0 * seconds + 2000) << sent << " messages in " << seconds << " s";

    const std::string text = ReadText(WorkFile(LOG_FILE));
    // A content is logged as its first 64 characters followed by " [...]". The 65-character start
    // of it must appear nowhere.
    EXPECT_NE(std::string::npos, text.find("content: \"" + content.substr(0, 64) + " [...]\".")) << text.substr(0, 2000);
    EXPECT_EQ(std::string::npos, text.find(content.substr(0, 65)));
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();
    // Past its allowance (a slow build may not get there), what was left
    // out is counted in the log.
    const double LOGGED_LINE = 150; // a message's line is longer
    using velmoran::server::LogAllowance;
    // The count line is required only when the messages sent, at 150 bytes each, would have logged
    // more than twice the allowance, that is, the burst plus the rate times the seconds.
    if (sent * LOGGED_LINE > 2 * (LogAllowance::BYTES_BURST + LogAllowance::BYTES_PER_SECOND * seconds))
    {
        EXPECT_NE(std::string::npos,
                  ReadText(WorkFile(LOG_FILE)).find("User #" + std::to_string(client.userid) + ": "));
    }
}

// A peer that only connects and closes, again and again, makes the server
// log two lines a connection, each connection on a fresh allowance: what
// one address's connections make it log is bounded all the same, and what
// was left out is counted for the address.
TEST_F(VelmorandTest, WhatOneAddressLogsByConnectingAgainAndAgainIsBounded)
{
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<server-logging>true</server-logging>"));
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    const auto start = std::chrono::steady_clock::now();
    const off_t before = FileSize(WorkFile(LOG_FILE));
    int connections = 0; // served, each logged as it came and went
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    {
        // Each peer closes when the loop body ends, so every round is a fresh connection from
        // 127.0.0.1.
        LineClient peer(tcpPort);
        ASSERT_TRUE(peer.IsConnected());
        // One the server refuses (its address holds too many) logs nothing.
        connections += peer.ReadLine().rfind("welcome ", 0) == 0 ? 1 : 0;
    }
    // The ends of the last ones are logged meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const off_t grown = FileSize(WorkFile(LOG_FILE)) - before;
    // This is the same bound as for one user's messages: 100000 bytes a second plus 2000.
    EXPECT_LE(static_cast<double>(grown), 100000.0 * seconds + 2000) << connections << " connections in " << seconds
                                                                       << " s";

    // Past the address's allowance (a slow build may not get there), what
    // was left out is counted once there is room again.
    const double LOGGED_CONNECTION = 100; // its two lines are longer
    using velmoran::server::LogAllowance;
    // The count is required only when the connections, at 100 bytes each, would have logged more
    // than twice the address's burst plus the rate times the seconds.
    if (connections * LOGGED_CONNECTION > 2 * (LogAllowance::ADDRESS_BYTES_BURST + LogAllowance::BYTES_PER_SECOND * seconds))
    {
        const std::string counted = "Connections from 127.0.0.1: ";
        const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
        // Polls every 50 ms, because the count line is written only once the allowance has room
        // again.
        while (ReadText(WorkFile(LOG_FILE)).find(counted) == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = ReadText(WorkFile(LOG_FILE));
        EXPECT_NE(std::string::npos, log.find(counted)) << connections << " connections\n"
                                                        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();
}

TEST_F(VelmorandTest, StartLinesNameThePortsTheFolderAndTheSettingsFile)
{
    const std::string settings = RealPath(daemon->WorkDir()) + "/" + SETTINGS_FILE;
    // This is the start line's wording for a settings file the daemon has just written with its
    // defaults.
    const std::string created = "settings file " + settings + " (just created with the default settings";
    // A start tried again on other ports (one was taken meanwhile) finds the
    // file that its first try created before it failed on the port.
    std::string retried;
    // StartOnFreePorts fills `retried` when a first try failed on a port. By then that try had
    // already created the file.
    ASSERT_TRUE(StartServing({"-verbose"}, std::string(), &retried)) << daemon->Stderr();
    std::string err = daemon->Stderr();
    EXPECT_NE(std::string::npos, err.find("Listening on TCP port " + std::to_string(tcpPort) + " and UDP port " +
                                          std::to_string(udpPort) + " of 127.0.0.1.")) << err;
    // After a retry the line names the file plainly; otherwise it says it was just created.
    const std::string named = retried.empty() ? created : "settings file " + settings + ".\n";
    EXPECT_NE(std::string::npos, err.find("Working directory " + RealPath(daemon->WorkDir()) + ", " + named))
        << retried << err;
    EXPECT_NE(std::string::npos, err.find("File sharing is off: <files-root> is empty in " + settings + ".")) << err;
    EXPECT_NE(std::string::npos, err.find(" Log file off: <server-logging> is false in " + settings + ".\n")) << err;
    ExpectStopsOn(SIGTERM);

    // The second start finds the file: it says so, without "created".
    ASSERT_TRUE(StartServing()) << daemon->Stderr();
    err = daemon->Stderr();
    EXPECT_NE(std::string::npos, err.find("Working directory " + RealPath(daemon->WorkDir()) + ", settings file " +
                                          settings + ".\n")) << err;
    EXPECT_EQ(std::string::npos, err.find("just created")) << err;
    ExpectStopsOn(SIGINT);
}

// Each way file sharing fails names the path or the setting and the reason,
// at the start and when an upload is refused; the replies keep the protocol's texts.
TEST_F(VelmorandTest, FileSharingFailuresNameThePathOrSettingAndWhy)
{
    const std::string files = Trimmed(dir.Path("files"));
    // The folder has mode 0700 and stays empty; it is the one usable files root among the cases.
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    const std::string plainFile = Trimmed(dir.Path("plain"));
    WriteText(plainFile, "x");
    const std::string missing = Trimmed(dir.Path("missing"));
    struct Case
    {
        const char* name;
        std::string hosting;
        std::string startLine;
        std::string reply;
        std::string refusedLine;
    };
    // Each case gives the settings, a piece of the start line, the upload's reply with its
    // protocol number, and the log line of the refusal.
    const Case cases[] = {
        {"no files root", "", "File sharing is off: <files-root> is empty in ",
         "filerejected number=317", "refused: file sharing is off (<files-root> is empty in the settings file)."},
        {"missing folder", "<files-root>" + missing + "</files-root>",
         "File sharing cannot work: the files root " + missing + " (<files-root> in ", "filerejected number=209",
         "refused: the root channel's disk quota"},
        {"a file, not a folder", "<files-root>" + plainFile + "</files-root>", "): is not a folder.",
         "filerejected number=209", "refused: the root channel's disk quota"},
        {"usage limit 0", "<files-root>" + files + "</files-root><max-diskusage>0</max-diskusage><root-diskquota>1000</root-diskquota>",
         "<max-diskusage> is 0 in ", "filerejected number=209",
         "refused: the server's <max-diskusage> of 0 bytes has 0 in use."},
        {"root quota 0", "<files-root>" + files + "</files-root><max-diskusage>1000</max-diskusage>",
         "<root-diskquota> is 0 in ", "filerejected number=209",
         "refused: the root channel's disk quota (<root-diskquota>) of 0 bytes has 0 in use."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteText(WorkFile(SETTINGS_FILE), SettingsText(c.hosting));
        ASSERT_TRUE(StartServing()) << daemon->Stderr();
        // StartServing passes "-verbose", so the start's file sharing lines and the later refusal
        // both reach standard error.
        EXPECT_NE(std::string::npos, daemon->Stderr().find(c.startLine)) << daemon->Stderr();
        {
            Client ann(tcpPort, udpPort);
            ASSERT_EQ("done", ann.Login("ann"));
            ASSERT_EQ("done", ann.Run("join channel=\"/\""));
            EXPECT_EQ(c.reply, Upload(ann, tcpPort, "/", "a.txt", "hello"));
        }
        EXPECT_TRUE(daemon->WaitForStderr("Upload of \"a.txt\" (5 bytes) to channel / " + c.refusedLine))
            << daemon->Stderr();
        ExpectStopsOn(SIGTERM);
    }
    if (geteuid() == 0)
        return; // the owner's write permission does not bind root
    // 0500 leaves the owner read and search rights but no write right.
    ASSERT_EQ(0, ::chmod(files.c_str(), 0500));
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<files-root>" + files + "</files-root>"));
    ASSERT_TRUE(StartServing()) << daemon->Stderr();
    EXPECT_NE(std::string::npos, daemon->Stderr().find("the folder is not writable")) << daemon->Stderr();
    ExpectStopsOn(SIGTERM);
    ::chmod(files.c_str(), 0700);
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix)
{
    // A folder that cannot be opened gives an empty list.
    std::vector<std::string> names;
    if (DIR* opened = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(opened))
        {
            if (StartsWith(entry->d_name, prefix))
                names.push_back(entry->d_name);
        }
        ::closedir(opened);
    }
    return names;
}

// The umask of the test process, set for what it starts and put back after.
class ScopedUmask
{
public:
    // umask returns the mask it replaces, and the destructor puts that mask back.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_old;
};

// A foreground server keeps the umask it was started with: the files it
// makes must still be its owner's only (channel files of a channel with a
// password, passwords in the settings, addresses in the log).
TEST_F(VelmorandTest, FilesTheServerMakesAreOwnerOnlyUnderAnOpenUmask)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    // The settings file is made 0644 beforehand. An umask of 0022 would leave new files 0644 too,
    // yet every file checked below must come out 0600 and the folder 0700.
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>true</auto-save><server-logging>true</server-logging>"
                           "<files-root>" + files + "</files-root>"
                           "<channel-diskquota>100000</channel-diskquota><max-diskusage>100000</max-diskusage>"));
    ::chmod(WorkFile(SETTINGS_FILE).c_str(), 0644);
    {
        // The block ends right after the start, so only the server inherits 0022.
        ScopedUmask open(0022);
        ASSERT_TRUE(StartServing());
    }
    Client ann(tcpPort, udpPort);
    ASSERT_EQ("done", ann.Login("ann"));
    ASSERT_EQ("done", ann.Run("join channel=\"/hall/\" password=\"pw\""));

    // An upload half done: its temporary file.
    const std::string reply = ann.Run("regsendfile channel=\"/hall/\" filename=\"half.bin\" filesize=10");
    ASSERT_TRUE(StartsWith(reply, "fileaccepted ")) << reply;
    {
        LineClient transfer(tcpPort);
        transfer.ReadWelcome();
        transfer.Send("sendfile transferid=" + std::to_string(LineNumber(reply, "transferid")));
        ASSERT_TRUE(StartsWith(transfer.ReadLine(), "filedeliver "));
        transfer.SendRaw("12345");
        std::vector<std::string> temporary = FilesStartingWith(files, "tmp_");
        // Polls every 20 ms until the temporary file appears or WAIT_LIMIT passes.
        for (const Clock::time_point end = Clock::now() + WAIT_LIMIT; temporary.empty() && Clock::now() < end;)
        {
            std::this_thread::sleep_for(milliseconds(20));
            temporary = FilesStartingWith(files, "tmp_");
        }
        ASSERT_EQ(1u, temporary.size());
        EXPECT_EQ(0600, FileMode(files + "/" + temporary[0]));
    }

    // A completed upload leaves a stored file named "data_..." in the files root.
    ASSERT_EQ("filecompleted", Upload(ann, tcpPort, "/hall/", "whole.bin", "hello"));
    const std::vector<std::string> stored = FilesStartingWith(files, "data_");
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(0600, FileMode(files + "/" + stored[0]));
    ExpectStopsOn(SIGTERM);

    // Auto-save rewrote the settings file at the stop, and it is now 0600 though it was 0644
    // before.
    EXPECT_EQ(0600, FileMode(WorkFile(SETTINGS_FILE)));
    EXPECT_EQ(0600, FileMode(WorkFile(LOG_FILE)));
    EXPECT_EQ(0700, FileMode(files));
}

TEST_F(VelmorandTest, LogFileThatCannotBeOpenedIsReported)
{
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<server-logging>true</server-logging>"));
    // A directory stands where the log file should be, so opening it for appending fails.
    ASSERT_EQ(0, ::mkdir(WorkFile(LOG_FILE).c_str(), 0700));
    ASSERT_TRUE(StartServing());
    EXPECT_NE(std::string::npos, daemon->Stderr().find("Unable to open the log file KivVoIP.log.\n"));
    EXPECT_NE(std::string::npos, daemon->Stderr().find(" Log file off: " + RealPath(daemon->WorkDir()) + "/" +
                                                       LOG_FILE + " cannot be opened for appending.\n"))
        << daemon->Stderr();
    ExpectStopsOn(SIGTERM);
}

TEST_F(VelmorandTest, SaveConfigWritesTheNodeAndAnswersAFailedSave)
{
    // The file says max-users -1 and the command line says 7. The save must write 7, with the
    // other values taken from the file.
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<show-all-users>false</show-all-users><login-attempts>3</login-attempts>"
                           "<server-name>Before</server-name><max-users>-1</max-users>"));
    ASSERT_TRUE(StartServing({"-verbose", "-maxusers", "7"}));
    LineClient admin(tcpPort);
    ASSERT_GT(admin.ReadWelcome(), 0);
    admin.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
    ASSERT_EQ("done", admin.ReadUntil("done").back());

    admin.Send("saveconfig");
    // saveconfig answers "ok" on success, with no "done" after it.
    EXPECT_EQ("ok", admin.ReadLine());
    const std::string file = WorkFile(SETTINGS_FILE);
    EXPECT_EQ(std::to_string(tcpPort), SavedValue(file, "hostport"));
    EXPECT_EQ(std::to_string(udpPort), SavedValue(file, "soundport"));
    EXPECT_EQ("7", SavedValue(file, "max-users"));
    EXPECT_EQ("Before", SavedValue(file, "server-name"));
    EXPECT_EQ("false", SavedValue(file, "show-all-users"));
    EXPECT_EQ("3", SavedValue(file, "login-attempts"));
    EXPECT_EQ("true", SavedValue(file, "admin-enabled"));
    EXPECT_EQ(0600, FileMode(file));

    // With its directory gone the file cannot be written any more.
    ASSERT_EQ(0, ::unlink(file.c_str()));
    // The log is on when the file does not say otherwise.
    ::unlink(WorkFile(LOG_FILE).c_str());
    // rmdir needs an empty directory. With both files removed, the running server's working
    // directory is gone.
    ASSERT_EQ(0, ::rmdir(daemon->WorkDir().c_str()));
    admin.Send("saveconfig");
    // A save that cannot open its file is answered with error 210.
    EXPECT_EQ("error number=210 message=\"Failed to open file\"", admin.ReadLine());
    EXPECT_TRUE(daemon->WaitForStderr("Unable to save the settings file " + file + "."));
    ExpectStopsOn(SIGTERM);
}

TEST_F(VelmorandTest, DetachedServerRunsUntilItsSignal)
{
    // -d wins over -nd.
    EXPECT_EQ(0, StartDetached({"-verbose"}));
    ASSERT_TRUE(daemon->WaitForStderr(STARTED, WAIT_LIMIT, true)) << daemon->Stderr();

    pid_t pid = 0;
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    // The detached server is not this process's child, so it is found by its executable and
    // working directory.
    while ((pid = FindProcess(daemon->WorkDir())) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(pid, 0);
    {
        LineClient probe(tcpPort);
        ASSERT_GT(probe.ReadWelcome(), 0);
    }
    // A process whose session id equals its pid leads its own session.
    EXPECT_EQ(pid, getsid(pid)); // a session of its own
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    // The end is pushed one WAIT_LIMIT past the search's end, so the stop gets a full wait of its
    // own.
    while (!ProcessEnded(pid) && Clock::now() < end + WAIT_LIMIT)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(ProcessEnded(pid));
    EXPECT_TRUE(daemon->WaitForStderr(STOPPED, WAIT_LIMIT, true)) << daemon->Stderr();
}

// A detached start returns only once the server runs or has failed, with
// the status a foreground start gives: a service manager or script can tell
// them apart, and the terminal gets nothing after the return.
TEST_F(VelmorandTest, DetachedStartReturnsTheStartsOutcome)
{
    {
        SCOPED_TRACE("tcp port held");
        // The held TCP port is listening, so the detached start cannot bind it.
        int holder = testsupport::BoundSocket(SOCK_STREAM, "127.0.0.1");
        ASSERT_EQ(0, ::listen(holder, 1));
        tcpPort = LocalPortOf(holder);
        udpPort = FreePort(SOCK_DGRAM);
        ASSERT_TRUE(daemon->Start(ServingArgs({"-d"})));
        // The parent's status is 1, as a foreground start would give.
        EXPECT_EQ(1, daemon->Wait());
        EXPECT_NE(std::string::npos, daemon->Stderr().find("Unable to launch server using IP-address 127.0.0.1 TCP port " +
                                                           std::to_string(tcpPort)))
            << daemon->Stderr();
        ::close(holder);
    }

    SCOPED_TRACE("free ports");
    const int status = StartDetached({});
    const std::string atReturn = daemon->Stderr();
    ASSERT_EQ(0, status) << atReturn;
    pid_t pid = 0;
    const Clock::time_point found = Clock::now() + WAIT_LIMIT;
    while ((pid = FindProcess(daemon->WorkDir())) == 0 && Clock::now() < found)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(pid, 0);
    // Not our child: a failed check must not leave it running.
    std::shared_ptr<void> killer(nullptr, [pid](void*) {
        if (!ProcessEnded(pid))
            ::kill(pid, SIGKILL);
    });
    EXPECT_NE(std::string::npos, atReturn.find(STARTED)) << atReturn;
    {
        Client ann(tcpPort, udpPort);
        EXPECT_EQ("done", ann.Login("ann"));
        EXPECT_EQ("done", ann.Run("join channel=\"/room/\""));
    }
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    while (!ProcessEnded(pid) && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(ProcessEnded(pid));
    // Standard error is the same as at the return, so the detached server wrote nothing there
    // afterwards.
    EXPECT_EQ(atReturn, daemon->Stderr());
}

TEST_F(VelmorandTest, ChannelsFilesAndBansSurviveARestart)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    // One ban comes from the file itself, with its time and channel, so the save must keep it
    // beside the new ban.
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>true</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<show-all-users>false</show-all-users><login-attempts>3</login-attempts>"
                           "<server-logging>false</server-logging><files-root>" + files + "</files-root>"
                           "<channel-diskquota>100000</channel-diskquota><max-diskusage>100000</max-diskusage>"
                           "<serverbans><serverban address=\"10.9.9.9\"><bantime>2024/05/06 07:08</bantime>"
                           "<nickname>old</nickname><channel-path>/</channel-path></serverban></serverbans>"));
    // A quote in the file name must survive the protocol's escaping, the XML attribute and the
    // restart.
    const std::string fileName = "notes \"1\".txt";
    {
        ASSERT_TRUE(StartServing());
        auto admin = Administrator(tcpPort, udpPort);
        // makechannel answers only on refusal, hence RunQuiet and "pong".
        EXPECT_EQ("pong", admin->RunQuiet("makechannel channel=\"/hall/\" password=\"pw\" topic=\"Our hall\" "
                                   "diskquota=5000 maxusers=9"));
        Client ann(tcpPort, udpPort);
        ASSERT_EQ("done", ann.Login("ann"));
        ASSERT_EQ("done", ann.Run("join channel=\"/hall/\" password=\"pw\""));
        ASSERT_EQ("filecompleted", Upload(ann, tcpPort, "/hall/", fileName, "hello"));
        Client eve(tcpPort, udpPort, "127.0.0.2");
        ASSERT_EQ("done", eve.Login("eve"));
        EXPECT_EQ("ok", admin->Run("ban userid=" + std::to_string(eve.userid)));

        EXPECT_EQ("ok", admin->Run("saveconfig"));
        const std::string text = ReadText(WorkFile(SETTINGS_FILE));
        EXPECT_NE(std::string::npos, text.find("<name>hall</name>")) << text;
        EXPECT_NE(std::string::npos, text.find("<topic>Our hall</topic>")) << text;
        // The saved attribute uses single quotes and &quot; for the quotes inside the name.
        EXPECT_NE(std::string::npos, text.find("<file name='notes &quot;1&quot;.txt'>")) << text;
        EXPECT_NE(std::string::npos, text.find("<serverban address=\"10.9.9.9\">")) << text;
        EXPECT_NE(std::string::npos, text.find("<serverban address=\"127.0.0.2\">")) << text;
        EXPECT_EQ("false", SavedValue(WorkFile(SETTINGS_FILE), "show-all-users"));
        EXPECT_EQ("3", SavedValue(WorkFile(SETTINGS_FILE), "login-attempts"));
        EXPECT_EQ("100000", SavedValue(WorkFile(SETTINGS_FILE), "max-diskusage"));
        EXPECT_EQ("false", SavedValue(WorkFile(SETTINGS_FILE), "server-logging"));
        ExpectStopsOn(SIGTERM);
    }

    ASSERT_TRUE(StartServing());
    std::vector<std::string> lines;
    // The administrator's login listing holds the restored state as addchannel and addfile lines.
    auto admin = Administrator(tcpPort, udpPort, &lines);
    bool channel = false;
    bool file = false;
    for (const std::string& line : lines)
    {
        channel = channel || (StartsWith(line, "addchannel channel=\"/hall/\"") &&
                              line.find("topic=\"Our hall\"") != std::string::npos &&
                              line.find("maxusers=9") != std::string::npos &&
                              line.find("diskquota=5000") != std::string::npos);
        // In the protocol the name's quotes are escaped with backslashes.
        file = file || StartsWith(line, "addfile filename=\"notes \\\"1\\\".txt\" filesize=5 channel=\"/hall/\"");
    }
    EXPECT_TRUE(channel);
    EXPECT_TRUE(file);
    admin->tcp.Send("listbans");
    std::vector<std::string> bans = admin->tcp.ReadUntil("done");
    // Three lines: the ban from the file, eve's ban, then "done".
    ASSERT_EQ(3u, bans.size());
    EXPECT_NE(std::string::npos, bans[0].find("10.9.9.9")) << bans[0];
    EXPECT_NE(std::string::npos, bans[1].find("127.0.0.2")) << bans[1];

    Client eve(tcpPort, udpPort, "127.0.0.2");
    // Error 202 refuses a banned address at login.
    EXPECT_EQ("error number=202 message=\"Banned from server\"", eve.Login("eve"));
    Client ann(tcpPort, udpPort);
    ASSERT_EQ("done", ann.Login("ann"));
    ASSERT_EQ("done", ann.Run("join channel=\"/hall/\" password=\"pw\""));
    // The stored bytes come back after the restart.
    EXPECT_EQ("hello", Download(ann, tcpPort, "/hall/", fileName, 5));
    ExpectStopsOn(SIGINT);
}

TEST_F(VelmorandTest, LogFileHoldsTheEventLinesWithNamesEscaped)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    // A 3-second user timeout lets the silent connection below be dropped within the test.
    const int timeout = 3;
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><server-logging>true</server-logging>"
                           "<allow-client-broadcast>true</allow-client-broadcast>"
                           "<user-timeout>" + std::to_string(timeout) + "</user-timeout>"
                           "<files-root>" + files + "</files-root>"
                           "<channel-diskquota>100000</channel-diskquota><max-diskusage>100000</max-diskusage>"));
    ASSERT_TRUE(StartServing({}));

    const std::string annName = "Ann \"Q\" \\";
    // This is the name as the log writes it: in quotes, with its quotes and backslash escaped by a
    // backslash.
    const std::string ann = "name: \"Ann \\\"Q\\\" \\\\\"";
    Client a(tcpPort, udpPort);
    Client b(tcpPort, udpPort);
    const std::string idA = std::to_string(a.userid);
    const std::string idB = std::to_string(b.userid);
    ASSERT_EQ("done", a.Login(annName));
    ASSERT_EQ("done", b.Login("bob"));
    ASSERT_EQ("done", a.Run("join channel=\"/ro\\\"om/\" password=\"\""));
    ASSERT_EQ("done", b.Run("join channel=\"/ro\\\"om/\" password=\"\""));
    // The escaped line end must reach the log as "\n" and the percent signs as written.
    EXPECT_EQ("ok", a.Run("message type=1 to=" + idB + " content=\"hi\\nthere\""));
    EXPECT_EQ("ok", a.Run("message type=2 channel=\"/ro\\\"om/\" content=\"50% off %s\""));
    EXPECT_EQ("ok", a.Run("message type=3 content=\"to \\\"all\\\"\""));
    const std::string fileName = "a \"b\".txt";
    ASSERT_EQ("filecompleted", Upload(a, tcpPort, "/ro\"om/", fileName, "12345"));
    EXPECT_EQ("12345", Download(b, tcpPort, "/ro\"om/", fileName, 5));
    EXPECT_EQ("pong", a.RunQuiet("deletefile channel=\"/ro\\\"om/\" filename=\"a \\\"b\\\".txt\""));
    ASSERT_EQ("pong", b.RunQuiet("leave"));
    a.tcp.Send("logout");
    LineClient silent(tcpPort);
    const std::string idC = std::to_string(silent.ReadWelcome());
    EXPECT_EQ(CLOSED, silent.ReadUntil("<none>", milliseconds((timeout + 5) * 1000)).back());
    // Each line reaches the file as it is written.
    const std::string silentGone = "User #" + idC + " name: \"\" disconnected.";
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    // Waits for the last expected line before the stop, so the drop is logged before "Stopped".
    while (ReadText(WorkFile(LOG_FILE)).find(silentGone) == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();

    const std::string log = ReadText(WorkFile(LOG_FILE));
    const std::string room = "\"/ro\\\"om/\"";
    const std::vector<std::string> expected = {
        "User #" + idA + " TCP address: 127.0.0.1 TCP port: " + std::to_string(a.tcp.LocalPort()) + " connected.",
        "User #" + idA + " " + ann + " UDP address: 127.0.0.1 UDP port: " + std::to_string(a.udp.LocalPort()) +
            " logged in.",
        "User #" + idA + " " + ann + " joined channel: " + room + ".",
        "User #" + idB + " name: \"bob\" joined channel: " + room + ".",
        "User message from #" + idA + " " + ann + " to #" + idB + " name: \"bob\" content: \"hi\\nthere\".",
        "Channel message from #" + idA + " " + ann + " to channel: " + room + " content: \"50% off %s\".",
        "Broadcast message from #" + idA + " content: \"to \\\"all\\\"\".",
        "User #" + idA + " " + ann + " uploaded file: \"a \\\"b\\\".txt\" to channel: " + room + ".",
        "User #" + idB + " name: \"bob\" downloaded file: \"a \\\"b\\\".txt\" from channel: " + room + ".",
        "User #" + idA + " " + ann + " deleted file: \"a \\\"b\\\".txt\" from channel: " + room + ".",
        "User #" + idB + " name: \"bob\" left channel: " + room + ".",
        "User #" + idA + " " + ann + " logged out.",
        "User #" + idC + " name: \"\" dropped after " + std::to_string(timeout) + " sec for inactivity.",
        silentGone,
        STOPPED,
    };
    // Other lines may come between the expected ones, but the order must hold.
    EXPECT_EQ("", FirstMissing(LogTexts(log), expected)) << log;
}

// An operator reads afterwards who logged in as administrator and who
// kicked, banned and unbanned whom; the password never reaches the log.
TEST_F(VelmorandTest, LogFileNamesWhoKickedBannedAndUnbanned)
{
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><server-logging>true</server-logging>"
                           "<admin-enabled>true</admin-enabled><admin-username>Admin</admin-username>"
                           "<admin-password>pw</admin-password><login-attempts>2</login-attempts>"));
    ASSERT_TRUE(StartServing({}));
    auto admin = Administrator(tcpPort, udpPort);
    const std::string idAdmin = std::to_string(admin->userid);
    Client ann(tcpPort, udpPort);
    Client bob(tcpPort, udpPort);
    // Carl's address is not the one banned and unbanned below.
    Client carl(tcpPort, udpPort, "127.0.0.2");
    const std::string idAnn = std::to_string(ann.userid);
    const std::string idBob = std::to_string(bob.userid);
    const std::string idCarl = std::to_string(carl.userid);
    ASSERT_EQ("done", ann.Login("ann \"A\""));
    ASSERT_EQ("done", bob.Login("bob"));
    ASSERT_EQ("done", carl.Login("carl"));
    // The first to join a new channel is its operator.
    ASSERT_EQ("done", carl.Run("join channel=\"/room/\""));
    ASSERT_EQ("done", bob.Run("join channel=\"/room/\""));

    // A kick answers only on refusal, so "pong" means it was done.
    EXPECT_EQ("pong", carl.RunQuiet("kick userid=" + idBob));
    EXPECT_EQ("ok", admin->Run("ban userid=" + idAnn));
    EXPECT_EQ("pong", admin->RunQuiet("kick userid=" + idAnn));
    EXPECT_EQ("ok", admin->Run("unban address=\"127.0.0.1\""));
    // Failed administrator logins ban their address on the second.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // Each attempt is a new connection from 127.0.0.3. With login-attempts 2, both are
        // answered with error 200, and the second bans the address.
        Client guesser(tcpPort, udpPort, "127.0.0.3");
        guesser.tcp.Send("admin username=\"Admin\" password=\"guess-7qz\" protocol=\"3.9\"");
        EXPECT_EQ(200, LineNumber(Answer(guesser.tcp), "number"));
    }
    // The ping's answer shows that the server has handled everything before the stop.
    ASSERT_EQ("pong", admin->Run("ping"));
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();

    const std::string log = ReadText(WorkFile(LOG_FILE));
    const std::string byAdmin = "by #" + idAdmin + " name: \"Admin\".";
    const std::vector<std::string> expected = {
        "User #" + idAdmin + " name: \"Admin\" TCP address: 127.0.0.1 TCP port: " +
            std::to_string(admin->tcp.LocalPort()) + " logged in as administrator.",
        "User #" + idBob + " name: \"bob\" kicked by #" + idCarl + " name: \"carl\".",
        "User #" + idBob + " name: \"bob\" left channel: \"/room/\".",
        "User #" + idAnn + " name: \"ann \\\"A\\\"\" IP address: 127.0.0.1 banned " + byAdmin,
        "User #" + idAnn + " name: \"ann \\\"A\\\"\" kicked " + byAdmin,
        "User #" + idAnn + " name: \"ann \\\"A\\\"\" logged out.",
        "IP address: 127.0.0.1 unbanned " + byAdmin,
        STOPPED,
    };
    EXPECT_EQ("", FirstMissing(LogTexts(log), expected)) << log;
    EXPECT_NE(std::string::npos, log.find(" IP address: 127.0.0.3 banned for repeated failed logins.")) << log;
    // The guessed password must appear nowhere in the log.
    EXPECT_EQ(std::string::npos, log.find("guess-7qz")) << log;
}


size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Searching resumes after each match, so overlapping matches are not counted: "aa" occurs
    // twice in "aaaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// An act is recorded however much its connection logged in the same
// write: 3,000 private messages to itself before an administrator's
// deletion and command cut the messages' lines, never the records.
TEST_F(VelmorandTest, AnActIsLoggedBehindAFillerOfMessages)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><server-logging>true</server-logging>"
                           "<admin-enabled>true</admin-enabled><admin-username>Admin</admin-username>"
                           "<admin-password>pw</admin-password><files-root>" + files + "</files-root>"
                           "<channel-diskquota>100000</channel-diskquota><max-diskusage>100000</max-diskusage>"));
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    auto admin = Administrator(tcpPort, udpPort);
    const std::string idAdmin = std::to_string(admin->userid);
    EXPECT_EQ("pong", admin->RunQuiet("makechannel channel=\"/hall/\" diskquota=5000"));
    Client ann(tcpPort, udpPort);
    ASSERT_EQ("done", ann.Login("ann"));
    ASSERT_EQ("done", ann.Run("join channel=\"/hall/\""));
    ASSERT_EQ("filecompleted", Upload(ann, tcpPort, "/hall/", "notes.txt", "hello"));

    // Three thousand private messages to the administrator, then a deletion, a channel, an op and
    // a ping, all in one write, so the acts come after a full burst of logging.
    const int FILLER = 3000;
    std::string write;
    for (int i = 0; i < FILLER; ++i)
        write += "message type=1 to=" + idAdmin + " content=\"x" + std::to_string(i) + "\"\r\n";
    write += "deletefile channel=\"/hall/\" filename=\"notes.txt\"\r\n"
             "makechannel channel=\"/room/\" password=\"s3cr3t-9\" topic=\"t\"\r\n"
             "op userid=" + std::to_string(ann.userid) + " channel=\"/hall/\"\r\nping\r\n";
    ASSERT_TRUE(admin->tcp.SendRaw(write));
    // The answers run up to the ping's "pong", with a 30-second limit for the whole write.
    const std::vector<std::string> answers = admin->tcp.ReadUntil("pong", std::chrono::seconds(30));
    ASSERT_EQ("pong", answers.back());
    // The count of "ok" lines equals the number of messages.
    EXPECT_EQ(FILLER, std::count(answers.begin(), answers.end(), std::string("ok")));
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();

    const std::string log = ReadText(WorkFile(LOG_FILE));
    EXPECT_NE(std::string::npos, log.find("User #" + idAdmin + " name: \"Admin\" deleted file: \"notes.txt\" "
                                          "from channel: \"/hall/\"."))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    // Each of an administrator's own commands is on record too, its passwords left out.
    EXPECT_NE(std::string::npos, log.find("Administrator #" + idAdmin + " name: \"Admin\" command: makechannel "
                                          "channel=\"/room/\" password=(not logged) topic=\"t\" done."))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(std::string::npos, log.find("s3cr3t-9"));
    EXPECT_NE(std::string::npos, log.find("Administrator #" + idAdmin + " name: \"Admin\" command: op channel=\"/hall/\" "
                                          "userid=\"" + std::to_string(ann.userid) + "\" done."))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    // The filler was cut, and said to be. The cut is by bytes: past the
    // connection's burst, a line now and then gets through as the allowance
    // refills (the last one, too, when the server was kept from it a moment).
    EXPECT_LT(CountOf(log, " content: \"x"), static_cast<size_t>(FILLER / 2));
    EXPECT_NE(std::string::npos, log.find("User #" + idAdmin + ": ")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// Many addresses, each logging at its own allowance, are held together to
// the log's bound, which lets the files kept hold half an hour of it: an
// administrator's ban line written before them is still in one of the
// files. Sizes scaled down by the settings.
TEST_F(VelmorandTest, ABanLineOutlivesManyAddressesLoggingAtTheirAllowance)
{
    // With 65536-byte files and two kept besides the live one, the log can hold at most 196608
    // bytes.
    const int FILE_SIZE = 65536;
    const int KEPT = 2;
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><server-logging>true</server-logging>"
                           "<admin-enabled>true</admin-enabled><admin-username>Admin</admin-username>"
                           "<admin-password>pw</admin-password><log-file-size>" + std::to_string(FILE_SIZE) +
                           "</log-file-size><log-files>" + std::to_string(KEPT) + "</log-files>"));
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    auto admin = Administrator(tcpPort, udpPort);
    Client eve(tcpPort, udpPort, "127.0.0.2");
    ASSERT_EQ("done", eve.Login("eve"));
    EXPECT_EQ("ok", admin->Run("ban userid=" + std::to_string(eve.userid)));
    // This is the line the ban writes, which must still be in one of the kept files at the end.
    const std::string banLine = "User #" + std::to_string(eve.userid) + " name: \"eve\" IP address: 127.0.0.2 banned by #" +
                                std::to_string(admin->userid) + " name: \"Admin\".";

    const int ADDRESSES = 16;
    std::vector<std::unique_ptr<Client>> talkers;
    for (int i = 0; i < ADDRESSES; ++i)
    {
        const std::string ip = "127.0.1." + std::to_string(10 + i);
        talkers.emplace_back(new Client(tcpPort, udpPort, ip.c_str()));
        ASSERT_EQ("done", talkers.back()->Login("talker" + std::to_string(i)));
    }
    const std::string content(200, 'm');
    const int BATCH = 40;
    const auto start = Clock::now();
    long sent = 0;
    // Each round, every talker sends a batch of 40 before any reply is read, so the server has all
    // addresses' lines at once.
    while (Clock::now() - start < std::chrono::seconds(3))
    {
        for (auto& talker : talkers)
        {
            std::string batch;
            for (int i = 0; i < BATCH; ++i)
                batch += "message type=1 to=" + std::to_string(talker->userid) + " content=\"" + content + "\"\r\n";
            ASSERT_TRUE(talker->tcp.SendRaw(batch));
        }
        for (auto& talker : talkers)
        {
            for (int oks = 0; oks < BATCH;)
            {
                const std::string reply = talker->tcp.ReadLine();
                ASSERT_NE(TIMED_OUT, reply);
                ASSERT_NE(CLOSED, reply);
                oks += reply == "ok" ? 1 : 0;
            }
        }
        // Counts the messages sent, for the failure message below.
        sent += ADDRESSES * BATCH;
    }
    ASSERT_EQ("pong", admin->Run("ping"));
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();

    std::string kept;
    // Reads .2, then .1, then the live file, oldest first.
    for (int number = KEPT; number >= 1; --number)
        kept += ReadText(WorkFile(LOG_FILE) + "." + std::to_string(number));
    kept += ReadText(WorkFile(LOG_FILE));
    EXPECT_NE(std::string::npos, kept.find(banLine)) << sent << " messages\n" << kept.substr(0, 3000);
    // No third rotated file exists; FileSize gives 0 for a missing file.
    EXPECT_EQ(0, FileSize(WorkFile(LOG_FILE) + "." + std::to_string(KEPT + 1)));
    // All three files together stay within three file sizes.
    EXPECT_LE(kept.size(), static_cast<size_t>((KEPT + 1) * FILE_SIZE));
}

// SIGHUP reopens the log file by name and the server goes on: after an
// outside move (what logrotate does) the lines up to the signal are in the
// moved file, the next ones in a new file, and none is lost. With no log
// file, SIGHUP changes nothing.
TEST_F(VelmorandTest, HangUpReopensTheLogFileAndLosesNoLine)
{
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<server-logging>true</server-logging>"));
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    const std::string moved = WorkFile(LOG_FILE) + "-rotated";
    int before = 0;
    {
        LineClient first(tcpPort);
        before = first.ReadWelcome();
        // The file is moved while the server still has it open, so the second connection's lines
        // still go to the moved file.
        ASSERT_EQ(0, std::rename(WorkFile(LOG_FILE).c_str(), moved.c_str()));
        LineClient second(tcpPort);
        ASSERT_GT(second.ReadWelcome(), 0);
    }
    // After the signal, the test waits until the reopen line stands in a new file under the old
    // name.
    ASSERT_TRUE(daemon->Signal(SIGHUP));
    const std::string reopened = std::string("Reopened the log file ") + LOG_FILE + " on SIGHUP.";
    const auto end = Clock::now() + WAIT_LIMIT;
    while (ReadText(WorkFile(LOG_FILE)).find(reopened) == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int after = 0;
    {
        LineClient third(tcpPort);
        after = third.ReadWelcome();
        ASSERT_GT(after, 0);
    }
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();

    const std::vector<std::string> old = LogTexts(ReadText(moved));
    const std::vector<std::string> fresh = LogTexts(ReadText(WorkFile(LOG_FILE)));
    const auto connected = [](int id) { return "User #" + std::to_string(id) + " TCP address: 127.0.0.1 TCP port: "; };
    const auto has = [](const std::vector<std::string>& texts, const std::string& start) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return StartsWith(text, start); });
    };
    EXPECT_EQ("", FirstMissing(old, {STARTED})) << ReadText(moved);
    EXPECT_TRUE(has(old, connected(before))) << ReadText(moved);
    // The second connection's id is taken to be the first's plus one.
    EXPECT_TRUE(has(old, connected(before + 1))) << ReadText(moved);
    EXPECT_FALSE(has(old, connected(after))) << ReadText(moved);
    ASSERT_FALSE(fresh.empty());
    // The reopen line is the first line of the new file.
    EXPECT_EQ(reopened, fresh.front());
    EXPECT_TRUE(has(fresh, connected(after))) << ReadText(WorkFile(LOG_FILE));
    EXPECT_EQ(STOPPED, fresh.back());
    EXPECT_EQ(0600, FileMode(WorkFile(LOG_FILE)));

    // Without a log file the server goes on all the same.
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<server-logging>false</server-logging>"));
    ::unlink(WorkFile(LOG_FILE).c_str());
    // Logging is off and no log file exists, so SIGHUP has nothing to reopen.
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    ASSERT_TRUE(daemon->Signal(SIGHUP));
    {
        LineClient probe(tcpPort);
        EXPECT_GT(probe.ReadWelcome(), 0);
    }
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();
    // SIGHUP did not create a log file.
    EXPECT_EQ(-1, FileMode(WorkFile(LOG_FILE)));
}

// Passwords and names with blanks are the same after a restart: a server
// password of one blank is not the empty one, "top secret " not "top secret".
TEST_F(VelmorandTest, BlanksInPasswordsAndNamesSurviveARestart)
{
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<server-logging>false</server-logging>"));
    const std::string twoBlanks = "/  two  blanks/";
    {
        ASSERT_TRUE(StartServing());
        auto admin = Administrator(tcpPort, udpPort);
        // A channel password of one blank is kept as it is.
        EXPECT_EQ("pong", admin->RunQuiet("makechannel channel=\"/secret/\" password=\" \""));
        EXPECT_EQ("pong", admin->RunQuiet("makechannel channel=\"" + twoBlanks + "\" password=\"top secret \""));
        EXPECT_EQ("pong", admin->RunQuiet("updateserver serverpassword=\" \""));
        EXPECT_EQ("ok", admin->Run("saveconfig"));
        ExpectStopsOn(SIGTERM);
    }

    ASSERT_TRUE(StartServing());
    const std::string login = LoginLine("ann");
    const std::string withBlank = login.substr(0, login.find("serverpassword=\"\"")) + "serverpassword=\" \"" +
                                  login.substr(login.find("serverpassword=\"\"") + 16);
    Client guest(tcpPort, udpPort);
    // An empty server password is refused, so the saved password of one blank is not taken as
    // empty.
    EXPECT_EQ("error number=200 message=\"Incorrect password\"", guest.Login("guest"));
    Client ann(tcpPort, udpPort);
    ASSERT_TRUE(ann.Hello());
    ann.tcp.Send(withBlank);
    ASSERT_EQ("done", Answer(ann.tcp));
    const std::string wrong = "error number=201 message=\"Incorrect channel password\"";
    EXPECT_EQ(wrong, ann.Run("join channel=\"/secret/\" password=\"\""));
    EXPECT_EQ("done", ann.Run("join channel=\"/secret/\" password=\" \""));
    EXPECT_EQ(wrong, ann.Run("join channel=\"" + twoBlanks + "\" password=\"top secret\""));
    EXPECT_EQ("done", ann.Run("join channel=\"" + twoBlanks + "\" password=\"top secret \""));
    ExpectStopsOn(SIGINT);
}

// A server of as many users as the daemon's descriptors allow, every user
// text at its bound: an administrator's login burst is larger than the
// outgoing limit and completes, each user told once and in order; a user
// who leaves and one who arrives meanwhile are told after it.
TEST_F(VelmorandTest, AFullServersLoginBurstCompletes)
{
    // The daemon keeps to 1003 descriptors, about 990 of them connections.
    const int USERS = 850;
    const int CHANNELS = 30;
    struct rlimit limit;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    // This process needs a TCP and a UDP descriptor for each user, plus 100 to spare.
    const rlim_t wanted = 2 * USERS + 100;
    if (limit.rlim_cur < wanted)
    {
        // When the hard limit is too low the test is skipped. Otherwise the soft limit is raised
        // to the number needed.
        if (limit.rlim_max < wanted)
            GTEST_SKIP() << "this test needs " << wanted << " descriptors";
        limit.rlim_cur = wanted;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
    }
    // Without show-all-users the users' arrivals cost little; an
    // administrator is told of everybody all the same.
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<show-all-users>false</show-all-users><server-logging>false</server-logging>"));
    ASSERT_TRUE(StartServing({}));
    {
        auto maker = Administrator(tcpPort, udpPort);
        // Thirty channels of at most 128 users each: 850 users spread by i % 30 put at most 29 in
        // any one.
        for (int i = 0; i < CHANNELS; ++i)
            maker->tcp.Send("makechannel channel=\"/c" + std::to_string(i) + "/\" maxusers=128");
        // The ping shows that every makechannel has been handled before the users arrive.
        ASSERT_EQ("pong", maker->Run("ping"));
    }

    using namespace velmoran::server;
    // Each '"' escapes to two characters. The status message is therefore at its longest length,
    // and every character of it needs escaping.
    const std::string quotes = EscapeString(std::string(MAX_STATUS_MESSAGE_LENGTH, '"'));
    // From many addresses, as a crowd arrives: one address may hold only
    // so many connections that have not logged in.
    const int perAddress = ConnectionLimits::MAX_WAITING_PER_ADDRESS / 2;
    std::vector<std::string> addresses;
    for (int i = 0; i < USERS; i += perAddress)
        addresses.push_back("127.0.1." + std::to_string(1 + i / perAddress));
    std::vector<std::unique_ptr<Client>> users;
    for (int i = 0; i < USERS; ++i)
        users.emplace_back(new Client(tcpPort, udpPort, addresses[static_cast<size_t>(i / perAddress)].c_str()));
    // The hellos a batch at a time (the daemon's UDP buffer holds a few
    // hundred), then their acknowledges.
    const size_t BATCH = 50;
    for (size_t first = 0; first < users.size(); first += BATCH)
    {
        // Hellos are sent a batch of 50 at a time, and all of a batch's acknowledges are read
        // before the next batch.
        const size_t end = std::min(users.size(), first + BATCH);
        for (size_t i = first; i < end; ++i)
        {
            velmoran::HelloPacket hello(users[i]->userid);
            users[i]->udp.Send(hello.GetPacket(), hello.GetPacketSize());
        }
        for (size_t i = first; i < end; ++i)
            ASSERT_FALSE(users[i]->udp.Receive().empty()) << i;
    }
    for (int i = 0; i < USERS; ++i)
    {
        Client& user = *users[static_cast<size_t>(i)];
        // MAX_NICKNAME_LENGTH - 4 escaped quotes plus a four-digit number (1000 to 1849) make each
        // nickname exactly MAX_NICKNAME_LENGTH characters, all of them different. The version is
        // MAX_VERSION_LENGTH quotes.
        user.tcp.Send("login protocol=\"3.9\" nickname=\"" + quotes.substr(0, 2 * (MAX_NICKNAME_LENGTH - 4)) +
                      std::to_string(1000 + i) + "\" serverpassword=\"\" bandmode=1 framesize=320 "
                      "encodedframesize=42 fpp=2 version=\"" + quotes.substr(0, 2 * MAX_VERSION_LENGTH) + "\"");
        // Login, status and join are sent one after another without waiting for answers.
        user.tcp.Send("changestatus statusmode=0 statusmessage=\"" + quotes + "\"");
        user.tcp.Send("join channel=\"/c" + std::to_string(i % CHANNELS) + "/\"");
    }
    // Each login and join answered; what else came stays unread. The
    // daemon takes the commands a connection at a time, round after round,
    // and every login and join publishes the relay routes of 850 users
    // anew: under ThreadSanitizer on a loaded machine the first user's join
    // can wait for most of the logins.
    const milliseconds LOGINS_LIMIT(60000);
    for (auto& user : users)
    {
        // The first "done" answers the login and the second the join.
        ASSERT_EQ("done", user->tcp.ReadUntil("done", LOGINS_LIMIT).back());
        ASSERT_EQ("done", user->tcp.ReadUntil("done", LOGINS_LIMIT).back());
    }

    Client admin(tcpPort, udpPort);
    admin.tcp.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
    // An administrator's login is answered first with an "accepted" line, then the burst.
    ASSERT_TRUE(StartsWith(admin.tcp.ReadLine(), "accepted "));
    // The first user leaves and another arrives while the burst is written.
    users.front()->tcp.Send("quit");
    Client late(tcpPort, udpPort);
    ASSERT_EQ("done", late.Login("late"));

    const std::vector<std::string> burst = admin.tcp.ReadUntil("done", milliseconds(20000));
    ASSERT_EQ("done", burst.back());
    size_t bytes = 0;
    std::vector<long long> loggedIn, added;
    for (const std::string& line : burst)
    {
        // Each line is counted with two bytes for its "\r\n" line end.
        bytes += line.size() + 2;
        if (StartsWith(line, "loggedin "))
            loggedIn.push_back(LineNumber(line, "userid"));
        if (StartsWith(line, "adduser "))
            added.push_back(LineNumber(line, "userid"));
    }
    // The burst holds more than 1 MiB.
    EXPECT_GT(bytes, 1024u * 1024u);
    std::vector<long long> expected;
    for (const auto& user : users)
        expected.push_back(user->userid);
    expected.push_back(admin.userid);
    // Each user is reported logged in once, in the order the users were created, and the
    // administrator itself last.
    EXPECT_EQ(expected, loggedIn);
    std::sort(added.begin(), added.end());
    // adduser comes for the 850 users but not for the administrator, so the list is compared after
    // sorting.
    expected.pop_back();
    EXPECT_EQ(expected, added);
    // What happened meanwhile, after the burst.
    std::vector<std::string> after;
    // Reads on until 500 ms pass without a line.
    for (std::string line = admin.tcp.ReadLine(milliseconds(500)); line != TIMED_OUT;
         line = admin.tcp.ReadLine(milliseconds(500)))
        after.push_back(line);
    const std::string leaver = "userid=" + std::to_string(users.front()->userid);
    const std::string arrival = "userid=" + std::to_string(late.userid);
    EXPECT_EQ(1, std::count_if(after.begin(), after.end(), [&](const std::string& line) {
                  return line == "loggedout " + leaver;
              }));
    EXPECT_EQ(1, std::count_if(after.begin(), after.end(), [&](const std::string& line) {
                  return StartsWith(line, "loggedin " + arrival + " ");
              }));
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait());
}

} // namespace

namespace {

// The log file's lines once `wanted` is among them (or the time is up).
std::string LogOnceItHolds(const std::string& logFile, const std::string& wanted)
{
    // Rereads every 20 ms. When time runs out it returns the last text read, so the caller's check
    // fails with that text in its message.
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    std::string text = ReadText(logFile);
    while (text.find(wanted) == std::string::npos && Clock::now() < end)
    {
        std::this_thread::sleep_for(milliseconds(20));
        text = ReadText(logFile);
    }
    return text;
}

} // namespace

// A connection that only carried a file transfer is no user: the log names
// it as a transfer connection when the client closes it and when it is
// dropped as idle, never as a user without a name.
TEST_F(VelmorandTest, TransferConnectionsAreLoggedAsSuch)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    // A 2-second user timeout lets the open upload connection be dropped within the test.
    const int timeout = 2;
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><server-logging>true</server-logging>"
                           "<user-timeout>" + std::to_string(timeout) + "</user-timeout>"
                           "<files-root>" + files + "</files-root>"
                           "<channel-diskquota>100000</channel-diskquota><max-diskusage>100000</max-diskusage>"));
    ASSERT_TRUE(StartServing({}));
    Client ann(tcpPort, udpPort);
    ASSERT_EQ("done", ann.Login("ann"));
    ASSERT_EQ("done", ann.Run("join channel=\"/t/\" password=\"\""));

    // An upload whose connection stays open after "filecompleted".
    const std::string sent = ann.Run("regsendfile channel=\"/t/\" filename=\"f.txt\" filesize=3");
    ASSERT_TRUE(StartsWith(sent, "fileaccepted ")) << sent;
    // This connection stays open after "filecompleted" until the server drops it as idle.
    LineClient upload(tcpPort);
    const std::string idUpload = std::to_string(upload.ReadWelcome());
    upload.Send("sendfile transferid=" + std::to_string(LineNumber(sent, "transferid")));
    ASSERT_TRUE(StartsWith(upload.ReadLine(), "filedeliver "));
    upload.SendRaw("abc");
    ASSERT_EQ("filecompleted", upload.ReadLine());

    // A download whose client closes the connection once the bytes are in.
    const std::string received = ann.Run("regrecvfile channel=\"/t/\" filename=\"f.txt\"");
    ASSERT_TRUE(StartsWith(received, "fileaccepted ")) << received;
    std::string idDownload;
    {
        // The download's connection closes at the end of this block, once the bytes are in.
        LineClient download(tcpPort);
        idDownload = std::to_string(download.ReadWelcome());
        download.Send("recvfile transferid=" + std::to_string(LineNumber(received, "transferid")));
        ASSERT_TRUE(StartsWith(download.ReadLine(), "fileready "));
        download.Send("filedeliver");
        ASSERT_EQ("abc", download.ReadBytes(3));
    }

    // The upload's connection is dropped as idle.
    EXPECT_EQ(CLOSED, upload.ReadUntil("<none>", milliseconds((timeout + 5) * 1000)).back());
    const std::string dropped = "Transfer connection #" + idUpload + " dropped after " + std::to_string(timeout) +
                                " sec for inactivity.";
    // Waits for the upload connection's "disconnected" line, which comes after its drop line.
    const std::string text = LogOnceItHolds(WorkFile(LOG_FILE), "Transfer connection #" + idUpload + " disconnected.");
    EXPECT_NE(std::string::npos, text.find(dropped)) << text;
    EXPECT_NE(std::string::npos, text.find("Transfer connection #" + idDownload + " disconnected.")) << text;
    for (const std::string& id : {idUpload, idDownload})
    {
        // Neither transfer connection is logged as a user.
        EXPECT_EQ(std::string::npos, text.find("User #" + id + " name:")) << text;
    }
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait()) << daemon->Stderr();
}

// With auto-save on, a settings file edited by hand while the server runs
// is the operator's: the server's saves leave it as it is, put the server's
// state beside it under a name that says so, and log both names.
TEST_F(VelmorandTest, AHandEditedSettingsFileIsKeptAndTheServersStateGoesBesideIt)
{
    const std::string file = WorkFile(SETTINGS_FILE);
    // The server's state goes under this name when the settings file has been edited behind the
    // server's back.
    const std::string beside = file + ".server-state";
    WriteText(file, SettingsText("<auto-save>true</auto-save><admin-enabled>true</admin-enabled>"
                                 "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                                 "<server-logging>false</server-logging><motd>from the file</motd>"));
    // The server's own saves, one after another, replace the file as always.
    {
        ASSERT_TRUE(StartServing());
        auto admin = Administrator(tcpPort, udpPort);
        EXPECT_EQ("pong", admin->RunQuiet("updateserver motd=\"first\""));
        EXPECT_EQ("first", SavedValue(file, "motd"));
        EXPECT_EQ("pong", admin->RunQuiet("updateserver motd=\"second\""));
        EXPECT_EQ("second", SavedValue(file, "motd"));
        ExpectStopsOn(SIGTERM);
    }
    EXPECT_EQ("second", SavedValue(file, "motd"));
    // access fails when the file does not exist, so no state file was written during the server's
    // own saves.
    EXPECT_NE(0, ::access(beside.c_str(), F_OK));

    // Edited while it runs.
    ASSERT_TRUE(StartServing());
    std::string edited = ReadText(file);
    const size_t at = edited.find("<motd>second</motd>");
    ASSERT_NE(std::string::npos, at) << edited;
    // The test rewrites the file while the server runs.
    edited.replace(at, std::string("<motd>second</motd>").size(), "<motd>edited by hand</motd>");
    WriteText(file, edited);
    auto admin = Administrator(tcpPort, udpPort);
    EXPECT_EQ("pong", admin->RunQuiet("updateserver motd=\"third\""));
    // The save after the edit leaves the edited file as it is and writes the motd into the state
    // file beside it.
    EXPECT_EQ(edited, ReadText(file));
    EXPECT_EQ("third", SavedValue(beside, "motd"));
    admin.reset();
    ExpectStopsOn(SIGTERM);
    EXPECT_EQ(edited, ReadText(file));
    EXPECT_EQ("third", SavedValue(beside, "motd"));
    EXPECT_EQ(0600, FileMode(beside));
    const std::string told = "The settings file " + file + " was changed by someone else since the server read it: "
                             "it is kept as it is, and the server's settings are saved to " + beside + ".";
    EXPECT_NE(std::string::npos, daemon->Stderr().find(told)) << daemon->Stderr();

    // The next start reads the edit.
    ASSERT_TRUE(StartServing());
    LineClient probe(tcpPort);
    // The welcome line carries the motd, so the edit was read at the start.
    EXPECT_NE(std::string::npos, probe.ReadLine().find("motd=\"edited by hand\""));
    ExpectStopsOn(SIGTERM);
}

// Without -verbose, "Started KivVoIP server." is the last line on standard
// error: the start lines come before it, and nothing the running server
// does reaches the terminal.
TEST_F(VelmorandTest, StandardErrorFallsSilentAfterStarted)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<files-root>" + files + "</files-root>"));
    ASSERT_TRUE(StartServing({})) << daemon->Stderr();
    {
        Client ann(tcpPort, udpPort);
        ASSERT_EQ("done", ann.Login("ann"));
        ASSERT_EQ("done", ann.Run("join channel=\"/room/\""));
        // Refused by the quota: a line in the log, none on the terminal.
        EXPECT_EQ("filerejected number=209", Upload(ann, tcpPort, "/room/", "a.txt", "hello"));
        ASSERT_EQ("pong", ann.Run("ping"));
    }
    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_EQ(0, daemon->Wait());
    const std::vector<std::string> err = Lines(daemon->Stderr());
    ASSERT_FALSE(err.empty());
    EXPECT_NE(std::string::npos, err.back().find(STARTED)) << daemon->Stderr();
    EXPECT_NE(std::string::npos, daemon->Stderr().find("Listening on TCP port ")) << daemon->Stderr();
    EXPECT_NE(std::string::npos, daemon->Stderr().find("File sharing in ")) << daemon->Stderr();
}

// A FIFO where the settings file should be would hold the start for ever
// (no writer ever comes): it is refused at once with a line that says what
// stands there.
TEST_F(VelmorandTest, AFifoSettingsFileIsRefusedAtOnce)
{
    // A FIFO stands where the settings file should be.
    ASSERT_EQ(0, ::mkfifo(WorkFile(SETTINGS_FILE).c_str(), 0600));
    ASSERT_TRUE(daemon->Start({"-nd", "-verbose"}));
    // The wait is bounded at 5 s, so a start that blocks on the FIFO shows up as STILL_RUNNING.
    const int status = daemon->Wait(milliseconds(5000));
    if (status == STILL_RUNNING)
    {
        // Let a blocked start go on (and fail), so that the test ends.
        int writer = ::open(WorkFile(SETTINGS_FILE).c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    EXPECT_EQ(1, status) << daemon->Stderr();
    const std::string settings = RealPath(daemon->WorkDir()) + "/" + SETTINGS_FILE;
    EXPECT_EQ("Unable to open file " + settings + ".\nThe settings file " + settings +
                  " is a FIFO, not a regular file: put the settings file there, or remove it to start with the "
                  "default settings.\n",
              daemon->Stderr());
}

namespace {

// Counts the times a file of a directory is written whole: replaced by a
// rename, or closed after writing in place.
class WriteCounter
{
public:
    WriteCounter(const std::string& directory, const std::string& name) : m_name(name)
    {
        // Watches the directory for files moved into it and for files closed after writing. The
        // descriptor does not block, so Take can drain it.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~WriteCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WriteCounter(const WriteCounter&) = delete;
    WriteCounter& operator=(const WriteCounter&) = delete;

    bool IsOpen() const { return m_fd >= 0; }

    // The writes since the last call.
    int Take()
    {
        int writes = 0;
        // The buffer is aligned for inotify_event, so each header can be read in place.
        alignas(inotify_event) char buffer[8192];
        for (;;)
        {
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // A read of 0 or less, which is what the non-blocking descriptor gives once no event
            // is left, ends the count.
            if (n <= 0)
                return writes;
            for (char* at = buffer; at < buffer + n;)
            {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
                // Events on the directory itself carry no name (len 0). Only events for the
                // watched name count.
                if (event->len > 0 && m_name == event->name)
                    ++writes;
                // The next event begins after this header and its name bytes.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int m_fd = -1;
    std::string m_name;
};

} // namespace

// Failed logins that ban their addresses one after another: the settings
// file is written once for the burst (at most once a second), never once
// for each ban, and a ban made right before the stop is not lost.
TEST_F(VelmorandTest, ABurstOfBansWritesTheSettingsFileOnce)
{
    const int BANS = 40;
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>true</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<login-attempts>2</login-attempts>"));
    ASSERT_TRUE(StartServing());
    auto admin = Administrator(tcpPort, udpPort);
    std::vector<std::unique_ptr<Client>> users;
    for (int i = 1; i <= BANS + 1; ++i)
    {
        users.push_back(std::make_unique<Client>(tcpPort, udpPort, ("127.0.2." + std::to_string(i)).c_str()));
        ASSERT_EQ("done", users.back()->Login("u" + std::to_string(i)));
    }
    // The counter starts after the logins, so only writes made during and after the bans count.
    WriteCounter writes(daemon->WorkDir(), SETTINGS_FILE);
    ASSERT_TRUE(writes.IsOpen());

    const Clock::time_point start = Clock::now();
    for (int i = 0; i < BANS; ++i)
        ASSERT_EQ("ok", admin->Run("ban userid=" + std::to_string(users[i]->userid)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The save of the last ban comes with the next tick.
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    std::string saved = ReadText(WorkFile(SETTINGS_FILE));
    // Polls every 50 ms until all 40 bans are in the file or WAIT_LIMIT passes.
    while (CountOf(saved, "<serverban address=") < static_cast<size_t>(BANS) && Clock::now() < end)
    {
        std::this_thread::sleep_for(milliseconds(50));
        saved = ReadText(WorkFile(SETTINGS_FILE));
    }
    EXPECT_EQ(static_cast<size_t>(BANS), CountOf(saved, "<serverban address=")) << saved;
    std::this_thread::sleep_for(milliseconds(1200)); // a further tick would write again only if asked
    const int written = writes.Take();
    EXPECT_GE(written, 1);
    // The file may be written at most once for each whole second of bans, plus 2: a burst of 0.8 s
    // allows 2 writes.
    EXPECT_LE(written, static_cast<int>(seconds) + 2) << BANS << " bans in " << seconds << " s";

    // A failed-login ban lasts an hour and is never saved; an administrator's
    // ban just before the stop is written by the stop.
    {
        LineClient guesser(tcpPort, "127.0.3.1");
        ASSERT_GT(guesser.ReadWelcome(), 0);
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            guesser.Send("admin username=\"Admin\" password=\"guess-7qz\" protocol=\"3.9\"");
            ASSERT_EQ("error number=200 message=\"Incorrect password\"", guesser.ReadLine());
        }
    }
    ASSERT_EQ("ok", admin->Run("ban userid=" + std::to_string(users[BANS]->userid)));
    ExpectStopsOn(SIGTERM);
    saved = ReadText(WorkFile(SETTINGS_FILE));
    EXPECT_EQ(static_cast<size_t>(BANS + 1), CountOf(saved, "<serverban address=")) << saved;
    // The guesser's address is in no saved ban.
    EXPECT_EQ(std::string::npos, saved.find("127.0.3.1")) << saved;
}

// A ban after a quiet while is in the settings file when its "ok" arrives;
// one that follows within the second is written by a later tick.
TEST_F(VelmorandTest, ALoneBanIsInTheSettingsFileWhenAnswered)
{
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>true</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<server-logging>false</server-logging>"));
    ASSERT_TRUE(StartServing());
    auto admin = Administrator(tcpPort, udpPort);
    Client eve(tcpPort, udpPort, "127.0.0.2");
    ASSERT_EQ("done", eve.Login("eve"));
    Client mallory(tcpPort, udpPort, "127.0.0.3");
    ASSERT_EQ("done", mallory.Login("mallory"));

    // A first ban after a quiet while is already in the file when its "ok" arrives.
    EXPECT_EQ("ok", admin->Run("ban userid=" + std::to_string(eve.userid)));
    std::string saved = ReadText(WorkFile(SETTINGS_FILE));
    EXPECT_NE(std::string::npos, saved.find("<serverban address=\"127.0.0.2\">")) << saved;

    // A ban within the same second may wait for a later tick, so the file is polled.
    EXPECT_EQ("ok", admin->Run("ban userid=" + std::to_string(mallory.userid)));
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    while ((saved = ReadText(WorkFile(SETTINGS_FILE))).find("127.0.0.3") == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_NE(std::string::npos, saved.find("<serverban address=\"127.0.0.3\">")) << saved;
    ExpectStopsOn(SIGTERM);
}

// A troll named blank and carriage return is banned: that ban, the bans
// after it, a static channel and a motd of such texts are all in the file
// and all there after a restart.
TEST_F(VelmorandTest, TextsOfBlanksAndLineEndsAreSavedAndRestored)
{
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>true</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<server-logging>false</server-logging>"));
    const std::string troll = " \r";
    const std::string channel = "/\x0b\r/";
    const std::string topic = "\r\x0c";
    const std::string motd = "\xEF\xBB\xBF" " \r";
    {
        ASSERT_TRUE(StartServing());
        auto admin = Administrator(tcpPort, udpPort);
        Client a(tcpPort, udpPort, "127.0.0.2");
        // The troll's nickname is a blank and a carriage return.
        ASSERT_EQ("done", a.Login(troll));
        EXPECT_EQ("ok", admin->Run("ban userid=" + std::to_string(a.userid)));
        EXPECT_EQ("pong", admin->RunQuiet("makechannel channel=\"" + EscapeString(channel) + "\" topic=\"" +
                                          EscapeString(topic) + "\""));
        EXPECT_EQ("pong", admin->RunQuiet("updateserver motd=\"" + EscapeString(motd) + "\""));
        Client b(tcpPort, udpPort, "127.0.0.3");
        ASSERT_EQ("done", b.Login("later"));
        EXPECT_EQ("ok", admin->Run("ban userid=" + std::to_string(b.userid)));
        EXPECT_EQ("ok", admin->Run("saveconfig"));
        ExpectStopsOn(SIGTERM);
    }

    ASSERT_TRUE(StartServing());
    std::vector<std::string> lines;
    auto admin = Administrator(tcpPort, udpPort, &lines);
    bool found = false;
    for (const std::string& line : lines)
    {
        // The channel and its topic come back escaped just as they were sent.
        found = found || (StartsWith(line, "addchannel channel=\"" + EscapeString(channel) + "\"") &&
                          line.find("topic=\"" + EscapeString(topic) + "\"") != std::string::npos);
    }
    EXPECT_TRUE(found) << ReadText(WorkFile(SETTINGS_FILE));
    admin->tcp.Send("listbans");
    const std::vector<std::string> bans = admin->tcp.ReadUntil("done");
    // Three lines: the two bans and "done".
    ASSERT_EQ(3u, bans.size()) << ReadText(WorkFile(SETTINGS_FILE));
    EXPECT_NE(std::string::npos, bans[0].find("nickname=\"" + EscapeString(troll) + "\"")) << bans[0];
    EXPECT_NE(std::string::npos, bans[1].find("nickname=\"later\"")) << bans[1];
    LineClient guest(tcpPort);
    const std::string welcome = guest.ReadLine();
    // The motd comes back in the welcome line after the restart.
    EXPECT_NE(std::string::npos, welcome.find("motd=\"" + EscapeString(motd) + "\"")) << welcome;
    ExpectStopsOn(SIGTERM);
}

// A text that is not UTF-8 and that no form of the file holds byte for byte
// is left out of the save, named, and the save answered as failed; one the
// file does hold comes back byte for byte. Neither comes back as other bytes.
TEST_F(VelmorandTest, TextsTheFileCannotHoldAreLeftOutAndNeverChanged)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>false</auto-save><admin-enabled>true</admin-enabled>"
                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>"
                           "<server-logging>false</server-logging><files-root>" + files + "</files-root>"
                           "<channel-diskquota>1000</channel-diskquota><max-diskusage>1000</max-diskusage>"));
    const std::string motd = "\xE2\r\n";
    const std::string topic = "\xFF\r";
    {
        ASSERT_TRUE(StartServing());
        auto admin = Administrator(tcpPort, udpPort);
        EXPECT_EQ("pong", admin->RunQuiet("makechannel channel=\"/hall/\" diskquota=1000 topic=\"" +
                                          EscapeString(topic) + "\""));
        EXPECT_EQ("pong", admin->RunQuiet("updateserver motd=\"" + EscapeString(motd) + "\""));
        // A save that left a text out is answered with error 210.
        EXPECT_EQ("error number=210 message=\"Failed to open file\"", admin->Run("saveconfig"));
        EXPECT_TRUE(daemon->WaitForStderr("was saved without the text of /kivvoip/hosting/motd, which the file "
                                          "cannot hold: \"\xE2\\r\\n\"."))
            << daemon->Stderr();
        // A file's name is an attribute: saved with U+FFFD, and said so.
        EXPECT_EQ("pong", admin->RunQuiet("updateserver motd=\"\""));
        Client ann(tcpPort, udpPort);
        ASSERT_EQ("done", ann.Login("ann"));
        ASSERT_EQ("done", ann.Run("join channel=\"/hall/\""));
        ASSERT_EQ("filecompleted", Upload(ann, tcpPort, "/hall/", "a\xE2.txt", "hello"));
        // The file name could not be held byte for byte, so this save is answered as failed as
        // well.
        EXPECT_EQ("error number=210 message=\"Failed to open file\"", admin->Run("saveconfig"));
        EXPECT_TRUE(daemon->WaitForStderr("was saved with /kivvoip/hosting/static-channels/channel/file/@name as "
                                          "\"a\xEF\xBF\xBD.txt\" in place of \"a\xE2.txt\", which the file "
                                          "cannot hold byte for byte."))
            << daemon->Stderr();
        ExpectStopsOn(SIGTERM);
    }

    ASSERT_TRUE(StartServing());
    std::vector<std::string> lines;
    auto admin = Administrator(tcpPort, udpPort, &lines);
    bool found = false;
    for (const std::string& line : lines)
    {
        found = found || (StartsWith(line, "addchannel channel=\"/hall/\"") &&
                          line.find("topic=\"" + EscapeString(topic) + "\"") != std::string::npos);
    }
    // The topic, which the file could hold, comes back byte for byte.
    EXPECT_TRUE(found) << ReadText(WorkFile(SETTINGS_FILE));
    LineClient guest(tcpPort);
    const std::string welcome = guest.ReadLine();
    // The motd that was left out comes back empty, not as other bytes.
    EXPECT_NE(std::string::npos, welcome.find("motd=\"\"")) << welcome;
    ExpectStopsOn(SIGTERM);
}

// A hand-written value is read whole: a comment beside it is passed over and
// a CDATA section is part of it, at the start, after a save and after a
// restart (which must not write an empty value over the operator's).
TEST_F(VelmorandTest, ValuesWithCommentsOrCDataAreReadWholeAndKept)
{
    struct Shape
    {
        const char* name;
        // Wraps a value in markup the daemon must read past.
        std::string (*write)(const std::string& value);
        const char* kept; // a piece of markup a save keeps
    };
    const Shape shapes[] = {
        {"comment before", [](const std::string& v) { return "<!-- change me -->" + v; }, "<!-- change me -->"},
        {"comment after", [](const std::string& v) { return v + "<!-- was 100 -->"; }, "<!-- was 100 -->"},
        {"text then CDATA", [](const std::string& v) { return v.substr(0, 1) + "<![CDATA[" + v.substr(1) + "]]>"; },
         "<![CDATA["},
    };
    const std::string motd = "Hello there";
    const std::string serverPassword = "s3cret";
    const std::string adminPassword = "a long secret";
    const std::string maxUsers = "125";
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(shape.name);
        TempDir fresh;
        daemon.reset(new Daemon(fresh));
        WriteText(WorkFile(SETTINGS_FILE),
                  SettingsText("<auto-save>true</auto-save><server-logging>false</server-logging>"
                               "<admin-enabled>true</admin-enabled><admin-username>Admin</admin-username>"
                               "<motd>" + shape.write(motd) + "</motd>"
                               "<server-password>" + shape.write(serverPassword) + "</server-password>"
                               "<admin-password>" + shape.write(adminPassword) + "</admin-password>"
                               "<max-users>" + shape.write(maxUsers) + "</max-users>"));
        // Both runs use the same file, so the second reads what the first one's save and stop
        // wrote.
        for (const char* run : {"as written", "after a save and a restart"})
        {
            SCOPED_TRACE(run);
            ASSERT_TRUE(StartServing()) << daemon->Stderr();
            {
                LineClient guest(tcpPort);
                const std::string welcome = guest.ReadLine();
                EXPECT_NE(std::string::npos, welcome.find("motd=\"" + motd + "\"")) << welcome;
                EXPECT_NE(std::string::npos, welcome.find(" maxusers=" + maxUsers + " ")) << welcome;
            }
            Client none(tcpPort, udpPort);
            ASSERT_TRUE(none.Hello());
            none.tcp.Send("login protocol=\"3.9\" nickname=\"none\" serverpassword=\"\" bandmode=1 framesize=320 "
                          "encodedframesize=42 fpp=2 version=\"3.0.0.1\"");
            // A login with an empty server password must be refused.
            EXPECT_TRUE(StartsWith(Answer(none.tcp), "error ")) << "logged in without the server password";
            Client ann(tcpPort, udpPort);
            ASSERT_TRUE(ann.Hello());
            ann.tcp.Send("login protocol=\"3.9\" nickname=\"ann\" serverpassword=\"" + serverPassword +
                         "\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"3.0.0.1\"");
            EXPECT_EQ("done", Answer(ann.tcp));
            Client admin(tcpPort, udpPort);
            admin.tcp.Send("admin username=\"Admin\" password=\"" + adminPassword + "\" protocol=\"3.9\"");
            ASSERT_EQ("done", Answer(admin.tcp));
            EXPECT_EQ("ok", admin.Run("saveconfig"));
            ExpectStopsOn(SIGTERM);

            const std::string file = WorkFile(SETTINGS_FILE);
            EXPECT_EQ(motd, SavedValue(file, "motd"));
            EXPECT_EQ(serverPassword, SavedValue(file, "server-password"));
            EXPECT_EQ(adminPassword, SavedValue(file, "admin-password"));
            EXPECT_EQ(maxUsers, SavedValue(file, "max-users"));
            EXPECT_NE(std::string::npos, ReadText(file).find(shape.kept)) << ReadText(file);
        }
    }
}

// One address holds at most a fixed number of connections that have not
// logged in; further ones are closed at once, without a welcome, and logged
// once for the burst. Logged-in users and other addresses go on as before.
TEST_F(VelmorandTest, ConnectionsThatHaveNotLoggedInAreCappedPerAddress)
{
    const int CAP = velmoran::server::ConnectionLimits::MAX_WAITING_PER_ADDRESS;
    WriteText(WorkFile(SETTINGS_FILE), SettingsText("<auto-save>false</auto-save>"));
    ASSERT_TRUE(StartServing());
    Client ann(tcpPort, udpPort);
    ASSERT_EQ("done", ann.Login("ann"));

    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < CAP; ++i)
    {
        waiting.emplace_back(new Client(tcpPort, udpPort));
        ASSERT_GT(waiting.back()->userid, 0) << i;
    }
    // Three connections are refused, but standard error gets a single line for the whole burst.
    for (int i = 0; i < 3; ++i)
    {
        LineClient refused(tcpPort);
        EXPECT_EQ(CLOSED, refused.ReadLine()) << i;
    }
    EXPECT_EQ("pong", ann.Run("ping"));
    LineClient other(tcpPort, "127.0.0.2");
    EXPECT_GT(other.ReadWelcome(), 0);
    EXPECT_EQ(1u, CountOf(daemon->Stderr(), "Connections from 127.0.0.1 are closed at once: " + std::to_string(CAP) +
                                                " from that address have not logged in"))
        << daemon->Stderr();

    // One of them logs in: room for one more.
    ASSERT_EQ("done", waiting.front()->Login("bob"));
    LineClient next(tcpPort);
    EXPECT_GT(next.ReadWelcome(), 0);
    LineClient beyond(tcpPort);
    EXPECT_EQ(CLOSED, beyond.ReadLine());
    ExpectStopsOn(SIGTERM);
}

// Logged-in users are capped per address by "max-users-per-address" (64
// when the settings do not say, 0 for no cap): a login beyond the cap is
// refused as a full server, logged once for a burst, while another address
// and the administrator still log in; a logout makes room again.
TEST_F(VelmorandTest, LoggedInUsersAreCappedPerAddress)
{
    struct Case
    {
        const char* setting;
        int cap; // 0: logins go on past the default cap
    };
    const Case kCases[] = {
        {"<max-users-per-address>2</max-users-per-address>", 2},
        {"", 64},
        {"<max-users-per-address>0</max-users-per-address>", 0},
    };
    const std::string full = "error number=208 message=\"Maximum number of users on server exceeded\"";
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.setting);
        WriteText(WorkFile(SETTINGS_FILE),
                  SettingsText(std::string("<auto-save>false</auto-save><admin-enabled>true</admin-enabled>"
                                           "<admin-username>Admin</admin-username><admin-password>pw</admin-password>") +
                               c.setting));
        ASSERT_TRUE(StartServing());
        // With a cap of 0, 70 logins go past the default cap of 64 and must all succeed.
        const int logins = c.cap > 0 ? c.cap : 70;
        std::vector<std::unique_ptr<Client>> users;
        for (int i = 0; i < logins; ++i)
        {
            users.emplace_back(new Client(tcpPort, udpPort));
            ASSERT_EQ("done", users.back()->Login("user" + std::to_string(i))) << i;
        }
        if (c.cap == 0)
        {
            ExpectStopsOn(SIGTERM);
            continue;
        }
        Client beyond(tcpPort, udpPort);
        EXPECT_EQ(full, beyond.Login("beyond"));
        // A second login line on the same connection is refused the same way.
        EXPECT_EQ(full, beyond.Run(LoginLine("beyond")));
        Client other(tcpPort, udpPort, "127.0.0.2");
        EXPECT_EQ("done", other.Login("other"));
        std::unique_ptr<Client> admin = Administrator(tcpPort, udpPort);
        EXPECT_EQ(1u, CountOf(daemon->Stderr(), "Logins from 127.0.0.1 are refused: " + std::to_string(c.cap) +
                                                    " users from that address are logged in"))
            << daemon->Stderr();

        // A logout frees one place, so the refused login now succeeds.
        EXPECT_EQ("pong", users.front()->RunQuiet("logout"));
        EXPECT_EQ("done", beyond.Run(LoginLine("beyond")));
        ExpectStopsOn(SIGTERM);
    }
}

// Channels that are not static keep no files across a restart, but their
// data stays in the files root: the start names it with its size, and it
// counts in the disk usage until it is removed by hand.
TEST_F(VelmorandTest, StoredFilesThatNoChannelNamesAreNamedAndCounted)
{
    const std::string files = Trimmed(dir.Path("files"));
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0700));
    WriteText(WorkFile(SETTINGS_FILE),
              SettingsText("<auto-save>true</auto-save><files-root>" + files + "</files-root>"
                           "<channel-diskquota>1000</channel-diskquota><max-diskusage>100</max-diskusage>"));
    // Sixty bytes under a usage limit of 100: a second file of the same size would make 120 and is
    // refused.
    const std::string bytes(60, 'a');
    {
        ASSERT_TRUE(StartServing());
        Client ann(tcpPort, udpPort);
        ASSERT_EQ("done", ann.Login("ann"));
        ASSERT_EQ("done", ann.Run("join channel=\"/passing/\""));
        ASSERT_EQ("filecompleted", Upload(ann, tcpPort, "/passing/", "a.bin", bytes));
        ExpectStopsOn(SIGTERM);
    }
    std::vector<std::string> stored;
    if (DIR* folder = ::opendir(files.c_str()))
    {
        while (dirent* entry = ::readdir(folder))
        {
            if (StartsWith(entry->d_name, "data_"))
                stored.push_back(entry->d_name);
        }
        ::closedir(folder);
    }
    ASSERT_EQ(1u, stored.size());

    ASSERT_TRUE(StartServing());
    const std::string err = daemon->Stderr();
    const std::string named = "File sharing: 1 stored file in " + files + " belongs to no channel (channels that are "
                              "not static keep no files across a restart): " + stored[0] + ", 60 bytes in all. They "
                              "count in the disk usage until you remove them from the folder.";
    EXPECT_NE(std::string::npos, err.find(named)) << err;
    // The stored file is named before "Started".
    EXPECT_LT(err.find(named), err.find(STARTED)) << err;

    Client ann(tcpPort, udpPort);
    ASSERT_EQ("done", ann.Login("ann"));
    ASSERT_EQ("done", ann.Run("join channel=\"/passing/\""));
    const std::string registration = "regsendfile channel=\"/passing/\" filename=\"b.bin\" filesize=60";
    EXPECT_EQ("filerejected number=209", ann.Run(registration));
    EXPECT_TRUE(daemon->WaitForStderr("the server's <max-diskusage> of 100 bytes has 60 in use.")) << daemon->Stderr();

    // Removed by hand: the room comes back within a few ticks.
    ASSERT_EQ(0, ::unlink((files + "/" + stored[0]).c_str()));
    std::string reply = ann.Run(registration);
    const Clock::time_point end = Clock::now() + milliseconds(15000);
    // Retries every 250 ms for up to 15 s, until the server notices that the file is gone.
    while (reply == "filerejected number=209" && Clock::now() < end)
    {
        std::this_thread::sleep_for(milliseconds(250));
        reply = ann.Run(registration);
    }
    EXPECT_TRUE(StartsWith(reply, "fileaccepted ")) << reply;
    EXPECT_TRUE(daemon->WaitForStderr("1 stored file that no channel named is gone from " + files +
                                      ": 60 bytes no longer counted in the disk usage."))
        << daemon->Stderr();
    ExpectStopsOn(SIGTERM);
}

// The server's state that a save put beside a hand-edited settings file is
// not loaded: the start says so, whether it is newer or older than the
// settings file, and what to do with it.
TEST_F(VelmorandTest, AServerStateFileLeftBesideTheSettingsIsNamedAtStart)
{
    const std::string file = WorkFile(SETTINGS_FILE);
    const std::string beside = file + ".server-state";
    const std::string settings = RealPath(daemon->WorkDir()) + "/" + SETTINGS_FILE;
    WriteText(file, SettingsText("<auto-save>false</auto-save>"));
    WriteText(beside, SettingsText("<auto-save>false</auto-save><motd>from the server</motd>"));
    const std::string what = "The server's settings of an earlier run, saved while " + settings +
                             " had been edited by hand, are in " + settings + ".server-state: it is not loaded. ";
    struct Case
    {
        const char* name;
        int settingsAge; // seconds before now
        int stateAge;
        std::string line;
    };
    const Case cases[] = {
        {"newer", 100, 10,
         what + "It is newer than " + settings + ": stop the server, copy what you need of it (channels, their "
                "files, bans) into " + settings + ", then remove it."},
        {"older", 10, 100,
         what + "It is older than " + settings + ", which has been edited since: remove it once " + settings +
                " holds what you need of it."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const time_t now = ::time(nullptr);
        // Each pair sets both the access and the modification time to now minus the case's age in
        // seconds.
        const timespec settingsTimes[2] = {{now - c.settingsAge, 0}, {now - c.settingsAge, 0}};
        const timespec stateTimes[2] = {{now - c.stateAge, 0}, {now - c.stateAge, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), settingsTimes, 0));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, beside.c_str(), stateTimes, 0));
        ASSERT_TRUE(StartServing()) << daemon->Stderr();
        const std::string err = daemon->Stderr();
        EXPECT_NE(std::string::npos, err.find(c.line)) << err;
        EXPECT_LT(err.find(c.line), err.find(STARTED)) << err;
        LineClient probe(tcpPort);
        // The motd of the state file does not appear in the welcome line.
        EXPECT_EQ(std::string::npos, probe.ReadLine().find("from the server"));
        ExpectStopsOn(SIGTERM);
    }
}
