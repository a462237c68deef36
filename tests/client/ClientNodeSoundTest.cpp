// The client node's sound settings: the values InitSoundSystem accepts, the
// "no sound" system, default devices and a microphone on a fake device, and
// Initialize Sound under a stopped sound server (the fake's and the real one).

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/sound/StreamOpener.h"
#include "client/sound/TalkingUsers.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#include <signal.h>

#include <gtest/gtest.h>

using namespace clienttest;
using velmoran::client::ClientNode;
using velmoran::client::SOUNDDEVICE_NONE;
using velmoran::client::SOUNDSYSTEM_NOSOUND;

namespace {

// A host's own node type: its destructor runs before the node's.
class HostNode : public ClientNode
{
public:
    using ClientNode::ClientNode;
};

class ClientNodeSoundTest : public ::testing::Test
{
protected:
    ~ClientNodeSoundTest() override
    {
        node.reset();
        reactor.Stop();
    }

    ReactorThread reactor;
    RecordingListener events;
    std::unique_ptr<ClientNode> node{new ClientNode(L"3.0.0.1", reactor.Reactor(), &events)};
};

} // namespace

TEST_F(ClientNodeSoundTest, RefusesValuesTheCodecCannotTake)
{
    struct Case
    {
        const char* what;
        int bandMode, channels, quality, complexity;
    };
    const Case cases[] = {
        {"quality 0", 1, 1, 0, 2},   {"quality 11", 1, 1, 11, 2},   {"complexity 6", 1, 1, 5, 6},
        {"complexity -1", 1, 1, 5, -1}, {"3 channels", 1, 3, 5, 2}, {"0 channels", 1, 0, 5, 2},
        {"band mode 3", 3, 1, 5, 2},   {"band mode -1", -1, 1, 5, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(node->InitSoundSystem(SOUNDSYSTEM_NOSOUND, -1, -1, c.bandMode, c.channels, c.quality,
                                           c.complexity));
        EXPECT_FALSE(node->IsSoundInitialized());
    }
}

TEST_F(ClientNodeSoundTest, NoSoundRunsWithoutDevices)
{
    EXPECT_EQ(255, node->GetMasterVolume());
    EXPECT_FALSE(node->SetMasterVolume(100));
    EXPECT_FALSE(node->SetMuteAll(true));
    EXPECT_FALSE(node->RestartSoundSystem(SOUNDSYSTEM_NOSOUND, -1, -1));

    ASSERT_TRUE(node->InitSoundSystem(SOUNDSYSTEM_NOSOUND, -1, -1, 1, 2, 5, 2));
    EXPECT_TRUE(node->IsSoundInitialized());
    EXPECT_EQ(SOUNDSYSTEM_NOSOUND, node->GetSoundSystem());
    EXPECT_EQ(SOUNDDEVICE_NONE, node->GetInputDevice());
    EXPECT_EQ(SOUNDDEVICE_NONE, node->GetOutputDevice());
    EXPECT_EQ(16000, node->GetSampleRate());
    EXPECT_EQ(640, node->GetSamplesPerBuffer());
    // One sound system at a time.
    EXPECT_FALSE(node->InitSoundSystem(SOUNDSYSTEM_NOSOUND, -1, -1, 0, 1, 5, 2));
    EXPECT_EQ(16000, node->GetSampleRate());

    // AGC settings only while AGC runs.
    EXPECT_FALSE(node->SetAGCSettings(8000, 12, -40, 30));
    int level = 0, increment = 0, decrement = 0, gain = 0;
    EXPECT_FALSE(node->GetAGCSettings(level, increment, decrement, gain));

    node->SetVoiceGainLevel(2000);
    EXPECT_EQ(2000, node->GetVoiceGainLevel());
    EXPECT_FALSE(node->IsTransmitting());
    node->StartTransmitting();
    EXPECT_TRUE(node->IsTransmitting());
    node->StopTransmitting();
    EXPECT_FALSE(node->IsTransmitting());

    // Restart keeps the codec.
    ASSERT_TRUE(node->RestartSoundSystem(SOUNDSYSTEM_NOSOUND, -1, -1));
    EXPECT_EQ(640, node->GetSamplesPerBuffer());
    node->CloseSoundSystem();
    EXPECT_FALSE(node->IsSoundInitialized());
    ASSERT_TRUE(node->InitSoundSystem(SOUNDSYSTEM_NOSOUND, -1, -1, 0, 1, 5, 2));
    EXPECT_EQ(8000, node->GetSampleRate());
}

TEST_F(ClientNodeSoundTest, DefaultDevicesAreTheFirstListedOnes)
{
    FakeAudioBackend backend;
    FakeAudioBackend::Device microphone;
    microphone.outputChannels = 0;
    FakeAudioBackend::Device speaker;
    speaker.inputChannels = 0;
    const int32_t firstInput = backend.AddDevice(microphone);
    const int32_t firstOutput = backend.AddDevice(speaker);
    const int32_t duplex = backend.AddDevice(FakeAudioBackend::Device());
    velmoran::sound::SoundSystem sound(backend);
    FakeAudioClock clock(backend);
    std::unique_ptr<HostNode> host(new HostNode(L"3.0.0.1", reactor.Reactor(), &events, &sound));

    ASSERT_TRUE(host->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, -1, -1, 1, 1, 5, 2));
    EXPECT_EQ(firstInput, host->GetInputDevice());
    EXPECT_EQ(firstOutput, host->GetOutputDevice());
    EXPECT_TRUE(host->SetMasterVolume(100));
    EXPECT_EQ(100, host->GetMasterVolume());
    EXPECT_TRUE(host->SetMuteAll(true));
    EXPECT_TRUE(host->GetMuteAll());

    // The voice of the node's sound group reaches the listener; another group's does not.
    TalkingUsers* talking = TalkingUsers::Instance();
    ASSERT_TRUE(talking->Start());
    const int16_t samples[3] = {1, 2, 3};
    talking->Post(host->GetSoundGroupID() + 1000, 8, 16000, samples, 3);
    talking->Post(host->GetSoundGroupID(), 7, 16000, samples, 3);
    talking->Post(host->GetSoundGroupID(), 7, 16000, nullptr, 0);
    EXPECT_TRUE(events.WaitFor("OnUserAudioData 7 16000 0"));
    EXPECT_EQ((std::vector<std::string>{"OnUserAudioData 7 16000 3", "OnUserAudioData 7 16000 0"}),
              events.Matching("OnUserAudioData"));
    talking->Stop();

    // Devices that do not exist: refused, the running system stays.
    EXPECT_TRUE(host->RestartSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, duplex, duplex));
    EXPECT_EQ(duplex, host->GetInputDevice());
    EXPECT_EQ(duplex, host->GetOutputDevice());
    EXPECT_FALSE(host->RestartSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, 9999, 9999));
    EXPECT_FALSE(host->IsSoundInitialized());
    host.reset();
    EXPECT_TRUE(WaitUntil([&] { return backend.OpenStreamCount() == 0; }, milliseconds(3000)));
    velmoran::client::StreamOpener::Instance()->WaitIdle(milliseconds(5000));
}

