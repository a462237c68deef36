// velmorand: the server daemon. Reads the command line, stays in the
// foreground or detaches, and runs the server node until SIGTERM or SIGINT;
// SIGHUP reopens the log file.

#include "core/Format.h"
#include "core/Log.h"
#include "core/LogFile.h"
#include "core/SignalEventHandler.h"
#include "core/StringUtils.h"
#include "core/vqassert.h"
#include "daemon/DetachedStart.h"
#include "listeners/FileSharingReport.h"
#include "listeners/ServerListener.h"
#include "server/ServerNode.h"
#include "settings/VelmoranSettings.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Sig_Handler.h>
#include <ace/Thread_Manager.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using velmoran::VelmoranSettings;
using velmoran::server::LoadSettings;
using velmoran::server::ServerListener;
using velmoran::server::ServerNode;

namespace {

const char* const VERSION = "3.0.0.1";
const char* const PROGRAM_NAME = "velmorand";
const char* const SETTINGS_FILE = "KivVoIP.xml";
const char* const SETTINGS_ROOT = "kivvoip";
const char* const LOG_FILE = "KivVoIP.log";
const rlim_t OPEN_FILE_LIMIT = 1003;
const int DEFAULT_TCP_PORT = 10300;
const int DEFAULT_UDP_PORT = 10301;
// A port setting that is missing from the file.
const int PORT_NOT_SET = -1;
// Settings and log hold passwords and addresses: owner only.
const mode_t PRIVATE_UMASK = 077;
// A smaller log file bound would rotate at nearly every line.
const std::int64_t MIN_LOG_FILE_SIZE = 4096;
// All peers together may fill the log's files no faster than this: the
// files then hold at least half an hour of history whatever they do.
const double LOG_HISTORY_SECONDS = 30 * 60;

typedef std::map<std::string, std::string> OptionMap;

void PrintLine(std::ostream& out, const std::string& line)
{
    out << line << std::endl;
}

void ParseArguments(int argc, char* argv[], OptionMap& options)
{
    for (int i = 0; i < argc; ++i)
    {
        std::string key = argv[i] ? argv[i] : "";
        std::string value;
        if (key == "-wd" || key == "-tcpport" || key == "-udpport" || key == "-maxusers" || key == "-ip")
        {
            if (i + 1 < argc)
            {
                ++i;
                value = argv[i] ? argv[i] : "";
            }
        }
        options.insert(OptionMap::value_type(key, value)); // the first occurrence wins
    }
}

void PrintUsage(const std::string& programName)
{
    const std::string lines[] = {
        "",
        std::string("KivVoIP server daemon version ") + VERSION,
        "",
        "For terms of use read the Readme.html file included with ",
        "the installation file.",
        "",
        "Usage: " + programName + " [OPTIONS]",
        "Valid options:",
        "  -d        Start KivVoIP server daemon.",
        "  -nd       Start KivVoIP server as non-daemon.",
        "  -wd       Set working directory (where KivVoIP.xml",
        "            is located and where the log file KivVoIP.log",
        "            will be stored).",
        "            Current directory is the default location of ",
        "            KivVoIP.xml and log file.",
        "  -tcpport  Override the <hostport> setting in KivVoIP.xml.",
        "  -udpport  Override the <soundport> setting in KivVoIP.xml.",
        "  -ip       Override <bind-ip> setting in KivVoIP.xml.",
        "  -maxusers Override the <max-users> setting in KivVoIP.xml.",
        "  -verbose  Output log information to console.",
        "  --version Displays version info.",
        "  --help    Displays this message.",
        "",
        "Example: " + programName + " -wd /home/vq3 -ip 192.168.0.2 -d",
        "",
        "Kind regards goes to the people behind the ACE framework",
        "and also the people behind the TinyXml project!",
        "",
    };
    for (const std::string& line : lines)
        PrintLine(std::cout, line);
}

// Empty when the directory cannot be read; no limit on its length.
std::string GetWorkingDirectory()
{
    std::vector<char> buffer(256);
    for (;;)
    {
        if (getcwd(buffer.data(), buffer.size()) != nullptr)
            return buffer.data();
        if (errno != ERANGE)
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

void SetOpenFileLimit()
{
    struct rlimit limit;
    int ret = getrlimit(RLIMIT_NOFILE, &limit);
    if (ret >= 0)
    {
        limit.rlim_cur = OPEN_FILE_LIMIT;
        ret = setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (ret < 0)
        VQFAIL("ret>=0");
}

// After an outside move of the file (log rotation): the next line, this
// one, goes to a file of the name opened anew.
void ReopenLogFile(LogFile& logFile)
{
    logFile.RequestReopen();
    LogInfo(std::string("Reopened the log file ") + LOG_FILE + " on SIGHUP.");
}

void DetachLogFile(LogFile& logFile)
{
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::OSTREAM);
    ACE_LOG_MSG->msg_ostream(nullptr, false);
    SetLogBound(0);
    logFile.Close();
}

// The bind address in host byte order, 0 for any; false when the text is
// not a dotted IPv4 address.
bool ReadBindAddress(const std::string& text, uint32_t& address)
{
    address = 0;
    if (text.empty())
        return true;
    in_addr_t value = inet_addr(text.c_str());
    if (value == INADDR_NONE)
        return false;
    address = ntohl(value);
    return true;
}

int ChoosePort(int startValue, int setting, int defaultPort)
{
    if (startValue != 0)
        return startValue;
    return setting == PORT_NOT_SET ? defaultPort : setting;
}

void LogLaunchFailure(const std::string& bindIP, int tcpPort, int udpPort)
{
    std::string text;
    if (!bindIP.empty())
        StrPrintf(text,
                  "Unable to launch server using IP-address %s TCP port %d UDP port %d.\n"
                  "Make sure the ports are not currently in use.\n",
                  bindIP, tcpPort, udpPort);
    else
        StrPrintf(text,
                  "Unable to launch server using TCP port %d UDP port %d.\n"
                  "Make sure the ports are not currently in use.\n",
                  tcpPort, udpPort);
    // The error line brings its own line end.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    LogErrorText(text);
}

bool FileHoldsData(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

// Whether the server logs to its file, which one, and how much of it is kept.
std::string LogFileDetails(const LogFile& logFile, bool logging, const std::string& settingsPath)
{
    const std::string path = GetWorkingDirectory() + "/" + LOG_FILE;
    if (!logging)
        return "Log file off: <server-logging> is false in " + settingsPath + ".";
    if (!logFile.IsOpen())
        return "Log file off: " + path + " cannot be opened for appending.";
    const std::uint64_t kept = logFile.GetMaxSize() * static_cast<std::uint64_t>(logFile.GetKeptFiles() + 1);
    return "Log file " + path + ", moved to " + LOG_FILE + ".1 (and on up to ." +
           std::to_string(logFile.GetKeptFiles()) + ") at " + std::to_string(logFile.GetMaxSize()) +
           " bytes: at most about " + std::to_string(kept) + " bytes on disk.";
}

// What a person starting the server needs first: where it listens, which
// folder, settings file and log file it uses, and whether the settings file is new.
void LogStartDetails(const std::string& bindText, int tcpPort, int udpPort, const std::string& settingsPath,
                     bool createdSettings, const std::string& logDetails)
{
    LogInfo("Listening on TCP port " + std::to_string(tcpPort) + " and UDP port " + std::to_string(udpPort) +
            (bindText.empty() ? std::string(" of every local address.") : " of " + bindText + "."));
    const std::string directory = GetWorkingDirectory();
    LogInfo("Working directory " + (directory.empty() ? std::string("(unreadable)") : directory) +
            ", settings file " + settingsPath +
            (createdSettings ? " (just created with the default settings: stop the server before editing it)."
                             : "."));
    LogInfo(logDetails);
}

int UdpReactorThread(ACE_Reactor* udpReactor)
{
    ServerNode::PrepareUdpThread();
    udpReactor->owner(ACE_Thread::self());
    udpReactor->run_reactor_event_loop();
    return 0;
}

ACE_THR_FUNC_RETURN RunUdpThread(void* arg)
{
    UdpReactorThread(static_cast<ACE_Reactor*>(arg));
    return 0;
}

// Resets the process-wide reactor when the command reactor goes away.
class ProcessReactorRegistration
{
public:
    explicit ProcessReactorRegistration(ACE_Reactor* reactor) { ACE_Reactor::instance(reactor, false); }
    ~ProcessReactorRegistration() { ACE_Reactor::instance(nullptr, false); }
    ProcessReactorRegistration(const ProcessReactorRegistration&) = delete;
    ProcessReactorRegistration& operator=(const ProcessReactorRegistration&) = delete;
};

// `detached` (empty in the foreground) is told once the server runs.
bool LaunchServer(const std::string& bindIP, int tcpPort, int udpPort, int maxUsers, bool verbose,
                  DetachedStart* detached)
{
    ACE_LOG_MSG->open(PROGRAM_NAME, ACE_Log_Msg::STDERR);
    signal(SIGPIPE, SIG_IGN);
    // Until its handler is in place: a hang-up asks for the log to be
    // reopened, never for the server to end.
    signal(SIGHUP, SIG_IGN);

    VelmoranSettings settings(SETTINGS_ROOT);
    const std::string settingsPath = GetWorkingDirectory() + "/" + SETTINGS_FILE;
    ServerListener listener(&settings);

    // Declared so that the node goes first, then the UDP and the command reactor.
    // Without the reactor's signal masking: it costs two system calls every
    // time the reactor looks for ready handles, a fifth of the command
    // thread under a stream of logins, and our signal handler only sets a
    // flag and writes a byte to a pipe.
    ACE_Reactor cmdReactor(new ACE_Select_Reactor(nullptr, nullptr, ACE_DISABLE_NOTIFY_PIPE_DEFAULT, nullptr, false),
                           true);
    ProcessReactorRegistration registration(&cmdReactor);
    ACE_Reactor udpReactor;
    // After the reactors: opening a select reactor raises the limit to its own size.
    SetOpenFileLimit();
    std::unique_ptr<ServerNode> node(new ServerNode(VERSION, &cmdReactor, &udpReactor, &listener));

    const bool settingsExisted = FileHoldsData(settingsPath);
    if (!LoadSettings(*node, settingsPath, settings))
        return false;
    const bool createdSettings = !settingsExisted && FileHoldsData(settingsPath);

    const std::string bindText = bindIP.empty() ? settings.GetBindIP() : bindIP;
    uint32_t bindAddress = 0;
    if (!ReadBindAddress(bindText, bindAddress))
    {
        LogErrorText("This specified IP-address to bind to is invalid.");
        return false;
    }
    const int tcp = ChoosePort(tcpPort, settings.GetHostPort(), DEFAULT_TCP_PORT);
    const int udp = ChoosePort(udpPort, settings.GetSoundPort(), DEFAULT_UDP_PORT);

    // Appends to the log file, created for its owner only.
    const bool logging = settings.GetServerLogging();
    LogFile logFile(LOG_FILE, static_cast<std::uint64_t>(std::max(MIN_LOG_FILE_SIZE, settings.GetLogFileSize())),
                    settings.GetLogFiles());
    if (logging)
    {
        if (!logFile.Open())
            LogErrorText(std::string("Unable to open the log file ") + LOG_FILE + ".");
        ACE_LOG_MSG->priority_mask(LM_ERROR | LM_INFO | LM_DEBUG, ACE_Log_Msg::PROCESS);
    }

    if (maxUsers != 0)
        node->SetMaxUsers(maxUsers);

    if (!node->StartServer(static_cast<uint16_t>(tcp), static_cast<uint16_t>(udp), bindAddress))
    {
        LogLaunchFailure(bindText, tcp, udp);
        DetachLogFile(logFile);
        return false;
    }

    // Standard error falls silent right after the "Started" line.
    LogStartDetails(bindText, tcp, udp, settingsPath, createdSettings,
                    LogFileDetails(logFile, logging, settingsPath));
    LogFileSharingState(*node, settings.GetFilesRoot(), settingsPath);
    velmoran::server::LogLeftServerState(settingsPath);
    // A run's first line in the file is "Started": what came before went to
    // standard error only. The UDP thread, spawned later, inherits this output.
    // Read here only: the file is the writers' from now on.
    const bool logFileAttached = logFile.IsOpen();
    if (logFileAttached)
    {
        ACE_LOG_MSG->msg_ostream(&logFile.Stream(), false);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::OSTREAM);
        const double keptBytes = static_cast<double>(logFile.GetMaxSize()) * (logFile.GetKeptFiles() + 1);
        SetLogBound(keptBytes / LOG_HISTORY_SECONDS);
    }
    LogInfo("Started KivVoIP server.");
    if (!verbose)
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);

    std::atomic<bool> stop(false);
    SignalEventHandler signalHandler(&stop, &cmdReactor);
    cmdReactor.register_handler(SIGTERM, &signalHandler);
    cmdReactor.register_handler(SIGINT, &signalHandler);
    std::atomic<bool> reopenLog(false);
    SignalEventHandler hangUpHandler(&reopenLog, &cmdReactor);
    cmdReactor.register_handler(SIGHUP, &hangUpHandler);

    ACE_Thread_Manager* threads = ACE_Thread_Manager::instance();
    if (threads->spawn(RunUdpThread, &udpReactor, THR_NEW_LWP | THR_JOINABLE) == -1)
        VQFAIL("spawn udp thread");
    if (detached != nullptr)
        detached->ReportStarted();

    while (!stop.load())
    {
        cmdReactor.handle_events();
        if (reopenLog.exchange(false) && logFileAttached)
            ReopenLogFile(logFile);
    }

    // The UDP thread may be waiting for the node's lock with a datagram in
    // hand: it has to be gone before the node stops.
    udpReactor.end_reactor_event_loop();
    int threadwait = threads->wait();
    VQASSERT(threadwait >= 0);

    node->StopServer();
    LogInfo("Stopped KivVoIP server.");

    // A further stop signal or hang-up is ignored from now on.
    ACE_Sig_Action ignore(SIG_IGN);
    cmdReactor.remove_handler(SIGTERM, &ignore);
    cmdReactor.remove_handler(SIGINT, &ignore);
    cmdReactor.remove_handler(SIGHUP, &ignore);

    DetachLogFile(logFile);
    return true;
}

// The status of a detached or foreground run.
int RunServer(const std::string& bindIP, int tcpPort, int udpPort, int maxUsers, bool verbose,
              DetachedStart* detached = nullptr)
{
    return LaunchServer(bindIP, tcpPort, udpPort, maxUsers, verbose, detached) ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string programName = argc > 0 && argv[0] ? argv[0] : PROGRAM_NAME;
    if (argc < 2)
    {
        PrintUsage(programName);
        return 0;
    }

    OptionMap options;
    ParseArguments(argc, argv, options);
    if (options.count("--version"))
    {
        PrintLine(std::cout, std::string("KivVoIP server daemon version ") + VERSION);
        return 0;
    }
    if (options.count("--help"))
    {
        PrintUsage(programName);
        return 0;
    }

    const bool daemon = options.count("-d") > 0;
    const bool foreground = options.count("-nd") > 0;
    const int tcpPort = options.count("-tcpport") ? StrToInt(options["-tcpport"]) : 0;
    const int udpPort = options.count("-udpport") ? StrToInt(options["-udpport"]) : 0;
    const int maxUsers = options.count("-maxusers") ? StrToInt(options["-maxusers"]) : 0;
    const std::string bindIP = options.count("-ip") ? options["-ip"] : std::string();
    const bool verbose = options.count("-verbose") > 0;

    if (options.count("-wd"))
    {
        const std::string directory = options["-wd"];
        if (chdir(directory.c_str()) != 0)
        {
            PrintLine(std::cerr, "KivVoIP server daemon failed to change to directory \"" + directory + "\".");
            PrintLine(std::cerr, "Using default settings!");
        }
    }
    options.clear();

    if (daemon)
    {
        std::cout.flush();
        std::cerr.flush();
        DetachedStart detached;
        pid_t pid = detached.Fork();
        if (pid < 0)
        {
            PrintLine(std::cout, "Failed to start KivVoIP server daemon");
            std::exit(1);
        }
        if (pid > 0)
            std::exit(detached.WaitForChild());
        umask(PRIVATE_UMASK);
        if (setsid() < 0)
        {
            PrintLine(std::cout, "No SID assigned to child process");
            std::exit(1);
        }
        std::exit(RunServer(bindIP, tcpPort, udpPort, maxUsers, verbose, &detached));
    }
    if (foreground)
        std::exit(RunServer(bindIP, tcpPort, udpPort, maxUsers, verbose));

    PrintLine(std::cout, "Missing either -d or -nd parameter in order to start");
    return 0;
}
