// Two cevrola programs in line mode, each on its own virtual sound device,
// against the real daemon: they connect, log in and join one channel; A's
// push-to-talk key is heard in B's recorded playback, and a file A uploads
// comes to B with the same bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client/FileTransferTestSupport.h"
#include "handheld/CevrolaProcess.h"
#include "client/SoundTestSupport.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#if defined(CEVROLA_PATH) && defined(VELMORAND_PATH)

namespace {

const int TONE_HZ = 440;
const int VK_F5_CODE = 116;
const int WAIT_SECONDS = 20;
// Listing the sound devices opens a JACK client for each; a loaded machine takes its time.
const int STARTUP_SECONDS = 60;
const int TALK_MILLISECONDS = 3000;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

class CevrolaEndToEndTest : public testing::Test
{
protected:
    void SetUp() override
    {
        VirtualSoundDevice& device = VirtualSoundDevice::Get();
        ASSERT_TRUE(device.Ready()) << device.Error();
        ASSERT_TRUE(m_daemon.Start());
        m_homeA = device.Home();
        // B gets a device of its own: the same kind of configuration in another home.
        char dir[] = "/tmp/cevrola-b-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_homeB = dir;
        std::string config = ReadFile(m_homeA + "/.asoundrc");
        for (size_t at = config.find(m_homeA); at != std::string::npos; at = config.find(m_homeA, at + m_homeB.size()))
            config.replace(at, m_homeA.size(), m_homeB);
        ASSERT_TRUE(WriteFile(m_homeB + "/.asoundrc", config));
        ASSERT_TRUE(WriteFile(m_homeB + "/capture-in.raw", std::string(VirtualSoundDevice::SERVER_RATE * 2, '\0')));
        ASSERT_TRUE(WriteFile(m_homeB + "/playback-out.raw", std::string()));
    }

    void TearDown() override
    {
        m_a.Stop();
        m_b.Stop();
        m_daemon.Stop();
        if (HasFailure())
            std::cerr << "B's error output: " << ReadFile(m_homeB + "/cevrola-b.err").substr(0, 4000) << "\n";
        if (!m_homeB.empty())
            std::system(("rm -rf '" + m_homeB + "'").c_str());
    }

    // Sound on the named devices, connected, logged in and in the root channel.
    void Enter(CevrolaProcess& client, const std::string& name, const std::string& input, const std::string& output)
    {
        SCOPED_TRACE(name);
        client.Send("show");
        ASSERT_TRUE(client.ReadUntil("end", STARTUP_SECONDS));
        int in = client.ItemIndex(1002, input);
        int out = client.ItemIndex(1003, output);
        ASSERT_GE(in, 0) << client.LastControl(1002);
        ASSERT_GE(out, 0) << client.LastControl(1003);
        client.Send("select 1002 " + std::to_string(in));
        client.Send("select 1003 " + std::to_string(out));
        client.Send("check 1009");
        client.Send("click 1011");
        ASSERT_TRUE(client.ReadUntil("text=\"Shutdown Sound\"")) << client.Transcript();
        client.Send("tab Server");
        client.Send("type 1001 127.0.0.1");
        client.Send("type 1004 " + std::to_string(m_daemon.tcpPort));
        client.Send("type 1005 " + std::to_string(m_daemon.udpPort));
        client.Send("type 1013 " + name);
        client.Send("click Connect");
        ASSERT_TRUE(client.ReadUntil("event connectsuccess")) << client.Transcript();
        client.Send("click Login");
        ASSERT_TRUE(client.ReadUntil("event accepted")) << client.Transcript();
        client.Send("tab Channels");
        client.Send("type 1019 /");
        client.Send("click Join");
        ASSERT_TRUE(client.ReadUntil("event joinedchannel")) << client.Transcript();
    }

    filetest::ServedDaemon m_daemon;
    std::string m_homeA;
    std::string m_homeB;
    CevrolaProcess m_a;
    CevrolaProcess m_b;
};

}  // namespace

