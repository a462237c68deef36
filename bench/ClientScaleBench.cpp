// client_scale_bench: the client at the size of a full server, in process
// and without a terminal.
//
// Login burst: a scripted server on 127.0.0.1 sends the root, N channels
// and then N users (N = 100, 500, 1000, 2000). Measured until the last
// message is taken in: through the flat library with the example client's
// dialog (until its Channels page lists every channel and user), and the
// engine alone as the baseline (a flat instance whose host window only
// counts the messages). Wall time and process CPU, in all and per item.
//
// Members: a channel of 5, 100 and 250 members who never talk, on the
// virtual sound device: threads, open files and CPU once they are
// announced, the time from the join to the page listing them, and the
// slowest answer to a user's query meanwhile.
//
// Line mode (`lines`): cevrola --lines as a child process on the virtual
// sound device takes a login burst of N channels and N users behind a
// reader that stays away 2 s and then reads 1 KiB every 2 ms, as a slow
// terminal would, against a reader that takes everything at once: the time
// from the first line sent to the last add printed, the events lost (must be
// 0) and the program's peak memory.
//
// Own channel (`own`): 2,000 and 20,000 members announced in the channel the
// client is in, on the virtual sound device, through the flat library to a
// host window that counts the adds: the time from the first line to the
// last add at the host, and the growth of the process's resident memory per
// member. Goals: every add at the host within 5 s, at most 5 KB a member.
//
// Peers (`peers`): the engine alone (no sound, no host) joined to /room/
// while 2,000, 5,000 and 20,000 members are announced there, with
// forward-to-all off (the client sends its voice to each member itself, so
// it keeps a target per member) against forward-to-all on (one packet to the
// server) in the same run: the time from the first line to the last add, per
// member, median of 5 rounds (on and off in turn); its growth from the
// smallest size and the ratio off/on at each size. Goal: the voice route adds
// no growth of its own: with forward-to-all off, the time per member at the
// largest size within 1.5 times that with it on. (The rest of a member's
// cost, which both share, is the add path's and shows in the growth with it
// on.)
//
// Chain (`chain`): a chain of channels 1,000 deep (each the only sub-channel
// of the one before) through the flat library with the example client's
// dialog, until its Channels page lists them all, against 1,000 channels side
// by side under the root as the baseline. Goal: the chain shown within 1 s.
//
// Pages in line mode (`pages [members ...]`): cevrola --lines as a child
// process on the virtual sound device, its Channels page shown: 2,000, 5,000
// and 20,000 members (or the counts given) announced in its channel, until
// the last add is printed, median of 3 rounds (time, the time per member and
// from the first add printed to the last, the program's CPU less its idle
// rate, its resident memory grown per member), and each size's time and CPU
// per member against the smallest's; a chain of channels 1,000 deep and 1,000
// side by side, until the page printed lists the last. Goals: 20,000 members
// within 5 s at most 5 KB each; the chain within 2 s.
//
// Voice (`voice`): the client transmits on the virtual sound device in its
// channel while 20,000 members are announced, into its own channel and into
// another: the gaps between its voice datagrams at the server during the
// burst against the packet interval of a quiet spell before it. Goal: no gap
// above two intervals.
//
// Counted (`counted members`): one burst of `members` into the own channel
// as in `own`, for callgrind (valgrind --tool=callgrind --separate-threads=yes
// ): the counts are dumped as the first line goes out ("setup"), at the last
// add at the host ("burst"), and after the 4 s in which the engine ends its
// hellos to the members ("settled"). Counts, unlike
// seconds, do not move with the machine's load, so sizes compare per member.
//
// Talkers: a channel of 8, 120 and 250 members on the virtual sound device,
// all starting to talk in the same moment (half a second of voice each, from
// the server's address), through the flat library to a host window that
// notes the talking messages: the time to the last member's talking message,
// how many were told, and the threads and open files before and at the peak.
#include "handheld/CevrolaProcess.h"
#include "client/ClientNode.h"
#include "client/SoundProperties.h"
#include "flat/LoginBurstSupport.h"
#include "support/PrivateSharedMemory.h"
#include "support/VirtualSoundDevice.h"
#include "core/PacketLayout.h"
#include "core/PacketLayout.h"

#include "handheld/CevrolaDlg.h"
#include "handheld/Engine.h"
#include "handheld/resource.h"
#include "platform/AfxWin.h"
#include "platform/WinUser.h"

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif
#endif
#if !defined(CALLGRIND_DUMP_STATS_AT)
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using flattest::LoginBurst;

const int SIZES[] = {100, 500, 1000, 2000};
const int ROUNDS = 5;
const int MEMBER_COUNTS[] = {5, 100, 250};
const int TALKER_COUNTS[] = {8, 120, 250};
const std::chrono::seconds TALKERS_LIMIT(30);
const double TALKERS_GOAL_SECONDS = 2.0; // 120 members starting at once all heard
const std::chrono::seconds BURST_LIMIT(120);
const std::chrono::seconds MEMBERS_LIMIT(60);
const std::chrono::milliseconds QUERY_EVERY(5);
const LONG SOUNDSYSTEM_NONE = 0;
const LONG SOUNDSYSTEM_ALSA = 3;

// Goals.
const double LINEAR_LIMIT = 1.5;  // cost per item at the largest size against the smallest
const double DIALOG_LIMIT = 2.0;  // the dialog's time against the engine's alone
const double FULL_SERVER_SECONDS = 1.0;
const int CHAIN_DEPTH = 1000;
const double CHAIN_GOAL_SECONDS = 1.0;
const int OWN_COUNTS[] = {2000, 20000};
const std::chrono::seconds OWN_LIMIT(120);
const double OWN_GOAL_SECONDS = 5.0;
const double OWN_GOAL_KB = 5.0;
const int PEER_COUNTS[] = {2000, 5000, 20000};
const int PEER_ROUNDS = 5;
const std::chrono::seconds PEER_LIMIT(120);
const double PEER_ROUTE_LIMIT = 1.5; // forward-to-all off against on, per member at the largest size
const int VOICE_BURST_MEMBERS = 20000;
const std::chrono::milliseconds VOICE_QUIET(3000);
// The announced members' UDP ports, one each from here. The client hellos
// every member twice a second, so 20,000 of them must stay below the range
// the system hands out for port 0 (32768 up): there the hellos landed on
// other programs' sockets, tests' and benchmarks' listeners and servers.
const int MEMBER_PORT_BASE = 10000;
const double VOICE_GAP_LIMIT = 2.0; // packet intervals

std::string LoadAverage()
{
    char text[64] = "";
    if (FILE* in = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, in))
            text[0] = '\0';
        std::fclose(in);
    }
    std::string load(text);
    const size_t third = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
    return third == std::string::npos ? load : load.substr(0, third);
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int CountEntries(const char* directory)
{
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count;
}

// Serves this thread's messages (the engine's events come as sends) until
// `done` holds or the limit passes; `done` is asked after each wake-up.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const DWORD self = GetCurrentThreadId();
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    // Only bounds the wait: the condition is asked whenever a message came.
    std::thread ticker([&] {
        std::unique_lock<std::mutex> held(lock);
        while (!stop) {
            PostThreadMessageW(self, WM_NULL, 0, 0);
            wake.wait_for(held, std::chrono::milliseconds(100));
        }
    });
    const Clock::time_point end = Clock::now() + limit;
    bool ok = done();
    while (!ok && Clock::now() < end) {
        WaitMessage();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        ok = done();
    }
    {
        std::lock_guard<std::mutex> held(lock);
        stop = true;
    }
    wake.notify_all();
    ticker.join();
    return ok;
}

void ServeMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

bool Connect(LONG handle, clienttest::FakeServer& server, LONG soundSystem, LONG input, LONG output)
{
    return KIV_LaunchSoundSystem(handle, soundSystem, input, output, 16000, 4, FALSE) &&
           KIV_Connect(handle, L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0) &&
           flattest::WelcomeClient(server, ServeMessages) &&
           PumpUntil([handle] { return KIV_IsConnected(handle) != FALSE; }, std::chrono::milliseconds(10000));
}

