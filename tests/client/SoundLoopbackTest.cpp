#include "client/SoundLoopback.h"
#include "client/SoundTestSupport.h"
#include "support/Signal.h"
#include "support/VirtualSoundDevice.h"

#include <gtest/gtest.h>

using namespace portaudio;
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

TEST_F(SoundLoopbackTest, UnusableDevicesFailAndLeaveNothingOpen)
{
    SoundLoopback loopback;
    EXPECT_FALSE(loopback.StartTest(SOUNDSYSTEM_ALSA, 10000, m_device->PlaybackDevice(), 16000));
    EXPECT_FALSE(loopback.StartTest(SOUNDSYSTEM_MME, -1, -1, 16000)); // lists nothing here
    EXPECT_TRUE(loopback.StopTest());
    // Devices below 0 are the first listed ones.
    ASSERT_TRUE(loopback.StartTest(SOUNDSYSTEM_ALSA, -1, -1, 8000));
    EXPECT_TRUE(loopback.StopTest());
}

TEST_F(SoundLoopbackTest, TheQueueIsBoundedAndRunsDryIntoSilence)
{
    SoundLoopback loopback;
    ASSERT_TRUE(loopback.StartTest(SOUNDSYSTEM_ALSA, m_device->DuplexDevice(), m_device->DuplexDevice(), 16000));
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
