// One process of the client soak: many client engines (sound system 0) on
// one engine reactor against a running velmorand on 127.0.0.1. Driven by
// client_soak.py through standard input and output:
//   it prints "READY <connected>" after logging in, joining, messaging,
//     leaving and dropping connections abruptly for a number of rounds;
//   on "KILLED" (the daemon is gone) it prints "LOST <reported>";
//   on "RESTARTED" it reconnects every engine and prints "BACK <connected>";
//   then it closes every engine and prints
//     "RESULT <fds before> <fds after> <threads before> <threads after>".
// Every wait is bounded; the exit status is 0 only when every step held.

#include "client/ClientNode.h"
#include "client/ClientReactor.h"
#include "client/SoundProperties.h"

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
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmoran::client::ClientNode;
using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds STEP_LIMIT(15000);
const int CHANNELS = 3;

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

    void OnUserTalking(int) override {}
    void OnUserStoppedTalking(int) override {}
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
    void OnFileTransferCompleted(int) override {}
    void OnFileTransferFailed(int, int) override {}
    void OnUserAudioData(int, int, const int16_t*, int) override {}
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

struct Engine
{
    Engine(ACE_Reactor* reactor, const std::wstring& name) : node(L"3.0.0.1", reactor, &events), nickname(name) {}

    Counter events;
    ClientNode node;
    std::wstring nickname;
};

struct Options
{
    int tcpPort = 0;
    int udpPort = 0;
    int clients = 10;
    int rounds = 20;
    unsigned seed = 1;
    std::string name = "w";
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
        const std::wstring channel = L"/soak" + std::to_wstring(m_rng() % CHANNELS) + L"/";
        return engine.node.DoJoinChannel(channel, L"", L"", L"") &&
               WaitUntil([&] { return engine.events.joined > before; });
    }

    // One round: every engine does one thing picked at random; the ones
    // that dropped their connection come back together at the end.
    bool Round()
    {
        bool ok = true;
        std::vector<Engine*> dropped;
        for (auto& engine : m_engines)
        {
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
        return ok;
    }

    int Run()
    {
        int failures = 0;
        const int fdsBefore = CountEntries("/proc/self/fd");
        const int threadsBefore = CountThreads();

        std::vector<Engine*> all;
        for (int i = 0; i < m_options.clients; ++i)
        {
            m_engines.emplace_back(
                new Engine(m_reactor, L"soak-" + std::wstring(m_options.name.begin(), m_options.name.end()) + L"-" +
                                          std::to_wstring(i)));
            if (!m_engines.back()->node.InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2))
                ++failures;
            all.push_back(m_engines.back().get());
        }
        int connected = ConnectAll(all);
        for (Engine* engine : all)
            failures += Join(*engine) ? 0 : 1;
        for (int round = 0; round < m_options.rounds; ++round)
            failures += Round() ? 0 : 1;
        Say("READY " + std::to_string(connected));
        if (connected != m_options.clients)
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
        Say("LOST " + std::to_string(lost));
        if (lost != m_options.clients)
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
        else
            return false;
    }
    return options.tcpPort > 0 && options.udpPort > 0 && options.clients > 0 && options.rounds >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::cerr << "usage: client_soak --port <tcp> --udp <udp> [--clients n] [--rounds n] [--seed n] [--name w]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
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
