// Two client engines talk through the real daemon on 127.0.0.1: A, in this
// process, speaks a tone from its capture file and B, in a child process on a
// virtual sound device of its own, hears it in its recorded playback, with the
// talking events around it; a wave file A streams is heard by a B beside it.

#include "ClientTestSupport.h"
#include "WaveTestSupport.h"

#include "client/ClientNode.h"
#include "client/sound/SoundSystem.h"
#include "client/sound/TalkingUsers.h"
#include "daemon/DaemonTestSupport.h"
#include "support/LineProcess.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"
#include "client/VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

using namespace clienttest;
using velmoran::client::ClientNode;

using namespace voicetest;

namespace {


// The daemon in a directory of its own on free loopback ports, stopped by its pid.
using DaemonOnLoopback = testsupport::LoopbackDaemon;

// One engine: its reactor thread, its node and what it raised.
struct SessionClient
{
    explicit SessionClient(const wchar_t* name) : nickname(name), node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events))
    {
    }
    ~SessionClient()
    {
        node->Disconnect();
        node.reset();
        reactor.Stop();
    }

    // Connected, logged in and in the root channel.
    bool Enter(int inputDevice, int outputDevice, int playbackMode, const DaemonOnLoopback& daemon,
               int bandmode = BANDMODE)
    {
        node->SetPlaybackMode(playbackMode);
        if (!node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, inputDevice, outputDevice, bandmode, 1, QUALITY, 2))
            return false;
        if (!node->Connect(L"127.0.0.1", daemon.tcpPort, daemon.udpPort, 0, 0, 0) ||
            !events.WaitFor("OnConnectSuccess"))
            return false;
        if (!node->DoLogin(nickname, L"") || !events.WaitFor("OnAccepted"))
            return false;
        id = node->GetUserID();
        return node->DoJoinChannel(L"/", L"", L"", L"") && events.WaitFor("OnJoinedChannel");
    }

    std::wstring nickname;
    int id = 0;
    ReactorThread reactor;
    RecordingListener events;
    std::unique_ptr<ClientNode> node;
};

#ifdef VOICE_PEER_PATH
// The listening client in a child process (tests/client/peer/VoicePeer.cpp):
// lines to its input, lines from its output; stopped by its pid.
class PeerProcess : public testsupport::LineProcess
{
public:
    bool Start(uint16_t tcpPort, uint16_t udpPort, int period = VirtualSoundDevice::DEFAULT_PERIOD, int rawRate = 0)
    {
        return LineProcess::Start({VOICE_PEER_PATH, std::to_string(tcpPort), std::to_string(udpPort),
                                   std::to_string(period), std::to_string(rawRate)});
    }
};

// B's events as it reported them, with their times.
struct PeerEvents
{
    std::vector<std::string> texts;
    std::vector<Clock::time_point> times;

    std::vector<std::string> Matching(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& text : texts)
        {
            if (text.compare(0, prefix.size(), prefix) == 0)
                found.push_back(text);
        }
        return found;
    }
    size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }
    Clock::time_point TimeOf(const std::string& prefix) const
    {
        for (size_t i = 0; i < texts.size(); ++i)
        {
            if (texts[i].compare(0, prefix.size(), prefix) == 0)
                return times[i];
        }
        return Clock::time_point();
    }
};

// A's 440 Hz tone in B's recording at the device's rate: 375 ms of it clean
// somewhere in the 1.2 s A spoke.
void ExpectToneHeard(const std::vector<int16_t>& recorded, int rate)
{
    ASSERT_GT(recorded.size(), size_t(rate / 2)) << "B played nothing";
    const std::vector<int16_t> heard = testsignal::LoudestStretch(recorded, rate * 3 / 8, rate / 50);
    EXPECT_EQ(440.0, testsignal::StrongestOf(heard, rate, testsignal::Scan(200, 2000, 20)));
    EXPECT_GT(testsignal::Rms(heard), 2000.0);
}

