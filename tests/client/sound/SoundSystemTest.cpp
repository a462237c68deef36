/*
 * Exercises the sound system against two targets: virtual devices reached through the process-wide
 * SoundSystem instance, and a fake audio backend that each fake test owns together with its own
 * SoundSystem and clock. The virtual tests cover device listing, paced capture, playback into the
 * device's recording, a Speex round trip, and members of several rates played on a device of one
 * rate. The fake tests cover refused opens, input level and voice activation, closing streams
 * whose callbacks call back into the sound system, and players mixed on a held shared stream.
 * Recordings are trimmed with FromFirstSound and judged by strongest frequency and RMS, except
 * capture, which is compared sample for sample.
 */
#include "client/codec/Codec.h"
#include "client/sound/SoundSystem.h"
#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexEncoder.h"
#include "client/SoundTestSupport.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"
#include "client/VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmoran::sound;
using namespace std::chrono;

using namespace voicetest;

namespace {

// Frames per buffer for the streams these tests open with an explicit size; the capture test
// requires every delivered buffer to have exactly this size.
const int32_t BUFFER = 320;

// A fatal assertion in SetUp stops the test before its body runs, so no test here touches a device
// that is not ready.
class SoundSystemTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_device = &VirtualSoundDevice::Get();
        ASSERT_TRUE(m_device->Ready()) << m_device->Error();
        // This is the shared singleton, so its state outlives each test; every test closes the
        // streams it opens.
        m_sound = SoundSystem::Instance();
    }

    // Plays the samples on the recording device and returns what it recorded.
    std::vector<int16_t> PlayAndRecord(SamplePlayer& player, size_t count, int32_t channels = 1)
    {
        // The wait allows 3 s plus the sound's length at RATE in milliseconds; for count = RATE /
        // 2 that is 3500 ms.
        EXPECT_TRUE(m_sound->OpenOutputStream(&player, m_device->PlaybackDevice(), RATE, channels, BUFFER, false));
        EXPECT_TRUE(player.WaitDone(milliseconds(3000 + 1000 * int(count) / RATE)));
        // Let the last buffers pass through the device before it closes.
        std::this_thread::sleep_for(milliseconds(150));
        // The stream is closed only after the player is done and the grace sleep has passed, so
        // the recording read next holds the whole sound.
        EXPECT_TRUE(m_sound->CloseOutputStream(&player));
        return m_device->ReadPlayback();
    }

    VirtualSoundDevice* m_device = nullptr;
    SoundSystem* m_sound = nullptr;
};

// The sound system's own logic on a fake device whose periods run at the
// wall clock's pace on a thread of the test's.
class FakeSoundSystemTest : public testing::Test
{
protected:
    // Members are built in declaration order: the backend exists before the device is added and
    // before the system and clock refer to it. They are destroyed in reverse, so the clock and
    // system go before the backend.
    FakeAudioBackend m_backend;
    const int32_t m_device = m_backend.AddDevice(FakeAudioBackend::Device());
    // Each fixture instance builds its own SoundSystem over the fake backend, so these tests never
    // touch the singleton.
    SoundSystem m_system{m_backend};
    SoundSystem* m_sound = &m_system;
    FakeAudioClock m_clock{m_backend};
};

} // namespace