TEST_F(ClientNodeSoundTest, NodeGoesWhileItsMicrophoneRuns)
{
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    backend.SetCapture(device, testsignal::Tone(440.0, 16000, 16000 * 10));
    velmoran::sound::SoundSystem sound(backend);
    // The periods run on a thread of their own, as a device's do.
    FakeAudioClock clock(backend);
    // The node's own voice goes to the talking-users thread as well.
    ASSERT_TRUE(TalkingUsers::Instance()->Start());
    // Gone at different points of the capture period, by voice and by push-to-talk.
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        RecordingListener heard;
        std::unique_ptr<HostNode> running(new HostNode(L"3.0.0.1", reactor.Reactor(), &heard, &sound));
        ASSERT_TRUE(running->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, 1, 1, 5, 2));
        if (round % 2 == 0)
        {
            running->SetVoiceActivationLevel(5);
            running->SetVoiceActivated(true);
            ASSERT_TRUE(heard.WaitFor("OnUserTalking", milliseconds(5000)));
        }
        else
        {
            running->StartTransmitting();
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::this_thread::sleep_for(milliseconds(13 * round));
        // No CloseSoundSystem: the node stops its own streams.
        running.reset();
        if (round % 2 == 1)
        {
            EXPECT_GT(heard.Count("OnUserAudioData 0 16000"), 0u);
        }
        // The device is free again for the next node.
        EXPECT_TRUE(WaitUntil([&] { return backend.OpenStreamCount() == 0; }, milliseconds(3000)));
    }
    TalkingUsers::Instance()->Stop();
    std::unique_ptr<HostNode> next(new HostNode(L"3.0.0.1", reactor.Reactor(), &events, &sound));
    EXPECT_TRUE(next->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, 1, 1, 5, 2));
    next.reset();
    velmoran::client::StreamOpener::Instance()->WaitIdle(milliseconds(5000));
}