// Reads "event <ns> <text>" lines up to "done".
bool ReadPeerEvents(PeerProcess& peer, PeerEvents& events)
{
    for (int lines = 0; lines < 100000; ++lines)
    {
        const std::string line = peer.ReadLine(milliseconds(10000));
        if (line == "done")
            return true;
        std::istringstream words(line);
        std::string word;
        long long ns = 0;
        if (!(words >> word >> ns) || word != "event")
            return false;
        std::string text;
        std::getline(words >> std::ws, text);
        events.texts.push_back(text);
        events.times.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
    }
    return false;
}
#endif

class VoiceSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device = &VirtualSoundDevice::Get();
        ASSERT_TRUE(device->Ready()) << device->Error();
        ASSERT_TRUE(daemon.Start());
        TalkingUsers::Instance()->Start();
    }
    void TearDown() override { TalkingUsers::Instance()->Stop(); }

    VirtualSoundDevice* device = nullptr;
    DaemonOnLoopback daemon;
};

#ifdef VOICE_PEER_PATH
// Blocks of one packet (40 ms) on a device of 16 ms periods: the stream keeps
// the device's smallest ring, two periods (the library, asked for whole
// packets, took periods of two packets and a ring of 160 ms). The ring is
// what the library fills with silence at the start. The count also takes in
// the periods the device played before the first block came, which under
// ThreadSanitizer on a loaded machine can add a period or two (768 frames
// seen); the ring of 160 ms this guards against is 2,560.
#if defined(__SANITIZE_THREAD__)
const int SLOW_START_PERIODS = 2;
#else
const int SLOW_START_PERIODS = 0;
#endif

TEST_F(VoiceSessionTest, PacketBlocksOnASmallPeriodKeepTheSmallestRing)
{
    const int PERIOD = 256;
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(daemon.tcpPort, daemon.udpPort, PERIOD));
    const std::string ready = peer.ReadLine(milliseconds(60000));
    ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << peer.Errors();
    ASSERT_TRUE(peer.Send("ring"));
    const std::string ring = peer.ReadLine(milliseconds(20000));
    ASSERT_EQ(0u, ring.rfind("ring ", 0)) << ring << "\n" << peer.Errors();
    const long frames = std::stol(ring.substr(5));
    EXPECT_GT(frames, 0) << ring;
    EXPECT_LE(frames, (2 + SLOW_START_PERIODS) * PERIOD) << ring;
    ASSERT_TRUE(peer.Send("quit"));
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
}

// A device whose server goes away: the engine says so, and shutting the
// sound down and ending the program still finish (the library's stop would
// wait for ever, and its ending assert, on the dead server).
TEST_F(VoiceSessionTest, ALostDeviceIsReportedAndShutsDownInBoundedTime)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(daemon.tcpPort, daemon.udpPort));
    const std::string ready = peer.ReadLine(milliseconds(60000));
    ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << peer.Errors();
    ASSERT_TRUE(peer.Send("lose"));
    const std::string lost = peer.ReadLine(milliseconds(20000));
    ASSERT_EQ(0u, lost.rfind("lost ", 0)) << lost << "\n" << peer.Errors();
    std::istringstream words(lost.substr(5));
    int errors = -1;
    long ms = -1;
    words >> errors >> ms;
    EXPECT_EQ(1, errors) << lost;
    EXPECT_GE(ms, 0) << lost;
    EXPECT_LE(ms, 3000) << lost;
    ASSERT_TRUE(peer.Send("quit"));
    const Clock::time_point quit = Clock::now();
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
    EXPECT_LT(Clock::now() - quit, milliseconds(8000));
}