TEST_F(SoundSystemTest, ListsTheVirtualDevicesUnderAlsaOnly)
{
    std::vector<SoundDevice> inputs, outputs;
    ASSERT_TRUE(m_sound->GetInputDevices(SOUNDSYSTEM_ALSA, inputs));
    ASSERT_TRUE(m_sound->GetOutputDevices(SOUNDSYSTEM_ALSA, outputs));
    int32_t capture = m_device->CaptureDevice();
    int32_t playback = m_device->PlaybackDevice();
    ASSERT_GE(capture, 0);
    ASSERT_GE(playback, 0);
    ASSERT_GE(m_device->DuplexDevice(), 0);
    // A client that takes the first listed devices gets working ones.
    ASSERT_FALSE(inputs.empty());
    ASSERT_FALSE(outputs.empty());
    // The duplex device heads both lists, so a client taking the first input and first output gets
    // a device that does both.
    EXPECT_EQ(m_device->DuplexDevice(), inputs.front().deviceID);
    EXPECT_EQ(m_device->DuplexDevice(), outputs.front().deviceID);
    bool captureListed = false;
    for (const SoundDevice& d : inputs) {
        EXPECT_GT(d.maxInputChannels, 0);
        captureListed = captureListed || d.deviceID == capture;
    }
    EXPECT_TRUE(captureListed);
    for (const SoundDevice& d : outputs)
        EXPECT_GT(d.maxOutputChannels, 0);
    // CheckDevices accepts the listed pair, but fails for an unknown playback id (10000) or a
    // negative capture id.
    EXPECT_TRUE(m_sound->CheckDevices(SOUNDSYSTEM_ALSA, capture, playback));
    EXPECT_FALSE(m_sound->CheckDevices(SOUNDSYSTEM_ALSA, capture, 10000));
    EXPECT_FALSE(m_sound->CheckDevices(SOUNDSYSTEM_ALSA, -1, playback));

    // The handheld's own sound systems list nothing here; unknown ids fail.
    for (int32_t id : {SOUNDSYSTEM_MME, SOUNDSYSTEM_DSOUND}) {
        std::vector<SoundDevice> none;
        // These ids are known but list no devices: the calls succeed and leave the vector empty.
        EXPECT_TRUE(m_sound->GetInputDevices(id, none));
        EXPECT_TRUE(m_sound->GetOutputDevices(id, none));
        EXPECT_TRUE(none.empty());
    }
    // These ids are not sound systems at all, so both listings fail.
    for (int32_t id : {PORTAUDIO_NOSOUND, 4, -1}) {
        std::vector<SoundDevice> none;
        EXPECT_FALSE(m_sound->GetInputDevices(id, none));
        EXPECT_FALSE(m_sound->GetOutputDevices(id, none));
    }
}

TEST_F(SoundSystemTest, CaptureFromTheFileArrivesPacedAndUnchanged)
{
    std::vector<int16_t> input = testsignal::Tone(440.0, RATE, size_t(RATE) * 3);
    ASSERT_TRUE(m_device->SetCaptureInput(input));
    RecordingAcceptor acceptor;
    ASSERT_TRUE(m_sound->OpenInputStream(&acceptor, m_device->CaptureDevice(), RATE, BUFFER));
    // A second open for the same acceptor is refused while the first is open.
    EXPECT_FALSE(m_sound->OpenInputStream(&acceptor, m_device->CaptureDevice(), RATE, BUFFER));
    // Waits for 1.1 s of samples (RATE * 11 / 10) for up to 4 s and returns how long that took.
    milliseconds took = acceptor.WaitFor(size_t(RATE) * 11 / 10, milliseconds(4000));
    EXPECT_TRUE(m_sound->CloseInputStream(&acceptor));
    // Closing an acceptor twice fails the second time.
    EXPECT_FALSE(m_sound->CloseInputStream(&acceptor));

    // 1.1 s of audio took about 1 s: paced, not delivered at once.
    EXPECT_GT(took.count(), 800);
    EXPECT_LT(took.count(), 3000); // a loaded machine may be late, never early
    std::vector<int16_t> got = acceptor.Samples();
    ASSERT_GE(got.size(), size_t(RATE));
    // The first second of capture must equal the input exactly, sample for sample.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + RATE, input.begin()));
    for (int32_t size : acceptor.BufferSizes())
        ASSERT_EQ(BUFFER, size);
}

