// One process of the client soak: many client engines (sound system 0) on
// one engine reactor against a running velmorand on 127.0.0.1; the first
// --talkers of them talk on the virtual sound device instead (one device per
// process) and the next --files move files through the daemon. Driven by
// client_soak.py through standard input and output:
//   it prints "READY <connected> <talks heard> <talks missed> <files whole>
//     <files failed>" after logging in, joining, messaging, leaving and
//     dropping connections abruptly for a number of rounds, while each round
//     one talker talks (every other talker must hear it start and stop) and
//     one file engine uploads a file that another downloads (compared byte
//     for byte); before READY a large download starts, so the kill may come
//     in the middle of it;
//   on "KILLED" (the daemon is gone) it prints "LOST <reported> <partial
//     downloads>": in the download folder only whole, identical files may stay;
//   on "RESTARTED" it reconnects every engine and prints "BACK <connected>";
//   then it closes every engine and prints
//     "RESULT <fds before> <fds after> <threads before> <threads after>".
// Every wait is bounded; the exit status is 0 only when every step held.

#include "client/ClientNode.h"
#include "client/ClientReactor.h"
#include "client/SoundProperties.h"
#include "support/PatternBytes.h"
#include "support/PrivateSharedMemory.h"
#include "support/VirtualSoundDevice.h"