TEST_F(CevrolaEndToEndTest, TwoClientsTalkAndShareAFile)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(device.SetCaptureInput(testsignal::Tone(TONE_HZ, VirtualSoundDevice::SERVER_RATE,
                                                        VirtualSoundDevice::SERVER_RATE * 30)));
    ASSERT_TRUE(m_a.Start(m_homeA, m_homeA + "/cevrola-a.err"));
    ASSERT_TRUE(m_b.Start(m_homeB, m_homeB + "/cevrola-b.err"));
    ASSERT_NO_FATAL_FAILURE(Enter(m_a, "anna", VirtualSoundDevice::CAPTURE_NAME, VirtualSoundDevice::DUPLEX_NAME));
    ASSERT_NO_FATAL_FAILURE(Enter(m_b, "ben", VirtualSoundDevice::DUPLEX_NAME, VirtualSoundDevice::PLAYBACK_NAME));

    // A's push-to-talk: capture the key, register it, then hold it.
    m_a.Send("tab Sound");
    m_a.Send("click Register");
    m_a.Send("key down " + std::to_string(VK_F5_CODE));
    m_a.Send("key up " + std::to_string(VK_F5_CODE));
    m_a.Send("wait 116 " + std::to_string(WAIT_SECONDS));
    ASSERT_TRUE(m_a.ReadUntil("control 1021 edit text=\"116\"")) << m_a.Transcript();
    m_a.Send("click Register");
    m_a.Send("key down " + std::to_string(VK_F5_CODE));
    ASSERT_TRUE(m_a.ReadUntil("event hotkeytoggle 1 1")) << m_a.Transcript();
    ASSERT_TRUE(m_b.ReadUntil("event usertalking")) << m_b.Transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(TALK_MILLISECONDS));
    m_a.Send("key up " + std::to_string(VK_F5_CODE));
    ASSERT_TRUE(m_a.ReadUntil("event hotkeytoggle 1 0")) << m_a.Transcript();

    std::string recorded = ReadFile(m_homeB + "/playback-out.raw");
    std::vector<int16_t> heard(recorded.size() / 2);
    std::memcpy(heard.data(), recorded.data(), heard.size() * 2);
    heard = FromFirstSound(heard);
    ASSERT_GT(heard.size(), static_cast<size_t>(VirtualSoundDevice::SERVER_RATE / 2)) << "B heard nothing";
    double strongest = testsignal::StrongestOf(heard, VirtualSoundDevice::SERVER_RATE, testsignal::Scan(200, 1000, 20));
    EXPECT_NEAR(strongest, TONE_HZ, 30);

    // A file from A to B.
    std::string bytes = filetest::PatternBytes(100000, 7);
    std::string upload = m_homeA + "/shared.bin";
    std::string download = m_homeB + "/fetched.bin";
    ASSERT_TRUE(WriteFile(upload, bytes));
    m_b.Send("tab Files");
    m_a.Send("tab Files");
    m_a.Send("answer " + upload);
    m_a.Send("click Upload");
    ASSERT_TRUE(m_b.ReadUntil("\"shared.bin\"")) << m_b.Transcript();
    int row = m_b.ItemIndex(1025, "shared.bin");
    ASSERT_GE(row, 0) << m_b.LastControl(1025);
    m_b.Send("select 1025 " + std::to_string(row));
    m_b.Send("answer " + download);
    m_b.Send("click Download");
    ASSERT_TRUE(m_b.ReadUntil("messagebox caption=\"Cevrola\" text=\"File download completed\"")) << m_b.Transcript();
    EXPECT_EQ(ReadFile(download), bytes);
}

// "Initialize Sound" on a device whose sound server is stopped says the
// device did not answer, not that it refused; the engine's device error is
// still shown as its event, and quit returns in time with the open pending.
TEST_F(CevrolaEndToEndTest, InitializeSoundOnAStoppedSoundServerSaysTheDeviceDidNotAnswer)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(m_a.Start(m_homeA, m_homeA + "/cevrola-a.err"));
    m_a.Send("show");
    ASSERT_TRUE(m_a.ReadUntil("end", STARTUP_SECONDS));
    int in = m_a.ItemIndex(1002, VirtualSoundDevice::CAPTURE_NAME);
    ASSERT_GE(in, 0) << m_a.LastControl(1002);
    m_a.Send("select 1002 " + std::to_string(in));
    struct Resume
    {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{device.ServerPid()};
    ASSERT_EQ(0, kill(device.ServerPid(), SIGSTOP));
    m_a.Send("click 1011");
    ASSERT_TRUE(m_a.ReadUntil("error \"Initialize Sound: ", STARTUP_SECONDS)) << m_a.Transcript();
    const std::string transcript = m_a.Transcript();
    EXPECT_NE(transcript.find("event sounddeviceerror"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("it did not answer"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("gone, busy"), std::string::npos) << transcript;
    // The open still waits in the stopped server: quit does not wait for it.
    const auto quit = std::chrono::steady_clock::now();
    m_a.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(3));
}

// The sound server stops (a hung server, a suspended session) under a
// logged-in client: the library's close would wait in its read for ever.
// The user is told once, and Shutdown Sound and quit still finish. Last
// here: the server is resumed at the end, for the tests after it.
TEST_F(CevrolaEndToEndTest, AStalledSoundServerFreezesNeitherShutdownSoundNorQuit)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(m_a.Start(m_homeA, m_homeA + "/cevrola-a.err"));
    ASSERT_NO_FATAL_FAILURE(Enter(m_a, "anna", VirtualSoundDevice::CAPTURE_NAME, VirtualSoundDevice::PLAYBACK_NAME));
    struct Resume
    {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{device.ServerPid()};
    ASSERT_EQ(0, kill(device.ServerPid(), SIGSTOP));
    ASSERT_TRUE(m_a.ReadUntil("event sounddeviceerror", 10)) << m_a.Transcript();

    m_a.Send("tab Sound");
    const auto shutdown = std::chrono::steady_clock::now();
    m_a.Send("click 1011");
    ASSERT_TRUE(m_a.ReadUntil("text=\"Initialize Sound\"", 10)) << m_a.Transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - shutdown, std::chrono::seconds(3));
    const auto quit = std::chrono::steady_clock::now();
    m_a.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(3));
    // Told once.
    size_t told = 0;
    const std::string transcript = m_a.Transcript();
    for (size_t at = transcript.find("event sounddeviceerror"); at != std::string::npos;
         at = transcript.find("event sounddeviceerror", at + 1))
        ++told;
    EXPECT_EQ(1u, told) << transcript;
}

#endif