TEST_F(SoundSystemTest, PlaybackLandsInTheRecordingAtItsFrequency)
{
    struct Case { int32_t channels; double frequency; };
    const Case kCases[] = {{1, 440.0}, {2, 1000.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.channels);
        std::vector<int16_t> tone = testsignal::Tone(c.frequency, RATE, size_t(RATE / 2));
        std::vector<int16_t> interleaved;
        for (int16_t s : tone)
            interleaved.insert(interleaved.end(), size_t(c.channels), s);
        SamplePlayer player(interleaved, c.channels);
        std::vector<int16_t> recorded = PlayAndRecord(player, tone.size(), c.channels);
        std::vector<int16_t> sound = FromFirstSound(recorded);
        // Every played sample is there, after at most the device's start-up silence.
        ASSERT_GE(sound.size() + 200, interleaved.size());
        std::vector<int16_t> left;
        // Taking every channels-th sample keeps the first channel only.
        for (size_t i = 0; i < sound.size(); i += size_t(c.channels))
            left.push_back(sound[i]);
        EXPECT_EQ(c.frequency, testsignal::StrongestOf(left, RATE, testsignal::Scan(200.0, 2000.0, 20.0)));
        // A sine of peak 10000 has an RMS of 7071, checked within 700 over all but the last 400
        // samples of the tone.
        EXPECT_NEAR(10000.0 / std::sqrt(2.0), testsignal::Rms(left.data(), tone.size() - 400), 700.0);
    }
}

TEST_F(SoundSystemTest, ToneEncodedDecodedAndPlayedComesOutAtItsFrequency)
{
    using namespace velmoran::client;
    const int32_t frames = 40;
    // The tone length is a whole number of wideband frames, so every Encode call gets a full
    // frame.
    const int32_t frameSize = GetBandModeFrameSize(BANDMODE_WIDE);
    std::vector<int16_t> tone = testsignal::Tone(440.0, RATE, size_t(frames * frameSize));
    SpeexEncoder encoder;
    SpeexDecoder decoder;
    ASSERT_TRUE(encoder.Init(BANDMODE_WIDE, 5));
    ASSERT_TRUE(decoder.Init(BANDMODE_WIDE));
    std::vector<int16_t> decoded(tone.size());
    for (int32_t i = 0; i < frames; ++i) {
        char packet[128];
        int32_t bytes = encoder.Encode(&tone[size_t(i * frameSize)], packet, sizeof(packet));
        // Each packet is decoded into the same offset the frame came from, so `decoded` lines up
        // with `tone`.
        decoder.Decode(bytes, 1, packet, bytes, &decoded[size_t(i * frameSize)], frameSize);
    }
    SamplePlayer player(decoded);
    std::vector<int16_t> recorded = FromFirstSound(PlayAndRecord(player, decoded.size()));
    ASSERT_GT(recorded.size(), size_t(RATE / 2));
    // Samples RATE / 4 to RATE / 2 are the second quarter second after the first sound.
    std::vector<int16_t> middle(recorded.begin() + RATE / 4, recorded.begin() + RATE / 2);
    EXPECT_EQ(440.0, testsignal::StrongestOf(middle, RATE, testsignal::Scan(200.0, 2000.0, 20.0)));
    EXPECT_GT(testsignal::Rms(middle), 2000.0);
}

TEST_F(FakeSoundSystemTest, OpensRefuseUnknownDevicesAndSecondStreams)
{
    SamplePlayer player;
    RecordingAcceptor acceptor;
    // Refused opens: unknown device ids 10000 and -5, and channel counts 0 and 3. The input open
    // below is refused for an unknown device too.
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, 10000, RATE, 1, BUFFER, true));
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, -5, RATE, 1, BUFFER, true));
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, m_device, RATE, 0, BUFFER, true));
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, m_device, RATE, 3, BUFFER, true));
    EXPECT_FALSE(m_sound->OpenInputStream(&acceptor, 10000, RATE, BUFFER));
    // A refused open must leave no backend stream behind.
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
    // The default device is the first listed.
    ASSERT_TRUE(m_sound->OpenOutputStream(&player, DEFAULT_DEVICE, RATE, 1, BUFFER, true));
    // A second open for a player that already has a stream is refused, just as for acceptors.
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, DEFAULT_DEVICE, RATE, 1, BUFFER, true));
    EXPECT_TRUE(m_sound->CloseOutputStream(&player));
    ASSERT_TRUE(m_sound->OpenInputStream(&acceptor, DEFAULT_DEVICE, 8000, 160));
    EXPECT_FALSE(m_sound->OpenInputStream(&acceptor, DEFAULT_DEVICE, 8000, 160));
    // The count is 1 because the output stream was already closed.
    EXPECT_EQ(1u, m_backend.OpenStreamCount());
    EXPECT_TRUE(m_sound->CloseInputStream(&acceptor));
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
}

