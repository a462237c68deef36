// Two client engines talk through the real daemon on 127.0.0.1, each on the
// virtual sound device: A speaks a tone from its capture file, or streams a
// wave file, and B hears it in its recorded playback, with the talking
// events around it.

#include "ClientTestSupport.h"
#include "WaveTestSupport.h"

#include "client/ClientNode.h"
#include "client/SoundSystem.h"
#include "client/TalkingUsers.h"
#include "daemon/DaemonTestSupport.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {

const int RATE = 16000;
const int BANDMODE = 1;
const int QUALITY = 5;
const char* const DAEMON_STARTED = "Started KivVoIP server.";

// The daemon in a directory of its own on free loopback ports, stopped by its pid.
class DaemonOnLoopback
{
public:
    bool Start()
    {
        ::mkdir(m_daemon.WorkFile("files").c_str(), 0700);
        std::ofstream(m_daemon.WorkFile("KivVoIP.xml"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kivvoip version=\"3.5\"><hosting><files-root>"
            << m_daemon.WorkFile("files") << "</files-root></hosting></kivvoip>";
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            tcpPort = daemontest::FreePort(SOCK_STREAM);
            udpPort = daemontest::FreePort(SOCK_DGRAM);
            if (!m_daemon.Start({"-nd", "-ip", "127.0.0.1", "-tcpport", std::to_string(tcpPort), "-udpport",
                                 std::to_string(udpPort)}))
                return false;
            if (m_daemon.WaitForStderr(DAEMON_STARTED))
                return true;
            m_daemon.Wait();
        }
        return false;
    }
    ~DaemonOnLoopback()
    {
        m_daemon.Signal(SIGTERM);
        if (m_daemon.Wait() == daemontest::STILL_RUNNING)
            m_daemon.Signal(SIGKILL);
        m_daemon.Wait();
    }

    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;

private:
    TempDir m_dir;
    daemontest::Daemon m_daemon{m_dir};
};

// One engine: its reactor thread, its node and what it raised.
struct Client
{
    explicit Client(const wchar_t* name) : nickname(name), node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events))
    {
    }
    ~Client()
    {
        node->Disconnect();
        node.reset();
        reactor.Stop();
    }

    // Connected, logged in and in the root channel.
    bool Enter(int inputDevice, int outputDevice, int playbackMode, const DaemonOnLoopback& daemon)
    {
        node->SetPlaybackMode(playbackMode);
        if (!node->InitSoundSystem(portaudio::SOUNDSYSTEM_ALSA, inputDevice, outputDevice, BANDMODE, 1, QUALITY, 2))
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

TEST_F(VoiceSessionTest, BHearsTheToneASpeaksInEveryPlaybackMode)
{
    const int modes[] = {velmoran::client::PLAYBACKMODE_STABLE, velmoran::client::PLAYBACKMODE_LOWLATENCY,
                         velmoran::client::PLAYBACKMODE_VARIABLE, velmoran::client::PLAYBACKMODE_JITTER};
    for (int mode : modes)
    {
        SCOPED_TRACE(mode);
        // A's microphone: a tone, then silence for as long as the test runs.
        std::vector<int16_t> capture = testsignal::Tone(440.0, RATE, size_t(RATE) * 10);
        ASSERT_TRUE(device->SetCaptureInput(capture));

        Client a(L"a"), b(L"b");
        ASSERT_TRUE(a.Enter(device->CaptureDevice(), device->DuplexDevice(), mode, daemon));
        ASSERT_TRUE(b.Enter(device->DuplexDevice(), device->PlaybackDevice(), mode, daemon));
        const std::string talking = "OnUserTalking " + std::to_string(a.id);
        const std::string stopped = "OnUserStoppedTalking " + std::to_string(a.id);

        a.node->StartTransmitting();
        std::this_thread::sleep_for(milliseconds(1200));
        a.node->StopTransmitting();
        const Clock::time_point stop = Clock::now();

        ASSERT_TRUE(b.events.WaitFor(stopped, milliseconds(3000)));
        EXPECT_EQ(1u, b.events.Count(talking));
        EXPECT_EQ(1u, b.events.Count(stopped));
        const double after = std::chrono::duration<double>(b.events.TimeOf(stopped) - stop).count();
        EXPECT_GE(after, 0.4);
        EXPECT_LE(after, 1.5);
        // The host saw A's voice, and its end.
        const std::string audio = "OnUserAudioData " + std::to_string(a.id) + " " + std::to_string(RATE);
        ASSERT_TRUE(WaitUntil([&] { return b.events.Count(audio + " 0") > 0; }, milliseconds(2000)));
        const std::vector<std::string> data = b.events.Matching(audio);
        ASSERT_GT(data.size(), 10u);
        EXPECT_EQ(audio + " 0", data.back());

        b.node->CloseSoundSystem();
        const std::vector<int16_t> recorded = device->ReadPlayback();
        const auto first = std::find_if(recorded.begin(), recorded.end(), [](int16_t v) { return std::abs(v) > 100; });
        const std::vector<int16_t> heard(first, recorded.end());
        ASSERT_GT(heard.size(), size_t(RATE / 2));
        const std::vector<int16_t> middle(heard.begin() + RATE / 8, heard.begin() + RATE / 2);
        EXPECT_EQ(440.0, testsignal::StrongestOf(middle, RATE, testsignal::Scan(200, 2000, 20)));
        EXPECT_GT(testsignal::Rms(middle), 2000.0);
    }
}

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

    Client a(L"a"), b(L"b");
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