// The engine alone: a host window that counts the additions and nothing more.
struct CountingHost
{
    static LRESULT CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_KIVVOIP_ADDCHANNEL || message == WM_KIVVOIP_ADDUSER) {
            ++s_added;
            return 1;
        }
        return message >= WM_USER ? 1 : DefWindowProcW(hWnd, message, wParam, lParam);
    }
    static int s_added;
};
int CountingHost::s_added = 0;

HWND MakeCountingWindow()
{
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &CountingHost::Proc;
        wc.lpszClassName = L"ScaleBenchHost";
        return RegisterClassW(&wc);
    }();
    (void)atom;
    return CreateWindowExW(0, L"ScaleBenchHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                           nullptr);
}

struct Cost
{
    double seconds = -1;  // below 0: not all taken in within the limit
    double cpu = 0;
};

// Sends the burst from another thread, pumping until `done`.
Cost TimeBurst(clienttest::FakeServer& server, int size, const std::function<bool()>& done)
{
    const std::string lines = LoginBurst::ChannelLines(size) + LoginBurst::UserLines(size, size);
    const double cpu0 = CpuSeconds();
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { server.SendRaw(lines); });
    const bool ok = PumpUntil(done, BURST_LIMIT);
    Cost cost;
    cost.seconds = ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
    cost.cpu = CpuSeconds() - cpu0;
    sender.join();
    return cost;
}

Cost EngineAlone(int size)
{
    clienttest::FakeServer server;
    HWND host = MakeCountingWindow();
    LONG handle = 0;
    Cost cost;
    if (KIV_InitVoIP(host, FALSE, &handle) && Connect(handle, server, SOUNDSYSTEM_NONE, -1, -1)) {
        CountingHost::s_added = 0;
        cost = TimeBurst(server, size, [size] { return CountingHost::s_added == 2 * size + 1; });
    }
    KIV_CloseVoIP(handle);
    DestroyWindow(host);
    return cost;
}

HWND ChannelsControl(CCevrolaDlg& dlg, int id)
{
    return ::GetDlgItem(dlg.m_channelsDlg.m_hWnd, id);
}

Cost WithDialog(int size)
{
    clienttest::FakeServer server;
    Cost cost;
    CCevrolaDlg dlg;
    if (dlg.Create(IDD_CEVROLA_DIALOG) && Connect(g_nEngineInstance, server, SOUNDSYSTEM_NONE, -1, -1)) {
        const HWND channels = ChannelsControl(dlg, IDC_CHANNELS);
        // The users are in other channels than the own: the page has taken
        // them in once it knows every one.
        cost = TimeBurst(server, size, [&] {
            return SendMessageW(channels, LB_GETCOUNT, 0, 0) == size + 1 &&
                   dlg.m_channelsDlg.GetAnnouncedUserCount() == static_cast<size_t>(size);
        });
    }
    dlg.DestroyWindow();
    g_nEngineInstance = 0;
    return cost;
}

Cost Median(std::vector<Cost> costs)
{
    std::sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) { return a.seconds < b.seconds; });
    for (const Cost& c : costs) {
        if (c.seconds < 0)
            return c;
    }
    return costs[costs.size() / 2];
}

const char* Verdict(bool met)
{
    return met ? "met" : "NOT MET";
}

bool LoginBursts()
{
    std::printf("login burst: the root, N channels, then N users; median of %d rounds\n", ROUNDS);
    std::printf("%6s %6s | %10s %10s %9s | %10s %10s %9s | %6s %6s\n", "N", "items", "engine ms", "cpu ms",
                "us/item", "dialog ms", "cpu ms", "us/item", "ratio", "cpu");
    struct Row
    {
        int size;
        Cost engine;
        Cost dialog;
    };
    std::vector<Row> rows;
    for (int size : SIZES) {
        std::vector<Cost> engine;
        std::vector<Cost> dialog;
        for (int round = 0; round < ROUNDS; ++round) {
            engine.push_back(EngineAlone(size));
            dialog.push_back(WithDialog(size));
        }
        Row row{size, Median(engine), Median(dialog)};
        rows.push_back(row);
        const double items = 2.0 * size + 1;
        if (row.engine.seconds < 0 || row.dialog.seconds < 0) {
            std::printf("%6d %6.0f | not taken in within %lld s\n", size, items,
                        static_cast<long long>(BURST_LIMIT.count()));
            continue;
        }
        std::printf("%6d %6.0f | %10.1f %10.1f %9.1f | %10.1f %10.1f %9.1f | %6.2f %6.2f\n", size, items,
                    row.engine.seconds * 1e3, row.engine.cpu * 1e3, row.engine.seconds * 1e6 / items,
                    row.dialog.seconds * 1e3, row.dialog.cpu * 1e3, row.dialog.seconds * 1e6 / items,
                    row.dialog.seconds / row.engine.seconds, row.dialog.cpu / row.engine.cpu);
        std::fflush(stdout);
    }
    for (const Row& row : rows) {
        if (row.engine.seconds < 0 || row.dialog.seconds < 0) {
            std::printf("verdict: NOT MET (a burst was not taken in)\n");
            return false;
        }
    }
    const Row& smallest = rows.front();
    const Row& largest = rows.back();
    auto perItem = [](const Cost& c, int size) { return c.seconds / (2.0 * size + 1); };
    const double growth = perItem(largest.dialog, largest.size) / perItem(smallest.dialog, smallest.size);
    const double cpuGrowth =
        (largest.dialog.cpu / (2.0 * largest.size + 1)) / (smallest.dialog.cpu / (2.0 * smallest.size + 1));
    // What the dialog adds is judged in CPU time: the wall times of bursts
    // this short move with the other load on the machine.
    double worstRatio = 0;
    double worstWallRatio = 0;
    for (const Row& row : rows) {
        worstRatio = std::max(worstRatio, row.dialog.cpu / row.engine.cpu);
        worstWallRatio = std::max(worstWallRatio, row.dialog.seconds / row.engine.seconds);
    }
    double fullServer = -1;
    for (const Row& row : rows) {
        if (row.size == 1000)
            fullServer = row.dialog.seconds;
    }
    const bool linear = growth <= LINEAR_LIMIT;
    const bool light = worstRatio <= DIALOG_LIMIT;
    const bool prompt = fullServer >= 0 && fullServer <= FULL_SERVER_SECONDS;
    std::printf("verdict: cost per item at N=%d is %.2f times that at N=%d (cpu %.2f; goal at most %.1f): %s\n",
                largest.size, growth, smallest.size, cpuGrowth, LINEAR_LIMIT, Verdict(linear));
    std::printf("verdict: the dialog takes at most %.2f times the engine's CPU alone (wall time %.2f; goal at most %.1f): "
                "%s\n",
                worstRatio, worstWallRatio, DIALOG_LIMIT, Verdict(light));
    std::printf("verdict: 1000 channels and 1000 users taken in and shown in %.3f s (goal within %.1f s): %s\n",
                fullServer, FULL_SERVER_SECONDS, Verdict(prompt));
    return linear && light && prompt;
}

// The device ids of the virtual device's capture and playback.
bool FindDevices(LONG handle, LONG& input, LONG& output)
{
    input = output = -1;
    auto find = [handle](bool capture, const char* name) {
        const LONG count = capture ? KIV_GetInputDevicesCount(handle, SOUNDSYSTEM_ALSA)
                                   : KIV_GetOutputDevicesCount(handle, SOUNDSYSTEM_ALSA);
        const std::wstring wanted(name, name + std::strlen(name));
        for (LONG i = 0; i < count; ++i) {
            KIV_SoundDevice device{};
            const BOOL ok = capture ? KIV_GetInputDevice(handle, SOUNDSYSTEM_ALSA, i, &device)
                                    : KIV_GetOutputDevice(handle, SOUNDSYSTEM_ALSA, i, &device);
            if (ok && wanted == device.szDeviceName)
                return device.nDeviceID;
        }
        return LONG(-1);
    };
    input = find(true, VirtualSoundDevice::CAPTURE_NAME);
    output = find(false, VirtualSoundDevice::PLAYBACK_NAME);
    return input >= 0 && output >= 0;
}