TEST_F(FakeSoundSystemTest, CaptureLevelAndVoiceActivationFollowTheInput)
{
    // Half a second loud (level 20), then silence.
    std::vector<int16_t> input = testsignal::Tone(440.0, RATE, size_t(RATE / 2), 16000.0);
    input.resize(size_t(RATE) * 4, 0);
    m_backend.SetCapture(m_device, input);
    RecordingAcceptor acceptor;
    ASSERT_TRUE(m_sound->OpenInputStream(&acceptor, m_device, RATE, 640));
    // A threshold of 30 reads back as 20, so values above 20 are held at 20; 8 is kept as given.
    m_sound->SetVoiceActivationLevel(&acceptor, 30);
    EXPECT_EQ(20, m_sound->GetVoiceActivationLevel(&acceptor));
    m_sound->SetVoiceActivationLevel(&acceptor, 8);
    EXPECT_EQ(8, m_sound->GetVoiceActivationLevel(&acceptor));

    // The 16000-peak tone drives the input level to 20, the top of the same scale.
    EXPECT_TRUE(WaitUntil([&] { return m_sound->GetInputLevel(&acceptor) == 20; }, milliseconds(1500)));
    EXPECT_TRUE(m_sound->IsVoiceActive(&acceptor));
    // The silence is heard within the next two looks at the peak.
    EXPECT_TRUE(WaitUntil([&] { return !m_sound->IsVoiceActive(&acceptor); }, milliseconds(3500)));
    EXPECT_EQ(0, m_sound->GetInputLevel(&acceptor));
    EXPECT_TRUE(m_sound->CloseInputStream(&acceptor));
    // A closed acceptor reports level 0.
    EXPECT_EQ(0, m_sound->GetInputLevel(&acceptor));
}

namespace {

// A player whose callbacks use the sound system, as a user's playback does.
class BusyPlayer : public SamplePlayer
{
public:
    // Each playback callback reads volume, mute and master volume, and the finish callback sets a
    // volume, so the audio thread calls into the sound system while the test thread may be
    // closing.
    explicit BusyPlayer(SoundSystem* sound) : SamplePlayer({}, 1, 0, 2), m_sound(sound) {}
    bool OnPlayback(int16_t* buffer, int32_t frames) override
    {
        m_sound->GetVolume(this);
        m_sound->IsMute(this);
        m_sound->GetMasterVolume(0);
        return SamplePlayer::OnPlayback(buffer, frames);
    }
    void OnStreamFinished() override
    {
        m_sound->SetVolume(this, 200);
        SamplePlayer::OnStreamFinished();
    }

private:
    SoundSystem* m_sound;
};

} // namespace

TEST_F(FakeSoundSystemTest, StreamsCloseWhileTheirCallbacksUseTheSoundSystem)
{
    // Closing waits for the audio thread; the callbacks take the sound
    // system's lock. Some streams finish by themselves, some are cut off.
    for (int round = 0; round < 5; ++round) {
        // Three players per round. Round r waits 20 * r ms before closing, from 0 to 80 ms, so
        // closes land at different points of playback.
        BusyPlayer players[3] = {BusyPlayer(m_sound), BusyPlayer(m_sound), BusyPlayer(m_sound)};
        for (BusyPlayer& p : players)
            ASSERT_TRUE(m_sound->OpenOutputStream(&p, m_device, RATE, 1, BUFFER, false));
        std::this_thread::sleep_for(milliseconds(20 * round));
        for (BusyPlayer& p : players)
            EXPECT_TRUE(m_sound->CloseOutputStream(&p));
    }
}

