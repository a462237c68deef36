// The listening client of the two-client voice test, in a process of its own
// so that it plays on a virtual sound device of its own (ALSA's configuration
// and the JACK server are per process). The test drives it by lines:
//
//   started:             "ready <home of its device>" or "error <what>"
//   "enter <mode>"       -> "entered <user id>" or "failed": connected, logged
//                           in as "b" and in the root channel, playing in <mode>
//   "await <user id>"    -> waits (bounded) for that user's stopped-talking event
//                           and its last audio data, closes the sound system
//                           (the recording is then whole), prints every event
//                           as "event <steady clock ns> <text>", then "done"
//   "leave"              -> "left": disconnected, the engine gone
//   "lose"               -> "lost <error events> <ms to shut down>": starts the
//                           sound system (capture and a playback stream), kills
//                           its JACK server, waits (bounded) for the engine's
//                           sound device error, then times closing the sound
//                           system, the playback stream and the engine
//   "stall"              -> "stalled <error events> <ms to shut down> <server
//                           pid>": as
//                           "lose", with a member talking on a pooled stream
//                           too, but its JACK server is stopped (SIGSTOP), not
//                           killed; the server stays stopped until the end
//   "ring"               -> "ring <frames>": plays a steady non-zero level in
//                           blocks of one packet for half a second and counts
//                           the silent frames the recording starts with (the
//                           output ring the library filled at the start)
//   "quit" or end of input: -> "quit <ms>" (the engine's part of ending), then
//                           ends, stopping its JACK server.
//
// An optional third argument is the device's period (512 by default), an
// optional fourth a raw rate: the playback device then plays that rate only.
//
// Loopback only; every wait is bounded.

#include "client/ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/ClientUser.h"
#include "client/codec/Codec.h"
#include "client/sound/TalkingUsers.h"
#include "support/CrashTrace.h"
#include "support/PrivateSharedMemory.h"
#include "support/SoundPlugins.h"
#include "support/VirtualSoundDevice.h"

#include <ace/Init_ACE.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {

const int BANDMODE = 1;
const int QUALITY = 5;
const int RATE = 16000;

struct Listener
{
    Listener() : node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events)) {}
    ~Listener()
    {
        node->Disconnect();
        node->CloseSoundSystem();
        node.reset();
        reactor.Stop();
    }

    ReactorThread reactor;
    RecordingListener events;
    std::unique_ptr<ClientNode> node;
};

bool Enter(Listener& b, VirtualSoundDevice& device, int mode, uint16_t tcp, uint16_t udp)
{
    b.node->SetPlaybackMode(mode);
    return b.node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device.DuplexDevice(), device.PlaybackDevice(),
                                   BANDMODE, 1, QUALITY, 2) &&
           b.node->Connect(L"127.0.0.1", tcp, udp, 0, 0, 0) && b.events.WaitFor("OnConnectSuccess") &&
           b.node->DoLogin(L"b", L"") && b.events.WaitFor("OnAccepted") &&
           b.node->DoJoinChannel(L"/", L"", L"", L"") && b.events.WaitFor("OnJoinedChannel");
}

void Await(Listener& b, int talker)
{
    const std::string id = std::to_string(talker);
    b.events.WaitFor("OnUserStoppedTalking " + id, milliseconds(3000));
    const std::string last = "OnUserAudioData " + id + " " + std::to_string(RATE) + " 0";
    WaitUntil([&] { return b.events.Count(last) > 0; }, milliseconds(2000));
    b.node->CloseSoundSystem();
    for (const auto& event : b.events.TimedEvents())
    {
        const long long ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(event.first.time_since_epoch()).count();
        std::cout << "event " << ns << " " << event.second << "\n";
    }
    std::cout << "done" << std::endl;
}

// Plays silence for ever.
class SilencePlayer : public velmoran::sound::StreamPlayer
{
public:
    bool OnPlayback(int16_t* buffer, int32_t frames) override
    {
        std::fill(buffer, buffer + frames, int16_t(0));
        return true;
    }
    void OnStreamFinished() override {}
    int32_t GetSoundGroupID() override { return 0; }
};

