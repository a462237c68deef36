// The control's sound methods: on a fake sound device whose periods the
// test runs at the wall clock's pace, a talker's voice through the real
// daemon reaches the host as user audio data and the chosen speaker;
// per-user stereo and position, master volume, mute all and denoising
// answer and read back; a control closes while another takes audio data.
// On the virtual sound device, the loopback test is heard and then stops.
#include "ControlTestSupport.h"

#include "client/sound/StreamOpener.h"
#include "control/Velmoran3.h"
#include "daemon/DaemonTestSupport.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

using namespace controltest;

namespace {

const LONG SOUND_RATE = 16000;
const LONG SOUND_QUALITY = 5;
const LONG SOUNDSYSTEM_ALSA = 3;
const double TONE = 440.0;

bool IsTrue(VARIANT_BOOL value)
{
    return value == VARIANT_TRUE;
}

// One control with its sink, initialised on the calling thread, on the
// given sound system (null: the process's default).
struct SoundHost
{
    explicit SoundHost(velmoran::sound::SoundSystem* sound = nullptr) : control(new CVelmoran3())
    {
        control->AddRef();
        cookie = Advise(static_cast<IKivVoIP*>(control), &sink);
        control->SetSoundSystem(sound);
        VARIANT_BOOL ret = VARIANT_FALSE;
        control->InitVoIP(VARIANT_FALSE, &ret);
        initialised = IsTrue(ret);
    }
    ~SoundHost()
    {
        VARIANT_BOOL ret;
        control->CloseVoIP(&ret);
        Unadvise(static_cast<IKivVoIP*>(control), cookie);
        control->Release();
    }

    bool Launch(int32_t input, int32_t output, bool stereo)
    {
        VARIANT_BOOL ret = VARIANT_FALSE;
        control->LaunchSoundSystem(SOUNDSYSTEM_ALSA, input, output, SOUND_RATE, SOUND_QUALITY,
                                   stereo ? VARIANT_TRUE : VARIANT_FALSE, &ret);
        return IsTrue(ret);
    }

    // Connects, logs in and joins the root channel.
    bool Join(const testsupport::LoopbackDaemon& daemon, const wchar_t* nick)
    {
        VARIANT_BOOL ret = VARIANT_FALSE;
        BSTR host = SysAllocString(L"127.0.0.1");
        control->Connect(host, daemon.tcpPort, daemon.udpPort, 0, 0, &ret);
        SysFreeString(host);
        if (!IsTrue(ret) || !WaitFor(DISPID_ONCONNECTSUCCESS))
            return false;
        BSTR name = SysAllocString(nick), empty = SysAllocString(L""), root = SysAllocString(L"/");
        control->DoLogin(name, empty, &ret);
        bool ok = IsTrue(ret) && WaitFor(DISPID_ONLISTCOMMANDCOMPLETED);
        if (ok) {
            control->DoJoinChannel(root, empty, empty, empty, &ret);
            ok = IsTrue(ret) && WaitFor(DISPID_ONJOINEDCHANNEL);
        }
        SysFreeString(name);
        SysFreeString(empty);
        SysFreeString(root);
        return ok;
    }

    LONG UserId()
    {
        LONG id = -1;
        control->GetMyUserID(&id);
        return id;
    }

    bool WaitFor(DISPID id, std::chrono::milliseconds limit = PUMP_LIMIT)
    {
        return PumpUntil([&] { return sink.Find(id).dispid == id; }, limit);
    }