static_assert(MEMBER_PORT_BASE + VOICE_BURST_MEMBERS <= 32768, "members' ports below the ephemeral range");

std::string MembersLines(int members, const std::string& channel = "/room/")
{
    std::string lines;
    for (int i = 0; i < members; ++i)
        lines += "adduser userid=" + std::to_string(LoginBurst::FIRST_USER_ID + i) + " nickname=\"m" +
                 std::to_string(i) + "\" address=\"127.0.0.1\" soundport=" + std::to_string(MEMBER_PORT_BASE + i) +
                 " channel=\"" + channel + "\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0"
                 " statusmessage=\"\" packetprotocol=7\r\n";
    return lines;
}

void Members(int members)
{
    clienttest::FakeServer server;
    CCevrolaDlg dlg;
    LONG input = -1;
    LONG output = -1;
    if (!dlg.Create(IDD_CEVROLA_DIALOG) || !FindDevices(g_nEngineInstance, input, output) ||
        !Connect(g_nEngineInstance, server, SOUNDSYSTEM_ALSA, input, output)) {
        std::printf("%8d | the client did not connect on the virtual device\n", members);
        dlg.DestroyWindow();
        g_nEngineInstance = 0;
        return;
    }
    const HWND users = ChannelsControl(dlg, IDC_USERS);
    server.SendRaw("addchannel channel=\"/\" channelid=1\r\naddchannel channel=\"/room/\" channelid=2\r\n"
                   "joined channel=\"/room/\" channelid=2\r\n");
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    const int threads0 = CountEntries("/proc/self/task");
    const int files0 = CountEntries("/proc/self/fd");

    std::atomic<bool> stop(false);
    std::atomic<long long> slowest(0);
    std::thread user([&] {
        while (!stop.load()) {
            const Clock::time_point asked = Clock::now();
            SendMessageW(users, LB_GETCOUNT, 0, 0);
            const long long took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
            slowest.store(std::max(slowest.load(), took));
            std::this_thread::sleep_for(QUERY_EVERY);
        }
    });
    const double cpu0 = CpuSeconds();
    const Clock::time_point start = Clock::now();
    server.SendRaw(MembersLines(members));
    const bool listed = PumpUntil([&] { return SendMessageW(users, LB_GETCOUNT, 0, 0) == members; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(MEMBERS_LIMIT));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What a second of silence costs on top.
    PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
    const double cpu = CpuSeconds() - cpu0;
    const int threads = CountEntries("/proc/self/task");
    const int files = CountEntries("/proc/self/fd");
    stop.store(true);
    std::atomic<bool> joined(false);
    std::thread waiter([&] {
        user.join();
        joined.store(true);
    });
    PumpUntil([&] { return joined.load(); }, std::chrono::milliseconds(10000));
    waiter.join();

    if (listed)
        std::printf("%8d | %7d -> %4d | %7d -> %4d | %8.0f | %10.3f | %8lld\n", members, threads0, threads, files0,
                    files, cpu * 1e3, seconds, slowest.load());
    else
        std::printf("%8d | %7d -> %4d | %7d -> %4d | %8.0f | not listed within %lld s | %8lld\n", members, threads0,
                    threads, files0, files, cpu * 1e3, static_cast<long long>(MEMBERS_LIMIT.count()), slowest.load());
    std::fflush(stdout);
    dlg.DestroyWindow();
    g_nEngineInstance = 0;
}

// ---- a deep chain of channels ----

std::string ChainLines(int depth, bool nested)
{
    std::string lines = "addchannel channel=\"/\" channelid=1\r\n";
    std::string path = "/";
    for (int i = 0; i < depth; ++i) {
        const std::string name = "c" + std::to_string(i);
        const std::string channel = nested ? path + name + "/" : "/" + name + "/";
        if (nested)
            path = channel;
        lines += "addchannel channel=\"" + channel + "\" channelid=" + std::to_string(2 + i) + "\r\n";
    }
    return lines;
}

// The lines as a burst, until the dialog's Channels page lists them all.
Cost ChannelsShown(const std::string& lines, int rows)
{
    clienttest::FakeServer server;
    Cost cost;
    CCevrolaDlg dlg;
    if (dlg.Create(IDD_CEVROLA_DIALOG) && Connect(g_nEngineInstance, server, SOUNDSYSTEM_NONE, -1, -1)) {
        const HWND channels = ChannelsControl(dlg, IDC_CHANNELS);
        const double cpu0 = CpuSeconds();
        const Clock::time_point start = Clock::now();
        std::thread sender([&] { server.SendRaw(lines); });
        const bool ok = PumpUntil([&] { return SendMessageW(channels, LB_GETCOUNT, 0, 0) == rows; }, BURST_LIMIT);
        cost.seconds = ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
        cost.cpu = CpuSeconds() - cpu0;
        sender.join();
    }
    dlg.DestroyWindow();
    g_nEngineInstance = 0;
    return cost;
}

bool DeepChain()
{
    std::vector<Cost> chain, flat;
    for (int round = 0; round < ROUNDS; ++round) {
        flat.push_back(ChannelsShown(ChainLines(CHAIN_DEPTH, false), CHAIN_DEPTH + 1));
        chain.push_back(ChannelsShown(ChainLines(CHAIN_DEPTH, true), CHAIN_DEPTH + 1));
    }
    const Cost c = Median(chain), f = Median(flat);
    std::printf("%22s | %10s | %10s\n", "", "shown s", "cpu s");
    std::printf("%22s | %10.3f | %10.3f\n", "side by side (base)", f.seconds, f.cpu);
    std::printf("%22s | %10.3f | %10.3f\n", "a chain", c.seconds, c.cpu);
    const bool met = c.seconds >= 0 && f.seconds > 0 && c.seconds <= CHAIN_GOAL_SECONDS;
    if (c.seconds >= 0 && f.seconds > 0)
        std::printf("the chain takes %.2f times the time of the channels side by side (cpu %.2f)\n",
                    c.seconds / f.seconds, f.cpu > 0 ? c.cpu / f.cpu : 0.0);
    std::printf("verdict: a chain %d deep shown within %.0f s: %s\n", CHAIN_DEPTH, CHAIN_GOAL_SECONDS, Verdict(met));
    return met;
}

// ---- members of the own channel ----

long ResidentKiB()
{
    long kib = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kib = std::atol(line + 6);
        }
        std::fclose(status);
    }
    return kib;
}

struct OwnRun
{
    bool connected = false;
    double seconds = -1; // first line to the last add at the host; below 0: not all came
    int added = 0;
    double kibPerMember = 0;
};