// Plays a steady level.
class LevelPlayer : public velmoran::sound::StreamPlayer
{
public:
    bool OnPlayback(int16_t* buffer, int32_t frames) override
    {
        std::fill(buffer, buffer + frames, int16_t(1000));
        return true;
    }
    void OnStreamFinished() override {}
    int32_t GetSoundGroupID() override { return 0; }
};

void Ring(VirtualSoundDevice& device)
{
    int32_t samples = 0;
    velmoran::client::CalcFramesPerPacket(BANDMODE, QUALITY, &samples, nullptr, nullptr);
    LevelPlayer player;
    velmoran::sound::SoundSystem* sound = velmoran::sound::SoundSystem::Instance();
    if (!sound->OpenOutputStream(&player, device.PlaybackDevice(), RATE, 1, samples, false))
    {
        std::cout << "failed" << std::endl;
        return;
    }
    std::this_thread::sleep_for(milliseconds(500));
    sound->CloseOutputStream(&player);
    const std::vector<int16_t> played = device.ReadPlayback();
    const auto first = std::find_if(played.begin(), played.end(), [](int16_t s) { return s != 0; });
    std::cout << "ring " << (first - played.begin()) << std::endl;
}

void Lose(VirtualSoundDevice& device)
{
    std::unique_ptr<Listener> b(new Listener);
    SilencePlayer player;
    velmoran::sound::SoundSystem* sound = velmoran::sound::SoundSystem::Instance();
    if (!b->node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device.DuplexDevice(), device.PlaybackDevice(),
                                  BANDMODE, 1, QUALITY, 2) ||
        !sound->OpenOutputStream(&player, device.PlaybackDevice(), RATE, 1, 0, false))
    {
        std::cout << "failed" << std::endl;
        return;
    }
    std::this_thread::sleep_for(milliseconds(300));
    ::kill(device.ServerPid(), SIGKILL);
    b->events.WaitFor("OnSoundDeviceError", milliseconds(5000));
    const size_t errors = b->events.Count("OnSoundDeviceError");
    const Clock::time_point start = Clock::now();
    b->node->CloseSoundSystem();
    sound->CloseOutputStream(&player);
    b.reset();
    const long ms = long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    std::cout << "lost " << errors << " " << ms << std::endl;
}