    CVelmoran3* control;
    RecordingSink sink;
    DWORD cookie = 0;
    bool initialised = false;
};

// The events' ids, for a failure's message.
std::string Events(const std::vector<Fired>& fired)
{
    std::string out;
    for (const Fired& f : fired)
        out += std::to_string(f.dispid) + (f.dispid == DISPID_ONUSERAUDIODATA ? std::string() : "(" + f.args + ")") + " ";
    return out;
}

// The samples of the user audio data events of one user, and how many came.
std::vector<int16_t> AudioDataOf(const std::vector<Fired>& fired, LONG userId, LONG rate, size_t* events)
{
    std::vector<int16_t> samples;
    *events = 0;
    const std::string tail = " I4:" + std::to_string(rate) + " I4:" + std::to_string(userId);
    for (const Fired& f : fired) {
        if (f.dispid != DISPID_ONUSERAUDIODATA || f.args.size() < tail.size() ||
            f.args.compare(f.args.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        size_t array = f.args.find("ARRAY:");
        if (array == std::string::npos || f.args.compare(array, 10, "ARRAY:null") == 0)
            continue;
        ++*events;
        std::istringstream values(f.args.substr(array + 6, f.args.size() - tail.size() - array - 6));
        for (std::string value; std::getline(values, value, ',');)
            samples.push_back(static_cast<int16_t>(std::atoi(value.c_str())));
    }
    return samples;
}

// The last `frames` frames of an interleaved stereo recording, one channel.
std::vector<int16_t> ChannelTail(const std::vector<int16_t>& stereo, size_t channel, size_t frames)
{
    std::vector<int16_t> out;
    size_t total = stereo.size() / 2;
    for (size_t i = total > frames ? total - frames : 0; i < total; ++i)
        out.push_back(stereo[i * 2 + channel]);
    return out;
}

class ControlSoundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device = &VirtualSoundDevice::Get();
        ASSERT_TRUE(device->Ready()) << device->Error();
        ASSERT_TRUE(device->SetCaptureInput(testsignal::Tone(TONE, SOUND_RATE, size_t(SOUND_RATE) * 30)));
    }

    VirtualSoundDevice* device = nullptr;
};

// Bob's microphone hears the tone; alice's speaker is recorded.
class ControlFakeSoundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeAudioBackend::Device speaker;
        speaker.inputChannels = 0;
        FakeAudioBackend::Device microphone;
        microphone.outputChannels = 1;
        m_microphone = m_backend.AddDevice(microphone);
        m_speaker = m_backend.AddDevice(speaker);
        m_other = m_backend.AddDevice(FakeAudioBackend::Device());
        m_backend.SetCapture(m_microphone, testsignal::Tone(TONE, SOUND_RATE, size_t(SOUND_RATE)));
    }
    void TearDown() override
    {
        // The members' devices are let go on the opener's threads: before the sound system goes.
        velmoran::client::StreamOpener::Instance()->WaitIdle(std::chrono::milliseconds(5000));
    }

    // All alice's speaker played so far.
    std::vector<int16_t> ReadPlayback()
    {
        std::vector<int16_t> more = m_backend.TakeRecording(m_speaker);
        m_played.insert(m_played.end(), more.begin(), more.end());
        return m_played;
    }

    FakeAudioBackend m_backend;
    int32_t m_microphone = -1, m_speaker = -1, m_other = -1;
    velmoran::sound::SoundSystem m_sound{m_backend};
    FakeAudioClock m_clock{m_backend};
    std::vector<int16_t> m_played;
};