// Connected on the virtual device, joined to /room/, then the members.
OwnRun OwnChannel(int members)
{
    OwnRun run;
    clienttest::FakeServer server;
    HWND host = MakeCountingWindow();
    LONG handle = 0;
    LONG input = -1;
    LONG output = -1;
    if (KIV_InitVoIP(host, FALSE, &handle) && FindDevices(handle, input, output) &&
        Connect(handle, server, SOUNDSYSTEM_ALSA, input, output)) {
        run.connected = true;
        server.SendRaw("addchannel channel=\"/\" channelid=1\r\naddchannel channel=\"/room/\" channelid=2\r\n"
                       "joined channel=\"/room/\" channelid=2\r\n");
        CountingHost::s_added = 0;
        PumpUntil([] { return CountingHost::s_added == 2; }, std::chrono::milliseconds(10000));
        // The shared stream is held and the engine idle before the count.
        PumpUntil([] { return false; }, std::chrono::milliseconds(500));
        const std::string lines = MembersLines(members);
        const long before = ResidentKiB();
        CountingHost::s_added = 0;
        const Clock::time_point start = Clock::now();
        std::thread sender([&] { server.SendRaw(lines); });
        const bool all = PumpUntil([members] { return CountingHost::s_added >= members; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(OWN_LIMIT));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sender.join();
        // What the members hold once the engine has settled them.
        PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
        run.added = CountingHost::s_added;
        run.seconds = all ? seconds : -1;
        run.kibPerMember = double(ResidentKiB() - before) / members;
    }
    KIV_CloseVoIP(handle);
    DestroyWindow(host);
    return run;
}

bool OwnChannelMembers()
{
    std::printf("%8s | %10s | %8s | %12s | %12s\n", "members", "last add s", "added", "us/member", "KB/member");
    std::vector<std::pair<int, OwnRun>> runs;
    for (int members : OWN_COUNTS) {
        const OwnRun run = OwnChannel(members);
        runs.emplace_back(members, run);
        if (!run.connected) {
            std::printf("%8d | the client did not connect on the virtual device\n", members);
            continue;
        }
        std::printf("%8d | %9.2f%s | %8d | %12.1f | %12.2f\n", members, run.seconds < 0 ? double(OWN_LIMIT.count()) : run.seconds,
                    run.seconds < 0 ? "+" : " ", run.added, run.seconds < 0 ? -1.0 : run.seconds * 1e6 / members,
                    run.kibPerMember * 1.024);
        std::fflush(stdout);
    }
    bool met = true;
    for (const auto& entry : runs) {
        const OwnRun& run = entry.second;
        met = met && run.connected && run.seconds >= 0 && run.seconds <= OWN_GOAL_SECONDS &&
              run.kibPerMember * 1.024 <= OWN_GOAL_KB;
    }
    if (runs.size() == 2 && runs[0].second.seconds > 0 && runs[1].second.seconds > 0) {
        const double perSmall = runs[0].second.seconds / runs[0].first;
        const double perLarge = runs[1].second.seconds / runs[1].first;
        std::printf("time per member at %d is %.2f times that at %d; memory per member %.2f times\n", runs[1].first,
                    perLarge / perSmall, runs[0].first,
                    runs[0].second.kibPerMember > 0 ? runs[1].second.kibPerMember / runs[0].second.kibPerMember : 0.0);
    }
    std::printf("verdict: every add at the host within %.0f s, at most %.0f KB a member: %s\n", OWN_GOAL_SECONDS,
                OWN_GOAL_KB, Verdict(met));
    return met;
}

// ---- members of the own channel, each sent the voice by the client ----

// Counts the adds as they come; everything else is recorded as in the tests.
class AddCounter : public clienttest::RecordingListener
{
public:
    void OnAddUser(int, int) override { ++added; }
    std::atomic<int> added{0};
};

// The engine connected and in /room/, then the members; seconds from the
// first line to the last add (below 0: not all came, or no connection).
double PeerMembers(int members, bool forwardToAll)
{
    double seconds = -1;
    clienttest::FakeServer server;
    clienttest::ReactorThread reactor;
    AddCounter events;
    {
        velmoran::client::ClientNode node(L"3.0.0.1", reactor.Reactor(), &events);
        node.SetForwardToAll(forwardToAll);
        uint16_t port = 0;
        if (node.InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, 1, 1, 5, 2) &&
            node.Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0) &&
            clienttest::AnswerConnect(server, events, port)) {
            const std::string own = "userid=" + std::to_string(clienttest::OWN_ID) +
                                    " nickname=\"me\" address=\"127.0.0.1\" soundport=" + std::to_string(port) +
                                    " bandmode=1 framesize=320 encodedframesize=42 fpp=2";
            server.SendRaw("accepted " + own + "\r\naddchannel channel=\"/\" channelid=1\r\n"
                           "addchannel channel=\"/room/\" channelid=2\r\njoined channel=\"/room/\" channelid=2\r\n"
                           "adduser " + own + " channel=\"/room/\" channelid=2 statusmode=0 statusmessage=\"\""
                           " packetprotocol=7\r\n");
            if (WaitUntil([&] { return events.added.load() == 1; })) {
                const std::string lines = MembersLines(members);
                events.added = 0;
                const Clock::time_point start = Clock::now();
                std::thread sender([&] { server.SendRaw(lines); });
                const bool all = WaitUntil([&] { return events.added.load() >= members; },
                                                       std::chrono::duration_cast<std::chrono::milliseconds>(PEER_LIMIT));
                if (all)
                    seconds = std::chrono::duration<double>(Clock::now() - start).count();
                sender.join();
            }
        }
        node.Disconnect();
    }
    reactor.Stop();
    return seconds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

bool PeerRoute(const std::vector<int>& counts)
{
    std::printf("%8s | %10s | %10s | %12s | %12s | %7s\n", "members", "on s", "off s", "on us/member",
                "off us/member", "off/on");
    std::vector<std::pair<double, double>> perMember; // on, off
    bool complete = true;
    for (int members : counts) {
        std::vector<double> on, off;
        for (int round = 0; round < PEER_ROUNDS; ++round) {
            on.push_back(PeerMembers(members, true));
            off.push_back(PeerMembers(members, false));
        }
        const double onSeconds = Median(on);
        const double offSeconds = Median(off);
        if (*std::min_element(on.begin(), on.end()) < 0 || *std::min_element(off.begin(), off.end()) < 0) {
            std::printf("%8d | not every add came within %lld s (or no connection)\n", members,
                        static_cast<long long>(PEER_LIMIT.count()));
            complete = false;
            continue;
        }
        perMember.emplace_back(onSeconds * 1e6 / members, offSeconds * 1e6 / members);
        std::printf("%8d | %10.3f | %10.3f | %12.2f | %12.2f | %7.2f\n", members, onSeconds, offSeconds,
                    perMember.back().first, perMember.back().second, offSeconds / onSeconds);
        std::fflush(stdout);
    }
    if (!complete || perMember.size() != counts.size())
        return false;
    const double growthOn = perMember.back().first / perMember.front().first;
    const double growthOff = perMember.back().second / perMember.front().second;
    const int smallest = counts.front();
    const int largest = counts.back();
    std::printf("time per member at %d against %d: %.2f times with forward-to-all off, %.2f times on\n", largest,
                smallest, growthOff, growthOn);
    const double offOn = perMember.back().second / perMember.back().first;
    const bool met = offOn <= PEER_ROUTE_LIMIT;
    std::printf("verdict: per member at %d with forward-to-all off within %.1f times that with it on (%.2f): %s\n",
                largest, PEER_ROUTE_LIMIT, offOn, Verdict(met));
    return met;
}

// ---- the own channel's burst under callgrind ----

// Longer than the hellos a member is sent before it counts as silent.
const std::chrono::milliseconds COUNTED_SETTLE(4000);

