// A host program of the flat library on a virtual sound device of its own
// (ALSA's configuration and the JACK server are per process), for the tests
// that stop that device's server under it. Its main thread is the host's:
// it owns the host window and takes the engine's messages between commands.
// The test drives it by lines:
//
//   started:               "ready <JACK server pid>" or "error <what>"
//   "enter <tcp> <udp>"    -> "entered <user id>" or "failed <what>": sound on
//                             the virtual device (ALSA), connected, logged in
//                             and in the root channel
//   "talking <count>"      -> "talking <users>": waits (bounded) until that
//                             many users' talking messages came
//   "lost"                 -> "lost <device errors>": waits (bounded) for the
//                             sound device error, then a while longer for
//                             any further one
//   "close"                -> "closed <ms> <result> <device errors>": times
//                             KIV_CloseVoIP, then takes messages for a while
//                             (none may come from a closed engine)
//   "launch"               -> "launched <ms> <result>": times
//                             KIV_LaunchSoundSystem on the first listed devices
//   "shutdown"             -> "shut <ms> <result>": times KIV_ShutdownSoundSystem
//   "devices"              -> "devices <inputs> <outputs>": the devices listed
//   "pump <ms>"            -> "pumped <device errors>": takes messages that long
//   "quit" or end of input -> ends
//
// Loopback only; every wait is bounded.

#include "flat/include/KivVoIPCE.h"
#include "platform/WinUser.h"
#include "support/CrashTrace.h"
#include "support/MessagePump.h"
#include "support/PrivateSharedMemory.h"
#include "support/SoundPlugins.h"
#include "support/VirtualSoundDevice.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const LONG SOUNDSYSTEM_ALSA = 3;
const milliseconds EVENT_WAIT(20000);
// How long a second device error is looked for after the first.
const milliseconds SECOND_ERROR_WAIT(1500);

std::vector<MSG> g_received;

LRESULT CALLBACK HostProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg >= WM_USER) {
        MSG msg{hWnd, uMsg, wParam, lParam, 0, {0, 0}};
        g_received.push_back(msg);
        return 1;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

size_t Count(UINT message)
{
    size_t n = 0;
    for (const MSG& msg : g_received)
        n += msg.message == message ? 1 : 0;
    return n;
}

// Takes the thread's messages until `done` holds or the limit passes.
bool PumpUntil(const std::function<bool()>& done, milliseconds limit)
{
    return messagepump::PumpUntil(done, limit, milliseconds(5));
}

// The id of the listed device of that name; -1 when none.
LONG FindDevice(LONG handle, const char* name, bool input)
{
    const std::wstring wide(name, name + std::strlen(name));
    const LONG count = input ? KIV_GetInputDevicesCount(handle, SOUNDSYSTEM_ALSA)
                             : KIV_GetOutputDevicesCount(handle, SOUNDSYSTEM_ALSA);
    for (LONG i = 0; i < count; ++i) {
        KIV_SoundDevice device;
        const BOOL listed = input ? KIV_GetInputDevice(handle, SOUNDSYSTEM_ALSA, i, &device)
                                  : KIV_GetOutputDevice(handle, SOUNDSYSTEM_ALSA, i, &device);
        if (listed && wide == device.szDeviceName)
            return device.nDeviceID;
    }
    return -1;
}

std::string Enter(LONG handle, int tcp, int udp)
{
    const LONG input = FindDevice(handle, VirtualSoundDevice::DUPLEX_NAME, true);
    const LONG output = FindDevice(handle, VirtualSoundDevice::PLAYBACK_NAME, false);
    if (input < 0 || output < 0)
        return "failed devices not listed";
    if (!KIV_LaunchSoundSystem(handle, SOUNDSYSTEM_ALSA, input, output, 16000, 5, FALSE))
        return "failed sound";
    if (!KIV_Connect(handle, L"127.0.0.1", tcp, udp, 0, 0) ||
        !PumpUntil([] { return Count(WM_KIVVOIP_CONNECTSUCCESS) > 0; }, EVENT_WAIT))
        return "failed connect";
    if (!KIV_DoLogin(handle, L"listener", L"") ||
        !PumpUntil([] { return Count(WM_KIVVOIP_ACCEPTED) > 0; }, EVENT_WAIT))
        return "failed login";
    if (!KIV_DoJoinChannel(handle, L"/", L"", L"", L"") ||
        !PumpUntil([] { return Count(WM_KIVVOIP_JOINEDCHANNEL) > 0; }, EVENT_WAIT))
        return "failed join";
    LONG id = -1;
    for (const MSG& msg : g_received) {
        if (msg.message == WM_KIVVOIP_ACCEPTED)
            id = LONG(msg.wParam);
    }
    return "entered " + std::to_string(id);
}

size_t TalkingUsers()
{
    std::set<WPARAM> users;
    for (const MSG& msg : g_received) {
        if (msg.message == WM_KIVVOIP_USERTALKING)
            users.insert(msg.wParam);
    }
    return users.size();
}

} // namespace