TEST_F(ControlFakeSoundTest, TalkerIsHeardAsAudioDataAndOnTheChosenSpeakerOnly)
{
    testsupport::LoopbackDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    // Alice listens in stereo, recorded; bob talks from the microphone.
    SoundHost alice(&m_sound), bob(&m_sound);
    ASSERT_TRUE(alice.initialised && bob.initialised);
    ASSERT_TRUE(bob.Launch(m_microphone, m_other, false));
    ASSERT_TRUE(alice.Launch(m_other, m_speaker, true));
    // The control lists its own sound system's devices.
    LONG count = 0;
    EXPECT_EQ(S_OK, alice.control->GetOutputDeviceCount(SOUNDSYSTEM_ALSA, &count));
    EXPECT_EQ(3, count);
    ASSERT_TRUE(alice.Join(daemon, L"alice"));
    ASSERT_TRUE(bob.Join(daemon, L"bob"));
    const LONG aliceId = alice.UserId(), bobId = bob.UserId();
    ASSERT_GT(bobId, 0);

    // The sound system's answers once it runs.
    VARIANT_BOOL ret = VARIANT_FALSE;
    LONG volume = 0;
    EXPECT_EQ(S_OK, alice.control->SetMasterVolume(200, &ret));
    EXPECT_TRUE(IsTrue(ret));
    alice.control->GetMasterVolume(&volume);
    EXPECT_EQ(200, volume);
    alice.control->SetMasterVolume(256, &ret);
    EXPECT_FALSE(IsTrue(ret));
    alice.control->GetMasterVolume(&volume);
    EXPECT_EQ(200, volume);
    for (VARIANT_BOOL on : {VARIANT_TRUE, VARIANT_FALSE}) {
        alice.control->SetDenoising(on, &ret);
        EXPECT_TRUE(IsTrue(ret));
        VARIANT_BOOL denoising = on == VARIANT_TRUE ? VARIANT_FALSE : VARIANT_TRUE;
        alice.control->GetDenoising(&denoising);
        EXPECT_EQ(on, denoising);
    }

    // The first registration starts the notification thread, a second
    // answers FALSE and changes nothing.
    alice.control->RegisterTalkingCallback(&ret);
    EXPECT_TRUE(IsTrue(ret));
    alice.control->RegisterTalkingCallback(&ret);
    EXPECT_FALSE(IsTrue(ret));

    bob.control->StartTransmitting(&ret);
    ASSERT_TRUE(IsTrue(ret));
    ASSERT_TRUE(alice.WaitFor(DISPID_ONUSERTALKING, std::chrono::seconds(10)))
        << "alice heard: " << Events(alice.sink.Take()) << "; bob heard: " << Events(bob.sink.Take());
    EXPECT_EQ("I4:" + std::to_string(bobId), alice.sink.Find(DISPID_ONUSERTALKING).args);

    // Stereo and position of a known user: alice plays stereo, so bob goes
    // to one speaker and has no position; bob plays mono, so alice has a
    // position and no speakers.
    alice.control->SetUserStereo(bobId, VARIANT_TRUE, VARIANT_FALSE, &ret);
    EXPECT_TRUE(IsTrue(ret));
    VARIANT_BOOL left = VARIANT_FALSE, right = VARIANT_TRUE;
    alice.control->GetUserStereo(bobId, &left, &right, &ret);
    EXPECT_TRUE(IsTrue(ret));
    EXPECT_EQ(VARIANT_TRUE, left);
    EXPECT_EQ(VARIANT_FALSE, right);
    float x = 0, y = 0, z = 0;
    alice.control->SetUserPosition(bobId, 1.0f, 2.0f, 3.0f, &ret);
    EXPECT_FALSE(IsTrue(ret));
    bob.control->SetUserPosition(aliceId, 1.5f, -2.0f, 0.25f, &ret);
    EXPECT_TRUE(IsTrue(ret));
    bob.control->GetUserPosition(aliceId, &x, &y, &z, &ret);
    EXPECT_TRUE(IsTrue(ret));
    EXPECT_EQ(1.5f, x);
    EXPECT_EQ(-2.0f, y);
    EXPECT_EQ(0.25f, z);
    left = right = VARIANT_TRUE;
    bob.control->GetUserStereo(aliceId, &left, &right, &ret);
    EXPECT_FALSE(IsTrue(ret));
    EXPECT_EQ(VARIANT_TRUE, left);  // left untouched
    alice.control->SetUserStereo(bobId + 1000, VARIANT_TRUE, VARIANT_TRUE, &ret);
    EXPECT_FALSE(IsTrue(ret));

    // Bob on the left speaker only (a loaded device may skip a period: the
    // last half second is judged once it is loud), and as audio data.
    const size_t HALF_SECOND = SOUND_RATE / 2;
    std::vector<int16_t> recorded;
    EXPECT_TRUE(PumpUntil(
        [&] {
            recorded = ReadPlayback();
            return recorded.size() > HALF_SECOND * 4 && testsignal::Rms(ChannelTail(recorded, 0, HALF_SECOND)) > 1000.0;
        },
        std::chrono::seconds(5)));
    const std::vector<int16_t> leftTail = ChannelTail(recorded, 0, HALF_SECOND);
    EXPECT_EQ(TONE, testsignal::StrongestOf(leftTail, SOUND_RATE, {300.0, TONE, 700.0, 1000.0}));
    EXPECT_EQ(0.0, testsignal::Rms(ChannelTail(recorded, 1, HALF_SECOND)));
    // The audio data goes through the notification thread to this one, and
    // trails the speaker: under ThreadSanitizer a third of a second of it had
    // come when the speaker was loud. Taken as it comes, within a bound.
    size_t events = 0;
    std::vector<int16_t> data;
    EXPECT_TRUE(PumpUntil(
        [&] {
            size_t more = 0;
            const std::vector<int16_t> taken = AudioDataOf(alice.sink.Take(), bobId, SOUND_RATE, &more);
            events += more;
            data.insert(data.end(), taken.begin(), taken.end());
            return events > 10u && data.size() > HALF_SECOND;
        },
        std::chrono::seconds(5)))
        << events << " audio data events, " << data.size() << " samples";
    ASSERT_GT(data.size(), HALF_SECOND);
    EXPECT_EQ(TONE, testsignal::StrongestOf(data, SOUND_RATE, {300.0, TONE, 700.0, 1000.0}));

    // Mute all: bob goes quiet on both speakers, and is heard again after.
    alice.control->SetMuteAll(VARIANT_TRUE, &ret);
    EXPECT_TRUE(IsTrue(ret));
    VARIANT_BOOL muted = VARIANT_FALSE;
    alice.control->GetMuteAll(&muted);
    EXPECT_EQ(VARIANT_TRUE, muted);
    auto lastQuarterSecond = [&] { return testsignal::Rms(ChannelTail(ReadPlayback(), 0, SOUND_RATE / 4)); };
    EXPECT_TRUE(PumpUntil([&] { return lastQuarterSecond() < 50.0; }, std::chrono::seconds(3)))
        << "still heard: " << lastQuarterSecond();
    alice.control->SetMuteAll(VARIANT_FALSE, &ret);
    EXPECT_TRUE(IsTrue(ret));
    alice.control->GetMuteAll(&muted);
    EXPECT_EQ(VARIANT_FALSE, muted);
    EXPECT_TRUE(PumpUntil([&] { return lastQuarterSecond() > 1000.0; }, std::chrono::seconds(3)))
        << "not heard again: " << lastQuarterSecond();

    // Unregistered, the audio data stops (what was already queued may still come).
    alice.control->UnregisterTalkingCallback(&ret);
    EXPECT_TRUE(IsTrue(ret));
    PumpFor(std::chrono::milliseconds(300));
    alice.sink.Take();
    PumpFor(std::chrono::milliseconds(500));
    AudioDataOf(alice.sink.Take(), bobId, SOUND_RATE, &events);
    EXPECT_EQ(0u, events);

    bob.control->StopTransmitting(&ret);
    EXPECT_TRUE(IsTrue(ret));
}