#include <ace/Init_ACE.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using testdata::PatternBytes;
using velmoran::client::ClientNode;
using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds STEP_LIMIT(15000);
const int CHANNELS = 3;
// The talkers talk in the first of the plain engines' channels, among members
// that come and go; the files go to a channel of their own.
const wchar_t* const TALK_CHANNEL = L"/soak0/";
const wchar_t* const FILES_CHANNEL = L"/files/";
// Around the transfer block of 64 KiB, and one that is still coming when
// the daemon is killed.
const size_t FILE_SIZES[] = {1, 3000, 65535, 65536, 65537, 200000};
const size_t LARGE_FILE_SIZE = 8 << 20;
const int BAND_MODE = 1;

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool ReadFile(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

int CountEntries(const char* folder)
{
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    ::closedir(dir);
    return count - 1; // the directory's own descriptor while it is read
}

int CountThreads()
{
    return CountEntries("/proc/self/task") + 1;
}

// Counts what the node reports; called on the reactor thread.
class Counter : public velmoran::client::ClientListener
{
public:
    std::atomic<int> connected{0}, failed{0}, lost{0}, accepted{0}, joined{0}, left{0}, messages{0}, errors{0};
    std::atomic<int> transfersCompleted{0}, transfersFailed{0};

    // How often each user was heard to start and to stop talking.
    int Talked(int userid, bool stopped)
    {
        std::lock_guard<std::mutex> lock(m_talkLock);
        return (stopped ? m_stopped : m_started)[userid];
    }

    void OnUserTalking(int userid) override
    {
        std::lock_guard<std::mutex> lock(m_talkLock);
        ++m_started[userid];
    }
    void OnUserStoppedTalking(int userid) override
    {
        std::lock_guard<std::mutex> lock(m_talkLock);
        ++m_stopped[userid];
    }
    void OnSoundDeviceError(int) override {}
    void OnConnectSuccess() override { ++connected; }
    void OnConnectFailed() override { ++failed; }
    void OnConnectionLost() override { ++lost; }
    void OnAccepted(int) override { ++accepted; }
    void OnLoggedOut() override {}
    void OnUserLoggedIn(int) override {}
    void OnUserLoggedOut(int) override {}
    void OnAddUser(int, int) override {}
    void OnUpdateUser(int, int) override {}
    void OnRemoveUser(int, int) override {}
    void OnAddChannel(int) override {}
    void OnUpdateChannel(int) override {}
    void OnRemoveChannel(int) override {}
    void OnAddFile(int, int) override {}
    void OnRemoveFile(int, int) override {}
    void OnUserMessage(int, int) override { ++messages; }
    void OnChannelMessage(int, int) override { ++messages; }
    void OnBroadcastMessage(int, int) override { ++messages; }
    void OnKicked() override { ++lost; }
    void OnServerUpdate() override {}
    void OnJoinedChannel(int) override { ++joined; }
    void OnLeftChannel(int) override { ++left; }
    void OnUserForwarded(int) override {}
    void OnCommandError(int, const std::wstring&) override { ++errors; }
    void OnListCommandCompleted() override {}
    void OnFileTransferBegin(int) override {}
    void OnFileTransferCompleted(int) override { ++transfersCompleted; }
    void OnFileTransferFailed(int, int) override { ++transfersFailed; }
    void OnUserAudioData(int, int, const int16_t*, int) override {}

private:
    std::mutex m_talkLock;
    std::map<int, int> m_started, m_stopped;
};

template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = STEP_LIMIT)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!done())
    {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

enum Role
{
    PLAIN,
    TALKER,
    FILES
};

struct Engine
{
    Engine(ACE_Reactor* reactor, const std::wstring& name, Role r)
        : node(L"3.0.0.1", reactor, &events), nickname(name), role(r)
    {
    }

    Counter events;
    ClientNode node;
    std::wstring nickname;
    Role role;
};

struct Options
{
    int tcpPort = 0;
    int udpPort = 0;
    int clients = 10;
    int rounds = 20;
    unsigned seed = 1;
    std::string name = "w";
    int talkers = 0;
    int files = 0;
    // The folder of the file engines' local files.
    std::string dir;
};

class Soak
{
public:
    Soak(const Options& options, ACE_Reactor* reactor) : m_options(options), m_reactor(reactor), m_rng(options.seed) {}

    // Starts the connections of the engines given, all at once, then logs
    // each in; how many got in.
    int ConnectAll(const std::vector<Engine*>& engines)
    {
        std::vector<int> connectedBefore, acceptedBefore;
        std::vector<bool> started;
        for (Engine* engine : engines)
        {
            connectedBefore.push_back(engine->events.connected);
            acceptedBefore.push_back(engine->events.accepted);
            started.push_back(
                engine->node.Connect(L"127.0.0.1", m_options.tcpPort, m_options.udpPort, 0, 0, 0x7f000001));
        }
        for (size_t i = 0; i < engines.size(); ++i)
        {
            Engine* engine = engines[i];
            if (started[i] && WaitUntil([&] { return engine->events.connected > connectedBefore[i]; }))
                engine->node.DoLogin(engine->nickname, L"");
        }
        int ok = 0;
        for (size_t i = 0; i < engines.size(); ++i)
        {
            Engine* engine = engines[i];
            if (started[i] && WaitUntil([&] { return engine->events.accepted > acceptedBefore[i]; }))
                ++ok;
        }
        return ok;
    }

    bool Join(Engine& engine)
    {
        const int before = engine.events.joined;
        std::wstring channel = L"/soak" + std::to_wstring(m_rng() % CHANNELS) + L"/";
        if (engine.role != PLAIN)
            channel = engine.role == TALKER ? TALK_CHANNEL : FILES_CHANNEL;
        return engine.node.DoJoinChannel(channel, L"", L"", L"") &&
               WaitUntil([&] { return engine.events.joined > before; });
    }

    // One round: every engine does one thing picked at random; the ones
    // that dropped their connection come back together at the end.
    bool Round()
    {
        bool ok = true;
        std::vector<Engine*> dropped;
        BeginTalk(m_round);
        MoveFile(m_round);
        ++m_round;
        for (auto& engine : m_engines)
        {
            if (engine->role != PLAIN)
                continue;
            switch (m_rng() % 5)
            {
            case 0:
                ok = engine->node.DoChannelMessage(L"round message") && ok;
                break;
            case 1:
            {
                const int before = engine->events.left;
                ok = engine->node.DoLeaveChannel() && WaitUntil([&] { return engine->events.left > before; }) && ok;
                ok = Join(*engine) && ok;
                break;
            }
            case 2:
                // Gone without a logout.
                engine->node.Disconnect();
                dropped.push_back(engine.get());
                break;
            case 3:
                ok = engine->node.DoChangeStatus(1, L"away") && ok;
                break;
            default:
                ok = engine->node.DoPing() && ok;
                break;
            }
        }
        ok = ConnectAll(dropped) == static_cast<int>(dropped.size()) && ok;
        for (Engine* engine : dropped)
            ok = Join(*engine) && ok;
        EndTalk();
        return ok;
    }

    // One talker talks through a round; every other talker must hear it
    // start, and stop by the next round (the end of a talk is heard only
    // after a moment of silence, which the round's other work fills).
    void BeginTalk(int round)
    {
        FinishTalk();
        const std::vector<Engine*> talkers = Of(TALKER);
        if (talkers.size() < 2)
            return;
        m_talk.speaker = talkers[static_cast<size_t>(round) % talkers.size()];
        m_talk.id = m_talk.speaker->node.GetUserID();
        for (Engine* listener : talkers)
        {
            if (listener != m_talk.speaker)
                m_talk.listeners.push_back({listener, listener->events.Talked(m_talk.id, false),
                                            listener->events.Talked(m_talk.id, true)});
        }
        m_talk.speaker->node.StartTransmitting();
    }

    void EndTalk()
    {
        if (m_talk.speaker == nullptr)
            return;
        for (const Talk::Listener& l : m_talk.listeners)
        {
            const bool heard = WaitUntil([&] { return l.engine->events.Talked(m_talk.id, false) > l.started; });
            (heard ? m_talksHeard : m_talksMissed) += 1;
        }
        m_talk.speaker->node.StopTransmitting();
    }

    void FinishTalk()
    {
        for (const Talk::Listener& l : m_talk.listeners)
        {
            if (!WaitUntil([&] { return l.engine->events.Talked(m_talk.id, true) > l.stopped; }))
                ++m_talksMissed;
        }
        m_talk = Talk();
    }

    // One file engine uploads a file, the next one downloads it: the same bytes.
    void MoveFile(int round)
    {
        const std::vector<Engine*> movers = Of(FILES);
        if (movers.empty())
            return;
        Engine& uploader = *movers[static_cast<size_t>(round) % movers.size()];
        Engine& downloader = *movers[static_cast<size_t>(round + 1) % movers.size()];
        const std::string name = "up-" + m_options.name + "-" + std::to_string(round) + ".bin";
        const std::string bytes = PatternBytes(FILE_SIZES[static_cast<size_t>(round) % 6], m_options.seed * 1000u + round);
        bool ok = Upload(uploader, name, bytes);
        const std::string local = m_options.dir + "/down-" + name;
        std::string got;
        ok = ok && Download(downloader, name, local, true) && ReadFile(local, got) && got == bytes;
        (ok ? m_filesWhole : m_filesFailed) += 1;
        ::unlink(local.c_str());
    }

    bool Upload(Engine& engine, const std::string& name, const std::string& bytes)
    {
        const std::string path = m_options.dir + "/" + name;
        const int before = engine.events.transfersCompleted + engine.events.transfersFailed;
        const int completed = engine.events.transfersCompleted;
        const bool ok = WriteFile(path, bytes) && engine.node.DoSendFile(Wide(path), FILES_CHANNEL) &&
                        WaitUntil([&] {
                            return engine.events.transfersCompleted + engine.events.transfersFailed > before;
                        }) &&
                        engine.events.transfersCompleted > completed;
        ::unlink(path.c_str());
        return ok;
    }

    // Starts a download; with `wait`, true once it completed.
    bool Download(Engine& engine, const std::string& name, const std::string& local, bool wait)
    {
        const int before = engine.events.transfersCompleted + engine.events.transfersFailed;
        const int completed = engine.events.transfersCompleted;
        if (!engine.node.DoRecvFile(Wide(local), Wide(name), FILES_CHANNEL))
            return false;
        return !wait || (WaitUntil([&] {
                             return engine.events.transfersCompleted + engine.events.transfersFailed > before;
                         }) &&
                         engine.events.transfersCompleted > completed);
    }

    // A large file is stored, then its download starts: the daemon may be
    // killed while it comes.
    void StartLargeDownload()
    {
        const std::vector<Engine*> movers = Of(FILES);
        if (movers.empty())
            return;
        const std::string name = "large-" + m_options.name + ".bin";
        m_large = PatternBytes(LARGE_FILE_SIZE, m_options.seed);
        m_largeLocal = m_options.dir + "/down-" + name;
        if (!Upload(*movers[0], name, m_large) || !Download(*movers.back(), name, m_largeLocal, false))
            ++m_filesFailed;
    }

    // After the kill: the download folder holds whole, identical files only
    // (the large download, if it was whole in time); how many others stay.
    int PartialDownloads()
    {
        for (Engine* engine : Of(FILES))
            engine->node.Disconnect(); // its transfers end, and their files are settled
        int partial = 0;
        DIR* dir = ::opendir(m_options.dir.c_str());
        if (dir == nullptr)
            return 1;
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string bytes;
            if (m_options.dir + "/" + name != m_largeLocal || !ReadFile(m_largeLocal, bytes) || bytes != m_large)
                ++partial;
        }
        ::closedir(dir);
        return partial;
    }

    std::vector<Engine*> Of(Role role) const
    {
        std::vector<Engine*> engines;
        for (const auto& engine : m_engines)
        {
            if (engine->role == role && engine->node.IsLoggedIn())
                engines.push_back(engine.get());
        }
        return engines;
    }

    // The talkers' sound system on the virtual device; the others have none.
    bool InitSound(Engine& engine)
    {
        if (engine.role != TALKER)
            return engine.node.InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, BAND_MODE, 1, 5, 2);
        VirtualSoundDevice& device = VirtualSoundDevice::Get();
        // The device's plain capture: it never runs out, as a file would in a
        // long soak. Talking is sending, whatever the sound.
        return engine.node.InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device.DuplexDevice(),
                                           device.DuplexDevice(), BAND_MODE, 1, 5, 2);
    }

    int Run()
    {
        int failures = 0;
        const int fdsBefore = CountEntries("/proc/self/fd");
        const int threadsBefore = CountThreads();

        std::vector<Engine*> all;
        for (int i = 0; i < m_options.clients; ++i)
        {
            const Role role = i < m_options.talkers ? TALKER : i < m_options.talkers + m_options.files ? FILES : PLAIN;
            m_engines.emplace_back(new Engine(m_reactor, L"soak-" + Wide(m_options.name) + L"-" + std::to_wstring(i), role));
            if (!InitSound(*m_engines.back()))
                ++failures;
            all.push_back(m_engines.back().get());
        }
        int connected = ConnectAll(all);
        for (Engine* engine : all)
            failures += Join(*engine) ? 0 : 1;
        for (int round = 0; round < m_options.rounds; ++round)
            failures += Round() ? 0 : 1;
        FinishTalk();
        StartLargeDownload();
        Say("READY " + std::to_string(connected) + " " + std::to_string(m_talksHeard) + " " +
            std::to_string(m_talksMissed) + " " + std::to_string(m_filesWhole) + " " + std::to_string(m_filesFailed));
        if (connected != m_options.clients || m_talksMissed > 0 || m_filesFailed > 0)
            ++failures;

        if (!Expect("KILLED"))
            return 2;
        // Every engine hears of the lost server by itself.
        int lost = 0;
        for (Engine* engine : all)
        {
            if (WaitUntil([&] { return engine->events.lost > 0 && !engine->node.IsConnected(); }))
                ++lost;
        }
        const int partial = PartialDownloads();
        Say("LOST " + std::to_string(lost) + " " + std::to_string(partial));
        if (lost != m_options.clients || partial > 0)
            ++failures;

        if (!Expect("RESTARTED"))
            return 2;
        connected = ConnectAll(all);
        for (Engine* engine : all)
            failures += Join(*engine) ? 0 : 1;
        Say("BACK " + std::to_string(connected));
        if (connected != m_options.clients)
            ++failures;

        for (auto& engine : m_engines)
        {
            engine->node.Disconnect();
            engine->node.CloseSoundSystem();
        }
        m_engines.clear();
        // Threads that were told to end may take a moment to be gone.
        WaitUntil([&] { return CountThreads() <= threadsBefore; }, std::chrono::milliseconds(5000));
        const int fdsAfter = CountEntries("/proc/self/fd");
        const int threadsAfter = CountThreads();
        Say("RESULT " + std::to_string(fdsBefore) + " " + std::to_string(fdsAfter) + " " +
            std::to_string(threadsBefore) + " " + std::to_string(threadsAfter));
        if (fdsAfter != fdsBefore || threadsAfter != threadsBefore)
            ++failures;
        return failures == 0 ? 0 : 1;
    }