bool CountedOwnBurst(int members)
{
    clienttest::FakeServer server;
    HWND host = MakeCountingWindow();
    LONG handle = 0;
    LONG input = -1;
    LONG output = -1;
    bool all = false;
    if (KIV_InitVoIP(host, FALSE, &handle) && FindDevices(handle, input, output) &&
        Connect(handle, server, SOUNDSYSTEM_ALSA, input, output)) {
        server.SendRaw("addchannel channel=\"/\" channelid=1\r\naddchannel channel=\"/room/\" channelid=2\r\n"
                       "joined channel=\"/room/\" channelid=2\r\n");
        CountingHost::s_added = 0;
        PumpUntil([] { return CountingHost::s_added == 2; }, std::chrono::milliseconds(10000));
        PumpUntil([] { return false; }, std::chrono::milliseconds(500));
        const std::string lines = MembersLines(members);
        CountingHost::s_added = 0;
        const Clock::time_point start = Clock::now();
        CALLGRIND_DUMP_STATS_AT("setup");
        std::thread sender([&] { server.SendRaw(lines); });
        all = PumpUntil([members] { return CountingHost::s_added >= members; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(OWN_LIMIT));
        CALLGRIND_DUMP_STATS_AT("burst");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        PumpUntil([] { return false; }, COUNTED_SETTLE);
        CALLGRIND_DUMP_STATS_AT("settled");
        sender.join();
        // On the monotonic clock, for `perf record -k CLOCK_MONOTONIC` and `perf report --time`.
        const double from = std::chrono::duration<double>(start.time_since_epoch()).count();
        std::printf("%d members: %d added in %.2f s%s (monotonic %.6f to %.6f, settled by %.6f)\n", members,
                    CountingHost::s_added, seconds, all ? "" : " (not all)", from, from + seconds,
                    from + seconds + std::chrono::duration<double>(COUNTED_SETTLE).count());
    } else {
        std::printf("the client did not connect on the virtual device\n");
    }
    KIV_CloseVoIP(handle);
    DestroyWindow(host);
    return all;
}

// ---- the own voice while members come ----

struct VoiceGaps
{
    int packets = 0;
    // The mean gap: the device's periods and the packets need not line up,
    // so single gaps alternate around it.
    double intervalMs = 0;
    double maxMs = 0;
};

// Notes when each voice datagram of the client reaches the server, as a
// receiver's jitter buffer would meet them.
class VoiceWatch
{
public:
    explicit VoiceWatch(clienttest::UdpSocket& udp) : m_thread([this, &udp] { Run(udp); }) {}
    ~VoiceWatch()
    {
        m_stop = true;
        m_thread.join();
    }

    // The gaps between the datagrams that came from `from` to `to`.
    VoiceGaps Between(Clock::time_point from, Clock::time_point to)
    {
        std::vector<double> gaps;
        {
            std::lock_guard<std::mutex> held(m_lock);
            Clock::time_point last{};
            for (const Clock::time_point& at : m_times) {
                if (at < from || at > to)
                    continue;
                if (last != Clock::time_point{})
                    gaps.push_back(std::chrono::duration<double, std::milli>(at - last).count());
                last = at;
            }
        }
        VoiceGaps result;
        result.packets = static_cast<int>(gaps.size()) + (gaps.empty() ? 0 : 1);
        if (gaps.empty())
            return result;
        result.maxMs = *std::max_element(gaps.begin(), gaps.end());
        double total = 0;
        for (double gap : gaps)
            total += gap;
        result.intervalMs = total / gaps.size();
        return result;
    }

private:
    void Run(clienttest::UdpSocket& udp)
    {
        while (!m_stop) {
            const std::string datagram = udp.Receive(std::chrono::milliseconds(100));
            if (!datagram.empty() && datagram[0] == velmoran::PACKET_KIND_AUDIO_FORWARD) {
                std::lock_guard<std::mutex> held(m_lock);
                m_times.push_back(Clock::now());
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<Clock::time_point> m_times;
    std::thread m_thread;
};

struct VoiceRun
{
    bool connected = false;
    VoiceGaps quiet;
    VoiceGaps burst;
    double burstSeconds = -1;
};

// Transmitting on the virtual device in /room/: a quiet spell, then a burst
// of members into `channel`.
VoiceRun VoiceWhileMembersCome(const std::string& channel)
{
    VoiceRun run;
    clienttest::FakeServer server;
    HWND host = MakeCountingWindow();
    LONG handle = 0;
    LONG input = -1;
    LONG output = -1;
    if (KIV_InitVoIP(host, FALSE, &handle) && FindDevices(handle, input, output) &&
        Connect(handle, server, SOUNDSYSTEM_ALSA, input, output)) {
        run.connected = true;
        server.SendRaw("addchannel channel=\"/\" channelid=1\r\naddchannel channel=\"/room/\" channelid=2\r\n"
                       "addchannel channel=\"/other/\" channelid=3\r\njoined channel=\"/room/\" channelid=2\r\n");
        CountingHost::s_added = 0;
        PumpUntil([] { return CountingHost::s_added == 3; }, std::chrono::milliseconds(10000));
        KIV_EnableVoiceActivation(handle, FALSE);
        KIV_StartTransmitting(handle);
        VoiceWatch watch(server.udp);
        // The voice settles before the quiet spell is taken.
        PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
        const Clock::time_point quietStart = Clock::now();
        PumpUntil([] { return false; }, VOICE_QUIET);
        run.quiet = watch.Between(quietStart, Clock::now());

        const std::string lines = MembersLines(VOICE_BURST_MEMBERS, channel);
        CountingHost::s_added = 0;
        const Clock::time_point start = Clock::now();
        std::thread sender([&] { server.SendRaw(lines); });
        const bool all = PumpUntil([] { return CountingHost::s_added >= VOICE_BURST_MEMBERS; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(OWN_LIMIT));
        const Clock::time_point end = Clock::now();
        sender.join();
        run.burst = watch.Between(start, end);
        run.burstSeconds = all ? std::chrono::duration<double>(end - start).count() : -1;
        KIV_StopTransmitting(handle);
    }
    KIV_CloseVoIP(handle);
    DestroyWindow(host);
    return run;
}

bool VoiceGapsWhileMembersCome()
{
    std::printf("%10s | %8s | %14s | %14s | %12s | %12s | %8s\n", "adds into", "burst s", "quiet packets",
                "burst packets", "interval ms", "largest gap", "x interval");
    bool met = true;
    for (const char* channel : {"/room/", "/other/"}) {
        const VoiceRun run = VoiceWhileMembersCome(channel);
        if (!run.connected) {
            std::printf("%10s | the client did not connect on the virtual device\n", channel);
            met = false;
            continue;
        }
        // The interval as the quiet spell shows it; the largest gap of the
        // quiet spell beside it shows what the machine alone costs.
        const double interval = run.quiet.intervalMs;
        const double ratio = interval > 0 ? run.burst.maxMs / interval : 0;
        std::printf("%10s | %7.2f%s | %14d | %14d | %12.1f | %5.1f (%5.1f) | %8.2f\n", channel,
                    run.burstSeconds < 0 ? double(OWN_LIMIT.count()) : run.burstSeconds,
                    run.burstSeconds < 0 ? "+" : " ", run.quiet.packets, run.burst.packets, interval,
                    run.burst.maxMs, run.quiet.maxMs, ratio);
        std::fflush(stdout);
        met = met && interval > 0 && run.burst.packets > 1 && ratio <= VOICE_GAP_LIMIT;
    }
    std::printf("(largest gap: during the burst, and in brackets during the quiet spell)\n");
    std::printf("verdict: no gap between two voice packets above %.0f intervals while %d members come: %s\n",
                VOICE_GAP_LIMIT, VOICE_BURST_MEMBERS, Verdict(met));
    return met;
}

#if defined(CEVROLA_PATH)
const int LINE_SIZES[] = {500, 1000, 2000};
const int LINE_STARTUP_SECONDS = 60;
const int LINE_BURST_SECONDS = 300;

struct LineReader
{
    size_t chunk;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds away;
};
const LineReader FAST_READER = {4096, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
const LineReader SLOW_READER = {1024, std::chrono::milliseconds(2), std::chrono::milliseconds(2000)};

struct LineRun
{
    bool ran = false;
    double seconds = -1;  // first line sent to the last add printed
    int lost = -1;        // adds the program never printed
    long peakKiB = -1;    // the program's peak resident memory
};

long PeakKiB(pid_t pid)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    long kib = -1;
    if (status != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmHWM:", 6) == 0)
                kib = std::atol(line + 6);
        }
        std::fclose(status);
    }
    return kib;
}

// Cevrola started on the virtual device and connected to the scripted server.
bool StartConnected(CevrolaProcess& client, const std::string& home, clienttest::FakeServer& server)
{
    if (!client.Start(home, home + "/cevrola-bench.err"))
        return false;
    client.Send("show");
    if (!client.ReadUntil("end", LINE_STARTUP_SECONDS))
        return false;
    const int in = client.ItemIndex(1002, VirtualSoundDevice::DUPLEX_NAME);
    const int out = client.ItemIndex(1003, VirtualSoundDevice::DUPLEX_NAME);
    client.Send("select 1002 " + std::to_string(in));
    client.Send("select 1003 " + std::to_string(out));
    client.Send("check 1009");
    client.Send("click 1011");
    client.Send("tab Server");
    client.Send("type 1001 127.0.0.1");
    client.Send("type 1004 " + std::to_string(server.TcpPort()));
    client.Send("type 1005 " + std::to_string(server.UdpPort()));
    client.Send("click Connect");
    return flattest::WelcomeClient(server, [] {}) && client.ReadUntil("event connectsuccess");
}

LineRun LineBurst(const std::string& home, int size, const LineReader& reader)
{
    LineRun run;
    clienttest::FakeServer server;
    CevrolaProcess client;
    if (!StartConnected(client, home, server))
        return run;

    const Clock::time_point start = Clock::now();
    server.SendRaw(LoginBurst::ChannelLines(size) + LoginBurst::UserLines(size, size));
    std::this_thread::sleep_for(reader.away);
    const std::string last = "event adduser " + std::to_string(LoginBurst::FIRST_USER_ID + size - 1) + " ";
    const bool whole = client.ReadPaced(last, LINE_BURST_SECONDS, reader.chunk, reader.pause);
    run.ran = true;
    if (whole)
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int adds = 0;
    for (const std::string& line : client.Lines())
        adds += line.compare(0, 6, "event ") == 0 && (line.find(" adduser ") == 5 || line.find(" addchannel ") == 5);
    run.lost = (2 * size + 1) - adds;
    run.peakKiB = PeakKiB(client.Pid());
    client.Stop();
    return run;
}

// ---- pages in line mode ----

const int PAGE_OWN_COUNTS[] = {2000, 5000, 20000};
const int PAGE_ROUNDS = 3;
const size_t PAGE_BUSIEST_SHOWN = 4;
const double PAGE_OWN_GOAL_SECONDS = 5.0;
const double PAGE_OWN_GOAL_KB = 5.0;
const double PAGE_CHAIN_GOAL_SECONDS = 2.0;
const int PAGE_LIMIT_SECONDS = 120;
const std::chrono::milliseconds PAGE_IDLE_SPELL(1000);

long ProcessKiB(pid_t pid, const char* key)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    long kib = -1;
    if (status != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, key, std::strlen(key)) == 0)
                kib = std::atol(line + std::strlen(key));
        }
        std::fclose(status);
    }
    return kib;
}

