#include "client/sound/SoundLoopback.h"
#include "client/SoundTestSupport.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#include <gtest/gtest.h>

using namespace velmoran::sound;
using namespace std::chrono;

namespace {

class SoundLoopbackTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_device = &VirtualSoundDevice::Get();
        ASSERT_TRUE(m_device->Ready()) << m_device->Error();
    }

    VirtualSoundDevice* m_device = nullptr;
};

// The same test on a fake device, whose periods the test runs itself.
class FakeLoopbackTest : public testing::Test
{
protected:
    // Runs periods until the device recorded at least `samples` samples.
    std::vector<int16_t> Record(int32_t device, size_t samples)
    {
        std::vector<int16_t> recorded;
        for (int i = 0; i < 2000 && recorded.size() < samples; ++i) {
            m_backend.Advance(milliseconds(10));
            std::vector<int16_t> more = m_backend.TakeRecording(device);
            recorded.insert(recorded.end(), more.begin(), more.end());
        }
        return recorded;
    }

    FakeAudioBackend m_backend;
    SoundSystem m_sound{m_backend};
};

} // namespace

TEST_F(SoundLoopbackTest, WhatIsCapturedIsPlayedBack)
{
    struct Case { int32_t rate; double frequency; };
    // 11025 Hz has no band mode: the library picks the buffer sizes.
    const Case kCases[] = {{16000, 440.0}, {11025, 700.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rate);
        std::vector<int16_t> input = testsignal::Tone(c.frequency, c.rate, size_t(c.rate) * 3);
        ASSERT_TRUE(m_device->SetCaptureInput(input));
        SoundLoopback loopback;
        ASSERT_TRUE(loopback.StartTest(SOUNDSYSTEM_ALSA, m_device->CaptureDevice(), m_device->PlaybackDevice(),
                                       c.rate));
        EXPECT_FALSE(loopback.StartTest(SOUNDSYSTEM_ALSA, m_device->CaptureDevice(), m_device->PlaybackDevice(),
                                        c.rate));
        // Until a second has been played back (bounded: a loaded machine is slow to start).
        EXPECT_TRUE(WaitUntil([&] { return FromFirstSound(m_device->ReadPlayback()).size() > size_t(c.rate); },
                              milliseconds(8000)));
        EXPECT_TRUE(loopback.StopTest());
        std::vector<int16_t> recorded = m_device->ReadPlayback();
        ASSERT_GT(recorded.size(), size_t(c.rate / 2));
        // Silence until the first captured buffer came round, then the tone.
        std::vector<int16_t> sound = FromFirstSound(recorded);
        ASSERT_GT(sound.size(), size_t(c.rate / 2));
        EXPECT_LT(recorded.size() - sound.size(), size_t(c.rate)); // the delay, with a margin
        std::vector<int16_t> part(sound.begin(), sound.begin() + c.rate / 2);
        EXPECT_EQ(c.frequency, testsignal::StrongestOf(part, c.rate, testsignal::Scan(300.0, 1500.0, 20.0)));
        for (size_t i = 0; i < recorded.size() - sound.size(); ++i)
            ASSERT_EQ(0, recorded[i]) << i;
    }
}

// A speaker that plays one rate only (a USB headset's 48 kHz) still plays
// back what a microphone of the test's rate hears, converted to its rate.
TEST_F(FakeLoopbackTest, ASpeakerOfAnotherRateHearsTheMicrophoneAtItsOwnRate)
{
    FakeAudioBackend::Device microphone;
    microphone.outputChannels = 0;
    FakeAudioBackend::Device speaker;
    speaker.inputChannels = 0;
    speaker.outputChannels = 1;
    speaker.rates = {48000};
    const int32_t in = m_backend.AddDevice(microphone);
    const int32_t out = m_backend.AddDevice(speaker);
    struct Case { int32_t rate; double frequency; };
    const Case kCases[] = {{8000, 440.0}, {16000, 700.0}, {32000, 1000.0}, {11025, 500.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rate);
        m_backend.SetCapture(in, testsignal::Tone(c.frequency, c.rate, size_t(c.rate)));
        SoundLoopback loopback(&m_sound);
        ASSERT_TRUE(loopback.StartTest(SOUNDSYSTEM_ALSA, in, out, c.rate));
        const std::vector<int16_t> sound = FromFirstSound(Record(out, 48000));
        EXPECT_TRUE(loopback.StopTest());
        EXPECT_EQ(0u, m_backend.OpenStreamCount());
        // Half a second at the speaker's rate, past the converter's start.
        ASSERT_GT(sound.size(), size_t(30000));
        std::vector<int16_t> part(sound.begin() + 4800, sound.begin() + 28800);
        EXPECT_EQ(c.frequency, testsignal::StrongestOf(part, 48000, testsignal::Scan(300.0, 1500.0, 20.0)));
        EXPECT_GT(testsignal::Rms(part), 3000.0); // the tone is 7071
    }
}

TEST_F(FakeLoopbackTest, UnusableDevicesFailAndLeaveNothingOpen)
{
    const int32_t device = m_backend.AddDevice(FakeAudioBackend::Device());
    SoundLoopback loopback(&m_sound);
    EXPECT_FALSE(loopback.StartTest(SOUNDSYSTEM_ALSA, 10000, device, 16000));
    EXPECT_FALSE(loopback.StartTest(SOUNDSYSTEM_MME, -1, -1, 16000)); // lists nothing here
    EXPECT_FALSE(loopback.StartTest(SOUNDSYSTEM_ALSA, device, device, 0));
    EXPECT_TRUE(loopback.StopTest());
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
    // Devices below 0 are the first listed ones.
    ASSERT_TRUE(loopback.StartTest(SOUNDSYSTEM_ALSA, -1, -1, 8000));
    EXPECT_EQ(2u, m_backend.OpenStreamCount());
    EXPECT_TRUE(loopback.StopTest());
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
}

TEST_F(FakeLoopbackTest, TheQueueIsBoundedAndRunsDryIntoSilence)
{
    const int32_t device = m_backend.AddDevice(FakeAudioBackend::Device());
    SoundLoopback loopback(&m_sound);
    ASSERT_TRUE(loopback.StartTest(SOUNDSYSTEM_ALSA, device, device, 16000));
    ASSERT_TRUE(loopback.StopTest());
    // With the streams closed the test drives both sides itself.
    std::vector<int16_t> buffer(320);
    for (int i = 0; i < 100; ++i) {
        std::fill(buffer.begin(), buffer.end(), int16_t(i));
        loopback.OnCapturedAudio(buffer.data(), 320);
    }
    const int32_t bound = 16000 * SoundLoopback::MAX_DELAY_MS / 1000;
    EXPECT_EQ(bound, loopback.GetQueuedSamples());
    // The oldest were dropped: what plays first is from 25 buffers back.
    std::vector<int16_t> out(320, 12345);
    EXPECT_TRUE(loopback.OnPlayback(out.data(), 320));
    EXPECT_EQ(100 - bound / 320, out[0]);
    while (loopback.GetQueuedSamples() > 0)
        loopback.OnPlayback(out.data(), 320);
    std::fill(out.begin(), out.end(), int16_t(12345));
    EXPECT_TRUE(loopback.OnPlayback(out.data(), 320));
    for (int16_t s : out)
        ASSERT_EQ(0, s);
}