// A sound server that stops (a hung server, a suspended session) rather
// than going away: the library's close then waits in its read for ever. The
// engine says so once, and shutting the sound down and ending the program
// finish all the same, with the server still stopped.
TEST_F(VoiceSessionTest, AStalledSoundServerFreezesNeitherShutdownNorQuit)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(daemon.tcpPort, daemon.udpPort));
    const std::string ready = peer.ReadLine(milliseconds(60000));
    ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << peer.Errors();
    ASSERT_TRUE(peer.Send("stall"));
    const std::string stalled = peer.ReadLine(milliseconds(30000));
    ASSERT_EQ(0u, stalled.rfind("stalled ", 0)) << stalled << "\n" << peer.Errors();
    std::istringstream words(stalled.substr(8));
    int errors = -1;
    long ms = -1;
    pid_t server = -1;
    words >> errors >> ms >> server;
    // The peer's server goes on and ends with the test whatever happens.
    struct Resume
    {
        pid_t pid;
        ~Resume()
        {
            if (pid > 0)
                ::kill(pid, SIGCONT);
        }
    } resume{server};
    EXPECT_EQ(1, errors) << stalled;
    EXPECT_GE(ms, 0) << stalled;
    EXPECT_LE(ms, 3000) << stalled;
    ASSERT_TRUE(peer.Send("quit"));
    const std::string quit = peer.ReadLine(milliseconds(5000));
    ASSERT_EQ(0u, quit.rfind("quit ", 0)) << quit << "\n" << peer.Errors();
    EXPECT_LE(std::stol(quit.substr(5)), 3000) << quit;
    // Its stopped server, told to end, waits a while for the clients it froze.
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
}

TEST_F(VoiceSessionTest, BHearsTheToneASpeaksInEveryPlaybackMode)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(daemon.tcpPort, daemon.udpPort));
    // Its own JACK server and device list: a loaded machine takes its time.
    const std::string ready = peer.ReadLine(milliseconds(60000));
    ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << peer.Errors();
    const std::string peerHome = ready.substr(6);
    ASSERT_NE(device->Home(), peerHome);

    struct Round
    {
        int mode;
        bool judged;
    };
    std::vector<Round> rounds;
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the first voice through the cold processes comes
    // up to a second late (first runs under its instrumentation; a plain
    // build under the same load plays it clean), which says nothing of the
    // modes: a first talk is made and not judged.
    rounds.push_back({velmoran::client::PLAYBACKMODE_STABLE, false});
#endif
    for (int mode : {velmoran::client::PLAYBACKMODE_STABLE, velmoran::client::PLAYBACKMODE_LOWLATENCY,
                     velmoran::client::PLAYBACKMODE_VARIABLE, velmoran::client::PLAYBACKMODE_JITTER})
        rounds.push_back({mode, true});
    for (const Round& round : rounds)
    {
        const int mode = round.mode;
        SCOPED_TRACE(round.judged ? std::to_string(mode) : "first talk, not judged");
        // A's microphone: a tone, then silence for as long as the test runs.
        std::vector<int16_t> capture = testsignal::Tone(440.0, RATE, size_t(RATE) * 10);
        ASSERT_TRUE(device->SetCaptureInput(capture));

        SessionClient a(L"a");
        ASSERT_TRUE(a.Enter(device->CaptureDevice(), device->DuplexDevice(), mode, daemon));
        ASSERT_TRUE(peer.Send("enter " + std::to_string(mode)));
        const std::string entered = peer.ReadLine(milliseconds(20000));
        ASSERT_EQ(0u, entered.rfind("entered ", 0)) << entered << "\n" << peer.Errors();
        // B is in the channel once A has heard of it.
        ASSERT_TRUE(a.events.WaitFor("OnAddUser " + entered.substr(8)));
        const std::string talking = "OnUserTalking " + std::to_string(a.id);
        const std::string stopped = "OnUserStoppedTalking " + std::to_string(a.id);

        a.node->StartTransmitting();
        std::this_thread::sleep_for(milliseconds(1200));
        a.node->StopTransmitting();
        const Clock::time_point stop = Clock::now();

        ASSERT_TRUE(peer.Send("await " + std::to_string(a.id)));
        PeerEvents b;
        ASSERT_TRUE(ReadPeerEvents(peer, b)) << peer.Errors();
        if (!round.judged)
        {
            ASSERT_TRUE(peer.Send("leave"));
            ASSERT_EQ("left", peer.ReadLine(milliseconds(10000)));
            continue;
        }
        ASSERT_EQ(1u, b.Count(stopped));
        EXPECT_EQ(1u, b.Count(talking));
        // Late only by what the network and B's load add; how long before
        // A's stop its last words left depends on A's load, so the half
        // second of silence is measured on B's own records below.
        const double after = std::chrono::duration<double>(b.TimeOf(stopped) - stop).count();
        EXPECT_LE(after, 1.5);
        // The host saw A's voice, and its end half a second after its last
        // words played.
        const std::string audio = "OnUserAudioData " + std::to_string(a.id) + " " + std::to_string(RATE);
        const std::vector<std::string> data = b.Matching(audio);
        ASSERT_GT(data.size(), 10u);
        EXPECT_EQ(audio + " 0", data.back());
        Clock::time_point lastWords, end;
        for (size_t i = 0; i < b.texts.size(); ++i)
        {
            if (b.texts[i].compare(0, audio.size(), audio) != 0)
                continue;
            (b.texts[i] == audio + " 0" ? end : lastWords) = b.times[i];
        }
        const double silence = std::chrono::duration<double>(end - lastWords).count();
        EXPECT_GE(silence, 0.4);
        EXPECT_LE(silence, 1.0);

        // B closed its sound system before it answered: its recording is whole.
        std::ifstream in(peerHome + "/playback-out.raw", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> recorded(bytes.size() / 2);
        if (!recorded.empty())
            std::memcpy(recorded.data(), bytes.data(), recorded.size() * 2);
        ExpectToneHeard(recorded, RATE);

        ASSERT_TRUE(peer.Send("leave"));
        ASSERT_EQ("left", peer.ReadLine(milliseconds(10000)));
    }
    ASSERT_TRUE(peer.Send("quit"));
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
}
#endif