int main()
{
    crashtrace::Install();
    MakePrivateSharedMemory();
    signal(SIGPIPE, SIG_IGN);
    KeepSoundPluginsLoaded();
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    if (!device.Ready()) {
        std::cout << "error " << device.Error() << std::endl;
        return 1;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = &HostProc;
    wc.lpszClassName = L"FlatPeerHost";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, L"FlatPeerHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    LONG handle = 0;
    if (window == nullptr || !KIV_InitVoIP(window, FALSE, &handle)) {
        std::cout << "error no engine" << std::endl;
        return 1;
    }
    std::cout << "ready " << device.ServerPid() << std::endl;

    std::string pending;
    for (;;) {
        // The engine's messages are taken while no command waits.
        PumpUntil([] { return false; }, milliseconds(0));
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 10) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            break;
        pending.append(chunk, size_t(n));
        bool quit = false;
        for (size_t lf = pending.find('\n'); lf != std::string::npos && !quit; lf = pending.find('\n')) {
            const std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (command == "enter") {
                int tcp = 0, udp = 0;
                words >> tcp >> udp;
                std::cout << Enter(handle, tcp, udp) << std::endl;
            } else if (command == "talking") {
                size_t count = 0;
                words >> count;
                PumpUntil([&] { return TalkingUsers() >= count; }, EVENT_WAIT);
                std::cout << "talking " << TalkingUsers() << std::endl;
            } else if (command == "lost") {
                if (PumpUntil([] { return Count(WM_KIVVOIP_SOUNDDEVICEERROR) > 0; }, EVENT_WAIT))
                    PumpUntil([] { return Count(WM_KIVVOIP_SOUNDDEVICEERROR) > 1; }, SECOND_ERROR_WAIT);
                std::cout << "lost " << Count(WM_KIVVOIP_SOUNDDEVICEERROR) << std::endl;
            } else if (command == "close") {
                const Clock::time_point start = Clock::now();
                const BOOL closed = KIV_CloseVoIP(handle);
                const long ms = long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
                PumpUntil([] { return false; }, milliseconds(500));
                std::cout << "closed " << ms << " " << closed << " " << Count(WM_KIVVOIP_SOUNDDEVICEERROR)
                          << std::endl;
            } else if (command == "launch" || command == "shutdown") {
                const Clock::time_point start = Clock::now();
                const BOOL result = command == "launch"
                                        ? KIV_LaunchSoundSystem(handle, SOUNDSYSTEM_ALSA, -1, -1, 16000, 5, FALSE)
                                        : KIV_ShutdownSoundSystem(handle);
                const long ms = long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
                std::cout << (command == "launch" ? "launched " : "shut ") << ms << " " << result << std::endl;
            } else if (command == "devices") {
                std::cout << "devices " << KIV_GetInputDevicesCount(handle, SOUNDSYSTEM_ALSA) << " "
                          << KIV_GetOutputDevicesCount(handle, SOUNDSYSTEM_ALSA) << std::endl;
            } else if (command == "pump") {
                int ms = 0;
                words >> ms;
                PumpUntil([] { return false; }, milliseconds(ms));
                std::cout << "pumped " << Count(WM_KIVVOIP_SOUNDDEVICEERROR) << std::endl;
            } else if (command == "quit") {
                quit = true;
            } else {
                std::cout << "error unknown command: " << line << std::endl;
            }
        }
        if (quit)
            break;
    }
    DestroyWindow(window);
    return 0;
}