// From the process's stat file, or one of its threads'.
double ProcessCpuSeconds(pid_t pid, const std::string& path = "")
{
    FILE* stat = std::fopen((path.empty() ? "/proc/" + std::to_string(pid) + "/stat" : path).c_str(), "r");
    if (stat == nullptr)
        return -1;
    char buffer[1024] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
    std::fclose(stat);
    // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const char* rest = std::strrchr(buffer, ')');
    if (n == 0 || rest == nullptr)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Each thread's CPU so far, by thread id.
std::map<pid_t, double> ThreadCpuSeconds(pid_t pid)
{
    std::map<pid_t, double> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return threads;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = std::atoi(entry->d_name);
        if (tid > 0)
            threads[tid] = ProcessCpuSeconds(pid, tasks + "/" + entry->d_name + "/stat");
    }
    closedir(dir);
    return threads;
}

// Cevrola connected on the virtual device with its Channels page shown.
bool StartOnChannelsPage(CevrolaProcess& client, const std::string& home, clienttest::FakeServer& server)
{
    if (!StartConnected(client, home, server))
        return false;
    client.Send("tab Channels");
    return client.ReadUntil("page Channels");
}

struct PageRun
{
    bool ran = false;
    double seconds = -1; // first line sent to what was waited for
    double first = -1;   // first line sent to the first add printed
    double cpu = -1;     // the program's CPU meanwhile, less what it spends idle on the device
    double kibEach = 0;  // resident memory grown per member
    std::vector<double> busiest; // the busiest threads' CPU meanwhile, most first
};

// `members` announced in the channel cevrola is in, until the last add is
// printed. The lines go out from a thread of their own while this one reads
// what the program prints, as a server and a terminal would: a bench that
// reads only after sending everything would stall the program's output.
PageRun OwnMembersPrinted(const std::string& home, int members)
{
    PageRun run;
    clienttest::FakeServer server;
    CevrolaProcess client;
    if (!StartOnChannelsPage(client, home, server))
        return run;
    server.SendRaw("addchannel channel=\"/\" channelid=1\r\naddchannel channel=\"/room/\" channelid=2\r\n"
                   "joined channel=\"/room/\" channelid=2\r\n");
    if (!client.ReadUntil("event joinedchannel"))
        return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The device's callbacks cost the program CPU while it waits: their rate is taken off.
    const double idle0 = ProcessCpuSeconds(client.Pid());
    std::this_thread::sleep_for(PAGE_IDLE_SPELL);
    const double idleRate = (ProcessCpuSeconds(client.Pid()) - idle0) /
                            std::chrono::duration<double>(PAGE_IDLE_SPELL).count();
    const std::string lines = MembersLines(members);
    const long before = ProcessKiB(client.Pid(), "VmRSS:");
    const double cpu0 = ProcessCpuSeconds(client.Pid());
    const std::map<pid_t, double> threads0 = ThreadCpuSeconds(client.Pid());
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { server.SendRaw(lines); });
    const std::string first = "event adduser " + std::to_string(LoginBurst::FIRST_USER_ID) + " ";
    const std::string last = "event adduser " + std::to_string(LoginBurst::FIRST_USER_ID + members - 1) + " ";
    const bool began = client.ReadUntil(first, PAGE_LIMIT_SECONDS);
    if (began)
        run.first = std::chrono::duration<double>(Clock::now() - start).count();
    const bool whole = began && client.ReadUntil(last, PAGE_LIMIT_SECONDS);
    run.ran = true;
    if (whole) {
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.cpu = ProcessCpuSeconds(client.Pid()) - cpu0 - idleRate * run.seconds;
        for (const auto& thread : ThreadCpuSeconds(client.Pid())) {
            const auto before = threads0.find(thread.first);
            run.busiest.push_back(thread.second - (before != threads0.end() ? before->second : 0));
        }
        std::sort(run.busiest.rbegin(), run.busiest.rend());
        // What the members hold once the program has shown them.
        client.ReadUntil("end", PAGE_LIMIT_SECONDS);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        run.kibEach = double(ProcessKiB(client.Pid(), "VmRSS:") - before) / members;
    }
    // A program that fell behind is stopped first: the sender's blocked send then fails.
    client.Stop();
    sender.join();
    return run;
}

// A burst of channels, until the Channels page printed lists the last of them.
PageRun ChannelsPrinted(const std::string& home, bool nested)
{
    PageRun run;
    clienttest::FakeServer server;
    CevrolaProcess client;
    if (!StartOnChannelsPage(client, home, server))
        return run;
    const double cpu0 = ProcessCpuSeconds(client.Pid());
    const Clock::time_point start = Clock::now();
    server.SendRaw(ChainLines(CHAIN_DEPTH, nested));
    // Nested, the last channel is the last row; side by side, the first under the root.
    const std::string shown = "c" + std::to_string(CHAIN_DEPTH - 1) + (nested ? "\"]" : "\",");
    const bool whole = client.ReadUntil(shown, PAGE_LIMIT_SECONDS);
    run.ran = true;
    if (whole) {
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.cpu = ProcessCpuSeconds(client.Pid()) - cpu0;
    }
    client.Stop();
    return run;
}