// A stopped server: the library's close then waits for ever in its read.
// Shutting the sound down must end all the same, the error told once.
void Stall(VirtualSoundDevice& device)
{
    std::unique_ptr<Listener> b(new Listener);
    SilencePlayer player;
    velmoran::sound::SoundSystem* sound = velmoran::sound::SoundSystem::Instance();
    int fpp = 0;
    velmoran::client::CalcFramesPerPacket(BANDMODE, QUALITY, nullptr, &fpp, nullptr);
    auto makeMember = [&](int id) {
        auto user = std::make_shared<velmoran::client::ClientUser>(nullptr, id, nullptr);
        user->SetBandMode(BANDMODE);
        user->SetFrameSize(velmoran::client::GetBandModeFrameSize(BANDMODE));
        user->SetEncodedFrameSize(velmoran::client::GetBandModeEncodedFrameSize(BANDMODE, QUALITY));
        user->SetFramesPerPacket(fpp);
        return user;
    };
    // One member talks through the stop; another starts to talk after it,
    // and its device open goes to a server that never answers.
    auto member = makeMember(42);
    auto late = makeMember(43);
    if (!b->node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device.DuplexDevice(), device.PlaybackDevice(),
                                  BANDMODE, 1, QUALITY, 2) ||
        !sound->OpenOutputStream(&player, device.PlaybackDevice(), RATE, 1, 0, false) ||
        !member->OpenSoundStream(sound, 0, device.PlaybackDevice(), 1) ||
        !late->OpenSoundStream(sound, 0, device.PlaybackDevice(), 1))
    {
        std::cout << "failed" << std::endl;
        return;
    }
    std::atomic<bool> talking{true};
    std::atomic<bool> stopped{false};
    std::thread talker([&] {
        // What it says does not matter here: a packet of the right length.
        const std::string packet(size_t(member->GetEncodedFrameSize() * fpp), '\0');
        Clock::time_point next = Clock::now();
        for (int n = 1; talking && n < 500; ++n)
        {
            member->AddAudioPacket(packet.data(), int(packet.size()), n);
            if (::kill(device.ServerPid(), 0) == 0 && stopped)
                late->AddAudioPacket(packet.data(), int(packet.size()), n);
            next += milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
    WaitUntil([&] { return member->IsDeviceOpen(); }, milliseconds(5000));
    std::this_thread::sleep_for(milliseconds(300));
    ::kill(device.ServerPid(), SIGSTOP);
    stopped = true;
    b->events.WaitFor("OnSoundDeviceError", milliseconds(5000));
    std::this_thread::sleep_for(milliseconds(1500));
    const size_t errors = b->events.Count("OnSoundDeviceError");
    const Clock::time_point start = Clock::now();
    talking = false;
    talker.join();
    // As the engine ends its members: the device work is let go, and the
    // engine's end waits for it within a bound.
    member->CloseSoundStream();
    late->ReleaseSoundStream();
    late->DetachListener();
    b->node->CloseSoundSystem();
    sound->CloseOutputStream(&player);
    b.reset();
    const long ms = long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    std::cout << "stalled " << errors << " " << ms << " " << device.ServerPid() << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    crashtrace::Install();
    MakePrivateSharedMemory();
    ACE::init();
    signal(SIGPIPE, SIG_IGN);
    KeepSoundPluginsLoaded();
    if (argc < 3 || argc > 5)
    {
        std::cout << "error usage: voice_peer <tcp port> <udp port> [period [raw rate]]" << std::endl;
        return 2;
    }
    const uint16_t tcp = uint16_t(std::stoi(argv[1]));
    const uint16_t udp = uint16_t(std::stoi(argv[2]));
    int result = 0;
    {
        VirtualSoundDevice& device =
            VirtualSoundDevice::Get(argc >= 4 ? std::stoi(argv[3]) : VirtualSoundDevice::DEFAULT_PERIOD,
                                    argc == 5 ? std::stoi(argv[4]) : 0);
        if (!device.Ready())
        {
            std::cout << "error " << device.Error() << std::endl;
            return 1;
        }
        TalkingUsers::Instance()->Start();
        std::cout << "ready " << device.Home() << std::endl;
        std::unique_ptr<Listener> b;
        std::string line;
        while (std::getline(std::cin, line) && line != "quit")
        {
            std::istringstream words(line);
            std::string command;
            int value = 0;
            words >> command >> value;
            if (command == "enter")
            {
                b.reset(new Listener);
                if (Enter(*b, device, value, tcp, udp))
                    std::cout << "entered " << b->node->GetUserID() << std::endl;
                else
                    std::cout << "failed" << std::endl;
            }
            else if (command == "await" && b)
                Await(*b, value);
            else if (command == "ring")
                Ring(device);
            else if (command == "lose")
                Lose(device);
            else if (command == "stall")
                Stall(device);
            else if (command == "leave")
            {
                b.reset();
                std::cout << "left" << std::endl;
            }
            else
            {
                std::cout << "error unknown command: " << line << std::endl;
                result = 2;
            }
        }
        // The engine's own part of ending, before the device's server stops.
        const Clock::time_point ending = Clock::now();
        b.reset();
        TalkingUsers::Instance()->Stop();
        velmoran::sound::SoundSystem::Instance()->CloseIdleStreams();
        std::cout << "quit " << std::chrono::duration_cast<milliseconds>(Clock::now() - ending).count() << std::endl;
    }
    ACE::fini();
    return result;
}