private:
    static void Say(const std::string& line)
    {
        std::cout << line << std::endl;
    }

    static bool Expect(const std::string& word)
    {
        std::string line;
        return static_cast<bool>(std::getline(std::cin, line)) && line == word;
    }

    Options m_options;
    ACE_Reactor* m_reactor;
    std::mt19937 m_rng;
    std::vector<std::unique_ptr<Engine>> m_engines;
    struct Talk
    {
        struct Listener
        {
            Engine* engine;
            int started;
            int stopped;
        };
        Engine* speaker = nullptr;
        int id = 0;
        std::vector<Listener> listeners;
    };

    int m_round = 0;
    Talk m_talk;
    int m_talksHeard = 0;
    int m_talksMissed = 0;
    int m_filesWhole = 0;
    int m_filesFailed = 0;
    std::string m_large;
    std::string m_largeLocal;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port")
            options.tcpPort = std::atoi(value);
        else if (key == "--udp")
            options.udpPort = std::atoi(value);
        else if (key == "--clients")
            options.clients = std::atoi(value);
        else if (key == "--rounds")
            options.rounds = std::atoi(value);
        else if (key == "--seed")
            options.seed = static_cast<unsigned>(std::atoi(value));
        else if (key == "--name")
            options.name = value;
        else if (key == "--talkers")
            options.talkers = std::atoi(value);
        else if (key == "--files")
            options.files = std::atoi(value);
        else if (key == "--dir")
            options.dir = value;
        else
            return false;
    }
    return options.tcpPort > 0 && options.udpPort > 0 && options.clients > 0 && options.rounds >= 0 &&
           options.talkers >= 0 && options.files >= 0 && options.talkers + options.files <= options.clients &&
           (options.files == 0 || !options.dir.empty());
}

} // namespace