// Controls on one thread: while one takes audio data (the notification
// thread waits for this thread to answer), closing another returns. It
// used to wait for the notification thread for good.
TEST_F(ControlFakeSoundTest, ClosingOneControlWhileAnotherTakesAudioDataReturns)
{
    testsupport::LoopbackDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    SoundHost alice(&m_sound), bob(&m_sound);
    std::unique_ptr<SoundHost> carol(new SoundHost(&m_sound));
    ASSERT_TRUE(alice.initialised && bob.initialised && carol->initialised);
    ASSERT_TRUE(bob.Launch(m_microphone, m_other, false));
    ASSERT_TRUE(alice.Launch(m_other, m_speaker, true));
    ASSERT_TRUE(carol->Launch(m_other, m_other, false));
    ASSERT_TRUE(alice.Join(daemon, L"alice"));
    ASSERT_TRUE(bob.Join(daemon, L"bob"));
    VARIANT_BOOL ret = VARIANT_FALSE;
    alice.control->RegisterTalkingCallback(&ret);
    ASSERT_TRUE(IsTrue(ret));
    bob.control->StartTransmitting(&ret);
    ASSERT_TRUE(IsTrue(ret));
    ASSERT_TRUE(alice.WaitFor(DISPID_ONUSERAUDIODATA, std::chrono::seconds(10)))
        << "alice heard: " << Events(alice.sink.Take());

    // Carol closes while bob's voice reaches alice as audio data. A hang here
    // would outlast the test's time: the program ends with a word instead.
    std::promise<void> closed;
    std::thread watchdog([ended = closed.get_future()] {
        if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "closing carol did not return within 30 s\n");
            std::_Exit(1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    carol.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    closed.set_value();
    watchdog.join();
    EXPECT_LT(took, std::chrono::seconds(3));

    // Alice still takes bob's voice.
    alice.sink.Take();
    EXPECT_TRUE(alice.WaitFor(DISPID_ONUSERAUDIODATA, std::chrono::seconds(5)));
    alice.control->UnregisterTalkingCallback(&ret);
    EXPECT_TRUE(IsTrue(ret));
    bob.control->StopTransmitting(&ret);
}

TEST_F(ControlSoundTest, LoopbackTestIsHeardThenStops)
{
    SoundHost host;
    ASSERT_TRUE(host.initialised);
    VARIANT_BOOL ret = VARIANT_FALSE;
    host.control->StartSoundLoopbackTest(SOUNDSYSTEM_ALSA, device->CaptureDevice(), device->PlaybackDevice(),
                                         SOUND_RATE, &ret);
    ASSERT_TRUE(IsTrue(ret));
    host.control->StartSoundLoopbackTest(SOUNDSYSTEM_ALSA, device->CaptureDevice(), device->PlaybackDevice(),
                                         SOUND_RATE, &ret);
    EXPECT_FALSE(IsTrue(ret));  // one runs already
    ASSERT_TRUE(PumpUntil([&] { return device->ReadPlayback().size() > size_t(SOUND_RATE); },
                          std::chrono::seconds(10)));
    host.control->StopSoundLoopbackTest(&ret);
    EXPECT_TRUE(IsTrue(ret));

    const std::vector<int16_t> heard = device->ReadPlayback();
    const std::vector<int16_t> tail(heard.end() - SOUND_RATE / 2, heard.end());
    EXPECT_GT(testsignal::Rms(tail), 1000.0);
    EXPECT_EQ(TONE, testsignal::StrongestOf(tail, SOUND_RATE, {300.0, TONE, 700.0, 1000.0}));
    // Stopped: nothing more is played.
    PumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(heard.size(), device->ReadPlayback().size());
    host.control->StopSoundLoopbackTest(&ret);
    EXPECT_FALSE(IsTrue(ret));
}

} // namespace