// Players on a shared stream: one running device stream carries them, mixed,
// each at its own volume and mute, with no device of its own (nothing goes
// idle at their close); a player's end is told once and it starts again; the
// last release closes the shared stream. Each case holds a stream of its own,
// so its recording starts afresh.
TEST_F(FakeSoundSystemTest, PlayersMixedOntoASharedStreamKeepTheirOwnSettings)
{
    // Ratio is the expected RMS relative to one tone at full volume.
    struct Case { const char* name; int32_t volumeA; bool muteA; int32_t volumeB; bool muteB; double ratio; };
    // 128 and 0 give 128 / 255 because volume scales the amplitude linearly from 0 to 255. Two
    // full tones of different frequency add in power, giving sqrt(2).
    const Case kCases[] = {
        {"one at full, one muted", 255, false, 255, true, 1.0},
        {"one at half, one at 0", 128, false, 0, false, 128.0 / 255},
        {"both at full", 255, false, 255, false, std::sqrt(2.0)},
        {"both muted", 255, true, 255, true, 0.0},
    };
    const int32_t device = m_device;
    // RMS of one tone of peak 10000 at full volume, about 7071.
    const double full = 10000.0 / std::sqrt(2.0);
    // Idle streams are closed first, so the idle count checked after each case can only come from
    // that case.
    m_sound->CloseIdleStreams();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The hold opens the shared stream; its count of 1 shows that one stream serves both
        // players.
        ASSERT_TRUE(m_sound->HoldSharedOutput(device, RATE, 1));
        EXPECT_EQ(1u, m_sound->GetSharedStreamCount());
        SamplePlayer a(testsignal::Tone(440.0, RATE, size_t(RATE / 4)));
        SamplePlayer b(testsignal::Tone(1000.0, RATE, size_t(RATE / 4)));
        // Pooled streams join the held shared stream instead of opening devices; the player count
        // confirms both joined.
        for (SamplePlayer* player : {&a, &b})
            ASSERT_TRUE(m_sound->OpenPooledOutputStream(player, device, RATE, 1));
        EXPECT_EQ(2u, m_sound->GetSharedPlayerCount());
        m_sound->SetVolume(&a, c.volumeA);
        m_sound->SetMute(&a, c.muteA);
        m_sound->SetVolume(&b, c.volumeB);
        m_sound->SetMute(&b, c.muteB);
        // A pooled stream stays stopped until StartStream is called for it.
        EXPECT_TRUE(m_sound->IsStreamStopped(&a));
        ASSERT_TRUE(m_sound->StartStream(&a));
        ASSERT_TRUE(m_sound->StartStream(&b));
        EXPECT_FALSE(m_sound->IsStreamStopped(&a));
        EXPECT_TRUE(a.WaitDone(milliseconds(3000)));
        EXPECT_TRUE(b.WaitDone(milliseconds(3000)));
        // The grace sleep lets the last mixed buffers reach the recording before the players are
        // closed.
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_TRUE(m_sound->CloseOutputStream(&a));
        EXPECT_TRUE(m_sound->CloseOutputStream(&b));
        EXPECT_EQ(0u, m_sound->GetSharedPlayerCount());
        // No idle stream is left, since the pooled players never had a device stream of their own.
        EXPECT_EQ(0u, m_sound->GetIdleStreamCount());
        // Releasing the only hold closes the shared stream, so the next case starts a new stream
        // with an empty recording.
        m_sound->ReleaseSharedOutput(device, RATE, 1);
        EXPECT_EQ(0u, m_sound->GetSharedStreamCount());
        std::vector<int16_t> recorded = FromFirstSound(m_backend.TakeRecording(device));
        // Both muted: the trimmed recording must be silent to within RMS 1, and the spectrum is
        // not checked.
        if (c.ratio == 0.0) {
            EXPECT_LT(testsignal::Rms(recorded), 1.0);
            continue;
        }
        ASSERT_GT(recorded.size(), size_t(RATE / 8));
        // Each tone lasts RATE / 4 frames; this slice, from 1/32 s to 1/8 s, lies inside both
        // tones.
        std::vector<int16_t> middle(recorded.begin() + RATE / 32, recorded.begin() + RATE / 8);
        // The tolerance is 5% of a full tone's RMS.
        EXPECT_NEAR(c.ratio * full, testsignal::Rms(middle), 0.05 * full);
        // The expected frequency is 440 Hz when player A is audible, and 1000 Hz otherwise.
        EXPECT_EQ(c.volumeA > 0 && !c.muteA ? 440.0 : 1000.0,
                  testsignal::StrongestOf(middle, RATE, testsignal::Scan(200.0, 2000.0, 20.0)));
    }

    // A player that ends is told so once, stays for the next start, and is
    // told again after it; a second hold keeps the stream past one release.
    ASSERT_TRUE(m_sound->HoldSharedOutput(device, RATE, 1));
    // Two holds on the same device, rate and channels; the first release below leaves the stream
    // open and the second closes it.
    ASSERT_TRUE(m_sound->HoldSharedOutput(device, RATE, 1));
    SamplePlayer ending(testsignal::Tone(440.0, RATE, BUFFER * 2), 1, 0, 1);
    ASSERT_TRUE(m_sound->OpenPooledOutputStream(&ending, device, RATE, 1));
    ASSERT_TRUE(m_sound->StartStream(&ending));
    // Finished counts end notices; after the first one the player is stopped but still open.
    ASSERT_TRUE(WaitUntil([&] { return ending.Finished() == 1; }, milliseconds(3000)));
    EXPECT_TRUE(m_sound->IsStreamStopped(&ending));
    // Restart loads a new tone, and the same pooled stream plays it after another StartStream.
    ending.Restart(testsignal::Tone(440.0, RATE, BUFFER * 2));
    ASSERT_TRUE(m_sound->StartStream(&ending));
    EXPECT_TRUE(WaitUntil([&] { return ending.Finished() == 2; }, milliseconds(3000)));
    EXPECT_TRUE(m_sound->CloseOutputStream(&ending));
    m_sound->ReleaseSharedOutput(device, RATE, 1);
    // After one release the second hold still keeps the shared stream.
    EXPECT_EQ(1u, m_sound->GetSharedStreamCount());
    m_sound->ReleaseSharedOutput(device, RATE, 1);
    EXPECT_EQ(0u, m_sound->GetSharedStreamCount());
    // Closing the stream and releasing the holds send no third end notice.
    EXPECT_EQ(2, ending.Finished());
}