int main(int argc, char** argv)
{
    MakePrivateSharedMemory();
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::cerr << "usage: client_soak --port <tcp> --udp <udp> [--clients n] [--rounds n] [--seed n] [--name w]"
                     " [--talkers n] [--files n --dir <folder>]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (options.talkers > 0)
    {
        // Before anything starts the sound system, which lists the devices once.
        VirtualSoundDevice& device = VirtualSoundDevice::Get();
        if (!device.Ready())
        {
            std::cerr << "client_soak: no virtual sound device: " << device.Error() << "\n";
            return 2;
        }
        // The sound library starts, and lists the devices, before the
        // descriptors and threads are counted: what it keeps for the process
        // is no engine's. (It starts on a thread of its own, and this waits.)
        if (device.DuplexDevice() < 0)
        {
            std::cerr << "client_soak: the sound library lists no virtual device\n";
            return 2;
        }
    }
    ACE::init();
    int status = 0;
    {
        std::unique_ptr<ACE_Reactor> reactor(velmoran::client::CreateClientReactor());
        std::thread loop([&] {
            reactor->owner(ACE_OS::thr_self());
            reactor->run_reactor_event_loop();
        });
        {
            Soak soak(options, reactor.get());
            status = soak.Run();
        }
        reactor->end_reactor_event_loop();
        loop.join();
    }
    ACE::fini();
    return status;
}