double MedianOf(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct PageSize
{
    int members = 0;
    bool whole = true; // every round printed every member
    std::vector<double> seconds, first, cpu, kb;
    std::vector<std::vector<double>> busiest; // per rank of thread
};

// `counts`: the member counts to announce (the goal is judged at the largest).
bool LineModePages(VirtualSoundDevice& device, const std::vector<int>& counts)
{
    std::printf("\npages: cevrola --lines on its Channels page, median of %d rounds (load %s)\n", PAGE_ROUNDS,
                LoadAverage().c_str());
    if (!device.Ready()) {
        std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        return true;
    }
    bool met = true;
    std::printf("%14s | %20s | %9s | %8s | %8s | %9s | %10s\n", "members", "last s (range)", "first s", "us each",
                "slope us", "cpu us", "KB/member");
    std::vector<PageSize> sizes;
    for (int members : counts) {
        PageSize size;
        size.members = members;
        for (int round = 0; round < PAGE_ROUNDS; ++round) {
            const PageRun run = OwnMembersPrinted(device.Home(), members);
            if (!run.ran || run.seconds < 0) {
                size.whole = false;
                continue;
            }
            size.seconds.push_back(run.seconds);
            size.first.push_back(run.first);
            size.cpu.push_back(run.cpu);
            size.kb.push_back(run.kibEach * 1.024);
            for (size_t rank = 0; rank < run.busiest.size() && rank < PAGE_BUSIEST_SHOWN; ++rank) {
                size.busiest.resize(std::max(size.busiest.size(), rank + 1));
                size.busiest[rank].push_back(run.busiest[rank]);
            }
        }
        if (size.seconds.empty()) {
            std::printf("%14d | not all printed within %d s, or the program did not connect\n", members,
                        PAGE_LIMIT_SECONDS);
            met = false;
            continue;
        }
        const double seconds = MedianOf(size.seconds);
        const double first = MedianOf(size.first);
        std::vector<double> slopes;
        for (size_t i = 0; i < size.seconds.size(); ++i)
            slopes.push_back((size.seconds[i] - size.first[i]) / (members - 1) * 1e6);
        std::printf("%14d | %6.2f (%5.2f-%5.2f) | %9.3f | %8.1f | %8.1f | %9.1f | %10.2f%s\n", members, seconds,
                    *std::min_element(size.seconds.begin(), size.seconds.end()),
                    *std::max_element(size.seconds.begin(), size.seconds.end()), first, seconds / members * 1e6,
                    MedianOf(slopes), MedianOf(size.cpu) / members * 1e6, MedianOf(size.kb),
                    size.whole ? "" : "  (a round not all printed)");
        std::printf("%14s   busiest threads' cpu us:", "");
        for (const std::vector<double>& rank : size.busiest)
            std::printf(" %.1f", MedianOf(rank) / members * 1e6);
        std::printf("\n");
        std::fflush(stdout);
        sizes.push_back(size);
        if (members == counts.back())
            met = met && size.whole && seconds <= PAGE_OWN_GOAL_SECONDS && MedianOf(size.kb) <= PAGE_OWN_GOAL_KB;
    }
    std::printf("(us each: the last add's time over the members; slope: from the first add printed to the last; "
                "cpu: the program's, less its idle rate on the device; busiest threads: each of the program's most "
                "busy threads during the burst, a member)\n");
    for (size_t i = 1; i < sizes.size(); ++i) {
        const PageSize& small = sizes.front();
        const PageSize& large = sizes[i];
        auto each = [](const PageSize& size, const std::vector<double>& values) {
            return MedianOf(values) / size.members;
        };
        std::printf("per member at %d against %d: time %.2f x, cpu %.2f x\n", large.members, small.members,
                    each(large, large.seconds) / each(small, small.seconds),
                    each(large, large.cpu) / each(small, small.cpu));
    }
    for (bool nested : {false, true}) {
        const PageRun run = ChannelsPrinted(device.Home(), nested);
        const char* what = nested ? "chain 1000 deep" : "1000 side by side";
        if (!run.ran) {
            std::printf("%22s | the program did not connect\n", what);
            met = false;
            continue;
        }
        std::printf("%22s | %8.2f%s | %9.2f |\n", what, run.seconds < 0 ? double(PAGE_LIMIT_SECONDS) : run.seconds,
                    run.seconds < 0 ? "+" : " ", run.cpu);
        std::fflush(stdout);
        if (nested)
            met = met && run.seconds >= 0 && run.seconds <= PAGE_CHAIN_GOAL_SECONDS;
    }
    std::printf("verdict: %d own-channel members all printed within %.0f s at most %.0f KB each, the chain on the "
                "page within %.0f s: %s\n",
                counts.back(), PAGE_OWN_GOAL_SECONDS, PAGE_OWN_GOAL_KB, PAGE_CHAIN_GOAL_SECONDS, Verdict(met));
    return met;
}

// False when an event was lost.
bool LineModeBursts(VirtualSoundDevice& device)
{
    std::printf("\nlines: cevrola --lines, N channels and N users, a fast reader and a slow one "
                "(away 2 s, then 1 KiB every 2 ms)\n");
    if (!device.Ready()) {
        std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        return true;
    }
    std::printf("%6s | %6s | %13s | %13s | %10s | %14s | %14s | %10s\n", "N", "events", "fast: to last",
                "slow: to last", "lost", "fast peak KiB", "slow peak KiB", "slow/fast");
    bool none = true;
    for (int size : LINE_SIZES) {
        const LineRun fast = LineBurst(device.Home(), size, FAST_READER);
        const LineRun slow = LineBurst(device.Home(), size, SLOW_READER);
        if (!fast.ran || !slow.ran) {
            std::printf("%6d | the program did not connect\n", size);
            none = false;
            continue;
        }
        none = none && fast.lost == 0 && slow.lost == 0;
        std::printf("%6d | %6d | %11.2f s | %11.2f s | %4d, %4d | %14ld | %14ld | %10.3f\n", size, 2 * size + 1,
                    fast.seconds, slow.seconds, fast.lost, slow.lost, fast.peakKiB, slow.peakKiB,
                    fast.peakKiB > 0 ? static_cast<double>(slow.peakKiB) / fast.peakKiB : 0.0);
        std::fflush(stdout);
    }
    std::printf("events lost: %s\n", none ? "none (met)" : "SOME (NOT MET)");
    return none;
}
#endif

// ---- members starting to talk at once ----

// Notes the members told talking and when the last of them was.
struct TalkingHost
{
    static LRESULT CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_KIVVOIP_ADDUSER) {
            ++s_added;
            return 1;
        }
        if (message == WM_KIVVOIP_USERTALKING) {
            if (s_talking.insert(int(wParam)).second)
                s_last = Clock::now();
            return 1;
        }
        return message >= WM_USER ? 1 : DefWindowProcW(hWnd, message, wParam, lParam);
    }
    static int s_added;
    static std::set<int> s_talking;
    static Clock::time_point s_last;
};
int TalkingHost::s_added = 0;
std::set<int> TalkingHost::s_talking;
Clock::time_point TalkingHost::s_last;

HWND MakeTalkingWindow()
{
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &TalkingHost::Proc;
        wc.lpszClassName = L"ScaleBenchTalkingHost";
        return RegisterClassW(&wc);
    }();
    (void)atom;
    return CreateWindowExW(0, L"ScaleBenchTalkingHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
}

// A voice packet as the server relays it: kind 4, protocol 7, then sizes and ids.
std::string VoicePacket(int from, int channel, int number, const std::string& payload)
{
    const uint16_t fields[] = {uint16_t(14 + payload.size()), uint16_t(from), 0, uint16_t(channel), uint16_t(number),
                               uint16_t(payload.size())};
    std::string packet = {char(4), char(7)};
    for (uint16_t field : fields) {
        packet.push_back(char(field & 0xff));
        packet.push_back(char(field >> 8));
    }
    return packet + payload;
}

// Connected on the virtual device; the engine's UDP port in `port`.
bool ConnectTalkers(LONG handle, clienttest::FakeServer& server, LONG input, LONG output, uint16_t& port)
{
    if (!KIV_LaunchSoundSystem(handle, SOUNDSYSTEM_ALSA, input, output, 16000, 4, FALSE) ||
        !KIV_Connect(handle, L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0))
        return false;
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; ++i) {
        accepted = server.Accept(std::chrono::milliseconds(100));
        ServeMessages();
    }
    if (!accepted || !server.SendWelcome(clienttest::OWN_ID))
        return false;
    std::string hello;
    for (int i = 0; i < 100 && hello.empty(); ++i) {
        hello = server.udp.Receive(std::chrono::milliseconds(100), &port);
        ServeMessages();
    }
    if (hello.empty())
        return false;
    server.udp.SendTo(clienttest::ShortPacket(2, 0), port);
    return PumpUntil([handle] { return KIV_IsConnected(handle) != FALSE; }, std::chrono::milliseconds(10000));
}