#ifdef VOICE_PEER_PATH
// B's playback device plays 48 kHz only (the plain jack PCM of a server at
// that rate, as a USB headset or an hw: device): A's voice in each band is
// converted to it and heard at its pitch.
TEST_F(VoiceSessionTest, BHearsEveryBandOnADeviceThatPlaysOnly48Kilohertz)
{
    const int DEVICE_RATE = 48000;
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(daemon.tcpPort, daemon.udpPort, VirtualSoundDevice::DEFAULT_PERIOD * 3, DEVICE_RATE));
    const std::string ready = peer.ReadLine(milliseconds(60000));
    ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready << "\n" << peer.Errors();
    const std::string peerHome = ready.substr(6);

    struct Round
    {
        int bandmode;
        bool judged;
    };
    std::vector<Round> rounds;
#if defined(__SANITIZE_THREAD__)
    // As above: the first voice through the cold processes is not judged.
    rounds.push_back({velmoran::client::BANDMODE_WIDE, false});
#endif
    for (int bandmode : {velmoran::client::BANDMODE_NARROW, velmoran::client::BANDMODE_WIDE,
                         velmoran::client::BANDMODE_ULTRAWIDE})
        rounds.push_back({bandmode, true});
    for (const Round& round : rounds) {
        const int bandmode = round.bandmode;
        const int rate = velmoran::client::GetBandModeFrequency(bandmode);
        SCOPED_TRACE("A speaks at " + std::to_string(rate) + (round.judged ? " Hz" : " Hz, not judged"));
        ASSERT_TRUE(device->SetCaptureInput(testsignal::Tone(440.0, rate, size_t(rate) * 10)));
        SessionClient a(L"a");
        ASSERT_TRUE(a.Enter(device->CaptureDevice(), device->DuplexDevice(), velmoran::client::PLAYBACKMODE_STABLE,
                            daemon, bandmode));
        ASSERT_TRUE(peer.Send("enter " + std::to_string(velmoran::client::PLAYBACKMODE_STABLE)));
        const std::string entered = peer.ReadLine(milliseconds(20000));
        ASSERT_EQ(0u, entered.rfind("entered ", 0)) << entered << "\n" << peer.Errors();
        ASSERT_TRUE(a.events.WaitFor("OnAddUser " + entered.substr(8)));

        a.node->StartTransmitting();
        std::this_thread::sleep_for(milliseconds(1200));
        a.node->StopTransmitting();
        ASSERT_TRUE(peer.Send("await " + std::to_string(a.id)));
        PeerEvents b;
        ASSERT_TRUE(ReadPeerEvents(peer, b)) << peer.Errors();
        if (!round.judged) {
            ASSERT_TRUE(peer.Send("leave"));
            ASSERT_EQ("left", peer.ReadLine(milliseconds(10000)));
            continue;
        }
        EXPECT_EQ(1u, b.Count("OnUserTalking " + std::to_string(a.id)));
        EXPECT_EQ(0u, b.Count("OnSoundDeviceError"));
        // B decoded A at A's own rate.
        EXPECT_GT(b.Count("OnUserAudioData " + std::to_string(a.id) + " " + std::to_string(rate) + " "), 10u);

        // The plain jack PCM takes JACK's own samples: 32-bit floats.
        ExpectToneHeard(VirtualSoundDevice::ReadFloatRaw(peerHome + "/playback-out.raw"), DEVICE_RATE);

        ASSERT_TRUE(peer.Send("leave"));
        ASSERT_EQ("left", peer.ReadLine(milliseconds(10000)));
    }
    ASSERT_TRUE(peer.Send("quit"));
    EXPECT_EQ(0, peer.Stop()) << peer.Errors();
}
#endif