// A device that plays only the server's rate (ALSA's jack plugin without
// `plug`): members of every band are converted to it and heard at their
// tone's frequency, mixed onto the shared stream.
TEST_F(SoundSystemTest, MembersOfEveryBandAreHeardOnADeviceOfOneRate)
{
    // The analysis below runs at RATE, the rate the fixed device records at, whatever the member's
    // rate.
    const int32_t fixed = m_device->FixedRateDevice();
    ASSERT_GE(fixed, 0);
    const double TONE = 1000.0;
    for (int32_t memberRate : {8000, 16000, 32000}) {
        SCOPED_TRACE(std::to_string(memberRate) + " Hz member");
        // The hold and the pooled stream use the member's rate, while the device plays only RATE.
        ASSERT_TRUE(m_sound->HoldSharedOutput(fixed, memberRate, 1));
        SamplePlayer member(testsignal::Tone(TONE, memberRate, size_t(memberRate / 2)));
        ASSERT_TRUE(m_sound->OpenPooledOutputStream(&member, fixed, memberRate, 1));
        ASSERT_TRUE(m_sound->StartStream(&member));
        EXPECT_TRUE(member.WaitDone(milliseconds(3000)));
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_TRUE(m_sound->CloseOutputStream(&member));
        m_sound->ReleaseSharedOutput(fixed, memberRate, 1);
        // ReadFixedPlayback returns what the fixed-rate device played, which FromFirstSound trims
        // to start at the first sound.
        std::vector<int16_t> recorded = FromFirstSound(m_device->ReadFixedPlayback());
        ASSERT_GT(recorded.size(), size_t(RATE / 4)) << "the device played " << recorded.size() << " samples";
        // Each member plays half a second; this slice is RATE / 16 to RATE / 4 of the recording,
        // well inside it.
        std::vector<int16_t> middle(recorded.begin() + RATE / 16, recorded.begin() + RATE / 4);
        EXPECT_EQ(TONE, testsignal::StrongestOf(middle, RATE, testsignal::Scan(200.0, 3000.0, 20.0)));
    }
}