void Talkers(int members)
{
    clienttest::FakeServer server;
    HWND host = MakeTalkingWindow();
    LONG handle = 0;
    LONG input = -1;
    LONG output = -1;
    uint16_t port = 0;
    TalkingHost::s_added = 0;
    TalkingHost::s_talking.clear();
    if (!KIV_InitVoIP(host, FALSE, &handle) || !FindDevices(handle, input, output) ||
        !ConnectTalkers(handle, server, input, output, port)) {
        std::printf("%8d | the client did not connect on the virtual device\n", members);
        KIV_CloseVoIP(handle);
        DestroyWindow(host);
        return;
    }
    // Logged in, in /room/ with the members, the own user announced there too.
    const std::string own = "userid=" + std::to_string(clienttest::OWN_ID) +
                            " nickname=\"me\" address=\"127.0.0.1\" soundport=" + std::to_string(port) +
                            " bandmode=1 framesize=320 encodedframesize=42 fpp=2";
    server.SendRaw("accepted " + own + "\r\naddchannel channel=\"/\" channelid=1\r\n"
                   "addchannel channel=\"/room/\" channelid=2\r\n" +
                   MembersLines(members) + "joined channel=\"/room/\" channelid=2\r\nadduser " + own +
                   " channel=\"/room/\" channelid=2 statusmode=0 statusmessage=\"\" packetprotocol=7\r\n");
    PumpUntil([members] { return TalkingHost::s_added >= members + 1; }, std::chrono::milliseconds(20000));
    // Long enough for the streams an earlier row left running to close.
    PumpUntil([] { return false; }, std::chrono::milliseconds(10000));
    const int threads0 = CountEntries("/proc/self/task");
    const int files0 = CountEntries("/proc/self/fd");

    std::atomic<bool> sampling(true);
    std::atomic<int> peakThreads(threads0), peakFiles(files0);
    std::thread sampler([&] {
        while (sampling.load()) {
            peakThreads.store(std::max(peakThreads.load(), CountEntries("/proc/self/task")));
            peakFiles.store(std::max(peakFiles.load(), CountEntries("/proc/self/fd")));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Half a second each, every member in the same 40 ms ticks.
    const std::string payload(84, '\0');
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
        Clock::time_point next = Clock::now();
        for (int n = 1; n <= 13; ++n) {
            std::this_thread::sleep_until(next);
            for (int i = 0; i < members; ++i)
                server.udp.SendTo(VoicePacket(LoginBurst::FIRST_USER_ID + i, 2, n, payload), port);
            next += std::chrono::milliseconds(40);
        }
    });
    const bool all = PumpUntil([members] { return int(TalkingHost::s_talking.size()) >= members; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(TALKERS_LIMIT));
    sender.join();
    // The talks end and their streams wait in the pool meanwhile.
    PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    sampling.store(false);
    sampler.join();
    const double seconds = std::chrono::duration<double>(TalkingHost::s_last - start).count();
    const int told = int(TalkingHost::s_talking.size());
    std::printf("%8d | %8.2f%s | %6d | %7d -> %4d | %7d -> %4d | %s\n", members, told ? seconds : -1.0,
                all ? " " : "+", told, threads0, peakThreads.load(), files0, peakFiles.load(),
                members == 120 ? (all && seconds <= TALKERS_GOAL_SECONDS ? "goal met" : "goal NOT met") : "");
    std::fflush(stdout);
    const Clock::time_point closing = Clock::now();
    KIV_CloseVoIP(handle);
    const double closeSeconds = std::chrono::duration<double>(Clock::now() - closing).count();
    if (closeSeconds > 1.0)
        std::printf("%8s   (closing the instance took %.1f s)\n", "", closeSeconds);
    DestroyWindow(host);
}

// The member counts after the section's name, or `defaults` without any;
// false when one is below `least`.
template <size_t N>
bool MemberCounts(int argc, char** argv, const int (&defaults)[N], int least, std::vector<int>& counts)
{
    for (int i = 2; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts.assign(std::begin(defaults), std::end(defaults));
    return std::none_of(counts.begin(), counts.end(), [least](int n) { return n < least; });
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread or child: cevrola's runs share this run's /dev/shm.
    const bool privateShm = MakePrivateSharedMemory();
    std::printf("%s\n", SharedMemoryNote(privateShm));
    const std::string only = argc > 1 ? argv[1] : "";
    if ((argc > 2 && only != "pages" && only != "peers" && only != "counted") ||
        (only != "" && only != "bursts" && only != "members" && only != "lines" && only != "talkers" &&
         only != "own" && only != "chain" && only != "voice" && only != "pages" && only != "peers" &&
         only != "counted")) {
        std::fprintf(stderr, "usage: client_scale_bench [bursts|members|own|chain|talkers|lines|voice|peers [members ...]"
                             "|pages [members ...]|counted members]\n");
        return 2;
    }
    // Before any engine: the sound libraries read their configuration once.
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    if (only == "lines") {
#if defined(CEVROLA_PATH)
        return LineModeBursts(device) ? 0 : 1;
#else
        std::printf("lines: skipped, cevrola is not built\n");
        return 0;
#endif
    }
    const int counted = only == "counted" && argc > 2 ? std::atoi(argv[2]) : 0;
    if (only == "counted" && counted < 1) {
        std::fprintf(stderr, "usage: client_scale_bench counted members\n");
        return 2;
    }
    if (only == "pages") {
#if defined(CEVROLA_PATH)
        std::vector<int> counts;
        if (!MemberCounts(argc, argv, PAGE_OWN_COUNTS, 2, counts)) {
            std::fprintf(stderr, "usage: client_scale_bench pages [members ...] (each at least 2)\n");
            return 2;
        }
        return LineModePages(device, counts) ? 0 : 1;
#else
        std::printf("pages: skipped, cevrola is not built\n");
        return 0;
#endif
    }
    bool goals = only == "members" || only == "talkers" || only == "own" || only == "chain" || only == "voice" ||
                 only == "peers" || only == "counted" || LoginBursts();
    if (only == "counted") {
        if (!device.Ready())
            std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        else
            goals = CountedOwnBurst(counted);
    }
    if (only == "" || only == "chain") {
        std::printf("\nchain: %d channels, each in the one before, to the dialog's page; median of %d rounds\n",
                    CHAIN_DEPTH, ROUNDS);
        goals = DeepChain() && goals;
    }

    if (only == "" || only == "members") {
        std::printf("\nmembers: one channel of silent members on the virtual sound device\n");
        if (!device.Ready()) {
            std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        } else {
            std::printf("%8s | %15s | %15s | %8s | %10s | %8s\n", "members", "threads", "open files", "cpu ms",
                        "join->page s", "slowest query ms");
            for (int members : MEMBER_COUNTS)
                Members(members);
        }
    }
    if (only == "" || only == "own") {
        std::printf("\nown: members announced in the own channel on the virtual sound device (load %s)\n",
                    LoadAverage().c_str());
        if (!device.Ready())
            std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        else
            goals = OwnChannelMembers() && goals;
    }
    if (only == "" || only == "peers") {
        std::vector<int> counts;
        if (!MemberCounts(argc, argv, PEER_COUNTS, 1, counts)) {
            std::fprintf(stderr, "usage: client_scale_bench peers [members ...] (each at least 1)\n");
            return 2;
        }
        std::printf("\npeers: members announced in the own channel, the engine alone, forward-to-all off against on; "
                    "median of %d rounds (load %s)\n", PEER_ROUNDS, LoadAverage().c_str());
        goals = PeerRoute(counts) && goals;
    }
    if (only == "" || only == "voice") {
        std::printf("\nvoice: the own voice sent while %d members come, on the virtual sound device (load %s)\n",
                    VOICE_BURST_MEMBERS, LoadAverage().c_str());
        if (!device.Ready())
            std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        else
            goals = VoiceGapsWhileMembersCome() && goals;
    }
    if (only == "" || only == "talkers") {
        std::printf("\ntalkers: members starting to talk at once on the virtual sound device (load %s)\n",
                    LoadAverage().c_str());
        if (!device.Ready()) {
            std::printf("skipped: no virtual sound device (%s)\n", device.Error().c_str());
        } else {
            std::printf("%8s | %9s | %6s | %15s | %15s |\n", "members", "last s", "told", "threads", "open files");
            for (int members : TALKER_COUNTS)
                Talkers(members);
            std::printf("(last s: from the first packet to the last member's talking message; + when not all were "
                        "told within %lld s)\n",
                        static_cast<long long>(TALKERS_LIMIT.count()));
        }
    }
    std::fflush(stdout);
    // The sound library's own teardown at exit can fail on a JACK server
    // that hundreds of streams have worn out, and abort: the process ends
    // without the static teardown, its JACK server with it (it is started
    // to end with the thread that started it), and the device's folder is
    // removed here.
    if (device.Ready()) {
        nftw(device.Home().c_str(),
             [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    _exit(goals ? 0 : 1);
}