// A wave file A plays into the channel reaches B as A's voice: a 44.1 kHz
// stereo file, heard at its own pitch in B's recorded playback, framed by
// one talking and one stopped-talking event.
TEST_F(VoiceSessionTest, BHearsAWaveFileAStreamsIntoTheChannel)
{
    // A's microphone stays silent: whatever B hears comes from the file.
    ASSERT_TRUE(device->SetCaptureInput(std::vector<int16_t>(size_t(RATE) * 10, 0)));
    WaveSpec spec;
    spec.channels = 2;
    spec.rate = 44100;
    std::vector<int16_t> stereo;
    for (int16_t sample : testsignal::Tone(1000.0, 44100, 44100 * 3 / 2, 8000))
    {
        stereo.push_back(sample);
        stereo.push_back(sample);
    }
    TempFile wave(WaveBytes(spec, stereo));

    SessionClient a(L"a"), b(L"b");
    const int mode = velmoran::client::PLAYBACKMODE_STABLE;
    ASSERT_TRUE(a.Enter(device->CaptureDevice(), device->DuplexDevice(), mode, daemon));
    ASSERT_TRUE(b.Enter(device->DuplexDevice(), device->PlaybackDevice(), mode, daemon));
    const std::string talking = "OnUserTalking " + std::to_string(a.id);
    const std::string stopped = "OnUserStoppedTalking " + std::to_string(a.id);

    ASSERT_TRUE(a.node->StartTransmittingWaveFile(std::wstring(wave.Path().begin(), wave.Path().end()), false));
    ASSERT_TRUE(WaitUntil([&] { return !a.node->IsTransmittingWaveFile(); }, milliseconds(5000)));
    ASSERT_TRUE(b.events.WaitFor(stopped, milliseconds(3000)));
    EXPECT_EQ(1u, b.events.Count(talking));
    EXPECT_EQ(1u, b.events.Count(stopped));

    b.node->CloseSoundSystem();
    const std::vector<int16_t> recorded = device->ReadPlayback();
    const auto first = std::find_if(recorded.begin(), recorded.end(), [](int16_t v) { return std::abs(v) > 100; });
    const std::vector<int16_t> heard(first, recorded.end());
    // About the file's 1.5 s, less what the ring's start may cut.
    ASSERT_GT(heard.size(), size_t(RATE));
    const std::vector<int16_t> middle(heard.begin() + RATE / 4, heard.begin() + RATE);
    EXPECT_EQ(1000.0, testsignal::StrongestOf(middle, RATE, testsignal::Scan(300, 4000, 50)));
    EXPECT_GT(testsignal::Rms(middle), 2000.0);
}

} // namespace