// The microphone's device does not answer its open (a sound server that was
// stopped): Initialize Sound fails within the host's bound and says which
// device, the node goes at once, and once the device answers it starts.
TEST_F(ClientNodeSoundTest, AHungMicrophoneFailsInitInTimeAndWorksOnceItAnswers)
{
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    velmoran::sound::SoundSystem sound(backend);
    RecordingListener heard;
    std::unique_ptr<HostNode> host(new HostNode(L"3.0.0.1", reactor.Reactor(), &heard, &sound));
    backend.SetHang(device, true);
    auto start = Clock::now();
    EXPECT_FALSE(host->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, 1, 1, 5, 2));
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    EXPECT_FALSE(host->IsSoundInitialized());
    EXPECT_EQ(1u, heard.Count("OnSoundDeviceError " + std::to_string(device)));
    start = Clock::now();
    host.reset();
    EXPECT_LT(Clock::now() - start, milliseconds(3000));

    backend.SetHang(device, false);
    ASSERT_TRUE(WaitUntil([&] { return backend.OpensInside() == 0 && backend.OpenStreamCount() == 0; },
                          milliseconds(3000)));
    host.reset(new HostNode(L"3.0.0.1", reactor.Reactor(), &heard, &sound));
    EXPECT_TRUE(host->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, 1, 1, 5, 2));
    host->CloseSoundSystem();
    host.reset();
    EXPECT_TRUE(WaitUntil([&] { return backend.OpenStreamCount() == 0; }, milliseconds(3000)));
}

// The audio library's start does not answer (it probes every device, and
// one whose server stopped holds it): Initialize Sound fails within the
// host's bound and says so, and once the start ends a new one works.
TEST_F(ClientNodeSoundTest, AHungLibraryStartFailsInitInTimeAndWorksOnceItAnswers)
{
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    backend.SetHangLibraryStart(true);
    velmoran::sound::SoundSystem sound(backend);
    RecordingListener heard;
    std::unique_ptr<HostNode> host(new HostNode(L"3.0.0.1", reactor.Reactor(), &heard, &sound));
    const auto start = Clock::now();
    EXPECT_FALSE(host->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, 1, 1, 5, 2));
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    EXPECT_FALSE(host->IsSoundInitialized());
    EXPECT_EQ(1u, heard.Count("OnSoundDeviceError " + std::to_string(device)));

    backend.SetHangLibraryStart(false);
    ASSERT_TRUE(WaitUntil([&] { return backend.IsInitialized(); }, milliseconds(3000)));
    EXPECT_TRUE(host->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, 1, 1, 5, 2));
    host->CloseSoundSystem();
    host.reset();
    EXPECT_TRUE(WaitUntil([&] { return backend.OpenStreamCount() == 0; }, milliseconds(3000)));
}

// The same on the real path: the test's own sound server is stopped before
// Initialize Sound, which fails in time; after it resumes a new one works.
TEST_F(ClientNodeSoundTest, InitOnAStoppedSoundServerFailsInTimeAndWorksAfterItResumes)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(device.Ready()) << device.Error();
    const pid_t server = device.ServerPid();
    ASSERT_GT(server, 0);
    // Listed while the server runs, as a host lists devices before it picks one.
    const int32_t capture = device.CaptureDevice();
    const int32_t output = device.DuplexDevice();
    ASSERT_GE(capture, 0);
    ASSERT_EQ(0, ::kill(server, SIGSTOP));
    struct Resume
    {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};

    auto start = Clock::now();
    EXPECT_FALSE(node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, capture, output, 1, 1, 5, 2));
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    EXPECT_EQ(1u, events.Count("OnSoundDeviceError " + std::to_string(capture)));

    ::kill(server, SIGCONT);
    ASSERT_TRUE(device.SetCaptureInput(testsignal::Tone(440.0, 16000, 16000 * 5)));
    ASSERT_TRUE(node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, capture, output, 1, 1, 5, 2));
    // The new capture runs: its level meter follows the input.
    EXPECT_TRUE(WaitUntil([&] { return node->GetCurrentInputLevel() > 0; }, milliseconds(5000)));
    node->CloseSoundSystem();
}
